/*
 * Tests the permission layer that decides which calls a page may make. permission_manifests maps
 * each plugin key to its allow-/deny- permissions and a default set. resolve_capabilities expands
 * a capability's references, sets included, into a PermissionTable of allowed and denied commands
 * plus scopes. page_permission_table is the table the page really gets. check_call and
 * check_page_call refuse a command, or route it to the framework or to the application's
 * dispatcher, by command, window and origin. glob_match and CallOrigin::of_page supply the window
 * and URL matching those checks depend on.
 */
#include "app/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <string>
#include <vector>

namespace {

using app::CallOrigin;
using app::CallRoute;

// Fixed inventory per key: commands granted by allow entries, number of permissions and default
// set members. Permissions are twice the commands except opener (7 = 2 × 3 + 1 for its URL scope).
// Summing the permission column gives 6+0+32+8+10+44+16+2+24+36+158+10+2+34+7+6+8 = 403.
TEST(Manifests, SeventeenKeysAndTheirSizes) {
  struct Size {
    std::size_t commands, permissions, defaults;
  };
  const std::map<std::string, Size> expected = {
      {"autostart", {3, 6, 3}},      {"core", {0, 0, 9}},          {"core:app", {16, 32, 8}},
      {"core:event", {4, 8, 4}},     {"core:image", {5, 10, 5}},   {"core:menu", {22, 44, 22}},
      {"core:path", {8, 16, 8}},     {"core:resources", {1, 2, 1}}, {"core:tray", {12, 24, 12}},
      {"core:webview", {18, 36, 4}}, {"core:window", {79, 158, 28}}, {"global-shortcut", {5, 10, 0}},
      {"log", {1, 2, 1}},            {"notification", {17, 34, 17}}, {"opener", {3, 7, 3}},
      {"positioner", {3, 6, 3}},     {"updater", {4, 8, 4}},
  };
  const auto& manifests = app::permission_manifests();
  std::vector<std::string> keys;
  std::size_t total = 0;
  // Keys are collected in iteration order so that is_sorted below can check the manifests iterate
  // alphabetically.
  for (const auto& [key, manifest] : manifests) {
    keys.push_back(key);
    total += manifest.permissions.size();
    const auto want = expected.find(key);
    ASSERT_NE(want, expected.end()) << key;
    std::size_t commands = 0;
    for (const auto& [id, permission] : manifest.permissions) {
      // Each permission's identifier must equal its map key.
      EXPECT_EQ(id, permission.identifier);
      commands += permission.allow.size();
      // Every permission is a plain allow-/deny- pair for one command, but the opener's URL scope.
      if (id == "allow-default-urls") continue;
      ASSERT_EQ(permission.allow.size() + permission.deny.size(), 1u) << key << " " << id;
      // Exactly one command is named, and its id is the prefix plus the command with underscores
      // as hyphens: set_size becomes "allow-set-size".
      const std::string command = permission.allow.empty() ? permission.deny[0] : permission.allow[0];
      std::string hyphens = command;
      std::replace(hyphens.begin(), hyphens.end(), '_', '-');
      EXPECT_EQ(id, (permission.allow.empty() ? "deny-" : "allow-") + hyphens);
      EXPECT_FALSE(permission.allow_scope || permission.deny_scope) << id;
    }
    EXPECT_EQ(commands, want->second.commands) << key;
    EXPECT_EQ(manifest.permissions.size(), want->second.permissions) << key;
    // Every key has a default set, even core with no commands of its own and global-shortcut whose
    // set is empty.
    ASSERT_TRUE(manifest.default_set) << key;
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->description, "");
    EXPECT_EQ(manifest.default_set->members.size(), want->second.defaults) << key;
    EXPECT_TRUE(manifest.sets.empty());
  }
  EXPECT_EQ(keys.size(), 17u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(total, 403u);

  // The opener's URL permission grants no command; its allow scope holds four patterns (mailto,
  // tel, http, https) and it has no deny scope.
  const auto& urls = manifests.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allow.empty());
  EXPECT_TRUE(urls.deny.empty());
  EXPECT_EQ(*urls.allow_scope, (std::vector<std::string>{R"({"url":"mailto:*"})", R"({"url":"tel:*"})",
                                                          R"({"url":"http://*"})", R"({"url":"https://*"})"}));
  EXPECT_FALSE(urls.deny_scope);
}

// Resolves one capability for window "main". On failure it records a test failure and returns an
// empty table, so the caller's checks still run and fail visibly.
app::PermissionTable resolve(std::vector<std::string> permissions) {
  app::Capability capability;
  capability.identifier = "test";
  capability.windows = {"main"};
  capability.permissions = std::move(permissions);
  auto table = app::resolve_capabilities({capability}, app::permission_manifests());
  EXPECT_TRUE(table.ok()) << table.error();
  return table.ok() ? std::move(table).value() : app::PermissionTable{};
}

TEST(Resolve, SetsExpandToTheirMembers) {
  // core:default expands through its nine members to 92 commands, the sum of the nine core
  // defaults listed beside it.
  EXPECT_EQ(resolve({"core:default"}).allowed.size(), 92u);  // 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28
  // global-shortcut's default set has no members, so nothing is allowed.
  EXPECT_TRUE(resolve({"global-shortcut:default"}).allowed.empty());

  // A permission that only carries a scope scopes its whole manifest and grants no command.
  const auto opener = resolve({"opener:default"});
  EXPECT_EQ(opener.allowed.size(), 2u);
  EXPECT_TRUE(opener.allowed.count("plugin:opener|open_url"));
  EXPECT_TRUE(opener.allowed.count("plugin:opener|reveal_item_in_dir"));
  EXPECT_FALSE(opener.allowed.count("plugin:opener|open_path"));
  ASSERT_TRUE(opener.global_scopes.count("opener"));
  EXPECT_EQ(opener.global_scopes.at("opener").allow.size(), 4u);
  EXPECT_TRUE(opener.command_scopes.empty());

  // The manifest key core:window yields commands named "plugin:window|…", without "core:". A deny
  // reference lands in denied, not in allowed.
  const auto single = resolve({"core:window:allow-set-size", "core:window:deny-hide"});
  EXPECT_EQ(single.allowed.size(), 1u);
  EXPECT_TRUE(single.allowed.count("plugin:window|set_size"));
  EXPECT_TRUE(single.denied.count("plugin:window|hide"));
}

TEST(Resolve, UnknownReferencesFail) {
  // An unknown permission, an unknown manifest and a reference without a colon all fail with the
  // same "Permission … not found" text.
  for (const std::string reference : {"core:window:allow-nope", "nothing:default", "shell"}) {
    app::Capability capability;
    capability.windows = {"main"};
    capability.permissions = {reference};
    auto table = app::resolve_capabilities({capability}, app::permission_manifests());
    ASSERT_FALSE(table.ok()) << reference;
    EXPECT_EQ(table.error(), "Permission " + reference + " not found");
  }
  // A set that names itself does not recurse for ever.
  app::Manifests manifests;
  manifests["loop"].default_set = app::PermissionSet{"default", "", {"loop:default"}};
  app::Capability capability;
  capability.permissions = {"loop:default"};
  auto table = app::resolve_capabilities({capability}, manifests);
  ASSERT_FALSE(table.ok());
  EXPECT_EQ(table.error(), "Permission set loop:default refers to itself");
}

// 109 allowed commands are the 92 core defaults plus the 17 notification commands. Each has
// exactly one entry, equal to the same expected GrantEntry; nothing is denied or scoped.
TEST(PageTable, ExactlyTheGrantedCommands) {
  const auto& table = app::page_permission_table();
  ASSERT_EQ(table.allowed.size(), 109u);
  // allowed iterates in name order, so begin and rbegin give the alphabetically first and last
  // commands.
  EXPECT_EQ(table.allowed.begin()->first, "plugin:app|bundle_type");
  EXPECT_EQ(table.allowed.rbegin()->first, "plugin:window|title");
  std::map<std::string, int> per_plugin;
  const app::GrantEntry expected{true, "", {"main"}, {}, std::nullopt};
  for (const auto& [name, entries] : table.allowed) {
    ASSERT_EQ(name.rfind("plugin:", 0), 0u) << name;
    // substr(7, …) skips "plugin:" (7 characters) up to '|': "plugin:window|title" counts for
    // "window".
    per_plugin[name.substr(7, name.find('|') - 7)]++;
    ASSERT_EQ(entries.size(), 1u) << name;
    EXPECT_EQ(entries[0], expected) << name;
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                    {"notification", 17}, {"path", 8}, {"resources", 1},
                                                    {"tray", 12}, {"webview", 4}, {"window", 28}}));
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  EXPECT_TRUE(table.global_scopes.empty());
  EXPECT_FALSE(table.app_permissions);
}

// Granted commands from the page table route to the framework. Refused are window commands outside
// the defaults, every host-only plugin, and names that differ in any way: a "core:" prefix, other
// case, a trailing space, an empty or unknown plugin.
TEST(CallCheck, FromTheMainWindow) {
  const std::string granted[] = {"plugin:window|title", "plugin:event|listen", "plugin:event|unlisten",
                                 "plugin:notification|is_permission_granted", "plugin:notification|notify",
                                 "plugin:notification|request_permission", "plugin:resources|close",
                                 "plugin:window|internal_toggle_maximize", "plugin:webview|internal_toggle_devtools"};
  for (const auto& command : granted) {
    auto route = app::check_page_call(command, "main");
    ASSERT_TRUE(route.ok()) << command << ": " << route.error();
    EXPECT_EQ(*route, CallRoute::Framework);
  }
  const std::string refused[] = {
      "plugin:window|set_size", "plugin:window|hide", "plugin:window|show", "plugin:window|close",
      "plugin:window|create", "plugin:webview|create_webview", "plugin:app|exit", "plugin:app|app_hide",
      "plugin:updater|check", "plugin:autostart|enable", "plugin:opener|open_url", "plugin:positioner|move_window",
      "plugin:global-shortcut|register", "plugin:log|log", "plugin:core:window|title", "plugin:window|Title",
      "plugin:window|title ", "plugin:", "plugin:nothing|at_all"};
  for (const auto& command : refused) {
    auto route = app::check_page_call(command, "main");
    ASSERT_FALSE(route.ok()) << command;
    EXPECT_EQ(route.error(), "Command " + command + " not allowed by ACL");
  }
}

// Every command these six plugins allow is refused from any window, since none of them is in the
// page table.
TEST(CallCheck, EveryHostOnlyCommandIsRefusedEverywhere) {
  for (const std::string key : {"autostart", "global-shortcut", "log", "opener", "positioner", "updater"}) {
    for (const auto& [id, permission] : app::permission_manifests().at(key).permissions) {
      for (const auto& command : permission.allow) {
        const std::string name = "plugin:" + key + "|" + command;
        for (const std::string window : {"main", "other"}) {
          EXPECT_FALSE(app::check_page_call(name, window).ok()) << name << " from " << window;
        }
      }
    }
  }
}

// Each granted command is refused for "main2" (no prefix match), for an empty window label, and
// from a remote page even in "main", with the same ACL message.
TEST(CallCheck, OtherWindowsAndRemotePagesGetNoFrameworkCommand) {
  for (const auto& [name, entries] : app::page_permission_table().allowed) {
    EXPECT_FALSE(app::check_page_call(name, "main2").ok()) << name;
    EXPECT_FALSE(app::check_page_call(name, "").ok()) << name;
    auto remote = app::check_page_call(name, "main", CallOrigin::remote("https://example.com/"));
    ASSERT_FALSE(remote.ok()) << name;
    EXPECT_EQ(remote.error(), "Command " + name + " not allowed by ACL");
  }
}

// The application's own commands route to the dispatcher only from the local page; from a remote
// page they get the same ACL refusal as framework commands.
TEST(CallCheck, TheApplicationsOwnCommandsGoToTheDispatcher) {
  const std::string own[] = {"command",       "get_status",     "app_info",       "sign_up",      "hide_popover",
                             "resize_popover", "install_update", "dismiss_update", "open_whats_new"};
  for (const auto& command : own) {
    auto route = app::check_page_call(command, "main");
    ASSERT_TRUE(route.ok()) << command;
    EXPECT_EQ(*route, CallRoute::Application);
    auto remote = app::check_page_call(command, "main", CallOrigin::of_page("https://example.com/x"));
    ASSERT_FALSE(remote.ok()) << command;
    EXPECT_EQ(remote.error(), "Command " + command + " not allowed by ACL");
  }
}

TEST(CallCheck, DeniedEntriesWin) {
  // Allowing and denying the same command leaves it refused: a denied entry overrides an allowed
  // one.
  auto table = resolve({"core:window:allow-title", "core:window:deny-title"});
  auto route = app::check_call(table, "plugin:window|title", "main", "main", CallOrigin::local_page());
  ASSERT_FALSE(route.ok());
  EXPECT_EQ(route.error(), "Command plugin:window|title not allowed by ACL");
}

// "pop*" matches popover but not main, and the URL pattern needs a host under example.com. Since
// local is false, the embedded page is refused even in a matching window.
TEST(CallCheck, WindowAndUrlPatternsAreGlobs) {
  app::Capability capability;
  capability.windows = {"pop*"};
  capability.local = false;
  capability.remote_urls = {"https://*.example.com/*"};
  capability.permissions = {"core:window:allow-title"};
  auto table = app::resolve_capabilities({capability}, app::permission_manifests());
  ASSERT_TRUE(table.ok());
  const auto check = [&](std::string_view window, std::string_view url) {
    return app::check_call(*table, "plugin:window|title", window, window, CallOrigin::of_page(url)).ok();
  };
  EXPECT_TRUE(check("popover", "https://a.example.com/page"));
  EXPECT_FALSE(check("main", "https://a.example.com/page"));
  EXPECT_FALSE(check("popover", "https://example.org/page"));
  EXPECT_FALSE(check("popover", "vigilwright://localhost/index.html"));  // local call, remote entry
}

// Only the application's scheme with host exactly "localhost" and no port counts as local. Longer
// hosts, a port, other schemes and the empty string do not.
TEST(CallOrigin, OnlyTheEmbeddedPageIsLocal) {
  const std::pair<std::string, bool> cases[] = {
      {"vigilwright://localhost/index.html", true}, {"vigilwright://localhost/", true},
      {"vigilwright://localhost", true},            {"vigilwright://localhost.example.com/", false},
      {"vigilwright://localhost:8080/", false},     {"vigilwright://other/", false},
      {"http://localhost/index.html", false},       {"file:///index.html", false},
      {"", false},
  };
  for (const auto& [uri, local] : cases) EXPECT_EQ(CallOrigin::of_page(uri).local, local) << uri;
}

// '*' matches any run, including an empty one; '?' matches exactly one character. The whole text
// must match, so "m*n" refuses "mains" and "*a*b" needs an 'a' before a final 'b'.
TEST(Glob, StarsAndQuestionMarks) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"main", "main", true},  {"main", "main2", false}, {"main", "mai", false}, {"*", "", true},
      {"*", "anything", true}, {"m*n", "main", true},    {"m*n", "mains", false}, {"m?in", "main", true},
      {"m?in", "min", false},  {"*a*b", "xxaxxb", true}, {"*a*b", "xxbxxa", false}, {"", "", true},
  };
  for (const auto& [pattern, text, match] : cases) EXPECT_EQ(app::glob_match(pattern, text), match) << pattern << " " << text;
}

}  // namespace
