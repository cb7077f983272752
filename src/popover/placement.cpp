#include "popover/placement.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace shell::placement {

namespace {

// Rounded towards minus infinity, like the pixel the point falls in.
int to_logical(int v, int scale) { return v >= 0 ? v / scale : -((-v + scale - 1) / scale); }

bool is_left(Corner corner) { return corner == Corner::TopLeft || corner == Corner::BottomLeft; }
bool is_top(Corner corner) { return corner == Corner::TopLeft || corner == Corner::TopRight; }

}  // namespace

std::optional<Click> click_on_screen(int x, int y, const std::vector<Monitor>& monitors) {
  if (x == 0 && y == 0) return std::nullopt;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Rect& g = monitors[i].geometry;
    const int scale = std::max(1, monitors[i].scale);
    const int left = g.x * scale;
    const int top = g.y * scale;
    const int right = (g.x + g.width) * scale;  // one past the last pixel
    const int bottom = (g.y + g.height) * scale;
    if (x < left - 1 || x > right || y < top - 1 || y > bottom) continue;
    const int px = std::clamp(x, left, right - 1);
    const int py = std::clamp(y, top, bottom - 1);
    return Click{to_logical(px, scale), to_logical(py, scale), i};
  }
  return std::nullopt;
}

std::optional<Click> trusted_click(const std::optional<Click>& reported, const std::optional<Click>& pointer,
                                   const std::vector<Monitor>& monitors) {
  if (!pointer || pointer->monitor >= monitors.size()) return reported;
  const Monitor& monitor = monitors[pointer->monitor];
  const Rect& g = monitor.geometry;
  const Rect& area = monitor.workarea;
  const bool in_work_area = area.width <= 0 || area.height <= 0 ||
                            (pointer->x >= area.x && pointer->x < area.x + area.width && pointer->y >= area.y &&
                             pointer->y < area.y + area.height);
  const int to_edge = std::min({pointer->x - g.x, g.x + g.width - 1 - pointer->x, pointer->y - g.y,
                                g.y + g.height - 1 - pointer->y});
  const bool on_a_panel = !in_work_area || to_edge < kPanelReach;
  if (!on_a_panel) return reported;
  if (reported && reported->monitor == pointer->monitor && std::abs(reported->x - pointer->x) <= kPanelReach &&
      std::abs(reported->y - pointer->y) <= kPanelReach)
    return reported;
  return pointer;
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
  if (widest <= 0 || widest == top) return Corner::TopRight;
  if (widest == bottom) return Corner::BottomRight;
  if (widest == left) return Corner::BottomLeft;
  return Corner::BottomRight;
}

int fit_height(int wanted, const Monitor& monitor) {
  const int room = monitor.workarea.height > 0 ? monitor.workarea.height : monitor.geometry.height;
  return room > 0 ? std::max(1, std::min(wanted, room)) : wanted;
}

namespace {

// The monitor less the band along the edge nearest the click: `whole` for all that a panel holding
// the click could fill, else only what a panel with the click across its middle fills.
Rect clear_of_band(const Click& click, const Monitor& monitor, bool whole) {
  const Rect& g = monitor.geometry;
  const Rect& area = monitor.workarea;
  // A work area smaller than the monitor says where the panels are: nothing to guess.
  if (!(area == g) && area.width > 0 && area.height > 0) return area;
  const int to_top = click.y - g.y;
  const int to_bottom = g.y + g.height - 1 - click.y;
  const int to_left = click.x - g.x;
  const int to_right = g.x + g.width - 1 - click.x;
  const int nearest = std::min({to_top, to_bottom, to_left, to_right});
  if (nearest >= kPanelReach) return g;  // out in the open: no panel under it
  // Where on its panel the click fell is not known: a tray host may send the icon's middle or the
  // pointer's own position (Plasma 5.27 passes the pointer to Activate), anywhere across the panel.
  // A panel thin enough to hold a click this near the edge may reach the whole guessing distance,
  // and one whose middle is the click reaches twice the click's distance (the pixels from the edge
  // up to the clicked one, twice over).
  const int across_middle = 2 * (nearest + 1);
  const int band = whole ? std::max(kPanelReach, across_middle) : across_middle;
  Rect clear = g;
  if (nearest == to_bottom) {
    clear.height -= band;
  } else if (nearest == to_top) {
    clear.y += band;
    clear.height -= band;
  } else if (nearest == to_left) {
    clear.x += band;
    clear.width -= band;
  } else {
    clear.width -= band;
  }
  return clear;
}

}  // namespace

Rect clear_of_guessed_panel(const Click& click, const Monitor& monitor) { return clear_of_band(click, monitor, true); }

Rect absolute_place(const std::optional<Click>& click, const Monitor& monitor, int width, int height) {
  Rect area = monitor.workarea;
  if (click) {
    // A popover too large for the room the whole band leaves (a short screen) keeps clear at least
    // of a panel with the icon across its middle; too large for that too, it may reach over the
    // panel, never past the work area.
    for (const bool whole : {true, false}) {
      const Rect clear = clear_of_band(*click, monitor, whole);
      if (clear.width >= width && clear.height >= height) {
        area = clear;
        break;
      }
    }
  }
  int left = 0;
  int top = 0;
  if (click) {
    left = click->x - width / 2;
    top = click->y - height;
    if (top < area.y) top = click->y + 1;  // a panel at the top: below the click
  } else {
    const Corner corner = panel_corner(monitor);
    left = is_left(corner) ? area.x : area.x + area.width - width;
    top = is_top(corner) ? area.y : area.y + area.height - height;
  }
  left = std::clamp(left, area.x, std::max(area.x, area.x + area.width - width));
  top = std::clamp(top, area.y, std::max(area.y, area.y + area.height - height));
  const auto covers = [&](int l, int t) {
    return click && click->x >= l && click->x < l + width && click->y >= t && click->y < t + height;
  };
  if (covers(left, top)) {
    // Too tall for the room above and below a click out in the open: beside it, to the right where
    // there is room, else to the left.
    const int right_of = click->x + 1;
    const int left_of = click->x - width;
    if (right_of + width <= area.x + area.width) {
      left = right_of;
    } else if (left_of >= area.x) {
      left = left_of;
    }
    top = std::clamp(click->y - height / 2, area.y, std::max(area.y, area.y + area.height - height));
  }
  return Rect{left, top, width, height};
}

Anchored anchored_place(const std::optional<Click>& click, const Monitor& monitor, int width, int height) {
  Anchored out;
  const Rect& g = monitor.geometry;
  const Rect& area = monitor.workarea;
  if (click) {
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
