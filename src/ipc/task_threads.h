// The threads that answer the control channel's requests once their line is in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>

namespace ipc {

// A thread that is done waits a while for the next task instead of ending: a burst of clients then
// costs a few threads made, not one each. Without a bound, every task has a thread to itself at
// once (a slow request holds up nobody else); with one, tasks beyond it wait their turn in order.
// An instance is never destroyed while its threads run: the server never destroys its own.
class ConnectionThreads {
 public:
  explicit ConnectionThreads(std::size_t max_threads = std::numeric_limits<std::size_t>::max())
      : max_threads_(max_threads) {}
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Runs `task` on a waiting thread, or on a new one when none waits and the bound allows, or
  // queues it for the next thread that is done; false when no thread could be made for it.
  bool run(std::function<void()> task);

 private:
  // How long a thread that is done waits for the next task before it ends.
  static constexpr std::chrono::seconds kKeep{10};

  void work(std::function<void()> task);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queued_;
  const std::size_t max_threads_;
  std::size_t threads_ = 0;  // made and not ended
  std::size_t waiting_ = 0;
};

}  // namespace ipc
