// Control commands and the wrapped mode's hold, through the real executable, against a scripted
// stand-in for the application on the real control socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "controller/status.h"
#include "runner.h"
#include "scripted_server.h"
#include "support/dbus_bus.h"
#include "support/deadline.h"

namespace {

using cli_test::Finished;
using cli_test::run_vigilwright;
using cli_test::ScriptedServer;

const std::string kPrefix = "vigilwright \u203a ";

std::string token_line(const std::string& rest) { return std::string("{\"token\":\"") + cli_test::kToken + "\"," + rest; }

controller::Status timed_status() {
  controller::Status status;
  status.active = status.session = true;
  status.remaining_seconds = 1500;
  status.total_seconds = 1800;
  status.ends_at = 1'800'000'000;
  return status;
}

std::string ok_reply(const controller::Status& status) { return "{\"ok\":true,\"status\":" + status.to_json() + "}"; }

class Control : public ::testing::Test {
 protected:
  Finished vigilwright(const std::vector<std::string>& args) { return run_vigilwright(args, env); }

  cli_test::Sandbox sandbox;
  cli_test::Environment env = sandbox.environment();
};

TEST_F(Control, NotRunningAnswersForStatusOffAndQuit) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"status"}, "Off (app not running)\n"},
      {{"off"}, "Off (app not running)\n"},
      {{"quit"}, "Vigilwright is not running.\n"},
      {{"status", "--json"}, "{\"ok\":true,\"running\":false}\n"},
      {{"off", "--json"}, "{\"ok\":true,\"running\":false}\n"},
      {{"quit", "--json"}, "{\"ok\":true,\"running\":false}\n"},
  };
  for (const Case& c : cases) {
    const Finished result = vigilwright(c.args);
    EXPECT_EQ(result.exit_code, 0) << c.out;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(Control, EachCommandSendsItsRequestAndPrintsTheAnswer) {
  const controller::Status status = timed_status();
  ScriptedServer server(sandbox, [&](const std::string&) { return ok_reply(status); });
  struct Case {
    std::vector<std::string> args;
    std::string request;  // after the token
    std::string out;
  };
  const std::string report = "On 0:25:00 left\n";
  const std::string table =
      "display  on   battery  off\nlaunch   off  notify   on\nlogin    off  default  1h\n"
      "update   off  hotkey   Ctrl+Alt+C\nusage    on\n";
  const Case cases[] = {
      {{"on"}, "\"cmd\":\"on\",\"length\":\"default\"}", report},
      {{"on", "90"}, "\"cmd\":\"on\",\"length\":{\"seconds\":5400}}", report},
      {{"on", "1h30m"}, "\"cmd\":\"on\",\"length\":{\"seconds\":5400}}", report},
      {{"on", "forever"}, "\"cmd\":\"on\",\"length\":\"forever\"}", report},
      {{"off"}, "\"cmd\":\"off\"}", report},
      {{"toggle"}, "\"cmd\":\"toggle\"}", report},
      {{"extend", "15m"}, "\"cmd\":\"extend\",\"seconds\":900}", report},
      {{"status"}, "\"cmd\":\"status\"}", report},
      {{"settings"}, "\"cmd\":\"status\"}", table},
      {{"set", "hotkey", "Ctrl", "Alt", "K"}, "\"cmd\":\"set\",\"key\":\"hotkey\",\"value\":\"Ctrl Alt K\"}", report},
      {{"set", "default", "1h30m"}, "\"cmd\":\"set\",\"key\":\"default\",\"value\":\"1h30m\"}", report},
      {{"set", "login", "on"}, "\"cmd\":\"set\",\"key\":\"login\",\"value\":\"on\"}", report},
      {{"quit"}, "\"cmd\":\"quit\"}", "Vigilwright quit.\n"},
  };
  for (const Case& c : cases) {
    const std::size_t before = server.requests().size();
    const Finished result = vigilwright(c.args);
    EXPECT_EQ(result.exit_code, 0) << c.request << result.err;
    EXPECT_EQ(result.out, c.out) << c.request;
    EXPECT_EQ(result.err, "");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.request;
    EXPECT_EQ(requests.back(), token_line(c.request));
  }
}

TEST_F(Control, JsonPrintsTheReplyLine) {
  const std::string reply = ok_reply(timed_status());
  ScriptedServer server(sandbox, [&](const std::string&) { return reply; });
  for (const char* command : {"status", "settings", "toggle", "quit"}) {
    const Finished result = vigilwright({command, "--json"});
    EXPECT_EQ(result.exit_code, 0) << command;
    EXPECT_EQ(result.out, reply + "\n") << command;
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(Control, RefusalsAndAnswersWithoutStatus) {
  std::string reply = "{\"ok\":false,\"error\":\"On battery power. Turn off \\\"Stop on battery\\\" or plug in.\"}";
  ScriptedServer server(sandbox, [&](const std::string&) { return reply; });

  Finished result = vigilwright({"on", "30m"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "vigilwright: On battery power. Turn off \"Stop on battery\" or plug in.\n");

  result = vigilwright({"on", "--json"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, reply + "\n");
  EXPECT_EQ(result.err, "");

  reply = "{\"ok\":true}";
  result = vigilwright({"status"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "vigilwright: No response.\n");
  result = vigilwright({"status", "--json"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "{\"ok\":true}\n");
}

// A running application that fails the exchange is not "not running": off must not report success
// while the application may still keep the computer awake.
TEST_F(Control, AFailedExchangeIsAnErrorNotNotRunning) {
  ScriptedServer server(sandbox, [](const std::string&) { return std::nullopt; });  // accept and close
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"off"}, {"quit", "--json"}}) {
    const Finished result = vigilwright(args);
    EXPECT_EQ(result.exit_code, 1) << args[0];
    EXPECT_EQ(result.out, "") << args[0];
    EXPECT_EQ(result.err, "vigilwright: The app closed the connection.\n") << args[0];
  }

  // A token file that cannot be read, with the application listening: also an error.
  std::filesystem::remove(sandbox.config() / "brackenfold.vigilwright" / "ctl.token");
  const Finished result = vigilwright({"off"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("vigilwright: ", 0), 0u) << result.err;
}

// Something planted in place of the token file (a FIFO nobody writes, a link to an endless device,
// a file far too long to be a token) is refused at once with what is wrong, by the commands that
// may launch the application too; nothing is sent, and the command never hangs on it.
TEST_F(Control, APlantedTokenFileIsRefusedAtOnce) {
  ScriptedServer server(sandbox, [](const std::string&) { return std::string("{\"ok\":true}"); });
  const std::filesystem::path token = sandbox.config() / "brackenfold.vigilwright" / "ctl.token";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string problem;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(token.c_str(), 0600), 0); }, " is a FIFO, not a regular file"},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", token); },
       " is a symbolic link, not a regular file"},
      {"a long file", [&] { test_support::write_file(token, std::string(4096, 'a')); }, " is larger than 512 bytes"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(token);
    c.plant();
    for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"on", "30m"}, {"off", "--json"}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + args[0]);
      // The wait only turns a hang into a failure; the verdict is the outcome.
      const Finished result = run_vigilwright(args, env, std::chrono::seconds(60));
      ASSERT_FALSE(result.timed_out);
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "vigilwright: " + token.string() + c.problem + "\n");
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

