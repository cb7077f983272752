// The status ticker, one tick at a time, with the wall clock and the battery in the test's hands.
#include <gtest/gtest.h>

#include <chrono>

#include "app/app_fixture.h"
#include "app/ticker.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using app::EndReason;
using app::StatusTicker;
using app_test::AppTest;
using ipc::Length;
using ipc::Request;

TEST(TickerRules, TheDeadlineComesBeforeTheBattery) {
  const auto now = controller::TimePoint(std::chrono::seconds(1000));
  struct Case {
    std::optional<controller::TimePoint> deadline;
    bool stop_on_battery, on_battery;
    EndReason reason;
  };
  const Case cases[] = {
      {now + 1s, false, false, EndReason::None},
      {now + 1ns, true, true, EndReason::OnBattery},
      {now, false, false, EndReason::TimesUp},
      {now - 1s, true, true, EndReason::TimesUp},
      {now + 1s, false, true, EndReason::None},  // on battery but the setting is off
      {std::nullopt, true, true, EndReason::OnBattery},
      {std::nullopt, true, false, EndReason::None},
      {std::nullopt, false, true, EndReason::None},
  };
  for (const auto& c : cases) EXPECT_EQ(app::end_reason(c.deadline, now, c.stop_on_battery, c.on_battery), c.reason);
}

TEST(TickerRules, TheBatteryIsProbedEveryTwentiethTickOnlyDuringASessionWithStopOnBattery) {
  EXPECT_TRUE(app::battery_probe_due(20, true, true));
  EXPECT_TRUE(app::battery_probe_due(40, true, true));
  EXPECT_TRUE(app::battery_probe_due(0, true, true));  // after the counter wrapped
  EXPECT_FALSE(app::battery_probe_due(19, true, true));
  EXPECT_FALSE(app::battery_probe_due(21, true, true));
  EXPECT_FALSE(app::battery_probe_due(20, false, true));
  EXPECT_FALSE(app::battery_probe_due(20, true, false));
}

class Ticker : public AppTest {
 protected:
  StatusTicker ticker{app};
  std::vector<test_support::RecordingDesktop::Call> notes() { return desktop->calls("notify"); }
};

