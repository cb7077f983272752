#include "shell/portal_shortcuts.h"

#include <gio/gio.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "common/module_logger.h"
#include "files/data_dir.h"
#include "shell/portal.h"

namespace shell {

namespace {

constexpr const char* kPortal = portal_bus::kName;
constexpr const char* kPortalPath = portal_bus::kPath;
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kShortcutId = "toggle";
constexpr const char* kDescription = "Turn Vigilwright on or off";
// The session's token names the session at the desktop (KDE names the shortcut's component after
// it when the application has no id): the same one every run, so a restart finds its own shortcut.
constexpr const char* kSessionToken = "vigilwright";
// Long enough for a portal that is started on demand by the bus.
constexpr int kCallTimeoutMs = 10000;

std::shared_ptr<spdlog::logger> logger() { return module_logger("vigilwright_lib::shell"); }

// The portal names a caller's requests and sessions after its unique bus name, ":1.42" as 1_42.
std::string sender_element(GDBusConnection* bus) {
  const char* unique = g_dbus_connection_get_unique_name(bus);
  std::string out = unique != nullptr ? unique : "";
  if (!out.empty() && out.front() == ':') out.erase(0, 1);
  for (char& c : out)
    if (c == '.') c = '_';
  return out;
}

// The bus's answer to one request, gathered on the private context the request waits on.
struct Pending {
  bool called = false;     // the method call has answered (or failed)
  bool answered = false;   // the Response has come
  bool timed_out = false;
  std::string call_error;  // why the method call failed
  std::optional<portal::Answer> answer;
  bool malformed = false;  // a Response of another type than the portal's
};

void on_call_finished(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) pending->call_error = error->message;
  g_clear_error(&error);
  pending->called = true;
}

void on_response(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                 gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  if (pending->answered) return;
  pending->answered = true;
  pending->answer = portal::read_response(parameters);
  pending->malformed = !pending->answer;
}

gboolean on_timeout(gpointer data) {
  static_cast<Pending*>(data)->timed_out = true;
  return G_SOURCE_REMOVE;
}

// The one shortcut, as offered to the desktop: a(sa{sv}).
GVariant* shortcuts_offered(const std::string& trigger) {
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&details, "{sv}", "description", g_variant_new_string(kDescription));
  g_variant_builder_add(&details, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
  g_variant_builder_add(&shortcuts, "(sa{sv})", kShortcutId, &details);
  return g_variant_builder_end(&shortcuts);
}

// Why the desktop's list does not hold the shortcut after a request answered `response`.
std::string not_bound_reason(std::uint32_t response) {
  if (response == 1) return "it was not confirmed on the desktop";
  return kNotBound;
}

}  // namespace

PortalShortcuts::PortalShortcuts(GDBusConnection* bus)
    : bus_(bus != nullptr ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr) {}

PortalShortcuts::~PortalShortcuts() {
  close();
  if (bus_ != nullptr) g_object_unref(bus_);
}

void PortalShortcuts::release_all() { on_pressed_ = nullptr; }

void PortalShortcuts::close() {
  on_pressed_ = nullptr;
  if (activated_subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, activated_subscription_);
  activated_subscription_ = 0;
  if (session_path_.empty()) return;
  // Waited for, so that the desktop has it before the process ends.
  GVariant* reply = g_dbus_connection_call_sync(bus_, kPortal, session_path_.c_str(), "org.freedesktop.portal.Session",
                                                "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
  session_path_.clear();
}

Result<portal::Answer> PortalShortcuts::request(const char* method,
                                                const std::function<GVariant*(const std::string& token)>& arguments) {
  const std::string token = fmt::format("vigilwright{}", ++next_token_);
  // The portal's request object lives at a path made of our bus name and the token, so the
  // subscription comes before the call and no answer can be missed. Everything is dispatched on a
  // context of this wait's own: nothing else of the application runs meanwhile, and nothing of the
  // wait is left behind in the main loop.
  const std::string path = fmt::format("{}/request/{}/{}", kPortalPath, sender_element(bus_), token);
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Pending pending;
  GCancellable* cancellable = g_cancellable_new();
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus_, kPortal, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_response, &pending, nullptr);
  g_dbus_connection_call(bus_, kPortal, kPortalPath, kShortcuts, method, arguments(token), G_VARIANT_TYPE("(o)"),
                         G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable, on_call_finished, &pending);
  const std::int64_t left_ms = std::max<std::int64_t>(0, (deadline_ - g_get_monotonic_time()) / 1000);
  GSource* timeout = g_timeout_source_new(static_cast<guint>(left_ms));
  g_source_set_callback(timeout, on_timeout, &pending, nullptr);
  g_source_attach(timeout, context);
  // Until the Response has come, or the call has failed, or time is up; and in every case until the
  // call's own callback has run, since it points at `pending`.
  while (!pending.called || !(pending.answered || !pending.call_error.empty() || pending.timed_out)) {
    if (pending.timed_out) g_cancellable_cancel(cancellable);
    g_main_context_iteration(context, TRUE);
  }
  g_source_destroy(timeout);
  g_source_unref(timeout);
  g_dbus_connection_signal_unsubscribe(bus_, subscription);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_object_unref(cancellable);

  if (!pending.call_error.empty())
    return fail(fmt::format("the desktop's shortcuts service failed ({})", pending.call_error));
  if (!pending.answered) return fail("the desktop did not answer in time");
  if (pending.malformed) return fail("the desktop's shortcuts service gave an answer of the wrong type");
  return std::move(*pending.answer);
}

