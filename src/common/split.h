// Cutting a text at a separator byte.
#pragma once

#include <string_view>
#include <vector>

namespace strings {

// The parts of `text` between `separator` bytes, empty ones included: a text without a separator
// is a single part, and an empty text one empty part.
inline std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

}  // namespace strings
