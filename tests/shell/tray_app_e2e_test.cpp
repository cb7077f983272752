// The tray application for real: `vigilwright` without arguments, started as its own process on a
// private X server (Xvfb with openbox), with a private session bus (the notification daemon stand-in
// of python3-dbusmock, and in one test a small StatusNotifierWatcher) and a private system bus with
// logind's stand-in, in fresh home and XDG folders. The command line talks to it over its real
// socket; the tray is reached over D-Bus as a tray host would; the hotkey through the X server.
//
// Every wait is bounded and nothing is asserted about how long anything took.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/dbus_bus.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::Environment;
using test_support::PrivateBus;
using test_support::ProgramOutput;
using test_support::run_program;
using test_support::Process;
using test_support::wait_until;
using test_support::XServer;
using test_support::descendant_names;
using test_support::descendants;
using test_support::is_webkit;
using test_support::webkit_processes;

const std::string kBinary = VW_BINARY_DIR "/vigilwright";
const std::string kWatcherScript = VW_SOURCE_DIR "/tests/shell/sni_watcher.py";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }


// The value of `variable` in the environment process `pid` started with; nullopt when it has none.
std::optional<std::string> started_with(pid_t pid, const std::string& variable) {
  const std::string environment = test_support::read_file(fs::path("/proc") / std::to_string(pid) / "environ");
  const std::string prefix = variable + "=";
  for (std::size_t at = 0; at < environment.size();) {
    std::size_t end = environment.find('\0', at);
    if (end == std::string::npos) end = environment.size();
    if (environment.compare(at, prefix.size(), prefix) == 0)
      return environment.substr(at + prefix.size(), end - at - prefix.size());
    at = end + 1;
  }
  return std::nullopt;
}


class TrayAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"home", "config", "state", "runtime", "claude", "codex", "x"})
      fs::create_directories(dir_ / name);
    // The runtime folder must be closed to others, as the system makes it.
    chmod((dir_ / "runtime").c_str(), 0700);
    x_ = std::make_unique<XServer>(dir_ / "x");
    session_.start_dbusmock({"--template", "notification_daemon"}, "org.freedesktop.Notifications");
    system_.start_logind_mock();
  }

  Environment env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"LANG", "C.UTF-8"},
            {"DISPLAY", x_->display()},
            {"HOME", (dir_ / "home").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_STATE_HOME", (dir_ / "state").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
            {"CLAUDE_CONFIG_DIR", (dir_ / "claude").string()},
            {"CODEX_HOME", (dir_ / "codex").string()},
            {"DBUS_SESSION_BUS_ADDRESS", session_.address()},
            {"DBUS_SYSTEM_BUS_ADDRESS", system_.address()},
            // No accessibility bus here; without this GTK looks for one on every start.
            {"NO_AT_BRIDGE", "1"}};
  }
  // env() and `extra`.
  Environment env_with(const Environment& extra) const {
    Environment all = env();
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  fs::path data_dir() const { return dir_ / "config" / "brackenfold.vigilwright"; }
  fs::path socket_file() const { return dir_ / "runtime" / "brackenfold.vigilwright.ctl"; }
  fs::path lock_file() const { return dir_ / "runtime" / "brackenfold.vigilwright.lock"; }
  fs::path log_file() const { return dir_ / "state" / "brackenfold.vigilwright" / "logs" / "vigilwright.log"; }
  std::string app_output() const { return test_support::read_file(dir_ / "app.out"); }

  // Starts the tray application and waits until it answers `status` on its socket.
  void start_app(const Environment& extra = {}) {
    app_ = std::make_unique<Process>(std::vector<std::string>{kBinary}, env_with(extra), dir_ / "app.out",
                                     dir_ / "app.err");
    const bool answering = wait_until([&] {
      if (app_->poll_exit()) return true;
      if (!fs::exists(data_dir() / "ctl.token")) return false;
      // A token (and a socket) left by an earlier run must not pass for this one's answer.
      const ProgramOutput status = cli({"status"});
      return status.exit_code == 0 && status.out != "Off (app not running)\n";
    });
    ASSERT_FALSE(app_->poll_exit()) << "the application ended at start-up: "
                                    << test_support::read_file(dir_ / "app.err");
    ASSERT_TRUE(answering) << "the application did not answer on its socket";
  }

  ProgramOutput cli(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {kBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env(), 20s);
  }

  std::string status_line() const { return cli({"status"}).out; }

  // The strings of the calls that the notification daemon stand-in received, in order (method names
  // and arguments, e.g. "Notify", "Vigilwright", "", "Time's up", "Your computer can sleep again.").
  std::vector<std::string> notifications() const {
    ProgramOutput reply = session_.call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                        "org.freedesktop.DBus.Mock.GetCalls");
    // The arguments are variants: their lines read `variant   string "..."`.
    std::vector<std::string> strings;
    std::size_t start = 0;
    while (start < reply.out.size()) {
      std::size_t end = reply.out.find('\n', start);
      if (end == std::string::npos) end = reply.out.size();
      const std::string line = reply.out.substr(start, end - start);
      start = end + 1;
      const std::size_t open = line.find("string \"");
      const std::size_t close = line.rfind('"');
      if (open != std::string::npos && close > open + 7) strings.push_back(line.substr(open + 8, close - open - 8));
    }
    return strings;
  }

  bool popover_visible() const {
    ProgramOutput found =
        run_program({"xdotool", "search", "--onlyvisible", "--name", "^Vigilwright$"}, {{"DISPLAY", x_->display()}});
    return found.exit_code == 0 && !found.out.empty();
  }

  test_support::TempDir dir_;
  std::unique_ptr<XServer> x_;
  PrivateBus session_;
  PrivateBus system_;
  std::unique_ptr<Process> app_;
};