// Text that comes from the application (its refusal, a held command's name, a hotkey) reaches the
// terminal with its control characters shown: nothing in a reply can drive the terminal or forge a
// line of the program's own.
TEST_F(Control, WhatThePeerSaysIsShownNotSentToTheTerminal) {
  controller::Status held;
  held.active = true;
  held.commands = {controller::CommandStatus{1, "make\x1b]0;owned\x07\nOn", "/src", 7, 0, 5}};
  controller::Status c1 = held;
  c1.commands[0].name = "csi\xC2\x9B" "2J";
  struct Case {
    std::string reply;
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
  };
  const Case cases[] = {
      {"{\"ok\":false,\"error\":\"Permission denied \\u001b[31mred\\u001b[0m\"}", {"status"}, 1, "",
       "vigilwright: Permission denied \\x1b[31mred\\x1b[0m\n"},
      {ok_reply(held), {"status"}, 0, "On while 1 command runs\n\nRunning: make\\x1b]0;owned\\x07\\x0aOn (0:05)\n", ""},
      {ok_reply(c1), {"status", "--json"}, 0, ok_reply(c1) + "\n", ""},
  };
  for (const Case& c : cases) {
    ScriptedServer server(sandbox, [&](const std::string&) { return c.reply; });
    const Finished result = vigilwright(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.reply;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ((result.out + result.err).find_first_of("\x1b\x07"), std::string::npos);
    EXPECT_EQ((result.out + result.err).find("\xC2\x9B"), std::string::npos);
  }
  EXPECT_NE(ok_reply(c1).find("csi\\u009b2J"), std::string::npos) << "the JSON form escapes a C1 control";
}

TEST_F(Control, UsageErrorsSendNothing) {
  ScriptedServer server(sandbox, [](const std::string&) { return std::string("{\"ok\":true}"); });
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"on", "0"}, "Duration must be longer than zero: 0"},
      {{"on", "soon"}, "Invalid duration 'soon'. Use 30m, 2h, 1h30m, 45 (minutes) or forever."},
      {{"extend", "forever"}, "extend needs a finite DURATION, e.g. 'extend 30m'."},
      {{"extend", "\xe2\x88\x9e"}, "extend needs a finite DURATION, e.g. 'extend 30m'."},
  };
  for (const Case& c : cases) {
    const Finished result = vigilwright(c.args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "vigilwright: " + c.message + "\nRun 'vigilwright help' for usage.\n");
  }
  EXPECT_TRUE(server.requests().empty());
}

