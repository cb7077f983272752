#include "controller/controller.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/module_logger.h"
#include "controller/parsers.h"
#include "files/data_dir.h"

namespace controller {

namespace {

using std::chrono::seconds;

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::shared_ptr<spdlog::logger> logger() { return module_logger("vigilwright_lib::controller"); }

// `time` plus `count` seconds, stopping at the latest time the clock can represent instead of
// overflowing (extensions can pile up beyond it).
TimePoint add_seconds(TimePoint time, std::uint64_t count) {
  using Rep = TimePoint::duration::rep;
  const Rep per_second = std::chrono::duration_cast<TimePoint::duration>(seconds(1)).count();
  // Whole seconds left before the clock's limit, one kept in reserve for the fraction of `time`.
  const Rep room = TimePoint::max().time_since_epoch().count() / per_second -
                   time.time_since_epoch().count() / per_second - 1;
  if (room <= 0 || count >= static_cast<std::uint64_t>(room)) return TimePoint::max();
  return time + std::chrono::duration_cast<TimePoint::duration>(seconds(static_cast<std::int64_t>(count)));
}

// Whole seconds from `from` to `to`, any fraction dropped; 0 when `to` is earlier; saturating.
std::uint32_t whole_seconds_between(TimePoint from, TimePoint to) {
  if (to <= from) return 0;
  auto count = std::chrono::duration_cast<seconds>(to - from).count();
  return count > static_cast<std::int64_t>(kMaxU32) ? kMaxU32 : static_cast<std::uint32_t>(count);
}

// Whole seconds until `deadline`, a part of a second counting as a whole one; 0 once it has come.
std::uint32_t seconds_until(TimePoint now, TimePoint deadline) {
  if (deadline <= now) return 0;
  auto left = deadline - now;
  auto whole = std::chrono::duration_cast<seconds>(left);
  std::int64_t count = whole.count() + (left > whole ? 1 : 0);
  return count > static_cast<std::int64_t>(kMaxU32) ? kMaxU32 : static_cast<std::uint32_t>(count);
}

}  // namespace

std::uint64_t unix_seconds(TimePoint time) {
  auto count = std::chrono::duration_cast<seconds>(time.time_since_epoch()).count();
  return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

void HeldCommands::push_back(RunningCommand command) {
  const std::uint32_t id = command.command.id;
  list_.push_back(std::move(command));
  by_id_[id] = std::prev(list_.end());
}

const RunningCommand* HeldCommands::find(std::uint32_t id) const {
  auto found = by_id_.find(id);
  return found == by_id_.end() ? nullptr : &*found->second;
}

std::optional<RunningCommand> HeldCommands::take(std::uint32_t id) {
  auto found = by_id_.find(id);
  if (found == by_id_.end()) return std::nullopt;
  RunningCommand taken = std::move(*found->second);
  list_.erase(found->second);
  by_id_.erase(found);
  return taken;
}

HeldCommands::List HeldCommands::take_all() {
  by_id_.clear();
  return std::exchange(list_, {});
}

Controller::Controller() : Controller(Options{}) {}

Controller::Controller(Options options)
    : backend_(options.backend ? options.backend : &power::system_backend()),
      clock_(options.clock ? std::move(options.clock) : WallClock([] { return std::chrono::system_clock::now(); })),
      data_folder_(std::move(options.data_folder)) {
  // What changes while the program is on (a session service that restarts, comes late or goes) is
  // heard of only as it happens, on the power layer's own thread.
  power::set_notice_handler([](power::NoticeKind kind, const std::string& text) {
    if (kind == power::NoticeKind::Trouble)
      logger()->warn("{}", text);
    else
      logger()->info("{}", text);
  });
  SettingsLoad load = read_settings_file(data_folder());
  settings = std::move(load.settings);
  keep_unusable_settings_ = load.keep_aside;
  // The defaults stand in for a file the person may have edited by hand: say why.
  if (load.problem) {
    const char* what_then = load.keep_aside
                                ? "; the file is kept as settings.json.invalid before the next change is saved"
                                : ", and no change can be saved while it is there";
    if (load.unreadable)
      logger()->warn("Could not read the settings: {}. The default settings are used{}.", *load.problem, what_then);
    else
      logger()->warn("Could not read the settings in {}: {}. The default settings are used{}.",
                     settings_path(data_folder()).string(), *load.problem, what_then);
  }
}

std::filesystem::path Controller::data_folder() const { return data_folder_ ? *data_folder_ : files::data_dir(); }

Result<AwakeHolder> Controller::start_holder(bool display) const {
  auto holder = AwakeHolder::start(display, kSessionReason, *backend_);
  // Which of the session's ways of staying awake took the request, so that a person can see why the
  // screen did or did not stay on. A back end that cannot tell reports nothing.
  if (holder && !holder->holding().mechanisms.empty()) {
    const power::Holding& holding = holder->holding();
    if (holding.display_unheld)
      logger()->warn("Keep-awake: nothing this session offers keeps the display on; {}", holding.text());
    else
      logger()->info("Keep-awake: {}", holding.text());
  }
  return holder;
}

Result<void> Controller::turn_on(std::optional<std::uint32_t> length) {
  if (length == 0u) return fail("Duration must be longer than zero.");
  if (settings.stop_on_battery && on_battery) return fail("On battery power. Turn off \"Stop on battery\" or plug in.");
  auto holder = start_holder(settings.keep_display_awake);
  if (!holder) return holder.failure();
  TimePoint now = clock_();
  std::optional<TimePoint> deadline;
  if (length) deadline = add_seconds(now, *length);
  // The new thread already holds its request, so stopping the old one leaves no gap.
  session.reset();
  session.emplace(Session{std::move(*holder), length, deadline});
  return success();
}

Result<void> Controller::extend(std::uint32_t seconds_more) {
  if (seconds_more == 0) return fail("Extend by more than zero.");
  if (!session) return turn_on(seconds_more);
  if (!session->deadline) return fail("Already on with no time limit.");
  TimePoint from = std::max(*session->deadline, clock_());
  session->deadline = add_seconds(from, seconds_more);
  std::uint64_t total = std::uint64_t{session->total_seconds.value_or(0)} + seconds_more;
  session->total_seconds = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, kMaxU32));
  return success();
}