TEST_F(TrayAppTest, ServesTheCommandLineKeepsOneInstanceAndQuitsInOrder) {
  start_app();
  EXPECT_EQ(status_line(), "Off\n");
  const std::string token = test_support::read_file(data_dir() / "ctl.token");
  EXPECT_EQ(token.size(), 36u);

  ProgramOutput on = cli({"on", "30m"});
  EXPECT_EQ(on.exit_code, 0);
  EXPECT_EQ(on.out.rfind("On ", 0), 0u) << on.out;
  ASSERT_TRUE(wait_until([&] { return system_.list_inhibitors().size() == 1; }));
  const auto locks = system_.list_inhibitors();
  EXPECT_EQ(locks[0].who, "Vigilwright");
  EXPECT_EQ(locks[0].mode, "block");

  // A second start finds the first one and leaves it alone: same token, same session.
  ProgramOutput second = run_program({kBinary}, env(), 20s);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_FALSE(second.timed_out);
  EXPECT_EQ(test_support::read_file(data_dir() / "ctl.token"), token);
  EXPECT_EQ(status_line().rfind("On ", 0), 0u);
  EXPECT_EQ(system_.list_inhibitors().size(), 1u);
  EXPECT_FALSE(app_->poll_exit());

  ProgramOutput quit = cli({"quit"});
  EXPECT_EQ(quit.exit_code, 0);
  EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0))
      << app_->how_it_ended() << "; the application's errors:\n" << test_support::read_file(dir_ / "app.err") << "its log:\n" << test_support::read_file(log_file());
  EXPECT_TRUE(wait_until([&] { return system_.list_inhibitors().empty(); }));

  // The records went to standard output and to the log file, module records included.
  const std::string log = test_support::read_file(log_file());
  EXPECT_TRUE(contains(log, "[vigilwright_lib::shell] No tray host is running")) << log;
  EXPECT_TRUE(contains(app_output(), "No tray host is running"));
}

