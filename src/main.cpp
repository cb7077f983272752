// The program's entry: without arguments the tray application, with arguments the command line.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "tray/loader.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The desktop may add a process-serial-number argument when it starts the program; it is not
    // meant for us.
    if (arg.substr(0, 5) == "-psn_") continue;
    args.emplace_back(arg);
  }
  // Nothing of the tray application is loaded on the command line's road.
  if (args.empty()) return tray::run_tray_application();
  return cli::run(std::move(args));
}