// Something listens but never answers: the application runs, so none is launched; the tries go on
// against it, 51 times, 200 ms apart.
TEST_F(Control, RetriesAreExhaustedAgainstASocketThatAcceptsAndCloses) {
  ScriptedServer server(sandbox, [](const std::string&) { return std::nullopt; });
  const Finished result = run_vigilwright({"on"}, env, std::chrono::seconds(60));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "vigilwright: Vigilwright did not respond: The app closed the connection.\n");
  EXPECT_EQ(server.requests().size(), 52u);  // the first exchange, then 51 tries
}

// Nothing listens and the application cannot start: the command says why at once, in text and
// with --json alike, whether it knew before launching (no display named at all) or heard it from
// the application it launched (a display that is not there).
TEST_F(Control, AnApplicationThatCannotStartIsReportedWithItsReason) {
  const std::string expected =
      "vigilwright: Could not launch Vigilwright: cannot open a display; the tray application needs a desktop "
      "session (DISPLAY or WAYLAND_DISPLAY)\n";
  const std::vector<std::pair<std::string, std::optional<std::string>>> displays[] = {
      {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
      {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
      {{"DISPLAY", ":8731"}, {"WAYLAND_DISPLAY", std::nullopt}},  // no X server has that number here
  };
  for (const auto& display : displays) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"on", "30m"}, {"toggle", "--json"}, {"settings"}}) {
      SCOPED_TRACE(args[0] + " DISPLAY=" + display[0].second.value_or("(unset)"));
      // Well within the time the tries would take (51 tries over 10 s) if the end went unnoticed.
      const Finished result = run_vigilwright(args, cli_test::with(env, display), std::chrono::seconds(8));
      EXPECT_FALSE(result.timed_out);
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, expected);
    }
  }
}

// ---- The wrapped mode's hold ----------------------------------------------------------------------

class Hold : public Control {
 protected:
  std::string outcome_of(cli_test::HeldClient& held) {
    (void)held.connection->set_read_timeout(std::chrono::seconds(30));
    auto line = held.read_line();
    return line ? *line : "(none)";
  }
};

