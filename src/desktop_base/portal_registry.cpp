/*
 * Registers the application's id with the portal's host registry in one blocking session-bus call
 * and sorts the outcome into three results. A reply means the id is registered. An error saying
 * that the method, interface, object or service is missing means there is no registry. Any other
 * error means the id was refused, and the warning names the desktop entry.
 */
#include "desktop_base/portal_registry.h"

#include <gio/gio.h>
#include <spdlog/spdlog.h>

#include "common/module_logger.h"
#include "files/data_dir.h"
#include "desktop_base/portal.h"

namespace shell {

namespace {

// Long enough for a portal that is started on demand by the bus.
constexpr int kCallTimeoutMs = 10000;

}  // namespace

Registration register_with_portal(GDBusConnection* bus) {
  auto logger = module_logger("vigilwright_lib::shell");
  // A null bus is treated as having no registry; nothing is called or logged.
  if (bus == nullptr) return Registration::NoRegistry;
  GError* error = nullptr;
  GVariantBuilder options;
  // The options dictionary stays empty; g_variant_new ends the builder when it takes it.
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // Blocks for up to ten seconds, so a portal the bus has to start can still answer.
  GVariant* reply = g_dbus_connection_call_sync(bus, portal_bus::kName, portal_bus::kPath,
                                                "org.freedesktop.host.portal.Registry", "Register",
                                                g_variant_new("(sa{sv})", files::kAppIdentifier, &options), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    logger->info("Registered {} with the portal's host registry.", files::kAppIdentifier);
    return Registration::Registered;
  }
  // These codes mean that no registry answers at all, as opposed to one that turned the id down.
  const bool absent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
  // Stripping drops the remote error name from the message, so the log shows only the text.
  if (error != nullptr) g_dbus_error_strip_remote_error(error);
  // The text is copied before g_clear_error frees the error.
  const std::string why = error != nullptr ? error->message : "no answer";
  g_clear_error(&error);
  if (absent) {
    logger->info("The portal has no host registry; its services go without an application id.");
    return Registration::NoRegistry;
  }
  // The portal finds the id through the installed desktop entry of that name; a program run from
  // its build tree has none.
  logger->warn("The portal's host registry did not take {} ({}); the desktop may refuse its global shortcut. "
               "Installing the program puts the desktop entry {}.desktop in place.",
               files::kAppIdentifier, why, files::kAppIdentifier);
  return Registration::Refused;
}

}  // namespace shell
