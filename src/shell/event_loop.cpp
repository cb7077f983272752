#include "shell/event_loop.h"

#include <gtk/gtk.h>

#include <memory>

namespace shell {

struct EventLoop::Pending {
  EventLoop* loop;
  std::function<void()> task;
  bool done = false;
};

EventLoop::EventLoop() : loop_thread_(std::this_thread::get_id()) {}

int EventLoop::dispatch(void* data) {
  auto* pending = static_cast<std::shared_ptr<Pending>*>(data);
  EventLoop& loop = *(*pending)->loop;
  bool ended = false;
  {
    std::lock_guard lock(loop.mutex_);
    ended = loop.ended_;
  }
  // Only the loop thread sets ended_, and this runs on it: nothing can end the loop mid-task.
  if (!ended && (*pending)->task) (*pending)->task();
  {
    std::lock_guard lock(loop.mutex_);
    (*pending)->done = true;
  }
  loop.done_.notify_all();
  return G_SOURCE_REMOVE;
}

void EventLoop::run_and_wait(const std::function<void()>& task) {
  if (on_loop_thread()) {
    if (!ended()) task();
    return;
  }
  auto pending = std::make_shared<Pending>(Pending{this, task});
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
  }
  // Always through an idle source: g_main_context_invoke would run the task right here, on the
  // wrong thread, whenever the loop is not iterating at that moment (before it starts).
  g_idle_add_full(G_PRIORITY_DEFAULT, &EventLoop::dispatch, new std::shared_ptr<Pending>(pending),
                  [](void* data) { delete static_cast<std::shared_ptr<Pending>*>(data); });
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return pending->done || ended_; });
}

void EventLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
  }
  auto pending = std::make_shared<Pending>(Pending{this, std::move(task)});
  // An idle source even on the loop thread: the task runs after the handler that posted it has
  // returned (a menu choice must not rebuild the menu from inside that menu's own signal).
  g_idle_add_full(G_PRIORITY_DEFAULT, &EventLoop::dispatch, new std::shared_ptr<Pending>(pending),
                  [](void* data) { delete static_cast<std::shared_ptr<Pending>*>(data); });
}

int EventLoop::run() {
  std::unique_lock lock(mutex_);
  if (!quit_asked_ && !ended_) {
    lock.unlock();
    gtk_main();
    lock.lock();
  }
  ended_ = true;
  const int code = exit_code_;
  lock.unlock();
  done_.notify_all();
  return code;
}

void EventLoop::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (quit_asked_) return;
    quit_asked_ = true;
    exit_code_ = code;
  }
  // gtk_main_quit belongs on the loop thread; queued before gtk_main starts, it ends it at once.
  g_idle_add(
      [](void*) -> int {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

bool EventLoop::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace shell
