// The popover page's calls without a window: the real application core (Controller, usage store,
// update state, settings file) behind shell::PageCommands, with a recording desktop, a recording
// power back end and a stand-in for the window around the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "app/description.h"
#include "json/json.h"
#include "popover/page_commands.h"
#include "support/temp_dir.h"
#include "updater/updater.h"

namespace {

using app_test::AppTest;

// The window as the page commands see it: records hides and heights.
class WindowStandIn : public shell::PopoverWindow {
 public:
  // Each hide only adds to a count, so a test can check how often the page asked for one.
  void hide_popover() override { ++hides; }
  bool prefers_dark() const override { return dark; }
  // Records each height exactly as passed and always succeeds. The resize test expects -3 here, so
  // the page commands pass heights on without clamping.
  Result<void> set_popover_height(double height) override {
    heights.push_back(height);
    return success();
  }
  // kept_view holds the kept first view as JSON text; its starting value "null" is what first_view
  // answers before anything is kept.
  std::string kept_first_view() override { return kept_view; }
  void keep_first_view(std::string json) override { kept_view = std::move(json); }
  int hides = 0;
  bool dark = false;
  std::vector<double> heights;
  std::string kept_view = "null";
};

// AppTest supplies app, backend, desktop, home and publications(). commands is declared after
// window, opened and opener_error, so everything it captures exists before it is built.
class PageCommandsTest : public AppTest {
 protected:
  // A call that must be answered before invoke() returns (every command but sign_up).
  Result<std::string> call(const std::string& command, const std::string& args = "{}",
                           const std::string& window = "main",
                           app::CallOrigin origin = app::CallOrigin::local_page()) {
    // If invoke defers its reply, answers stays at zero and answer stays empty; the EXPECT then
    // fails and "no answer" is returned.
    std::optional<Result<std::string>> answer;
    int answers = 0;
    commands.invoke({command, args, window, std::move(origin)}, [&](Result<std::string> r) {
      ++answers;
      answer.emplace(std::move(r));
    });
    // Zero answers or two both fail here; these commands must reply inside invoke itself.
    EXPECT_EQ(answers, 1) << command << " was not answered exactly once at once";
    if (!answer) return fail("no answer");
    return std::move(*answer);
  }
  // A reply that must be a Status.
  controller::Status status_reply(const std::string& command, const std::string& args) {
    // Each failed step records a test failure and falls back to a default Status, so the caller
    // goes on with empty fields instead of dereferencing a bad reply.
    auto reply = call(command, args);
    EXPECT_TRUE(reply) << command << " " << args << ": " << reply.error();
    if (!reply) return {};
    auto value = json::parse(*reply);
    EXPECT_TRUE(value) << *reply;
    auto status = controller::Status::read(*value);
    EXPECT_TRUE(status) << *reply;
    return status ? *status : controller::Status{};
  }
  // Counts every emit the recording desktop saw, whatever the event name.
  std::size_t status_events() const { return desktop->calls("emit").size(); }
  // Writes an update state file under the temporary home with one recorded release and hands it to
  // the app, so dismiss_update and install_update find a pending release.
  void with_pending_release(const std::string& version) {
    auto state = std::make_shared<updater::UpdateState>(home.root() / "updates.json", updater::Seen{});
    state->record_release({version, "Fixes", "https://example.invalid/setup", "sig"}, false);
    app->set_update_state(state);
  }

  WindowStandIn window;
  std::vector<std::string> opened;
  std::optional<std::string> opener_error;
  // The opener records each URI before it fails with opener_error, so a test can see the URI even
  // when opening fails.
  shell::PageCommands commands{*app, window, [this](const std::string& uri) -> Result<void> {
                                 opened.push_back(uri);
                                 if (opener_error) return fail(*opener_error);
                                 return success();
                               }};
};

// The appearance field is read from window.prefers_dark on every call. When the build has no
// update key, the reply also carries the updatesUnavailable sentence.
TEST_F(PageCommandsTest, AppInfoAndGetStatusAnswerWithoutChangingAnything) {
  // A build without an update key (the test build has none) says that it never installs one.
  const std::string no_updates =
      app::update_pubkey().empty()
          ? R"(,"updatesUnavailable":"This build has no update public key, so no downloaded update can be verified and none is installed.")"
          : "";
  auto info = call("app_info", R"({"ignored":true})");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, R"({"platform":"linux","version":"0.3.0","edition":"direct","appearance":"light")" + no_updates + "}");
  // Switching the window to dark changes only the appearance field of the next reply.
  window.dark = true;
  EXPECT_EQ(*call("app_info"), R"({"platform":"linux","version":"0.3.0","edition":"direct","appearance":"dark")" + no_updates + "}");
  // A build that verifies updates says nothing of them.
  EXPECT_EQ(shell::app_info_json(false, std::nullopt),
            R"({"platform":"linux","version":"0.3.0","edition":"direct","appearance":"light"})");
  // app_info_json takes the dark flag and an optional reason, and adds updatesUnavailable only
  // when a reason is given.
  EXPECT_EQ(shell::app_info_json(true, "Why."),
            R"({"platform":"linux","version":"0.3.0","edition":"direct","appearance":"dark","updatesUnavailable":"Why."})");

