// Which word decides the popover's appearance: the process's own GTK_THEME choice, then the
// desktop's portal, then GTK's settings.
#include "popover/appearance.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using shell::Appearance;
using shell::decide_appearance;

constexpr Appearance kDark = Appearance::Dark;
constexpr Appearance kLight = Appearance::Light;

TEST(AppearanceRule, AChoiceInGtkThemeWinsThenThePortalThenGtksSettings) {
  struct Case {
    const char* gtk_theme_variable;
    std::optional<unsigned> portal;  // none: no portal answered
    const char* theme_name;          // GTK's settings
    bool prefers_dark;
    Appearance expected;
  };
  const std::optional<unsigned> none;
  const Case cases[] = {
      // A variant or a dark theme in GTK_THEME, whatever the portal says.
      {"Adwaita:dark", 2u, "Adwaita", false, kDark},
      {"Adwaita:dark", 0u, "Adwaita", false, kDark},
      {"Adwaita:dark", none, "Adwaita", false, kDark},
      {"Adwaita:dark", 1u, "Adwaita", false, kDark},
      {"Adwaita-dark", 2u, "Adwaita", false, kDark},
      {"Breeze-Dark", 2u, "Adwaita", false, kDark},
      {"Adwaita:light", 1u, "Adwaita-dark", true, kLight},
      {"Adwaita:light", none, "Adwaita", true, kLight},
      // GTK_THEME naming a theme that is not dark, without a variant, is no choice of appearance:
      // the portal's preference stands, and without one, GTK's prefer-dark setting.
      {"Adwaita", 1u, "Adwaita", false, kDark},
      {"Adwaita", 2u, "Adwaita", true, kLight},
      {"Adwaita", none, "Adwaita", true, kDark},
      {"Adwaita", 0u, "Adwaita", false, kLight},
      // No GTK_THEME: the portal's preference over GTK's settings.
      {"", 2u, "Adwaita-dark", true, kLight},
      {"", 1u, "Adwaita", false, kDark},
      {"", 0u, "Adwaita-dark", false, kDark},
      {"", 0u, "Adwaita", true, kDark},
      {"", 7u, "Adwaita", false, kLight},  // a value the portal does not define: no preference
      {"", none, "Adwaita", false, kLight},
      {"", none, "Arc-Dark", false, kDark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("GTK_THEME=") + c.gtk_theme_variable + ", portal " +
                 (c.portal ? std::to_string(*c.portal) : "none") + ", theme " + c.theme_name +
                 (c.prefers_dark ? ", prefer dark" : ""));
    EXPECT_EQ(decide_appearance(c.portal, c.gtk_theme_variable, c.theme_name, c.prefers_dark), c.expected);
  }
}

}  // namespace
