#include "shell/notifier.h"

#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "tray/tray_images.h"

namespace shell {
namespace {
// A service that takes longer than this to answer is given up on; nobody waits for the answer
// anyway, this only bounds how long the pending call is kept.
constexpr int kNotifyTimeoutMs = 5000;
}  // namespace

bool icon_installed(const std::string& name) {
  // The icon theme's base folders, in its own order; the program's icon is installed into hicolor.
  std::vector<std::filesystem::path> bases = {std::filesystem::path(g_get_home_dir()) / ".icons",
                                              std::filesystem::path(g_get_user_data_dir()) / "icons"};
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir)
    bases.push_back(std::filesystem::path(*dir) / "icons");
  const char* const extensions[] = {".png", ".svg", ".xpm"};
  std::error_code error;
  for (const auto& base : bases) {
    const auto hicolor = base / "hicolor";
    for (std::filesystem::directory_iterator size(hicolor, error), end; !error && size != end; size.increment(error)) {
      for (const char* extension : extensions)
        if (std::filesystem::is_regular_file(size->path() / "apps" / (name + extension), error)) return true;
    }
    error.clear();
  }
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir) {
    for (const char* extension : extensions)
      if (std::filesystem::is_regular_file(std::filesystem::path(*dir) / "pixmaps" / (name + extension), error))
        return true;
  }
  return false;
}

Notifier::Notifier(GDBusConnection* bus) : bus_(bus) {
  if (bus_ == nullptr) return;
  g_object_ref(bus_);
  // Run from its build tree, the program's icon is not installed, and a service that looks the
  // name up shows its missing-image placeholder instead: the pixels go along (the notification
  // protocol's image-data hint: width, height, row stride, alpha, bits per sample, channels, RGBA
  // bytes), which services show in place of the name.
  if (icon_installed(kNotificationIcon)) return;
  const IconPixmap& icon = application_image();
  if (icon.width <= 0 || icon.height <= 0) return;
  std::vector<std::uint8_t> rgba(icon.argb.size());
  for (std::size_t i = 0; i + 3 < icon.argb.size(); i += 4) {
    rgba[i] = icon.argb[i + 1];
    rgba[i + 1] = icon.argb[i + 2];
    rgba[i + 2] = icon.argb[i + 3];
    rgba[i + 3] = icon.argb[i];
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, rgba.data(), rgba.size(), 1);
  image_ = g_variant_ref_sink(g_variant_new("(iiibii@ay)", icon.width, icon.height, icon.width * 4, TRUE, 8, 4, bytes));
}

Notifier::~Notifier() {
  if (image_ != nullptr) g_variant_unref(image_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

GVariant* Notifier::parameters(const std::string& title, const std::string& body) const {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Services that ignore the icon name (or find no such icon) still find the icon through the
  // desktop file, and some group the notifications by it.
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopEntry));
  if (image_ != nullptr) g_variant_builder_add(&hints, "{sv}", "image-data", image_);
  // D-Bus strings must be UTF-8; a name that a client sent is not trusted to be.
  gchar* summary = g_utf8_make_valid(title.c_str(), static_cast<gssize>(title.size()));
  gchar* text = g_utf8_make_valid(body.c_str(), static_cast<gssize>(body.size()));
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", "Vigilwright", 0u, kNotificationIcon, summary, text,
                                       &actions, &hints, -1);
  g_free(summary);
  g_free(text);
  return parameters;
}

void Notifier::notify(const std::string& title, const std::string& body) const {
  if (bus_ == nullptr) return;
  // Without a callback GDBus sends the call as one that expects no reply: fire and forget, safe
  // from any thread, and a missing service costs nothing.
  g_dbus_connection_call(bus_, kNotificationsName, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                         "Notify", parameters(title, body), nullptr, G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, nullptr,
                         nullptr, nullptr);
}

bool Notifier::deliver(const std::string& title, const std::string& body) const {
  if (bus_ == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus_, kNotificationsName, "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "Notify", parameters(title, body),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs,
                                                nullptr, nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace shell
