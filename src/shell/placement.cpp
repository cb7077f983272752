/*
 * Turns a tray click into a point on one monitor and places a popover of a given size inside that
 * monitor's work area. click_on_screen maps screen pixels to logical ones on the first monitor
 * that holds the point. absolute_place positions the rectangle around that click, or in
 * panel_corner's corner when there is none, then clamps it into the work area. anchored_place
 * reuses that rectangle and expresses it as a corner plus margins, so both placement paths land in
 * the same spot.
 */
#include "shell/placement.h"

#include <fmt/format.h>

#include <algorithm>

namespace shell::placement {

namespace {

// Rounded towards minus infinity, like the pixel the point falls in.
int to_logical(int v, int scale) { return v >= 0 ? v / scale : -((-v + scale - 1) / scale); }

bool is_left(Corner corner) { return corner == Corner::TopLeft || corner == Corner::BottomLeft; }
bool is_top(Corner corner) { return corner == Corner::TopLeft || corner == Corner::TopRight; }

}  // namespace

std::optional<Click> click_on_screen(int x, int y, const std::vector<Monitor>& monitors) {
  // (0, 0) means "no position" and is rejected before any monitor is checked, even though it is a
  // real pixel of a monitor at the origin.
  if (x == 0 && y == 0) return std::nullopt;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Rect& g = monitors[i].geometry;
    const int scale = std::max(1, monitors[i].scale);
    const int left = g.x * scale;
    const int top = g.y * scale;
    const int right = (g.x + g.width) * scale;  // one past the last pixel
    const int bottom = (g.y + g.height) * scale;
    // With scale 2 and geometry 0,0 1280x800, the screen bounds are 0..2560 and 0..1600. x = 2560
    // or x = -1 still passes, is clamped to the edge pixel and gives logical 1279 or 0. Monitors
    // are tried in order, so a point on overlapping monitors goes to the first.
    if (x < left - 1 || x > right || y < top - 1 || y > bottom) continue;
    const int px = std::clamp(x, left, right - 1);
    const int py = std::clamp(y, top, bottom - 1);
    return Click{to_logical(px, scale), to_logical(py, scale), i};
  }
  return std::nullopt;
}

const char* corner_name(Corner corner) {
  switch (corner) {
    case Corner::TopLeft: return "top-left";
    case Corner::TopRight: return "top-right";
    case Corner::BottomLeft: return "bottom-left";
    case Corner::BottomRight: return "bottom-right";
  }
  return "top-right";
}

Corner panel_corner(const Monitor& monitor) {
  const Rect& g = monitor.geometry;
  const Rect& a = monitor.workarea;
  const int top = a.y - g.y;
  const int bottom = (g.y + g.height) - (a.y + a.height);
  const int left = a.x - g.x;
  const int right = (g.x + g.width) - (a.x + a.width);
  const int widest = std::max({top, bottom, left, right});
  // The order of the tests breaks ties: top, then bottom, then left. Geometry 0,0 1280x800 with
  // work area 0,0 1280x768 gives bottom = 32, hence BottomRight.
  if (widest <= 0 || widest == top) return Corner::TopRight;
  if (widest == bottom) return Corner::BottomRight;
  if (widest == left) return Corner::BottomLeft;
  return Corner::BottomRight;
}

int fit_height(int wanted, const Monitor& monitor) {
  const int room = monitor.workarea.height > 0 ? monitor.workarea.height : monitor.geometry.height;
  // A work-area height of 0 falls back to the geometry. When both are 0 or less, the wish passes
  // unchanged; otherwise the result lies in 1..room.
  return room > 0 ? std::max(1, std::min(wanted, room)) : wanted;
}

Rect absolute_place(const std::optional<Click>& click, const Monitor& monitor, int width, int height) {
  const Rect& area = monitor.workarea;
  int left = 0;
  int top = 0;
  if (click) {
    left = click->x - width / 2;
    top = click->y - height;
    // A click at y 20 with height 660 and area y 0 gives top -640, so the popover goes to top 20,
    // under the click.
    if (top < area.y) top = click->y;  // a panel at the top: below the click
  } else {
    const Corner corner = panel_corner(monitor);
    left = is_left(corner) ? area.x : area.x + area.width - width;
    top = is_top(corner) ? area.y : area.y + area.height - height;
  }
  // The max keeps the clamp range valid when the popover is wider or taller than the area; it then
  // sits at the area's left or top edge.
  left = std::clamp(left, area.x, std::max(area.x, area.x + area.width - width));
  top = std::clamp(top, area.y, std::max(area.y, area.y + area.height - height));
  return Rect{left, top, width, height};
}

Anchored anchored_place(const std::optional<Click>& click, const Monitor& monitor, int width, int height) {
  Anchored out;
  const Rect& g = monitor.geometry;
  const Rect& area = monitor.workarea;
  if (click) {
    // The corner comes from the quarter of the full monitor geometry that the click falls in, not
    // from the work area.
    const bool left = click->x - g.x < g.width / 2;
    const bool top = click->y - g.y < g.height / 2;
    out.corner = top ? (left ? Corner::TopLeft : Corner::TopRight) : (left ? Corner::BottomLeft : Corner::BottomRight);
  } else {
    out.corner = panel_corner(monitor);
  }
  const Rect at = absolute_place(click, monitor, width, height);
  // A compositor lays a layer surface out inside the area that panels leave free, and measures its
  // margins from that area's edges.
  out.margin_x = is_left(out.corner) ? at.x - area.x : (area.x + area.width) - (at.x + at.width);
  out.margin_y = is_top(out.corner) ? at.y - area.y : (area.y + area.height) - (at.y + at.height);
  // A popover larger than the area would otherwise get a negative margin at a right or bottom
  // corner.
  out.margin_x = std::max(0, out.margin_x);
  out.margin_y = std::max(0, out.margin_y);
  out.rect = at;
  return out;
}

std::string describe(const Rect& rect, const Monitor& monitor) {
  const Rect& g = monitor.geometry;
  return fmt::format("at {},{} {}x{} on the monitor {},{} {}x{}", rect.x, rect.y, rect.width, rect.height, g.x, g.y,
                     g.width, g.height);
}

}  // namespace shell::placement
