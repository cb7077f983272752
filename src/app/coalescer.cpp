#include "app/coalescer.h"

#include <utility>

namespace app {

Coalescer::Coalescer(Schedule schedule, std::function<void()> flush, std::function<Clock::time_point()> clock,
                     std::chrono::milliseconds frame)
    : schedule_(std::move(schedule)),
      flush_(std::move(flush)),
      clock_(clock ? std::move(clock) : std::function<Clock::time_point()>([] { return Clock::now(); })),
      frame_(frame) {}

void Coalescer::request() {
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mutex_);
    if (requested_) return;  // the run already asked for shows this change too
    requested_ = true;
    if (last_flush_) {
      const auto next = *last_flush_ + frame_;
      const auto now = clock_();
      // Rounded up: a run a little early would find the frame not over and still flush, but a
      // rounded-down zero would turn a busy burst into one flush per change again.
      if (next > now) delay = std::chrono::ceil<std::chrono::milliseconds>(next - now);
    }
  }
  schedule_(delay);
}

void Coalescer::run() {
  std::lock_guard flushing(flushing_);
  {
    std::lock_guard lock(mutex_);
    if (!requested_) return;
    // Cleared before the flush reads the state: a change from here on asks for a run of its own.
    requested_ = false;
    last_flush_ = clock_();
  }
  flush_();
}

}  // namespace app
