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

// The point to open at, from what the tray host reported and where the pointer is (in logical
// pixels, through click_on_screen; none where the display cannot say: Wayland, and XWayland, which
// knows the pointer only over X windows, not over the desktop's own panel). A click on a
// tray icon means the pointer is on the icon, and icons sit on panels. So when the pointer is where
// panels are (outside its monitor's work area, or within kPanelReach of the monitor's edge) and the
// host reported no point, or one on another monitor or more than kPanelReach away from the pointer
// in either direction (mate-panel reports (0, 25) for an icon at the top right), the pointer wins.
// Otherwise the host's point stands: a tray activated from the keyboard, with the pointer resting
// out in the open, opens at the point the host reported (by the panel when it reported none).
std::optional<Click> trusted_click(const std::optional<Click>& reported, const std::optional<Click>& pointer,
                                   const std::vector<Monitor>& monitors);

enum class Corner { TopLeft, TopRight, BottomLeft, BottomRight };

const char* corner_name(Corner corner);

// The corner a popover opens in without a usable click: the one by the panel's edge (the side of
// the monitor that its work area leaves out the most), at the right end of a horizontal panel and
// the bottom end of a vertical one; the top-right corner when no panel is known.
Corner panel_corner(const Monitor& monitor);

// The popover's height on `monitor`: the page's wish, but never taller than the work area.
int fit_height(int wanted, const Monitor& monitor);

// How far from a monitor's edge a tray icon's middle can lie, in logical pixels: panels are at most
// twice this thick.
constexpr int kPanelReach = 64;

// The part of `monitor` that a popover opened by `click` must stay inside so that it covers neither
// the clicked point nor the panel it was clicked on. Where the monitor's work area says where the
// panels are (X11 window managers' work areas), that is the work area. Where it is the whole
// monitor (Wayland compositors tell their clients nothing, and on KWin 5.27 Plasma's panel is not a
// layer surface whose exclusive zone the compositor would keep us out of), the click is the guide:
// a click within kPanelReach of an edge is taken to be on a panel along that edge, and the whole
// band such a panel could occupy is left free: kPanelReach from the edge, or twice the click's
// distance from it where that is more (the click across the panel's middle), since a host may
// send the pointer's position anywhere on the panel rather than the icon's middle.
Rect clear_of_guessed_panel(const Click& click, const Monitor& monitor);

// The absolute rectangle (logical pixels) of a popover of `width` x `height` (already fitted): with
// a click, centred on it and directly above it, or directly below it when there is no room above,
// inside clear_of_guessed_panel (where the popover is too large for that, clear of a panel with the
// click across its middle, else the work area), and beside
// it when it is too tall for either and would cover the clicked point; without
// one, in the corner by the panel; in both cases moved inside the work area.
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
