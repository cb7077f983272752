// A stand-in for the executable when the command line launches the application: run with "launch"
// it starts itself detached, as `vigilwright` starts the tray application, and watches the copy as
// the command line does until it ends; the copy's last words and its exit code go to standard
// output. Started without arguments (as that launched copy) it behaves
// like the application: with VW_PROBE_FAIL set it says that text on its standard error and ends
// with 1, else it takes the report channel over, detaches its standard error and writes down how
// it was started into the file that VW_PROBE_OUT names.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/process.h"
#include "ipc/launch.h"

namespace {

std::string target_of(int fd) {
  std::error_code error;
  std::string target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
  if (target.rfind("socket:", 0) == 0) return "socket";
  return target;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "launch") {
    auto launched = cli::process::launch_self_detached();
    if (!launched) {
      std::fprintf(stderr, "%s\n", launched.error().c_str());
      return 1;
    }
    for (int i = 0; i < 600; ++i) {
      if (auto ended = launched->pause(std::chrono::milliseconds(100))) {
        std::printf("ended %d: %s\n", ended->code, launched->last_words().c_str());
        return 0;
      }
    }
    std::printf("still running\n");
    return 0;
  }
  if (const char* failure = std::getenv("VW_PROBE_FAIL")) {
    std::fprintf(stderr, "some warning first\nvigilwright: %s\n", failure);
    return 1;
  }
  const char* out = std::getenv("VW_PROBE_OUT");
  if (!out) return 2;
  std::string report = "args=" + std::to_string(argc - 1) + "\n";
  report += "session_leader=" + std::string(getsid(0) == getpid() ? "yes" : "no") + "\n";
  std::error_code error;
  report += "cwd=" + std::filesystem::current_path(error).string() + "\n";
  report += "stderr=" + target_of(2) + "\n";
  ipc::LaunchReport channel = ipc::LaunchReport::take();
  report += "report_channel=" + std::string(channel ? "yes" : "no") + "\n";
  channel.detach_standard_error();
  for (int fd : cli::process::open_descriptors()) report += "fd " + std::to_string(fd) + " " + target_of(fd) + "\n";
  const char* mark = std::getenv("VW_PROBE_MARK");
  report += "mark=" + std::string(mark ? mark : "") + "\n";
  // Written whole and renamed, so that the test never reads half a report.
  const std::string partial = std::string(out) + ".partial";
  std::ofstream(partial) << report;
  std::filesystem::rename(partial, out);
  return 0;
}
