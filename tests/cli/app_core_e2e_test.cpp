// The real executable against the real application core serving the control socket (the tray
// application without its desktop): every control command in text and JSON, and a wrapped command
// held by the application and released by `off` while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipc/wire.h"
#include "runner.h"
#include "session_services.h"
#include "support/dbus_bus.h"
#include "support/deadline.h"
#include "support/x_server.h"

namespace {

using cli_test::Finished;
using cli_test::run_vigilwright;

const std::string kPrefix = "vigilwright \u203a ";

class AppCore : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VW_APP_CORE_SERVER
    GTEST_SKIP() << "the application core server is not part of this build";
#else
    cli_test::Options options;
    options.argv = {VW_APP_CORE_SERVER, "--fake-power", "--record", (sandbox.work() / "desktop.jsonl").string()};
    options.env = env;
    server = std::make_unique<cli_test::Process>(options);
    ASSERT_EQ(server->read_line(), "ready");
#endif
  }
  void TearDown() override {
    if (server) {
      kill(server->pid(), SIGTERM);
      server->finish();
    }
  }

  Finished vigilwright(const std::vector<std::string>& args) { return run_vigilwright(args, env); }

  // The status in a --json answer, which must be ok.
  controller::Status json_status(const std::vector<std::string>& args) {
    std::vector<std::string> with_json = args;
    with_json.push_back("--json");
    const Finished result = vigilwright(with_json);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    auto response = ipc::Response::deserialize(result.out);
    EXPECT_TRUE(response.ok()) << result.out;
    if (!response.ok() || !response->ok || !response->status) {
      ADD_FAILURE() << "not an ok answer with a status: " << result.out;
      return {};
    }
    EXPECT_EQ(result.out.back(), '\n');
    return *response->status;
  }

  cli_test::Sandbox sandbox;
  cli_test::Environment env = sandbox.environment();
  std::unique_ptr<cli_test::Process> server;
};