TEST_F(TrayAppTest, TheHotkeyTogglesAndATimedSessionEndsWithANotification) {
  start_app();
  const std::vector<std::string> ctrl_alt_c = {"xdotool", "key", "ctrl+alt+c"};
  ASSERT_EQ(run_program(ctrl_alt_c, {{"DISPLAY", x_->display()}}).exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return status_line().rfind("On ", 0) == 0; })) << status_line();
  ASSERT_EQ(run_program(ctrl_alt_c, {{"DISPLAY", x_->display()}}).exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return status_line() == "Off\n"; })) << status_line();

  // A one-second session: the ticker ends it, gives the power request back and says so.
  ASSERT_EQ(cli({"on", "1s"}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] {
    for (const auto& text : notifications())
      if (text == "Time's up") return true;
    return false;
  })) << "no \"Time's up\" notification";
  const auto calls = notifications();
  const std::vector<std::string> expected = {"Vigilwright", "", "Time's up", "Your computer can sleep again."};
  EXPECT_NE(std::search(calls.begin(), calls.end(), expected.begin(), expected.end()), calls.end());
  EXPECT_EQ(status_line(), "Off\n");
  EXPECT_TRUE(wait_until([&] { return system_.list_inhibitors().empty(); }));
}

TEST_F(TrayAppTest, StartsDespiteABadHotkeyAndTurnsOnAtLaunch) {
  // A hotkey without modifier cannot be registered; start-up goes on, and "Turn on at app launch"
  // with no default length starts a session without a time limit.
  test_support::write_file(data_dir() / "settings.json",
                           R"({"hotkey": "K", "activateAtLaunch": true, "defaultSeconds": null})");
  start_app();
  EXPECT_EQ(status_line(), "On \u221E (no time limit)\n");
  EXPECT_EQ(system_.list_inhibitors().size(), 1u);
  const std::string log = test_support::read_file(log_file());
  EXPECT_TRUE(contains(log, "[vigilwright_lib] Shortcut needs at least one modifier (Cmd, Alt, Ctrl, Shift).")) << log;
  // The setting keeps its text.
  EXPECT_TRUE(contains(test_support::read_file(data_dir() / "settings.json"), "\"hotkey\": \"K\""));
  EXPECT_EQ(cli({"quit"}).exit_code, 0);
  EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0))
      << app_->how_it_ended() << "; the application's errors:\n" << test_support::read_file(dir_ / "app.err") << "its log:\n" << test_support::read_file(log_file());
}

TEST_F(TrayAppTest, AnOrderlyExitRemovesTheSocketAndTheLockFile) {
  struct Way {
    const char* name;
    std::function<void()> quit;
    int code;
  };
  const Way ways[] = {
      {"vigilwright quit", [&] { EXPECT_EQ(cli({"quit"}).exit_code, 0); }, 0},
      {"SIGTERM", [&] { kill(app_->pid(), SIGTERM); }, 128 + SIGTERM},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    start_app();
    ASSERT_TRUE(fs::exists(socket_file()));
    ASSERT_TRUE(fs::exists(lock_file()));
    way.quit();
    EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(way.code))
        << app_->how_it_ended() << "; the application's errors:\n" << test_support::read_file(dir_ / "app.err") << "its log:\n" << test_support::read_file(log_file());
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_file())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock_file())));
    EXPECT_EQ(cli({"status"}).out, "Off (app not running)\n");
  }
}

