/*
 * Matches a folder against PATH entries, recognises links this program made and logs a failed
 * start-up link; the platform file does the linking itself.
 */
#include "cli_link/cli_link.h"

#include <memory>

#include <spdlog/spdlog.h>

#include "common/module_logger.h"

namespace fs = std::filesystem;

namespace cli_link {
namespace {

constexpr const char* LOG_TARGET = "vigilwright_lib::cli_link";

std::shared_ptr<spdlog::logger> logger() { return module_logger(LOG_TARGET); }

// Trailing slashes go but a lone "/" stays, so "/usr/bin//" equals "/usr/bin" and the root folder
// is never emptied.
std::string_view without_trailing_slashes(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

bool is_on_path(const fs::path& folder, std::string_view path_var) {
  const std::string_view wanted = without_trailing_slashes(folder.native());
  if (wanted.empty()) return false;
  while (true) {
    // One entry per pass; the last has no colon, so substr takes the rest. Example: "a::b" yields
    // "a", an empty entry that is skipped, then "b".
    std::size_t colon = path_var.find(':');
    std::string_view entry = path_var.substr(0, colon);
    if (!entry.empty() && without_trailing_slashes(entry) == wanted) return true;
    if (colon == std::string_view::npos) return false;
    path_var.remove_prefix(colon + 1);
  }
}

bool is_our_link_target(const fs::path& target) {
  return std::string_view(target.filename().native()).substr(0, 11) == "vigilwright";
}

fs::path link_path(const fs::path& home) { return home / ".local" / "bin" / "vigilwright"; }

void link_at_startup() {
  auto done = add_to_path();
  if (!done) logger()->warn("Could not put vigilwright on the PATH: {}", done.error());
}

}  // namespace cli_link
