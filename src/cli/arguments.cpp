/*
 * Copies each argument after the program path, skipping "-psn_" words only until the first other
 * argument.
 */
#include "cli/arguments.h"

#include <string_view>

namespace cli {

std::vector<std::string> program_arguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  bool leading = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (leading && arg.substr(0, 5) == "-psn_") continue;
    leading = false;
    args.emplace_back(arg);
  }
  return args;
}

}  // namespace cli