  // get_status answers with exactly the app's current status JSON. It publishes nothing and makes
  // no call to the power back end.
  auto status = call("get_status", "[1,2]");  // arguments that are not an object are ignored
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, app->status().to_json());
  EXPECT_EQ(publications(), 0u);
  EXPECT_TRUE(backend.calls().empty());
}

// A successful command answers with the new Status as JSON and publishes once. Turning on for 1800
// seconds starts a session with one hold taken in the back end.
TEST_F(PageCommandsTest, CommandAppliesTheRequestAndAnswersWithTheNewStatus) {
  controller::Status on = status_reply("command", R"({"request":{"cmd":"on","length":{"seconds":1800}}})");
  EXPECT_TRUE(on.session);
  EXPECT_EQ(on.total_seconds, 1800u);
  EXPECT_EQ(backend.holding(), 1u);
  // Published like any other change: the tray and the page's "status" event.
  ASSERT_EQ(publications(), 1u);
  // The emitted payload equals the reply, so the page's reply and its status event carry the same
  // state.
  ASSERT_EQ(status_events(), 1u);
  EXPECT_EQ(desktop->calls("emit")[0].event, "status");
  EXPECT_EQ(desktop->calls("emit")[0].payload, on.to_json());

  // Setting display to off answers with keep_display_awake cleared in the returned settings.
  controller::Status set = status_reply("command", R"({"request":{"cmd":"set","key":"display","value":"off"}})");
  EXPECT_FALSE(set.settings.keep_display_awake);

  // Turning off clears active and releases the back end's hold.
  controller::Status off = status_reply("command", R"({"request":{"cmd":"off"}})");
  EXPECT_FALSE(off.active);
  EXPECT_EQ(backend.holding(), 0u);
}

// status and hold both answer with the unchanged status. A hold sent from the page registers no
// command and takes no hold in the back end.
TEST_F(PageCommandsTest, StatusAndHoldRequestsChangeNothing) {
  const std::string before = app->status().to_json();
  EXPECT_EQ(status_reply("command", R"({"request":{"cmd":"status"}})").to_json(), before);
  EXPECT_EQ(status_reply("command", R"({"request":{"cmd":"hold","name":"make","cwd":"/src","pid":42}})").to_json(),
            before);
  EXPECT_TRUE(app->status().commands.empty());
  EXPECT_EQ(backend.holding(), 0u);
}

// Covers refusals by the controller's rules (zero lengths, unknown setting) and argument errors
// (missing or non-object request, unknown cmd, seconds past u32). Each one fails, and none changes
// state or publishes.
TEST_F(PageCommandsTest, RefusedOrBrokenRequestsChangeNothingAndPublishNothing) {
  struct Case {
    const char* args;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"request":{"cmd":"on","length":{"seconds":0}}})", "Duration must be longer than zero."},
      {R"({"request":{"cmd":"extend","seconds":0}})", "Extend by more than zero."},
      {R"({"request":{"cmd":"set","key":"colour","value":"red"}})", "Unknown setting 'colour'."},
      {R"({})", "`request`"},
      {R"({"request":{"cmd":"sleep"}})", "unknown variant `sleep`"},
      {R"({"request":{"cmd":"extend","seconds":4294967296}})", "u32"},
      {R"({"request":"on"})", "`request`"},
  };
  for (const Case& c : cases) {
    auto reply = call("command", c.args);
    ASSERT_FALSE(reply) << c.args;
    // Only a fragment of each message is matched; the full wording of one argument error is
    // checked below.
    EXPECT_NE(reply.error().find(c.error_part), std::string::npos) << c.args << " -> " << reply.error();
  }
  // The argument errors name the argument and the command.
  EXPECT_EQ(call("command", "{}").error(), "invalid args `request` for command `command`: missing field `request`");
  EXPECT_EQ(publications(), 0u);
  EXPECT_FALSE(app->status().active);
  // The default length stays at 3600 seconds, so the refused set request left the settings alone.
  EXPECT_EQ(app->status().settings.default_seconds, 3600u);
}

