// Runs a call that must not hang (a read of a planted FIFO, say) and turns a hang into a failure.
//
// The deadline is generous and never part of a verdict: a call that returns, however slowly, is
// judged on what it returned. One that is still blocked when the deadline passes cannot be
// cancelled, so the test process ends there with a message naming the case.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <utility>

namespace test_support {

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
