// The user's own folders, as the XDG base-directory rules and the password database give them.
//
// Every module that needs the home folder or one of the XDG folders asks here, so that they all
// read the variables by the same rules: a value must be an absolute path (a relative one would make
// the folder depend on the working directory, and the XDG rules say to ignore it).
#pragma once

#include <filesystem>
#include <optional>

namespace files {

// The user's home folder: $HOME when it is absolute, else the password database's entry for this
// user; none when neither gives an absolute folder.
std::optional<std::filesystem::path> home_folder();

// $XDG_CONFIG_HOME when absolute, else the home folder's ".config"; none without either.
std::optional<std::filesystem::path> config_home();

// $XDG_STATE_HOME when absolute, else the home folder's ".local/state"; none without either.
std::optional<std::filesystem::path> state_home();

// $XDG_RUNTIME_DIR when absolute; none otherwise (its fallback differs from one user to the next).
std::optional<std::filesystem::path> runtime_folder();

}  // namespace files