// Errors from the session's own rules and from the power back end come back as the command's
// error. Extending a session with no time limit is refused. A back-end refusal yields a message
// whose fixed opening sentence is checked as a prefix.
TEST_F(PageCommandsTest, AServiceErrorOfTheSessionIsPassedOnUnchanged) {
  ASSERT_TRUE(call("command", R"({"request":{"cmd":"on","length":"forever"}})"));
  auto extend = call("command", R"({"request":{"cmd":"extend","seconds":900}})");
  ASSERT_FALSE(extend);
  EXPECT_EQ(extend.error(), "Already on with no time limit.");

  // Makes the recording back end refuse; off still succeeds, but the next on fails.
  backend.refuse({"Access is denied.", "org.freedesktop.DBus.Error.AccessDenied"});
  ASSERT_TRUE(call("command", R"({"request":{"cmd":"off"}})"));
  auto on = call("command", R"({"request":{"cmd":"on","length":"default"}})");
  ASSERT_FALSE(on);
  // rfind with position 0 only matches at the start, so this is a prefix test.
  EXPECT_EQ(on.error().rfind("Could not keep the computer awake", 0), 0u) << on.error();
}

TEST_F(PageCommandsTest, QuitEndsTheSessionReleasesHeldCommandsAndAsksToExit) {
  ASSERT_TRUE(call("command", R"({"request":{"cmd":"on","length":"forever"}})"));
  int released = 0;
  app->start_hold("make", "/src", 42, [&] { ++released; });
  // Clearing the desktop's record leaves only what quit itself does to be counted.
  desktop->clear();

  // quit ends the session, releases the held command through its callback and answers with the
  // final status.
  controller::Status last = status_reply("command", R"({"request":{"cmd":"quit"}})");
  EXPECT_FALSE(last.session);
  EXPECT_TRUE(last.commands.empty());
  EXPECT_EQ(released, 1);
  EXPECT_EQ(backend.holding(), 0u);
  // quit asks the desktop to exit exactly once, with code 0.
  ASSERT_EQ(desktop->calls("exit").size(), 1u);
  EXPECT_EQ(desktop->calls("exit")[0].code, 0);
  // The process is on its way out: nothing is published.
  EXPECT_EQ(status_events(), 0u);
  EXPECT_EQ(publications(), 0u);
}

// Names match only exactly: case, a trailing space, a missing letter and a bare plugin each get
// "Command <name> not found".
TEST_F(PageCommandsTest, NamesAreMatchedExactly) {
  for (const char* name : {"Get_status", "get_statu", "get_status ", "status", "", "plugin"}) {
    auto reply = call(name);
    ASSERT_FALSE(reply) << name;
    EXPECT_EQ(reply.error(), std::string("Command ") + name + " not found");
  }
}

