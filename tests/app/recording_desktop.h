// A desktop that records what the application asks of it, for the application's tests and the
// application-core server program.
//
// Each call is kept in memory and, when a sink is given, written at once as one JSON line:
//   {"call":"refresh_tray","status":{...}}
//   {"call":"emit","event":"status","payload":{...}}
//   {"call":"notify","title":"Time's up","body":"Your computer can sleep again."}
//   {"call":"exit","code":0}
//   {"call":"confirm_off"}
//   {"call":"open_popover"}
//   {"call":"register_hotkey","shortcut":"Ctrl+Alt+K"}
//   {"call":"set_start_at_login","enabled":true}
// The event loop is this object's own mutex: run_on_loop runs the task at once, one at a time.
// register_hotkey accepts a shortcut with a "+" and refuses one without ("Shortcut needs at least
// one modifier ..."), or every shortcut after refuse_hotkeys(); after keep_hotkey(K) it holds K
// whatever it is asked for, as a desktop that keeps keys of its own; the start-at-login state is a flag.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop.h"
#include "json/json.h"

namespace test_support {

class RecordingDesktop : public app::Desktop {
 public:
  struct Call {
    std::string call;                     // "refresh_tray", "emit", "notify", ...
    std::optional<controller::Status> status;  // refresh_tray
    std::string event, payload;           // emit
    std::string title, body;              // notify
    int code = 0;                         // exit
    std::string shortcut;                 // register_hotkey
    bool enabled = false;                 // set_start_at_login
  };

  static Call named(std::string name) {
    Call c;
    c.call = std::move(name);
    return c;
  }

  // `sink`: a descriptor to write each call to as a JSON line (-1: none).
  explicit RecordingDesktop(int sink = -1) : sink_(sink) {}

  void refresh_tray(const controller::Status& status) override {
    Call c = named("refresh_tray");
    c.status = status;
    json::Writer line;
    line.begin_object().key("call").string(c.call).key("status").raw(status.to_json()).end_object();
    record(std::move(c), std::move(line).text());
  }
  void emit(std::string_view name, const std::string& payload) override {
    Call c = named("emit");
    c.event = std::string(name);
    c.payload = payload;
    json::Writer line;
    line.begin_object().key("call").string(c.call).key("event").string(name).key("payload").raw(payload).end_object();
    record(std::move(c), std::move(line).text());
  }
  void notify(const std::string& title, const std::string& body) override {
    Call c = named("notify");
    c.title = title;
    c.body = body;
    json::Writer line;
    line.begin_object().key("call").string(c.call).key("title").string(title).key("body").string(body).end_object();
    record(std::move(c), std::move(line).text());
  }
  void run_on_loop(const std::function<void()>& task) override {
    std::lock_guard loop(loop_);
    task();
  }
  void exit(int code) override {
    Call c = named("exit");
    c.code = code;
    json::Writer line;
    line.begin_object().key("call").string(c.call).key("code").number_signed(code).end_object();
    record(std::move(c), std::move(line).text());
    end_loop(code);
  }
  void confirm_off() override { record(named("confirm_off"), R"({"call":"confirm_off"})"); }
  void open_popover() override { record(named("open_popover"), R"({"call":"open_popover"})"); }
  Result<std::string> register_hotkey(const std::string& shortcut, const std::string& given) override {
    {
      std::lock_guard lock(mutex_);
      if (refuse_hotkeys_) return fail("Could not register shortcut " + given + ": already taken");
    }
    if (shortcut.find('+') == std::string::npos)
      return fail("Shortcut needs at least one modifier (Cmd, Alt, Ctrl, Shift).");
    Call c = named("register_hotkey");
    c.shortcut = shortcut;
    json::Writer line;
    line.begin_object().key("call").string(c.call).key("shortcut").string(shortcut).end_object();
    record(std::move(c), std::move(line).text());
    std::lock_guard lock(mutex_);
    return kept_hotkey_.empty() ? shortcut : kept_hotkey_;
  }
  bool start_at_login() override {
    std::lock_guard lock(mutex_);
    return login_;
  }
  Result<void> set_start_at_login(bool enabled) override {
    Call c = named("set_start_at_login");
    c.enabled = enabled;
    json::Writer line;
    line.begin_object().key("call").string(c.call).key("enabled").boolean(enabled).end_object();
    record(std::move(c), std::move(line).text());
    std::lock_guard lock(mutex_);
    if (login_fails_) return fail("Could not change Start at login: read-only autostart folder");
    login_ = enabled;
    return success();
  }

  // ---- Controls and inspection ---------------------------------------------------------------------

  void refuse_hotkeys(bool on = true) {
    std::lock_guard lock(mutex_);
    refuse_hotkeys_ = on;
  }
  void keep_hotkey(std::string keys) {
    std::lock_guard lock(mutex_);
    kept_hotkey_ = std::move(keys);
  }
  void fail_login_changes(bool on = true) {
    std::lock_guard lock(mutex_);
    login_fails_ = on;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Call> calls(const std::string& name) const {
    std::vector<Call> out;
    for (auto& c : calls())
      if (c.call == name) out.push_back(c);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // Ends the "event loop" without recording a call (a signal, say).
  void end_loop(int code) {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
    ended_.notify_all();
  }
  // Waits until exit() or end_loop(); returns the code.
  int wait_for_exit() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return exit_code_.has_value(); });
    return *exit_code_;
  }

 private:
  void record(Call call, std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    if (sink_ >= 0) {
      line += '\n';
      std::size_t written = 0;
      while (written < line.size()) {
        ssize_t n = ::write(sink_, line.data() + written, line.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
      }
    }
  }

  int sink_;
  std::mutex loop_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<Call> calls_;
  bool refuse_hotkeys_ = false;
  std::string kept_hotkey_;  // empty: the keys asked for are held
  bool login_fails_ = false;
  bool login_ = false;
  std::optional<int> exit_code_;
};

}  // namespace test_support
