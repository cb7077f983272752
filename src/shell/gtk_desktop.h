// app::Desktop over GTK: the main loop, the tray icon, the popover, notifications over D-Bus, the
// global hotkey (a keybinder key grab in an X11 session, the global-shortcuts portal in a Wayland
// one) and start at login through the XDG autostart entry.
//
// The parts are attached during start-up, on the loop thread, before any other thread can reach
// the desktop; a part that is not attached (no tray host bus, no popover) is skipped quietly.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/autostart.h"
#include "app/desktop.h"
#include "app/hotkey.h"
#include "desktop_base/event_loop.h"
#include "shell/notifier.h"

namespace shell {

class PopoverSink;
class PortalShortcuts;
class StatusNotifierItem;

class GtkDesktop final : public app::Desktop {
 public:
  // `session_bus` may be null (no notifications, and no hotkey in a Wayland session, then).
  // `wayland_session`: the hotkey goes through the portal instead of an X11 key grab, which would
  // see the keys only while an X11 window has the focus. `registered`: the application id was
  // registered with the portal on `session_bus` (desktop_base/portal_registry.h). Construct on the loop
  // thread after gtk_init.
  GtkDesktop(EventLoop& loop, GDBusConnection* session_bus, app::Autostart autostart, bool wayland_session = false,
             bool registered = false);
  ~GtkDesktop() override;

  void attach_tray(StatusNotifierItem* tray) { tray_ = tray; }
  void attach_popover(PopoverSink* popover) { popover_ = popover; }
  // What a press of the global hotkey does (on the loop thread).
  void on_hotkey(std::function<void()> pressed) { hotkey_pressed_ = std::move(pressed); }
  // Gives the hotkey back, on the loop thread (also once the loop has ended): at exit a portal's
  // session is closed rather than left to the bus.
  void release_hotkey();

  void refresh_tray(const controller::Status& status) override;
  void emit(std::string_view name, const std::string& payload) override;
  void notify(const std::string& title, const std::string& body) override;
  void run_on_loop(const std::function<void()>& task) override;
  void run_later(std::chrono::milliseconds delay, std::function<void()> task) override;
  void exit(int code) override;
  void confirm_off() override;
  void open_popover() override;
  Result<std::string> register_hotkey(const std::string& shortcut, const std::string& given) override;
  bool start_at_login() override;
  Result<void> set_start_at_login(bool enabled) override;

 private:
  EventLoop& loop_;
  Notifier notifier_;
  app::Autostart autostart_;
  std::unique_ptr<app::HotkeyGrab> grab_;
  PortalShortcuts* portal_ = nullptr;  // grab_, in a Wayland session
  StatusNotifierItem* tray_ = nullptr;
  PopoverSink* popover_ = nullptr;
  std::function<void()> hotkey_pressed_;
};

}  // namespace shell