// A name of the form plugin:<group>|<command> is allowed only when the table lists it for the
// calling window and the call comes from the local page. Here only event listen and notification
// permission from "main" pass. Refused calls get "not allowed by ACL" rather than "not found",
// including the differently cased plugin:Event|listen.
TEST_F(PageCommandsTest, FrameworkCommandsAreCheckedAgainstThePermissionTableAndTheWindow) {
  struct Case {
    const char* command;
    const char* window;
    bool remote;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:event|listen", "main", false, true},
      {"plugin:notification|is_permission_granted", "main", false, true},
      {"plugin:window|set_size", "main", false, false},
      {"plugin:window|hide", "main", false, false},
      {"plugin:opener|open_url", "main", false, false},
      {"plugin:updater|check", "main", false, false},
      {"plugin:global-shortcut|register", "main", false, false},
      {"plugin:event|listen", "settings", false, false},
      {"plugin:event|listen", "main", true, false},
      {"plugin:Event|listen", "main", false, false},
  };
  for (const Case& c : cases) {
    auto origin = c.remote ? app::CallOrigin::remote("https://example.invalid/") : app::CallOrigin::local_page();
    auto reply = call(c.command, R"({"event":"status","target":{"kind":"Any"}})", c.window, origin);
    EXPECT_EQ(reply.ok(), c.allowed) << c.command << " from " << c.window << (c.remote ? " (remote)" : "");
    // Wording is checked only for calls that were meant to be refused and did fail; a mismatch in
    // the allowed flag is already reported above.
    if (!c.allowed && !reply.ok()) {
      EXPECT_EQ(reply.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
  // The application's own commands come only from our own page.
  auto remote = call("get_status", "{}", "main", app::CallOrigin::remote("https://example.invalid/"));
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(), "Command get_status not allowed by ACL");
  // Only the one permitted listen subscribed; the refused ones did nothing.
  ASSERT_TRUE(commands.has_listener("status"));
  ASSERT_TRUE(call("plugin:event|unlisten", R"({"event":"status","eventId":1})"));
  EXPECT_FALSE(commands.has_listener("status"));
}

// Each listen answers with a new id, even for an event that already has a listener; target is
// optional.
TEST_F(PageCommandsTest, ListenAndUnlistenKeepTheSubscriptions) {
  auto first = call("plugin:event|listen", R"({"event":"status","target":{"kind":"Any"}})");
  auto second = call("plugin:event|listen", R"({"event":"confirm-off","target":{"kind":"Any"}})");
  auto again = call("plugin:event|listen", R"({"event":"status"})");  // no target: any
  ASSERT_TRUE(first && second && again);
  EXPECT_NE(*first, *second);
  EXPECT_NE(*first, *again);
  EXPECT_TRUE(commands.has_listener("status"));
  EXPECT_TRUE(commands.has_listener("confirm-off"));
  EXPECT_FALSE(commands.has_listener("status-x"));

  // Unlistening needs the matching event name; twice is harmless.
  EXPECT_EQ(*call("plugin:event|unlisten", R"({"event":"confirm-off","eventId":)" + *first + "}"), "null");
  EXPECT_TRUE(commands.has_listener("status"));
  ASSERT_TRUE(call("plugin:event|unlisten", R"({"event":"status","eventId":)" + *first + "}"));
  EXPECT_TRUE(commands.has_listener("status"));  // the second subscription to it
  // Unlistening the same id a second time still succeeds, and the event keeps no listener
  // afterwards.
  ASSERT_TRUE(call("plugin:event|unlisten", R"({"event":"status","eventId":)" + *again + "}"));
  ASSERT_TRUE(call("plugin:event|unlisten", R"({"event":"status","eventId":)" + *again + "}"));
  EXPECT_FALSE(commands.has_listener("status"));
  EXPECT_TRUE(commands.has_listener("confirm-off"));

  // reset_listeners drops every subscription at once.
  commands.reset_listeners();
  EXPECT_FALSE(commands.has_listener("confirm-off"));

  // listen needs a non-empty event name without spaces and, when target is given, an object for
  // it; unlisten needs an eventId.
  for (const char* args : {R"({})", R"({"event":""})", R"({"event":"a b"})", R"({"event":"x","target":5})",
                           R"({"event":7})"}) {
    auto reply = call("plugin:event|listen", args);
    EXPECT_FALSE(reply) << args;
  }
  EXPECT_FALSE(call("plugin:event|unlisten", R"({"event":"status"})"));
  EXPECT_FALSE(commands.has_listener("x"));
}

// The permission calls answer true and the JSON string "granted". notify passes the ACL but is
// answered with a not-available error.
TEST_F(PageCommandsTest, NotificationPermissionIsGranted) {
  EXPECT_EQ(*call("plugin:notification|is_permission_granted"), "true");
  EXPECT_EQ(*call("plugin:notification|request_permission"), "\"granted\"");
  // Permitted, but not something this desktop layer offers.
  auto notify = call("plugin:notification|notify", R"({"options":{"title":"x"}})");
  ASSERT_FALSE(notify);
  EXPECT_EQ(notify.error(), "Command plugin:notification|notify is not available in Vigilwright.");
}

// hide and resize reach the window and answer null. Resize accepts any number, fractions and
// negatives included, and rejects a missing, string or null height without calling the window.
TEST_F(PageCommandsTest, HideAndResizeGoToTheWindow) {
  EXPECT_EQ(*call("hide_popover", "{}"), "null");
  EXPECT_EQ(window.hides, 1);

  EXPECT_EQ(*call("resize_popover", R"({"height":412})"), "null");
  EXPECT_EQ(*call("resize_popover", R"({"height":412.5})"), "null");
  EXPECT_EQ(*call("resize_popover", R"({"height":-3})"), "null");
  EXPECT_EQ(window.heights, (std::vector<double>{412.0, 412.5, -3.0}));

  for (const char* args : {R"({})", R"({"height":"412"})", R"({"height":null})"}) {
    auto reply = call("resize_popover", args);
    ASSERT_FALSE(reply) << args;
    EXPECT_NE(reply.error().find("`height` for command `resize_popover`"), std::string::npos) << reply.error();
  }
  // The three refused calls added no heights to the window's record.
  EXPECT_EQ(window.heights.size(), 3u);
}

// clamp_popover_height keeps heights within 120 to 720. Infinity goes to the top, NaN goes to the
// bottom, and 119.5 is raised to 120 because it is below the minimum.
TEST_F(PageCommandsTest, HeightsAreClampedToThePopoversLimits) {
  const std::pair<double, double> cases[] = {
      {0, 120},     {-50, 120},   {119.5, 120}, {120, 120},
      {412, 412},   {412.5, 412.5}, {720, 720},   {721, 720},
      {std::numeric_limits<double>::infinity(), 720}, {std::numeric_limits<double>::quiet_NaN(), 120},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shell::clamp_popover_height(in), out) << in;
}

// Before an update state exists, dismiss_update answers null and does nothing. Once one exists,
// version is required, and a dismissal is saved to updates.json and published as a status whose
// update is marked dismissed.
TEST_F(PageCommandsTest, DismissUpdateSavesAndPublishes) {
  // Before the updater has started there is nothing to dismiss.
  EXPECT_EQ(*call("dismiss_update", R"({"version":"0.4.0"})"), "null");
  EXPECT_EQ(publications(), 0u);

  with_pending_release("0.4.0");
  auto missing = call("dismiss_update", "{}");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("`version`"), std::string::npos);

  EXPECT_EQ(*call("dismiss_update", R"({"version":"0.4.0"})"), "null");
  ASSERT_EQ(status_events(), 1u);
  auto payload = json::parse(desktop->calls("emit")[0].payload);
  ASSERT_TRUE(payload);
  auto published = controller::Status::read(*payload);
  ASSERT_TRUE(published && published->update);
  EXPECT_TRUE(published->update->dismissed);
  // load_seen reads the file back, so this checks what was written to disk and not only the
  // published status.
  EXPECT_EQ(updater::load_seen(home.root() / "updates.json").dismissed, "0.4.0");
}

// install_update ignores its arguments and, with a release pending, calls the online services'
// install hook once.
TEST_F(PageCommandsTest, InstallUpdateStartsTheInstallationThroughTheOnlineServices) {
  int installs = 0;
  app->set_online_services(app::OnlineServices{[&] { ++installs; }, {}});
  with_pending_release("0.4.0");
  EXPECT_EQ(*call("install_update", R"({"ignored":1})"), "null");
  EXPECT_EQ(installs, 1);
}

// Without an install hook, install_update does nothing while no release is pending, but fails once
// one is. The release must not be left flagged as installing.
TEST_F(PageCommandsTest, InstallUpdateWithoutAnUpdaterRefusesAPendingRelease) {
  EXPECT_EQ(*call("install_update"), "null");
  with_pending_release("0.4.0");
  auto install = call("install_update");
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error(), "Installing updates is not available in this version of Vigilwright.");
  // Not left marked as installing with nobody to finish it.
  EXPECT_FALSE(app->status().update->installing);
}

