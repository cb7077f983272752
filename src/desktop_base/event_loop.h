// The main loop of the tray application and the way other threads get work done on it.
//
// GTK, the tray's menu objects and the key grab may only be touched on the thread that runs the
// loop. Other threads (the status ticker, control-channel connections) hand their work over and
// wait for it; once the loop has ended such work is dropped and nobody waits for it any more, so a
// thread that publishes while the program is on its way out cannot hang the exit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;

namespace shell {

class EventLoop {
 public:
  // The calling thread becomes the loop thread (the default GLib main context's owner).
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

  // Runs `task` on the loop thread and returns once it has run: at once on that thread itself,
  // otherwise when the loop gets to it. Returns without running it when the loop has ended (or
  // ends before it gets there).
  void run_and_wait(const std::function<void()>& task);

  // Queues `task` for the loop thread without waiting (also from the loop thread: it then runs
  // after the current event). Dropped when the loop has ended.
  void post(std::function<void()> task);
  // The same once `delay` has passed (a zero delay is post).
  void post_after(std::chrono::milliseconds delay, std::function<void()> task);

  // Runs the main loop (GTK's events come through the default main context) on the loop thread
  // until quit(); returns quit's code. Afterwards every waiting and later run_and_wait returns at
  // once.
  int run();

  // Ends the loop with `code`; returns at once, from any thread. The first code asked for wins.
  // Asked before run(), run() returns at once.
  void quit(int code);

  bool ended() const;

 private:
  struct Pending;
  static int dispatch(void* data);
  // Queues `task` as an idle source; null once the loop has ended.
  std::shared_ptr<Pending> queue(std::function<void()> task,
                                 std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void drop_queued();

  std::thread::id loop_thread_;
  GMainLoop* loop_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::vector<GSource*> queued_;  // sources attached and not yet run, each with a reference of ours
  bool ended_ = false;
  bool quit_asked_ = false;
  int exit_code_ = 0;
};

}  // namespace shell
