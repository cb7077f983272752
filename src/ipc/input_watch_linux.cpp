#include "ipc/input_watch.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "common/os_error.h"

namespace ipc {

IoResult<std::shared_ptr<InputWatch>> InputWatch::start() {
  const int handle = ::epoll_create1(EPOLL_CLOEXEC);
  if (handle < 0) return io_fail(os_error_text(errno));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int error = errno;
    ::close(handle);
    return io_fail(os_error_text(error));
  }
  std::shared_ptr<InputWatch> watch(new InputWatch(handle, wake));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake;
  if (::epoll_ctl(handle, EPOLL_CTL_ADD, wake, &event) != 0) return io_fail(os_error_text(errno));
  try {
    // The thread keeps the watch alive: it never ends.
    std::thread([watch] { watch->run(); }).detach();
  } catch (const std::system_error&) {
    return io_fail("failed to spawn thread");
  }
  return watch;
}

InputWatch::~InputWatch() {
  ::close(wake_);
  ::close(handle_);
}

IoResult<void> InputWatch::add(ConnectionPtr connection, Ready ready, std::optional<Clock::time_point> deadline,
                               Expired expired) {
  const int fd = connection->handle_;
  std::lock_guard lock(mutex_);
  // In the table before the descriptor is watched: its first input may come at once.
  Entry& entry = watched_[fd];
  entry = Entry{std::move(connection), std::move(ready), std::move(expired), std::nullopt};
  if (deadline) entry.deadline = deadlines_.emplace(*deadline, fd);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.fd = fd;
  if (::epoll_ctl(handle_, EPOLL_CTL_ADD, fd, &event) != 0) {
    const int error = errno;
    if (entry.deadline) deadlines_.erase(*entry.deadline);
    watched_.erase(fd);
    return io_fail(os_error_text(error));
  }
  // A deadline sooner than any the thread waits for (it may wait without one): it computes its
  // wait anew.
  if (deadline && deadlines_.begin()->second == fd) {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  return {};
}

InputWatch::Entry InputWatch::remove_locked(std::map<int, Entry>::iterator found) {
  ::epoll_ctl(handle_, EPOLL_CTL_DEL, found->first, nullptr);
  Entry gone = std::move(found->second);
  if (gone.deadline) deadlines_.erase(*gone.deadline);
  watched_.erase(found);
  return gone;
}

int InputWatch::wait_limit() {
  std::lock_guard lock(mutex_);
  if (deadlines_.empty()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.begin()->first - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

void InputWatch::expire() {
  std::vector<Entry> gone;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now)
      gone.push_back(remove_locked(watched_.find(deadlines_.begin()->second)));
  }
  for (Entry& entry : gone)
    if (entry.expired) entry.expired();
  // Dropped outside the lock: the last share closes the connection.
}

void InputWatch::run() {
  epoll_event events[256];
  for (;;) {
    const int count = ::epoll_wait(handle_, events, 256, wait_limit());
    for (int i = 0; i < count; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_) {
        std::uint64_t count_of_wakes = 0;
        (void)!::read(wake_, &count_of_wakes, sizeof count_of_wakes);
        continue;
      }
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
        gone = remove_locked(watched_.find(fd));
      }
      // Dropped outside the lock: the last share closes the connection.
    }
    expire();
  }
}

}  // namespace ipc
