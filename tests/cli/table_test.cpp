/*
 * Tests render_table and text_width. Rows are laid out in columns, each as wide as its widest cell
 * plus two spaces, measured in terminal columns rather than bytes. Trailing blanks are trimmed
 * from each line, and the text ends without a newline.
 */
#include "cli/table.h"

#include <gtest/gtest.h>

using cli::render_table;
using cli::TableRow;

TEST(RenderTable, Layouts) {
  struct Case {
    const char* name;
    std::vector<TableRow> rows;
    std::string text;
  };
  // In "empty cells keep their column" the column widths are 1 and 2, so the first row is "a", 2
  // spaces of gap, 2 blank columns, 2 more spaces and then "c", while the second row's empty last
  // cell is trimmed.
  const std::vector<Case> cases = {
      {"no rows", {}, ""},
      {"one cell", {{"abc"}}, "abc"},
      {"settings listing with a short last row",
       {{"display", "on", "battery", "off"},
        {"launch", "off", "notify", "on"},
        {"login", "off", "default", "1h"},
        {"update", "off", "hotkey", "Ctrl+Alt+C"},
        {"usage", "on"}},
       "display  on   battery  off\n"
       "launch   off  notify   on\n"
       "login    off  default  1h\n"
       "update   off  hotkey   Ctrl+Alt+C\n"
       "usage    on"},
      {"empty cells keep their column",
       {{"a", "", "c"}, {"", "bb", ""}},
       "a      c\n"
       "   bb"},
      {"an empty row is an empty line", {{"x", "y"}, {}, {"z"}}, "x  y\n\nz"},
      {"trailing blanks inside the last cell are removed too", {{"a", "b  "}, {"cc", "d"}}, "a   b\ncc  d"},
      {"width counts characters, not bytes",
       {{"\xE2\x88\x9E", "x"}, {"ab", "y"}},  // ∞ is one column wide, three bytes long
       "\xE2\x88\x9E   x\n"
       "ab  y"},
      {"wide characters take two columns", {{"\xE6\x97\xA5", "x"}, {"abc", "y"}}, "\xE6\x97\xA5   x\nabc  y"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_table(c.rows), c.text) << c.name;
}

// A combining mark adds no width, a wide character adds two, and an ill-formed byte adds one.
TEST(TextWidth, Characters) {
  EXPECT_EQ(cli::text_width(""), 0u);
  EXPECT_EQ(cli::text_width("Ctrl+Alt+C"), 10u);
  EXPECT_EQ(cli::text_width("~/.caf\xC3\xA9"), 7u);
  EXPECT_EQ(cli::text_width("e\xCC\x81"), 1u);           // e and a combining acute accent
  EXPECT_EQ(cli::text_width("\xE6\x97\xA5\xE6\x9C\xAC"), 4u);  // two wide characters
  EXPECT_EQ(cli::text_width("a\xFF" "b"), 3u);           // an ill-formed byte counts as one
}
