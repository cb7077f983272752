// The tray icon's two images, compiled into the program: the cup outline while off, the filled cup
// with steam while on, each at 32 x 32 and 64 x 64 pixels. Beside them the application icon, the
// filled cup on a dark tile, at 32, 128 and 256 pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "app/tray_menu.h"

namespace shell {

// One image in the StatusNotifierItem form: ARGB32, 8 bits per channel, bytes in network order
// (A, R, G, B), not premultiplied.
struct IconPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

// The images of `icon`, smallest first. Empty when the embedded files cannot be decoded (they are
// checked by the tests, so that cannot happen in a released build).
const std::vector<IconPixmap>& tray_pixmaps(app::TrayIcon icon);

// The application icon at 128 x 128 pixels, for a notification service that cannot find it by
// name; empty (no pixels) when the embedded file cannot be decoded.
const IconPixmap& application_image();

// Makes the application icon the default icon of every window the program opens (the window
// manager's and the task switcher's picture of it). Call after GTK has started; false when the
// embedded files cannot be decoded.
bool set_default_window_icon();

}  // namespace shell
