// Every request through app::apply_command against the real Controller, usage store and settings
// file: what it changes, what it counts, what it publishes, and what a failure leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/app_fixture.h"
#include "support/deadline.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using app_test::AppTest;
using ipc::Length;
using ipc::Request;
using Counts = std::map<std::string, std::uint32_t>;

class Actions : public AppTest {};

TEST_F(Actions, OnWithTheDefaultLengthUsesDefaultSecondsAndKeepsIt) {
  ASSERT_TRUE(apply(Request::Set{"default", "forever"}));
  auto on = apply(Request::On{Length::default_length()});
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(on->session);
  EXPECT_TRUE(on->forever);
  EXPECT_EQ(on->remaining_seconds, std::nullopt);
  EXPECT_EQ(on->settings.default_seconds, std::nullopt);
  EXPECT_EQ(counts(), (Counts{{"length_forever", 1}, {"turned_on", 1}}));
  EXPECT_EQ(backend.holding(), 1u);
}

TEST_F(Actions, OnWithAChosenLengthMakesItTheDefaultOnlyWhenItDiffers) {
  auto on = apply(Request::On{Length::of_seconds(1800)});
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on->total_seconds, 1800u);
  EXPECT_EQ(on->remaining_seconds, 1800u);
  EXPECT_EQ(on->settings.default_seconds, 1800u);
  EXPECT_NE(test_support::read_file(settings_file()).find("\"defaultSeconds\": 1800"), std::string::npos);
  EXPECT_EQ(counts(), (Counts{{"length_1h_or_less", 1}, {"turned_on", 1}}));

  // The same length again writes no file: take it away and see that it does not come back.
  fs::remove(settings_file());
  ASSERT_TRUE(apply(Request::On{Length::of_seconds(1800)}));
  EXPECT_FALSE(fs::exists(settings_file()));

  auto forever = apply(Request::On{Length::forever()});
  ASSERT_TRUE(forever);
  EXPECT_EQ(forever->settings.default_seconds, std::nullopt);
  EXPECT_NE(test_support::read_file(settings_file()).find("\"defaultSeconds\": null"), std::string::npos);
  // One session at a time: the replaced one gave its request back.
  EXPECT_EQ(backend.holding(), 1u);
}

TEST_F(Actions, EachLengthIsCountedInItsBucket) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {1, "length_15m_or_less"},     {900, "length_15m_or_less"},  {901, "length_1h_or_less"},
      {3600, "length_1h_or_less"},   {3601, "length_4h_or_less"},  {14400, "length_4h_or_less"},
      {14401, "length_over_4h"},     {4294967295u, "length_over_4h"},
  };
  for (const auto& [seconds, bucket] : cases) {
    EXPECT_EQ(app::length_counter(seconds), bucket) << seconds;
    usage::clear();
    ASSERT_TRUE(apply(Request::On{Length::of_seconds(seconds)}));
    EXPECT_EQ(counts(), (Counts{{bucket, 1}, {"turned_on", 1}})) << seconds;
  }
  EXPECT_EQ(app::length_counter(std::nullopt), "length_forever");
}

TEST_F(Actions, AFailedRequestChangesNothingCountsNothingAndPublishesNothing) {
  auto zero = apply(Request::On{Length::of_seconds(0)});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "Duration must be longer than zero.");
  EXPECT_EQ(app->status().settings.default_seconds, 3600u);
  EXPECT_FALSE(fs::exists(settings_file()));

  auto extend = apply(Request::Extend{0});
  ASSERT_FALSE(extend);
  EXPECT_EQ(extend.error(), "Extend by more than zero.");

  backend.refuse({"no logind here", "org.freedesktop.DBus.Error.ServiceUnknown"});
  auto refused = apply(Request::Toggle{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Could not keep the computer awake: ", 0), 0u) << refused.error();

  EXPECT_EQ(counts(), Counts{});
  EXPECT_TRUE(desktop->calls().empty());
}

TEST_F(Actions, ASuccessPublishesTheReturnedStatusToTheTrayThenThePage) {
  auto on = apply(Request::On{Length::of_seconds(600)});
  ASSERT_TRUE(on);
  auto calls = desktop->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].call, "refresh_tray");
  EXPECT_EQ(calls[0].status, *on);
  EXPECT_EQ(calls[1].call, "emit");
  EXPECT_EQ(calls[1].event, "status");
  EXPECT_EQ(calls[1].payload, on->to_json());
}

