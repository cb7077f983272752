// Puts the `vigilwright` command on the user's PATH.
//
// The command line is the same executable as the tray application. So that `vigilwright` works in
// any new terminal, the application makes sure at every start that the folder of its executable is
// on the PATH of the user's login sessions. On Linux that PATH comes from the login profile, which on
// Debian and most distributions adds ~/.local/bin (when that folder exists at login). So:
//
//   - when the executable's folder is already an entry of $PATH, nothing is done;
//   - otherwise ~/.local/bin/vigilwright is made a symbolic link to the executable (the folder is
//     created when missing). The link is made atomically: created in one step when nothing is there,
//     or made under a temporary name and renamed over a link of ours that points elsewhere.
//
// A link is ours when its target's file name begins with "vigilwright": this program only ever
// links to its own executable, and a link to something else is the person's or another tool's.
// A regular file, a folder or a foreign link at ~/.local/bin/vigilwright is never replaced.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace cli_link {

// What add_to_path found or did.
enum class LinkChange {
  AlreadyOnPath,  // the executable's folder is an entry of PATH: nothing to do
  Unchanged,      // ~/.local/bin/vigilwright already leads to the executable
  Created,        // the link was made where there was none
  Replaced,       // a link of ours to another executable was pointed at this one
};

// True when `folder` is one of the ":"-separated entries of `path_var`. Entries are compared as
// written, after removing trailing "/" from both (a lone "/" stays); empty entries never match.
bool is_on_path(const std::filesystem::path& folder, std::string_view path_var);

// True when a link with this target is one of ours (its file name begins with "vigilwright").
bool is_our_link_target(const std::filesystem::path& target);

// ~/.local/bin/vigilwright for a home folder.
std::filesystem::path link_path(const std::filesystem::path& home);

// Makes the executable reachable through PATH, given the executable's path, the value of PATH and
// the home folder (none when there is none).
Result<LinkChange> add_to_path(const std::filesystem::path& executable, std::string_view path_var,
                               const std::optional<std::filesystem::path>& home);

// The same for this process: /proc/self/exe, $PATH and the user's home folder.
Result<LinkChange> add_to_path();

// The application's start-up job: add_to_path, with a failure logged at warn level as
// "Could not put vigilwright on the PATH: {}". Success is not logged.
void link_at_startup();

}  // namespace cli_link