void PortalShortcuts::register_application() {
  // Newer portals tie a caller that is not sandboxed to an application id only through their host
  // registry; older ones have none, and then there is nothing to do.
  GError* error = nullptr;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GVariant* reply = g_dbus_connection_call_sync(bus_, kPortal, kPortalPath, "org.freedesktop.host.portal.Registry",
                                                "Register", g_variant_new("(sa{sv})", files::kAppIdentifier, &options),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    logger()->info("Registered {} with the portal's host registry.", files::kAppIdentifier);
    return;
  }
  const bool absent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
  if (absent)
    logger()->info("The portal has no host registry; the shortcut goes without an application id.");
  else
    logger()->warn("The portal's host registry did not take {}: {}", files::kAppIdentifier,
                   error != nullptr ? error->message : "no answer");
  g_clear_error(&error);
}

Result<void> PortalShortcuts::open_session(const app::Shortcut& shortcut) {
  register_application();
  const std::string trigger = shortcut.portal_trigger();
  auto opened = request("CreateSession", [&](const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(kSessionToken));
    g_variant_builder_add(&options, "{sv}", "shortcuts", shortcuts_offered(trigger));
    return g_variant_new("(a{sv})", &options);
  });
  if (!opened) return opened.failure();
  if (opened->response != 0) return fail("the desktop did not open a shortcuts session");
  session_path_ = !opened->session_handle.empty()
                      ? opened->session_handle
                      : fmt::format("{}/session/{}/{}", kPortalPath, sender_element(bus_), kSessionToken);
  activated_subscription_ =
      g_dbus_connection_signal_subscribe(bus_, kPortal, kShortcuts, "Activated", kPortalPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &PortalShortcuts::on_activated, this, nullptr);
  return success();
}

void PortalShortcuts::on_activated(GDBusConnection*, const char*, const char*, const char*, const char*,
                                   GVariant* parameters, void* data) {
  auto* self = static_cast<PortalShortcuts*>(data);
  const auto activation = portal::read_activated(parameters);
  if (!activation || activation->session != self->session_path_ || activation->id != kShortcutId) return;
  // A copy: the handler may bind another shortcut, which replaces on_pressed_ under it.
  auto handler = self->on_pressed_;
  if (handler) handler();
}

Result<app::Shortcut> PortalShortcuts::grab(const app::Shortcut& shortcut, std::function<void()> on_pressed) {
  if (bus_ == nullptr) return fail(kNoGlobalShortcuts);
  // The frontend offers the interface only when the desktop has a backend for it.
  GError* error = nullptr;
  GVariant* version = g_dbus_connection_call_sync(bus_, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", kShortcuts, "version"), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (version == nullptr) {
    logger()->info("No global-shortcuts portal: {}", error != nullptr ? error->message : "no answer");
    g_clear_error(&error);
    return fail(kNoGlobalShortcuts);
  }
  g_variant_unref(version);

  deadline_ = g_get_monotonic_time() + std::int64_t{kAnswerTimeoutMs} * 1000;
  if (session_path_.empty()) {
    if (auto opened = open_session(shortcut); !opened) return opened.failure();
  }
  const auto list = [&](const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    return g_variant_new("(oa{sv})", session_path_.c_str(), &options);
  };
  // The keys the desktop's list holds for the shortcut: those of the shortcut asked for when it
  // shows none, or none that our grammar can read.
  const auto held = [&](const portal::Listed& listed) {
    const auto kept = portal::trigger_shortcut(listed.trigger);
    if (kept) return *kept;
    if (!listed.trigger.empty()) logger()->info("The desktop shows the hotkey {} as \"{}\".", shortcut.text(), listed.trigger);
    return shortcut;
  };
  const auto bound = [&](const app::Shortcut& keys) {
    on_pressed_ = std::move(on_pressed);
    if (keys == shortcut)
      logger()->info("The desktop bound the hotkey {}.", keys.text());
    else
      logger()->warn("The desktop keeps {} for the hotkey, not {}.", keys.text(), shortcut.text());
    return keys;
  };

  // A session that holds the shortcut with these keys already (the desktop took them from the
  // session's options, or kept them from an earlier run) needs no BindShortcuts, which on some
  // desktops opens their shortcut settings every time.
  auto listed = request("ListShortcuts", list);
  if (!listed) return listed.failure();
  if (const auto* found = portal::find(listed->shortcuts, kShortcutId); found != nullptr && held(*found) == shortcut)
    return bound(shortcut);

  const std::string trigger = shortcut.portal_trigger();
  auto answer = request("BindShortcuts", [&](const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    return g_variant_new("(o@a(sa{sv})sa{sv})", session_path_.c_str(), shortcuts_offered(trigger), "", &options);
  });
  if (!answer) return answer.failure();
  if (const auto* found = portal::find(answer->shortcuts, kShortcutId)) return bound(held(*found));
  // Its results do not list it: the session's own list decides.
  listed = request("ListShortcuts", list);
  if (!listed) return listed.failure();
  if (const auto* found = portal::find(listed->shortcuts, kShortcutId)) return bound(held(*found));
  return fail(not_bound_reason(answer->response));
}

}  // namespace shell