TEST_F(Actions, StatusChangesNothingButPublishesAndAnswers) {
  for (const Request& request : {Request(Request::Status{}), Request(Request::Quit{}),
                                 Request(Request::Hold{"make", "/src", 42})}) {
    desktop->clear();
    auto status = apply(request);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->active);
    EXPECT_TRUE(status->commands.empty());
    EXPECT_EQ(publications(), 1u);
    EXPECT_TRUE(desktop->calls("exit").empty());
  }
  EXPECT_EQ(counts(), Counts{});
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(Actions, ToggleEndsWhatRunsOrStartsTheDefaultLength) {
  int released = 0;
  // Off: a session of defaultSeconds, counted.
  auto on = apply(Request::Toggle{});
  ASSERT_TRUE(on);
  EXPECT_EQ(on->total_seconds, 3600u);
  EXPECT_EQ(counts(), (Counts{{"length_1h_or_less", 1}, {"turned_on", 1}}));

  // A session runs: it ends, nothing counted.
  usage::clear();
  auto off = apply(Request::Toggle{});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->session);
  EXPECT_EQ(backend.holding(), 0u);

  // Only a held command: it is released and no session starts.
  app->start_hold("make", "/src", 7, [&] { ++released; });
  auto released_only = apply(Request::Toggle{});
  ASSERT_TRUE(released_only);
  EXPECT_FALSE(released_only->active);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(counts(), (Counts{{"wrapped_command", 1}}));
  // A toggle never changes the default length.
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(Actions, OffEndsTheSessionAndReleasesEveryHeldCommandOnce) {
  std::vector<int> released;
  ASSERT_TRUE(apply(Request::On{Length::forever()}));
  app->start_hold("a", "/", 1, [&] { released.push_back(1); });
  app->start_hold("b", "/", 2, [&] { released.push_back(2); });
  auto off = apply(Request::Off{});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->active);
  EXPECT_EQ(released, (std::vector<int>{1, 2}));
  ASSERT_TRUE(apply(Request::Off{}));  // nothing left to release
  EXPECT_EQ(released.size(), 2u);
}

TEST_F(Actions, ExtendWhileOffStartsASessionCountedAsAnExtension) {
  auto extended = apply(Request::Extend{900});
  ASSERT_TRUE(extended);
  EXPECT_EQ(extended->total_seconds, 900u);
  EXPECT_EQ(counts(), (Counts{{"extended", 1}}));
  auto more = apply(Request::Extend{60});
  ASSERT_TRUE(more);
  EXPECT_EQ(more->total_seconds, 960u);
  EXPECT_EQ(counts(), (Counts{{"extended", 2}}));

  ASSERT_TRUE(apply(Request::On{Length::forever()}));
  auto refused = apply(Request::Extend{60});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Already on with no time limit.");
}

TEST_F(Actions, OnBatteryWithStopOnBattery) {
  ASSERT_TRUE(apply(Request::Set{"battery", "on"}));
  ASSERT_TRUE(apply(Request::On{Length::of_seconds(600)}));  // still on mains
  battery = true;

  const int probes_before = probes;
  auto refused = apply(Request::On{Length::of_seconds(1200)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "On battery power. Turn off \"Stop on battery\" or plug in.");
  EXPECT_EQ(probes, probes_before + 1);  // the flag is read fresh for on, toggle and extend

  // No battery test while a session runs: extending works, and the flag it refreshed is there.
  auto extended = apply(Request::Extend{60});
  ASSERT_TRUE(extended) << extended.error();
  EXPECT_TRUE(app->lock()->on_battery);

  // Other requests leave the flag alone.
  battery = false;
  ASSERT_TRUE(apply(Request::Status{}));
  ASSERT_TRUE(apply(Request::Set{"notify", "on"}));
  EXPECT_TRUE(app->lock()->on_battery);

  battery = true;
  auto off = apply(Request::Toggle{});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->session);
}

TEST_F(Actions, TurningStopOnBatteryOnRefreshesTheBatteryFlag) {
  // The flag may be from long ago (start-up on battery power, then plugged in); once the setting
  // is on, the ticker judges the session by it.
  app->lock()->on_battery = true;
  struct Step {
    const char* value;
    bool battery_now;
    int probes;  // probes so far
    bool flag;
  };
  const Step steps[] = {
      {"on", false, 1, false},  // turned on: probed
      {"on", true, 1, false},   // already on: left alone
      {"off", true, 1, false},  // turned off: left alone
      {"on", true, 2, true},    // on again: probed
  };
  for (const Step& step : steps) {
    battery = step.battery_now;
    ASSERT_TRUE(apply(Request::Set{"battery", step.value}));
    EXPECT_EQ(probes, step.probes) << step.value;
    EXPECT_EQ(app->lock()->on_battery, step.flag) << step.value;
  }
}