bool Controller::turn_off() {
  std::optional<Session> ended = take_session();
  bool was_active = ended.has_value() || !commands.empty();
  ended.reset();  // stops the holder and joins its thread

  HeldCommands::List released = commands.take_all();
  for (RunningCommand& command : released) {
    // A failing callback is its own business; the others are still told.
    try {
      if (command.release) command.release();
    } catch (...) {
    }
    command.release = nullptr;  // destroyed in order, after being called
  }
  return was_active;
}

std::uint32_t Controller::add_command(std::string name, std::string cwd, std::uint32_t pid,
                                      ReleaseCallback release) {
  std::uint32_t id = next_command_id;
  next_command_id = id == kMaxU32 ? 0 : id + 1;
  TimePoint started = clock_();
  CommandStatus status{id, std::move(name), std::move(cwd), pid, unix_seconds(started), 0};
  commands.push_back(RunningCommand{std::move(status), started, std::move(release)});
  return id;
}

std::optional<CommandStatus> Controller::remove_command(std::uint32_t id) {
  std::optional<RunningCommand> removed = commands.take(id);
  if (!removed) return std::nullopt;
  CommandStatus status = status_of(*removed);
  removed->release = nullptr;  // dropped without being called
  return status;
}

CommandStatus Controller::status_of(const RunningCommand& command) const {
  CommandStatus status = command.command;
  status.elapsed_seconds = whole_seconds_between(command.started, clock_());
  return status;
}

std::vector<CommandStatus> Controller::command_statuses() const {
  std::vector<CommandStatus> statuses;
  statuses.reserve(commands.size());
  for (const RunningCommand& command : commands) statuses.push_back(status_of(command));
  return statuses;
}

