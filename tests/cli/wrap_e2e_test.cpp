// Wrapped-command mode with real children, through the real executable.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runner.h"
#include "session_services.h"
#include "support/dbus_bus.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

namespace {

namespace fs = std::filesystem;
using cli_test::Finished;
using cli_test::run_vigilwright;
using cli_test::is_line_with_elapsed;
using cli_test::lines_of;
using cli_test::with;

const std::string kPrefix = "vigilwright \u203a ";
const std::string kAlone = " (app not running, holding it here)";
const std::string kUnheld = " runs without keep-awake (app not running)";

class Wrap : public ::testing::Test {
 protected:
  Finished wrap(const std::vector<std::string>& args) { return run_vigilwright(args, env); }

  cli_test::Sandbox sandbox;
  cli_test::Environment env = sandbox.environment();
};

TEST_F(Wrap, ExitCodesPassThroughWithEndLines) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string end_line;  // up to the elapsed time
  };
  const Case cases[] = {
      {{"true"}, 0, "\"true\" finished after "},
      {{"sh", "-c", "exit 3"}, 3, "\"sh\" exited with code 3 after "},
      {{"run", "--", "sh", "-c", "exit 255"}, 255, "\"sh\" exited with code 255 after "},
      {{"--", "sh", "-c", "exit 7"}, 7, "\"sh\" exited with code 7 after "},
  };
  for (const Case& c : cases) {
    const Finished result = wrap(c.args);
    EXPECT_EQ(result.exit_code, c.code) << c.end_line;
    EXPECT_EQ(result.out, "");
    const auto lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 3u) << result.err;
    // No power manager on this bus-less machine and no application: nothing keeps the computer
    // awake, the start line says so, and the command runs all the same.
    EXPECT_EQ(lines[0].rfind(kPrefix + "Could not keep the computer awake", 0), 0u) << lines[0];
    const std::string label = c.args[0] == "true" ? "true" : "sh";
    EXPECT_EQ(lines[1], kPrefix + "\"" + label + "\"" + kUnheld);
    EXPECT_TRUE(is_line_with_elapsed(lines[2], kPrefix + c.end_line)) << lines[2];
  }
}

// A quiet run still says when nothing at all keeps the computer awake; the exit code is the
// command's own.
TEST_F(Wrap, QuietRunsSayOnlyThatNothingKeepsTheComputerAwake) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-q", "sh", "-c", "exit 4"},
                                               {"run", "--quiet", "sh", "-c", "exit 4"}}) {
    const Finished result = wrap(args);
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(result.out, "");
    const auto lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 2u) << result.err;
    EXPECT_EQ(lines[0].rfind(kPrefix + "Could not keep the computer awake", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], kPrefix + "\"sh\"" + kUnheld);
  }
}

TEST_F(Wrap, StandardOutputCarriesOnlyTheChildsBytes) {
  const Finished result = wrap({"printf", "a\\nb\\0c"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, std::string("a\nb\0c", 5));
  EXPECT_NE(result.err.find(" finished after "), std::string::npos) << result.err;
}

TEST_F(Wrap, ProgramNotFound) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"vw-no-such-program", "x"}, {"-q", "vw-no-such-program"}, {"./vw-no-such-program"}}) {
    const Finished result = wrap(args);
    EXPECT_EQ(result.exit_code, 127);
    EXPECT_EQ(result.out, "");
    // Nothing else happened: no keep-awake warning, no start line.
    const std::string& program = args[0] == "-q" ? args[1] : args[0];
    EXPECT_EQ(result.err, "vigilwright: command not found: " + program + "\n");
  }
}