TEST_F(Actions, TheBatteryIsNotProbedWithoutStopOnBattery) {
  battery = true;
  ASSERT_TRUE(apply(Request::On{Length::of_seconds(60)}));
  ASSERT_TRUE(apply(Request::Toggle{}));
  ASSERT_TRUE(apply(Request::Extend{60}));
  EXPECT_EQ(probes, 0);
}

TEST_F(Actions, HotkeyIsRegisteredBeforeItIsStored) {
  auto set = apply(Request::Set{"hotkey", "  Ctrl+Alt+K \t"});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->settings.hotkey, "Ctrl+Alt+K");
  auto registered = desktop->calls("register_hotkey");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].shortcut, "Ctrl+Alt+K");
  EXPECT_NE(test_support::read_file(settings_file()).find("\"hotkey\": \"Ctrl+Alt+K\""), std::string::npos);

  desktop->clear();
  auto bare = apply(Request::Set{"hotkey", "K"});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "Shortcut needs at least one modifier (Cmd, Alt, Ctrl, Shift).");
  EXPECT_EQ(app->status().settings.hotkey, "Ctrl+Alt+K");

  EXPECT_EQ(publications(), 0u);  // the old keys are still held: nothing changed
  EXPECT_EQ(app->status().hotkey_unbound, std::nullopt);

  // A refused grab leaves no key held, and every surface is told so, with the reason.
  desktop->refuse_hotkeys();
  auto taken = apply(Request::Set{"hotkey", " Ctrl+Alt+J"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Could not register shortcut  Ctrl+Alt+J: already taken");
  EXPECT_EQ(app->status().settings.hotkey, "Ctrl+Alt+K");
  EXPECT_EQ(app->status().hotkey_unbound, std::optional<std::string>("Could not register shortcut  Ctrl+Alt+J: already taken"));
  ASSERT_EQ(publications(), 1u);
  EXPECT_NE(desktop->calls("emit").back().payload.find("\"hotkeyUnbound\":\"Could not register shortcut  Ctrl+Alt+J: already taken\""),
            std::string::npos);
}

TEST_F(Actions, KeysTheDesktopKeepsAreWhatTheSettingsShowAndTheChangeFails) {
  desktop->keep_hotkey("ctrl+alt+j");
  // Asking for the keys the desktop holds, in any spelling, is no change of keys.
  auto same = apply(Request::Set{"hotkey", "Ctrl+Alt+J"});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(app->status().settings.hotkey, "Ctrl+Alt+J");

  desktop->clear();
  auto kept = apply(Request::Set{"hotkey", "Ctrl+Alt+K"});
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(),
            "The desktop kept Ctrl+Alt+J for the hotkey instead of Ctrl+Alt+K; change it in the desktop's keyboard "
            "settings, where the shortcuts of Vigilwright are listed");
  // What toggles is what the settings, the file and the page say.
  EXPECT_EQ(app->status().settings.hotkey, "Ctrl+Alt+J");
  EXPECT_NE(test_support::read_file(settings_file()).find("\"hotkey\": \"Ctrl+Alt+J\""), std::string::npos);
  EXPECT_EQ(publications(), 1u);
  EXPECT_NE(desktop->calls("emit").back().payload.find("\"hotkey\":\"Ctrl+Alt+J\""), std::string::npos);
}