TEST_F(AppCore, SessionCommandsInTextAndJson) {
  Finished result = vigilwright({"status"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "Off\n");
  EXPECT_EQ(result.err, "");

  result = vigilwright({"on", "forever"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "On \u221e (no time limit)\n");

  controller::Status status = json_status({"on", "30m"});
  EXPECT_TRUE(status.session);
  EXPECT_FALSE(status.forever);
  EXPECT_EQ(status.total_seconds, 1800u);

  status = json_status({"extend", "15m"});
  EXPECT_EQ(status.total_seconds, 2700u);

  result = vigilwright({"status"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out.rfind("On 0:", 0), 0u) << result.out;
  EXPECT_EQ(result.out.substr(result.out.size() - 6), " left\n") << result.out;

  result = vigilwright({"off"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "Off\n");

  // toggle: on with the last length used (30m became the default), then off again.
  status = json_status({"toggle"});
  EXPECT_TRUE(status.session);
  EXPECT_EQ(status.total_seconds, 1800u);
  status = json_status({"toggle"});
  EXPECT_FALSE(status.session);

  // extend without a session starts one of that length.
  status = json_status({"extend", "5m"});
  EXPECT_EQ(status.total_seconds, 300u);
  EXPECT_FALSE(json_status({"off"}).session);
}

TEST_F(AppCore, SettingsAreChangedAndListed) {
  Finished result = vigilwright({"settings"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out,
            "display  on   battery  off\nlaunch   off  notify   on\nlogin    off  default  1h\n"
            "update   off  hotkey   Ctrl+Alt+C\nusage    on\n");

  // set prints the status report, not the listing.
  result = vigilwright({"set", "display", "off"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "Off\n");

  // A length of more than a day is listed so that it reads back as the same length.
  EXPECT_EQ(json_status({"set", "default", "1d2h"}).settings.default_seconds, 93600u);
  EXPECT_EQ(json_status({"set", "login", "on"}).start_at_login, true);
  EXPECT_EQ(json_status({"set", "hotkey", "Ctrl+Shift+K"}).settings.hotkey, "Ctrl+Shift+K");

  result = vigilwright({"settings"});
  EXPECT_EQ(result.out,
            "display  off  battery  off\nlaunch   off  notify   on\nlogin    on   default  1d 2h\n"
            "update   off  hotkey   Ctrl+Shift+K\nusage    on\n");
  EXPECT_EQ(json_status({"set", "default", "1d 2h"}).settings.default_seconds, 93600u);

  // The application's refusals: the message on standard error, exit 1; the reply line with --json.
  result = vigilwright({"set", "default", "soon"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "vigilwright: Invalid duration 'soon'. Use 30m, 2h, 1h30m, 45 (minutes) or forever.\n");
  result = vigilwright({"set", "battery", "maybe", "--json"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "{\"ok\":false,\"error\":\"Expected on or off, got 'maybe'.\"}\n");
}

// A request line longer than the server takes is refused before the server has read all of it;
// the refusal still reaches the command, and nothing else is started for it.
TEST_F(AppCore, AnOverlongRequestGetsTheServersAnswer) {
  std::vector<std::string> words = {"set", "hotkey"};
  for (int i = 0; i < 100'000; ++i) words.push_back("Ctrl");  // about 500 KB of request
  const std::string refusal = "Bad request: line is longer than 65536 bytes";

  Finished result = vigilwright(words);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "vigilwright: " + refusal + "\n");

  words.push_back("--json");
  result = vigilwright(words);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "{\"ok\":false,\"error\":\"" + refusal + "\"}\n");
  EXPECT_EQ(result.err, "");

  // The application serves on, its hotkey unchanged.
  EXPECT_EQ(json_status({"status"}).settings.hotkey, "Ctrl+Alt+C");
}

TEST_F(AppCore, QuitEndsTheApplication) {
  Finished result = vigilwright({"on"});
  EXPECT_EQ(result.exit_code, 0);
  result = vigilwright({"quit"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "Vigilwright quit.\n");
  const Finished ended = server->finish();
  server.reset();
  EXPECT_EQ(ended.exit_code, 0);

  result = vigilwright({"status"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "Off (app not running)\n");
  result = vigilwright({"quit", "--json"});
  EXPECT_EQ(result.out, "{\"ok\":true,\"running\":false}\n");
}

TEST_F(AppCore, AWrappedCommandIsHeldAndReleasedByOff) {
  cli_test::Options options;
  options.argv = {cli_test::vigilwright_path(), "sh", "-c", "echo ready; read x; exit 6"};
  options.env = env;
  options.cwd = sandbox.home();
  options.stdin_pipe = true;
  cli_test::Process wrapped(options);
  ASSERT_EQ(wrapped.read_line(), "ready");
  ASSERT_TRUE(wrapped.wait_for_err(kPrefix + "awake while \"sh\" runs\n")) << "the hold was not accepted";

  controller::Status status = json_status({"status"});
  EXPECT_TRUE(status.active);
  EXPECT_FALSE(status.session);
  ASSERT_EQ(status.commands.size(), 1u);
  EXPECT_EQ(status.commands[0].name, "sh");
  EXPECT_EQ(status.commands[0].cwd, "~");
  EXPECT_EQ(status.commands[0].pid, static_cast<std::uint32_t>(wrapped.pid()));
  Finished result = vigilwright({"status"});
  EXPECT_EQ(result.out.rfind("On while 1 command runs\n\nRunning: sh (", 0), 0u) << result.out;

  result = vigilwright({"off"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "Off\n");
  EXPECT_TRUE(wrapped.wait_for_err(kPrefix + "turned off in the app; \"sh\" keeps running\n"));

  // The command runs on after the release and its exit code comes through.
  wrapped.close_stdin();
  const Finished ended = wrapped.finish();
  EXPECT_EQ(ended.exit_code, 6);
  EXPECT_EQ(ended.out, "ready\n");
  EXPECT_FALSE(json_status({"status"}).active);
}

TEST_F(AppCore, AHeldCommandEndsItsHoldWhenItExits) {
  const Finished result = vigilwright({"-q", "sh", "-c", "exit 0"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  // The hold ends when the wrapper's connection closes; the server may see that a moment later.
  bool released = false;
  for (int i = 0; i < 200 && !released; ++i) {
    released = !json_status({"status"}).active;
    if (!released) usleep(20'000);
  }
  EXPECT_TRUE(released);
}

// With settings.json unwritable while the application runs (a folder in its place), whatever a
// command answers is what the state is afterwards: a refused change leaves the settings and what the
// session holds as they were, and a session that did start is reported as started, with a warning
// that its length did not become the default. The real power back end holds its locks with a logind
// and a screen saver standing in on a private bus, so the check covers what is held, not only what
// is shown.
class AppCoreWithoutSettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VW_APP_CORE_SERVER
    GTEST_SKIP() << "the application core server is not part of this build";
#else
    bus.start_logind_mock();
    bus.start_screen_saver_mock();
    for (const auto& [name, value] : bus.environment()) env = cli_test::with(env, {{name, value}});
#endif
  }

  void start_server() {
#ifdef VW_APP_CORE_SERVER
    cli_test::Options options;
    options.argv = {VW_APP_CORE_SERVER, "--record", (sandbox.work() / "desktop.jsonl").string()};
    options.env = env;
    server = std::make_unique<cli_test::Process>(options);
    ASSERT_EQ(server->read_line(), "ready");
#endif
  }
  void stop_server() {
    if (!server) return;
    kill(server->pid(), SIGTERM);
    server->finish();
    server.reset();
  }
  void TearDown() override { stop_server(); }

  std::size_t logind_locks() const {
    std::size_t count = 0;
    for (const auto& lock : bus.list_inhibitors()) count += lock.who == "Vigilwright";
    return count;
  }
  // Waits (bounded) until what is held is what the state says; a lock is given back when its
  // descriptor closes, which logind's stand-in sees a moment later. The wait only bounds a hang.
  bool held_as(bool session, bool display) const {
    return test_support::wait_until(
        [&] {
          return (logind_locks() > 0) == session &&
                 bus.screen_saver_inhibitions().size() == (session && display ? 1u : 0u);
        },
        std::chrono::seconds(30));
  }

  // The reply of a command with --json, which must be ok with a status.
  controller::Status status_of(const std::vector<std::string>& args) {
    std::vector<std::string> with_json = args;
    with_json.push_back("--json");
    const Finished result = run_vigilwright(with_json, env);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    auto response = ipc::Response::deserialize(result.out);
    if (!response.ok() || !response->ok || !response->status) {
      ADD_FAILURE() << "not an ok answer with a status: " << result.out;
      return {};
    }
    return *response->status;
  }

  test_support::PrivateBus bus;
  cli_test::Sandbox sandbox;
  cli_test::Environment env = sandbox.environment();
  std::unique_ptr<cli_test::Process> server;
};

TEST_F(AppCoreWithoutSettingsFile, TheAnswerTheStatusTheSettingsAndTheLocksAgree) {
  const std::string refused = "vigilwright: Could not save settings: Is a directory\n";
  const std::string not_default =
      "vigilwright: warning: Vigilwright is on, but this length did not become the default: Could not save "
      "settings: Is a directory\n";
  struct Case {
    std::vector<std::string> before;  // run while settings.json can still be written
    std::vector<std::string> command;
    int exit_code;
    std::string out;  // the answer begins with this
    std::string err;
    bool session;
    std::optional<std::uint32_t> total_seconds;
  };
  const Case cases[] = {
      {{"on"}, {"set", "display", "off"}, 1, "", refused, true, 3600},
      {{}, {"set", "default", "2h"}, 1, "", refused, false, std::nullopt},
      {{}, {"set", "battery", "on"}, 1, "", refused, false, std::nullopt},
      {{}, {"on", "30m"}, 0, "On 0:30:00 left\n", not_default, true, 1800},
      {{}, {"on", "forever"}, 0, "On \u221e (no time limit)\n", not_default, true, std::nullopt},
      {{"on"}, {"off"}, 0, "Off\n", "", false, std::nullopt},
      {{"on"}, {"extend", "5m"}, 0, "On 1:0", "", true, 3900},
  };
  const std::filesystem::path settings = sandbox.config() / "brackenfold.vigilwright" / "settings.json";
  for (const Case& c : cases) {
    std::string label;
    for (const auto& word : c.command) label += word + " ";
    SCOPED_TRACE(label);
    std::filesystem::remove_all(settings);
    start_server();
    if (!c.before.empty()) {
      ASSERT_EQ(run_vigilwright(c.before, env).exit_code, 0);
    }
    std::filesystem::create_directories(settings);

    const Finished result = run_vigilwright(c.command, env);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out.substr(0, c.out.size()), c.out) << result.out;
    if (c.out.empty()) {
      EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(result.err, c.err);

    // Every setting is as it was before the command: the refused ones were not taken, and the
    // length of a session that started did not become the default.
    const controller::Status status = status_of({"status"});
    EXPECT_EQ(status.session, c.session);
    EXPECT_EQ(status.total_seconds, c.total_seconds);
    const std::string unchanged = controller::Settings{}.to_json();
    EXPECT_EQ(status.settings.to_json(), unchanged);
    EXPECT_EQ(status_of({"settings"}).settings.to_json(), unchanged);
    EXPECT_TRUE(held_as(c.session, status.settings.keep_display_awake))
        << "logind: " << logind_locks() << ", screen saver: " << bus.screen_saver_inhibitions().size();
    stop_server();
    // Ending the application gives everything back.
    EXPECT_TRUE(held_as(false, false));
  }
}

// The application core's `on` against the session's services: one that restarts while on is asked
// again, and `off` gives a cookie back only to the owner that granted it.
class AppCoreWithSessionServices : public AppCoreWithoutSettingsFile {
 protected:
  std::unique_ptr<test_support::ChildProcess> start(const std::string& kind, const std::string& name,
                                                    test_support::Environment extra = {}) {
    return cli_test::start_session_service(bus, kind, name, std::move(extra));
  }
  std::vector<std::string> power_management(const std::string& method) const {
    return cli_test::power_management(bus, method);
  }
};

TEST_F(AppCoreWithSessionServices, AServiceThatRestartsWhileOnIsAskedAgainAndOffGivesBackOnlyItsCookie) {
  auto service = start("power", "org.freedesktop.PowerManagement");
  start_server();
  ASSERT_EQ(run_vigilwright({"on"}, env).exit_code, 0);
  const std::vector<std::string> ours = {"Vigilwright: Vigilwright is on"};
  ASSERT_TRUE(test_support::wait_until([&] { return power_management("GetHeld") == ours; }, std::chrono::seconds(30)))
      << power_management("GetHeld").size();

  // The new instance has given cookie 1, the one we had from the first, to another application.
  service->stop();
  service = start("power", "org.freedesktop.PowerManagement", {{"VW_FOREIGN", "1"}});
  const std::vector<std::string> both = {"Another app: keeps its own", "Vigilwright: Vigilwright is on"};
  EXPECT_TRUE(test_support::wait_until([&] { return power_management("GetHeld") == both; }, std::chrono::seconds(30)));

  ASSERT_EQ(run_vigilwright({"off"}, env).exit_code, 0);
  EXPECT_TRUE(test_support::wait_until(
      [&] { return power_management("GetHeld") == std::vector<std::string>{"Another app: keeps its own"}; }));
  EXPECT_EQ(power_management("GetCalls"), std::vector<std::string>{"UnInhibit 2 (ours)"});
}

// A power daemon that owns its name before it exports its object (Plasma's powerdevil, at login and
// whenever it restarts) first answers that the object is not there: it is asked again until it
// holds, whether that is the first ask at `on` or the ask after a restart while on.
TEST_F(AppCoreWithSessionServices, APowerDaemonThatExportsLateIsAskedUntilItHolds) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted while on" : "not exported at the first ask");
    test_support::TempDir folder;
    const std::string exported = (folder.path() / "exported").string();
    const test_support::Environment late = cli_test::exporting_late(exported);
    auto service = start("power", "org.freedesktop.PowerManagement", restart ? test_support::Environment{} : late);
    start_server();
    ASSERT_EQ(run_vigilwright({"on"}, env).exit_code, 0);
    const std::vector<std::string> ours = {"Vigilwright: Vigilwright is on"};
    if (restart) {
      ASSERT_TRUE(test_support::wait_until([&] { return power_management("GetHeld") == ours; }, std::chrono::seconds(30)));
      service->stop();
      service = start("power", "org.freedesktop.PowerManagement", late);
    }
    // Two answers that the object is not there: the second can only be to an ask made again.
    ASSERT_TRUE(test_support::wait_until([&] { return cli_test::not_exported_answers(bus) >= 2; },
                                         std::chrono::seconds(30)));
    test_support::write_file(exported, "");
    EXPECT_TRUE(test_support::wait_until([&] { return power_management("GetHeld") == ours; }, std::chrono::seconds(30)))
        << power_management("GetHeld").size();

    ASSERT_EQ(run_vigilwright({"off"}, env).exit_code, 0);
    EXPECT_TRUE(test_support::wait_until([&] { return power_management("GetHeld").empty(); }));
    stop_server();
  }
}

// One that never exports it is asked a bounded number of times, and the log names it with its error.
TEST_F(AppCoreWithSessionServices, APowerDaemonThatNeverExportsIsNamedInTheLog) {
  auto service = start("power", "org.freedesktop.PowerManagement", cli_test::exporting_late());
  start_server();
  ASSERT_EQ(run_vigilwright({"on"}, env).exit_code, 0);
  const std::string named =
      "is not held: it still answered No such object path '/org/freedesktop/PowerManagement/Inhibit' "
      "(org.freedesktop.DBus.Error.UnknownObject) after 10 s";
  bool found = false;
  while (!found) {
    const std::optional<std::string> line = server->read_line(std::chrono::seconds(60));
    if (!line) break;
    found = line->find("Keep-awake: PowerManagement (:") != std::string::npos && line->find(named) != std::string::npos;
  }
  EXPECT_TRUE(found) << "no log line names the service";
  // The first ask and one every 250 ms for 10 s, however slowly the answers came.
  EXPECT_LE(cli_test::not_exported_answers(bus), 42u);
  EXPECT_TRUE(power_management("GetHeld").empty());
}

}  // namespace
