// The keep-awake holder: a power request held on a thread of its own.
//
// A power request belongs to the thread that made it, so every request lives on a dedicated
// "keep-awake" thread: it makes the request, reports once whether that worked, waits until its
// holder goes away, restores its previous state and ends. The owner (the controller's session, or the
// command line's wrapped mode) only starts and destroys holders; it never talks to the thread.
//
// To replace a holder, start the new one first and destroy the old one afterwards: a request is then
// in force throughout the change.
#pragma once

#include <future>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"
#include "power/power.h"

namespace controller {

inline constexpr const char* kKeepAwakeThreadName = "keep-awake";

// The result channel: at most one report from the thread, success (with what holds the request) or
// an error text. A sender destroyed without a report closes the channel.
using ResultSender = std::promise<Result<power::Holding>>;
using ResultReceiver = std::future<Result<power::Holding>>;

// The stop channel: it carries nothing; its one event is that the sending end goes away.
using StopSender = std::promise<void>;
using StopReceiver = std::future<void>;

class AwakeHolder {
 public:
  // Spawns the keep-awake thread, which requests system required and away mode, plus display
  // required when `display` is set, with `reason` as the reason. Blocks until the thread has
  // reported; returns the holder once the request is in force, or the error text:
  // "Could not keep the computer awake: {}" (spawn failure, or the request's "system: ..." text), or
  // "Could not keep the computer awake." when the thread ended without reporting.
  static Result<AwakeHolder> start(bool display, std::string reason,
                                   power::ExecutionStateBackend& backend = power::system_backend());

  AwakeHolder(AwakeHolder&& other) noexcept;
  // Stops and joins the thread this holder had, then takes over the other's.
  AwakeHolder& operator=(AwakeHolder&& other) noexcept;
  AwakeHolder(const AwakeHolder&) = delete;
  AwakeHolder& operator=(const AwakeHolder&) = delete;
  // Stops the thread and waits until it has restored its previous state and ended.
  ~AwakeHolder();

  // What keeps the request in force, as its thread reported it.
  const power::Holding& holding() const { return holding_; }

 private:
  AwakeHolder(StopSender stop, std::thread thread, power::Holding holding);
  void stop_and_join() noexcept;

  std::optional<StopSender> stop_;
  std::optional<std::thread> thread_;
  power::Holding holding_;
};

// The body of the keep-awake thread: makes the request (system required and away mode always,
// display required by `display`), reports the outcome on `result`, and on success holds the request
// until `stop`'s sender goes away, then restores the previous state on this same thread.
void awake_thread(ResultSender result, StopReceiver stop, std::string reason, bool display,
                  power::ExecutionStateBackend& backend = power::system_backend());

}  // namespace controller
