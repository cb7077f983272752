// Paths as the command line shows them: text (ill-formed UTF-8 replaced by U+FFFD), with the home
// folder written as "~".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace cli {

// "~" for the home folder itself, "~/rest" for a path inside it (compared component by component),
// else the path's text. Without a home folder, always the path's text.
std::string display_path(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

// The same against the user's home folder ($HOME when absolute, else the password database).
std::string display_path(const std::filesystem::path& path);

}  // namespace cli
