// A program of ours under full control, and a private X server with a window manager, for tests
// that start the real tray application.
//
//   test_support::XServer x(folder);             // Xvfb on a free display, openbox on it
//   test_support::Process app({binary}, env, folder / "app.out", folder / "app.err");
//
// Every process is stopped (SIGTERM, then SIGKILL) and reaped when its object goes, and every wait
// is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/dbus_bus.h"

namespace test_support {

// Polls `done` every 50 ms until it is true or `limit` has passed; its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A child with exactly the environment `env` (nothing inherited), standard input from /dev/null,
// standard output and error appended to the two files. `extra_fd`, when not -1, becomes its fd 3.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const Environment& env, const std::filesystem::path& out,
          const std::filesystem::path& err, int extra_fd = -1);
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // How it ended, for a failure message: "exit code N", "signal NAME", or "still running".
  std::string how_it_ended();
  // The exit code once it has exited (-1 when a signal ended it); none while it runs.
  std::optional<int> poll_exit();
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
  std::optional<int> signal_;
};

// The size of the X server's one screen, in pixels.
struct ScreenSize {
  int width = 1280;
  int height = 800;
};

// Xvfb, which picks a free display number itself (-displayfd), so suites running side by side
// never meet, with openbox managing its windows. Its files go to `folder`. Both get SIGTERM should
// the test process die before the object goes (setpriv --pdeathsig).
class XServer {
 public:
  // Throws std::runtime_error when Xvfb does not start.
  explicit XServer(const std::filesystem::path& folder, ScreenSize screen = {});
  ~XServer();
  const std::string& display() const { return display_; }
  // Whether openbox claimed the root window in time.
  bool has_window_manager() const { return has_window_manager_; }
  // Why it did not, for a test's message; empty when it did.
  const std::string& window_manager_problem() const { return window_manager_problem_; }

 private:
  std::unique_ptr<Process> xvfb_;
  std::unique_ptr<Process> openbox_;
  std::string display_;
  bool has_window_manager_ = false;
  std::string window_manager_problem_;
};

}  // namespace test_support