TEST_F(Wrap, ProgramThatCannotRun) {
  const fs::path plain = sandbox.work() / "plain.sh";
  test_support::write_file(plain, "#!/bin/sh\necho never\n");
  fs::permissions(plain, fs::perms(0644), fs::perm_options::replace);

  // By path, and found on PATH: a file that may not be executed.
  Finished result = wrap({plain.string()});
  EXPECT_EQ(result.exit_code, 126);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "vigilwright: permission denied: " + plain.string() + "\n");

  result = run_vigilwright({"plain.sh"}, with(env, {{"PATH", sandbox.work().string() + ":/usr/bin:/bin"}}));
  EXPECT_EQ(result.exit_code, 126);
  EXPECT_EQ(result.err, "vigilwright: permission denied: plain.sh\n");

  // Executable, but not a format the system can run: exec refuses it.
  const fs::path garbage = sandbox.work() / "garbage";
  test_support::write_file(garbage, std::string("\x7f\x01\x02\x03 not a program"));
  fs::permissions(garbage, fs::perms(0755), fs::perm_options::replace);
  // Quiet, but nothing keeps the computer awake on this machine: those two lines come first.
  result = wrap({"-q", garbage.string()});
  EXPECT_EQ(result.exit_code, 126);
  EXPECT_EQ(result.out, "");
  const auto lines = lines_of(result.err);
  ASSERT_EQ(lines.size(), 3u) << result.err;
  EXPECT_EQ(lines[1], kPrefix + "\"" + garbage.string() + "\"" + kUnheld);
  EXPECT_EQ(lines[2], "vigilwright: could not run " + garbage.string() + ": Exec format error");
}

TEST_F(Wrap, NoCommandIsAUsageError) {
  const Finished result = wrap({"run", "--"});
  EXPECT_EQ(result.exit_code, 2);
}

TEST_F(Wrap, CtrlCReachesTheChildAndTheWrapperReports) {
  cli_test::Options options;
  options.argv = {cli_test::vigilwright_path(), "sh", "-c", "echo ready; exec sleep 60"};
  options.env = env;
  options.own_group = true;  // the terminal sends Ctrl+C to the whole foreground group
  cli_test::Process process(options);
  ASSERT_EQ(process.read_line(), "ready");
  ASSERT_EQ(kill(-process.pid(), SIGINT), 0);
  const Finished result = process.finish();
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, 0) << "the wrapper itself was killed";
  EXPECT_EQ(result.exit_code, 130);
  const auto lines = lines_of(result.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(is_line_with_elapsed(lines.back(), kPrefix + "\"sh\" stopped (Ctrl+C) after "))
      << result.err;
}