TEST_F(Hold, RegistersTheCommandAndReportsItsEnd) {
  ScriptedServer server(sandbox, [](const std::string&) { return ok_reply(controller::Status{}); });
  std::filesystem::create_directories(sandbox.home() / "proj");
  cli_test::Options options;
  options.argv = {cli_test::vigilwright_path(), "sh", "-c", "echo started; exit 3"};
  options.env = env;
  options.cwd = sandbox.home() / "proj";
  cli_test::Process process(options);

  auto held = server.next_hold();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->request, token_line("\"cmd\":\"hold\",\"name\":\"sh\",\"cwd\":\"~/proj\",\"pid\":" +
                                      std::to_string(process.pid()) + "}"));
  EXPECT_EQ(outcome_of(*held), "{\"cmd\":\"done\",\"outcome\":{\"kind\":\"exited\",\"code\":3}}");
  const Finished result = process.finish();
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.out, "started\n");
  // Held by the application: the start line has no "app not running" suffix.
  EXPECT_NE(result.err.find(kPrefix + "awake while \"sh\" runs\n"), std::string::npos) << result.err;
}

// An application that takes the hold but does not answer within the registration's wait: the
// command runs all the same, and the start line says what happened rather than "not running".
TEST_F(Hold, AHoldThatIsNotAnsweredInTimeIsSaidSo) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void let_through() {
      std::lock_guard lock(mutex);
      open = true;
      opened.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  ScriptedServer server(sandbox, [gate](const std::string&) -> std::optional<std::string> {
    std::unique_lock lock(gate->mutex);
    gate->opened.wait_for(lock, std::chrono::seconds(120), [&] { return gate->open; });
    return std::nullopt;
  });
  // Opened before the server is destroyed, so that its thread can end.
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->let_through(); }
  } opener{gate};

  const Finished result = run_vigilwright({"sh", "-c", "exit 5"}, env, std::chrono::seconds(90));
  EXPECT_EQ(result.exit_code, 5);
  const auto lines = cli_test::lines_of(result.err);
  ASSERT_EQ(lines.size(), 3u) << result.err;
  EXPECT_EQ(lines[1], kPrefix + "\"sh\" runs without keep-awake (the app did not answer in time)");
}

