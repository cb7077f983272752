/*
 * Turns a path into display text. When the path starts with every component of a non-empty home
 * folder, that prefix is written as "~". Otherwise the path's own text is used, with ill-formed
 * UTF-8 replaced.
 */
#include "cli/display_path.h"

#include <vector>

#include "common/utf8.h"
#include "files/user_folders.h"

namespace fs = std::filesystem;

namespace cli {
namespace {

// The path's components without the empty last one that a trailing "/" leaves.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts(path.begin(), path.end());
  while (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

}  // namespace

std::string display_path(const fs::path& path, const std::optional<fs::path>& home) {
  if (home && !home->empty()) {
    const auto base = components(*home);
    const auto parts = components(path);
    bool inside = parts.size() >= base.size();
    // With home "/home/a" and path "/home/a/x", all three base parts match and the result is
    // "~/x". For "/home/ab", "ab" differs from "a", so the plain text is used.
    for (std::size_t i = 0; inside && i < base.size(); ++i) inside = parts[i] == base[i];
    if (inside) {
      std::string text = "~";
      for (std::size_t i = base.size(); i < parts.size(); ++i) {
        text += '/';
        text += utf8::lossy(parts[i].native());
      }
      return text;
    }
  }
  return utf8::lossy(path.native());
}

std::string display_path(const fs::path& path) { return display_path(path, files::home_folder()); }

}  // namespace cli
