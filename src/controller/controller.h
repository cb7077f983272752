// The session core's state and the only place where it changes: the one manual awake session,
// the wrapped commands that command-line clients hold, the settings, the next command id and two
// flags that mirror the system (on battery, start at login).
//
// The Controller has no lock of its own. Its owner (the application) keeps it behind one mutex and
// holds that mutex around every call; holders are started and joined, release callbacks run and
// settings.json is written while that mutex is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "controller/awake_holder.h"
#include "controller/release.h"
#include "controller/settings.h"
#include "controller/status.h"
#include "power/power.h"

namespace controller {

using TimePoint = std::chrono::system_clock::time_point;
// The wall clock (not a monotonic one): deadlines and start times are shown as calendar times.
using WallClock = std::function<TimePoint()>;

inline constexpr const char* kSessionReason = "Vigilwright is on";

// The manual session. `total_seconds` and `deadline` are both present or both absent (no limit).
struct Session {
  AwakeHolder holder;
  std::optional<std::uint32_t> total_seconds;
  std::optional<TimePoint> deadline;
};

// One held wrapped command.
struct RunningCommand {
  CommandStatus command;  // elapsed_seconds stays 0 here; it is computed for each snapshot
  TimePoint started;
  ReleaseCallback release;
};

// The held commands in registration order, found by id: registering and removing one cost the same
// however many are held (a build may hold thousands at once).
class HeldCommands {
 public:
  using List = std::list<RunningCommand>;

  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }
  List::const_iterator begin() const { return list_.begin(); }
  List::const_iterator end() const { return list_.end(); }

  // Appends; a command already held under the same id (ids wrap after 4294967295) is left in the
  // list, but only the newest is found by id.
  void push_back(RunningCommand command);
  // The command with this id; null when no held command has it.
  const RunningCommand* find(std::uint32_t id) const;
  // Takes the command with this id out; none when no held command has it.
  std::optional<RunningCommand> take(std::uint32_t id);
  // Takes every command out, in registration order.
  List take_all();

 private:
  List list_;
  std::unordered_map<std::uint32_t, List::iterator> by_id_;
};

class Controller {
 public:
  // What tests replace; the program uses the defaults.
  struct Options {
    power::ExecutionStateBackend* backend = nullptr;   // the system's when null
    WallClock clock;                                   // std::chrono::system_clock::now when empty
    std::optional<std::filesystem::path> data_folder;  // files::data_dir() when absent
  };

  // Loads settings.json (the defaults when it is missing or unusable) with no session, no held
  // commands, the next id 1 and both flags false. Never fails.
  Controller();
  explicit Controller(Options options);

  // ---- State (read and written by the owner under its lock) ---------------------------------------
  std::optional<Session> session;        // absent: off
  HeldCommands commands;  // in registration order
  Settings settings;
  std::uint32_t next_command_id = 1;
  bool on_battery = false;      // the last battery probe, written by the owner
  bool start_at_login = false;  // the login item's state, written by the owner
  // Why the desktop holds no key for the hotkey, written by the owner; none while it holds one.
  std::optional<std::string> hotkey_unbound;

  // ---- Operations --------------------------------------------------------------------------------

  // Starts (or replaces) the session for `seconds`, none meaning no time limit. Errors:
  // "Duration must be longer than zero.", "On battery power. Turn off \"Stop on battery\" or plug
  // in." (with stopOnBattery and on_battery), or the holder's text; the old session then stays.
  // A replaced session's holder is stopped only after the new one holds its request.
  Result<void> turn_on(std::optional<std::uint32_t> seconds);

  // Lengthens a timed session (from the later of its deadline and now); turns on for `seconds`
  // when off. Errors: "Extend by more than zero.", "Already on with no time limit.", or those of
  // turn_on when off.
  Result<void> extend(std::uint32_t seconds);

  // Ends the session and releases every held command (each release callback once, in order).
  // True when there was a session or a held command.
  bool turn_off();

  // Registers a held command and returns its id (ids wrap from 4294967295 to 0).
  std::uint32_t add_command(std::string name, std::string cwd, std::uint32_t pid, ReleaseCallback release);

  // Removes the command with this id, dropping its release callback uncalled; none when no held
  // command has it.
  std::optional<CommandStatus> remove_command(std::uint32_t id);

  // The held commands with their elapsed seconds, reading the clock anew for each.
  std::vector<CommandStatus> command_statuses() const;

  // The snapshot; `update` is left absent for the owner to fill.
  Status status() const;
  // The same with only the held command `id` listed (none when it is not held); every other field
  // as status() gives it. What a hold's client is told: copying the list of every other command
  // into each reply would make a burst of holds cost the square of their number.
  Status status_listing(std::uint32_t id) const;

  // Changes one setting by its key ("display", "battery", "launch", "notify", "update", "usage",
  // "signup", "hotkey", "default", "login") and saves. The change takes effect only when it is
  // saved: a bad value, a failed save, or (for "display" during a session) a holder that cannot
  // start with the new flag change nothing, neither the settings nor what the session holds.
  // Changing "display" during a session replaces the session's holder. Unknown keys: "Unknown
  // setting '{}'.".
  Result<void> set(std::string_view key, std::string_view value);

  // Writes the settings to settings.json in the data folder. The first save over a file that could
  // not be used at start-up keeps that file as settings.json.invalid first; when that cannot be
  // done, nothing is written ("Could not save settings: {}").
  Result<void> save_settings();

  // Saves `changed` and only then makes it the settings; after a failed save they stay as they were.
  Result<void> change_settings(Settings changed);

  // Takes the session out (the status ticker ends a session this way); destroying it stops and
  // joins its holder.
  std::optional<Session> take_session();

  // The wall clock and the data folder in use.
  TimePoint now() const { return clock_(); }
  std::filesystem::path data_folder() const;

 private:
  Result<AwakeHolder> start_holder(bool display) const;
  Result<void> save_settings(const Settings& to_save);
  CommandStatus status_of(const RunningCommand& command) const;
  // status() without its list of commands (active still counts them).
  Status status_fields(TimePoint now) const;

  power::ExecutionStateBackend* backend_;
  WallClock clock_;
  std::optional<std::filesystem::path> data_folder_;
  bool keep_unusable_settings_ = false;  // settings.json did not read at start-up
};

// Whole seconds since 1970 of a wall-clock time, any fraction dropped; 0 before 1970.
std::uint64_t unix_seconds(TimePoint time);

}  // namespace controller
