/*
 * Starts child processes with posix_spawnp and waits for them only within set limits. run_program
 * gives the child the merged environment and sends its standard output into a pipe. It reads until
 * end of file or the deadline, then reaps the child or kills it. Process gives the child exactly
 * the given environment and appends its output to files. ChildProcess uses the merged environment
 * and sends standard input and output to /dev/null. After poll_exit reaps a child it keeps the
 * exit code and signal, and stop calls kill and waitpid only while no result is stored.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/deadline.h"

// environ is read directly, so merged_environment sees every variable that this process holds
// right now, including any that setenv added or changed.
extern char** environ;

namespace test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The trailing nullptr ends argv and envp for posix_spawnp. The pointers stay valid only while
// `texts` lives and is not resized.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Waits for `pid` until the deadline; true when it was reaped (its status in `status`).
bool reaped_by(pid_t pid, Clock::time_point deadline, int& status) {
  // WNOHANG polling every 10 ms lets the wait end at the deadline. ECHILD means someone else
  // already reaped the child, which counts as reaped, but `status` is then left unchanged.
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Runs `start` with fresh file actions, destroying them whatever it does.
template <typename Start>
pid_t with_actions(Start start) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // spawn_process throws when posix_spawnp fails, so the catch path also destroys the actions
  // before rethrowing.
  try {
    const pid_t pid = start(&actions);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    throw;
  }
}

}  // namespace

// The name of an inherited entry is its text before the first '='. An entry is dropped when any
// override has that name, and then every override is appended in order. Example: PATH=/bin and
// HOME=/h with the override {HOME, /t} give PATH=/bin, HOME=/t.
std::vector<std::string> merged_environment(const Environment& overrides) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : overrides) replaced = replaced || key == name;
    if (!replaced) result.push_back(std::move(text));
  }
  for (const auto& [key, value] : overrides) result.push_back(key + "=" + value);
  return result;
}

std::vector<std::string> exact_environment(const Environment& env) {
  std::vector<std::string> vars;
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  return vars;
}

pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attributes) {
  // Copies, so the char* arrays point into buffers this call owns for the whole posix_spawnp call.
  std::vector<std::string> args = argv;
  std::vector<std::string> vars = environment;
  std::vector<char*> arg_pointers = pointers(args);
  std::vector<char*> env_pointers = pointers(vars);
  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno, so that value is what strerror
  // describes.
  const int error = posix_spawnp(&pid, args[0].c_str(), actions, attributes, arg_pointers.data(), env_pointers.data());
  if (error != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  return pid;
}

void make_pipe(int fds[2]) {
  int raw[2];
  if (pipe2(raw, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  for (int i = 0; i < 2; ++i) {
    // With 10 as the argument, F_DUPFD_CLOEXEC takes the lowest free descriptor at or above 10 and
    // keeps close-on-exec. The pipe2 originals are closed after the copy.
    fds[i] = fcntl(raw[i], F_DUPFD_CLOEXEC, 10);
    close(raw[i]);
  }
}

int remaining_ms(Clock::time_point deadline) {
  // The duration is cut to whole milliseconds, so a deadline less than 1 ms away gives 0 and poll
  // returns at once.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

ProgramOutput run_program(const std::vector<std::string>& argv, const Environment& env,
                          std::chrono::milliseconds timeout) {
  int out[2];
  make_pipe(out);
  pid_t pid = -1;
  try {
    pid = with_actions([&](posix_spawn_file_actions_t* actions) {
      posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
      // The copy made by dup2 onto fd 1 is not close-on-exec, so only standard output survives
      // exec. Both original pipe ends close in the child.
      posix_spawn_file_actions_adddup2(actions, out[1], 1);
      return spawn_process(argv, merged_environment(env), actions);
    });
  } catch (...) {
    // On a spawn failure both ends are closed here before the exception goes on.
    close(out[0]);
    close(out[1]);
    throw;
  }
  // While the parent still held a write end, read would never see end of file, even after the
  // child exited.
  close(out[1]);

  ProgramOutput result;
  auto deadline = Clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    pollfd entry{out[0], POLLIN, 0};
    // Each poll gets only the time left until the single deadline, so reading never runs past
    // `timeout`. EINTR retries, and a result of 0 means the deadline passed.
    int ready = poll(&entry, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      result.timed_out = true;
      break;
    }
    ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 is end of file: every holder of the write end has closed it.
    if (got <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(got));
  }
  close(out[0]);

  int status = 0;
  // Reaping uses the same deadline. A child that timed out while being read, or that closed its
  // output but keeps running, is killed and reaped with a blocking wait, so it does not stay a
  // zombie. exit_code stays -1.
  if (result.timed_out || !reaped_by(pid, deadline, status)) {
    result.timed_out = true;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return result;
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

Process::Process(const std::vector<std::string>& argv, const Environment& env, const fs::path& out,
                 const fs::path& err, int extra_fd) {
  const std::vector<std::string> vars = exact_environment(env);
  pid_ = with_actions([&](posix_spawn_file_actions_t* actions) {
    posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
    // The files are opened with O_APPEND and mode 0600, so a new Process that uses the same paths
    // adds to what an earlier run wrote.
    posix_spawn_file_actions_addopen(actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // dup2 makes fd 3 inheritable even when extra_fd is close-on-exec, as the pipes from make_pipe
    // are.
    if (extra_fd >= 0) posix_spawn_file_actions_adddup2(actions, extra_fd, 3);
    return spawn_process(argv, vars, actions);
  });
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& env)
    : Process(with_actions([&](posix_spawn_file_actions_t* actions) {
        posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
        return spawn_process(argv, merged_environment(env), actions);
      })) {}

std::optional<int> Process::poll_exit() {
  // Once code_ is set, the pid is never waited on again, so repeated calls cost nothing. A pid_ of
  // 0 or below always yields none.
  if (!code_ && pid_ > 0) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Any end other than a normal exit gives -1, and a signal is recorded as well.
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
    } else if (done < 0 && errno == ECHILD) {
      code_ = -1;  // reaped by other means: it has ended all the same
    }
  }
  return code_;
}

std::string Process::how_it_ended() {
  if (!poll_exit()) return "still running";
  // sigabbrev_np gives the name without "SIG" (for example "KILL"), or null for an unknown number,
  // which shows as "?".
  if (signal_) return std::string("signal ") + (sigabbrev_np(*signal_) ? sigabbrev_np(*signal_) : "?");
  return "exit code " + std::to_string(*code_);
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
  wait_until([&] { return poll_exit().has_value(); }, limit);
  // Asked again after the wait, so the result is correct even when wait_until gave up at the
  // limit.
  return poll_exit();
}

void Process::stop() {
  // No child, or one that has already ended, needs nothing. Otherwise the child gets SIGTERM and 5
  // s to exit. After SIGKILL and a blocking reap, code_ is set to -1 so that poll_exit never waits
  // on the reaped pid.
  if (pid_ <= 0 || poll_exit()) return;
  kill(pid_, SIGTERM);
  if (!wait_exit(5s)) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    code_ = -1;
  }
}

}  // namespace test_support
