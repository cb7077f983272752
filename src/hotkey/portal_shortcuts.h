// The global hotkey in a Wayland session: one shortcut bound through the desktop's
// org.freedesktop.portal.GlobalShortcuts (xdg-desktop-portal; KDE Plasma, GNOME 48 and later,
// Hyprland), where an X11 key grab would see the keys only while an X11 window has the focus.
//
// The application binds the one shortcut "toggle" in a shortcuts session opened under a fixed
// token, with the hotkey as its preferred trigger. The application id was registered with the
// portal's host registry on this connection before (desktop_base/portal_registry.h), so with the same
// token and id on every start the desktop keeps one component for us, and a restart or a change
// leaves no second one behind. The shortcut is offered in CreateSession's options as well as
// through BindShortcuts: some desktops read only the one, others only the other. GNOME takes one
// BindShortcuts per session, so a session that has seen one is closed and a new one opened before
// the next: a refused or cancelled bind can be tried again.
//
// Bound means that the desktop holds an active key for the shortcut. Where KDE's kglobalaccel
// answers on the bus, its component for the session decides (the portal there lists the preferred
// trigger even when the component holds no key); elsewhere the portal's own list (BindShortcuts'
// results, else ListShortcuts), never a response code (GNOME answers 2 on success, KDE 5.27 0
// without binding anything). The keys held are the ones the desktop shows: it may keep its own.
// The first grab (at start-up) adopts keys that the desktop holds already, without BindShortcuts,
// which on some desktops opens their settings window; BindShortcuts is made only for a shortcut the
// desktop does not hold yet, or for a change asked for later.
//
// A grab waits for the desktop's answers (the person may be asked to confirm), at most
// kAnswerTimeoutMs in all, on a main context of its own on the calling thread: call it on a thread
// other than the GTK one, so that the tray, the popover and the control channel go on meanwhile.
// Grabs are made one at a time. The Activated signal arrives on the GTK thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/hotkey.h"
#include "hotkey/portal_replies.h"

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
  // `bus`: the session bus, or null (every grab is refused then); `registered`: whether the
  // application id was registered on it, which names the desktop's component. Construct on the
  // GTK thread.
  PortalShortcuts(GDBusConnection* bus, bool registered);
  ~PortalShortcuts() override;
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

  // The keys stop toggling; the session stays, for the next grab to bind in. Any thread.
  void release_all() override;
  // Fails with kNoGlobalShortcuts when the portal has no shortcuts, and with the reason when the
  // desktop's list does not hold the shortcut once it has answered; otherwise the keys the desktop
  // holds for it (which may be others than asked).
  Result<app::Shortcut> grab(const app::Shortcut& shortcut, std::function<void()> on_pressed) override;
  // Closes the session, which gives the keys back to the desktop (at exit, on the GTK thread).
  void close();

 private:
  // Makes the portal request `method` of the shortcuts interface, with the arguments that
  // `arguments` builds around its handle token, and waits for its Response until `deadline`.
  Result<portal::Answer> request(const char* method, const std::function<GVariant*(const std::string& token)>& arguments,
                                 std::int64_t deadline);
  Result<void> open_session(const app::Shortcut& shortcut, std::int64_t deadline);
  void close_session();
  // The keys the desktop holds for the shortcut, judged as said above; none when it holds none.
  // `listed`: the portal's entry for it, if any; `asked`: the shortcut asked for.
  std::optional<app::Shortcut> held_keys(const portal::Listed* listed, const app::Shortcut& asked);
  static void on_activated(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                           void* self);

  GDBusConnection* bus_;
  bool registered_;
  std::mutex grabbing_;          // one grab at a time; held across its whole conversation
  mutable std::mutex state_;     // session_path_ and on_pressed_, read by the GTK thread's signal
  std::string session_path_;     // empty while no session is open
  bool bind_made_ = false;       // a BindShortcuts was made in the open session
  bool first_grab_ = true;       // the next grab is the one at start-up
  unsigned activated_subscription_ = 0;
  std::uint32_t next_token_ = 0;
  std::function<void()> on_pressed_;
};

}  // namespace shell