TEST_F(TrayAppTest, AStartAfterACrashRemovesWhatInterruptedSavesLeft) {
  start_app();
  kill(app_->pid(), SIGKILL);
  ASSERT_EQ(app_->wait_exit(20s), std::optional<int>(-1));
  ASSERT_TRUE(fs::exists(socket_file())) << "a crash leaves its socket";

  // What a run killed while saving leaves, beside names that only look alike.
  const std::vector<std::string> leftovers = {".settings.json.k9LmQ2", ".usage.json.7TzQ0a", ".updates.json.Qq1Ww2"};
  const std::vector<std::string> others = {".settings.json.k9LmQ", "notes.json", ".usage.json.k9LmQ2.bak"};
  for (const auto& name : leftovers) test_support::write_file(data_dir() / name, "{\"shareUsage\":");
  for (const auto& name : others) test_support::write_file(data_dir() / name, "mine");
  test_support::write_file(dir_ / "outside.json", "not ours");
  fs::create_symlink(dir_ / "outside.json", data_dir() / ".settings.json.L1nk00");

  start_app();
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(data_dir() / name)) << name;
  for (const auto& name : others) EXPECT_EQ(test_support::read_file(data_dir() / name), "mine") << name;
  EXPECT_TRUE(fs::is_symlink(data_dir() / ".settings.json.L1nk00"));
  EXPECT_EQ(test_support::read_file(dir_ / "outside.json"), "not ours");
  EXPECT_EQ(status_line(), "Off\n");
  EXPECT_EQ(cli({"quit"}).exit_code, 0);
  EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0))
      << app_->how_it_ended() << "; the application's errors:\n" << test_support::read_file(dir_ / "app.err") << "its log:\n" << test_support::read_file(log_file());
}

// ---- The tray, as a tray host sees it --------------------------------------------------------------

struct MenuItem {
  int id = 0;
  std::string label;
  bool enabled = true;
};

// The rows of a GetLayout reply (dbus-send's --print-reply text), the root left out: each row's id is
// the int32 that opens its struct, its label and enabled flag the values after those keys.
std::vector<MenuItem> menu_items(const std::string& reply) {
  std::vector<MenuItem> items;
  std::optional<int> id;
  std::string pending_key;
  std::size_t start = 0;
  while (start < reply.size()) {
    std::size_t end = reply.find('\n', start);
    if (end == std::string::npos) end = reply.size();
    std::string line = reply.substr(start, end - start);
    start = end + 1;
    line.erase(0, line.find_first_not_of(' '));
    if (line.rfind("int32 ", 0) == 0) {
      id = std::stoi(line.substr(6));
      if (*id != 0) items.push_back({*id, "", true});
      continue;
    }
    if (line.rfind("string \"", 0) == 0 && pending_key.empty()) {
      pending_key = line.substr(8, line.rfind('"') - 8);
      continue;
    }
    if (line.rfind("variant", 0) == 0 && !pending_key.empty()) {
      if (!items.empty() && id && *id != 0) {
        if (pending_key == "label" && contains(line, "string \""))
          items.back().label = line.substr(line.find("string \"") + 8, line.rfind('"') - line.find("string \"") - 8);
        if (pending_key == "enabled") items.back().enabled = contains(line, "boolean true");
      }
      pending_key.clear();
      continue;
    }
    pending_key.clear();
  }
  return items;
}

std::vector<std::string> labels(const std::vector<MenuItem>& items) {
  std::vector<std::string> result;
  for (const auto& item : items)
    if (!item.label.empty()) result.push_back(item.label);
  return result;
}

