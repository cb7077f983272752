#include "popover/appearance.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <string_view>

#include "desktop_base/portal.h"

namespace shell {

namespace {

constexpr const char* kPortal = portal_bus::kName;
constexpr const char* kPortalPath = portal_bus::kPath;
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

bool ends_with_dark(std::string_view name) {
  constexpr std::string_view suffix = "-dark";
  if (name.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    const char c = name[name.size() - suffix.size() + i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != suffix[i]) return false;
  }
  return true;
}

// As GTK itself reads its theme: GTK_THEME, when set, names the theme and, after a colon, its
// variant ("Adwaita:dark"); without a variant there, and for the theme of GTK's settings, the
// prefer-dark setting asks for the dark one.
bool theme_is_dark(std::string_view variable, std::string_view name, bool prefers_dark) {
  if (!variable.empty()) {
    const auto colon = variable.find(':');
    if (colon != std::string_view::npos) return variable.substr(colon + 1) == "dark" || ends_with_dark(variable.substr(0, colon));
    return ends_with_dark(variable) || prefers_dark;
  }
  return ends_with_dark(name) || prefers_dark;
}

}  // namespace

const char* appearance_name(Appearance appearance) { return appearance == Appearance::Dark ? "dark" : "light"; }

Appearance decide_appearance(std::optional<unsigned> portal_color_scheme, const std::string& gtk_theme_variable,
                             const std::string& gtk_theme_name, bool gtk_prefers_dark) {
  // GTK_THEME is set for this process alone, by the person who started it: a variant or a dark
  // theme named there is their choice and wins over the desktop-wide default, as it does in GTK.
  const std::string_view variable = gtk_theme_variable;
  if (variable.find(':') != std::string_view::npos || ends_with_dark(variable))
    return theme_is_dark(variable, gtk_theme_name, gtk_prefers_dark) ? Appearance::Dark : Appearance::Light;
  if (portal_color_scheme == 1u) return Appearance::Dark;
  if (portal_color_scheme == 2u) return Appearance::Light;
  // No portal, "no preference", or a value this program does not know: the GTK theme.
  return theme_is_dark(gtk_theme_variable, gtk_theme_name, gtk_prefers_dark) ? Appearance::Dark : Appearance::Light;
}

AppearanceWatcher::AppearanceWatcher(Changed changed) : changed_(std::move(changed)) {
  if (GtkSettings* settings = gtk_settings_get_default()) {
    gtk_settings_ = G_OBJECT(g_object_ref(settings));
    g_signal_connect(gtk_settings_, "notify::gtk-theme-name", G_CALLBACK(on_gtk_setting), this);
    g_signal_connect(gtk_settings_, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_gtk_setting), this);
  }
  update();
  // A session without a bus has no portal either: GTK's settings are all there is.
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_ == nullptr) return;
  cancellable_ = g_cancellable_new();
  // Subscribed before the first read, so a change between the read and its answer is not missed.
  subscription_ = g_dbus_connection_signal_subscribe(bus_, kPortal, kSettings, "SettingChanged", kPortalPath,
                                                     kNamespace, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, this,
                                                     nullptr);
  read_portal("ReadOne");
}

AppearanceWatcher::~AppearanceWatcher() {
  if (cancellable_ != nullptr) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  if (bus_ != nullptr) g_object_unref(bus_);
  if (gtk_settings_ != nullptr) {
    g_signal_handlers_disconnect_by_data(gtk_settings_, this);
    g_object_unref(gtk_settings_);
  }
}

void AppearanceWatcher::read_portal(const char* method) {
  // Not waited for: a portal that has to be started first may take seconds, and the popover opens
  // meanwhile in GTK's answer.
  auto* call = new std::pair<AppearanceWatcher*, std::string>(this, method);
  g_dbus_connection_call(bus_, kPortal, kPortalPath, kSettings, method, g_variant_new("(ss)", kNamespace, kKey),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, on_read, call);
}

void AppearanceWatcher::on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<std::pair<AppearanceWatcher*, std::string>*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // Cancelled: the watcher is gone, and `call->first` with it.
  const bool gone = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  AppearanceWatcher* self = gone ? nullptr : call->first;
  const bool read_one = call->second == "ReadOne";
  delete call;
  if (self == nullptr) {
    g_clear_error(&error);
    return;
  }
  if (reply == nullptr) {
    // Portals before version 2 have only Read, which wraps the value in one more variant.
    const bool unknown_method = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    g_clear_error(&error);
    if (read_one && unknown_method) self->read_portal("Read");
    return;  // no portal, or no such setting: GTK's answer stands
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  self->take_portal_value(value);
  g_variant_unref(value);
  g_variant_unref(reply);
}

void AppearanceWatcher::on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                           GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  if (g_strcmp0(space, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) static_cast<AppearanceWatcher*>(data)->take_portal_value(value);
  g_variant_unref(value);
}

void AppearanceWatcher::on_gtk_setting(GObject*, GParamSpec*, gpointer data) {
  static_cast<AppearanceWatcher*>(data)->update();
}

void AppearanceWatcher::take_portal_value(GVariant* value) {
  // Read's answer is a variant inside the variant.
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    portal_ = g_variant_get_uint32(inner);
  } else {
    portal_.reset();  // not the type the portal defines: as if it had not answered
  }
  g_variant_unref(inner);
  update();
}

void AppearanceWatcher::update() {
  std::string name;
  gboolean prefers_dark = FALSE;
  if (gtk_settings_ != nullptr) {
    gchar* theme = nullptr;
    g_object_get(gtk_settings_, "gtk-theme-name", &theme, "gtk-application-prefer-dark-theme", &prefers_dark, nullptr);
    if (theme != nullptr) name = theme;
    g_free(theme);
  }
  const char* variable = std::getenv("GTK_THEME");
  const Appearance now = decide_appearance(portal_, variable != nullptr ? variable : "", name, prefers_dark != FALSE);
  if (now == current_) return;
  current_ = now;
  if (changed_) changed_(now);
}

}  // namespace shell
