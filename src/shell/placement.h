// Where the popover goes: plain geometry, apart from GTK, so that every rule is tested directly.
//
// The tray host reports a click in the screen's own pixels; monitors are described in logical
// pixels (a monitor's scale factor apart). A click is turned into a point on one monitor, or into
// "no point" when it cannot be on any screen (the 0, 0 that some hosts send, coordinates relative
// to a panel's widget that fall off every monitor). The popover then goes either to an absolute
// position (X11, XWayland) or to a corner of the monitor with margins (a layer surface on Wayland
// compositors that have layer-shell). In every case it lies inside the monitor's work area, and it
// is never taller than that area: the page scrolls inside a window that cannot be as tall as it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace shell::placement {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

struct Monitor {
  Rect geometry;  // logical pixels
  Rect workarea;  // logical pixels: the geometry less the panels
  int scale = 1;  // screen pixels per logical pixel
};

// A click turned into logical pixels on the monitor at `monitor` (an index into the list).
struct Click {
  int x = 0;
  int y = 0;
  std::size_t monitor = 0;
  bool operator==(const Click&) const = default;
};

// The click at screen pixel (x, y), or none when it cannot be on any of `monitors`: (0, 0), which
// hosts send when they know no position, and every point more than one pixel off all monitors (a
// panel at the very edge may report the pixel just past it, which counts as the edge).
std::optional<Click> click_on_screen(int x, int y, const std::vector<Monitor>& monitors);

enum class Corner { TopLeft, TopRight, BottomLeft, BottomRight };

const char* corner_name(Corner corner);

// The corner a popover opens in without a usable click: the one by the panel's edge (the side of
// the monitor that its work area leaves out the most), at the right end of a horizontal panel and
// the bottom end of a vertical one; the top-right corner when no panel is known.
Corner panel_corner(const Monitor& monitor);

// The popover's height on `monitor`: the page's wish, but never taller than the work area.
int fit_height(int wanted, const Monitor& monitor);

// The absolute rectangle (logical pixels) of a popover of `width` x `height` (already fitted): with
// a click, centred on it and directly above it, or directly below it when there is no room above;
// without one, in the corner by the panel; in both cases moved inside the work area.
Rect absolute_place(const std::optional<Click>& click, const Monitor& monitor, int width, int height);

// A layer surface's anchoring: the corner of the monitor nearest the click (by the panel without
// one) and the distances from that corner's two edges, such that the surface lands where
// absolute_place puts the window.
struct Anchored {
  Corner corner = Corner::TopRight;
  int margin_x = 0;  // from the left edge for a left corner, from the right edge for a right one
  int margin_y = 0;  // from the top edge for a top corner, from the bottom edge for a bottom one
  Rect rect;         // where that puts the surface, in logical pixels like absolute_place
};
Anchored anchored_place(const std::optional<Click>& click, const Monitor& monitor, int width, int height);

// "at 980,130 300x660 on the monitor 0,0 1280x800": for the log.
std::string describe(const Rect& rect, const Monitor& monitor);

}  // namespace shell::placement
