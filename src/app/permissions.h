// What the popover page may call on the host.
//
// The page reaches the host only through page-to-host commands: the application's own commands
// (get_status, command, ...) and the desktop layer's framework commands, named
// "plugin:NAME|COMMAND" ("plugin:event|listen"). The framework commands are grouped in permission
// manifests (one per group: the core groups and the host-side plugins); a capability grants sets of
// their permissions to windows, and resolving it gives the permission table that every call is
// checked against. The page gets the default sets of "core" and "notification", in window "main",
// for local content only; the host-only groups (autostart, global-shortcut, log, opener,
// positioner, updater) and every window setter stay out of its reach.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace app {

// ---- Manifests --------------------------------------------------------------------------------------

struct Permission {
  std::string identifier;                            // "allow-set-size"
  std::vector<std::string> allow;                    // commands it allows
  std::vector<std::string> deny;                     // commands it denies
  std::optional<std::vector<std::string>> allow_scope;  // JSON texts
  std::optional<std::vector<std::string>> deny_scope;
};

struct PermissionSet {
  std::string identifier;            // "default"
  std::string description;
  std::vector<std::string> members;  // "allow-x" in the same manifest, or "core:path:default"
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // by identifier
  std::map<std::string, PermissionSet> sets;      // other sets; none in ours
};

// Manifest key ("core:window", "notification") -> manifest, in byte order of the keys.
using Manifests = std::map<std::string, Manifest>;

// The framework's command that reports the desktop layer's version (core:app).
inline constexpr std::string_view kShellVersionCommand = "shell_version";

// The 17 manifests of the desktop layer: "core" (whose default set names the other core defaults),
// the nine "core:" groups and the seven plugins with page commands.
const Manifests& permission_manifests();

// ---- Capability and permission table ------------------------------------------------------------

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;       // window-label patterns
  std::vector<std::string> webviews;      // webview-label patterns
  bool local = true;                      // local content only; else remote pages matching...
  std::vector<std::string> remote_urls;   // ...these URL patterns
  std::vector<std::string> permissions;   // "core:default", "notification:default", "opener:allow-open-url"
};

// The page's one grant: window "main", local content, core:default and notification:default.
Capability page_capability();

struct GrantEntry {
  bool local = true;                       // false: a remote page whose address matches `remote_url`
  std::string remote_url;                  // URL pattern (remote entries only)
  std::vector<std::string> windows;        // glob patterns of window labels
  std::vector<std::string> webviews;       // glob patterns of webview labels
  std::optional<std::uint64_t> scope_id;   // key into command_scopes

  bool operator==(const GrantEntry&) const = default;
};

struct ScopeValues {
  std::vector<std::string> allow;  // JSON texts
  std::vector<std::string> deny;

  bool operator==(const ScopeValues&) const = default;
};

struct PermissionTable {
  std::map<std::string, std::vector<GrantEntry>> allowed;  // "plugin:window|title" -> entries
  std::map<std::string, std::vector<GrantEntry>> denied;
  std::map<std::uint64_t, ScopeValues> command_scopes;
  std::map<std::string, ScopeValues> global_scopes;        // by manifest key
  bool app_permissions = false;  // the application declares permissions for its own commands
};

// "plugin:" + the manifest key without a leading "core:" + "|" + the command.
std::string command_name(std::string_view manifest_key, std::string_view command);

// Resolves the grants of the capabilities against the manifests. Fails with "Permission {} not
// found" for a reference to a manifest or permission that does not exist, and "Permission set {}
// refers to itself" for a cycle of sets.
Result<PermissionTable> resolve_capabilities(const std::vector<Capability>& capabilities, const Manifests& manifests);

// The page's table, resolved once and kept for the life of the process.
const PermissionTable& page_permission_table();

// ---- The call check -------------------------------------------------------------------------------

// Where a call comes from: the embedded page (served from vigilwright://localhost) or another page.
struct CallOrigin {
  bool local = true;
  std::string url;  // the calling page's address, for a remote call

  static CallOrigin local_page() { return {}; }
  static CallOrigin remote(std::string url) { return {false, std::move(url)}; }
  // Local exactly when the address is on vigilwright://localhost/.
  static CallOrigin of_page(std::string_view page_uri);
};

enum class CallRoute {
  Framework,    // a "plugin:" command that the table permits: the desktop layer serves it
  Application,  // one of the application's own commands: it goes to the page-command dispatcher
};

// "Command {} not allowed by ACL" with the command name as sent.
std::string refusal_text(std::string_view command);

// Decides one call from a page. A "plugin:" command runs only when an entry of the table permits it
// (its origin kind matches and a window or webview pattern matches the caller) and no denied entry
// matches; the application's own commands go to the dispatcher from local content (the table has
// no permissions for them) and are refused from remote content. The error is refusal_text.
Result<CallRoute> check_call(const PermissionTable& table, std::string_view command, std::string_view window_label,
                             std::string_view webview_label, const CallOrigin& origin);

// The same for the popover page: the page's table, the webview labelled like its window.
Result<CallRoute> check_page_call(std::string_view command, std::string_view window_label,
                                  const CallOrigin& origin = CallOrigin::local_page());

// Glob match of a whole text: '*' any run of characters, '?' one character (bytes).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace app