TEST_F(Wrap, AChildKilledByASignalIsReportedByName) {
  cli_test::Options options;
  options.argv = {cli_test::vigilwright_path(), "sh", "-c", "echo $$; exec sleep 60"};
  options.env = env;
  cli_test::Process process(options);
  const auto pid = process.read_line();
  ASSERT_TRUE(pid);
  ASSERT_EQ(kill(std::stoi(*pid), SIGTERM), 0);
  const Finished result = process.finish();
  EXPECT_EQ(result.exit_code, 128 + SIGTERM);
  const auto lines = lines_of(result.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(is_line_with_elapsed(lines.back(), kPrefix + "\"sh\" killed by SIGTERM after "))
      << result.err;
}

TEST_F(Wrap, StatusLinesAreColouredOnlyOnATerminal) {
  cli_test::Options options;
  options.argv = {cli_test::vigilwright_path(), "sh", "-c", "exit 3"};
  options.env = with(env, {{"NO_COLOR", std::nullopt}, {"TERM", "xterm-256color"}});
  options.err_on_pty = true;
  const Finished result = run(options);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_NE(result.err.find("\x1b[38;2;255;138;128m" + kPrefix + "\"sh\"" + kUnheld + "\x1b[39m\n"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("\x1b[38;2;255;138;128m" + kPrefix + "\"sh\" exited with code 3 after"), std::string::npos);
}

// With a power manager: the request is held while the child runs, its descriptor (and nothing else
// this process opened) stays out of the child, and it is given back at the end.
class WrapWithPowerManager : public Wrap {
 protected:
  void SetUp() override {
    bus.start_logind_mock();
    bus.start_screen_saver_mock();
    for (const auto& [name, value] : bus.environment()) env = with(env, {{name, value}});
  }
  test_support::PrivateBus bus;
};

TEST_F(WrapWithPowerManager, QuietRunsSayNothingWhileTheComputerIsKeptAwake) {
  Finished result = wrap({"-q", "sh", "-c", "exit 4"});
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");

  result = wrap({"run", "--quiet", "true"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
}

TEST_F(WrapWithPowerManager, TheStartLineIsAmberOnATerminal) {
  cli_test::Options options;
  options.argv = {cli_test::vigilwright_path(), "sh", "-c", "exit 3"};
  options.env = with(env, {{"NO_COLOR", std::nullopt}, {"TERM", "xterm-256color"}});
  options.err_on_pty = true;
  const Finished result = run(options);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_NE(result.err.find("\x1b[38;2;255;179;64m" + kPrefix + "awake while \"sh\" runs" + kAlone + "\x1b[39m\n"),
            std::string::npos)
      << result.err;
}

TEST_F(WrapWithPowerManager, HoldsWhileTheChildRunsAndLeaksNoDescriptor) {
  cli_test::Options options;
  options.argv = {cli_test::vigilwright_path(), "--display", "sh", "-c", "echo $$; read x; exit 0"};
  options.env = env;
  options.extra_fd = 9;  // the caller's own descriptor: the child may have it
  options.stdin_pipe = true;
  cli_test::Process process(options);

  // The child waits for its input; meanwhile look at what it holds open.
  const auto child = process.read_line();
  ASSERT_TRUE(child);
  std::set<std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + *child + "/fd")) fds.insert(entry.path().filename());
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "9"}));
  // ... while the wrapper itself holds more: its bus connections and the lock's descriptor.
  std::size_t wrapper_fds = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(process.pid()) + "/fd"))
    ++wrapper_fds;
  EXPECT_GT(wrapper_fds, 5u);

  // logind's "sleep" and "idle" locks, and the screen saver's inhibition.
  const auto inhibitors = bus.list_inhibitors();
  ASSERT_EQ(inhibitors.size(), 2u);
  for (const auto& lock : inhibitors) EXPECT_EQ(lock.why, "Running sh");
  EXPECT_EQ(bus.screen_saver_inhibitions().size(), 1u);

  process.close_stdin();
  const Finished result = process.finish();
  EXPECT_EQ(result.exit_code, 0);
  const auto lines = lines_of(result.err);
  ASSERT_EQ(lines.size(), 2u) << result.err;  // no warning: the request was granted
  EXPECT_EQ(lines[0], kPrefix + "awake while \"sh\" runs" + kAlone);
  EXPECT_TRUE(bus.list_inhibitors().empty());
  EXPECT_TRUE(bus.screen_saver_inhibitions().empty());
}

// A display asked for and kept by nothing: the person hears of it even from a quiet run, while the
// computer itself is kept awake.
class WrapWithLogindAlone : public Wrap {
 protected:
  void SetUp() override {
    bus.start_logind_mock();
    for (const auto& [name, value] : bus.environment()) env = with(env, {{name, value}});
  }
  test_support::PrivateBus bus;
};

