// The tray icon's "off" image as the program embeds it, judged the way a person sees it on a panel:
// each pixel laid over the panel's colour, and its contrast with the panel as WCAG computes it. A
// tray host does not say what colour its panel is, so the cup must read on light and dark panels
// alike, at every size the program ships.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tray/tray_images.h"

namespace {

struct Rgb {
  double r, g, b;  // 0..255
};

// The panels of the desktops people use, light and dark.
struct Panel {
  const char* name;
  Rgb colour;
};
const Panel kPanels[] = {
    {"KDE Breeze light, as plasmashell draws it", {207, 210, 212}},
    {"KDE Breeze light, its colour scheme", {239, 240, 241}},
    {"KDE Breeze dark (Plasma 5)", {49, 54, 59}},
    {"KDE Breeze dark (Plasma 6)", {32, 35, 38}},
    {"Adwaita, as GTK panels draw it (Xfce's default panel, MATE)", {246, 245, 244}},
    {"Adwaita dark (Xfce's panel in dark mode)", {53, 53, 53}},
    {"GNOME Shell's top bar", {0, 0, 0}},
};

// An outline reads when it stands out from the panel as well as a meaningful graphic must (WCAG's
// non-text contrast).
constexpr double kReads = 3.0;

double channel(double value) {
  const double c = value / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double luminance(Rgb c) { return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b); }
double contrast(Rgb a, Rgb b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A pixmap seen on a panel: which pixels stand out from it.
class OnPanel {
 public:
  OnPanel(const shell::IconPixmap& icon, Rgb panel) : icon_(icon), panel_(panel) {}

  int width() const { return icon_.width; }
  int height() const { return icon_.height; }
  std::uint8_t alpha(int x, int y) const { return icon_.argb[offset(x, y)]; }
  Rgb seen(int x, int y) const {
    const std::size_t o = offset(x, y);
    const double a = icon_.argb[o] / 255.0;
    return {icon_.argb[o + 1] * a + panel_.r * (1 - a), icon_.argb[o + 2] * a + panel_.g * (1 - a),
            icon_.argb[o + 3] * a + panel_.b * (1 - a)};
  }
  bool reads(int x, int y) const { return contrast(seen(x, y), panel_) >= kReads; }

  // The pixels that reach the threshold among those the icon draws at least half opaque.
  double reading_share() const {
    int drawn = 0, reading = 0;
    for (int y = 0; y < height(); ++y)
      for (int x = 0; x < width(); ++x)
        if (alpha(x, y) >= 128) {
          ++drawn;
          reading += reads(x, y) ? 1 : 0;
        }
    return drawn == 0 ? 0.0 : static_cast<double>(reading) / drawn;
  }
  // Whether some pixel of row y (or column x) between the two fractions of the width reads.
  bool row_reads(double y, double from, double to) const {
    const int row = static_cast<int>(y * height());
    for (int x = static_cast<int>(from * width()); x < static_cast<int>(to * width()); ++x)
      if (reads(x, row)) return true;
    return false;
  }
  bool column_reads(double x, double from, double to) const {
    const int column = static_cast<int>(x * width());
    for (int y = static_cast<int>(from * height()); y < static_cast<int>(to * height()); ++y)
      if (reads(column, y)) return true;
    return false;
  }

 private:
  std::size_t offset(int x, int y) const { return (static_cast<std::size_t>(y) * icon_.width + x) * 4; }
  const shell::IconPixmap& icon_;
  Rgb panel_;
};

TEST(TrayImages, TheOffCupReadsOnLightAndDarkPanelsAtEverySize) {
  const auto& off = shell::tray_pixmaps(app::TrayIcon::Off);
  ASSERT_EQ(off.size(), 2u);
  for (const shell::IconPixmap& icon : off) {
    ASSERT_EQ(icon.argb.size(), static_cast<std::size_t>(icon.width) * icon.height * 4);
    for (const Panel& panel : kPanels) {
      SCOPED_TRACE(std::to_string(icon.width) + " px on " + panel.name);
      const OnPanel seen(icon, panel.colour);
      // A good part of what is drawn stands out (an edge alone, not a stray pixel).
      EXPECT_GE(seen.reading_share(), 0.3);
      // And it does so on every side of the cup (the cup spans x 5..27 and y 11.5..26.5 of 32): the
      // left wall and the handle across the middle, the rim and the bottom down the middle.
      EXPECT_TRUE(seen.row_reads(19.0 / 32, 2.0 / 32, 10.0 / 32)) << "the left wall";
      EXPECT_TRUE(seen.row_reads(17.5 / 32, 24.0 / 32, 30.0 / 32)) << "the handle";
      EXPECT_TRUE(seen.column_reads(13.5 / 32, 8.0 / 32, 15.0 / 32)) << "the rim";
      EXPECT_TRUE(seen.column_reads(13.5 / 32, 23.0 / 32, 30.0 / 32)) << "the bottom";
    }
  }
}

TEST(TrayImages, TheOffCupStaysLightGreyAndTheOnCupOrange) {
  // The most common fully opaque colour of each image.
  const auto dominant = [](const shell::IconPixmap& icon) {
    std::map<std::tuple<int, int, int>, int> counts;
    for (std::size_t o = 0; o + 3 < icon.argb.size(); o += 4)
      if (icon.argb[o] == 255) ++counts[{icon.argb[o + 1], icon.argb[o + 2], icon.argb[o + 3]}];
    auto best = std::max_element(counts.begin(), counts.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    return best == counts.end() ? std::tuple<int, int, int>{-1, -1, -1} : best->first;
  };
  for (const auto& icon : shell::tray_pixmaps(app::TrayIcon::Off)) {
    EXPECT_EQ(dominant(icon), std::make_tuple(0xC7, 0xC7, 0xCC)) << icon.width << " px";
  }
  const auto& on = shell::tray_pixmaps(app::TrayIcon::On);
  ASSERT_EQ(on.size(), 2u);
  for (const auto& icon : on) EXPECT_EQ(dominant(icon), std::make_tuple(0xFF, 0x9F, 0x0A)) << icon.width << " px";
}

}  // namespace
