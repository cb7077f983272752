/*
 * Decides whether a shortcut would be swallowed by the desktop's window manager before it reaches
 * the application. taken_by_desktop picks a known desktop from the XDG_CURRENT_DESKTOP words,
 * refuses any Super combination where that desktop takes Super, then parses the accelerator with
 * GTK and has binding_of search each of the desktop's installed GSettings key-binding schemas for
 * the same key and modifiers. The answer is a sentence naming the desktop, the conflicting setting
 * and where to change it.
 */
#include "hotkey/desktop_keys.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include <initializer_list>
#include <vector>

namespace shell {

namespace {

struct Desktop {
  const char* word;   // as XDG_CURRENT_DESKTOP names it (one of its ":"-separated words)
  const char* name;   // as the person knows it
  bool takes_super;   // its window manager takes every combination with Super
  std::initializer_list<const char*> schemas;  // its global key bindings
  const char* settings;  // where its own keyboard shortcuts are set
};

// Cinnamon appears under both words because XDG_CURRENT_DESKTOP may carry either.
const Desktop kDesktops[] = {
    {"X-Cinnamon", "Cinnamon", true,
     {"org.cinnamon.desktop.keybindings.wm", "org.cinnamon.desktop.keybindings.media-keys"},
     "System Settings \u2192 Keyboard \u2192 Shortcuts"},
    {"Cinnamon", "Cinnamon", true,
     {"org.cinnamon.desktop.keybindings.wm", "org.cinnamon.desktop.keybindings.media-keys"},
     "System Settings \u2192 Keyboard \u2192 Shortcuts"},
    {"GNOME", "GNOME", false,
     {"org.gnome.desktop.wm.keybindings", "org.gnome.settings-daemon.plugins.media-keys", "org.gnome.shell.keybindings"},
     "Settings \u2192 Keyboard \u2192 View and Customise Shortcuts"},
    {"MATE", "MATE", false, {"org.mate.Marco.global-keybindings", "org.mate.SettingsDaemon.plugins.media-keys"},
     "Control Centre \u2192 Keyboard Shortcuts"},
};

// Returns the table entry of the first ":"-separated word that has one; for "ubuntu:GNOME",
// "ubuntu" matches nothing and "GNOME" matches.
const Desktop* desktop_named(std::string_view current) {
  std::size_t start = 0;
  while (start <= current.size()) {
    const std::size_t colon = current.find(':', start);
    // With no colon left, npos as the length takes the rest of the string.
    const std::string_view word = current.substr(start, colon == std::string_view::npos ? colon : colon - start);
    for (const auto& desktop : kDesktops)
      if (word == desktop.word) return &desktop;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return nullptr;
}

// The key binding of `schema` that holds the accelerator (keyval and modifiers as
// gtk_accelerator_parse reads them), if any.
std::optional<std::string> binding_of(const char* schema_id, guint keyval, GdkModifierType modifiers) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::nullopt;
  // A schema that is not installed gives no verdict, so a desktop with only some of its schemas
  // installed is searched in those alone.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schema_id, TRUE);
  if (schema == nullptr) return std::nullopt;
  std::optional<std::string> found;
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  gchar** keys = g_settings_schema_list_keys(schema);
  for (gchar** key = keys; key != nullptr && *key != nullptr && !found; ++key) {
    GSettingsSchemaKey* described = g_settings_schema_get_key(schema, *key);
    // Only string-array keys hold accelerators; keys of every other type are skipped.
    const bool list = g_variant_type_equal(g_settings_schema_key_get_value_type(described), G_VARIANT_TYPE_STRING_ARRAY);
    g_settings_schema_key_unref(described);
    if (!list) continue;
    gchar** accelerators = g_settings_get_strv(settings, *key);
    for (gchar** accelerator = accelerators; *accelerator != nullptr && !found; ++accelerator) {
      guint bound_key = 0;
      GdkModifierType bound_modifiers{};
      gtk_accelerator_parse(*accelerator, &bound_key, &bound_modifiers);
      // The bound key is lowered like the caller's, so "<Super>A" and "<Super>a" match, while the
      // modifiers must be equal exactly, so "<Control>t" does not match "<Control><Alt>t".
      if (bound_key != 0 && gdk_keyval_to_lower(bound_key) == keyval && bound_modifiers == modifiers) found = *key;
    }
    g_strfreev(accelerators);
  }
  // Each GLib object taken above is released once, whatever the search found.
  g_strfreev(keys);
  g_object_unref(settings);
  g_settings_schema_unref(schema);
  return found;
}

}  // namespace

std::optional<std::string> taken_by_desktop(const app::Shortcut& shortcut, std::string_view current_desktop) {
  const Desktop* desktop = desktop_named(current_desktop);
  if (desktop == nullptr) return std::nullopt;
  const std::string instead = fmt::format(
      "choose other keys, or bind the command \"vigilwright toggle\" to these keys in {} ({})", desktop->name,
      desktop->settings);
  // The Super check comes before any schema lookup, so such a shortcut is refused even where no
  // schema lists it.
  if (desktop->takes_super && (shortcut.modifiers & app::kModSuper) != 0)
    return fmt::format("{}'s window manager takes every combination with Super before applications see it; {}",
                       desktop->name, instead);
  guint keyval = 0;
  GdkModifierType modifiers{};
  gtk_accelerator_parse(shortcut.accelerator().c_str(), &keyval, &modifiers);
  // An accelerator that GTK cannot parse gives no verdict rather than a refusal.
  if (keyval == 0) return std::nullopt;
  keyval = gdk_keyval_to_lower(keyval);
  for (const char* schema : desktop->schemas)
    if (const auto key = binding_of(schema, keyval, modifiers))
      return fmt::format("{} uses these keys already (its shortcut \"{}\"); {}", desktop->name, *key, instead);
  return std::nullopt;
}

}  // namespace shell
