// Bounded waits for tests: every deadline here is generous and never part of a verdict.
//
// wait_until polls for a condition that another process or thread brings about; without_hanging
// runs a call that must not hang (a read of a planted FIFO, say) and turns a hang into a failure.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

namespace test_support {

// Polls `done` every 50 ms until it is true or `limit` has passed; its last answer.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A call that is still blocked when this deadline passes cannot be cancelled, so the test process
// ends there with a message naming the case; one that returns, however slowly, is judged on what it
// returned.
inline constexpr std::chrono::seconds kHangDeadline{60};

template <typename Call>
auto without_hanging(const std::string& what, Call call) {
  auto running = std::async(std::launch::async, std::move(call));
  if (running.wait_for(kHangDeadline) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s is still blocked after %lld s\n", what.c_str(),
                 static_cast<long long>(kHangDeadline.count()));
    std::fflush(stderr);
    std::_Exit(1);  // the blocked thread cannot be joined, so the future's destructor would wait for ever
  }
  return running.get();
}

}  // namespace test_support
