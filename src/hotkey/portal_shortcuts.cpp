#include "hotkey/portal_shortcuts.h"

#include <gio/gio.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/module_logger.h"
#include "files/data_dir.h"
#include "desktop_base/portal.h"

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

// What KDE's global-shortcuts service holds for our shortcut.
struct KdeHeld {
  bool answered = false;  // the service is on the bus and was asked
  bool held = false;      // its component for our session holds an active key for the shortcut
  std::optional<app::Shortcut> keys;  // the first of those keys, when our grammar has a name for it
};

// The active keys of one shortcut in kglobalaccel's answer to allShortcutInfos: a(ssssssaiai) in
// KDE Frameworks 5, where each key is one int, or with a(ai) for each list in 6.
std::vector<std::int32_t> active_keys(GVariant* infos, const char* shortcut) {
  std::vector<std::int32_t> keys;
  if (!g_variant_is_container(infos)) return keys;
  GVariant* list = g_variant_n_children(infos) == 1 ? g_variant_get_child_value(infos, 0) : g_variant_ref(infos);
  const std::size_t count = g_variant_is_of_type(list, G_VARIANT_TYPE_ARRAY) ? g_variant_n_children(list) : 0;
  for (std::size_t i = 0; i < count; ++i) {
    GVariant* info = g_variant_get_child_value(list, i);
    if (g_variant_is_of_type(info, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(info) >= 7) {
      GVariant* name = g_variant_get_child_value(info, 0);
      GVariant* held = g_variant_get_child_value(info, 6);
      if (g_variant_is_of_type(name, G_VARIANT_TYPE_STRING) && std::string(g_variant_get_string(name, nullptr)) == shortcut) {
        if (g_variant_is_of_type(held, G_VARIANT_TYPE("ai"))) {
          for (std::size_t k = 0; k < g_variant_n_children(held); ++k) {
            GVariant* key = g_variant_get_child_value(held, k);
            keys.push_back(g_variant_get_int32(key));
            g_variant_unref(key);
          }
        } else if (g_variant_is_of_type(held, G_VARIANT_TYPE("a(ai)"))) {
          for (std::size_t k = 0; k < g_variant_n_children(held); ++k) {
            GVariant* sequence = g_variant_get_child_value(held, k);
            GVariant* parts = g_variant_get_child_value(sequence, 0);
            if (g_variant_n_children(parts) > 0) {
              GVariant* first = g_variant_get_child_value(parts, 0);
              keys.push_back(g_variant_get_int32(first));
              g_variant_unref(first);
            }
            g_variant_unref(parts);
            g_variant_unref(sequence);
          }
        }
      }
      g_variant_unref(name);
      g_variant_unref(held);
    }
    g_variant_unref(info);
  }
  g_variant_unref(list);
  std::erase(keys, 0);
  return keys;
}

// kglobalaccel's component for our session: KDE's portal backend names it after the application
// id, or without one after the session's token (Plasma 6: "token_vigilwright", 5.27: the token).
// The service writes a name into its object path with every other character than a letter, a
// digit or "_" as "_".
KdeHeld kglobalaccel_keys(GDBusConnection* bus, bool registered) {
  KdeHeld out;
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "NameHasOwner", g_variant_new("(s)", "org.kde.kglobalaccel"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                                nullptr);
  gboolean present = FALSE;
  if (owned != nullptr) {
    g_variant_get(owned, "(b)", &present);
    g_variant_unref(owned);
  }
  if (!present) return out;
  GVariant* components = g_dbus_connection_call_sync(bus, "org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel",
                                                     "allComponents", nullptr, G_VARIANT_TYPE("(ao)"),
                                                     G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (components == nullptr) return out;
  out.answered = true;
  std::vector<std::string> names;
  if (registered) {
    std::string id = files::kAppIdentifier;
    for (char& c : id)
      if (!g_ascii_isalnum(c) && c != '_') c = '_';
    names.push_back(id);
  } else {
    names = {fmt::format("token_{}", kSessionToken), kSessionToken};
  }
  std::string component;
  GVariantIter* iter = nullptr;
  g_variant_get(components, "(ao)", &iter);
  const char* path = nullptr;
  while (g_variant_iter_next(iter, "&o", &path)) {
    const std::string_view seen(path);
    for (const auto& name : names)
      if (component.empty() && seen == "/component/" + name) component = path;
  }
  g_variant_iter_free(iter);
  g_variant_unref(components);
  if (component.empty()) return out;
  GVariant* infos = g_dbus_connection_call_sync(bus, "org.kde.kglobalaccel", component.c_str(),
                                                "org.kde.kglobalaccel.Component", "allShortcutInfos", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (infos == nullptr) return out;
  const auto keys = active_keys(infos, kShortcutId);
  g_variant_unref(infos);
  out.held = !keys.empty();
  if (out.held) out.keys = portal::qt_key_shortcut(keys.front());
  return out;
}

}  // namespace

PortalShortcuts::PortalShortcuts(GDBusConnection* bus, bool registered)
    : bus_(bus != nullptr ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr), registered_(registered) {
  // Subscribed here, on the GTK thread, so that a press is delivered there whichever thread opened
  // the session; presses of other sessions are told apart by their path.
  if (bus_ != nullptr)
    activated_subscription_ =
        g_dbus_connection_signal_subscribe(bus_, kPortal, kShortcuts, "Activated", kPortalPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &PortalShortcuts::on_activated, this, nullptr);
}

PortalShortcuts::~PortalShortcuts() {
  close();
  if (bus_ != nullptr) g_object_unref(bus_);
}

void PortalShortcuts::release_all() {
  std::lock_guard lock(state_);
  on_pressed_ = nullptr;
}

void PortalShortcuts::close() {
  if (activated_subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, activated_subscription_);
  activated_subscription_ = 0;
  // A grab still talking to the desktop (its dialog open at exit) owns the session; the portal
  // closes the sessions of a connection that goes away, which ours does right after.
  std::unique_lock idle(grabbing_, std::try_to_lock);
  if (!idle) {
    release_all();
    return;
  }
  close_session();
}

void PortalShortcuts::close_session() {
  std::string path;
  {
    std::lock_guard lock(state_);
    on_pressed_ = nullptr;
    path.swap(session_path_);
  }
  if (path.empty()) return;
  // Waited for, so that the desktop has it before the process ends or a new session opens.
  GVariant* reply = g_dbus_connection_call_sync(bus_, kPortal, path.c_str(), "org.freedesktop.portal.Session", "Close",
                                                nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                                nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

Result<portal::Answer> PortalShortcuts::request(const char* method,
                                                const std::function<GVariant*(const std::string& token)>& arguments,
                                                std::int64_t deadline) {
  const std::string token = fmt::format("vigilwright{}", ++next_token_);
  // The portal's request object lives at a path made of our bus name and the token, so the
  // subscription comes before the call and no answer can be missed. Everything is dispatched on a
  // context of this wait's own, on the calling thread: nothing of the wait runs in, or is left
  // behind in, the GTK main loop.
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
  const std::int64_t left_ms = std::max<std::int64_t>(0, (deadline - g_get_monotonic_time()) / 1000);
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

Result<void> PortalShortcuts::open_session(const app::Shortcut& shortcut, std::int64_t deadline) {
  const std::string trigger = shortcut.portal_trigger();
  auto opened = request("CreateSession", [&](const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(kSessionToken));
    g_variant_builder_add(&options, "{sv}", "shortcuts", shortcuts_offered(trigger));
    return g_variant_new("(a{sv})", &options);
  }, deadline);
  if (!opened) return opened.failure();
  if (opened->response != 0) return fail("the desktop did not open a shortcuts session");
  std::lock_guard lock(state_);
  session_path_ = !opened->session_handle.empty()
                      ? opened->session_handle
                      : fmt::format("{}/session/{}/{}", kPortalPath, sender_element(bus_), kSessionToken);
  bind_made_ = false;
  return success();
}

void PortalShortcuts::on_activated(GDBusConnection*, const char*, const char*, const char*, const char*,
                                   GVariant* parameters, void* data) {
  auto* self = static_cast<PortalShortcuts*>(data);
  const auto activation = portal::read_activated(parameters);
  if (!activation || activation->id != kShortcutId) return;
  std::function<void()> handler;
  {
    std::lock_guard lock(self->state_);
    if (activation->session != self->session_path_) return;
    // A copy: the handler may bind another shortcut, which replaces on_pressed_ meanwhile.
    handler = self->on_pressed_;
  }
  if (handler) handler();
}

std::optional<app::Shortcut> PortalShortcuts::held_keys(const portal::Listed* listed, const app::Shortcut& asked) {
  const auto kde = kglobalaccel_keys(bus_, registered_);
  if (kde.answered) {
    if (!kde.held) {
      if (listed != nullptr) logger()->info("The portal lists the hotkey, but KDE's shortcuts service holds no key for it.");
      return std::nullopt;
    }
    if (kde.keys) return kde.keys;
    // A key that our grammar has no name for: the portal's words for it, else the one asked for.
  } else if (listed == nullptr) {
    return std::nullopt;
  }
  if (listed == nullptr) return asked;
  if (const auto kept = portal::trigger_shortcut(listed->trigger)) return *kept;
  if (!listed->trigger.empty()) logger()->info("The desktop shows the hotkey {} as \"{}\".", asked.text(), listed->trigger);
  return asked;
}

Result<app::Shortcut> PortalShortcuts::grab(const app::Shortcut& shortcut, std::function<void()> on_pressed) {
  if (bus_ == nullptr) return fail(kNoGlobalShortcuts);
  std::lock_guard one_at_a_time(grabbing_);
  const bool at_start = first_grab_;
  first_grab_ = false;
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

  const std::int64_t deadline = g_get_monotonic_time() + std::int64_t{kAnswerTimeoutMs} * 1000;
  const auto session = [&] {
    std::lock_guard lock(state_);
    return session_path_;
  };
  if (session().empty()) {
    if (auto opened = open_session(shortcut, deadline); !opened) return opened.failure();
  }
  const auto list = [&](const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    return g_variant_new("(oa{sv})", session().c_str(), &options);
  };
  const auto bound = [&](const app::Shortcut& keys) {
    {
      std::lock_guard lock(state_);
      on_pressed_ = std::move(on_pressed);
    }
    if (keys == shortcut)
      logger()->info("The desktop bound the hotkey {}.", keys.text());
    else
      logger()->warn("The desktop keeps {} for the hotkey, not {}.", keys.text(), shortcut.text());
    return keys;
  };

  // A session that holds the shortcut with these keys already (the desktop took them from the
  // session's options, or kept them from an earlier run) needs no BindShortcuts, which on some
  // desktops opens their shortcut settings every time; nor, at start-up, one that holds other keys
  // for it (changed in the desktop's settings while we were not running): those are adopted.
  const auto held_now = [&]() -> Result<std::optional<app::Shortcut>> {
    auto listed = request("ListShortcuts", list, deadline);
    if (!listed) return listed.failure();
    return held_keys(portal::find(listed->shortcuts, kShortcutId), shortcut);
  };
  auto held = held_now();
  if (!held) return held.failure();
  if (*held && (**held == shortcut || at_start)) return bound(**held);

  // The desktop takes one BindShortcuts per session (GNOME): a session that has seen one makes way
  // for a new one, whose options may bind the keys already (KDE 5.27).
  if (bind_made_) {
    bind_made_ = false;
    close_session();
    if (auto opened = open_session(shortcut, deadline); !opened) return opened.failure();
    held = held_now();
    if (!held) return held.failure();
    if (*held && **held == shortcut) return bound(**held);
  }

  const std::string trigger = shortcut.portal_trigger();
  bind_made_ = true;
  auto answer = request("BindShortcuts", [&](const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    return g_variant_new("(o@a(sa{sv})sa{sv})", session().c_str(), shortcuts_offered(trigger), "", &options);
  }, deadline);
  if (!answer) return answer.failure();
  // Its results may list the shortcut; where KDE's service answers, that has the last word, and
  // otherwise the session's own list decides when the results do not list it.
  if (const auto* found = portal::find(answer->shortcuts, kShortcutId)) {
    if (auto keys = held_keys(found, shortcut)) return bound(*keys);
    return fail(not_bound_reason(answer->response));
  }
  held = held_now();
  if (!held) return held.failure();
  if (*held) return bound(**held);
  return fail(not_bound_reason(answer->response));
}

}  // namespace shell
