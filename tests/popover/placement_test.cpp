// The popover's geometry: which clicks count, where the window goes, and the cap at the work area.
#include "popover/placement.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using shell::placement::anchored_place;
using shell::placement::absolute_place;
using shell::placement::Click;
using shell::placement::click_on_screen;
using shell::placement::Corner;
using shell::placement::fit_height;
using shell::placement::Monitor;
using shell::placement::panel_corner;
using shell::placement::Rect;
using shell::placement::trusted_click;

// 1280 x 800 with no panel.
const Monitor kPlain{{0, 0, 1280, 800}, {0, 0, 1280, 800}, 1};
// The same with a 30-pixel panel at the bottom.
const Monitor kBottomPanel{{0, 0, 1280, 800}, {0, 0, 1280, 770}, 1};

TEST(Placement, AClickCountsOnlyWhereItCanBeOnAScreen) {
  // Two monitors side by side: 1280 x 800 at scale 1, then 1280 x 800 screen pixels at scale 2.
  const std::vector<Monitor> monitors = {kPlain, {{1280, 0, 640, 400}, {1280, 0, 640, 400}, 2}};
  struct Case {
    int x, y;
    std::optional<Click> expected;
  };
  const Case cases[] = {
      {1200, 790, Click{1200, 790, 0}},
      {1, 0, Click{1, 0, 0}},
      {0, 0, std::nullopt},                  // what hosts send when they know no position
      {1280, 800, Click{1279, 799, 0}},      // the pixel just past the edge counts as the edge
      {-1, 400, Click{0, 400, 0}},
      {-2, 400, std::nullopt},               // off every monitor
      {1200, 802, std::nullopt},
      {40000, 12, std::nullopt},             // relative to some other surface: nowhere here
      {2560 + 1280, 790, Click{1280 + 639, 395, 1}},  // one past the second monitor: its edge
      {1280 * 2 + 600, 790, Click{1280 + 300, 395, 1}},  // screen pixels of the scaled monitor
  };
  for (const Case& c : cases) {
    EXPECT_EQ(click_on_screen(c.x, c.y, monitors), c.expected) << c.x << "," << c.y;
  }
  EXPECT_EQ(click_on_screen(100, 100, {}), std::nullopt);
}

