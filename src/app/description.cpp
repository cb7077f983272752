/*
 * Builds the fixed description that the desktop layer reads. generated_context takes the identity
 * constants, one window from main_window_config, the updater's endpoint and key from the build
 * settings, and the page's permissions, and wraps them with the given assets into a Context. The
 * package version goes through SemVer::parse, whose helpers numeric and identifiers check the
 * number parts and the dotted parts. The updater settings are stored twice: once as a record and
 * once as JSON text under the plugin name "updater".
 */
#include "app/description.h"

#include "updater/minisign.h"

#include <array>
#include <utility>

#include "app/build_settings.h"
#include "json/json.h"

namespace app {
namespace {

// Reads a decimal with no leading zero: "0" passes, "07" fails. Also fails on any non-digit and on
// an empty part.
bool numeric(std::string_view part, std::uint64_t& value) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
  value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return false;
    // Stops before value * 10 + digit would pass UINT64_MAX. For "18446744073709551616", value
    // 1844674407370955161 with digit 6 is above (UINT64_MAX - 6) / 10 = 1844674407370955160, so it
    // fails here.
    if (value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Dot-separated parts, each non-empty and of [0-9A-Za-z-]. "rc.1" passes, while "rc..1", "rc." and
// "" fail on an empty part.
bool identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    // A count of npos takes the rest of the text, which makes the last part.
    const auto part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    for (const char c : part) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The width is pinned by setting min_width and max_width to the same 300, and resizable is off.
WindowConfig main_window_config() {
  WindowConfig w;
  w.label = "main";
  w.create = true;
  w.url = "index.html";
  w.drag_drop_enabled = true;
  w.center = false;
  w.width = 300;
  w.height = 300;  // until the page sets it
  w.min_width = 300;
  w.max_width = 300;  // the width never changes; the height has no bounds
  w.resizable = false;
  w.maximizable = false;
  w.minimizable = false;
  w.closable = false;
  w.title = std::string(Identity::product_name);
  w.fullscreen = false;
  w.focus = true;
  w.focusable = true;
  w.transparent = true;
  w.maximized = false;
  w.visible = false;  // the shell shows it at the tray
  w.decorations = false;
  w.always_on_bottom = false;
  w.always_on_top = true;
  w.visible_on_all_workspaces = true;
  w.skip_taskbar = false;
  w.shadow = true;
  w.incognito = false;
  w.zoom_hotkeys_enabled = false;
  w.javascript_disabled = false;
  return w;
}

}  // namespace

// "+" is cut off first because build metadata may hold "-": "1.0.0+b-7" gives build "b-7" and then
// finds no pre-release. "1.2.3-rc.1+exp" gives pre "rc.1", build "exp" and 1, 2, 3.
std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer version;
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!identifiers(version.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  const auto minus = text.find('-');
  if (minus != std::string_view::npos) {
    version.pre = std::string(text.substr(minus + 1));
    if (!identifiers(version.pre)) return std::nullopt;
    text = text.substr(0, minus);
  }
  const auto first = text.find('.');
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (!numeric(text.substr(0, first), version.major) ||
      !numeric(text.substr(first + 1, second - first - 1), version.minor) ||
      !numeric(text.substr(second + 1), version.patch)) {
    return std::nullopt;
  }
  return version;
}

// Writes the endpoints array first and then the pubkey, each as a JSON string.
std::string UpdaterConfig::to_json() const {
  json::Writer writer;
  writer.begin_object().key("endpoints").begin_array();
  for (const auto& endpoint : endpoints) writer.string(endpoint);
  writer.end_array().key("pubkey").string(pubkey).end_object();
  return std::move(writer).text();
}

bool is_minisign_public_key(std::string_view text) {
  // One reader of the key's form for the whole program: the one that verifies the installers.
  return !text.empty() && updater::parse_configured_public_key(text).ok();
}

// Both are macros from the build settings, so they are fixed when the program is built.
std::string_view update_endpoint() { return VW_UPDATE_ENDPOINT; }
std::string_view update_pubkey() { return VW_UPDATE_PUBKEY; }

const WindowConfig& Context::main_window() const {
  for (const auto& window : config.windows) {
    if (window.label == "main") return window;
  }
  return config.windows.front();  // the description always has "main"; see generated_context
}

Context generated_context(EmbeddedAssets assets) {
  AppConfig config;
  config.product_name = std::string(Identity::product_name);
  config.identifier = std::string(Identity::identifier);
  config.version = std::string(Identity::version);
  config.windows = {main_window_config()};
  config.security = {};  // no content security policy, in release and development builds alike
  config.build = {"http://localhost:1420/", "../dist"};
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.updater.endpoints = {std::string(update_endpoint())};
  config.updater.pubkey = std::string(update_pubkey());
  config.plugins.emplace("updater", config.updater.to_json());

  PackageInfo package;
  package.name = std::string(Identity::product_name);
  package.version = SemVer::parse(Identity::version).value_or(SemVer{});
  package.authors = std::string(Identity::authors);
  package.description = std::string(Identity::description);
  package.package_name = std::string(Identity::package_name);

  // Context keeps only the address returned by permission_manifests(), so that object must outlive
  // the Context.
  return Context{std::move(config), std::move(package), std::nullopt, &permission_manifests(),
                 page_permission_table(), std::move(assets)};
}

}  // namespace app