// open_whats_new passes one fixed address to the opener, checked both by text and by length. An
// opener failure comes back as "Could not open <uri>: <reason>".
TEST_F(PageCommandsTest, OpenWhatsNewOpensTheProductPage) {
  EXPECT_EQ(*call("open_whats_new"), "null");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "https://brackenfold.dev/vigilwright/");
  EXPECT_EQ(opened[0].size(), 36u);

  opener_error = "no browser";
  auto failed = call("open_whats_new");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not open https://brackenfold.dev/vigilwright/: no browser");
}

// Arguments are read before the service is called: a missing email or a non-string consentText
// fails and leaves requests at zero.
TEST_F(PageCommandsTest, SignUpReadsItsArgumentsFirst) {
  int requests = 0;
  app->set_online_services(app::OnlineServices{{}, [&](const std::string&, const std::string&, const std::string&) {
                                                 ++requests;
                                                 return Result<controller::Status>(app->status());
                                               }});
  auto missing = call("sign_up", R"({"name":"Ada","consentText":"Yes"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `email` for command `sign_up`: missing field `email`");
  auto wrong = call("sign_up", R"({"name":"Ada","email":"ada@example.org","consentText":true})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("`consentText`"), std::string::npos);
  EXPECT_EQ(requests, 0);
}

// With no sign-up hook the call fails with a fixed sentence, leaves the sign-up state at Ask and
// publishes nothing.
TEST_F(PageCommandsTest, SignUpWithoutTheServiceIsRefused) {
  auto unavailable = call("sign_up", R"({"name":"Ada","email":"ada@example.org","consentText":"Yes"})");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), "Sign-up is not available in this version of Vigilwright.");
  EXPECT_EQ(app->status().settings.signup, controller::SignupState::Ask);
  EXPECT_EQ(publications(), 0u);
}

