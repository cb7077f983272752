#include "shell/notifier.h"

#include <gio/gio.h>

namespace shell {
namespace {
// A service that takes longer than this to answer is given up on; nobody waits for the answer
// anyway, this only bounds how long the pending call is kept.
constexpr int kNotifyTimeoutMs = 5000;
}  // namespace

Notifier::Notifier(GDBusConnection* bus) : bus_(bus) {
  if (bus_ != nullptr) g_object_ref(bus_);
}

Notifier::~Notifier() {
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
