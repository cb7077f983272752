// A private X server with a window manager, for tests that start the real tray application.
//
//   test_support::XServer x(folder);             // Xvfb on a free display, openbox on it
//   test_support::Process app({binary}, env, folder / "app.out", folder / "app.err");  // support/process.h
//
// Both are stopped (SIGTERM, then SIGKILL) and reaped when the object goes, and every wait is
// bounded.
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
#include "support/deadline.h"
#include "support/process.h"

namespace test_support {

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
  // The X server's process, for a test that stops it (SIGSTOP) as a frozen display server behaves.
  pid_t server_pid() const;
  // Whether openbox claimed the root window in time.
  bool has_window_manager() const { return has_window_manager_; }
  // Why it did not, for a test's message; empty when it did.
  const std::string& window_manager_problem() const { return window_manager_problem_; }
  // Whether openbox still runs, or how it ended, and what it wrote to its standard error: for a
  // test's message when the screen is not what the window manager would have made it.
  std::string window_manager_report() const;

 private:
  std::unique_ptr<Process> xvfb_;
  std::unique_ptr<Process> openbox_;
  std::filesystem::path folder_;
  std::string display_;
  bool has_window_manager_ = false;
  std::string window_manager_problem_;
};

}  // namespace test_support
