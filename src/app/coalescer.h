// Publishing many changes as one: the tray and the page show a state, not a history, so a burst of
// changes (a build tool registering a thousand wrapped commands at once) is shown once per frame
// with the state as it is then, instead of once per change.
//
// request() says "something changed"; the first request after a flush asks the scheduler to run
// run() at once, or at the end of the frame that the last flush began; every request until then
// rides on that one run. run() clears the request before it flushes, and the flush reads the state
// itself, so a change made while a flush is under way asks for another one: nothing is lost and the
// last state shown is the current one.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace app {

class Coalescer {
 public:
  using Clock = std::chrono::steady_clock;
  // Asks for run() to be called once `delay` has passed (zero: as soon as possible). Called without
  // the coalescer's lock; run() may come on any thread, also before schedule returns.
  using Schedule = std::function<void(std::chrono::milliseconds delay)>;

  // The frame: no two flushes begin closer together than this.
  static constexpr std::chrono::milliseconds kFrame{16};

  Coalescer(Schedule schedule, std::function<void()> flush, std::function<Clock::time_point()> clock = {},
            std::chrono::milliseconds frame = kFrame);
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  // Something changed; any thread.
  void request();
  // The scheduled run: flushes once when a request is waiting, else does nothing.
  void run();

 private:
  Schedule schedule_;
  std::function<void()> flush_;
  std::function<Clock::time_point()> clock_;
  const std::chrono::milliseconds frame_;
  std::mutex mutex_;
  // Held across a flush, so that flushes that overlap (run() called on several threads) show
  // their states in the order they read them.
  std::mutex flushing_;
  bool requested_ = false;
  std::optional<Clock::time_point> last_flush_;
};

}  // namespace app
