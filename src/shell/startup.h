// The tray application's start-up and exit.
//
// run_application is what `vigilwright` without arguments runs:
//   1. one instance per user: an exclusive lock on brackenfold.vigilwright.lock in the runtime
//      folder; a second start finds it held, changes nothing and ends with code 0, saying so on
//      standard output, and in a notification when that is no terminal (started from the
//      applications menu) and no command line launched it;
//   2. the display (GTK, preferring X11 so that the hotkey grab works under XWayland too); without
//      one a one-line error and code 1;
//   3. logging at Info to standard output and to
//      $XDG_STATE_HOME/brackenfold.vigilwright/logs/vigilwright.log;
//   4. the Controller from settings.json, the popover window, then the set-up: the control token and
//      socket (failures end start-up), the battery and start-at-login flags, the tray icon (where
//      no tray host appears within a few seconds, one notification says so), the PATH-link and skill threads, the update state, the hotkey and "Turn on at app launch"
//      (failures logged as warnings), the control channel's accept thread and the status ticker;
//   5. the GTK main loop until quit (or SIGTERM/SIGINT/SIGHUP), then the exit: the session ends and
//      every held command is released, without publishing, and the socket and the lock file that
//      this run made are removed.
// First of all, the children that an earlier image of this process left (a relaunch after an
// update keeps the process and so the old image's WebKit processes) are reaped as they end.
// Before the Controller reads settings.json, the temporary files that interrupted atomic writes
// left in the data folder (a run that was killed mid-write) are removed.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "common/result.h"

namespace shell {

// Runs the tray application until it ends; the process's exit code. Never returns normally once
// the application has started: the process ends from inside, so that the threads still serving
// connections are not torn down under them.
int run_application();

// The log file: $XDG_STATE_HOME (when absolute, else ~/.local/state) joined with
// brackenfold.vigilwright/logs/vigilwright.log; none without a home folder.
std::optional<std::filesystem::path> log_file_path();

// Holds the per-user single-instance lock for the life of the object.
class InstanceLock {
 public:
  enum class State { Acquired, HeldByAnother };
  // Locks brackenfold.vigilwright.lock in the runtime folder (created 0700 when missing). The error
  // is a sentence for the person.
  static Result<InstanceLock> acquire();
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

  State state() const { return state_; }

  // At an orderly exit: removes the lock file while the lock is still held (the lock itself goes
  // with the process), and only while the path still names the file that was locked (same device
  // and inode); anything put there since is left alone. A start that opened the old file meanwhile sees, once it holds the lock, that
  // the file is gone and tries again with a new one, so two instances never both hold "the" lock.
  void remove_file();

 private:
  InstanceLock(int fd, State state, std::filesystem::path path)
      : fd_(fd), state_(state), path_(std::move(path)) {}
  int fd_ = -1;
  State state_;
  std::filesystem::path path_;
};

}  // namespace shell
