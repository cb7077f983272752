/*
 * Checks `Controller`, which keeps the computer awake through a session holder on a
 * `RecordingBackend`. It also tracks a deadline on an injected clock, keeps held commands with
 * release callbacks, and parses and saves settings under a data folder. `ControllerTest` supplies
 * the backend, a clock that only moves when `advance` is called, and a temporary data folder. Its
 * helpers check that every request runs on a keep-awake thread and that every restore puts back
 * that thread's own earlier state. `BrokenSettingsFile` covers settings files that cannot be
 * parsed or read. Such files are reported once, kept beside as `settings.json.invalid` before the
 * first save, and never lost.
 */
#include "controller/controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "insights/log_capture.h"
#include "power/recording_backend.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using controller::Controller;
using controller::Settings;
using controller::TimePoint;
using test_support::RecordingBackend;

namespace {

// The flag words the backend records for a request with the display, for one without it, and for a
// restore.
constexpr std::uint32_t kWithDisplay = 0x80000043u;
constexpr std::uint32_t kWithoutDisplay = 0x80000041u;
constexpr std::uint32_t kNothing = power::ES_CONTINUOUS;
const char* const kBattery = "On battery power. Turn off \"Stop on battery\" or plug in.";

class ControllerTest : public ::testing::Test {
 protected:
  // A fixed start of 1'700'000'000 seconds keeps every expected `ends_at` a plain sum.
  ControllerTest() : now_(TimePoint(std::chrono::seconds(1'700'000'000))) {}

  // The clock lambda reads `now_` through `this`, so `advance` also moves the clock of a
  // Controller that already exists. The data folder is only created when something is saved.
  Controller make() {
    return Controller({&backend_, [this] { return now_; }, dir_.path() / "data"});
  }

  // The duration is cast to the clock's own tick. A negative duration moves the clock back.
  void advance(std::chrono::nanoseconds by) { now_ += std::chrono::duration_cast<TimePoint::duration>(by); }

  // Requests that asked for something, and restores, in the order they were made.
  std::vector<RecordingBackend::Call> asks() const {
    std::vector<RecordingBackend::Call> out;
    for (const auto& call : backend_.calls())
      if (RecordingBackend::asks_for_something(call.flags)) out.push_back(call);
    return out;
  }

  // Every request was made on a keep-awake thread, never on the caller's, and every restore set back
  // exactly the state its own thread had before its request.
  void expect_threads_keep_their_own_state() const {
    // For each restore, every earlier request on the same thread must report as its `previous`
    // state the flags this restore sets. A restore on a thread with no earlier request fails.
    auto calls = backend_.calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_NE(calls[i].thread, std::this_thread::get_id());
      EXPECT_EQ(calls[i].thread_name, "keep-awake");
      if (RecordingBackend::asks_for_something(calls[i].flags)) continue;
      bool matched = false;
      for (std::size_t j = 0; j < i; ++j) {
        if (calls[j].thread == calls[i].thread && RecordingBackend::asks_for_something(calls[j].flags)) {
          EXPECT_EQ(calls[i].flags, calls[j].result.previous);
          matched = true;
        }
      }
      EXPECT_TRUE(matched) << "a restore on a thread that never asked";
    }
  }

  test_support::TempDir dir_;
  RecordingBackend backend_;
  TimePoint now_;
};

TEST_F(ControllerTest, StartsOffWithTheSavedSettings) {
  // A blank hotkey loads as "Ctrl+Alt+C" and `defaultSeconds` of 0 loads as no default. The valid
  // `stopOnBattery` still applies, and construction makes no backend call.
  test_support::write_file(dir_ / "data" / "settings.json", R"({"hotkey":" ","defaultSeconds":0,"stopOnBattery":true})");
  Controller c = make();
  EXPECT_EQ(c.settings.hotkey, "Ctrl+Alt+C");
  EXPECT_EQ(c.settings.default_seconds, std::nullopt);
  EXPECT_TRUE(c.settings.stop_on_battery);
  EXPECT_EQ(c.next_command_id, 1u);
  EXPECT_FALSE(c.on_battery);
  EXPECT_FALSE(c.start_at_login);
  controller::Status s = c.status();
  EXPECT_FALSE(s.active);
  EXPECT_FALSE(s.session);
  EXPECT_EQ(s.settings, c.settings);
  EXPECT_TRUE(backend_.calls().empty());
}

TEST_F(ControllerTest, WithoutASettingsFileNothingIsCreated) {
  Controller c = make();
  // With no file the defaults are used, and the data folder is not created just by reading.
  EXPECT_EQ(c.settings, Settings{});
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_F(ControllerTest, OnWithoutLimitHoldsUntilOff) {
  Controller c = make();
  ASSERT_TRUE(c.turn_on(std::nullopt).ok());
  controller::Status s = c.status();
  EXPECT_TRUE(s.active && s.session && s.forever);
  EXPECT_EQ(s.remaining_seconds, std::nullopt);
  EXPECT_EQ(s.total_seconds, std::nullopt);
  EXPECT_EQ(s.ends_at, std::nullopt);
  ASSERT_EQ(asks().size(), 1u);
  EXPECT_EQ(asks()[0].flags, kWithDisplay);
  EXPECT_EQ(asks()[0].reason, "Vigilwright is on");
  EXPECT_EQ(backend_.holding(), 1u);

  // `turn_off` returns true only when something was active, so the second call gives false.
  EXPECT_TRUE(c.turn_off());
  EXPECT_EQ(backend_.holding(), 0u);
  EXPECT_EQ(backend_.state_of(asks()[0].thread), kNothing);
  EXPECT_FALSE(c.status().active);
  EXPECT_FALSE(c.turn_off());
  expect_threads_keep_their_own_state();
}

TEST_F(ControllerTest, ReplacingASessionStartsTheNewHolderBeforeStoppingTheOld) {
  Controller c = make();
  ASSERT_TRUE(c.turn_on(3600).ok());
  advance(100s);
  // Replacing the session starts the new holder while the old one still holds, so `holding_after`
  // reaches 2. The new deadline counts from now: 1'700'000'100 + 1800.
  ASSERT_TRUE(c.turn_on(1800).ok());
  auto calls = backend_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(RecordingBackend::asks_for_something(calls[0].flags));
  EXPECT_TRUE(RecordingBackend::asks_for_something(calls[1].flags));
  EXPECT_EQ(calls[1].holding_after, 2u) << "both held during the change";
  EXPECT_EQ(calls[2].thread, calls[0].thread) << "the old thread restores its own state";
  EXPECT_EQ(calls[2].flags, kNothing);
  EXPECT_EQ(calls[2].holding_after, 1u);
  controller::Status s = c.status();
  EXPECT_EQ(s.total_seconds, 1800u);
  EXPECT_EQ(s.remaining_seconds, 1800u);
  EXPECT_EQ(s.ends_at, 1'700'000'100u + 1800u);
  expect_threads_keep_their_own_state();
}

TEST_F(ControllerTest, RefusalsLeaveTheStateAsItWas) {
  Controller c = make();
  auto zero = c.turn_on(0u);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "Duration must be longer than zero.");

  // With "Stop on battery" set and the battery in use, `turn_on` and `extend` are both refused
  // while off, and no backend call is made.
  c.settings.stop_on_battery = true;
  c.on_battery = true;
  auto battery = c.turn_on(std::nullopt);
  ASSERT_FALSE(battery.ok());
  EXPECT_EQ(battery.error(), kBattery);
  auto battery_extend = c.extend(900);
  ASSERT_FALSE(battery_extend.ok());
  EXPECT_EQ(battery_extend.error(), kBattery);
  EXPECT_TRUE(backend_.calls().empty());
  EXPECT_FALSE(c.session);

  // Once on, an extension is not checked against the battery.
  c.on_battery = false;
  // Once a session runs, `extend` ignores the battery: 600 + 900 gives a total of 1500.
  ASSERT_TRUE(c.turn_on(600).ok());
  c.on_battery = true;
  EXPECT_TRUE(c.extend(900).ok());
  EXPECT_EQ(c.status().total_seconds, 1500u);
}

TEST_F(ControllerTest, AHolderThatCannotStartKeepsTheOldSession) {
  Controller c = make();
  ASSERT_TRUE(c.turn_on(600).ok());
  backend_.refuse({"Access denied", "org.freedesktop.DBus.Error.AccessDenied"});
  auto refused = c.turn_on(std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Could not keep the computer awake: system: Access denied (org.freedesktop.DBus.Error.AccessDenied)");
  EXPECT_EQ(c.status().total_seconds, 600u);
  EXPECT_EQ(backend_.holding(), 1u);

  backend_.accept();
  // A backend that throws instead of answering gives the generic message, and the 600-second
  // session stays as before.
  backend_.throw_when_asked();
  auto ended = c.turn_on(std::nullopt);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error(), "Could not keep the computer awake.");
  EXPECT_EQ(c.status().total_seconds, 600u);
  backend_.throw_when_asked(false);
  c.turn_off();
  EXPECT_EQ(backend_.holding(), 0u);
}

TEST_F(ControllerTest, ExtendRules) {
  Controller c = make();
  auto zero = c.extend(0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "Extend by more than zero.");

  // While off, `extend` starts a session: 1'700'000'000 + 900.
  ASSERT_TRUE(c.extend(900).ok()) << "off: turns on for that long";
  EXPECT_EQ(c.status().total_seconds, 900u);
  EXPECT_EQ(c.status().ends_at, 1'700'000'900u);

  advance(300s);
  // At +300 s the deadline is still 600 s ahead, so the 600 is added to the deadline: 900 + 600 =
  // 1500.
  ASSERT_TRUE(c.extend(600).ok());  // from the deadline, which is still ahead
  EXPECT_EQ(c.status().ends_at, 1'700'001'500u);
  EXPECT_EQ(c.status().total_seconds, 1500u);

  advance(2000s);  // the deadline passed and nobody has ended the session yet
  EXPECT_EQ(c.status().remaining_seconds, 0u);
  // Now is +2300 and the deadline +1500 has passed, so the extension counts from now: +3200. The
  // total grows to 1500 + 900 = 2400.
  ASSERT_TRUE(c.extend(900).ok());  // from now
  EXPECT_EQ(c.status().ends_at, 1'700'002'300u + 900u);
  EXPECT_EQ(c.status().remaining_seconds, 900u);
  EXPECT_EQ(c.status().total_seconds, 2400u);

  ASSERT_TRUE(c.extend(4294967295u).ok());
  EXPECT_EQ(c.status().total_seconds, 4294967295u) << "the total stops at the largest count";
  EXPECT_EQ(c.status().remaining_seconds, 4294967295u);
  // After eighty more maximal extensions, `ends_at` must still be later than the start, so the
  // deadline does not wrap around.
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(c.extend(4294967295u).ok());  // far past the clock's range
  EXPECT_GT(*c.status().ends_at, 1'700'000'000u);

  // The session without a limit refuses `extend`. Only two requests were made in all, so none of
  // the extensions started a new holder.
  ASSERT_TRUE(c.turn_on(std::nullopt).ok());
  auto forever = c.extend(60);
  ASSERT_FALSE(forever.ok());
  EXPECT_EQ(forever.error(), "Already on with no time limit.");
  EXPECT_EQ(asks().size(), 2u) << "extending never touches the holder";
}

TEST_F(ControllerTest, RemainingSecondsRoundUpAndEndsAtRoundsDown) {
  advance(500ms);
  Controller c = make();
  // `ends_at` drops the half second. `remaining_seconds` rounds up: 1.2 s left shows 2, 0.001 s
  // left shows 1, and exactly at or past the deadline shows 0.
  ASSERT_TRUE(c.turn_on(10).ok());  // deadline 1700000010.5
  EXPECT_EQ(c.status().ends_at, 1'700'000'010u);
  advance(8800ms);  // 1.2 s left
  EXPECT_EQ(c.status().remaining_seconds, 2u);
  advance(1199ms);
  EXPECT_EQ(c.status().remaining_seconds, 1u);
  advance(1ms);  // exactly at the deadline
  EXPECT_EQ(c.status().remaining_seconds, 0u);
  advance(5s);
  EXPECT_EQ(c.status().remaining_seconds, 0u);
  // Status does not end an expired session; the session stays until something ends it.
  EXPECT_TRUE(c.status().session);
}

TEST_F(ControllerTest, HeldCommandsAndTheirReleaseCallbacks) {
  Controller c = make();
  std::vector<std::string> released;
  // The `weak_ptr` expires only once every copy of the captured `alive` pointer, and so every
  // callback, has been destroyed.
  std::weak_ptr<int> watch;  // alive while any callback is
  {
    auto alive = std::make_shared<int>(0);
    watch = alive;
    auto callback = [&released, alive](std::string name) {
      return [&released, alive, name] { released.push_back(name); };
    };
    // Ids start at 1. Command a started at 1'700'000'000 and, 1.5 s later, shows 1 whole elapsed
    // second. Command b, added at 1'700'000'001.5, shows a `started_at` rounded down.
    EXPECT_EQ(c.add_command("a", "/a", 10, callback("a")), 1u);
    advance(1500ms);
    EXPECT_EQ(c.add_command("b", "/b", 11, callback("b")), 2u);
    EXPECT_EQ(c.add_command("c", "/c", 12, callback("c")), 3u);
  }

  controller::Status s = c.status();
  EXPECT_TRUE(s.active);
  // Held commands alone make the status active without a session.
  EXPECT_FALSE(s.session);
  EXPECT_EQ(s.remaining_seconds, std::nullopt);
  ASSERT_EQ(s.commands.size(), 3u);
  EXPECT_EQ(s.commands[0], (controller::CommandStatus{1, "a", "/a", 10, 1'700'000'000u, 1}));
  EXPECT_EQ(s.commands[1], (controller::CommandStatus{2, "b", "/b", 11, 1'700'000'001u, 0}));

  auto removed = c.remove_command(2);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->name, "b");
  EXPECT_FALSE(c.remove_command(2));
  EXPECT_TRUE(released.empty()) << "removing drops the callback without calling it";

  // `turn_off` calls the remaining callbacks in the order the commands were added, then drops them
  // and empties `commands`.
  EXPECT_TRUE(c.turn_off());
  EXPECT_EQ(released, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(watch.expired()) << "every callback is destroyed";
  EXPECT_TRUE(c.commands.empty());
  EXPECT_FALSE(c.remove_command(1));
  EXPECT_FALSE(c.turn_off());
  EXPECT_EQ(released.size(), 2u);
  EXPECT_EQ(c.add_command("d", "/d", 13, nullptr), 4u) << "ids go on after a turn off";
}

TEST_F(ControllerTest, AThrowingCallbackDoesNotStopTheOthers) {
  Controller c = make();
  int called = 0;
  // Command a's callback throws. The test expects `turn_off` to still return true and still call
  // b's callback.
  c.add_command("a", "", 1, [] { throw std::runtime_error("gone"); });
  c.add_command("b", "", 2, [&] { ++called; });
  EXPECT_TRUE(c.turn_off());
  EXPECT_EQ(called, 1);
}

TEST_F(ControllerTest, IdsWrapAndElapsedSecondsNeverGoNegative) {
  Controller c = make();
  // At the largest id, the next command gets 0: the wrapped id is issued rather than skipped, and
  // `next_command_id` then moves to 1.
  c.next_command_id = 4294967295u;
  EXPECT_EQ(c.add_command("x", "", 1, nullptr), 4294967295u);
  EXPECT_EQ(c.add_command("y", "", 2, nullptr), 0u);
  EXPECT_EQ(c.next_command_id, 1u);

  // The clock now reads 10 s before x started, and the elapsed time is clamped to 0. After another
  // 15.9 s it is 5.9 s past the start, which shows as 5.
  advance(-10s);  // the clock went back
  EXPECT_EQ(c.command_statuses()[0].elapsed_seconds, 0u);
  advance(10s + 5900ms);
  EXPECT_EQ(c.command_statuses()[0].elapsed_seconds, 5u);
  // Two hundred years of seconds do not fit in 32 bits, so elapsed time stops at 4294967295.
  advance(std::chrono::hours(24 * 365 * 200));
  EXPECT_EQ(c.command_statuses()[0].elapsed_seconds, 4294967295u);
  // Id 0 is command y, which also shows the capped elapsed time.
  auto removed = c.remove_command(0);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->elapsed_seconds, 4294967295u);
}

TEST_F(ControllerTest, BeforeNineteenSeventyTimesAreZero) {
  // The clock starts 100 s before the epoch. The command's start and the deadline at -50 s both
  // show as 0.
  now_ = TimePoint(-std::chrono::seconds(100));
  Controller c = make();
  c.add_command("old", "", 1, nullptr);
  EXPECT_EQ(c.status().commands[0].started_at, 0u);
  ASSERT_TRUE(c.turn_on(50).ok());
  EXPECT_EQ(c.status().ends_at, 0u);
}

struct SetCase {
  std::string key;
  std::string value;
  std::string error;                     // "" when accepted
  std::function<void(Settings&)> change;  // what an accepted value changes
};

// Each row gets its own folder and Controller, so one row's saved file cannot affect another. An
// accepted row must leave `settings` and the saved file equal to the defaults with `change`
// applied. A refused row must leave the defaults and write no file. The table shows that switch
// values are trimmed and accept forms like " YES ", while signup words must be lower case. Refusal
// messages quote the value untrimmed. A bare "45" counts as minutes, "login" is accepted without
// changing `Settings`, and key names are case-sensitive.
TEST_F(ControllerTest, SetTable) {
  const SetCase cases[] = {
      {"display", "off", "", [](Settings& s) { s.keep_display_awake = false; }},
      {"battery", " YES ", "", [](Settings& s) { s.stop_on_battery = true; }},
      {"launch", "1", "", [](Settings& s) { s.activate_at_launch = true; }},
      {"notify", "false", "", [](Settings& s) { s.notify_on_end = false; }},
      {"update", "on", "", [](Settings& s) { s.install_updates = true; }},
      {"usage", "no", "", [](Settings& s) { s.share_usage = false; }},
      {"signup", "  done ", "", [](Settings& s) { s.signup = controller::SignupState::Done; }},
      {"signup", "skipped", "", [](Settings& s) { s.signup = controller::SignupState::Skipped; }},
      {"hotkey", "  Ctrl+Alt+C  ", "", [](Settings&) {}},
      {"hotkey", " Super+K\t", "", [](Settings& s) { s.hotkey = "Super+K"; }},
      {"hotkey", "", "", [](Settings& s) { s.hotkey = ""; }},
      {"default", "90m", "", [](Settings& s) { s.default_seconds = 5400u; }},
      {"default", "45", "", [](Settings& s) { s.default_seconds = 2700u; }},
      {"default", "forever", "", [](Settings& s) { s.default_seconds.reset(); }},
      {"login", "whatever", "", [](Settings&) {}},
      {"display", "maybe", "Expected on or off, got 'maybe'.", nullptr},
      {"signup", "Done", "Expected ask, skipped or done, got 'Done'.", nullptr},
      {"signup", " later ", "Expected ask, skipped or done, got ' later '.", nullptr},
      {"default", "0", "Duration must be longer than zero: 0", nullptr},
      {"default", " ", "Duration is empty.", nullptr},
      {"default", "soon", "Invalid duration 'soon'. Use 30m, 2h, 1h30m, 45 (minutes) or forever.", nullptr},
      {"Display", "off", "Unknown setting 'Display'.", nullptr},
      {"theme", "dark", "Unknown setting 'theme'.", nullptr},
      {"", "", "Unknown setting ''.", nullptr},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    Controller controller({&backend_, [this] { return now_; }, dir / "data"});
    auto result = controller.set(c.key, c.value);
    std::string label = c.key + "=" + c.value;
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << label << ": " << result.error();
      Settings expected;
      c.change(expected);
      EXPECT_EQ(controller.settings, expected) << label;
      EXPECT_EQ(test_support::read_file(dir / "data" / "settings.json"), expected.file_text()) << label;
    } else {
      ASSERT_FALSE(result.ok()) << label;
      EXPECT_EQ(result.error(), c.error) << label;
      EXPECT_EQ(controller.settings, Settings{}) << label;
      EXPECT_FALSE(fs::exists(dir / "data" / "settings.json")) << label << ": nothing saved";
    }
  }
  EXPECT_TRUE(backend_.calls().empty()) << "no session, so no holder was touched";
}

TEST_F(ControllerTest, DisplayChangeDuringASessionReplacesTheHolderAndKeepsTheDeadline) {
  Controller c = make();
  ASSERT_TRUE(c.turn_on(1800).ok());
  // Setting the value already in force still saves the file but does not touch the holder.
  ASSERT_TRUE(c.set("display", "on").ok());  // unchanged: saved, holder untouched
  EXPECT_EQ(backend_.calls().size(), 1u);
  EXPECT_TRUE(fs::exists(dir_ / "data" / "settings.json"));

  advance(60s);
  // Turning the display off mid-session starts a holder without the display before the old one
  // restores its state. The deadline stays 1800 s after the first start even though 60 s have
  // passed.
  ASSERT_TRUE(c.set("display", "off").ok());
  auto calls = backend_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].flags, kWithoutDisplay);
  EXPECT_EQ(calls[1].holding_after, 2u);
  EXPECT_EQ(calls[2].thread, calls[0].thread);
  EXPECT_EQ(calls[2].flags, kNothing);
  EXPECT_EQ(c.status().ends_at, 1'700'001'800u);
  EXPECT_EQ(c.status().total_seconds, 1800u);

  // A new session now asks without the display.
  ASSERT_TRUE(c.turn_on(60).ok());
  EXPECT_EQ(asks().back().flags, kWithoutDisplay);
  c.turn_off();
  expect_threads_keep_their_own_state();
}

// The new flag would be a setting that nothing holds: it is refused, and nothing changes.
TEST_F(ControllerTest, DisplayChangeThatCannotReacquireChangesNothing) {
  // The new holder is refused, so the flag, the file and the old holder all stay as they were.
  Controller c = make();
  ASSERT_TRUE(c.turn_on(std::nullopt).ok());
  backend_.refuse({"No such name", "org.freedesktop.DBus.Error.ServiceUnknown"});
  auto result = c.set("display", "off");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "Could not keep the computer awake: system: No such name (org.freedesktop.DBus.Error.ServiceUnknown)");
  EXPECT_TRUE(c.settings.keep_display_awake);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "settings.json")) << "nothing is saved";
  EXPECT_EQ(backend_.holding(), 1u);
  EXPECT_EQ(backend_.state_of(asks()[0].thread), kWithDisplay) << "the old holder still holds";
  backend_.accept();
  c.turn_off();
  EXPECT_EQ(backend_.holding(), 0u);
}

// A change that cannot be saved is refused whole: the settings stay, and the session keeps holding
// what the settings say (the holder started for the new flag lets go again).
TEST_F(ControllerTest, AFailedSaveChangesNeitherTheSettingsNorWhatIsHeld) {
  // `dir_/file` is a regular file, so creating `file/data` fails with "Not a directory" for every
  // key.
  test_support::write_file(dir_ / "file", "x");
  Controller c({&backend_, [this] { return now_; }, dir_ / "file" / "data"});
  ASSERT_TRUE(c.turn_on(std::nullopt).ok());
  for (const char* key : {"display", "battery", "default", "hotkey"}) {
    SCOPED_TRACE(key);
    const std::string value = std::string(key) == "default" ? "2h" : std::string(key) == "hotkey" ? "Super+K" : "off";
    auto result = c.set(key, std::string(key) == "battery" ? "on" : value);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Could not create settings folder: Not a directory");
    EXPECT_EQ(c.settings, Settings{});
  }
  EXPECT_EQ(backend_.holding(), 1u);
  // Each refused change started no lasting holder, and the first holder still holds with the
  // display.
  EXPECT_EQ(backend_.state_of(asks()[0].thread), kWithDisplay) << "the first holder still holds the display";
  // A plain save fails the same way, even with no change.
  auto save = c.save_settings();
  ASSERT_FALSE(save.ok());
  EXPECT_EQ(save.error(), "Could not create settings folder: Not a directory");
}

TEST_F(ControllerTest, TakingTheSessionOutEndsItButKeepsHeldCommands) {
  Controller c = make();
  ASSERT_TRUE(c.turn_on(60).ok());
  c.add_command("x", "", 1, nullptr);
  {
    // The returned session ends when it is destroyed at the end of this block. The held command is
    // not part of it and keeps the status active.
    auto ended = c.take_session();
    EXPECT_TRUE(ended);
  }
  EXPECT_EQ(backend_.holding(), 0u);
  controller::Status s = c.status();
  EXPECT_TRUE(s.active);
  EXPECT_FALSE(s.session);
  EXPECT_EQ(s.commands.size(), 1u);
}

}  // namespace

namespace {

// Files a person may leave behind when editing settings.json by hand, with the reader's message.
struct BrokenSettings {
  const char* name;
  std::string text;
  std::string message;
};

// Paths of the settings file and of the place where a broken copy is kept.
class BrokenSettingsFile : public ControllerTest {
 protected:
  fs::path data() const { return dir_.path() / "data"; }
  fs::path file() const { return data() / "settings.json"; }
  fs::path kept() const { return data() / "settings.json.invalid"; }
};

TEST_F(BrokenSettingsFile, IsReportedAndKeptBesideBeforeTheFirstSave) {
  // Each text parses as JSON but breaks a rule: a repeated key, a wrong type, or an unknown signup
  // word.
  const BrokenSettings cases[] = {
      {"repeated key", R"({"shareUsage":false,"hotkey":"Super+K","hotkey":"Super+J"})", "duplicate field `hotkey`"},
      {"wrong type", R"({"shareUsage":false,"stopOnBattery":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"unknown signup", R"({"shareUsage":false,"signup":"Done"})",
       "unknown variant `Done`, expected one of `ask`, `skipped`, `done`"},
  };
  for (const auto& broken : cases) {
    SCOPED_TRACE(broken.name);
    fs::remove_all(data());
    test_support::write_file(file(), broken.text);
    // A stale copy already sits in the kept place, to show it is left alone until the first save
    // replaces it.
    test_support::write_file(kept(), "an older copy");

    insights_test::LogCapture log("vigilwright_lib::controller");
    Controller c = make();
    EXPECT_EQ(c.settings, Settings{});
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning Could not read the settings in " + file().string() +
                                                    ": " + broken.message +
                                                    ". The default settings are used; the file is kept as "
                                                    "settings.json.invalid before the next change is saved."});
    EXPECT_EQ(test_support::read_file(kept()), "an older copy") << "nothing is written before a change";

    // The first save copies the broken text over the stale copy and then writes the new settings.
    ASSERT_TRUE(c.set("notify", "off").ok());
    EXPECT_EQ(test_support::read_file(kept()), broken.text);
    Settings saved;
    saved.notify_on_end = false;
    EXPECT_EQ(test_support::read_file(file()), saved.file_text());

    // Kept once: later saves write settings.json only.
    ASSERT_TRUE(c.set("launch", "on").ok());
    EXPECT_EQ(test_support::read_file(kept()), broken.text);
  }
}

// What cannot even be read is named in the warning for what it is, and is moved aside whole before
// the first save, so nothing is lost however large or strange it is. A folder is left where it is:
// nothing is saved over it, and the change is refused.
TEST_F(BrokenSettingsFile, WhatCannotBeReadIsNamedAndMovedAside) {
  struct Plant {
    const char* name;
    std::function<void()> plant;
    std::string problem;  // after the file's name
    std::function<bool()> kept;
  };
  // About 50 MiB of hotkey, well over the 1048576-byte limit the warning names.
  const std::string large = "{\"hotkey\":\"" + std::string(std::size_t{50} << 20, 'x') + "\"}";
  const Plant plants[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, " is a FIFO, not a regular file",
       [&] { return fs::is_fifo(fs::symlink_status(kept())); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file()); },
       " is a character device, not a regular file", [&] { return fs::read_symlink(kept()) == "/dev/zero"; }},
      {"a 50 MB file", [&] { test_support::write_file(file(), large); }, " is larger than 1048576 bytes",
       [&] { return fs::file_size(kept()) == large.size(); }},
  };
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.name);
    fs::remove_all(data());
    fs::create_directories(data());
    plant.plant();
    insights_test::LogCapture log("vigilwright_lib::controller");
    Controller c = make();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning Could not read the settings: " + file().string() +
                                                    plant.problem +
                                                    ". The default settings are used; the file is kept as "
                                                    "settings.json.invalid before the next change is saved."});
    ASSERT_TRUE(c.set("notify", "off").ok());
    // Each is moved aside as it was: the FIFO stays a FIFO, the link still points at /dev/zero,
    // and the large file keeps its full size.
    EXPECT_TRUE(plant.kept());
    EXPECT_EQ(test_support::read_file(file()), c.settings.file_text());
  }

