#include "ipc/launch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace ipc {

LaunchReport LaunchReport::take() {
  struct stat report {}, error {};
  if (::fstat(launch_report_fd, &report) != 0 || ::fstat(STDERR_FILENO, &error) != 0) return {};
  if (!S_ISSOCK(report.st_mode) || report.st_dev != error.st_dev || report.st_ino != error.st_ino) return {};
  // Nothing this process starts may hold the command line's end open.
  if (::fcntl(launch_report_fd, F_SETFD, FD_CLOEXEC) != 0) return {};
  return LaunchReport(launch_report_fd);
}

LaunchReport::LaunchReport(LaunchReport&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), stderr_attached_(other.stderr_attached_) {}

LaunchReport& LaunchReport::operator=(LaunchReport&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    stderr_attached_ = other.stderr_attached_;
  }
  return *this;
}

LaunchReport::~LaunchReport() { close(); }

void LaunchReport::detach_standard_error() {
  if (fd_ < 0 || !stderr_attached_) return;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, STDERR_FILENO);  // dup2 clears close-on-exec on the copy
  ::close(null);
  stderr_attached_ = false;
}

void LaunchReport::send(std::string_view line) {
  if (fd_ < 0) return;
  std::string text(line);
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    // MSG_NOSIGNAL: a command line that has gone is no reason for this process to end.
    const ssize_t sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void LaunchReport::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace ipc
