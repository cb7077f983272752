#include "ipc/task_threads.h"

#include <system_error>
#include <thread>
#include <utility>

namespace ipc {

bool ConnectionThreads::run(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // Every task queued is taken by a thread that waits now, so one more needs one more; at the
    // bound, the threads there are take it in turn.
    if (waiting_ > queued_.size() || threads_ >= max_threads_) {
      queued_.push_back(std::move(task));
      wake_.notify_one();
      return true;
    }
    ++threads_;
  }
  try {
    std::thread([this, task = std::move(task)]() mutable { work(std::move(task)); }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(mutex_);
    --threads_;
    return false;
  }
  return true;
}

void ConnectionThreads::work(std::function<void()> task) {
  for (;;) {
    task();
    task = nullptr;  // what the connection held goes with it, before the wait
    std::unique_lock lock(mutex_);
    ++waiting_;
    const bool more = wake_.wait_for(lock, kKeep, [&] { return !queued_.empty(); });
    --waiting_;
    if (!more) {
      --threads_;
      return;
    }
    task = std::move(queued_.front());
    queued_.pop_front();
  }
}

}  // namespace ipc