class TrayHostTest : public TrayAppTest {
 protected:
  void SetUp() override {
    TrayAppTest::SetUp();
    watcher_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/python3", kWatcherScript}, env(),
                                         dir_ / "watcher.out", dir_ / "watcher.err");
    ASSERT_TRUE(session_.wait_for_name("org.kde.StatusNotifierWatcher"))
        << test_support::read_file(dir_ / "watcher.err");
  }
  void TearDown() override {
    app_.reset();
    watcher_.reset();
  }

  // The items that the watcher lists ("<sender>/<service>").
  std::vector<std::string> registered() const {
    ProgramOutput reply = session_.call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                        "org.freedesktop.DBus.Properties.Get",
                                        {"string:org.kde.StatusNotifierWatcher", "string:RegisteredStatusNotifierItems"});
    return test_support::reply_strings(reply.out);
  }

  std::vector<MenuItem> menu() const {
    ProgramOutput reply = session_.call(item_, "/MenuBar", "com.canonical.dbusmenu.GetLayout",
                                        {"int32:0", "int32:-1", "array:string:label,enabled"});
    EXPECT_EQ(reply.exit_code, 0);
    return menu_items(reply.out);
  }

  std::string tooltip() const {
    ProgramOutput reply = session_.call(item_, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                                        {"string:org.kde.StatusNotifierItem", "string:ToolTip"});
    auto strings = test_support::reply_strings(reply.out);
    return strings.size() >= 2 ? strings[1] : "";
  }

  int row_id(const std::string& label) const {
    for (const auto& item : menu())
      if (item.label == label) return item.id;
    ADD_FAILURE() << "no menu row " << label;
    return -1;
  }

  void click(const std::string& label) const {
    ProgramOutput reply = session_.call(item_, "/MenuBar", "com.canonical.dbusmenu.Event",
                                        {"int32:" + std::to_string(row_id(label)), "string:clicked",
                                         "variant:int32:0", "uint32:0"});
    EXPECT_EQ(reply.exit_code, 0) << reply.out;
  }

  void activate(int x = 640, int y = 790) const {
    ProgramOutput reply = session_.call(item_, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate",
                                        {"int32:" + std::to_string(x), "int32:" + std::to_string(y)});
    EXPECT_EQ(reply.exit_code, 0) << reply.out;
  }

  // The popover's place and size on the screen, in the screen's pixels (xwininfo's figures).
  struct Placement {
    int x = -1, y = -1, width = -1;
    bool operator==(const Placement&) const = default;
  };
  Placement popover_placement() const {
    ProgramOutput found =
        run_program({"xdotool", "search", "--onlyvisible", "--name", "^Vigilwright$"}, {{"DISPLAY", x_->display()}});
    if (found.exit_code != 0 || found.out.empty()) return {};
    const std::string id = found.out.substr(0, found.out.find('\n'));
    const std::string info = run_program({"xwininfo", "-id", id}, {{"DISPLAY", x_->display()}}).out;
    const auto figure = [&](const std::string& label) {
      const std::size_t at = info.find(label);
      return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size());
    };
    return {figure("Absolute upper-left X:"), figure("Absolute upper-left Y:"), figure("Width:")};
  }

  std::unique_ptr<Process> watcher_;
  std::string item_;  // the item's bus name
};

TEST_F(TrayHostTest, TheItemRegistersShowsTheMenuAndActsOnClicks) {
  start_app();
  const std::string expected_item = "org.kde.StatusNotifierItem-" + std::to_string(app_->pid()) + "-1";
  ASSERT_TRUE(wait_until([&] { return registered().size() == 1; }));
  const std::string entry = registered()[0];
  ASSERT_EQ(entry.substr(entry.find('/') + 1), expected_item);
  item_ = expected_item;

  // Off: the menu of the idle application.
  const std::vector<std::string> idle = {"Open Vigilwright", "Turn On", "Keep Awake \u221E", "15 Minutes",
                                         "30 Minutes", "1 Hour", "2 Hours", "4 Hours", "8 Hours",
                                         "Add 15 Minutes", "Contact Support\u2026", "Quit Vigilwright"};
  EXPECT_EQ(labels(menu()), idle);
  for (const auto& item : menu()) {
    if (item.label == "Add 15 Minutes") {
      EXPECT_FALSE(item.enabled);
    }
  }
  EXPECT_EQ(tooltip(), "Vigilwright: Off");

  // A duration row turns on for that long; the menu is rebuilt with the status row.
  click("15 Minutes");
  ASSERT_TRUE(wait_until([&] { return status_line().rfind("On ", 0) == 0; })) << status_line();
  ASSERT_TRUE(wait_until([&] {
    auto rows = labels(menu());
    return rows.size() > 2 && rows[1].rfind("On, 0:1", 0) == 0 && rows[2] == "Turn Off";
  })) << ::testing::PrintToString(labels(menu()));
  EXPECT_EQ(tooltip().rfind("Vigilwright: On, 0:1", 0), 0u) << tooltip();
  EXPECT_TRUE(contains(cli({"status", "--json"}).out, "\"totalSeconds\":900"));
  EXPECT_EQ(system_.list_inhibitors().size(), 1u);

  // The left click opens the popover; the next one closes it.
  EXPECT_FALSE(popover_visible());
  activate();
  EXPECT_TRUE(wait_until([&] { return popover_visible(); }));
  activate();
  EXPECT_TRUE(wait_until([&] { return !popover_visible(); }));

  // "Quit Vigilwright" ends the session and the application, which leaves nothing behind in the
  // runtime folder.
  click("Quit Vigilwright");
  EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0))
      << app_->how_it_ended() << "; the application's errors:\n" << test_support::read_file(dir_ / "app.err") << "its log:\n" << test_support::read_file(log_file());
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_file())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(lock_file())));
  EXPECT_TRUE(wait_until([&] { return system_.list_inhibitors().empty(); }));
  EXPECT_TRUE(wait_until([&] { return registered().empty(); }));
}

