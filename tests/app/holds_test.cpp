// The application side of a held wrapped command: registering it, finishing it, and the
// notification about how it ended.
#include <gtest/gtest.h>

#include <chrono>

#include "app/app_fixture.h"

namespace {

using namespace std::chrono_literals;
using app_test::AppTest;
using ipc::Outcome;
using ipc::Request;
using Counts = std::map<std::string, std::uint32_t>;

// Holds adds nothing to AppTest, so each test gets a fresh application, recording desktop, power
// backend, clock and usage counters.
class Holds : public AppTest {};

// Starting a hold publishes at once: one tray refresh, then an emit whose payload is the same
// status as JSON. It bumps the "wrapped_command" counter by one and takes no power request of its
// own.
TEST_F(Holds, AHeldCommandShowsAtOnceAndIsCounted) {
  int released = 0;
  // The release callback only counts its calls, so the test can show that starting a hold never
  // runs it. Ids begin at 1 in a fresh fixture.
  auto [id, status] = app->start_hold("cargo build", "/home/me/src", 4242, [&] { ++released; });
  EXPECT_EQ(id, 1u);
  EXPECT_TRUE(status.active);
  EXPECT_FALSE(status.session);
  ASSERT_EQ(status.commands.size(), 1u);
  EXPECT_EQ(status.commands[0].name, "cargo build");
  EXPECT_EQ(status.commands[0].cwd, "/home/me/src");
  EXPECT_EQ(status.commands[0].pid, 4242u);
  EXPECT_EQ(status.commands[0].started_at, 1'800'000'000u);
  auto published = desktop->calls();
  // Exactly two desktop calls are expected, in this order: refresh_tray carrying the status, then
  // emit carrying its JSON form.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].status, status);
  EXPECT_EQ(published[1].payload, status.to_json());
  EXPECT_EQ(counts(), (Counts{{"wrapped_command", 1}}));
  // The application takes no power request for a held command: the client holds its own.
  EXPECT_EQ(backend.holding(), 0u);
  EXPECT_EQ(released, 0);

  // The client is told of its own command; the state around it lists them all.
  auto second = app->start_hold("make", "/", 1, [] {});
  // Ids go up by one per hold. The status returned to a client lists only its own command, while
  // app->status() and the latest tray refresh list every running command.
  EXPECT_EQ(second.first, 2u);
  ASSERT_EQ(second.second.commands.size(), 1u);
  EXPECT_EQ(second.second.commands[0].name, "make");
  EXPECT_TRUE(second.second.active);
  EXPECT_EQ(app->status().commands.size(), 2u);
  // back() picks the refresh published by the second start, the last call recorded.
  EXPECT_EQ(desktop->calls("refresh_tray").back().status->commands.size(), 2u);
}

// One row of the finish table. A title of nullopt means no notification is expected, and then body
// is not checked. An outcome of nullopt is a finish reported without any outcome.
struct FinishCase {
  const char* name;
  std::optional<Outcome> outcome;
  bool notify_on_end;
  bool session;  // a session also runs
  std::optional<std::string> title;
  std::string body;
};

class FinishTable : public AppTest, public ::testing::WithParamInterface<FinishCase> {};

// Settings are applied before the hold starts. The clock then moves 125 s, and the recorder is
// cleared so that calls[0] belongs to finish_hold. A finish always publishes a refresh with no
// commands left, then an emit; a notify may follow.
TEST_P(FinishTable, NotifiesOnlyForAnExitedCommandWithNotificationsOn) {
  const FinishCase& c = GetParam();
  if (!c.notify_on_end) {
    ASSERT_TRUE(apply(Request::Set{"notify", "off"}));
  }
  if (c.session) {
    ASSERT_TRUE(apply(Request::On{ipc::Length::forever()}));
  }
  auto [id, held] = app->start_hold("cargo build", "/src", 9, [] {});
  // 125 s is 2 × 60 + 5, which is the "Ran 2m 5s" in every expected body.
  advance(125s);
  desktop->clear();
  app->finish_hold(id, c.outcome);

  auto calls = desktop->calls();
  // ASSERT_GE rather than EQ, because a notify call may follow the two publication calls.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].call, "refresh_tray");
  EXPECT_TRUE(calls[0].status->commands.empty());
  EXPECT_EQ(calls[1].call, "emit");
  auto shown = desktop->calls("notify");
  if (!c.title) {
    EXPECT_TRUE(shown.empty());
    return;
  }
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, *c.title);
  EXPECT_EQ(shown[0].body, c.body);
}

// Only an exited outcome with notifications on is announced. Code 0 reads "finished"; any other
// code, including -1, reads "exited with code N". A running session changes only the body's second
// sentence. Interrupted, signaled and missing outcomes stay silent, and so does notify off. The
// last lambda names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Cases, FinishTable,
    ::testing::Values(
        FinishCase{"exit_0", Outcome::exited(0), true, false, "cargo build finished",
                   "Ran 2m 5s. Your computer can sleep again."},
        FinishCase{"exit_2", Outcome::exited(2), true, false, "cargo build exited with code 2",
                   "Ran 2m 5s. Your computer can sleep again."},
        FinishCase{"exit_minus_1", Outcome::exited(-1), true, false, "cargo build exited with code -1",
                   "Ran 2m 5s. Your computer can sleep again."},
        FinishCase{"session_still_on", Outcome::exited(0), true, true, "cargo build finished",
                   "Ran 2m 5s. Still awake: Vigilwright is still on."},
        FinishCase{"notifications_off", Outcome::exited(0), false, false, std::nullopt, ""},
        FinishCase{"interrupted", Outcome::interrupted(), true, false, std::nullopt, ""},
        FinishCase{"signaled", Outcome::signaled("SIGTERM"), true, false, std::nullopt, ""},
        FinishCase{"no_report", std::nullopt, true, false, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// 3h + 5min + 30s reads "3h 05m": once hours appear, minutes are zero-padded and seconds dropped
// (compare the "2m 5s" for 125 s). The two other running holds are counted in the body.
TEST_F(Holds, OtherHeldCommandsAreCountedInTheBody) {
  app->start_hold("a", "/", 1, [] {});
  app->start_hold("b", "/", 2, [] {});
  auto [id, held] = app->start_hold("c", "/", 3, [] {});
  advance(3h + 5min + 30s);
  app->finish_hold(id, Outcome::exited(0));
  auto shown = desktop->calls("notify");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].body, "Ran 3h 05m. Still awake: 2 commands running.");
}

// Turning off runs the hold's release callback once. The later finish still publishes once, but it
// neither notifies nor runs the callback a second time.
TEST_F(Holds, ACommandReleasedByATurnOffIsNotAnnounced) {
  int released = 0;
  auto [id, held] = app->start_hold("cargo build", "/src", 9, [&] { ++released; });
  ASSERT_TRUE(apply(Request::Off{}));
  EXPECT_EQ(released, 1);
  desktop->clear();
  app->finish_hold(id, Outcome::exited(0));
  EXPECT_TRUE(desktop->calls("notify").empty());
  EXPECT_EQ(publications(), 1u);  // the state is published all the same
  EXPECT_EQ(released, 1);         // and the release is not repeated
}

// Id 77 was never issued. Its finish still publishes exactly once, the tray still lists the
// running "make", and nothing is announced.
TEST_F(Holds, FinishingAnUnknownIdChangesNothingButPublishes) {
  app->start_hold("make", "/", 1, [] {});
  desktop->clear();
  app->finish_hold(77, Outcome::exited(0));
  EXPECT_EQ(publications(), 1u);
  EXPECT_EQ(desktop->calls("refresh_tray")[0].status->commands.size(), 1u);
  EXPECT_TRUE(desktop->calls("notify").empty());
}

// finished_notification keeps markup characters in the title as they are. Its body here contains
// no name, so it needs no escaping. A default Status (no session, no other holds) gives the "can
// sleep again" sentence.
TEST_F(Holds, NamesFromTheClientAreShownAsTheyAreAndCannotAddMarkup) {
  // The title is plain text; the body goes out in the notification markup, escaped.
  const std::string name = R"(<b>rm</b> "x" & 'y')";
  auto [title, body] = app::finished_notification({1, name, "/", 1, 0, 61}, 3, controller::Status{});
  EXPECT_EQ(title, R"(<b>rm</b> "x" & 'y' exited with code 3)");
  EXPECT_EQ(body, "Ran 1m 1s. Your computer can sleep again.");

  // The cwd also contains markup characters, yet the title uses only the name plus " finished".
  auto [id, held] = app->start_hold(name, "/tmp/<i>&", 1, [] {});
  app->finish_hold(id, Outcome::exited(0));
  auto shown = desktop->calls("notify");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, name + " finished");

  // Whatever text reaches a body is escaped on its way to the desktop.
  desktop->clear();
  // app->notify escapes the body's <, >, & and " into entities, while the title goes through as
  // written.
  app->notify("Vigilwright", "Could not keep the computer awake: <b>no</b> & \"why\"");
  EXPECT_EQ(desktop->calls("notify")[0].body,
            "Could not keep the computer awake: &lt;b&gt;no&lt;/b&gt; &amp; &quot;why&quot;");
  EXPECT_EQ(desktop->calls("notify")[0].title, "Vigilwright");
}

// Usage sharing is on by default. After "usage off", a hold no longer adds the "wrapped_command"
// count.
TEST_F(Holds, SharingIsReadFromTheSettings) {
  EXPECT_TRUE(app->usage_sharing());
  ASSERT_TRUE(apply(Request::Set{"usage", "off"}));
  EXPECT_FALSE(app->usage_sharing());
  app->start_hold("make", "/", 1, [] {});
  EXPECT_EQ(counts(), Counts{});
}

}  // namespace
