// The terminal table of the command line's listings: no borders, no header, no separators.
//
// Every column is as wide as its widest cell (in terminal columns), each cell is left-aligned and
// followed by two blanks, and a row with fewer cells than the widest row is filled with empty cells.
// White space at the end of each line is removed, so the last column carries no padding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cli {

using TableRow = std::vector<std::string>;

// The table's lines joined with "\n", without a line feed at the end; no rows give "".
std::string render_table(const std::vector<TableRow>& rows);

// How many terminal columns the UTF-8 text takes: one per character, two for East Asian wide and
// full-width characters, none for combining marks and other zero-width characters.
std::size_t text_width(std::string_view text);

}  // namespace cli
