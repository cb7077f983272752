/*
 * Starts a private X server for the tests. Xvfb runs first, reports its display number through a
 * pipe, and then openbox runs on that display. The constructor polls xprop until the window
 * manager has claimed the root window. Both run under setpriv --pdeathsig TERM, so they receive
 * SIGTERM when the process that started them dies. The destructor stops openbox before Xvfb.
 */
#include "support/x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

XServer::XServer(const fs::path& folder, ScreenSize screen) : folder_(folder) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string size = std::to_string(screen.width) + "x" + std::to_string(screen.height) + "x24";
  // The pipe's write end becomes fd 3 of the child, matching "-displayfd 3". Xvfb writes its
  // display number there, followed by a newline.
  xvfb_ = std::make_unique<Process>(
      std::vector<std::string>{"setpriv", "--pdeathsig", "TERM", "--", "Xvfb", "-displayfd", "3", "-nolisten", "tcp",
                               "-screen", "0", size},
      Environment{{"PATH", "/usr/bin:/bin"}}, folder / "xvfb.out", folder / "xvfb.err", fds[1]);
  // Once the parent's copy is closed, read sees end of file if Xvfb exits without reporting.
  close(fds[1]);
  std::string number;
  const auto deadline = Clock::now() + 15s;
  // Reads until a newline or for up to 15 s. Polls of 100 ms let the loop check the deadline, and
  // end of file stops it early.
  while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd entry{fds[0], POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    char buffer[32];
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    number.append(buffer, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not report its display");
  // Appended, not `":" + text`: g++ 12 at -O3 takes that insert at the front for an overlapping
  // copy (-Werror=restrict).
  display_ = ":";
  // Example: "5\n" from Xvfb gives ":5".
  display_ += number.substr(0, number.find('\n'));
  openbox_ = std::make_unique<Process>(
      std::vector<std::string>{"setpriv", "--pdeathsig", "TERM", "--", "openbox", "--sm-disable"},
      Environment{{"PATH", "/usr/bin:/bin"}, {"DISPLAY", display_}, {"HOME", folder.string()}},
      folder / "openbox.out", folder / "openbox.err");
  // The window manager is up once it has claimed the root window.
  has_window_manager_ = wait_until([&] {
    ProgramOutput out = run_program({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, {{"DISPLAY", display_}});
    // xprop exits 0 and prints "window id" only once _NET_SUPPORTING_WM_CHECK is set on the root
    // window.
    return out.exit_code == 0 && out.out.find("window id") != std::string::npos;
  });
  // This failure does not throw. The reason is stored with openbox's state and its standard error,
  // for a test to report.
  if (!has_window_manager_) {
    window_manager_problem_ = "openbox did not claim the root window; " + window_manager_report();
  }
}

std::string XServer::window_manager_report() const {
  return "openbox: " + openbox_->how_it_ended() + "; its errors:\n" + read_file(folder_ / "openbox.err");
}

XServer::~XServer() {
  // openbox is stopped while its display still exists, and then Xvfb. Each Process destructor
  // stops and reaps its child.
  openbox_.reset();
  xvfb_.reset();
}

pid_t XServer::server_pid() const { return xvfb_->pid(); }

}  // namespace test_support