TEST_F(Actions, LoginLivesInTheSystemNotInTheSettingsFile) {
  auto bad = apply(Request::Set{"login", "maybe"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Expected on or off, got 'maybe'.");
  EXPECT_TRUE(desktop->calls().empty());

  auto on = apply(Request::Set{"login", " ON "});
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(on->start_at_login);
  EXPECT_FALSE(fs::exists(settings_file()));

  desktop->clear();
  desktop->fail_login_changes();
  auto failed = apply(Request::Set{"login", "off"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not change Start at login: read-only autostart folder");
  EXPECT_EQ(publications(), 0u);
  // The flag was read back from the system: still registered.
  EXPECT_TRUE(app->status().start_at_login);
}

TEST_F(Actions, TurningSharingOffClearsTheCountersAndNothingIsCountedWhileItIsOff) {
  ASSERT_TRUE(apply(Request::On{Length::of_seconds(60)}));
  ASSERT_FALSE(counts().empty());
  ASSERT_TRUE(apply(Request::Set{"usage", "off"}));
  EXPECT_EQ(counts(), Counts{});

  ASSERT_TRUE(apply(Request::On{Length::of_seconds(7200)}));
  ASSERT_TRUE(apply(Request::Toggle{}));
  ASSERT_TRUE(apply(Request::Toggle{}));
  ASSERT_TRUE(apply(Request::Extend{60}));
  app->start_hold("make", "/", 1, [] {});
  // Turning it on again counts nothing in that very call.
  ASSERT_TRUE(apply(Request::Set{"usage", "on"}));
  EXPECT_EQ(counts(), Counts{});
  ASSERT_TRUE(apply(Request::Extend{60}));
  EXPECT_EQ(counts(), (Counts{{"extended", 1}}));
}

TEST_F(Actions, CountsAreRecordedAfterTheControllerIsReleased) {
  // Each change that counts, run while the test holds the usage store's lock: the change must
  // publish and leave the Controller free for others while its count still waits for the store.
  struct Case {
    const char* name;
    std::function<void()> change;
    Counts counted;
  };
  const Case cases[] = {
      {"on", [&] { ASSERT_TRUE(apply(Request::On{Length::of_seconds(600)})); },
       {{"length_15m_or_less", 1}, {"turned_on", 1}}},
      // The default length is the 600 s that "on" chose.
      {"toggle", [&] { ASSERT_TRUE(apply(Request::Toggle{})); }, {{"length_15m_or_less", 1}, {"turned_on", 1}}},
      {"extend", [&] { ASSERT_TRUE(apply(Request::Extend{900})); }, {{"extended", 1}}},
      {"hold", [&] { app->start_hold("make", "/src", 7, [] {}); }, {{"wrapped_command", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(apply(Request::Off{}));
    usage::clear();
    desktop->clear();

    std::optional<usage::Guard> store(usage::lock());
    std::thread changing(c.change);
    const bool published = test_support::wait_until([&] { return desktop->calls("emit").size() == 1; });
    std::atomic<bool> answered{false};
    std::thread asking([&] {
      app->status();
      answered = true;
    });
    const bool controller_free = test_support::wait_until([&] { return answered.load(); });
    const bool still_waiting = (*store)->counts.empty();
    store.reset();  // let everything finish, whatever the verdict
    changing.join();
    asking.join();

    EXPECT_TRUE(published) << "nothing was published while the count waited for the usage store";
    EXPECT_TRUE(controller_free) << "the Controller stayed locked while the count waited for the usage store";
    EXPECT_TRUE(still_waiting);
    EXPECT_EQ(counts(), c.counted);
    usage::wait_for_saves();
    EXPECT_EQ(test_support::read_file(data_folder() / "usage.json"), usage::lock()->to_json());
  }
}

TEST_F(Actions, OtherSettingsGoToTheController) {
  auto unknown = apply(Request::Set{"colour", "blue"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown setting 'colour'.");
  auto bad = apply(Request::Set{"signup", "later"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Expected ask, skipped or done, got 'later'.");
  auto display = apply(Request::Set{"display", "off"});
  ASSERT_TRUE(display);
  EXPECT_FALSE(display->settings.keep_display_awake);
  EXPECT_EQ(publications(), 1u);
}

// The session is on whatever happens to settings.json: the request succeeds, says that its length
// did not become the default, and the default stays what the file still says.
TEST_F(Actions, AFailedSaveOfTheNewDefaultIsAWarningNotAFailure) {
  // A file where the data folder should be: settings.json cannot be written.
  fs::create_directories(data_folder().parent_path());
  test_support::write_file(data_folder(), "not a folder");
  auto on = apply_with_warning(Request::On{Length::of_seconds(1800)});
  ASSERT_TRUE(on) << on.error();
  ASSERT_TRUE(on->warning);
  EXPECT_EQ(*on->warning,
            "Vigilwright is on, but this length did not become the default: Could not create settings folder: "
            "Not a directory");
  EXPECT_TRUE(on->status.session);
  EXPECT_EQ(on->status.total_seconds, 1800u);
  EXPECT_EQ(on->status.settings.default_seconds, 3600u);
  EXPECT_EQ(publications(), 1u);
  EXPECT_EQ(app->status(), on->status);
  EXPECT_EQ(counts(), (Counts{{"length_1h_or_less", 1}, {"turned_on", 1}}));
}

// A hotkey whose setting cannot be saved is refused, and the shortcut in force goes back to the one
// the settings name.
TEST_F(Actions, AnUnsavedHotkeyGivesTheOldShortcutBack) {
  fs::create_directories(data_folder().parent_path());
  test_support::write_file(data_folder(), "not a folder");
  auto refused = apply(Request::Set{"hotkey", "Ctrl+Shift+K"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not create settings folder: Not a directory");
  EXPECT_EQ(app->status().settings.hotkey, "Ctrl+Alt+C");
  auto grabbed = desktop->calls("register_hotkey");
  ASSERT_EQ(grabbed.size(), 2u);
  EXPECT_EQ(grabbed[0].shortcut, "Ctrl+Shift+K");
  EXPECT_EQ(grabbed[1].shortcut, "Ctrl+Alt+C");
}

TEST_F(Actions, TheSnapshotCarriesTheUpdatePartOnceTheUpdaterHasStarted) {
  EXPECT_EQ(app->status().update, std::nullopt);
  auto state = std::make_shared<updater::UpdateState>(data_folder() / "updates.json");
  app->set_update_state(state);
  EXPECT_EQ(app->status().update, std::nullopt);  // nothing pending yet
  state->record_release({"0.4.0", "Faster.", "https://example.invalid/setup", "sig"}, true);
  auto status = apply(Request::Status{});
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->update);
  EXPECT_EQ(status->update->version, "0.4.0");
  desktop->clear();
  app->refresh_ui();
  auto refreshed = desktop->calls("refresh_tray");
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0].status->update->notes, "Faster.");
}

// ---- Toggle from the hotkey or the tray, quit ----------------------------------------------------

TEST_F(Actions, TrayToggleAsksFirstWhileCommandsAreHeld) {
  int released = 0;
  app->start_hold("make", "/src", 7, [&] { ++released; });
  desktop->clear();
  app->toggle();
  auto calls = desktop->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].call, "confirm_off");
  EXPECT_EQ(released, 0);
  EXPECT_EQ(app->status().commands.size(), 1u);
}

TEST_F(Actions, TrayToggleShowsARefusalAsANotification) {
  ASSERT_TRUE(apply(Request::Set{"battery", "on"}));
  battery = true;
  desktop->clear();
  app->toggle();
  auto shown = desktop->calls("notify");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Vigilwright");
  EXPECT_EQ(shown[0].body, "On battery power. Turn off &quot;Stop on battery&quot; or plug in.");
  EXPECT_EQ(publications(), 0u);

  battery = false;
  app->toggle();
  EXPECT_TRUE(app->status().session);
}

TEST_F(Actions, EveryHotkeyPressIsCountedThenToggles) {
  app->on_hotkey();
  EXPECT_TRUE(app->status().session);
  app->start_hold("make", "/", 1, [] {});
  app->on_hotkey();  // asks first: still counted
  EXPECT_EQ(desktop->calls("confirm_off").size(), 1u);
  EXPECT_EQ(counts(), (Counts{{"hotkey", 2}, {"length_1h_or_less", 1}, {"turned_on", 1}, {"wrapped_command", 1}}));
}

TEST_F(Actions, QuitEndsEverythingAndAsksToExitWithoutPublishing) {
  int released = 0;
  ASSERT_TRUE(apply(Request::On{Length::forever()}));
  app->start_hold("make", "/src", 7, [&] { ++released; });
  desktop->clear();
  app->quit();
  auto calls = desktop->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].call, "exit");
  EXPECT_EQ(calls[0].code, 0);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(backend.holding(), 0u);
  EXPECT_FALSE(app->lock()->session);
}

// ---- Texts ---------------------------------------------------------------------------------------

TEST(Texts, MarkupEscaping) {
  EXPECT_EQ(app::escape_markup("plain text, 100%"), "plain text, 100%");
  EXPECT_EQ(app::escape_markup(R"(<b>"x" & 'y'</b>)"), "&lt;b&gt;&quot;x&quot; &amp; &apos;y&apos;&lt;/b&gt;");
  EXPECT_EQ(app::escape_markup("&amp;"), "&amp;amp;");  // escaped again, never taken as markup
  EXPECT_EQ(app::escape_markup("é ∞ ▶"), "é ∞ ▶");
}

TEST(Texts, StillAwake) {
  controller::Status status;
  EXPECT_EQ(app::still_awake_text(status), "Your computer can sleep again.");
  status.session = true;
  EXPECT_EQ(app::still_awake_text(status), "Still awake: Vigilwright is still on.");
  status.commands.resize(1);
  EXPECT_EQ(app::still_awake_text(status), "Still awake: 1 command running.");
  status.commands.resize(3);
  status.session = false;
  EXPECT_EQ(app::still_awake_text(status), "Still awake: 3 commands running.");
}

}  // namespace
