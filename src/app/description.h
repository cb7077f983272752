// The application description: the fixed data that the desktop layer builds the tray application
// from. Identity and package data, the one window "main", build and bundle data, the updater's
// endpoint and public key (build settings), the embedded page and the page's permissions. Built
// once at start-up by generated_context and read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.h"
#include "app/permissions.h"

namespace app {

struct Identity {
  static constexpr std::string_view product_name = "Vigilwright";  // also the window title
  static constexpr std::string_view identifier = "brackenfold.vigilwright";
  static constexpr std::string_view version = "0.3.0";
  static constexpr std::string_view authors = "Brackenfold";
  static constexpr std::string_view description = "Keep your computer awake from the menu bar or the terminal";
  static constexpr std::string_view package_name = "vigilwright";
};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release part after "-", empty when none
  std::string build;  // build metadata after "+", empty when none

  // MAJOR.MINOR.PATCH[-PRE][+BUILD]: numbers without leading zeros, identifiers of [0-9A-Za-z-]
  // separated by dots. Nothing for any other text.
  static std::optional<SemVer> parse(std::string_view text);
  bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The window's properties that this desktop can apply; lengths in logical pixels. Optional values
// that are absent leave the choice to GTK and WebKit.
struct WindowConfig {
  std::string label;
  bool create = true;                 // made at start-up (hidden, see visible)
  std::string url;                    // a page of the embedded assets
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 0;
  double height = 0;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  std::optional<bool> devtools;
  std::optional<std::string> background_color;
  bool javascript_disabled = false;
};

struct SecurityConfig {
  std::optional<std::string> csp;      // none: no content security policy is sent
  std::optional<std::string> dev_csp;  // the same for development builds
};

struct BuildConfig {
  std::string dev_url;        // the page's development server (development builds only)
  std::string frontend_dist;  // the built page, relative to the description
};

struct BundleConfig {
  std::vector<std::string> icons;
};

// The updater's settings. `pubkey` is the base64 form of a minisign public-key file; empty when the
// build was given none, and then no downloaded installer can be trusted.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;

  // {"endpoints":[...],"pubkey":"..."}
  std::string to_json() const;
};

// Base64 (standard alphabet, padded) of a minisign public-key file: an "untrusted comment:" line
// (minisign names the key id there without leading zeros, so its length varies) and a key line of
// 56 characters, each ending in a line feed, the key line being the base64 of 42 bytes that begin
// with the algorithm "Ed".
bool is_minisign_public_key(std::string_view text);

struct AppConfig {
  std::string product_name;
  std::string identifier;
  std::string version;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
  std::map<std::string, std::string> plugins;  // plugin -> its settings as JSON text ("updater" only)
  UpdaterConfig updater;                       // the "updater" entry, as a record
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct Context {
  AppConfig config;
  PackageInfo package;
  // None here: the shell gives every window the application icon when GTK starts (the embedded
  // icons/NxN.png files, see shell::set_default_window_icon).
  std::optional<RgbaImage> default_window_icon;
  const Manifests* manifests = nullptr;  // the access-control data beside the table
  PermissionTable permissions;           // the page's resolved capability
  EmbeddedAssets assets;

  // The window "main".
  const WindowConfig& main_window() const;
};

// The address of the update manifest and the public key that this program was built with.
std::string_view update_endpoint();
std::string_view update_pubkey();

// The complete description around the given assets (EmbeddedAssets::page() in the program).
Context generated_context(EmbeddedAssets assets);

}  // namespace app
