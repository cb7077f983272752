#include "shell/gtk_desktop.h"

#include <glib.h>

#include "app/app.h"
#include "app/hotkey.h"
#include "hotkey/keybinder_grab.h"
#include "hotkey/portal_shortcuts.h"
#include "desktop_base/popover_sink.h"
#include "tray/status_notifier.h"

namespace shell {

GtkDesktop::GtkDesktop(EventLoop& loop, GDBusConnection* session_bus, app::Autostart autostart, bool wayland_session,
                       bool registered)
    : loop_(loop), notifier_(session_bus), autostart_(std::move(autostart)) {
  if (wayland_session) {
    auto portal = std::make_unique<PortalShortcuts>(session_bus, registered);
    portal_ = portal.get();
    grab_ = std::move(portal);
  } else {
    const char* desktop = g_getenv("XDG_CURRENT_DESKTOP");
    grab_ = std::make_unique<KeybinderGrab>(desktop != nullptr ? desktop : "");
  }
}

GtkDesktop::~GtkDesktop() = default;

void GtkDesktop::refresh_tray(const controller::Status& status) {
  // Every change of the tray happens on the loop thread, one refresh after the other, so two
  // refreshes can never mix the menu of one with the rows of the other.
  loop_.run_and_wait([&] {
    if (tray_ != nullptr) tray_->refresh(status);
  });
}

void GtkDesktop::emit(std::string_view name, const std::string& payload) {
  if (popover_ != nullptr) popover_->emit(name, payload);
}

void GtkDesktop::notify(const std::string& title, const std::string& body) { notifier_.notify(title, body); }

void GtkDesktop::run_on_loop(const std::function<void()>& task) { loop_.run_and_wait(task); }

void GtkDesktop::run_later(std::chrono::milliseconds delay, std::function<void()> task) {
  loop_.post_after(delay, std::move(task));
}

void GtkDesktop::exit(int code) { loop_.quit(code); }

void GtkDesktop::confirm_off() {
  loop_.run_and_wait([&] {
    if (popover_ == nullptr) return;
    popover_->show();
    popover_->emit("confirm-off", "null");
  });
}

void GtkDesktop::open_popover() {
  loop_.run_and_wait([&] {
    if (popover_ != nullptr) popover_->show_at_top_centre();
  });
}

Result<std::string> GtkDesktop::register_hotkey(const std::string& shortcut, const std::string& given) {
  Result<std::string> result = fail("");
  const auto grab = [&] {
    auto registered = app::register_shortcut(*grab_, shortcut, given, [this] {
      if (hotkey_pressed_) hotkey_pressed_();
    });
    result = registered ? Result<std::string>(registered->text()) : Result<std::string>(registered.failure());
  };
  // The portal's conversation waits for the desktop, which may ask the person first: it runs on the
  // caller's thread (never the loop's: see App::register_hotkey), so the tray, the popover and the
  // control channel go on meanwhile. An X11 key grab is the X server's at once, on the loop thread.
  if (portal_ != nullptr)
    grab();
  else
    loop_.run_and_wait(grab);
  return result;
}

void GtkDesktop::release_hotkey() {
  grab_->release_all();
  if (portal_ != nullptr) portal_->close();
}

bool GtkDesktop::start_at_login() { return autostart_.is_enabled(); }

Result<void> GtkDesktop::set_start_at_login(bool enabled) { return autostart_.set_enabled(enabled); }

}  // namespace shell
