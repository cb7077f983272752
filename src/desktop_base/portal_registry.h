// The portal's host registry (org.freedesktop.host.portal.Registry, xdg-desktop-portal 1.19 and
// later): how an application that is not sandboxed tells the portal its id.
//
// The portal ties a bus connection to an application id at the connection's first portal call, of
// any interface (a Settings read included), and refuses a later Register on it; and GNOME 48 keeps
// no global shortcut of a caller without an id. So the id is registered on the application's
// session-bus connection first thing, before anything else of the program (the popover's
// appearance watcher, the hotkey) asks the portal anything, whatever the session type.
#pragma once

typedef struct _GDBusConnection GDBusConnection;

namespace shell {

enum class Registration {
  Registered,  // the portal ties this connection to our id
  NoRegistry,  // no portal, or one without a host registry: our calls go without an id
  Refused,     // the registry refused the id (no installed desktop entry, the connection taken)
};

// Registers files::kAppIdentifier on `bus` (null: NoRegistry) and says in the log, once, what
// came of it and why. Waits for the portal's answer (it may be started by the bus).
Registration register_with_portal(GDBusConnection* bus);

}  // namespace shell