TEST_F(Ticker, ATimedSessionEndsAtItsDeadlineWithTimesUp) {
  ASSERT_TRUE(apply(Request::On{Length::of_seconds(60)}));
  desktop->clear();
  advance(59'750ms);
  auto before = ticker.tick();
  EXPECT_EQ(before.ended, EndReason::None);
  EXPECT_TRUE(before.published);  // the first tick always publishes
  EXPECT_EQ(backend.holding(), 1u);

  advance(250ms);
  auto at = ticker.tick();
  EXPECT_EQ(at.ended, EndReason::TimesUp);
  EXPECT_TRUE(at.published);
  EXPECT_FALSE(app->lock()->session);
  EXPECT_EQ(backend.holding(), 0u);  // the keep-awake thread gave the request back
  auto shown = notes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Time's up");
  EXPECT_EQ(shown[0].body, "Your computer can sleep again.");
  auto last = desktop->calls("refresh_tray").back();
  EXPECT_FALSE(last.status->active);
  EXPECT_EQ(desktop->calls("emit").back().payload, last.status->to_json());

  // Gone is gone: nothing more happens.
  advance(10s);
  auto after = ticker.tick();
  EXPECT_EQ(after.ended, EndReason::None);
  EXPECT_FALSE(after.published);
  EXPECT_EQ(notes().size(), 1u);
}

TEST_F(Ticker, TheDeadlineIsOnTheWallClock) {
  ASSERT_TRUE(apply(Request::On{Length::of_seconds(60)}));
  advance(-3600s);  // the clock was turned back: the session lasts longer
  advance(3600s + 59s);
  EXPECT_EQ(ticker.tick().ended, EndReason::None);
  advance(2h);  // turned forward past the deadline
  EXPECT_EQ(ticker.tick().ended, EndReason::TimesUp);
}

TEST_F(Ticker, HeldCommandsStayAndAreNamedInTheNotification) {
  int released = 0;
  ASSERT_TRUE(apply(Request::On{Length::of_seconds(60)}));
  app->start_hold("make", "/src", 7, [&] { ++released; });
  advance(60s);
  EXPECT_EQ(ticker.tick().ended, EndReason::TimesUp);
  EXPECT_EQ(released, 0);
  auto status = app->status();
  EXPECT_TRUE(status.active);
  EXPECT_FALSE(status.session);
  EXPECT_EQ(status.commands.size(), 1u);
  ASSERT_EQ(notes().size(), 1u);
  EXPECT_EQ(notes()[0].body, "Still awake: 1 command running.");
}

TEST_F(Ticker, WithoutNotificationsTheEndIsStillPublished) {
  ASSERT_TRUE(apply(Request::Set{"notify", "off"}));
  ASSERT_TRUE(apply(Request::On{Length::of_seconds(60)}));
  ticker.tick();
  advance(60s);
  auto tick = ticker.tick();
  EXPECT_EQ(tick.ended, EndReason::TimesUp);
  EXPECT_TRUE(tick.published);
  EXPECT_TRUE(notes().empty());
}

TEST_F(Ticker, OnBatteryEndsTheSessionAtTheNextProbe) {
  ASSERT_TRUE(apply(Request::Set{"battery", "on"}));
  ASSERT_TRUE(apply(Request::On{Length::forever()}));
  const int probes_at_start = probes;
  battery = true;  // unplugged
  for (int i = 1; i < 20; ++i) ASSERT_EQ(ticker.tick().ended, EndReason::None) << i;
  EXPECT_EQ(probes, probes_at_start);
  EXPECT_EQ(ticker.tick().ended, EndReason::OnBattery);  // tick 20
  EXPECT_EQ(probes, probes_at_start + 1);
  EXPECT_EQ(backend.holding(), 0u);
  ASSERT_EQ(notes().size(), 1u);
  EXPECT_EQ(notes()[0].title, "Stopped: on battery");
  // Escaped for the notification markup; the person reads: Plug in or turn off "Stop on battery".
  EXPECT_EQ(notes()[0].body, "Plug in or turn off &quot;Stop on battery&quot;.");
}

TEST_F(Ticker, AStoredBatteryFlagEndsASessionAtTheNextTick) {
  // Extending on battery works (no battery test while on) and refreshes the flag, which the very
  // next tick acts on.
  ASSERT_TRUE(apply(Request::Set{"battery", "on"}));
  ASSERT_TRUE(apply(Request::On{Length::of_seconds(600)}));
  battery = true;
  ASSERT_TRUE(apply(Request::Extend{60}));
  EXPECT_EQ(ticker.tick().ended, EndReason::OnBattery);
}

TEST_F(Ticker, ASessionIsEndedForTheBatteryOnlyWhenTheBatteryStillDischarges) {
  // The flag stored by an extend on battery power; the computer is plugged in before the next tick.
  ASSERT_TRUE(apply(Request::Set{"battery", "on"}));
  ASSERT_TRUE(apply(Request::On{Length::of_seconds(600)}));
  battery = true;
  ASSERT_TRUE(apply(Request::Extend{60}));
  ASSERT_TRUE(app->lock()->on_battery);
  battery = false;
  const int probes_before = probes;
  EXPECT_EQ(ticker.tick().ended, EndReason::None);
  EXPECT_EQ(probes, probes_before + 1);
  EXPECT_FALSE(app->lock()->on_battery);
  EXPECT_TRUE(app->lock()->session);
  EXPECT_EQ(backend.holding(), 1u);
  EXPECT_TRUE(notes().empty());
}

TEST_F(Ticker, StartedOnBatteryThenPluggedInTurningStopOnBatteryOnKeepsTheSession) {
  // The real probe over a power-supply tree: a laptop that discharged at start-up and was plugged
  // in afterwards.
  test_support::TempDir supplies;
  const auto status_file = supplies / "BAT0" / "status";
  test_support::write_file(supplies / "BAT0" / "type", "Battery\n");
  test_support::write_file(supplies / "BAT0" / "energy_now", "31200000\n");
  test_support::write_file(status_file, "Discharging\n");
  battery_root = supplies.path();
  {
    auto controller = app->lock();
    controller->on_battery = app->probe_battery();  // what start-up stores
    ASSERT_TRUE(controller->on_battery);
  }
  test_support::write_file(status_file, "Charging\n");

  ASSERT_TRUE(apply(Request::On{Length::forever()}));  // the setting is off: no probe
  ASSERT_TRUE(apply(Request::Set{"battery", "on"}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ticker.tick().ended, EndReason::None) << i;
  EXPECT_TRUE(app->lock()->session);
  EXPECT_TRUE(notes().empty());

  // Unplugged again: the next probe ends the session as before.
  test_support::write_file(status_file, "Discharging\n");
  EndReason ended = EndReason::None;
  for (int i = 3; i < 20 && ended == EndReason::None; ++i) ended = ticker.tick().ended;
  EXPECT_EQ(ended, EndReason::OnBattery);
  ASSERT_EQ(notes().size(), 1u);
  EXPECT_EQ(notes()[0].title, "Stopped: on battery");
}

TEST_F(Ticker, ThePassedDeadlineWinsOverTheBattery) {
  ASSERT_TRUE(apply(Request::Set{"battery", "on"}));
  ASSERT_TRUE(apply(Request::On{Length::of_seconds(60)}));
  battery = true;
  ASSERT_TRUE(apply(Request::Extend{1}));  // stores the battery flag
  advance(61s);
  EXPECT_EQ(ticker.tick().ended, EndReason::TimesUp);
  EXPECT_EQ(notes()[0].title, "Time's up");
}

TEST_F(Ticker, WithoutASessionTheBatteryIsNeverProbed) {
  ASSERT_TRUE(apply(Request::Set{"battery", "on"}));
  EXPECT_EQ(probes, 1);  // turning the setting on refreshes the flag
  int released = 0;
  app->start_hold("make", "/", 1, [&] { ++released; });
  battery = true;
  for (int i = 0; i < 45; ++i) EXPECT_EQ(ticker.tick().ended, EndReason::None);
  EXPECT_EQ(probes, 1) << "the ticker itself never probed";
  EXPECT_EQ(released, 0);
}

TEST_F(Ticker, PublishesOnlyWhenTheSnapshotChanged) {
  // Idle: the first tick publishes, the next ones do not.
  EXPECT_TRUE(ticker.tick().published);
  for (int i = 0; i < 5; ++i) {
    advance(250ms);
    EXPECT_FALSE(ticker.tick().published);
  }
  // A session without limit is as still as idle.
  ASSERT_TRUE(apply(Request::On{Length::forever()}));
  EXPECT_TRUE(ticker.tick().published);  // republishes what the request published
  advance(10s);
  EXPECT_FALSE(ticker.tick().published);

  // A timed session moves once a second.
  ASSERT_TRUE(apply(Request::On{Length::of_seconds(600)}));
  EXPECT_TRUE(ticker.tick().published);
  advance(250ms);  // 599.75 s left, shown rounded up: still 600
  EXPECT_FALSE(ticker.tick().published);
  advance(750ms);
  EXPECT_TRUE(ticker.tick().published);

  // Any other change is republished once: a setting, the update state.
  ASSERT_TRUE(apply(Request::Off{}));
  ticker.tick();
  ASSERT_TRUE(apply(Request::Set{"display", "off"}));
  EXPECT_TRUE(ticker.tick().published);
  EXPECT_FALSE(ticker.tick().published);
  auto state = std::make_shared<updater::UpdateState>(data_folder() / "updates.json");
  app->set_update_state(state);
  state->record_release({"0.4.0", std::nullopt, "", ""}, true);
  EXPECT_TRUE(ticker.tick().published);
  EXPECT_FALSE(ticker.tick().published);
  ASSERT_TRUE(state->set_progress(5));
  EXPECT_TRUE(ticker.tick().published);
  EXPECT_FALSE(ticker.tick().published);
}

TEST_F(Ticker, HeldCommandsMoveOnceASecond) {
  app->start_hold("make", "/", 1, [] {});
  EXPECT_TRUE(ticker.tick().published);
  advance(500ms);
  EXPECT_FALSE(ticker.tick().published);
  advance(500ms);
  EXPECT_TRUE(ticker.tick().published);
  EXPECT_EQ(desktop->calls("refresh_tray").back().status->commands[0].elapsed_seconds, 1u);
}

}  // namespace