TEST_F(Hold, InterruptedAndSignaledOutcomes) {
  ScriptedServer server(sandbox, [](const std::string&) { return ok_reply(controller::Status{}); });
  {
    cli_test::Options options;
    options.argv = {cli_test::vigilwright_path(), "sh", "-c", "echo ready; exec sleep 60"};
    options.env = env;
    options.own_group = true;
    cli_test::Process process(options);
    auto held = server.next_hold();
    ASSERT_TRUE(held);
    ASSERT_EQ(process.read_line(), "ready");
    ASSERT_EQ(kill(-process.pid(), SIGINT), 0);
    EXPECT_EQ(outcome_of(*held), "{\"cmd\":\"done\",\"outcome\":{\"kind\":\"interrupted\"}}");
    EXPECT_EQ(process.finish().exit_code, 130);
  }
  {
    cli_test::Options options;
    options.argv = {cli_test::vigilwright_path(), "-q", "sh", "-c", "echo $$; exec sleep 60"};
    options.env = env;
    cli_test::Process process(options);
    auto held = server.next_hold();
    ASSERT_TRUE(held);
    const auto child = process.read_line();
    ASSERT_TRUE(child);
    ASSERT_EQ(kill(std::stoi(*child), SIGKILL), 0);
    EXPECT_EQ(outcome_of(*held), "{\"cmd\":\"done\",\"outcome\":{\"kind\":\"signaled\",\"name\":\"SIGKILL\"}}");
    const Finished result = process.finish();
    EXPECT_EQ(result.exit_code, 128 + SIGKILL);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(Hold, AReleaseInTheSameReadAsTheReplyIsActedOn) {
  const std::string reply = ok_reply(controller::Status{}) + "\n{\"event\":\"release\"}";
  ScriptedServer server(sandbox, [&](const std::string&) { return reply; });
  cli_test::Options options;
  options.argv = {cli_test::vigilwright_path(), "sh", "-c", "read x; exit 0"};
  options.env = env;
  options.stdin_pipe = true;
  cli_test::Process process(options);
  auto held = server.next_hold();
  ASSERT_TRUE(held);
  // The release is acted on while the command still waits for its input; then let it end.
  EXPECT_TRUE(process.wait_for_err(kPrefix + "turned off in the app; \"sh\" keeps running\n"));
  process.close_stdin();
  EXPECT_EQ(outcome_of(*held), "{\"cmd\":\"done\",\"outcome\":{\"kind\":\"exited\",\"code\":0}}");
  const Finished result = process.finish();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.err.find(kPrefix + "turned off in the app; \"sh\" keeps running\n"), std::string::npos)
      << result.err;
}

// Released in the application while the command runs: the wrapper gives up its own power request at
// once, and the command runs on to its end.
class HoldWithPowerManager : public Hold {
 protected:
  void SetUp() override {
    bus.start_logind_mock();
    for (const auto& [name, value] : bus.environment()) env = cli_test::with(env, {{name, value}});
  }
  bool wait_for_inhibitors(std::size_t count) {
    return test_support::wait_until([&] { return bus.list_inhibitors().size() == count; }, std::chrono::seconds(10));
  }
  test_support::PrivateBus bus;
};

TEST_F(HoldWithPowerManager, ReleaseEndsTheLocalKeepAwakeAndTheCommandRunsOn) {
  ScriptedServer server(sandbox, [](const std::string&) { return ok_reply(controller::Status{}); });
  cli_test::Options options;
  options.argv = {cli_test::vigilwright_path(), "sh", "-c", "echo ready; read x; echo done; exit 4"};
  options.env = env;
  options.stdin_pipe = true;
  cli_test::Process process(options);
  auto held = server.next_hold();
  ASSERT_TRUE(held);
  ASSERT_EQ(process.read_line(), "ready");
  ASSERT_EQ(bus.list_inhibitors().size(), 2u);  // logind's "sleep" and "idle" locks

  held->send_release();
  EXPECT_TRUE(wait_for_inhibitors(0)) << "the wrapper kept its power request after the release";
  EXPECT_TRUE(process.wait_for_err(kPrefix + "turned off in the app; \"sh\" keeps running\n"));

  process.close_stdin();
  EXPECT_EQ(outcome_of(*held), "{\"cmd\":\"done\",\"outcome\":{\"kind\":\"exited\",\"code\":4}}");
  const Finished result = process.finish();
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.out, "ready\ndone\n");
  const auto lines = cli_test::lines_of(result.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(cli_test::is_line_with_elapsed(lines.back(), kPrefix + "\"sh\" exited with code 4 after ")) << result.err;
}

// With its own keep-awake in force, a run whose hold was refused says so in the application's own
// words (a person can do something about "too many connections"), and that it holds it here.
TEST_F(HoldWithPowerManager, ARefusedHoldSaysWhyAndRunsAlone) {
  struct Case {
    const char* reply;
    const char* line;
  };
  const Case cases[] = {
      {"{\"ok\":false,\"error\":\"Not authorized.\"}", "the application refused the hold (Not authorized); holding it here\n"},
      {"{\"ok\":false}", "the application refused the hold; holding it here\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const std::string reply = c.reply;
    ScriptedServer server(sandbox, [reply](const std::string&) { return reply; });
    const Finished result = vigilwright({"sh", "-c", "exit 5"});
    EXPECT_EQ(result.exit_code, 5);
    EXPECT_NE(result.err.find(kPrefix + c.line), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("app not running"), std::string::npos) << result.err;
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// A bus error is text from outside too: a logind that refuses with a terminal escape in its message
// is quoted with the escape shown.
TEST_F(Hold, ABusErrorIsShownNotSentToTheTerminal) {
  test_support::PrivateBus bus;
  bus.start_dbusmock({"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager"},
                     "org.freedesktop.login1");
  const auto added = bus.call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddMethod",
                              {"string:org.freedesktop.login1.Manager", "string:Inhibit", "string:ssss", "string:h",
                               "string:raise dbus.exceptions.DBusException('Permission denied \\x1b[31mred\\x1b[0m', "
                               "name='org.freedesktop.DBus.Error.AccessDenied')"});
  ASSERT_EQ(added.exit_code, 0) << added.out;
  for (const auto& [name, value] : bus.environment()) env = cli_test::with(env, {{name, value}});

  const Finished result = vigilwright({"sh", "-c", "exit 0"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.err.find("Permission denied \\x1b[31mred\\x1b[0m"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
}

}  // namespace