TEST_F(TrayHostTest, TimePassingSetsTextsAndAHeldCommandAsksBeforeTurningOff) {
  start_app();
  ASSERT_TRUE(wait_until([&] { return registered().size() == 1; }));
  item_ = "org.kde.StatusNotifierItem-" + std::to_string(app_->pid()) + "-1";

  ASSERT_EQ(cli({"on", "30m"}).exit_code, 0);
  const auto status_row = [&] {
    for (const auto& item : menu())
      if (item.label.rfind("On, ", 0) == 0) return item;
    return MenuItem{};
  };
  ASSERT_TRUE(wait_until([&] { return status_row().label.rfind("On, 0:", 0) == 0; }));
  const auto ids = [&] {
    std::vector<int> result;
    for (const auto& item : menu()) result.push_back(item.id);
    return result;
  };
  const std::vector<int> before = ids();
  const std::string first_text = status_row().label;
  // The time left moves in the same rows: nothing but the text is replaced.
  ASSERT_TRUE(wait_until([&] { return status_row().label != first_text; })) << first_text;
  EXPECT_EQ(ids(), before);
  EXPECT_EQ(status_row().label.rfind("On, 0:2", 0), 0u) << status_row().label;

  // A wrapped command shows up under its heading; the toggle then asks in the popover first.
  Process wrapped({kBinary, "sleep", "60"}, env(), dir_ / "wrapped.out", dir_ / "wrapped.err");
  ASSERT_TRUE(wait_until([&] {
    auto rows = labels(menu());
    return rows.size() > 2 && rows[1] == "Awake while running:" && rows[2].rfind("sleep", 0) == 0;
  })) << ::testing::PrintToString(labels(menu()));
  EXPECT_NE(ids(), before);
  EXPECT_EQ(tooltip().rfind("Vigilwright: On, 0:", 0), 0u) << tooltip();
  EXPECT_FALSE(popover_visible());
  click("Turn Off\u2026");
  EXPECT_TRUE(wait_until([&] { return popover_visible(); }));
  EXPECT_EQ(status_line().rfind("On ", 0), 0u) << status_line();

  // Turning off from the command line releases the command; the menu is the idle one again.
  ASSERT_EQ(cli({"off"}).exit_code, 0);
  EXPECT_TRUE(wait_until([&] {
    auto rows = labels(menu());
    return rows.size() > 1 && rows[1] == "Turn On";
  })) << ::testing::PrintToString(labels(menu()));
  EXPECT_TRUE(wait_until([&] { return tooltip() == "Vigilwright: Off"; })) << tooltip();
  EXPECT_TRUE(wait_until([&] { return system_.list_inhibitors().empty(); }));
}