// The sign-up waits on the network off the caller's thread: other calls are served meanwhile, and
// the answer (success or the service's sentence) comes from the task when it ends.
TEST_F(PageCommandsTest, SignUpRunsAsATaskAndAnswersWhenItEnds) {
  // The mutex guards seen, answers, release and answered_on, which both sign-up tasks and this
  // thread share. changed wakes the other side after every update.
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::vector<std::string> seen;
  std::vector<Result<std::string>> answers;
  std::thread::id caller = std::this_thread::get_id(), answered_on;

  // The service records its arguments, then blocks until release is set. The request named Bob
  // fails with the service's sentence. The other one records signup done through apply_command and
  // returns that status.
  app->set_online_services(app::OnlineServices{
      {}, [&](const std::string& name, const std::string& email, const std::string& consent) -> Result<controller::Status> {
        std::unique_lock lock(mutex);
        seen.push_back(name + "|" + email + "|" + consent);
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        if (name == "Bob") return fail("Could not sign up. Check your connection and try again.");
        // The test's mutex is released before calling into the app, so it is not held during
        // apply_command.
        lock.unlock();
        auto recorded = app->apply_command(ipc::Request::Set{"signup", "done"});
        if (!recorded) return std::move(recorded).failure();
        return std::move(recorded->status);
      }});
  // Each answer records the thread it arrived on.
  const auto reply = [&](Result<std::string> r) {
    std::lock_guard lock(mutex);
    answered_on = std::this_thread::get_id();
    answers.push_back(std::move(r));
    changed.notify_all();
  };
  // Both invokes return while their services are still blocked, so neither task has answered yet.
  commands.invoke({"sign_up", R"({"name":" Ada ","email":"ada@example.org","consentText":"I agree."})", "main", {}}, reply);
  commands.invoke({"sign_up", R"({"name":"Bob","email":"bob@example.org","consentText":"I agree."})", "main", {}}, reply);
  {
    std::unique_lock lock(mutex);
    // Waits, for at most 20 seconds, until both tasks are inside the service, then checks that
    // neither has answered.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() == 2; }));
    EXPECT_TRUE(answers.empty());
  }
  // Both requests are under way; the page's other calls do not wait for them.
  EXPECT_TRUE(call("get_status"));
  EXPECT_TRUE(call("command", R"({"request":{"cmd":"status"}})"));
  {
    std::unique_lock lock(mutex);
    release = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return answers.size() == 2; }));
  }
  // The answers came from a thread other than the test's.
  EXPECT_NE(answered_on, caller);
  // The tasks run in either order, so seen is sorted first. The spaces around the first name reach
  // the service untrimmed.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{" Ada |ada@example.org|I agree.", "Bob|bob@example.org|I agree."}));
  // Exactly one answer is a success whose status has signup done; the other is the failure
  // sentence.
  int ok = 0;
  for (const auto& answer : answers) {
    if (answer) {
      ++ok;
      EXPECT_NE(answer->find(R"("signup":"done")"), std::string::npos) << *answer;
    } else {
      EXPECT_EQ(answer.error(), "Could not sign up. Check your connection and try again.");
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(app->status().settings.signup, controller::SignupState::Done);
}

TEST_F(PageCommandsTest, AHotkeyFromThePageIsRegisteredBeforeItIsStored) {
  // The desktop may ask the person before it binds a hotkey: the command is answered from a
  // thread of its own, once the desktop has answered, and the page's other calls do not wait.
  const auto set_hotkey = [&](const std::string& value) {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Result<std::string>> answer;
    std::thread::id answered_on;
    commands.invoke({"command", R"({"request":{"cmd":"set","key":"hotkey","value":")" + value + R"("}})", "main", {}},
                    [&](Result<std::string> r) {
                      std::lock_guard lock(mutex);
                      answered_on = std::this_thread::get_id();
                      answer.emplace(std::move(r));
                      changed.notify_all();
                    });
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return answer.has_value(); }));
    EXPECT_NE(answered_on, std::this_thread::get_id());
    return answer ? std::move(*answer) : Result<std::string>(fail("no answer"));
  };
  // The surrounding spaces are trimmed before the hotkey is stored, and the desktop's
  // register_hotkey is called once.
  auto set = set_hotkey(" Ctrl+Alt+K ");
  ASSERT_TRUE(set) << set.error();
  EXPECT_NE(set->find(R"("hotkey":"Ctrl+Alt+K")"), std::string::npos) << *set;
  ASSERT_EQ(desktop->calls("register_hotkey").size(), 1u);

  // A key with no modifier is refused with a fixed sentence, and the previously stored hotkey
  // stays.
  auto refused = set_hotkey("K");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Shortcut needs at least one modifier (Cmd, Alt, Ctrl, Shift).");
  EXPECT_EQ(app->status().settings.hotkey, "Ctrl+Alt+K");
}

}  // namespace

