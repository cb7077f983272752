#include "shell/portal_shortcuts.h"

#include <gio/gio.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <utility>

namespace shell {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kShortcutId = "toggle";
constexpr const char* kDescription = "Turn Vigilwright on or off";
// Long enough for a portal that is started on demand by the bus.
constexpr int kCallTimeoutMs = 10000;

std::shared_ptr<spdlog::logger> logger() {
  static const char* target = "vigilwright_lib::shell";
  if (auto named = spdlog::get(target)) return named;
  return spdlog::default_logger()->clone(target);
}

// The portal names a caller's requests and sessions after its unique bus name, ":1.42" as 1_42.
std::string sender_element(GDBusConnection* bus) {
  const char* unique = g_dbus_connection_get_unique_name(bus);
  std::string out = unique != nullptr ? unique : "";
  if (!out.empty() && out.front() == ':') out.erase(0, 1);
  for (char& c : out)
    if (c == '.') c = '_';
  return out;
}

void ignore_reply(GObject* source, GAsyncResult* result, gpointer) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

}  // namespace

struct PortalShortcuts::Binding {
  enum class Step { Session, Bind, Bound, Failed };

  PortalShortcuts* owner = nullptr;
  std::string text;     // as the person reads it: "Ctrl+Alt+C"
  std::string trigger;  // in the portal's notation: "CTRL+ALT+c"
  std::function<void()> on_pressed;
  std::string session_path;
  Step step = Step::Session;
  guint response_subscription = 0;
  guint activated_subscription = 0;
  bool released = false;

  GDBusConnection* bus() const { return owner->bus_; }

  // Waits for the Response of the request made with `token`; the portal's request object lives at
  // a path made of our bus name and the token, so the subscription can come before the call.
  void expect_response(const std::string& token) {
    drop_response();
    const std::string path =
        fmt::format("{}/request/{}/{}", kPortalPath, sender_element(bus()), token);
    response_subscription = g_dbus_connection_signal_subscribe(
        bus(), kPortal, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Binding::on_response, this, nullptr);
  }

  void drop_response() {
    if (response_subscription != 0) g_dbus_connection_signal_unsubscribe(bus(), response_subscription);
    response_subscription = 0;
  }

  void close_session() {
    g_dbus_connection_call(bus(), kPortal, session_path.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, ignore_reply, nullptr);
  }

  void fail(const std::string& reason) {
    step = Step::Failed;
    drop_response();
    if (released) return;
    const std::string sentence = fmt::format("Could not register shortcut {}: {}", text, reason);
    logger()->warn("{}", sentence);
    if (owner->refused_) owner->refused_(sentence);
  }

  void bind() {
    step = Step::Bind;
    const std::string token = fmt::format("vigilwright_bind{}", ++owner->next_token_);
    expect_response(token);
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&details, "{sv}", "description", g_variant_new_string(kDescription));
    g_variant_builder_add(&details, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
    g_variant_builder_add(&shortcuts, "(sa{sv})", kShortcutId, &details);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_dbus_connection_call(bus(), kPortal, kPortalPath, kShortcuts, "BindShortcuts",
                           g_variant_new("(oa(sa{sv})sa{sv})", session_path.c_str(), &shortcuts, "", &options),
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, owner->cancellable_,
                           &Binding::on_call_reply, this);
  }

  static void on_call_reply(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return;  // the answer comes as the request's Response
    }
    // Cancelled: the owner is gone, and `data` with it.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    const std::string reason = error != nullptr ? error->message : "no answer";
    g_clear_error(&error);
    if (cancelled) return;
    static_cast<Binding*>(data)->fail(fmt::format("the desktop's shortcuts service failed ({})", reason));
  }

  static void on_response(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                          gpointer data) {
    auto* self = static_cast<Binding*>(data);
    guint32 response = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    self->drop_response();
    if (self->step == Step::Session) {
      if (response != 0) {
        self->fail("the desktop did not open a shortcuts session");
      } else if (self->released) {
        self->close_session();  // released while the session was being opened
      } else {
        self->bind();
      }
    } else if (self->step == Step::Bind) {
      if (response == 0) {
        self->step = Step::Bound;
        logger()->info("The desktop bound the hotkey {} ({}).", self->text, self->assigned(results));
      } else {
        self->fail(response == 1 ? "it was not confirmed on the desktop" : "the desktop refused it");
      }
    }
    if (results != nullptr) g_variant_unref(results);
  }

  // What the desktop says the keys are, from a BindShortcuts result.
  std::string assigned(GVariant* results) const {
    std::string described = "as " + trigger;
    GVariant* list = results != nullptr ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))
                                        : nullptr;
    if (list == nullptr) return described;
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const char* id = nullptr;
    GVariant* details = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &details)) {
      const char* shown = nullptr;
      if (g_strcmp0(id, kShortcutId) == 0 && g_variant_lookup(details, "trigger_description", "&s", &shown) &&
          shown != nullptr && shown[0] != '\0')
        described = fmt::format("shown as \"{}\"", shown);
      g_variant_unref(details);
    }
    g_variant_unref(list);
    return described;
  }

  static void on_activated(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                           gpointer data) {
    auto* self = static_cast<Binding*>(data);
    const char* session = nullptr;
    const char* id = nullptr;
    g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    if (self->released || self->session_path != session || g_strcmp0(id, kShortcutId) != 0) return;
    // A copy: the handler may bind another shortcut, which releases this one under it.
    auto handler = self->on_pressed;
    if (handler) handler();
  }
};

PortalShortcuts::PortalShortcuts(GDBusConnection* bus, std::function<void(const std::string&)> refused)
    : bus_(bus != nullptr ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr),
      refused_(std::move(refused)),
      cancellable_(g_cancellable_new()) {}

PortalShortcuts::~PortalShortcuts() {
  g_cancellable_cancel(cancellable_);
  release_all();
  for (auto& binding : bindings_) {
    binding->drop_response();
    if (binding->activated_subscription != 0) g_dbus_connection_signal_unsubscribe(bus_, binding->activated_subscription);
  }
  g_object_unref(cancellable_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

void PortalShortcuts::release_all() {
  for (auto& binding : bindings_) {
    if (binding->released) continue;
    binding->released = true;
    binding->on_pressed = nullptr;
    // A session still being opened is closed when its answer comes (the response stays awaited).
    if (binding->step == Binding::Step::Bind || binding->step == Binding::Step::Bound) binding->close_session();
  }
}

Result<void> PortalShortcuts::grab(const app::Shortcut& shortcut, std::function<void()> on_pressed) {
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

  auto binding = std::make_unique<Binding>();
  binding->owner = this;
  binding->text = shortcut.text();
  binding->trigger = shortcut.portal_trigger();
  binding->on_pressed = std::move(on_pressed);
  const std::uint32_t n = ++next_token_;
  const std::string session_token = fmt::format("vigilwright_session{}", n);
  const std::string request_token = fmt::format("vigilwright_open{}", n);
  binding->session_path = fmt::format("{}/session/{}/{}", kPortalPath, sender_element(bus_), session_token);
  binding->activated_subscription =
      g_dbus_connection_signal_subscribe(bus_, kPortal, kShortcuts, "Activated", kPortalPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &Binding::on_activated, binding.get(), nullptr);
  binding->expect_response(request_token);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(request_token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
  g_dbus_connection_call(bus_, kPortal, kPortalPath, kShortcuts, "CreateSession", g_variant_new("(a{sv})", &options),
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable_,
                         &Binding::on_call_reply, binding.get());
  bindings_.push_back(std::move(binding));
  return success();
}

}  // namespace shell
