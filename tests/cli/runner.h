// Runs the real `vigilwright` executable (or any program) as a separate process for the command
// line's end-to-end suites: an explicit environment, standard output and standard error collected
// apart (or standard output on a pseudo-terminal), optionally in a process group of its own so that a
// test can send the terminal's Ctrl+C to the whole group. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace cli_test {

using test_support::Environment;

inline std::string vigilwright_path() { return VW_BINARY_DIR "/vigilwright"; }

// Fresh folders for everything the program may touch, and an environment that points at them. No
// variable of the test's own environment leaks in except PATH.
class Sandbox {
 public:
  Sandbox() : folders_(test_support::sandbox_folders(dir_.path())) {
    std::filesystem::create_directories(work());
    std::filesystem::permissions(work(), std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  }
  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path config() const { return dir_ / "config"; }
  std::filesystem::path runtime() const { return dir_ / "runtime"; }
  std::filesystem::path work() const { return dir_ / "work"; }

  Environment environment() const {
    const char* path = std::getenv("PATH");
    Environment env = folders_;
    env.insert(env.end(), {
        {"PATH", path ? path : "/usr/local/bin:/usr/bin:/bin"},
        // No bus unless a test brings its own: nothing here may reach the machine's services.
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-system-bus").string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-session-bus").string()},
        {"NO_COLOR", "1"},
        {"LC_ALL", "C.UTF-8"},
    });
    return env;
  }

 private:
  test_support::TempDir dir_;
  Environment folders_;
};

// Replaces or adds variables; a value of nullopt removes the variable.
inline Environment with(Environment env, const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  for (const auto& [name, value] : changes) {
    std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
    if (value) env.emplace_back(name, *value);
  }
  return env;
}

struct Finished {
  int exit_code = -1;  // -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, if any
  bool timed_out = false;
  std::string out, err;
};

struct Options {
  std::vector<std::string> argv;  // argv[0] is the program's path
  Environment env;
  std::filesystem::path cwd;      // empty: the test's own folder
  bool own_group = false;         // a process group of its own (its id is the pid)
  bool out_on_pty = false;        // standard output on a pseudo-terminal instead of a pipe
  bool err_on_pty = false;        // standard error on (the same) pseudo-terminal
  std::optional<int> extra_fd;    // hand /dev/null to the child as this descriptor, not close-on-exec
  bool stdin_pipe = false;        // a pipe the test writes to (else /dev/null)
  std::string out_file;           // standard output opened on this file instead (e.g. /dev/full)
};

class Process {
 public:
  explicit Process(const Options& options) {
    int out[2], err[2], in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (options.stdin_pipe && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    int pty_master = -1, pty_slave = -1;
    if (options.out_on_pty || options.err_on_pty) {
      if (openpty(&pty_master, &pty_slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
      fcntl(pty_master, F_SETFD, FD_CLOEXEC);
      fcntl(pty_slave, F_SETFD, FD_CLOEXEC);
      // Raw: the bytes arrive as written, without "\n" turned into "\r\n".
      termios mode{};
      tcgetattr(pty_slave, &mode);
      cfmakeraw(&mode);
      tcsetattr(pty_slave, TCSANOW, &mode);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdin_pipe)
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!options.out_file.empty())
      posix_spawn_file_actions_addopen(&actions, 1, options.out_file.c_str(), O_WRONLY, 0);
    else
      posix_spawn_file_actions_adddup2(&actions, options.out_on_pty ? pty_slave : out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, options.err_on_pty ? pty_slave : err[1], 2);
    // Nothing of the test process (its buses, its pipes) may reach the program under test.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (options.extra_fd) posix_spawn_file_actions_addopen(&actions, *options.extra_fd, "/dev/null", O_RDONLY, 0);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.own_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::string error;
    try {
      pid_ = test_support::spawn_process(options.argv, test_support::exact_environment(options.env), &actions, &attr);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    close(err[1]);
    if (in[0] >= 0) close(in[0]);
    if (pty_slave >= 0) close(pty_slave);
    if (!error.empty()) {
      close(out[0]);
      close(err[0]);
      if (in[1] >= 0) close(in[1]);
      if (pty_master >= 0) close(pty_master);
      throw std::runtime_error(error);
    }
    out_fd_ = options.out_on_pty ? pty_master : out[0];
    err_fd_ = options.err_on_pty ? (options.out_on_pty ? -1 : pty_master) : err[0];
    if (options.out_on_pty) close(out[0]);
    if (options.err_on_pty) close(err[0]);
    in_fd_ = in[1];
  }

  ~Process() {
    if (!reaped_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    for (int fd : {out_fd_, err_fd_, in_fd_})
      if (fd >= 0) close(fd);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Reads standard output until it holds a line feed; returns the first line (without it) and keeps
  // the rest. Empty when the output ended or the time ran out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto end = out_.find('\n', out_taken_);
      if (end != std::string::npos) {
        std::string line = out_.substr(out_taken_, end - out_taken_);
        out_taken_ = end + 1;
        return line;
      }
      if (!pump(deadline)) return std::nullopt;
    }
  }

  // Waits until standard error holds `text`; false when it did not come in time.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (err_.find(text) == std::string::npos) {
      if (!pump(deadline)) return false;
    }
    return true;
  }

  void write_stdin(const std::string& text) {
    if (in_fd_ >= 0) (void)!::write(in_fd_, text.data(), text.size());
  }
  void close_stdin() {
    if (in_fd_ >= 0) close(in_fd_);
    in_fd_ = -1;
  }

  // Collects everything until both streams end and the process exits; kills it after the time-out.
  Finished finish(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Finished result;
    while (pump(deadline)) {
    }
    int status = 0;
    while (true) {
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(10'000);
    }
    reaped_ = true;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = out_;
    result.err = err_;
    return result;
  }

 private:
  // Waits for output on the open streams and reads it; false once every stream has ended or the
  // deadline passed.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    std::vector<pollfd> fds;
    if (out_fd_ >= 0) fds.push_back({out_fd_, POLLIN, 0});
    if (err_fd_ >= 0) fds.push_back({err_fd_, POLLIN, 0});
    if (fds.empty()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return false;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      std::string& into = p.fd == out_fd_ ? out_ : err_;
      if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
      } else {
        // End of input (or EIO on a pseudo-terminal whose other side has gone).
        close(p.fd);
        (p.fd == out_fd_ ? out_fd_ : err_fd_) = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_fd_ = -1, err_fd_ = -1, in_fd_ = -1;
  std::string out_, err_;
  std::size_t out_taken_ = 0;
};

// Whether `line` is `head` followed by an elapsed time in whole seconds ("0s", "12s"): the time a
// run takes is not something a test can fix.
inline bool is_line_with_elapsed(const std::string& line, const std::string& head) {
  if (line.size() < head.size() + 2 || line.compare(0, head.size(), head) != 0 || line.back() != 's') return false;
  for (std::size_t i = head.size(); i + 1 < line.size(); ++i)
    if (line[i] < '0' || line[i] > '9') return false;
  return true;
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Runs the program to its end.
inline Finished run(const Options& options, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  Process process(options);
  return process.finish(timeout);
}

// Runs `vigilwright` with these arguments in the sandbox's environment.
inline Finished run_vigilwright(const std::vector<std::string>& args, const Environment& env,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  Options options;
  options.argv = {vigilwright_path()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = env;
  return run(options, timeout);
}

}  // namespace cli_test