  fs::remove_all(data());
  // A folder at the settings path gets its own warning. The save is refused, the folder stays, and
  // nothing is kept beside it.
  fs::create_directories(file());
  insights_test::LogCapture log("vigilwright_lib::controller");
  Controller c = make();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning Could not read the settings: " + file().string() +
                                                  " is a folder, not a regular file. The default settings are used, "
                                                  "and no change can be saved while it is there."});
  auto refused = c.set("notify", "off");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Could not save settings: Is a directory");
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_FALSE(fs::exists(kept()));
}

TEST_F(BrokenSettingsFile, IsNotOverwrittenWhileItCannotBeKept) {
  // The repeated `shareUsage` key is what makes this file unreadable.
  const std::string text = R"({"shareUsage":false,"shareUsage":false})";
  test_support::write_file(file(), text);
  fs::create_directories(kept());  // the copy's place is taken by a folder
  Controller c = make();
  auto refused = c.set("notify", "off");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Could not save settings: Is a directory");
  EXPECT_TRUE(c.settings.notify_on_end) << "the refused change is not in memory";
  EXPECT_EQ(test_support::read_file(file()), text);

  // Once the folder is gone, the next save keeps the broken text first. The file then holds only
  // changes made after the refusal, so `notify_on_end` is still true.
  fs::remove(kept());
  ASSERT_TRUE(c.set("launch", "on").ok());
  EXPECT_EQ(test_support::read_file(kept()), text);
  const Settings saved = controller::load_settings(data());
  EXPECT_TRUE(saved.activate_at_launch);
  EXPECT_TRUE(saved.notify_on_end) << "the refused change was not saved later either";
}

TEST_F(BrokenSettingsFile, AMissingOrGoodFileIsNeitherReportedNorKept) {
  // A missing file and a good file both load without a warning, and saving leaves no kept copy.
  // With the good file, `notifyOnEnd` false is read in.
  for (const bool present : {false, true}) {
    SCOPED_TRACE(present ? "good file" : "no file");
    fs::remove_all(data());
    if (present) test_support::write_file(file(), R"({"notifyOnEnd":false})");
    insights_test::LogCapture log("vigilwright_lib::controller");
    Controller c = make();
    EXPECT_EQ(c.settings.notify_on_end, !present);
    ASSERT_TRUE(c.set("launch", "on").ok());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(fs::exists(kept()));
  }
}

}  // namespace
