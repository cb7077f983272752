// The one process harness of the suites: a child of the test under full control, and a program run
// to its end with its output collected.
//
//   test_support::Process app({binary}, env, folder / "app.out", folder / "app.err");
//   ASSERT_TRUE(test_support::wait_until([&] { return ...; }));
//   ProgramOutput status = test_support::run_program({binary, "status"}, env);
//
// Every child is stopped (SIGTERM, then SIGKILL) and reaped when its object goes, and every wait is
// bounded. A failure to start throws std::runtime_error with the reason.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace test_support {

// What a finished program gave back. `exit_code` is -1 when it did not exit normally (killed by a
// signal, or by us after the time-out, which also sets `timed_out`).
struct ProgramOutput {
  int exit_code = -1;
  bool timed_out = false;
  std::string out;
};

// Runs `argv` (argv[0] looked up on PATH) with the current environment plus `env`, collecting its
// standard output; standard error is inherited. Killed after `timeout`.
ProgramOutput run_program(const std::vector<std::string>& argv, const Environment& env = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The current environment with `overrides` put in (replacing variables of the same name), as
// "NAME=value" entries.
std::vector<std::string> merged_environment(const Environment& overrides);

// Spawns `argv` (argv[0] looked up on PATH) with exactly the "NAME=value" entries `environment`,
// `actions` applied in the child and `attributes` (signal mask, process group) when given; throws with
// the reason on failure.
pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attributes = nullptr);

// `env` as the "NAME=value" entries of a complete environment, nothing inherited.
std::vector<std::string> exact_environment(const Environment& env);

// A pipe whose ends are close-on-exec and never fds 0-9, so a dup2 onto a low number in the child
// always makes a fresh, inheritable copy.
void make_pipe(int fds[2]);

// Milliseconds left until `deadline` for poll(2); 0 once it has passed.
int remaining_ms(std::chrono::steady_clock::time_point deadline);

// A child with exactly the environment `env` (nothing inherited), standard input from /dev/null,
// standard output and error appended to the two files. `extra_fd`, when not -1, becomes its fd 3.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const Environment& env, const std::filesystem::path& out,
          const std::filesystem::path& err, int extra_fd = -1);
  // Takes charge of a child already started by other means.
  explicit Process(pid_t pid) : pid_(pid) {}
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // How it ended, for a failure message: "exit code N", "signal NAME", or "still running".
  std::string how_it_ended();
  // The exit code once it has exited (-1 when a signal ended it); none while it runs.
  std::optional<int> poll_exit();
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // The signal that ended it, once one has.
  std::optional<int> end_signal() {
    poll_exit();
    return signal_;
  }
  // False once the process has ended (it is reaped then).
  bool running() { return !poll_exit(); }
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
  std::optional<int> signal_;
};

// A helper of a test (a stand-in service, say): the test's own environment plus `env`, standard
// input and output on /dev/null, standard error inherited.
class ChildProcess : public Process {
 public:
  ChildProcess(const std::vector<std::string>& argv, const Environment& env = {});
  explicit ChildProcess(pid_t pid) : Process(pid) {}
};

}  // namespace test_support
