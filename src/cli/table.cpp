/*
 * Measures UTF-8 text in terminal columns and lays rows out as aligned columns. `text_width` walks
 * the text with `next_char`, which decodes one character or falls back to a single byte, and adds
 * up `char_width`. `render_table` first finds each column's widest cell, then pads every cell to
 * that width plus two blanks and trims the end of each line.
 */
#include "cli/table.h"

#include <algorithm>
#include <cstdint>

namespace cli {
namespace {

// Decodes the character at `at` and moves past it; an ill-formed byte counts as one character.
char32_t next_char(std::string_view text, std::size_t& at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(at);
  // For example, a lead byte of 0xE0–0xEF gives three bytes, while a lone continuation byte
  // (0x80–0xBF) counts as one.
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text, or broken by a non-continuation byte, shrinks to
  // its lead byte, so `at` always advances and `text_width` ends.
  if (at + length > text.size()) length = 1;
  for (std::size_t i = 1; i < length; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) length = 1;
  // For "é" (C3 A9): 0xC3 & (0x7F >> 2) = 3, then (3 << 6) | 0x29 = 0xE9.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (byte(at + i) & 0x3F);
  at += length;
  return c;
}

bool in(char32_t c, char32_t low, char32_t high) { return c >= low && c <= high; }

int char_width(char32_t c) {
  if (c == 0x200B || c == 0x200C || c == 0x200D || c == 0xFEFF || in(c, 0x0300, 0x036F) ||
      in(c, 0x1AB0, 0x1AFF) || in(c, 0x1DC0, 0x1DFF) || in(c, 0x20D0, 0x20FF) || in(c, 0xFE00, 0xFE0F) ||
      in(c, 0xFE20, 0xFE2F))
    return 0;
  if (in(c, 0x1100, 0x115F) || in(c, 0x2E80, 0x303E) || in(c, 0x3041, 0x33FF) || in(c, 0x3400, 0x4DBF) ||
      in(c, 0x4E00, 0x9FFF) || in(c, 0xA000, 0xA4CF) || in(c, 0xAC00, 0xD7A3) || in(c, 0xF900, 0xFAFF) ||
      in(c, 0xFE30, 0xFE4F) || in(c, 0xFF00, 0xFF60) || in(c, 0xFFE0, 0xFFE6) || in(c, 0x1F300, 0x1F64F) ||
      in(c, 0x1F900, 0x1F9FF) || in(c, 0x20000, 0x3FFFD))
    return 2;
  // Everything outside the listed ranges, control characters and ill-formed bytes included, takes
  // one column.
  return 1;
}

std::string_view trim_end(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::size_t text_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t at = 0; at < text.size();) width += static_cast<std::size_t>(char_width(next_char(text, at)));
  return width;
}

std::string render_table(const std::vector<TableRow>& rows) {
  std::size_t columns = 0;
  for (const TableRow& row : rows) columns = std::max(columns, row.size());
  // Zero rows give zero columns and an empty text.
  std::vector<std::size_t> widths(columns, 0);
  for (const TableRow& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], text_width(row[i]));

  std::string text;
  std::string line;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    line.clear();
    for (std::size_t i = 0; i < columns; ++i) {
      // A short row is padded with empty cells so that its later columns still line up.
      std::string_view cell = i < rows[r].size() ? std::string_view(rows[r][i]) : std::string_view();
      line += cell;
      // Never negative, since each width is its column's maximum: a width of 5 and the cell "ab"
      // add 5 − 2 + 2 = 5 blanks.
      line.append(widths[i] - text_width(cell) + 2, ' ');
    }
    if (r > 0) text += '\n';
    // This trims the last column's padding and also any blanks or tabs ending the cell text
    // itself.
    text += trim_end(line);
  }
  return text;
}

}  // namespace cli
