// What the application needs of the desktop it runs on.
//
// The application's logic (actions, the status ticker, holds) is plain C++; everything that touches
// the desktop session goes through this one interface. The desktop layer implements it over GTK,
// the tray, the notification service and the hotkey grab; tests implement it with a recorder.
//
// Every operation may be called from any thread (the event loop, the status ticker, control-channel
// connection threads, update threads). The application never calls one while it holds the
// Controller lock, except the two start-at-login operations, which only talk to the file system.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "controller/status.h"

namespace app {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Brings the tray icon, its tooltip and its menu in line with `status` (which carries its update
  // part). Changes of the tray are carried out on the event-loop thread; a caller on another thread
  // waits for them. Cannot fail.
  virtual void refresh_tray(const controller::Status& status) = 0;

  // Sends the event `name` with the JSON text `payload` to every listener (the page of every
  // window). A failure to deliver is ignored.
  virtual void emit(std::string_view name, const std::string& payload) = 0;

  // Shows a desktop notification. `title` is plain text; `body` is in the notification markup and
  // already escaped, so it is sent as it stands. Nothing else is set (no icon, sound or action). A
  // failure is ignored.
  virtual void notify(const std::string& title, const std::string& body) = 0;

  // Runs `task` on the event-loop thread and returns once it has run; on that thread itself it
  // runs at once.
  virtual void run_on_loop(const std::function<void()>& task) = 0;

  // Runs `task` on the event-loop thread once `delay` has passed, without waiting for it; dropped
  // when the loop has ended first. A desktop without a loop of its own runs it at once, on the
  // calling thread.
  virtual void run_later(std::chrono::milliseconds delay, std::function<void()> task) {
    (void)delay;
    task();
  }

  // Asks the event loop to end; the process then exits with `code`. Returns to the caller at once.
  virtual void exit(int code) = 0;

  // Shows the popover and sends it the event "confirm-off", so that the page asks before a toggle
  // turns off while wrapped commands are held.
  virtual void confirm_off() = 0;

  // Shows the popover where a desktop without a tray icon would look for it: at the top centre of
  // the screen, under its top bar. Returns once it is shown.
  virtual void open_popover() = 0;

  // Makes `shortcut` (trimmed already) the application's one global shortcut, removing the former
  // first. Waits for the desktop, which may first ask the person: call it off the event-loop
  // thread, which goes on serving meanwhile (what must run there, runs there). The error is the sentence for the
  // person: "Unsupported shortcut: {}", "Shortcut needs at least one modifier (Cmd, Alt, Ctrl,
  // Shift)." (the former shortcut stays registered), or "Could not register shortcut {}: {}" with
  // `given`, the text before trimming (no shortcut is registered then). The result is the text of
  // the keys the desktop holds for it, in the same grammar; they may be others than asked for.
  virtual Result<std::string> register_hotkey(const std::string& shortcut, const std::string& given) = 0;

  // Whether the program is registered to start at login; false when that cannot be read.
  virtual bool start_at_login() = 0;
  // Registers (true) or removes (false) the start at login; the error is
  // "Could not change Start at login: {}".
  virtual Result<void> set_start_at_login(bool enabled) = 0;
};

}  // namespace app
