#include "controller/awake_holder.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "power/thread_name.h"

namespace controller {
namespace {

constexpr const char* kAppName = "Vigilwright";
constexpr const char* kAppReverseDomain = "brackenfold.vigilwright";

// Sends a report, ignoring a starter that has gone.
void report(ResultSender& result, Result<power::Holding> outcome) {
  try {
    result.set_value(std::move(outcome));
  } catch (const std::future_error&) {
  }
}

}  // namespace

void awake_thread(ResultSender result, StopReceiver stop, std::string reason, bool display,
                  power::ExecutionStateBackend& backend) {
  power::PowerRequestOptions options;
  options.reason = std::move(reason);
  options.app_name = kAppName;
  options.app_reverse_domain = kAppReverseDomain;
  options.display = display;
  options.idle = true;
  options.sleep = true;

  auto request = power::PowerRequest::create(std::move(options), backend);
  if (!request) {
    report(result, fail(fmt::format("Could not keep the computer awake: {}", request.error().text())));
    return;
  }
  report(result, request->holding());
  // Nothing is ever sent: the wait ends when the holder drops its sender, whatever it returns.
  stop.wait();
  // `request` goes out of scope here, restoring the previous state on this thread.
}

AwakeHolder::AwakeHolder(StopSender stop, std::thread thread, power::Holding holding)
    : stop_(std::move(stop)), thread_(std::move(thread)), holding_(std::move(holding)) {}

Result<AwakeHolder> AwakeHolder::start(bool display, std::string reason, power::ExecutionStateBackend& backend) {
  ResultSender result_sender;
  ResultReceiver result_receiver = result_sender.get_future();
  StopSender stop_sender;
  StopReceiver stop_receiver = stop_sender.get_future();

  std::thread thread;
  try {
    thread = std::thread([result = std::move(result_sender), stop = std::move(stop_receiver),
                          reason = std::move(reason), display, &backend]() mutable {
      power::set_current_thread_name(kKeepAwakeThreadName);
      // A failure of the body must not take the process down: before the report it closes the
      // result channel (the starter sees an early end), after it nobody is told.
      try {
        awake_thread(std::move(result), std::move(stop), std::move(reason), display, backend);
      } catch (...) {
      }
    });
  } catch (const std::system_error& error) {
    return fail(fmt::format("Could not keep the computer awake: {}", error.code().message()));
  }

  Result<power::Holding> outcome = power::Holding{};
  try {
    outcome = result_receiver.get();
  } catch (const std::future_error&) {
    // The thread ended (or is ending) without a report; it owns nothing of ours, so it is let go.
    thread.detach();
    return fail("Could not keep the computer awake.");
  }
  if (!outcome) {
    // The thread ends by itself after reporting a failure.
    thread.join();
    return std::move(outcome).failure();
  }
  return AwakeHolder(std::move(stop_sender), std::move(thread), std::move(outcome).value());
}

AwakeHolder::AwakeHolder(AwakeHolder&& other) noexcept
    : stop_(std::exchange(other.stop_, std::nullopt)),
      thread_(std::exchange(other.thread_, std::nullopt)),
      holding_(std::move(other.holding_)) {}

AwakeHolder& AwakeHolder::operator=(AwakeHolder&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    stop_ = std::exchange(other.stop_, std::nullopt);
    thread_ = std::exchange(other.thread_, std::nullopt);
    holding_ = std::move(other.holding_);
  }
  return *this;
}

AwakeHolder::~AwakeHolder() { stop_and_join(); }

void AwakeHolder::stop_and_join() noexcept {
  // Dropping the sender wakes the thread, which restores its state and ends.
  stop_.reset();
  if (thread_) {
    if (thread_->joinable()) thread_->join();
    thread_.reset();
  }
}

}  // namespace controller
