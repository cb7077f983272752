#include "ipc/input_watch.h"

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/epoll.h>
#include <unistd.h>

#include "common/os_error.h"

namespace ipc {

IoResult<std::shared_ptr<InputWatch>> InputWatch::start() {
  const int handle = ::epoll_create1(EPOLL_CLOEXEC);
  if (handle < 0) return io_fail(os_error_text(errno));
  std::shared_ptr<InputWatch> watch(new InputWatch(handle));
  try {
    // The thread keeps the watch alive: it never ends.
    std::thread([watch] { watch->run(); }).detach();
  } catch (const std::system_error&) {
    return io_fail("failed to spawn thread");
  }
  return watch;
}

InputWatch::~InputWatch() { ::close(handle_); }

IoResult<void> InputWatch::add(ConnectionPtr connection, Ready ready) {
  const int fd = connection->handle_;
  std::lock_guard lock(mutex_);
  // In the table before the descriptor is watched: its first input may come at once.
  watched_[fd] = Entry{std::move(connection), std::move(ready)};
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.fd = fd;
  if (::epoll_ctl(handle_, EPOLL_CTL_ADD, fd, &event) != 0) {
    const int error = errno;
    watched_.erase(fd);
    return io_fail(os_error_text(error));
  }
  return {};
}

void InputWatch::run() {
  epoll_event events[256];
  for (;;) {
    const int count = ::epoll_wait(handle_, events, 256, -1);
    if (count < 0) continue;  // EINTR; nothing else can fail on a valid descriptor
    for (int i = 0; i < count; ++i) {
      const int fd = events[i].data.fd;
      Ready* ready = nullptr;
      {
        std::lock_guard lock(mutex_);
        auto found = watched_.find(fd);
        if (found == watched_.end()) continue;
        // Only this thread erases entries, and std::map keeps the others where they are: the
        // pointer stays good while the lock is let go for the call.
        ready = &found->second.ready;
      }
      if ((*ready)()) continue;
      Entry gone;
      {
        std::lock_guard lock(mutex_);
        auto found = watched_.find(fd);
        ::epoll_ctl(handle_, EPOLL_CTL_DEL, fd, nullptr);
        gone = std::move(found->second);
        watched_.erase(found);
      }
      // Dropped outside the lock: the last share closes the connection.
    }
  }
}

}  // namespace ipc