TEST_F(WrapWithLogindAlone, ADisplayThatNothingKeepsOnIsSaidEvenWhenQuiet) {
  const std::string warning = kPrefix + "nothing in this session keeps the display on; it may blank";
  Finished result = wrap({"-q", "--display", "sh", "-c", "exit 0"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(lines_of(result.err), std::vector<std::string>{warning});

  result = wrap({"--display", "sh", "-c", "exit 0"});
  const auto lines = lines_of(result.err);
  ASSERT_EQ(lines.size(), 3u) << result.err;
  EXPECT_EQ(lines[0], warning);
  EXPECT_EQ(lines[1], kPrefix + "awake while \"sh\" runs" + kAlone);

  // Without the display flag there is nothing to warn of.
  result = wrap({"-q", "sh", "-c", "exit 0"});
  EXPECT_EQ(result.err, "");
}


// The session's services, from tests/power/session_service.py, as a wrapped command sees them.
class WrapWithSessionServices : public Wrap {
 protected:
  void SetUp() override {
    bus.start_logind_mock();
    for (const auto& [name, value] : bus.environment()) env = with(env, {{name, value}});
  }
  std::unique_ptr<test_support::ChildProcess> start(const std::string& kind, const std::string& name,
                                                    test_support::Environment extra = {}) {
    return cli_test::start_session_service(bus, kind, name, std::move(extra));
  }
  std::vector<std::string> mock(const std::string& method) const { return cli_test::power_management(bus, method); }
  // A wrapped command that runs until its standard input is closed.
  std::unique_ptr<cli_test::Process> start_held_command() const {
    cli_test::Options options;
    options.argv = {cli_test::vigilwright_path(), "-q", "sh", "-c", "read x; exit 0"};
    options.env = env;
    options.stdin_pipe = true;
    return std::make_unique<cli_test::Process>(options);
  }
  // Whether the power daemon comes to hold the wrapped command's inhibition, and that one alone.
  bool power_daemon_holds_ours() const {
    const std::vector<std::string> ours = {"Vigilwright: Running sh"};
    return test_support::wait_until([&] { return mock("GetHeld") == ours; }, std::chrono::seconds(30));
  }

  test_support::PrivateBus bus;
};

TEST_F(WrapWithSessionServices, SilentServicesAreNamedEvenWhenQuiet) {
  std::vector<std::unique_ptr<test_support::ChildProcess>> services;
  const test_support::Environment silent = {{"VW_BEHAVIOUR", "silent"}};
  services.push_back(start("gnome", "org.gnome.SessionManager", silent));
  services.push_back(start("screensaver", "org.freedesktop.ScreenSaver", silent));
  services.push_back(start("power", "org.freedesktop.PowerManagement", silent));
  const std::string timed_out =
      " did not keep the session awake: Timed out waiting for the reply to Inhibit "
      "(org.freedesktop.DBus.Error.NoReply)";
  const Finished result = wrap({"-q", "--display", "sh", "-c", "exit 0"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(lines_of(result.err),
            (std::vector<std::string>{kPrefix + "nothing in this session keeps the display on; it may blank",
                                      kPrefix + "GNOME session manager (suspend, idle)" + timed_out,
                                      kPrefix + "PowerManagement" + timed_out, kPrefix + "ScreenSaver" + timed_out}));
}

TEST_F(WrapWithSessionServices, TheServicesAreAskedAtOnce) {
  // Each answers only once all three calls have reached them: asked in turn, two would time out.
  test_support::TempDir folder;
  const std::string barrier = (folder.path() / "barrier").string();
  test_support::write_file(barrier, "");
  const test_support::Environment extra = {
      {"VW_BEHAVIOUR", "barrier"}, {"VW_BARRIER", barrier}, {"VW_BARRIER_COUNT", "3"}};
  std::vector<std::unique_ptr<test_support::ChildProcess>> services;
  services.push_back(start("gnome", "org.gnome.SessionManager", extra));
  services.push_back(start("screensaver", "org.freedesktop.ScreenSaver", extra));
  services.push_back(start("power", "org.freedesktop.PowerManagement", extra));
  const Finished result = wrap({"-q", "--display", "sh", "-c", "exit 0"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
}

TEST_F(WrapWithSessionServices, AServiceThatRestartsIsAskedAgainAndGetsBackOnlyItsOwnCookie) {
  auto service = start("power", "org.freedesktop.PowerManagement");
  const auto process = start_held_command();
  ASSERT_TRUE(power_daemon_holds_ours());

  // The new instance has given cookie 1, the one we had from the first, to another application.
  service->stop();
  service = start("power", "org.freedesktop.PowerManagement", {{"VW_FOREIGN", "1"}});
  const std::vector<std::string> both = {"Another app: keeps its own", "Vigilwright: Running sh"};
  EXPECT_TRUE(test_support::wait_until([&] { return mock("GetHeld") == both; }, std::chrono::seconds(30)))
      << "the new owner holds " << mock("GetHeld").size();

  process->close_stdin();
  const Finished result = process->finish();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(mock("GetHeld"), std::vector<std::string>{"Another app: keeps its own"});
  EXPECT_EQ(mock("GetCalls"), std::vector<std::string>{"UnInhibit 2 (ours)"});
  EXPECT_TRUE(bus.list_inhibitors().empty());
}

// A power daemon that owns its name before it exports its object (Plasma's powerdevil, at login and
// whenever it restarts) first answers that the object is not there: a wrapped command asks it again
// until it holds, at the first ask as after a restart, and says nothing of it on a quiet run.
TEST_F(WrapWithSessionServices, APowerDaemonThatExportsLateIsAskedUntilItHolds) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted under the command" : "not exported at the first ask");
    test_support::TempDir folder;
    const std::string exported = (folder.path() / "exported").string();
    const test_support::Environment late = cli_test::exporting_late(exported);
    auto service = start("power", "org.freedesktop.PowerManagement", restart ? test_support::Environment{} : late);
    const auto process = start_held_command();
    if (restart) {
      ASSERT_TRUE(power_daemon_holds_ours());
      service->stop();
      service = start("power", "org.freedesktop.PowerManagement", late);
    }
    // Two answers that the object is not there: the second can only be to an ask made again.
    ASSERT_TRUE(test_support::wait_until([&] { return cli_test::not_exported_answers(bus) >= 2; },
                                         std::chrono::seconds(30)));
    test_support::write_file(exported, "");
    EXPECT_TRUE(power_daemon_holds_ours()) << "the owner holds " << mock("GetHeld").size();

    process->close_stdin();
    const Finished result = process->finish();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(mock("GetHeld"), std::vector<std::string>{});
  }
}

// One that never exports it is named on the wrapped command's status line, quiet or not, with its
// error, once it has been asked for a while.
TEST_F(WrapWithSessionServices, APowerDaemonThatNeverExportsIsNamed) {
  auto service = start("power", "org.freedesktop.PowerManagement", cli_test::exporting_late());
  const auto process = start_held_command();
  const std::string named =
      "is not held: it still answered No such object path '/org/freedesktop/PowerManagement/Inhibit' "
      "(org.freedesktop.DBus.Error.UnknownObject) after 10 s\n";
  EXPECT_TRUE(process->wait_for_err(named, std::chrono::seconds(60)));
  process->close_stdin();
  const Finished result = process->finish();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
  EXPECT_EQ(result.err.rfind(kPrefix + "Keep-awake: PowerManagement (:", 0), 0u) << result.err;
  // The first ask and one every 250 ms for 10 s, however slowly the answers came.
  EXPECT_LE(cli_test::not_exported_answers(bus), 42u);
}

// How many match rules the bus keeps for the connection of process `pid` (the bus's own count,
// org.freedesktop.DBus.Debug.Stats); nothing when no connection of that process is found.
std::optional<unsigned long> match_rules_of(const test_support::PrivateBus& bus, pid_t pid) {
  const auto names = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames");
  for (const std::string& name : test_support::reply_strings(names.out)) {
    if (name.empty() || name[0] != ':') continue;
    const auto owner = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.GetConnectionUnixProcessID", {"string:" + name});
    if (owner.out.find("uint32 " + std::to_string(pid) + "\n") == std::string::npos) continue;
    const auto stats = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.Debug.Stats.GetConnectionStats", {"string:" + name});
    const std::size_t key = stats.out.find("\"MatchRules\"");
    const std::size_t value = key == std::string::npos ? key : stats.out.find("uint32 ", key);
    if (value == std::string::npos) return std::nullopt;
    return std::strtoul(stats.out.c_str() + value + 7, nullptr, 10);
  }
  return std::nullopt;
}

// A power daemon that restarts again and again under one wrapped command: every new owner holds it,
// and the connection's match rules on the bus stay as few as the services it watches, however many
// owners came and went.
TEST_F(WrapWithSessionServices, ARestartStormLeavesTheMatchRulesBounded) {
  auto service = start("power", "org.freedesktop.PowerManagement");
  const auto process = start_held_command();
  ASSERT_TRUE(power_daemon_holds_ours());
  const std::optional<unsigned long> at_start = match_rules_of(bus, process->pid());
  ASSERT_TRUE(at_start.has_value());

  for (int restart = 1; restart <= 20; ++restart) {
    service->stop();
    service = start("power", "org.freedesktop.PowerManagement");
    ASSERT_TRUE(power_daemon_holds_ours()) << "restart " << restart;
  }
  // One rule per service name and one for the owner that holds it now (whose rule may still be on
  // its way); the owners that left took theirs with them.
  const std::optional<unsigned long> rules = match_rules_of(bus, process->pid());
  ASSERT_TRUE(rules.has_value());
  EXPECT_LE(*rules, *at_start + 1) << "at the start " << *at_start;

  process->close_stdin();
  EXPECT_EQ(process->finish().exit_code, 0);
}

}  // namespace
