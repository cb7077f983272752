// The tray application's core: the one Controller behind its mutex, every change of the session or
// of a setting (apply_command), the snapshot with its update part, publishing to the tray and the
// page, quit, notifications, and the application side of the control channel's holds.
//
// It knows nothing of GTK: the desktop is reached through app::Desktop. Lock order: the Controller
// mutex, then (inside it) the usage store's, which only the clearing of the counters takes there:
// counts are recorded after the Controller mutex is released. The update state's lock is a leaf,
// taken only after the Controller mutex has been released. Nothing is published and no notification
// is shown while the Controller mutex is held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/coalescer.h"
#include "app/desktop.h"
#include "common/result.h"
#include "controller/controller.h"
#include "controller/status.h"
#include "ipc/application.h"
#include "ipc/request.h"
#include "ipc/wire.h"
#include "updater/updater.h"
#include "usage/store.h"

namespace app {

inline constexpr const char* kProductName = "Vigilwright";

// The text escaped for the notification markup (a small subset of HTML): & < > " ' become entities,
// so that a command name or a folder that a client sent is shown as it is and cannot add markup.
std::string escape_markup(std::string_view text);

// The end of a notification body: what still keeps the computer awake, from a snapshot.
//   "Still awake: 1 command running." / "Still awake: 3 commands running." (held commands first),
//   "Still awake: Vigilwright is still on." (a session, no command), "Your computer can sleep again."
std::string still_awake_text(const controller::Status& status);
// The same from the number of held commands and whether a session runs.
std::string still_awake_text(std::size_t held, bool session);

// The usage counter of a session length that was turned on: "length_forever" (none),
// "length_15m_or_less" (up to 900 s), "length_1h_or_less" (to 3600 s), "length_4h_or_less" (to
// 14400 s), "length_over_4h".
std::string_view length_counter(std::optional<std::uint32_t> seconds);

// The notification of a wrapped command that exited, as {title, body} (both plain text): "{} finished"
// for code 0, else "{} exited with code {}"; body "Ran {}. {}" with the elapsed time and the
// still-awake text of `after`.
std::pair<std::string, std::string> finished_notification(const controller::CommandStatus& command,
                                                          std::int32_t code, const controller::Status& after);
// The same with the still-awake text given.
std::pair<std::string, std::string> finished_notification(const controller::CommandStatus& command,
                                                          std::int32_t code, std::string_view still_awake);

// The online services that the tray and the page reach. Set once during start-up, before the tray
// and the page exist; empty in a build or a test that runs without them.
struct OnlineServices {
  // Starts installing the pending release (it returns at once; progress is published).
  std::function<void()> install_update;
  // Sends the sign-up and, on success, records it in the settings; blocks on the network, so it is
  // never called on the event-loop thread.
  std::function<Result<controller::Status>(const std::string& name, const std::string& email,
                                           const std::string& consent_text)>
      sign_up;
};

class App final : public ipc::Application {
 public:
  // Whether the computer runs on battery power now (controller::on_battery by default).
  using BatteryProbe = std::function<bool()>;

  // The test seams are the Controller's options (power backend, wall clock, data folder), the
  // battery probe and the desktop; the program passes the defaults and its desktop layer.
  explicit App(std::shared_ptr<Desktop> desktop, controller::Controller::Options controller_options = {},
               BatteryProbe battery_probe = {});
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The Controller with its mutex held for as long as the object lives.
  class Locked {
   public:
    controller::Controller& operator*() const { return *controller_; }
    controller::Controller* operator->() const { return controller_; }

   private:
    friend class App;
    Locked(std::unique_lock<std::mutex> held, controller::Controller& controller)
        : held_(std::move(held)), controller_(&controller) {}
    std::unique_lock<std::mutex> held_;
    controller::Controller* controller_;
  };
  Locked lock();

  Desktop& desktop() { return *desktop_; }
  // Runs the battery probe (it enumerates devices and may block).
  bool probe_battery() const { return battery_probe_(); }

  // The update state, once the updater has started; none before.
  void set_update_state(std::shared_ptr<updater::UpdateState> state);
  std::shared_ptr<updater::UpdateState> update_state() const;