namespace {

// keep_first_view keeps only key and html from the view, rewritten with key first and any other
// members dropped. first_view answers null until a view is kept and the kept text afterwards.
// Every refused call leaves the earlier view in place.
TEST_F(PageCommandsTest, AFirstViewIsKeptAsItsTwoTextsAndNothingElseIsKept) {
  // The reply's text, or the error's.
  const auto text = [](const Result<std::string>& reply) { return reply ? *reply : "error: " + reply.error(); };
  EXPECT_EQ(text(call("first_view")), "null");
  ASSERT_EQ(text(call("keep_first_view", R"({"view":{"html":"<main class=\"popover\"></main>","key":"k","more":[1]}})")),
            "null");
  const std::string kept = R"({"key":"k","html":"<main class=\"popover\"></main>"})";
  EXPECT_EQ(window.kept_view, kept);
  EXPECT_EQ(text(call("first_view")), kept);

  struct Case {
    const char* name;
    std::string args;
    const char* error;
  };
  // The html alone is kMaxFirstViewBytes long, so the view as a whole is over the limit, reported
  // as 262145 bytes against at most 262144.
  const std::string too_large = R"({"view":{"key":"k","html":")" + std::string(shell::kMaxFirstViewBytes, 'x') + R"("}})";
  const std::vector<Case> cases{
      {"no view", "{}", "invalid args `view` for command `keep_first_view`: missing field `view`"},
      {"not an object", R"({"view":"<main>"})",
       "invalid args `view` for command `keep_first_view`: invalid type: string \"<main>\", expected a map"},
      {"no markup", R"({"view":{"key":"k"}})", "invalid args `view` for command `keep_first_view`: missing field `html`"},
      {"a key that is no text", R"({"view":{"key":5,"html":""}})",
       "invalid args `view` for command `keep_first_view`: `key`: invalid type: integer `5`, expected a string"},
      {"too large", too_large,
       "invalid args `view` for command `keep_first_view`: a view of 262145 bytes, expected at most 262144"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call("keep_first_view", c.args);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(window.kept_view, kept) << "the view kept before stays";
  }
}

// A kept view's file as the popover reads it.
TEST(FirstViewFile, IsAViewOfTwoTextsWrittenAnewAndAnythingElseIsNone) {
  EXPECT_EQ(shell::first_view_json(R"( {"html":"<main></main>","more":{"a":[1]},"key":"k"} )").value(),
            R"({"key":"k","html":"<main></main>"})");
  const std::vector<std::string> broken{
      "",
      R"({"key":"k","html":"<main>)",
      R"(["<main>"])",
      R"({"key":"k"})",
      R"({"key":"k","html":5})",
      R"({"key":"k","html":")" + std::string(shell::kMaxFirstViewBytes, 'x') + R"("})",
  };
  // substr(0, 40) keeps the oversized case from filling the failure output.
  for (const std::string& text : broken) EXPECT_FALSE(shell::first_view_json(text)) << text.substr(0, 40);
}

}  // namespace
