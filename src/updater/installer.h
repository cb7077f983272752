// Where a verified update goes: on this system an update is a new build of the executable itself.
//
// The new build is copied from its download file, a piece at a time, to a temporary file in the
// folder of the running executable (so the
// rename stays on one file system), made 0755, flushed, and renamed over the executable in one step:
// the program on disk is at every moment either the old build or the new one. A running process
// keeps its old image, so the replacement is safe while we run. Relaunching then executes the new
// build in place of this process (same process id, no arguments: the tray application).
//
// The single-instance lock, the control socket and every other descriptor of the old image are
// close-on-exec, and the relaunch marks every remaining descriptor so too before it executes, so
// the new image starts with nothing but the standard streams: the lock is free for it, and it opens
// its socket afresh (the old socket file has no listener any more and is replaced).
//
// Tests give a fixture folder with a stand-in "executable" and a launcher that records the call,
// so the test binary itself is never replaced or re-executed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/result.h"
#include "updater/download_file.h"

namespace updater {

class Installer {
 public:
  virtual ~Installer() = default;
  // Puts the (already verified) new build in place of the program. The error is a sentence for
  // the log.
  virtual Result<void> replace(const DownloadFile& build) = 0;
  // Starts the new build in place of this process. Returns only when that failed, or when the
  // launcher is a stand-in that does not end the process.
  virtual Result<void> relaunch() = 0;
};

// The running executable, /proc/self/exe resolved (links followed; a " (deleted)" mark that the
// kernel adds once the file was replaced is dropped, so a second installation finds the path).
Result<std::filesystem::path> running_executable();

// Executes `program` with no arguments in place of this process, after marking every descriptor
// above the standard streams close-on-exec and flushing the log. Returns only with an error.
Result<void> exec_program(const std::filesystem::path& program);

class ExecutableInstaller final : public Installer {
 public:
  using Launcher = std::function<Result<void>(const std::filesystem::path& program)>;

  // `executable`: the file to replace (empty: the running executable); `launch`: how the new build
  // is started (empty: exec_program).
  explicit ExecutableInstaller(std::filesystem::path executable = {}, Launcher launch = {});

  Result<void> replace(const DownloadFile& build) override;
  Result<void> relaunch() override;

 private:
  Result<std::filesystem::path> target() const;

  std::filesystem::path executable_;
  Launcher launch_;
};

}  // namespace updater
