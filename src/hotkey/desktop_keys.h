// Keys that an X11 desktop's window manager takes before any application sees them: a key grab of
// ours on them succeeds, and pressing them does nothing. Where the desktop says so (its own key
// bindings in its settings schemas), or where its window manager is known to take a whole class of
// keys (Cinnamon's takes every combination with Super), setting such a hotkey is refused with a
// sentence that names the desktop, rather than reported as set.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/hotkey.h"

namespace shell {

// Why `shortcut` would never reach us on the desktop named by `current_desktop` (the value of
// XDG_CURRENT_DESKTOP: "X-Cinnamon", "GNOME", "MATE", ...), or none when nothing known takes it.
// Reads the desktop's key-binding schemas through GSettings where they are installed.
std::optional<std::string> taken_by_desktop(const app::Shortcut& shortcut, std::string_view current_desktop);

}  // namespace shell
