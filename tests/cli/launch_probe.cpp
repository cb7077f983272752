// A stand-in for the executable when the command line launches the application: run with "launch"
// it starts itself detached, as `vigilwright` starts the tray application; started without
// arguments (as that launched copy) it writes down how it was started into the file that
// VW_PROBE_OUT names: its session, its descriptors and a variable from its environment.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/process.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "launch") {
    auto launched = cli::process::launch_self_detached();
    if (!launched) {
      std::fprintf(stderr, "%s\n", launched.error().c_str());
      return 1;
    }
    return 0;
  }
  const char* out = std::getenv("VW_PROBE_OUT");
  if (!out) return 2;
  std::string report = "args=" + std::to_string(argc - 1) + "\n";
  report += "session_leader=" + std::string(getsid(0) == getpid() ? "yes" : "no") + "\n";
  for (int fd : cli::process::open_descriptors()) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    report += "fd " + std::to_string(fd) + " " + target.string() + "\n";
  }
  const char* mark = std::getenv("VW_PROBE_MARK");
  report += "mark=" + std::string(mark ? mark : "") + "\n";
  // Written whole and renamed, so that the test never reads half a report.
  const std::string partial = std::string(out) + ".partial";
  std::ofstream(partial) << report;
  std::filesystem::rename(partial, out);
  return 0;
}
