// Wrapped-command mode: run a program in this terminal and keep the computer awake until it ends.
#pragma once

#include <string>
#include <vector>

namespace cli {

// Runs `words` (program first) as a child with this process's streams, holding a keep-awake of its
// own and, when the application answers, a hold there. Returns the exit code: the child's own; 130
// after Ctrl+C; 128 + n for another signal n; 127 when the program is not found; 126 when it cannot
// be run; 2 without words; 1 when the child could not be waited for.
int wrap(std::vector<std::string> words, bool quiet, bool display);

// The name shown for a command: up to three leading words, stopping before the first that begins
// with "-" ("cargo build --release" gives "cargo build").
std::string command_label(const std::vector<std::string>& words);

}  // namespace cli
