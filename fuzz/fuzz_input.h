// Small helpers shared by the fuzz targets: cutting one input into several texts, and stopping
// with a clear message when a property does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <stdlib.h>  // mkdtemp

#include "common/split.h"

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The parts of `text` between `separator` bytes (an input without one is a single part).
using strings::split;

// The first part before `separator` and the rest after it (empty when there is none).
inline std::pair<std::string_view, std::string_view> cut(std::string_view text, char separator) {
  const auto end = text.find(separator);
  if (end == std::string_view::npos) return {text, {}};
  return {text.substr(0, end), text.substr(end + 1)};
}

// A property that must hold for every input; a broken one is a finding, reported with what was
// compared and ended with abort() so that libFuzzer keeps the input.
[[noreturn]] inline void broken(const char* what, std::string_view expected = {}, std::string_view got = {}) {
  std::fprintf(stderr, "property broken: %s\n", what);
  if (!expected.empty() || !got.empty()) {
    std::fprintf(stderr, "  expected: %.*s\n", static_cast<int>(expected.size()), expected.data());
    std::fprintf(stderr, "  got:      %.*s\n", static_cast<int>(got.size()), got.data());
  }
  std::abort();
}

inline void check(bool holds, const char* what, std::string_view expected = {}, std::string_view got = {}) {
  if (!holds) broken(what, expected, got);
}

// A fresh folder of the target's own in the temporary folder, removed again when the run ends
// normally (a finding keeps it, with what the input left there).
inline std::filesystem::path temp_folder(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  static std::vector<std::filesystem::path> made;
  if (made.empty())
    std::atexit([] {
      for (const auto& folder : made) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
      }
    });
  made.push_back(pattern);
  return pattern;
}

}  // namespace fuzz
