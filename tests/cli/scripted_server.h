// A stand-in for the running application on the real control socket: it answers each request line
// with a scripted reply line (or closes without one), records what it received, and hands hold
// connections to the test, which can then send the release line and read the report.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/line.h"
#include "ipc/socket.h"
#include "runner.h"
#include "support/temp_dir.h"

namespace cli_test {

inline constexpr const char* kToken = "0b1e6f3c-7f55-4a3e-9d0e-2a9c1c3e5b7d";

// A connection whose request was a hold and was answered: the test plays the application's side.
struct HeldClient {
  ipc::ConnectionPtr connection;
  std::unique_ptr<ipc::LineReader> reader;
  std::string request;

  void send_release() { (void)ipc::write_line(*connection, "{\"event\":\"release\"}"); }
  // The next line from the client without its line feed; none at the end of the input.
  std::optional<std::string> read_line() {
    auto line = reader->read_line();
    if (!line.ok() || !*line) return std::nullopt;
    std::string text = **line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
};

class ScriptedServer {
 public:
  // The reply line (without "\n") for a request line; none: close without replying.
  using Script = std::function<std::optional<std::string>(const std::string& request)>;

  ScriptedServer(const Sandbox& sandbox, Script script) : script_(std::move(script)) {
    test_support::write_file(sandbox.config() / "brackenfold.vigilwright" / "ctl.token", std::string(kToken) + "\n");
    path_ = sandbox.runtime() / std::string(ipc::socket_name);
    auto listener = ipc::listen_at(path_);
    if (!listener) throw std::runtime_error("listen failed: " + listener.error().message);
    listener_.emplace(std::move(*listener));
    thread_ = std::thread([this] { serve(); });
  }

  ~ScriptedServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    // Wake the accept with a connection of our own.
    (void)ipc::connect_to(path_);
    thread_.join();
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // The next hold connection, waiting a bounded time for it.
  std::optional<HeldClient> next_hold(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !holds_.empty(); })) return std::nullopt;
    HeldClient held = std::move(holds_.front());
    holds_.pop_front();
    return held;
  }

 private:
  void serve() {
    while (true) {
      auto connection = listener_->accept();
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      if (!connection) continue;
      auto reader = std::make_unique<ipc::LineReader>(*connection);
      auto line = reader->read_line();
      if (!line.ok() || !*line) continue;
      std::string request = **line;
      if (!request.empty() && request.back() == '\n') request.pop_back();
      const std::optional<std::string> reply = script_(request);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (!reply) continue;  // the connection closes here
      (void)ipc::write_line(**connection, *reply);
      if (request.find("\"cmd\":\"hold\"") != std::string::npos) {
        std::lock_guard lock(mutex_);
        holds_.push_back(HeldClient{*connection, std::move(reader), request});
        changed_.notify_all();
      }
    }
  }

  Script script_;
  std::filesystem::path path_;
  std::optional<ipc::Listener> listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<std::string> requests_;
  std::deque<HeldClient> holds_;
};

}  // namespace cli_test
