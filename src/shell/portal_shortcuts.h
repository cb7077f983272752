// The global hotkey in a Wayland session: one shortcut bound through the desktop's
// org.freedesktop.portal.GlobalShortcuts (xdg-desktop-portal; KDE Plasma, GNOME 48 and later,
// Hyprland), where an X11 key grab would see the keys only while an X11 window has the focus.
//
// A grab opens a shortcuts session and binds the shortcut "toggle" with the hotkey as its preferred
// trigger (the desktop may ask the person to confirm it, or give it other keys); the portal's
// Activated signal for it runs the handler, as a press of the X11 grab does. Releasing closes the
// session, which unbinds it; a new hotkey is a new session. Sessions without the portal's
// shortcuts refuse the grab at once, with the text that tells the person what to do instead.
//
// Use on the GTK thread only; replies and signals arrive through its main context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/hotkey.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;

namespace shell {

// Why a Wayland session without the portal's shortcuts cannot have a global hotkey, and what the
// person can do instead.
inline constexpr const char* kNoGlobalShortcuts =
    "this Wayland session offers applications no global shortcuts; bind the command \"vigilwright toggle\" to the "
    "keys in the desktop's keyboard settings instead";

class PortalShortcuts final : public app::HotkeyGrab {
 public:
  // `bus`: the session bus, or null (every grab is refused then). `refused` is told, with the
  // sentence for the person, when the desktop turns down a shortcut after grab() has returned
  // (the person did not confirm it, the portal failed).
  PortalShortcuts(GDBusConnection* bus, std::function<void(const std::string&)> refused);
  ~PortalShortcuts() override;
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

  void release_all() override;
  // Fails at once, with kNoGlobalShortcuts, when the portal has no shortcuts; otherwise asks the
  // desktop to bind the shortcut and returns.
  Result<void> grab(const app::Shortcut& shortcut, std::function<void()> on_pressed) override;

  struct Binding;

 private:
  GDBusConnection* bus_;
  std::function<void(const std::string&)> refused_;
  GCancellable* cancellable_;
  std::uint32_t next_token_ = 0;
  // Every binding made, the released ones included: a reply for one may still be on its way.
  std::vector<std::unique_ptr<Binding>> bindings_;
};

}  // namespace shell
