// The program's entry: without arguments the tray application, with arguments the command line;
// started by the HTTPS client as its helper, that helper (src/http/helper.h).
#include <string>
#include <utility>
#include <vector>

#include "cli/arguments.h"
#include "cli/cli.h"
#include "http/helper.h"
#include "tray_module/loader.h"

int main(int argc, char** argv) {
  if (http::is_helper_call(argc, argv)) return http::run_helper();
  std::vector<std::string> args = cli::program_arguments(argc, argv);
  // Nothing of the tray application is loaded on the command line's road.
  if (args.empty()) return tray::run_tray_application();
  return cli::run(std::move(args));
}
