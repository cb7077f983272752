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

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

Process::Process(const std::vector<std::string>& argv, const Environment& env, const fs::path& out,
                 const fs::path& err, int extra_fd) {
  std::vector<std::string> args = argv;
  std::vector<std::string> vars;
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  std::vector<char*> arg_pointers;
  for (auto& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);
  std::vector<char*> env_pointers;
  for (auto& var : vars) env_pointers.push_back(var.data());
  env_pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
  const int error = posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, arg_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(error));
}

std::optional<int> Process::poll_exit() {
  if (!code_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
    }
  }
  return code_;
}

std::string Process::how_it_ended() {
  if (!poll_exit()) return "still running";
  if (signal_) return std::string("signal ") + (sigabbrev_np(*signal_) ? sigabbrev_np(*signal_) : "?");
  return "exit code " + std::to_string(*code_);
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
  wait_until([&] { return poll_exit().has_value(); }, limit);
  return poll_exit();
}

void Process::stop() {
  if (poll_exit()) return;
  kill(pid_, SIGTERM);
  if (!wait_exit(5s)) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    code_ = -1;
  }
}

XServer::XServer(const fs::path& folder, ScreenSize screen) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string size = std::to_string(screen.width) + "x" + std::to_string(screen.height) + "x24";
  xvfb_ = std::make_unique<Process>(
      std::vector<std::string>{"setpriv", "--pdeathsig", "TERM", "--", "Xvfb", "-displayfd", "3", "-nolisten", "tcp",
                               "-screen", "0", size},
      Environment{{"PATH", "/usr/bin:/bin"}}, folder / "xvfb.out", folder / "xvfb.err", fds[1]);
  close(fds[1]);
  std::string number;
  const auto deadline = Clock::now() + 15s;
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
  display_ += number.substr(0, number.find('\n'));
  openbox_ = std::make_unique<Process>(
      std::vector<std::string>{"setpriv", "--pdeathsig", "TERM", "--", "openbox", "--sm-disable"},
      Environment{{"PATH", "/usr/bin:/bin"}, {"DISPLAY", display_}, {"HOME", folder.string()}},
      folder / "openbox.out", folder / "openbox.err");
  // The window manager is up once it has claimed the root window.
  has_window_manager_ = wait_until([&] {
    ProgramOutput out = run_program({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, {{"DISPLAY", display_}});
    return out.exit_code == 0 && out.out.find("window id") != std::string::npos;
  });
  if (!has_window_manager_) {
    window_manager_problem_ = "openbox did not claim the root window (" + openbox_->how_it_ended() + "); its errors:\n" +
                              read_file(folder / "openbox.err");
  }
}

XServer::~XServer() {
  openbox_.reset();
  xvfb_.reset();
}

}  // namespace test_support