TEST_F(TrayHostTest, OnAScaledDisplayTheClickIsTakenInScreenPixels) {
  // A display scaled by 2: the 1280 x 800 screen is 640 x 400 logical pixels, and the popover,
  // 300 logical pixels wide, is 600 on the screen.
  start_app({{"GDK_SCALE", "2"}});
  ASSERT_TRUE(wait_until([&] { return registered().size() == 1; }));
  item_ = "org.kde.StatusNotifierItem-" + std::to_string(app_->pid()) + "-1";

  // A panel at the top, the icon at the middle of the screen: the popover opens below the click,
  // centred on it, in the screen's pixels.
  activate(640, 15);
  ASSERT_TRUE(wait_until([&] { return popover_visible(); }));
  const Placement expected{640 - 600 / 2, 14, 600};
  EXPECT_TRUE(wait_until([&] { return popover_placement() == expected; }))
      << popover_placement().x << "," << popover_placement().y << " width " << popover_placement().width;
}

TEST_F(TrayHostTest, TheChannelAnswersWithoutAnyWebViewAndTheFirstOpenMakesOne) {
  start_app();
  ASSERT_TRUE(wait_until([&] { return registered().size() == 1; }));
  item_ = "org.kde.StatusNotifierItem-" + std::to_string(app_->pid()) + "-1";

  // Answering, with a session on, and still no page: nobody has opened the popover.
  EXPECT_EQ(status_line(), "Off\n");
  ASSERT_EQ(cli({"on", "30m"}).exit_code, 0);
  EXPECT_EQ(status_line().rfind("On ", 0), 0u);
  EXPECT_EQ(webkit_processes(app_->pid()), 0) << ::testing::PrintToString(descendant_names(app_->pid()));

  // The first left click makes the page, and with it WebKit's processes.
  activate();
  EXPECT_TRUE(wait_until([&] { return popover_visible(); }));
  EXPECT_TRUE(wait_until([&] { return webkit_processes(app_->pid()) >= 1; }))
      << ::testing::PrintToString(descendant_names(app_->pid()));
  // Every one of them rasterizes software GL on its drawing thread alone: the environment the
  // application was given chooses no number of threads.
  for (const auto& [pid, name] : descendants(app_->pid())) {
    if (is_webkit(name)) {
      EXPECT_EQ(started_with(pid, "LP_NUM_THREADS"), std::optional<std::string>("0")) << name;
    }
  }
  EXPECT_EQ(cli({"quit"}).exit_code, 0);
  EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0))
      << app_->how_it_ended() << "; the application's errors:\n" << test_support::read_file(dir_ / "app.err") << "its log:\n" << test_support::read_file(log_file());
}

TEST_F(TrayAppTest, StartUpEndsWhenTheTokenCannotBeWritten) {
  // A file where the data folder belongs: no ctl.token, so the command line could never get in.
  test_support::write_file(data_dir(), "not a folder");
  Process app({kBinary}, env(), dir_ / "app.out", dir_ / "app.err");
  EXPECT_EQ(app.wait_exit(30s), std::optional<int>(1));
  const std::string err = test_support::read_file(dir_ / "app.err");
  EXPECT_EQ(err.rfind("vigilwright: ", 0), 0u) << err;
  EXPECT_EQ(cli({"status"}).out, "Off (app not running)\n");
}

TEST_F(TrayAppTest, WithoutADisplayItSaysSoAndEnds) {
  Environment without_display = env();
  for (auto& [name, value] : without_display)
    if (name == "DISPLAY") value = "";
  ProgramOutput out = run_program({"/bin/sh", "-c", "exec \"$0\" 2>&1", kBinary}, without_display, 20s);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.out.rfind("vigilwright: cannot open a display", 0), 0u) << out.out;
  EXPECT_EQ(std::count(out.out.begin(), out.out.end(), '\n'), 1) << out.out;
  EXPECT_FALSE(fs::exists(data_dir() / "ctl.token"));
}

}  // namespace
