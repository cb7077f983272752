// The popover's geometry: which clicks count, where the window goes, and the cap at the work area.
#include "shell/placement.h"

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
      {"bottom-right tray", kPlain, Click{1200, 790, 0}, 660, {980, 130, 300, 660}, Corner::BottomRight, 0, 10},
      {"bottom-left tray", kPlain, Click{40, 790, 0}, 400, {0, 390, 300, 400}, Corner::BottomLeft, 0, 10},
      {"top-right tray: below the click", kPlain, Click{1200, 12, 0}, 400, {980, 12, 300, 400}, Corner::TopRight, 0, 12},
      {"top-left tray", kPlain, Click{20, 5, 0}, 400, {0, 5, 300, 400}, Corner::TopLeft, 0, 5},
      {"centre", kPlain, Click{640, 400, 0}, 660, {490, 140, 300, 660}, Corner::BottomRight, 490, 0},
      {"centre, short page", kPlain, Click{640, 400, 0}, 300, {490, 100, 300, 300}, Corner::BottomRight, 490, 400},
      {"a panel at the bottom", kBottomPanel, Click{1200, 785, 0}, 660, {980, 110, 300, 660}, Corner::BottomRight, 0, 0},
      {"no click, a panel at the bottom", kBottomPanel, std::nullopt, 400, {980, 370, 300, 400}, Corner::BottomRight, 0, 0},
      {"no click, no panel: top-right", kPlain, std::nullopt, 400, {980, 0, 300, 400}, Corner::TopRight, 0, 0},
      {"no click, a panel at the top",
       Monitor{{0, 0, 1280, 800}, {0, 32, 1280, 768}, 1}, std::nullopt, 400, {980, 32, 300, 400}, Corner::TopRight, 0, 0},
      {"no click, a panel on the left",
       Monitor{{0, 0, 1280, 800}, {48, 0, 1232, 800}, 1}, std::nullopt, 400, {48, 400, 300, 400}, Corner::BottomLeft, 0, 0},
      {"second monitor", Monitor{{1280, 0, 1024, 768}, {1280, 0, 1024, 768}, 1}, Click{2290, 760, 0}, 500,
       {2004, 260, 300, 500}, Corner::BottomRight, 0, 8},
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

TEST(Placement, TheWindowIsNeverTallerThanTheWorkArea) {
  EXPECT_EQ(fit_height(660, kPlain), 660);
  EXPECT_EQ(fit_height(720, Monitor{{0, 0, 1024, 600}, {0, 0, 1024, 600}, 1}), 600);
  EXPECT_EQ(fit_height(720, Monitor{{0, 0, 640, 400}, {0, 0, 640, 400}, 2}), 400);
  EXPECT_EQ(fit_height(720, Monitor{{0, 0, 1024, 600}, {0, 27, 1024, 573}, 1}), 573);
  // A monitor that reports no work area: its geometry.
  EXPECT_EQ(fit_height(720, Monitor{{0, 0, 1024, 600}, {0, 0, 0, 0}, 1}), 600);
  // A window as tall as the area sits in it from top to bottom, whatever the click.
  const Monitor short_screen{{0, 0, 1024, 600}, {0, 0, 1024, 600}, 1};
  EXPECT_EQ(absolute_place(Click{1000, 590, 0}, short_screen, 300, 600), (Rect{724, 0, 300, 600}));
  EXPECT_EQ(absolute_place(Click{1000, 5, 0}, short_screen, 300, 600), (Rect{724, 0, 300, 600}));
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
