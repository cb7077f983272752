#include "updater/installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/os_error.h"
#include "ipc/socket.h"

extern char** environ;

namespace fs = std::filesystem;

namespace updater {
namespace {

// Every descriptor above the standard streams: close-on-exec, so the new image inherits none of
// them (and no lock or socket of ours stays held by it).
void mark_descriptors_close_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 lack the flag: walk the descriptor table instead.
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return;
  const int own = ::dirfd(folder);
  while (dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(folder);
}

}  // namespace

Result<fs::path> running_executable() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail(fmt::format("Could not find the running program: {}", error.message()));
  std::string text = path.string();
  constexpr std::string_view deleted = " (deleted)";
  if (text.size() > deleted.size() && text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0)
    text.resize(text.size() - deleted.size());
  return fs::path(text);
}

Result<void> exec_program(const fs::path& program) {
  if (auto logger = spdlog::default_logger()) logger->flush();
  mark_descriptors_close_on_exec();
  // The new image is the tray application started afresh: no signal of it starts blocked because
  // the thread that relaunches had it blocked.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  const std::string path = program.string();
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  // The new image starts with the session's limit of open descriptors and raises it itself; the
  // limit this image raised would otherwise become the "session's" limit that its children get.
  ipc::restore_open_file_limit();
  ::execve(path.c_str(), argv, environ);
  const int code = errno;
  ipc::raise_open_file_limit();
  return fail(fmt::format("Could not start the new version {}: {}", path, os_error_text(code)));
}

ExecutableInstaller::ExecutableInstaller(fs::path executable, Launcher launch)
    : executable_(std::move(executable)), launch_(std::move(launch)) {}

Result<fs::path> ExecutableInstaller::target() const {
  if (!executable_.empty()) return executable_;
  return running_executable();
}

Result<void> ExecutableInstaller::replace(const DownloadFile& build) {
  // A signed file that is not a program (an archive, a package) must not take the program's place:
  // the next start would fail and nothing could update it again.
  std::uint8_t header[4] = {};
  auto read = build.read_at(0, header);
  if (!read) return fail(fmt::format("Could not read the update: {}", read.error()));
  if (*read < 4 || header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F')
    return fail("The update is not a program for this system (it has no ELF header); it was not installed.");
  auto executable = target();
  if (!executable) return executable.failure();
  const fs::path folder = executable->parent_path();

  std::string pattern = (folder / fmt::format(".{}.update-XXXXXX", executable->filename().string())).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("Could not write the update into {}: {}", folder.string(), os_error_text(errno)));
  const auto give_up = [&](const char* step) {
    const int error = errno;
    ::close(fd);
    ::unlink(pattern.c_str());
    return fail(fmt::format("Could not {} the update in {}: {}", step, folder.string(), os_error_text(error)));
  };
  if (auto copied = build.copy_to(fd); !copied) {
    ::close(fd);
    ::unlink(pattern.c_str());
    return fail(fmt::format("Could not write the update in {}: {}", folder.string(), copied.error()));
  }
  if (::fchmod(fd, 0755) != 0) return give_up("make executable");
  if (::fsync(fd) != 0) return give_up("write");
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(pattern.c_str());
    return fail(fmt::format("Could not write the update in {}: {}", folder.string(), os_error_text(error)));
  }
  if (::rename(pattern.c_str(), executable->c_str()) != 0) {
    const int error = errno;
    ::unlink(pattern.c_str());
    return fail(fmt::format("Could not replace {}: {}", executable->string(), os_error_text(error)));
  }
  // The rename itself reaches the disk with the folder's entry.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return success();
}

Result<void> ExecutableInstaller::relaunch() {
  auto executable = target();
  if (!executable) return executable.failure();
  if (launch_) return launch_(*executable);
  return exec_program(*executable);
}

}  // namespace updater
