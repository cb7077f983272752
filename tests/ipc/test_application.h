// A small application for the control channel's tests: the real Controller (with a recording
// power backend) behind one mutex, doing what the real application does with each request, minus
// the desktop. It records what the server asked of it and lets a test hold a reply back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controller/controller.h"
#include "ipc/application.h"
#include "ipc/request.h"
#include "ipc/wire.h"
#include "power/recording_backend.h"
#include "usage/store.h"

namespace test_support {

class TestApplication : public ipc::Application {
 public:
  struct Finished {
    std::uint32_t id;
    std::optional<ipc::Outcome> outcome;
  };

  TestApplication() : controller_(controller::Controller::Options{&backend_, {}, {}}) {}

  Result<ipc::Applied> apply_command(const ipc::Request& request) override {
    Result<controller::Status> result = apply_locked(request);
    record([&] { applied_.push_back(std::string(request.tag())); });
    if (before_reply) before_reply();
    if (!result) return std::move(result).failure();
    return ipc::Applied{std::move(*result), std::nullopt};
  }

  void quit() override {
    {
      std::lock_guard lock(controller_mutex_);
      controller_.turn_off();
    }
    record([&] { ++quits_; });
  }

  bool usage_sharing() override {
    std::lock_guard lock(controller_mutex_);
    return controller_.settings.share_usage;
  }

  std::pair<std::uint32_t, controller::Status> start_hold(std::string name, std::string cwd, std::uint32_t pid,
                                                          ipc::ReleaseCallback release) override {
    std::pair<std::uint32_t, controller::Status> result;
    {
      std::lock_guard lock(controller_mutex_);
      std::uint32_t id = controller_.add_command(std::move(name), std::move(cwd), pid, std::move(release));
      usage::record(controller_.settings.share_usage, "wrapped_command");
      result = {id, controller_.status_listing(id)};
    }
    if (after_hold_registered) after_hold_registered();
    if (before_reply) before_reply();
    return result;
  }

  void finish_hold(std::uint32_t id, std::optional<ipc::Outcome> outcome) override {
    {
      std::lock_guard lock(controller_mutex_);
      controller_.remove_command(id);
    }
    record([&] { finished_.push_back({id, std::move(outcome)}); });
  }

  // ---- For the tests ------------------------------------------------------------------------------

  // Called after a request was applied or a hold registered, before the server writes the reply.
  std::function<void()> before_reply;
  // Called after a hold is registered (before before_reply).
  std::function<void()> after_hold_registered;

  // Turns the session off as the tray or the page would: held commands are released.
  bool turn_off() {
    std::lock_guard lock(controller_mutex_);
    return controller_.turn_off();
  }

  controller::Status status() {
    std::lock_guard lock(controller_mutex_);
    return controller_.status();
  }

  void set_sharing(bool on) {
    std::lock_guard lock(controller_mutex_);
    controller_.settings.share_usage = on;
  }

  std::vector<std::string> applied() {
    std::lock_guard lock(record_mutex_);
    return applied_;
  }
  int quits() {
    std::lock_guard lock(record_mutex_);
    return quits_;
  }
  std::vector<Finished> finished() {
    std::lock_guard lock(record_mutex_);
    return finished_;
  }

  // Waits until `count` holds were finished (or a generous bound passes) and returns them all.
  std::vector<Finished> wait_finished(std::size_t count) {
    std::unique_lock lock(record_mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return finished_.size() >= count; });
    return finished_;
  }
  // Waits until `count` quits were asked for.
  int wait_quits(int count) {
    std::unique_lock lock(record_mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return quits_ >= count; });
    return quits_;
  }

  RecordingBackend& backend() { return backend_; }

 private:
  Result<controller::Status> apply_locked(const ipc::Request& request) {
    std::lock_guard lock(controller_mutex_);
    Result<void> done;
    if (auto on = request.get_if<ipc::Request::On>()) {
      std::optional<std::uint32_t> seconds;
      if (on->length.kind == ipc::Length::Kind::Default) seconds = controller_.settings.default_seconds;
      if (on->length.kind == ipc::Length::Kind::Seconds) seconds = on->length.seconds;
      done = controller_.turn_on(seconds);
    } else if (request.is<ipc::Request::Off>()) {
      controller_.turn_off();
    } else if (request.is<ipc::Request::Toggle>()) {
      if (controller_.session || !controller_.commands.empty())
        controller_.turn_off();
      else
        done = controller_.turn_on(controller_.settings.default_seconds);
    } else if (auto extend = request.get_if<ipc::Request::Extend>()) {
      done = controller_.extend(extend->seconds);
    } else if (auto set = request.get_if<ipc::Request::Set>()) {
      done = controller_.set(set->key, set->value);
    }
    if (!done) return done.failure();
    return controller_.status();
  }

  template <typename F>
  void record(F change) {
    {
      std::lock_guard lock(record_mutex_);
      change();
    }
    changed_.notify_all();
  }

  RecordingBackend backend_;
  std::mutex controller_mutex_;
  controller::Controller controller_;

  std::mutex record_mutex_;
  std::condition_variable changed_;
  std::vector<std::string> applied_;
  int quits_ = 0;
  std::vector<Finished> finished_;
};

}  // namespace test_support
