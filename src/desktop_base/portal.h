// Where the desktop portal answers on the session bus: one bus name and object for all of its
// interfaces (GlobalShortcuts, Settings, ...).
#pragma once

namespace shell::portal_bus {

inline constexpr const char* kName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPath = "/org/freedesktop/portal/desktop";

}  // namespace shell::portal_bus