  // The snapshot: the Controller's part under its mutex, then the update part after releasing it.
  controller::Status status();
  // Completes the Controller's part of a snapshot with the update part (call without the mutex).
  controller::Status with_update(controller::Status status) const;
  // Shows the state as it is now: the tray first, then the "status" event to the page, on the
  // event loop, without waiting for it. Changes that come close together (within one turn of the
  // loop or one frame) are shown once, with the state the loop finds then (app::Coalescer).
  void publish();

  // Applies one request from any source (page, control channel, tray, hotkey, launch) and publishes
  // the result. A refused request changes nothing, publishes nothing and returns the error text
  // unchanged. A request that was carried out while a record beside it could not be saved (on with
  // a new default length) succeeds with a warning, which is also logged. quit and hold change
  // nothing here (their callers serve them) but are published and answered like status.
  Result<ipc::Applied> apply_command(const ipc::Request& request) override;

  // The hotkey and the tray's toggle: with held commands, the popover asks first (confirm-off);
  // otherwise the toggle is applied and a refusal is shown as a notification titled "Vigilwright".
  void toggle();

  // A press of the global shortcut (the handler the desktop layer grabs it with): counts "hotkey"
  // while sharing is on, then toggles as above.
  void on_hotkey();

  // Ends the session, releases every held command and asks the event loop to end with code 0.
  // Publishes nothing.
  void quit() override;

  void set_online_services(OnlineServices services) { online_ = std::move(services); }
  const OnlineServices& online_services() const { return online_; }

  // Takes a snapshot and publishes it (after changes of the update state).
  void refresh_ui();

  // A desktop notification with a plain-text title and body (the body is escaped for the markup).
  void notify(std::string_view title, std::string_view body);

  // Registers the global shortcut (the caller waits for the desktop's answer, which may take as
  // long as the person takes to confirm it: call it off the event-loop thread, which the desktop
  // layer keeps free meanwhile). The text is trimmed; the desktop's error text comes back
  // unchanged. The Controller's hotkey_unbound follows the outcome (a text that does not parse
  // changes nothing held), and a change of it is published.
  Result<void> register_hotkey(std::string_view text);
  // Registrations are carried out one at a time, in the order of their turns: a turn taken now (at
  // start-up, before anything else can ask) comes before every later one, however long the
  // desktop takes to answer it. register_hotkey takes its turn when it is called.
  std::uint64_t hotkey_turn();
  Result<void> register_hotkey_in_turn(std::string_view text, std::uint64_t turn);

  // ---- The control channel's side of the application ----------------------------------------------

  bool usage_sharing() override;
  std::pair<std::uint32_t, controller::Status> start_hold(std::string name, std::string cwd, std::uint32_t pid,
                                                          ipc::ReleaseCallback release) override;
  void finish_hold(std::uint32_t id, std::optional<ipc::Outcome> outcome) override;

 private:
  // The turns of hotkey registrations (hotkey_turn): the next one to hand out, and the one served.
  std::mutex hotkey_turns_mutex_;
  std::condition_variable hotkey_turn_done_;
  std::uint64_t hotkey_next_turn_ = 0;
  std::uint64_t hotkey_serving_ = 0;

  // The usage counts a request earned under the Controller mutex, recorded after its release.
  struct Counts {
    usage::Consent consent;
    std::vector<std::string_view> keys;  // static texts
    void record() const;
  };
  Result<void> apply_locked(controller::Controller& controller, const ipc::Request& request, Counts& counts,
                            std::optional<std::string>& warning);

  // Takes a snapshot and shows it: the tray first, then the "status" event.
  void show(const controller::Status& status);

  std::shared_ptr<Desktop> desktop_;
  BatteryProbe battery_probe_;
  // Scheduled runs hold it weakly: one that comes after the application is gone does nothing.
  std::shared_ptr<Coalescer> publisher_;
  std::mutex mutex_;
  controller::Controller controller_;
  std::atomic<std::shared_ptr<updater::UpdateState>> update_state_;
  OnlineServices online_;
};

}  // namespace app
