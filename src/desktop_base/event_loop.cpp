#include "desktop_base/event_loop.h"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace shell {

struct EventLoop::Pending {
  EventLoop* loop;
  std::function<void()> task;
  GSource* source = nullptr;
  bool done = false;
};

EventLoop::EventLoop() : loop_thread_(std::this_thread::get_id()), loop_(g_main_loop_new(nullptr, FALSE)) {}

EventLoop::~EventLoop() {
  drop_queued();
  g_main_loop_unref(loop_);
}

int EventLoop::dispatch(void* data) {
  const std::shared_ptr<Pending> pending = *static_cast<std::shared_ptr<Pending>*>(data);
  EventLoop& loop = *pending->loop;
  bool ended = false;
  {
    std::lock_guard lock(loop.mutex_);
    ended = loop.ended_;
    auto& queued = loop.queued_;
    queued.erase(std::remove(queued.begin(), queued.end(), pending->source), queued.end());
  }
  // Only the loop thread sets ended_, and this runs on it: nothing can end the loop mid-task.
  if (!ended && pending->task) pending->task();
  {
    std::lock_guard lock(loop.mutex_);
    pending->done = true;
  }
  loop.done_.notify_all();
  g_source_unref(pending->source);
  return G_SOURCE_REMOVE;
}

std::shared_ptr<EventLoop::Pending> EventLoop::queue(std::function<void()> task, std::chrono::milliseconds delay) {
  auto pending = std::make_shared<Pending>(Pending{this, std::move(task)});
  // Always through an idle source of the default context, even from the loop thread: a task posted
  // there runs after the handler that posted it has returned (a menu choice must not rebuild the
  // menu from inside that menu's own signal), and g_main_context_invoke would run work right on
  // the asking thread whenever the loop is not iterating at that moment (before it starts).
  GSource* source = delay.count() > 0 ? g_timeout_source_new(static_cast<guint>(delay.count())) : g_idle_source_new();
  pending->source = source;
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &EventLoop::dispatch, new std::shared_ptr<Pending>(pending),
                        [](void* data) { delete static_cast<std::shared_ptr<Pending>*>(data); });
  // Recorded and attached under the lock, so that an end of the loop finds every source still
  // queued, and never one that is recorded but not yet attached: the end's drop_queued() lets go of
  // the recorded reference, and a source that was not attached by then would be freed under the
  // attach that follows (a thread posting just as the application quits).
  std::lock_guard lock(mutex_);
  if (ended_) {
    g_source_unref(source);
    return nullptr;
  }
  queued_.push_back(source);
  g_source_attach(source, nullptr);
  return pending;
}

void EventLoop::drop_queued() {
  std::vector<GSource*> queued;
  {
    std::lock_guard lock(mutex_);
    queued.swap(queued_);
  }
  // Work that never ran must not run later in a loop of somebody else (or after this object is
  // gone): its sources are taken out of the context.
  for (GSource* source : queued) {
    g_source_destroy(source);
    g_source_unref(source);
  }
}

void EventLoop::run_and_wait(const std::function<void()>& task) {
  if (on_loop_thread()) {
    if (!ended()) task();
    return;
  }
  auto pending = queue(task);
  if (!pending) return;
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return pending->done || ended_; });
}

void EventLoop::post(std::function<void()> task) { queue(std::move(task)); }

void EventLoop::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  queue(std::move(task), delay);
}

int EventLoop::run() {
  std::unique_lock lock(mutex_);
  if (!quit_asked_ && !ended_) {
    lock.unlock();
    g_main_loop_run(loop_);
    lock.lock();
  }
  ended_ = true;
  const int code = exit_code_;
  lock.unlock();
  done_.notify_all();
  drop_queued();
  return code;
}

void EventLoop::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (quit_asked_) return;
    quit_asked_ = true;
    exit_code_ = code;
  }
  // Through the loop itself: asked before the loop runs, the loop ends as soon as it starts.
  queue([this] { g_main_loop_quit(loop_); });
}

bool EventLoop::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace shell
