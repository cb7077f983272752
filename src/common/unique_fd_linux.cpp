/*
 * Closes owned descriptors on reset, move-assignment and checked close; -1 marks an owner holding
 * nothing.
 */
#include "common/unique_fd.h"

#include <cerrno>

#include <unistd.h>

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // The self-check keeps a self-move from closing the descriptor it keeps.
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int UniqueFd::close_checked() {
  const int fd = release();
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}
