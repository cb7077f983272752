// A recording stand-in for the per-thread execution state, for tests of the power request and of
// everything that holds one (the keep-awake holder, the controller).
//
// It keeps one state per thread, starting at ES_CONTINUOUS as the real one does, records every call
// with the calling thread, and can be told to refuse requests or to throw.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "power/power.h"
#include "power/thread_name.h"

namespace test_support {

class RecordingBackend : public power::ExecutionStateBackend {
 public:
  struct Call {
    std::thread::id thread;
    std::string thread_name;
    std::uint32_t flags = 0;
    std::string reason;
    power::StateChange result;
    // How many threads held a request (a continuous state asking for something) after the call.
    std::size_t holding_after = 0;
  };

  power::StateChange set_thread_execution_state(std::uint32_t flags, std::string_view reason) override {
    std::lock_guard lock(mutex_);
    Call call{std::this_thread::get_id(), power::current_thread_name(), flags, std::string(reason), {}, 0};
    bool asks = asks_for_something(flags);
    bool restores = (flags & power::ES_CONTINUOUS) != 0 && !asks;
    if ((asks && throw_when_asked_) || (restores && throw_when_restoring_)) {
      calls_.push_back(call);
      throw std::runtime_error("stand-in failure");
    }
    std::uint32_t& state = states_.try_emplace(call.thread, power::ES_CONTINUOUS).first->second;
    if (asks && refusing_) {
      call.result = {0, refusal_};
    } else {
      call.result.previous = state;
      if ((flags & power::ES_CONTINUOUS) != 0) state = flags;
    }
    call.holding_after = holding_locked();
    calls_.push_back(call);
    return call.result;
  }

  // Every request that asks for something fails with `error` (0 returned) until accept().
  void refuse(power::SystemError error) {
    std::lock_guard lock(mutex_);
    refusing_ = true;
    refusal_ = std::move(error);
  }
  void accept() {
    std::lock_guard lock(mutex_);
    refusing_ = false;
  }
  // Throw from requests that ask for something / from restores (a continuous state asking nothing).
  void throw_when_asked(bool on = true) {
    std::lock_guard lock(mutex_);
    throw_when_asked_ = on;
  }
  void throw_when_restoring(bool on = true) {
    std::lock_guard lock(mutex_);
    throw_when_restoring_ = on;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The state of a thread now; ES_CONTINUOUS for a thread that never called.
  std::uint32_t state_of(std::thread::id thread) const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(thread);
    return it == states_.end() ? power::ES_CONTINUOUS : it->second;
  }
  // How many threads hold a request now.
  std::size_t holding() const {
    std::lock_guard lock(mutex_);
    return holding_locked();
  }

  static bool asks_for_something(std::uint32_t flags) {
    return (flags & power::ES_CONTINUOUS) != 0 && (flags & ~power::ES_CONTINUOUS) != 0;
  }

 private:
  std::size_t holding_locked() const {
    std::size_t count = 0;
    for (const auto& [thread, state] : states_) count += asks_for_something(state) ? 1 : 0;
    return count;
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<std::thread::id, std::uint32_t> states_;
  bool refusing_ = false;
  power::SystemError refusal_;
  bool throw_when_asked_ = false;
  bool throw_when_restoring_ = false;
};

}  // namespace test_support
