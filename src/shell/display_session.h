// What kind of desktop session the tray application runs in, found before GTK opens its display,
// and the GDK back end that serves both the popover's placement and the hotkey there.
//
// - An X11 session: X11. The popover is placed by position and the hotkey is a key grab.
// - A Wayland session whose compositor has layer-shell (wlroots compositors, KWin): native Wayland,
//   where the popover becomes a layer surface anchored to a corner. An X11 window would be placed
//   by the compositor's own rules there (sway centres it), and an XWayland key grab sees keys only
//   while an X11 window has the focus, so XWayland would serve neither.
// - Any other Wayland session (GNOME's mutter, weston): XWayland when there is one, whose absolute
//   positions these compositors honour; a native Wayland window could not be placed at all.
// In a Wayland session the hotkey goes through the desktop's global-shortcuts portal whatever the
// back end, since that is a D-Bus service, not a property of the display connection.
#pragma once

#include <string>

namespace shell {

struct DisplaySession {
  bool wayland = false;      // WAYLAND_DISPLAY names a compositor that answers
  bool layer_shell = false;  // that compositor offers zwlr_layer_shell_v1
  bool x11 = false;          // DISPLAY names an X server (XWayland in a Wayland session)

  // Reads the environment and, in a Wayland session, asks the compositor for its globals. Call
  // before gtk_init.
  static DisplaySession probe();

  // The value for gdk_set_allowed_backends: the preferred back end first, the other as fallback.
  const char* gdk_backends() const;

  // "Wayland with layer-shell", ... for the log.
  std::string describe() const;
};

}  // namespace shell
