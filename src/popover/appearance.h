// Whether the desktop prefers a dark appearance, and when that changes.
//
// A choice made for this process comes first: GTK_THEME with a variant ("NAME:dark",
// "NAME:light") or naming a "...-dark" theme. Then the desktop's own word: the Settings portal's
// `org.freedesktop.appearance` `color-scheme` (1 prefer dark, 2 prefer light; GNOME 42 and later,
// KDE Plasma 5.24 and later, and the portals of other desktops), read once and then followed
// through its SettingChanged signal. Where no portal answers, or it answers "no preference" (0),
// GTK's settings decide: a theme named "...-dark", or gtk-application-prefer-dark-theme (both
// followed as they change). Otherwise light.
//
// WebKitGTK's own answer to the page's prefers-color-scheme is not used: it reads neither the
// portal nor, once the render device is named for it (see process_environment.h), the theme.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>

namespace shell {

enum class Appearance { Light, Dark };

// "light" or "dark".
const char* appearance_name(Appearance appearance);

// The rule above, from what the portal said (none when it did not answer) and what GTK says.
Appearance decide_appearance(std::optional<unsigned> portal_color_scheme, const std::string& gtk_theme_variable,
                             const std::string& gtk_theme_name, bool gtk_prefers_dark);

// Follows the desktop's preference on the GTK thread. Construct, use and destroy it there (after
// gtk_init).
class AppearanceWatcher {
 public:
  using Changed = std::function<void(Appearance)>;
  // Reads GTK's settings at once and asks the portal on the session bus without waiting for it;
  // `changed` is called on the GTK thread whenever the answer changes, the portal's first answer
  // included.
  explicit AppearanceWatcher(Changed changed);
  ~AppearanceWatcher();
  AppearanceWatcher(const AppearanceWatcher&) = delete;
  AppearanceWatcher& operator=(const AppearanceWatcher&) = delete;

  Appearance current() const { return current_; }

 private:
  static void on_read(GObject* source, GAsyncResult* result, gpointer data);
  static void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer data);
  static void on_gtk_setting(GObject*, GParamSpec*, gpointer data);
  void read_portal(const char* method);
  void take_portal_value(GVariant* value);
  void update();

  Changed changed_;
  Appearance current_ = Appearance::Light;
  std::optional<unsigned> portal_;  // the portal's color-scheme, once it has answered
  GDBusConnection* bus_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  guint subscription_ = 0;
  GObject* gtk_settings_ = nullptr;
};

}  // namespace shell
