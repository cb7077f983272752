// The global hotkey in a Wayland session: one shortcut bound through the desktop's
// org.freedesktop.portal.GlobalShortcuts (xdg-desktop-portal; KDE Plasma, GNOME 48 and later,
// Hyprland), where an X11 key grab would see the keys only while an X11 window has the focus.
//
// The application opens one shortcuts session for its lifetime, under a fixed token, and binds the
// one shortcut "toggle" in it with the hotkey as its preferred trigger; a new hotkey is bound anew in
// that session, so neither a change nor a restart leaves a second shortcut behind at the desktop.
// Before the session, the application's id is registered with the portal's host registry where the
// portal has one, so that the desktop knows whose shortcut it is (GNOME refuses it otherwise). The
// shortcut is offered in CreateSession's options as well as through BindShortcuts: some desktops
// read only the one, others only the other.
//
// Whether the shortcut is bound is judged by the portal's own list alone (BindShortcuts' results,
// else ListShortcuts), never by a response code (GNOME answers 2 on success, KDE 5.27 0 without
// binding anything), and the keys held are the ones that list shows: a desktop may keep keys of its
// own. A grab waits for the desktop's answers (the person may be asked to confirm), at most
// kAnswerTimeoutMs in all, on a main context of its own, so nothing else of the application runs
// meanwhile.
//
// Use on the GTK thread only; the Activated signal arrives through its main context.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/hotkey.h"
#include "shell/portal_replies.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace shell {

// Why a Wayland session without the portal's shortcuts cannot have a global hotkey, and what the
// person can do instead.
inline constexpr const char* kNoGlobalShortcuts =
    "this Wayland session offers applications no global shortcuts; bind the command \"vigilwright toggle\" to the "
    "keys in the desktop's keyboard settings instead";
// Why a desktop that has the portal's shortcuts still holds none for us afterwards.
inline constexpr const char* kNotBound =
    "the desktop did not bind it; bind the command \"vigilwright toggle\" to the keys in the desktop's keyboard "
    "settings instead";

// How long a grab waits for the desktop's answers: enough for a person to read a confirmation, and
// less than the command line waits for the application.
inline constexpr int kAnswerTimeoutMs = 20000;

class PortalShortcuts final : public app::HotkeyGrab {
 public:
  // `bus`: the session bus, or null (every grab is refused then).
  explicit PortalShortcuts(GDBusConnection* bus);
  ~PortalShortcuts() override;
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

  // The keys stop toggling; the session stays, for the next grab to bind in.
  void release_all() override;
  // Fails with kNoGlobalShortcuts when the portal has no shortcuts, and with the reason when the
  // desktop's list does not hold the shortcut once it has answered; otherwise the keys the desktop
  // holds for it (which may be others than asked).
  Result<app::Shortcut> grab(const app::Shortcut& shortcut, std::function<void()> on_pressed) override;
  // Closes the session, which gives the keys back to the desktop (at exit).
  void close();

 private:
  // Makes the portal request `method` of the shortcuts interface, with the arguments that
  // `arguments` builds around its handle token, and waits for its Response.
  Result<portal::Answer> request(const char* method, const std::function<GVariant*(const std::string& token)>& arguments);
  Result<void> open_session(const app::Shortcut& shortcut);
  void register_application();
  static void on_activated(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                           void* self);

  GDBusConnection* bus_;
  std::string session_path_;  // empty while no session is open
  unsigned activated_subscription_ = 0;
  std::uint32_t next_token_ = 0;
  std::int64_t deadline_ = 0;  // of the grab under way, in g_get_monotonic_time's microseconds
  std::function<void()> on_pressed_;
};

}  // namespace shell