TEST(Placement, ThePopoverOpensNextToTheClickInsideTheWorkArea) {
  struct Case {
    const char* what;
    Monitor monitor;
    std::optional<Click> click;
    int height;
    Rect absolute;
    Corner corner;
    int margin_x, margin_y;
  };
  const Case cases[] = {
      {"bottom-right tray", kPlain, Click{1200, 790, 0}, 660, {980, 76, 300, 660}, Corner::BottomRight, 0, 64},
      {"bottom-left tray", kPlain, Click{40, 790, 0}, 400, {0, 336, 300, 400}, Corner::BottomLeft, 0, 64},
      {"top-right tray: below the click", kPlain, Click{1200, 12, 0}, 400, {980, 64, 300, 400}, Corner::TopRight, 0, 64},
      {"top-left tray", kPlain, Click{20, 5, 0}, 400, {0, 64, 300, 400}, Corner::TopLeft, 0, 64},
      // Too tall for the room above and below the click: beside it, never over it.
      {"centre", kPlain, Click{640, 400, 0}, 660, {641, 70, 300, 660}, Corner::BottomRight, 339, 70},
      {"centre, short page", kPlain, Click{640, 400, 0}, 300, {490, 100, 300, 300}, Corner::BottomRight, 490, 400},
      {"a panel at the bottom", kBottomPanel, Click{1200, 785, 0}, 660, {980, 110, 300, 660}, Corner::BottomRight, 0, 0},
      {"no click, a panel at the bottom", kBottomPanel, std::nullopt, 400, {980, 370, 300, 400}, Corner::BottomRight, 0, 0},
      {"no click, no panel: top-right", kPlain, std::nullopt, 400, {980, 0, 300, 400}, Corner::TopRight, 0, 0},
      {"no click, a panel at the top",
       Monitor{{0, 0, 1280, 800}, {0, 32, 1280, 768}, 1}, std::nullopt, 400, {980, 32, 300, 400}, Corner::TopRight, 0, 0},
      {"no click, a panel on the left",
       Monitor{{0, 0, 1280, 800}, {48, 0, 1232, 800}, 1}, std::nullopt, 400, {48, 400, 300, 400}, Corner::BottomLeft, 0, 0},
      {"second monitor", Monitor{{1280, 0, 1024, 768}, {1280, 0, 1024, 768}, 1}, Click{2290, 760, 0}, 500,
       {2004, 204, 300, 500}, Corner::BottomRight, 0, 64},
      // No panel known: the click is taken to be on one along the nearest edge, the icon
      // anywhere across it, and the popover keeps clear of the band such a panel could fill.
      {"guessed bottom panel", kPlain, Click{1200, 778, 0}, 600, {980, 136, 300, 600}, Corner::BottomRight, 0, 64},
      {"guessed left panel", kPlain, Click{10, 400, 0}, 300, {64, 100, 300, 300}, Corner::BottomLeft, 64, 400},
      {"guessed right panel", kPlain, Click{1275, 300, 0}, 300, {916, 0, 300, 300}, Corner::TopRight, 64, 0},
      // Further in than half the reach: the click may be the middle of a panel twice as thick.
      {"guessed thick top panel", kPlain, Click{600, 50, 0}, 300, {450, 102, 300, 300}, Corner::TopLeft, 450, 102},
      // A click further from every edge than an icon can be: next to the click itself.
      {"out in the open", kPlain, Click{1000, 700, 0}, 300, {850, 400, 300, 300}, Corner::BottomRight, 130, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(absolute_place(c.click, c.monitor, 300, c.height), c.absolute);
    const auto anchored = anchored_place(c.click, c.monitor, 300, c.height);
    EXPECT_EQ(anchored.corner, c.corner);
    EXPECT_EQ(anchored.margin_x, c.margin_x);
    EXPECT_EQ(anchored.margin_y, c.margin_y);
    EXPECT_EQ(anchored.rect, c.absolute);
  }
}

// A panel the desktop says nothing of (the work area is the whole monitor), 44 pixels thick as
// Plasma's default and 30 as a thin one, on each edge, with the click on every row across it: the
// host may send the pointer's position, not the icon's middle. The card never reaches into the
// panel nor over the clicked point, and stays on the monitor.
TEST(Placement, AClickAnywhereOnAnUnknownPanelKeepsTheCardOffThePanel) {
  struct Edge {
    const char* name;
    Rect (*band)(int thickness);
    Click (*click)(int row);  // row 0 lies against the screen's edge
  };
  const Edge edges[] = {
      {"bottom", [](int t) { return Rect{0, 800 - t, 1280, t}; }, [](int row) { return Click{1200, 799 - row, 0}; }},
      {"top", [](int t) { return Rect{0, 0, 1280, t}; }, [](int row) { return Click{1200, row, 0}; }},
      {"left", [](int t) { return Rect{0, 0, t, 800}; }, [](int row) { return Click{row, 400, 0}; }},
      {"right", [](int t) { return Rect{1280 - t, 0, t, 800}; }, [](int row) { return Click{1279 - row, 700, 0}; }},
  };
  const auto intersects = [](const Rect& a, const Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
  };
  for (const int thickness : {44, 30}) {
    for (const Edge& edge : edges) {
      const Rect band = edge.band(thickness);
      for (int row = 0; row < thickness; ++row) {
        const Click click = edge.click(row);
        SCOPED_TRACE(fmt::format("{}-px {} panel, row {}", thickness, edge.name, row));
        for (const int height : {300, 600}) {
          for (const Rect& card : {absolute_place(click, kPlain, 300, height),
                                   anchored_place(click, kPlain, 300, height).rect}) {
            EXPECT_FALSE(intersects(card, band)) << shell::placement::describe(card, kPlain);
            EXPECT_FALSE(intersects(card, Rect{click.x, click.y, 1, 1})) << shell::placement::describe(card, kPlain);
            EXPECT_TRUE(card.x >= 0 && card.y >= 0 && card.x + card.width <= 1280 && card.y + card.height <= 800)
                << shell::placement::describe(card, kPlain);
          }
        }
      }
    }
  }
}

TEST(Placement, APointFarFromThePointerOnAPanelGivesWayToThePointer) {
  // A 100-pixel panel at the bottom, as an X11 window manager's work area says.
  const Monitor tall_panel{{0, 0, 1280, 800}, {0, 0, 1280, 700}, 1};
  struct Case {
    const char* what;
    Monitor monitor;
    std::optional<Click> reported, pointer, expected;
  };
  const Case cases[] = {
      {"mate-panel's point, the pointer on the icon at the bottom right", kPlain, Click{0, 25, 0}, Click{1270, 790, 0},
       Click{1270, 790, 0}},
      {"no point, the pointer at the screen's edge", kPlain, std::nullopt, Click{1270, 790, 0}, Click{1270, 790, 0}},
      {"a point close to the pointer stands", kPlain, Click{1260, 780, 0}, Click{1270, 795, 0}, Click{1260, 780, 0}},
      {"the pointer on a panel the work area leaves out", tall_panel, Click{0, 25, 0}, Click{640, 720, 0},
       Click{640, 720, 0}},
      {"activated from the keyboard, the pointer out in the open", kPlain, Click{1260, 790, 0}, Click{640, 400, 0},
       Click{1260, 790, 0}},
      {"activated from the keyboard without a point", kPlain, std::nullopt, Click{640, 400, 0}, std::nullopt},
      {"the pointer unknown (Wayland)", kPlain, Click{0, 25, 0}, std::nullopt, Click{0, 25, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(trusted_click(c.reported, c.pointer, {c.monitor}), c.expected);
  }
}

TEST(Placement, TheWindowIsNeverTallerThanTheWorkArea) {
  EXPECT_EQ(fit_height(660, kPlain), 660);
  EXPECT_EQ(fit_height(720, Monitor{{0, 0, 1024, 600}, {0, 0, 1024, 600}, 1}), 600);
  EXPECT_EQ(fit_height(720, Monitor{{0, 0, 640, 400}, {0, 0, 640, 400}, 2}), 400);
  EXPECT_EQ(fit_height(720, Monitor{{0, 0, 1024, 600}, {0, 27, 1024, 573}, 1}), 573);
  // A monitor that reports no work area: its geometry.
  EXPECT_EQ(fit_height(720, Monitor{{0, 0, 1024, 600}, {0, 0, 0, 0}, 1}), 600);
  // A window as tall as the area sits in it from top to bottom, beside the click.
  const Monitor short_screen{{0, 0, 1024, 600}, {0, 0, 1024, 600}, 1};
  EXPECT_EQ(absolute_place(Click{1000, 590, 0}, short_screen, 300, 600), (Rect{700, 0, 300, 600}));
  EXPECT_EQ(absolute_place(Click{1000, 5, 0}, short_screen, 300, 600), (Rect{700, 0, 300, 600}));
  EXPECT_EQ(absolute_place(Click{20, 300, 0}, short_screen, 300, 600), (Rect{64, 0, 300, 600}));  // clear of a left panel
  // Too tall for the room that the whole band of a guessed panel leaves: clear of a panel with the
  // click across its middle (ten rows from the edge: 22 rows) instead of beside the click.
  EXPECT_EQ(absolute_place(Click{1000, 589, 0}, short_screen, 300, 560), (Rect{724, 18, 300, 560}));
}

TEST(Placement, ThePanelsEdgeDecidesTheCornerWithoutAClick) {
  EXPECT_EQ(panel_corner(kPlain), Corner::TopRight);
  EXPECT_EQ(panel_corner(kBottomPanel), Corner::BottomRight);
  EXPECT_EQ(panel_corner(Monitor{{0, 0, 1280, 800}, {0, 0, 1240, 800}, 1}), Corner::BottomRight);
  EXPECT_EQ(panel_corner(Monitor{{0, 0, 1280, 800}, {40, 0, 1240, 800}, 1}), Corner::BottomLeft);
  // A top bar and a taller dock at the bottom: the dock's edge.
  EXPECT_EQ(panel_corner(Monitor{{0, 0, 1280, 800}, {0, 27, 1280, 713}, 1}), Corner::BottomRight);
}

}  // namespace