Status Controller::status_fields(TimePoint now) const {
  Status s;
  s.session = session.has_value();
  s.forever = session && !session->deadline;
  if (session && session->deadline) {
    s.remaining_seconds = seconds_until(now, *session->deadline);
    s.total_seconds = session->total_seconds;
    s.ends_at = unix_seconds(*session->deadline);
  }
  s.active = s.session || !commands.empty();
  s.start_at_login = start_at_login;
  s.settings = settings;
  s.hotkey_unbound = hotkey_unbound;
  return s;
}

Status Controller::status() const {
  Status s = status_fields(clock_());
  s.commands = command_statuses();
  return s;
}

Status Controller::status_listing(std::uint32_t id) const {
  Status s = status_fields(clock_());
  if (const RunningCommand* command = commands.find(id)) s.commands.push_back(status_of(*command));
  return s;
}

Result<void> Controller::set(std::string_view key, std::string_view value) {
  // The change is made on a copy and takes effect only once everything it needs has worked: a
  // refused change leaves the settings, the file and what the session holds as they were, so what
  // is shown never differs from what is held.
  Settings changed = settings;
  auto on_off = [&](bool& field) -> Result<void> {
    auto parsed = parse_on_off(value);
    if (!parsed) return parsed.failure();
    field = *parsed;
    return success();
  };

  Result<void> stored = success();
  if (key == "display") {
    stored = on_off(changed.keep_display_awake);
  } else if (key == "battery") {
    stored = on_off(changed.stop_on_battery);
  } else if (key == "launch") {
    stored = on_off(changed.activate_at_launch);
  } else if (key == "notify") {
    stored = on_off(changed.notify_on_end);
  } else if (key == "update") {
    stored = on_off(changed.install_updates);
  } else if (key == "usage") {
    stored = on_off(changed.share_usage);
  } else if (key == "signup") {
    auto state = signup_from_text(trim_white_space(value));
    if (!state) return fail(fmt::format("Expected ask, skipped or done, got '{}'.", value));
    changed.signup = *state;
  } else if (key == "hotkey") {
    changed.hotkey = std::string(trim_white_space(value));
  } else if (key == "default") {
    auto length = parse_duration(value);
    if (!length) return length.failure();
    changed.default_seconds = *length;
  } else if (key == "login") {
    // Start at login is the owner's: it switches the login item itself. Nothing to store here.
  } else {
    return fail(fmt::format("Unknown setting '{}'.", key));
  }
  if (!stored) return stored;

  // A new display flag during a session needs a holder that asks for it. It is started before the
  // save, so that neither failing leaves a saved flag that nothing holds; until the end the old
  // holder keeps its request, so there is no gap.
  std::optional<AwakeHolder> replacement;
  if (session && changed.keep_display_awake != settings.keep_display_awake) {
    auto holder = start_holder(changed.keep_display_awake);
    if (!holder) return holder.failure();
    replacement.emplace(std::move(*holder));
  }
  // A failed save drops the replacement (its thread lets go of its request); the old one holds on.
  if (auto saved = save_settings(changed); !saved) return saved;
  settings = std::move(changed);
  // Move-assigning stops and joins the old holder's thread, then keeps the new one.
  if (replacement) session->holder = std::move(*replacement);
  return success();
}

Result<void> Controller::save_settings() { return save_settings(settings); }

Result<void> Controller::save_settings(const Settings& to_save) {
  if (keep_unusable_settings_) {
    if (auto error = files::create_folders(data_folder()))
      return fail(fmt::format("Could not create settings folder: {}", error.message()));
    if (auto kept = keep_unusable_settings(data_folder()); !kept)
      return fail(fmt::format("Could not save settings: {}", kept.error()));
    keep_unusable_settings_ = false;
  }
  return controller::save_settings(to_save, data_folder());
}

Result<void> Controller::change_settings(Settings changed) {
  if (auto saved = save_settings(changed); !saved) return saved;
  settings = std::move(changed);
  return success();
}

std::optional<Session> Controller::take_session() {
  std::optional<Session> taken = std::move(session);
  session.reset();
  return taken;
}

}  // namespace controller
