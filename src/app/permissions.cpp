/*
 * Builds the framework's permission manifests from compact per-group tables, resolves capabilities
 * against them into a PermissionTable, and decides each page call from that table. build_manifests
 * turns each table row into an allow-/deny- pair per command plus a default set, and
 * permission_manifests keeps the result for the process. resolve_capabilities uses a Resolver to
 * expand set references depth-first into a deduplicated list of permissions. Each permission's
 * commands then become GrantEntry lists under their "plugin:" names, one entry per origin shape,
 * and scoped permissions go into the scope maps. check_call consults the denied entries before the
 * allowed ones, matching origins, labels and URLs with glob_match.
 */
#include "app/permissions.h"

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <set>

#include "app/assets.h"

namespace app {
namespace {

// One manifest in compact form: its commands, each with the plain allow-/deny- pair, and its
// default set. Extra permissions (the opener's URL scope) are added by hand below.
struct ManifestData {
  // Manifest key: the key of the Manifests map, and the prefix that command_name strips or keeps
  // when naming its commands.
  const char* key;
  // Command names as called, with underscores; make_manifest derives the hyphenated permission
  // identifiers from them.
  std::initializer_list<const char*> commands;
  // Members without a colon are resolved by split_reference against this manifest's key, so
  // "allow-notify" here means "notification:allow-notify".
  std::initializer_list<const char*> defaults;  // "allow-..." of this manifest or "core:...:default"
};

// Only underscores change: "is_enabled" becomes "is-enabled"; every other byte is kept.
std::string hyphenated(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// Every manifest gets a default set, even an empty one, so "global-shortcut:default" resolves to
// nothing instead of failing; `sets` stays empty for all of them. emplace keeps the first
// permission when an identifier repeats.
Manifest make_manifest(const ManifestData& data) {
  Manifest manifest;
  for (const char* command : data.commands) {
    // The identifier is hyphenated but the allow list keeps the underscore name, because
    // command_name builds the called name from it: "set_size" gives "allow-set-size" granting
    // "plugin:window|set_size".
    Permission allow{"allow-" + hyphenated(command), {command}, {}, std::nullopt, std::nullopt};
    Permission deny{"deny-" + hyphenated(command), {}, {command}, std::nullopt, std::nullopt};
    manifest.permissions.emplace(allow.identifier, allow);
    manifest.permissions.emplace(deny.identifier, deny);
  }
  PermissionSet defaults{"default", "", {}};
  for (const char* member : data.defaults) defaults.members.emplace_back(member);
  manifest.default_set = std::move(defaults);
  return manifest;
}

Manifests build_manifests() {
  // Kept as strings for the whole function because `data` holds only pointers into them;
  // make_manifest copies each text into std::string, so they need to live only until the loop
  // below.
  const std::string shell_version(kShellVersionCommand);
  const std::string allow_shell_version = "allow-" + hyphenated(shell_version);
  // The "core" row has no commands: its default set only names the nine core group defaults, so
  // "core:default" expands through them.
  const ManifestData data[] = {
      {"autostart", {"disable", "enable", "is_enabled"}, {"allow-enable", "allow-disable", "allow-is-enabled"}},
      {"core",
       {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
        "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
        "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
        "set_dock_visibility", "supports_multiple_windows", shell_version.c_str(), "version"},
       {"allow-version", "allow-name", allow_shell_version.c_str(), "allow-identifier", "allow-bundle-type",
        "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"},
       {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at", "allow-items",
        "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu", "allow-set-as-window-menu",
        "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
        "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp", "allow-is-checked",
        "allow-set-checked", "allow-set-icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
        "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"close"}, {"allow-close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu", "allow-set-tooltip",
        "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path", "allow-set-icon-as-template",
        "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
        "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_position", "webview_show", "webview_size"},
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
      {"core:window",
       {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
        "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
        "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
        "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
        "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top",
        "set_background_color", "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
        "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
        "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor",
        "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
        "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
        "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
        "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
        "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
       {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
        "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
        "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable",
        "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
        "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
        "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
        "allow-scene-identifier", "allow-internal-toggle-maximize"}},
      {"global-shortcut", {"is_registered", "register", "register_all", "unregister", "unregister_all"}, {}},
      {"log", {"log"}, {"allow-log"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "remove_listener", "request_permission", "show"},
       {"allow-is-permission-granted", "allow-request-permission", "allow-notify", "allow-register-action-types",
        "allow-register-listener", "allow-remove-listener", "allow-cancel", "allow-get-pending",
        "allow-remove-active", "allow-get-active", "allow-check-permissions", "allow-show", "allow-batch",
        "allow-list-channels", "allow-delete-channel", "allow-create-channel", "allow-permission-state"}},
      {"opener",
       {"open_path", "open_url", "reveal_item_in_dir"},
       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"positioner",
       {"move_window", "move_window_constrained", "set_tray_icon_state"},
       {"allow-move-window", "allow-move-window-constrained", "allow-set-tray-icon-state"}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };
  Manifests manifests;
  // Each row becomes one map entry; the map orders the keys by bytes, whatever the order of the
  // rows.
  for (const auto& manifest : data) manifests.emplace(manifest.key, make_manifest(manifest));
  // The one permission that is not a plain pair: addresses the opener may open, no command of its own.
  Permission urls{"allow-default-urls",
                  {},
                  {},
                  std::vector<std::string>{R"({"url":"mailto:*"})", R"({"url":"tel:*"})", R"({"url":"http://*"})",
                                           R"({"url":"https://*"})"},
                  std::nullopt};
  // Added after make_manifest because this permission carries scopes and no commands; the opener
  // default set names "allow-default-urls" and resolves only because of this line.
  manifests.at("opener").permissions.emplace(urls.identifier, urls);
  return manifests;
}

// Splits "core:window:default" into the manifest key "core:window" and "default"; a reference
// without a colon names a permission of `current`.
std::pair<std::string, std::string> split_reference(std::string_view reference, std::string_view current) {
  // The last colon splits, so "core:window:default" gives ("core:window", "default").
  // "allow-notify" with current "notification" gives ("notification", "allow-notify"). With
  // current "" a bare name gets key "", which no manifest has.
  const auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {std::string(current), std::string(reference)};
  return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

// Expands one capability's references depth-first, collecting plain permissions and recursing into
// sets.
struct Resolver {
  const Manifests& manifests;
  // Resolved (manifest key, permission) pairs in grant order, each once.
  std::vector<std::pair<std::string, const Permission*>> granted;
  // (manifest key, identifier) pairs already granted; a permission reached through two sets
  // appears once in `granted`, at its first place.
  std::set<std::pair<std::string, std::string>> seen;
  // Stack of "key:id" names of the sets being expanded; a name already on the stack is a cycle. A
  // set reached again by another path after its expansion has finished is expanded again, and
  // `seen` drops its duplicates.
  std::vector<std::string> open_sets;  // sets being expanded, against cycles

  // A set is looked for before a permission, so a name that is both resolves as the set. Members
  // are resolved with this manifest's key as `current`.
  Result<void> add(std::string_view reference, std::string_view current) {
    auto [key, id] = split_reference(reference, current);
    const auto manifest = manifests.find(key);
    if (manifest == manifests.end()) return fail(fmt::format("Permission {} not found", reference));
    const PermissionSet* set = nullptr;
    // "default" goes to the default set only when there is one; otherwise the name is looked up in
    // `sets` and then among the permissions.
    if (id == "default" && manifest->second.default_set) {
      set = &*manifest->second.default_set;
    } else if (const auto other = manifest->second.sets.find(id); other != manifest->second.sets.end()) {
      set = &other->second;
    }
    if (set) {
      const std::string name = key + ":" + id;
      for (const auto& open : open_sets) {
        if (open == name) return fail(fmt::format("Permission set {} refers to itself", name));
      }
      open_sets.push_back(name);
      for (const auto& member : set->members) {
        auto added = add(member, key);
        // The first failing member ends the expansion; the error goes up unchanged through every
        // open level.
        if (!added) return added;
      }
      open_sets.pop_back();
      return success();
    }
    const auto permission = manifest->second.permissions.find(id);
    if (permission == manifest->second.permissions.end()) {
      return fail(fmt::format("Permission {} not found", reference));
    }
    // The pointer refers into the manifests map, which must outlive the resolver's use; here it
    // only lives within resolve_capabilities.
    if (seen.emplace(key, id).second) granted.emplace_back(key, &permission->second);
    return success();
  }
};

// Appends, so several command-less permissions of one manifest accumulate their texts in the same
// ScopeValues.
void add_scope(ScopeValues& values, const Permission& permission) {
  if (permission.allow_scope) values.allow.insert(values.allow.end(), permission.allow_scope->begin(), permission.allow_scope->end());
  if (permission.deny_scope) values.deny.insert(values.deny.end(), permission.deny_scope->begin(), permission.deny_scope->end());
}

// The origin kind must be equal and a remote URL must match; then any webview or window pattern
// suffices. An entry with neither webview nor window patterns never matches. For the page
// capability the webview list is empty, so the window pattern "main" decides.
bool entry_matches(const GrantEntry& entry, std::string_view window, std::string_view webview, const CallOrigin& origin) {
  if (entry.local != origin.local) return false;
  if (!entry.local && !glob_match(entry.remote_url, origin.url)) return false;
  for (const auto& pattern : entry.webviews) {
    if (glob_match(pattern, webview)) return true;
  }
  for (const auto& pattern : entry.windows) {
    if (glob_match(pattern, window)) return true;
  }
  return false;
}

// Compares the origin only, so a denied entry refuses the command from every window and webview of
// that origin kind.
bool origin_matches(const std::vector<GrantEntry>& entries, const CallOrigin& origin) {
  for (const auto& entry : entries) {
    if (entry.local == origin.local && (entry.local || glob_match(entry.remote_url, origin.url))) return true;
  }
  return false;
}

}  // namespace

// Built on first call; a function-local static is initialised once, even with concurrent callers.
const Manifests& permission_manifests() {
  static const Manifests manifests = build_manifests();
  return manifests;
}

// Local content only with no remote URLs, so resolution makes exactly one shape per permission
// command.
Capability page_capability() {
  Capability capability;
  capability.identifier = "default";
  capability.windows = {"main"};
  capability.local = true;
  capability.permissions = {"core:default", "notification:default"};
  return capability;
}

std::string command_name(std::string_view manifest_key, std::string_view command) {
  std::string_view plugin = manifest_key;
  // Strips "core:" only with its colon: "core:window" gives "plugin:window|title", while "core"
  // alone stays "plugin:core|...".
  if (plugin.substr(0, 5) == "core:") plugin.remove_prefix(5);
  return fmt::format("plugin:{}|{}", plugin, command);
}

Result<PermissionTable> resolve_capabilities(const std::vector<Capability>& capabilities, const Manifests& manifests) {
  PermissionTable table;
  // Shared by all capabilities so that scope ids stay distinct within one table; numbering starts
  // at 1.
  std::uint64_t next_scope = 1;
  for (const auto& capability : capabilities) {
    Resolver resolver{manifests, {}, {}, {}};
    for (const auto& reference : capability.permissions) {
      // Top-level references have no current manifest, so a bare name without a colon fails as not
      // found.
      auto added = resolver.add(reference, "");
      if (!added) return added.failure();
    }
    // One entry per origin: local content, or each remote URL pattern.
    std::vector<GrantEntry> shapes;
    // A local capability ignores remote_urls. A remote one without URLs makes no shapes, so its
    // commands get map keys with empty entry lists and every call to them is refused.
    if (capability.local) {
      shapes.push_back({true, "", capability.windows, capability.webviews, std::nullopt});
    } else {
      for (const auto& url : capability.remote_urls) {
        shapes.push_back({false, url, capability.windows, capability.webviews, std::nullopt});
      }
    }
    for (const auto& [key, permission] : resolver.granted) {
      const bool scoped = permission->allow_scope || permission->deny_scope;
      // Example: "allow-default-urls" has scopes and no commands, so its texts go to
      // global_scopes["opener"] and no entry is made.
      if (scoped && permission->allow.empty() && permission->deny.empty()) {
        // A permission without commands scopes the whole manifest.
        add_scope(table.global_scopes[key], *permission);
        continue;
      }
      std::optional<std::uint64_t> scope_id;
      if (scoped) {
        // One id per scoped permission, shared by every entry it creates, allowed or denied.
        scope_id = next_scope++;
        add_scope(table.command_scopes[*scope_id], *permission);
      }
      for (const auto& command : permission->allow) {
        auto& entries = table.allowed[command_name(key, command)];
        // Copied per command so that `shapes` stays reusable for the next command and permission;
        // the copy is then moved in.
        for (auto shape : shapes) {
          shape.scope_id = scope_id;
          entries.push_back(std::move(shape));
        }
      }
      for (const auto& command : permission->deny) {
        auto& entries = table.denied[command_name(key, command)];
        for (auto shape : shapes) {
          shape.scope_id = scope_id;
          entries.push_back(std::move(shape));
        }
      }
    }
  }
  return table;
}

const PermissionTable& page_permission_table() {
  // The page's data resolves by construction; a failure here is a fault in the tables above, which
  // the tests pin, so an empty table (refusing every framework command) is the safe fallback.
  static const PermissionTable table = [] {
    // The page's single capability against the process-wide manifests.
    auto resolved = resolve_capabilities({page_capability()}, permission_manifests());
    // A failed resolution gives a table with no entries, under which every "plugin:" command is
    // refused.
    return resolved.ok() ? std::move(resolved).value() : PermissionTable{};
  }();
  return table;
}

CallOrigin CallOrigin::of_page(std::string_view page_uri) {
  const std::string_view origin = kPageOrigin;
  // The origin must be followed by the end or '/': the origin plus "/index.html" is local, while
  // the origin plus "x" is remote, so a longer host sharing the prefix does not count as local.
  const bool local = page_uri.substr(0, origin.size()) == origin &&
                     (page_uri.size() == origin.size() || page_uri[origin.size()] == '/');
  if (local) return local_page();
  return remote(std::string(page_uri));
}

std::string refusal_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

Result<CallRoute> check_call(const PermissionTable& table, std::string_view command, std::string_view window_label,
                             std::string_view webview_label, const CallOrigin& origin) {
  // Seven is the length of "plugin:".
  const bool framework = command.substr(0, 7) == "plugin:";
  // Local application commands skip the table when it declares no application permissions. From
  // remote content they fall through; the table names only "plugin:" commands then, so they are
  // refused.
  if (!framework && origin.local && !table.app_permissions) return CallRoute::Application;

  const std::string name(command);
  // Denials are checked first and win over any allowed entry.
  if (const auto denied = table.denied.find(name); denied != table.denied.end() && origin_matches(denied->second, origin)) {
    return fail(refusal_text(command));
  }
  if (const auto allowed = table.allowed.find(name); allowed != table.allowed.end()) {
    for (const auto& entry : allowed->second) {
      if (entry_matches(entry, window_label, webview_label, origin)) {
        // The same allowed entry routes by prefix: a table with app_permissions may list
        // application commands too.
        return framework ? CallRoute::Framework : CallRoute::Application;
      }
    }
  }
  // Reached for an unknown name or when no entry matches the caller.
  return fail(refusal_text(command));
}

Result<CallRoute> check_page_call(std::string_view command, std::string_view window_label, const CallOrigin& origin) {
  // The page's webview carries its window's label, so the label is passed for both.
  return check_call(page_permission_table(), command, window_label, window_label, origin);
}

// Example: "a*c" against "abxc": 'a' matches, '*' records star 1 and mark 1, 'c' fails on 'b' and
// 'x' with t moving to 2 and then 3, then 'c' matches, and the text ends with p at the pattern's
// end, so it matches. There is no escape character, and an empty pattern matches only an empty
// text.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one back-tracking point for the last '*'.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      // Retries after the last '*' with that star absorbing one more byte; earlier stars are never
      // revisited.
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Once the text is used up, only trailing '*'s may remain, so "a*" matches "a".
  return p == pattern.size();
}

}  // namespace app
