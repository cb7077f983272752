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
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Before X11's headers, whose macro Bool would break the JSON reader's header that these include.
#include "ipc/line.h"
#include "ipc/socket.h"
#include "ipc/wire.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "popover/placement.h"
#include "desktop_base/process_environment.h"
#include "support/compositor.h"
#include "support/dbus_bus.h"
#include "support/processes.h"
#include "support/sandbox.h"
#include "support/screen.h"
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
    folders_ = test_support::sandbox_folders(dir_.path());
    fs::create_directories(dir_ / "x");
    if (wants_x_server()) {
      x_ = std::make_unique<XServer>(dir_ / "x");
      display_ = x_->display();
    }
    session_.start_dbusmock({"--template", "notification_daemon"}, "org.freedesktop.Notifications");
    system_.start_logind_mock();
  }

  // Whether the application gets an X server of its own (Xvfb with openbox): the suites on a
  // Wayland compositor give it theirs instead.
  virtual bool wants_x_server() const { return true; }

  Environment env() const {
    Environment all = folders_;
    all.insert(all.end(), {{"PATH", "/usr/bin:/bin"},
                           {"LANG", "C.UTF-8"},
                           {"DBUS_SESSION_BUS_ADDRESS", session_.address()},
                           {"DBUS_SYSTEM_BUS_ADDRESS", system_.address()},
                           // No accessibility bus here; without this GTK looks for one on every start.
                           {"NO_AT_BRIDGE", "1"}});
    if (!display_.empty()) all.push_back({"DISPLAY", display_});
    if (!x_authority_.empty()) all.push_back({"XAUTHORITY", x_authority_});
    if (!wayland_display_.empty()) all.push_back({"WAYLAND_DISPLAY", wayland_display_});
    return all;
  }
  // env() and `extra`.
  Environment env_with(const Environment& extra) const {
    Environment all = env();
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  // What an X client of ours (xdotool, xwininfo) needs to reach the application's X server.
  Environment x_client_env() const {
    Environment x = {{"DISPLAY", display_}};
    if (!x_authority_.empty()) x.push_back({"XAUTHORITY", x_authority_});
    return x;
  }

  fs::path data_dir() const { return dir_ / "config" / "brackenfold.vigilwright"; }
  fs::path socket_file() const { return dir_ / "runtime" / "brackenfold.vigilwright.ctl"; }
  fs::path lock_file() const { return dir_ / "runtime" / "brackenfold.vigilwright.lock"; }
  fs::path log_file() const { return dir_ / "state" / "brackenfold.vigilwright" / "logs" / "vigilwright.log"; }
  std::string app_output() const { return test_support::read_file(dir_ / "app.out"); }

  // Starts the tray application and waits until it answers `status` on its socket.
  // `argv`: what is started, the application itself unless a stand-in execs it.
  void start_app(const Environment& extra = {}, const std::vector<std::string>& argv = {kBinary}) {
    app_ = std::make_unique<Process>(argv, env_with(extra), dir_ / "app.out", dir_ / "app.err");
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

  // Whether the desktop holds a key for the hotkey now: the application grabs it at start-up
  // without holding the start-up up, so a test that presses it waits for this first.
  bool hotkey_bound() const {
    const ProgramOutput settings = cli({"settings"});
    return settings.exit_code == 0 && !contains(settings.out, "not bound");
  }

  // A Notify call as the notification daemon stand-in received it.
  struct Notification {
    std::string app, icon, summary, body;
    std::map<std::string, std::string> hints;  // those with a text value
  };
  // Every Notify call the stand-in received, in order.
  std::vector<Notification> notify_calls() const {
    ProgramOutput reply = session_.call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                        "org.freedesktop.DBus.Mock.GetCalls");
    // Each call is a struct of its time (uint64), its method's name and its arguments; the texts
    // among them read `string "..."`: the four texts of Notify, then each hint's name and text.
    std::vector<Notification> calls;
    std::string method;
    std::vector<std::string> texts;
    const auto finish = [&] {
      if (method != "Notify" || texts.size() < 4) return;
      Notification call{texts[0], texts[1], texts[2], texts[3], {}};
      for (std::size_t i = 4; i + 1 < texts.size(); i += 2) call.hints[texts[i]] = texts[i + 1];
      calls.push_back(std::move(call));
    };
    std::size_t start = 0;
    while (start < reply.out.size()) {
      std::size_t end = reply.out.find('\n', start);
      if (end == std::string::npos) end = reply.out.size();
      const std::string line = reply.out.substr(start, end - start);
      start = end + 1;
      if (contains(line, "uint64 ")) {
        finish();
        method.clear();
        texts.clear();
        continue;
      }
      const std::size_t open = line.find("string \"");
      const std::size_t close = line.rfind('"');
      if (open == std::string::npos || close < open + 8) continue;
      std::string text = line.substr(open + 8, close - open - 8);
      if (method.empty()) {
        method = std::move(text);
      } else {
        texts.push_back(std::move(text));
      }
    }
    finish();
    return calls;
  }
  // How many notifications with this body arrived.
  std::size_t notified(const std::string& body) const {
    const auto calls = notify_calls();
    return std::count_if(calls.begin(), calls.end(), [&](const Notification& call) { return call.body == body; });
  }

  bool popover_visible() const {
    ProgramOutput found =
        run_program({"xdotool", "search", "--onlyvisible", "--name", "^Vigilwright$"}, x_client_env());
    return found.exit_code == 0 && !found.out.empty();
  }

  // Turns Caps Lock and Num Lock on or off on the application's X server, as their keys would (a
  // press of them through XTest does not lock them there); true when the server's keyboard state
  // then says so.
  bool lock_keys(bool on) const {
    Display* display = XOpenDisplay(display_.c_str());
    if (display == nullptr) return false;
    const unsigned num_lock = XkbKeysymToModifiers(display, XK_Num_Lock);
    const unsigned locks = LockMask | num_lock;
    XkbLockModifiers(display, XkbUseCoreKbd, locks, on ? locks : 0);
    XkbStateRec state;
    const bool done = num_lock != 0 && XkbGetState(display, XkbUseCoreKbd, &state) == Success &&
                      (state.locked_mods & locks) == (on ? locks : 0u);
    XCloseDisplay(display);
    return done;
  }

  test_support::TempDir dir_;
  Environment folders_;
  std::unique_ptr<XServer> x_;
  std::string display_;          // the X server the application draws on, when it has one
  std::string x_authority_;      // the file that lets clients into it, when it asks for one
  std::string wayland_display_;  // the Wayland compositor it runs in, when it runs in one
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
  // logind's "sleep" lock, and its "idle" lock: this session has nothing else to keep it awake.
  ASSERT_TRUE(wait_until([&] { return system_.list_inhibitors().size() == 2; }));
  const auto locks = system_.list_inhibitors();
  EXPECT_EQ(locks[0].who, "Vigilwright");
  EXPECT_EQ(locks[0].mode, "block");
  // The log says what holds the request.
  const std::string held_log = test_support::read_file(log_file());
  EXPECT_TRUE(contains(held_log, "[vigilwright_lib::controller] Keep-awake: held by logind sleep lock")) << held_log;

  // A second start finds the first one and leaves it alone: same token, same session.
  ProgramOutput second = run_program({kBinary}, env(), 20s);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_FALSE(second.timed_out);
  EXPECT_EQ(test_support::read_file(data_dir() / "ctl.token"), token);
  EXPECT_EQ(status_line().rfind("On ", 0), 0u);
  EXPECT_EQ(system_.list_inhibitors().size(), 2u);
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
  ASSERT_TRUE(wait_until([&] { return hotkey_bound(); })) << cli({"settings"}).out;
  const std::vector<std::string> ctrl_alt_c = {"xdotool", "key", "ctrl+alt+c"};
  ASSERT_EQ(run_program(ctrl_alt_c, {{"DISPLAY", x_->display()}}).exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return status_line().rfind("On ", 0) == 0; })) << status_line();
  // No tray icon shows the new state here: each toggle says it, once.
  EXPECT_TRUE(wait_until([&] { return notified("On for 1 hour") == 1; })) << notify_calls().size();
  ASSERT_EQ(run_program(ctrl_alt_c, {{"DISPLAY", x_->display()}}).exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return status_line() == "Off\n"; })) << status_line();
  EXPECT_TRUE(wait_until([&] { return notified("Off") == 1; })) << notify_calls().size();
  EXPECT_EQ(notified("On for 1 hour"), 1u);

  // A one-second session: the ticker ends it, gives the power request back and says so, with the
  // application's icon and desktop file, so that the notification service shows the icon.
  ASSERT_EQ(cli({"on", "1s"}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return notified("Your computer can sleep again.") == 1; }))
      << "no \"Time's up\" notification";
  for (const auto& call : notify_calls()) {
    if (call.body != "Your computer can sleep again.") continue;
    EXPECT_EQ(call.app, "Vigilwright");
    EXPECT_EQ(call.summary, "Time's up");
    EXPECT_EQ(call.icon, "brackenfold.vigilwright");
    EXPECT_EQ(call.hints, (std::map<std::string, std::string>{{"desktop-entry", "brackenfold.vigilwright"}}));
  }
  EXPECT_EQ(status_line(), "Off\n");
  EXPECT_TRUE(wait_until([&] { return system_.list_inhibitors().empty(); }));
}

// What the person is told where the desktop shows no tray icon (not GNOME here, with the hotkey
// bound), and by a second start.
const std::string kNoTray =
    "Vigilwright is running without a tray icon. Turn it on and off with Ctrl+Alt+C or with \u201Cvigilwright on\u201D "
    "and \u201Cvigilwright off\u201D.";
const std::string kAlreadyRunningWithTray = "Vigilwright is already running: click its cup icon in the tray.";
const std::string kAlreadyRunningWithoutTray =
    "Vigilwright is already running, without a tray icon. Turn it on and off with \u201Cvigilwright on\u201D and "
    "\u201Cvigilwright off\u201D in a terminal.";

// How long a run waits for a tray host before it says there is none (the build's setting), and a
// stretch past it after which a notice that was going to come has come.
constexpr std::chrono::seconds kTrayHostGrace{VW_TRAY_HOST_GRACE_SECONDS};
constexpr std::chrono::seconds kPastTheGrace = kTrayHostGrace + std::chrono::seconds(3);

TEST_F(TrayAppTest, WithoutATrayHostItSaysSoOnceInANotification) {
  start_app();
  ASSERT_TRUE(wait_until([&] { return notified(kNoTray) >= 1; }, kTrayHostGrace + 30s))
      << ::testing::PrintToString(notify_calls().size()) << " other notifications";
  for (const auto& call : notify_calls()) {
    if (call.body != kNoTray) continue;
    EXPECT_EQ(call.summary, "Vigilwright");
    EXPECT_EQ(call.icon, "brackenfold.vigilwright");
    EXPECT_EQ(call.hints.at("desktop-entry"), "brackenfold.vigilwright");
  }
  // Once: a notification sent later (a session's end) comes after it, and it does not come again.
  std::this_thread::sleep_for(kPastTheGrace);
  ASSERT_EQ(cli({"on", "1s"}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return notified("Your computer can sleep again.") == 1; }));
  EXPECT_EQ(notified(kNoTray), 1u);
  EXPECT_EQ(cli({"quit"}).exit_code, 0);
  EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0)) << app_->how_it_ended();
}

// What the notification service stand-in could show as the icon of each notification it was sent:
// body -> "name" (the icon theme here resolves app_icon) and the image-data it carries ("-": none).
const std::string kNotificationIconsScript = VW_SOURCE_DIR "/tests/shell/notification_icons.py";

TEST_F(TrayAppTest, EveryNotificationCarriesAnIconTheServiceCanShowInstalledOrNot) {
  struct Case {
    const char* what;
    bool installed;  // the application icon under the user's icons folder, as an install puts it
  };
  for (const Case c : {Case{"run from the build tree", false}, Case{"icon installed", true}}) {
    SCOPED_TRACE(c.what);
    const fs::path apps = dir_ / "home" / ".local" / "share" / "icons" / "hicolor" / "128x128" / "apps";
    if (c.installed) {
      fs::create_directories(apps);
      fs::copy_file(VW_SOURCE_DIR "/icons/128x128.png", apps / "brackenfold.vigilwright.png",
                    fs::copy_options::overwrite_existing);
    }
    session_.call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                  "org.freedesktop.DBus.Mock.ClearCalls");
    start_app();
    // The notice of a run without a tray, a session's end, and a wrapped command that failed.
    ASSERT_TRUE(wait_until([&] { return notified(kNoTray) == 1; }, kTrayHostGrace + 30s));
    ASSERT_EQ(cli({"on", "1s"}).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return notified("Your computer can sleep again.") == 1; }));
    EXPECT_EQ(cli({"false"}).exit_code, 1);
    ASSERT_TRUE(wait_until([&] { return notify_calls().size() >= 3; })) << notify_calls().size();

    const ProgramOutput seen = run_program({"/usr/bin/python3", kNotificationIconsScript}, env());
    ASSERT_EQ(seen.exit_code, 0) << seen.out;
    std::size_t lines = 0;
    for (std::size_t start = 0; start < seen.out.size();) {
      std::size_t end = seen.out.find('\n', start);
      if (end == std::string::npos) end = seen.out.size();
      const std::string line = seen.out.substr(start, end - start);
      start = end + 1;
      ++lines;
      const auto fields = line.substr(line.find('\t') + 1);
      const std::string name = fields.substr(0, fields.find('\t'));
      const std::string image = fields.substr(fields.find('\t') + 1);
      // Installed, the service finds the icon by its name; run from the build tree, it is not there
      // to be found, and the pixels come along.
      EXPECT_EQ(name, c.installed ? "name" : "-") << line;
      EXPECT_EQ(image, c.installed ? "-" : "image 128x128") << line;
    }
    EXPECT_GE(lines, 3u) << seen.out;
    EXPECT_EQ(cli({"quit"}).exit_code, 0);
    EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0)) << app_->how_it_ended();
    app_.reset();
  }
}

TEST_F(TrayAppTest, ASecondStartFromTheMenuWithoutATrayOpensThePopoverAtTheTopCentre) {
  // Started from the applications menu (gio launch of the installed desktop entry): standard
  // output is a file here, not a terminal.
  start_app();
  ASSERT_TRUE(wait_until([&] { return notified(kNoTray) == 1; }, kTrayHostGrace + 30s));
  ASSERT_EQ(cli({"on", "30m"}).exit_code, 0);
  const std::string token = test_support::read_file(data_dir() / "ctl.token");
  const std::string before = cli({"status", "--json"}).out;
  ASSERT_FALSE(popover_visible());

  const fs::path entry = dir_ / "home" / ".local" / "share" / "applications" / "brackenfold.vigilwright.desktop";
  test_support::write_file(entry, "[Desktop Entry]\nType=Application\nName=Vigilwright\nExec=" + kBinary + "\n");
  const ProgramOutput launched = run_program({"gio", "launch", entry.string()}, env(), 30s);
  EXPECT_EQ(launched.exit_code, 0) << launched.out;
  // The popover, the way in where no tray icon shows, is on the screen: its card at the top centre,
  // under where a top bar would be. This screen's work area names no panel, so the card keeps clear
  // of the whole band that a top bar could fill (64 pixels), as for a click there.
  ASSERT_TRUE(wait_until([&] { return popover_visible(); }, 60s)) << test_support::read_file(log_file());
  std::optional<test_support::Box> card;
  const int screen_width = test_support::ScreenSize{}.width;
  EXPECT_TRUE(wait_until([&] {
    const auto shot = test_support::capture_x_screen(display_, x_authority_);
    card = shot ? test_support::bounding_box(*shot, {245, 245, 247}, 2) : std::nullopt;
    return card && card->width > 200 && card->height > 200 && std::abs(card->x + card->width / 2 - screen_width / 2) <= 2 &&
           card->y <= 64 + 4;
  }, 60s)) << (card ? ::testing::PrintToString(std::vector<int>{card->x, card->y, card->width, card->height}) : "no card");
  EXPECT_EQ(notified(kAlreadyRunningWithoutTray), 0u);
  EXPECT_EQ(notified(kNoTray), 1u);

  // The running one as it was: its token, its session, its channel.
  EXPECT_FALSE(app_->poll_exit());
  EXPECT_EQ(test_support::read_file(data_dir() / "ctl.token"), token);
  EXPECT_TRUE(contains(cli({"status", "--json"}).out, "\"totalSeconds\":1800")) << before;
  EXPECT_EQ(system_.list_inhibitors().size(), 2u);
  EXPECT_EQ(cli({"off"}).exit_code, 0);
  EXPECT_EQ(status_line(), "Off\n");

  // From a terminal (a pseudo-terminal that `script` gives it) it says so there, and nothing on screen.
  const std::size_t notifications = notify_calls().size();
  Process from_terminal({"script", "-qec", kBinary, "/dev/null"}, env_with({{"SHELL", "/bin/sh"}}),
                        dir_ / "terminal.out", dir_ / "terminal.err");
  EXPECT_EQ(from_terminal.wait_exit(30s), std::optional<int>(0)) << from_terminal.how_it_ended();
  EXPECT_TRUE(contains(test_support::read_file(dir_ / "terminal.out"), "Vigilwright is already running.\r\n"))
      << test_support::read_file(dir_ / "terminal.out");
  EXPECT_EQ(notify_calls().size(), notifications);
  EXPECT_FALSE(app_->poll_exit());
  EXPECT_EQ(cli({"quit"}).exit_code, 0);
  EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0)) << app_->how_it_ended();
}

TEST_F(TrayAppTest, EveryShortcutTheRecorderWritesFiresFromTheKeyboard) {
  // Shift with a letter or a digit included: the recorder writes Ctrl+Shift+1 for Ctrl, Shift and
  // the key 1, though the keyboard then produces "!".
  struct Row {
    const char* hotkey;
    const char* keys;  // as xdotool presses them through XTest
  };
  const Row rows[] = {
      {"Ctrl+Alt+C", "ctrl+alt+c"},   {"Ctrl+Shift+K", "ctrl+shift+k"}, {"Ctrl+Shift+1", "ctrl+shift+1"},
      {"Shift+F5", "shift+F5"},       {"Super+Space", "super+space"},
  };
  start_app();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hotkey);
    const ProgramOutput set = cli({"set", "hotkey", row.hotkey});
    ASSERT_EQ(set.exit_code, 0) << set.out;
    EXPECT_TRUE(contains(cli({"settings", "--json"}).out, std::string("\"hotkey\":\"") + row.hotkey + "\""));
    const std::vector<std::string> press = {"xdotool", "key", row.keys};
    ASSERT_EQ(run_program(press, x_client_env()).exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return status_line().rfind("On ", 0) == 0; })) << status_line();
    EXPECT_TRUE(wait_until([&] { return system_.list_inhibitors().size() == 2; }));
    ASSERT_EQ(run_program(press, x_client_env()).exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return status_line() == "Off\n"; })) << status_line();
    EXPECT_TRUE(wait_until([&] { return system_.list_inhibitors().empty(); }));
  }
  // With Caps Lock and Num Lock on, the same keys still fire.
  ASSERT_EQ(cli({"set", "hotkey", "Ctrl+Shift+1"}).exit_code, 0);
  ASSERT_TRUE(lock_keys(true));
  ASSERT_EQ(run_program({"xdotool", "key", "ctrl+shift+1"}, x_client_env()).exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return status_line().rfind("On ", 0) == 0; })) << status_line();
  ASSERT_EQ(run_program({"xdotool", "key", "ctrl+shift+1"}, x_client_env()).exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return status_line() == "Off\n"; })) << status_line();
  ASSERT_TRUE(lock_keys(false));
}

// Cinnamon's window manager takes keys before any application (muffin cannot run here: openbox
// stands in for it, with Cinnamon's own key-binding schemas): keys it takes are refused with a
// sentence that names the desktop, never reported as set; others are grabbed and fire.
TEST_F(TrayAppTest, OnCinnamonKeysItsWindowManagerTakesAreRefusedAndOthersFire) {
  start_app({{"XDG_CURRENT_DESKTOP", "X-Cinnamon"}, {"GSETTINGS_BACKEND", "memory"}});
  const std::string instead =
      "; choose other keys, or bind the command \"vigilwright toggle\" to these keys in Cinnamon (System Settings "
      "\u2192 Keyboard \u2192 Shortcuts)";
  struct Case {
    const char* keys;
    std::string refusal;  // empty: set
  };
  const Case cases[] = {
      {"Super+Space", "Could not register shortcut Super+Space: Cinnamon's window manager takes every combination with "
                      "Super before applications see it" + instead},
      {"Ctrl+Alt+Arrowdown",
       "Could not register shortcut Ctrl+Alt+Arrowdown: Cinnamon uses these keys already (its shortcut "
       "\"switch-to-workspace-down\")" + instead},
      {"Ctrl+Shift+K", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", kBinary, "set", "hotkey", c.keys};
    const ProgramOutput set = run_program(argv, env(), 20s);
    if (c.refusal.empty()) {
      EXPECT_EQ(set.exit_code, 0) << set.out;
      EXPECT_TRUE(contains(cli({"settings", "--json"}).out, std::string("\"hotkey\":\"") + c.keys + "\""));
    } else {
      EXPECT_EQ(set.exit_code, 1);
      EXPECT_EQ(set.out, "vigilwright: " + c.refusal + "\n");
      EXPECT_TRUE(contains(cli({"settings"}).out, "The hotkey Ctrl+Alt+C is not bound: " + c.refusal)) << cli({"settings"}).out;
    }
  }
  ASSERT_EQ(run_program({"xdotool", "key", "ctrl+shift+k"}, {{"DISPLAY", x_->display()}}).exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return status_line().rfind("On ", 0) == 0; })) << status_line();
}

TEST_F(TrayAppTest, StartsDespiteABadHotkeyAndTurnsOnAtLaunch) {
  // A hotkey without modifier cannot be registered; start-up goes on, and "Turn on at app launch"
  // with no default length starts a session without a time limit.
  test_support::write_file(data_dir() / "settings.json",
                           R"({"hotkey": "K", "activateAtLaunch": true, "defaultSeconds": null})");
  start_app();
  EXPECT_EQ(status_line(), "On \u221E (no time limit)\n");
  EXPECT_EQ(system_.list_inhibitors().size(), 2u);
  EXPECT_TRUE(wait_until([&] {
    return contains(test_support::read_file(log_file()),
                    "[vigilwright_lib] Shortcut needs at least one modifier (Cmd, Alt, Ctrl, Shift).");
  })) << test_support::read_file(log_file());
  EXPECT_TRUE(contains(cli({"settings"}).out, "The hotkey K is not bound: Shortcut needs at least one modifier"))
      << cli({"settings"}).out;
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
  int sessions = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    start_app();
    ASSERT_TRUE(fs::exists(socket_file()));
    ASSERT_TRUE(fs::exists(lock_file()));
    // Counted right before the end: the usage counts of the last moment are on disk when it ends.
    ASSERT_EQ(cli({"set", "usage", "on"}).exit_code, 0);
    ASSERT_EQ(cli({"on", "5m"}).exit_code, 0);
    ++sessions;
    way.quit();
    EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(way.code))
        << app_->how_it_ended() << "; the application's errors:\n" << test_support::read_file(dir_ / "app.err") << "its log:\n" << test_support::read_file(log_file());
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_file())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock_file())));
    EXPECT_EQ(cli({"status"}).out, "Off (app not running)\n");
    const std::string counts = test_support::read_file(data_dir() / "usage.json");
    const std::size_t at = counts.find("\"turned_on\":");
    ASSERT_NE(at, std::string::npos) << counts;
    EXPECT_EQ(std::atoi(counts.c_str() + at + 12), sessions) << counts;
  }
}

TEST_F(TrayAppTest, ASecondStartThatFindsTheSocketTakenLeavesTheTokenAlone) {
  start_app();
  const std::string token = test_support::read_file(data_dir() / "ctl.token");
  // Without its lock file the running instance cannot keep a second one out by the lock alone; the
  // socket still does, and the second start must not have replaced the token on its way there.
  fs::remove(lock_file());
  Process second({kBinary}, env(), dir_ / "second.out", dir_ / "second.err");
  EXPECT_EQ(second.wait_exit(30s), std::optional<int>(1)) << second.how_it_ended();
  const std::string err = test_support::read_file(dir_ / "second.err");
  EXPECT_TRUE(contains(err, "Another instance is already listening")) << err;
  EXPECT_EQ(test_support::read_file(data_dir() / "ctl.token"), token);
  EXPECT_EQ(status_line(), "Off\n");
  ProgramOutput on = cli({"on", "5m"});
  EXPECT_EQ(on.exit_code, 0) << on.out;
  EXPECT_TRUE(fs::exists(socket_file()));
  EXPECT_EQ(cli({"quit"}).exit_code, 0);
  EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0))
      << app_->how_it_ended() << "; the application's errors:\n" << test_support::read_file(dir_ / "app.err") << "its log:\n" << test_support::read_file(log_file());
}

TEST_F(TrayAppTest, AtExitWhatStandsAtTheLockFilesPathIsRemovedOnlyWhenItIsTheLockedFile) {
  struct Case {
    const char* name;
    std::function<void()> replace;  // puts something of the person's where the lock file was
    std::function<void()> check;    // that it is still there, unchanged, after the exit
  };
  const fs::path outside = dir_ / "outside.txt";
  const Case cases[] = {
      {"a file of the person's",
       [&] { test_support::write_file(lock_file(), "mine"); },
       [&] { EXPECT_EQ(test_support::read_file(lock_file()), "mine"); }},
      {"a link to a file elsewhere",
       [&] {
         test_support::write_file(outside, "kept");
         fs::create_symlink(outside, lock_file());
       },
       [&] {
         EXPECT_TRUE(fs::is_symlink(lock_file()));
         EXPECT_EQ(test_support::read_file(outside), "kept");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_app();
    fs::remove(lock_file());
    c.replace();
    EXPECT_EQ(cli({"quit"}).exit_code, 0);
    EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0))
        << app_->how_it_ended() << "; the application's errors:\n" << test_support::read_file(dir_ / "app.err") << "its log:\n" << test_support::read_file(log_file());
    c.check();
    // The socket is still this run's own, so it goes.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_file())));
    fs::remove(lock_file());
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
    int x = -1, y = -1, width = -1, height = -1;
    bool operator==(const Placement&) const = default;
  };
  Placement popover_placement() const {
    ProgramOutput found =
        run_program({"xdotool", "search", "--onlyvisible", "--name", "^Vigilwright$"}, x_client_env());
    if (found.exit_code != 0 || found.out.empty()) return {};
    const std::string id = found.out.substr(0, found.out.find('\n'));
    const std::string info = run_program({"xwininfo", "-id", id}, x_client_env()).out;
    const auto figure = [&](const std::string& label) {
      const std::size_t at = info.find(label);
      return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size());
    };
    return {figure("Absolute upper-left X:"), figure("Absolute upper-left Y:"), figure("Width:"), figure("Height:")};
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
  EXPECT_EQ(system_.list_inhibitors().size(), 2u);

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

  // A panel at the top, the icon at the middle of the screen, clicked at screen pixel (640, 15):
  // logical (320, 7). The window lands, in the screen's pixels, where that logical click puts a
  // popover of its height (the height the page asks for changes as it loads; the short screen may
  // leave it no room but beside the click), and never over the clicked point.
  activate(640, 15);
  ASSERT_TRUE(wait_until([&] { return popover_visible(); }));
  const shell::placement::Monitor logical{{0, 0, 640, 400}, {0, 0, 640, 400}, 1};
  Placement p;
  const auto placed_as_expected = [&] {
    p = popover_placement();
    if (p.width != 600 || p.height <= 0 || p.height % 2 != 0) return false;
    const auto at = shell::placement::absolute_place(shell::placement::Click{320, 7, 0}, logical, 300, p.height / 2);
    const bool over_click = 640 >= p.x && 640 < p.x + p.width && 15 >= p.y && 15 < p.y + p.height;
    return p.x == 2 * at.x && p.y == 2 * at.y && !over_click;
  };
  EXPECT_TRUE(wait_until(placed_as_expected)) << p.x << "," << p.y << " " << p.width << "x" << p.height;
}

TEST_F(TrayHostTest, APointFarFromThePointerThatClickedGivesWayToThePointer) {
  if (!x_->has_window_manager()) GTEST_SKIP() << "no window manager to place it: " << x_->window_manager_problem();
  start_app({{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}});
  ASSERT_TRUE(wait_until([&] { return registered().size() == 1; }));
  item_ = "org.kde.StatusNotifierItem-" + std::to_string(app_->pid()) + "-1";
  // The person clicks the icon at the bottom right; the host reports (0, 25), as mate-panel does.
  const int px = 1270, py = 790;
  ASSERT_EQ(run_program({"xdotool", "mousemove", std::to_string(px), std::to_string(py)}, x_client_env()).exit_code, 0);
  activate(0, 25);
  // On the screen: the card's right edge on the screen's, just above the pointer, not under it.
  std::optional<test_support::Box> card;
  EXPECT_TRUE(wait_until([&] {
    const auto shot = test_support::capture_x_screen(display_, x_authority_);
    card = shot ? test_support::bounding_box(*shot, {245, 245, 247}, 1) : std::nullopt;
    if (!card || card->width < 296 || card->height <= 300) return false;
    const int gap = py - (card->y + card->height - 1);
    return card->x + card->width >= 1280 - 2 && !card->contains(px, py) && gap > 0 && gap <= 2 * 64;
  }, 60s)) << (card ? std::to_string(card->x) + "," + std::to_string(card->y) + " " + std::to_string(card->width) + "x" +
                          std::to_string(card->height)
                    : std::string("no card on the screen"))
           << "\n" << test_support::read_file(log_file());
  EXPECT_EQ(cli({"quit"}).exit_code, 0);
  EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0)) << app_->how_it_ended();
}

TEST_F(TrayHostTest, EscapeClosesThePopoverWithOnePressWhateverClosedItLast) {
  if (!x_->has_window_manager()) GTEST_SKIP() << "no window manager to hand the focus around: " << x_->window_manager_problem();
  start_app({{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}});
  ASSERT_TRUE(wait_until([&] { return registered().size() == 1; }));
  item_ = "org.kde.StatusNotifierItem-" + std::to_string(app_->pid()) + "-1";
  // Another window to click on, away from where the popover opens.
  Process other({"xmessage", "-geometry", "+20+20", "another window"}, x_client_env(), dir_ / "xmessage.out",
                dir_ / "xmessage.err");

  // What the screen shows: the card with the page drawn on it (its text), or no card. The window
  // is painted in the card's colour before the page has drawn, and a key pressed then finds no page
  // to take it. The text is looked for below the card's top corners and above its bottom ones: the
  // desktop's black shows beside the rounded corners of an empty card too.
  const auto card_shown = [&] {
    const auto shot = test_support::capture_x_screen(display_, x_authority_);
    const auto card = shot ? test_support::bounding_box(*shot, {245, 245, 247}, 1) : std::nullopt;
    if (!card || card->width < 296 || card->height <= 100) return false;
    constexpr int corner = 14;  // the card's corner radius
    int text = 0;
    for (int y = card->y + corner; y < card->y + card->height - corner; ++y)
      for (int x = card->x; x < card->x + card->width; ++x) {
        const test_support::Rgb pixel = shot->at(x, y);
        if (pixel.r < 100 && pixel.g < 100 && pixel.b < 100) ++text;
      }
    return text >= 50;
  };
  // Closed: nothing of the card on the screen, drawn or not (a card that only lost its text for a
  // moment is still open).
  const auto card_gone = [&] {
    const auto shot = test_support::capture_x_screen(display_, x_authority_);
    if (!shot) return false;
    const auto card = test_support::bounding_box(*shot, {245, 245, 247}, 1);
    return !card || card->width < 296 || card->height <= 100;
  };
  const auto focused_window = [&] { return run_program({"xdotool", "getwindowfocus"}, x_client_env()).out; };
  const auto popover_window = [&] {
    const std::string found =
        run_program({"xdotool", "search", "--onlyvisible", "--name", "^Vigilwright$"}, x_client_env()).out;
    return found.substr(0, found.find('\n') + 1);
  };
  const auto open = [&] {
    // Past the guard that keeps the click which took the focus away from reopening it.
    std::this_thread::sleep_for(300ms);
    activate(1200, 790);
    ASSERT_TRUE(wait_until(card_shown)) << "no card on the screen";
    // The key goes where the window manager put the focus: wait for it to be the popover's.
    ASSERT_TRUE(wait_until([&] { return !popover_window().empty() && focused_window() == popover_window(); }))
        << "the popover never had the focus";
  };
  const auto press_escape = [&] { ASSERT_EQ(run_program({"xdotool", "key", "Escape"}, x_client_env()).exit_code, 0); };
  struct Close {
    const char* what;
    std::function<void()> close;
  };
  const Close closes[] = {
      {"Escape", press_escape},
      {"a click outside",
       [&] {
         ASSERT_EQ(run_program({"xdotool", "mousemove", "40", "30", "click", "1"}, x_client_env()).exit_code, 0);
       }},
      {"a tray click", [&] { activate(1200, 790); }},
  };
  for (const Close& last : closes) {
    SCOPED_TRACE(std::string("closed last by ") + last.what);
    open();
    last.close();
    ASSERT_TRUE(wait_until(card_gone)) << "still on the screen";
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE("open " + std::to_string(round));
      open();
      press_escape();
      ASSERT_TRUE(wait_until(card_gone)) << "one Escape left it on the screen";
    }
  }
  EXPECT_EQ(cli({"quit"}).exit_code, 0);
  EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0)) << app_->how_it_ended();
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
  // Every one of them draws as the application does: the environment the application was given
  // sets none of the variables, so each has the application's own value.
  for (const auto& [pid, name] : descendants(app_->pid())) {
    if (!is_webkit(name)) continue;
    for (const auto& variable : shell::process_environment::variables()) {
      EXPECT_EQ(started_with(pid, variable.name), std::optional<std::string>(variable.value)) << name << " " << variable.name;
    }
  }
  // The page has drawn (it sized the window to itself), and the application still has no GL driver
  // loaded: nothing in it draws with GL.
  EXPECT_TRUE(wait_until([&] {
    const int height = popover_placement().height;
    return height > 0 && height != 300;
  })) << popover_placement().height;
  const std::string maps = test_support::read_file("/proc/" + std::to_string(app_->pid()) + "/maps");
  for (const char* driver : {"/dri/", "libEGL_mesa", "libGLX_mesa", "libLLVM"}) {
    EXPECT_EQ(maps.find(driver), std::string::npos) << driver;
  }
  EXPECT_EQ(cli({"quit"}).exit_code, 0);
  EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0))
      << app_->how_it_ended() << "; the application's errors:\n" << test_support::read_file(dir_ / "app.err") << "its log:\n" << test_support::read_file(log_file());
}

// The popover as a person sees it on a plain X11 desktop (openbox, no compositing manager): what
// the screen shows, read back from the X server as a picture.
class PopoverLookTest : public TrayHostTest {
 public:
  struct Rgb {
    int r = -1, g = -1, b = -1;
    bool operator==(const Rgb&) const = default;
    bool near(Rgb other) const {
      return std::abs(r - other.r) <= 2 && std::abs(g - other.g) <= 2 && std::abs(b - other.b) <= 2;
    }
  };
  static std::string text(Rgb c) {
    return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
  }
  friend void PrintTo(const Rgb& c, std::ostream* os) { *os << text(c); }
  static constexpr Rgb kDesktop{0x20, 0x60, 0xa0};
  static constexpr Rgb kLightCard{245, 245, 247};
  static constexpr Rgb kDarkCard{38, 38, 40};

 protected:

  // The whole screen, as ImageMagick's import reads it from the X server.
  class Screenshot {
   public:
    explicit Screenshot(const std::string& ppm) {
      // "P6", width, height, the largest value, each after white space; then the pixels.
      std::size_t at = 0;
      const auto field = [&]() -> long {
        while (at < ppm.size() && (std::isspace(static_cast<unsigned char>(ppm[at])) || ppm[at] == '#')) {
          if (ppm[at] == '#') at = ppm.find('\n', at);
          if (at == std::string::npos) return -1;
          ++at;
        }
        const std::size_t start = at;
        while (at < ppm.size() && !std::isspace(static_cast<unsigned char>(ppm[at]))) ++at;
        const std::string word = ppm.substr(start, at - start);
        return word == "P6" ? 0 : std::strtol(word.c_str(), nullptr, 10);
      };
      if (ppm.rfind("P6", 0) != 0 || field() != 0) return;
      const long width = field(), height = field();
      if (field() != 255 || width <= 0 || height <= 0) return;
      ++at;  // the one white-space character after the header
      if (at > ppm.size() || ppm.size() - at < static_cast<std::size_t>(width) * height * 3) return;
      width_ = static_cast<int>(width);
      height_ = static_cast<int>(height);
      pixels_ = ppm.substr(at);
    }
    Rgb at(int x, int y) const {
      if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
      const std::size_t o = (static_cast<std::size_t>(y) * width_ + x) * 3;
      return {static_cast<unsigned char>(pixels_[o]), static_cast<unsigned char>(pixels_[o + 1]),
              static_cast<unsigned char>(pixels_[o + 2])};
    }

   private:
    int width_ = 0, height_ = 0;
    std::string pixels_;
  };

  Screenshot screenshot() const { return Screenshot(run_program({"import", "-window", "root", "-depth", "8", "ppm:-"}, x_client_env(), 20s).out); }

  void SetUp() override {
    TrayHostTest::SetUp();
    if (HasFatalFailure()) return;
    const ProgramOutput root = run_program({"xsetroot", "-solid", "#2060a0"}, x_client_env());
    ASSERT_EQ(root.exit_code, 0) << "xsetroot (x11-xserver-utils) is needed";
  }

  // Starts the application with `extra` and opens the popover with a click on the tray icon.
  void open_popover(const Environment& extra = {}) {
    start_app(extra);
    ASSERT_TRUE(wait_until([&] { return registered().size() == 1; }));
    item_ = "org.kde.StatusNotifierItem-" + std::to_string(app_->pid()) + "-1";
    activate();
    ASSERT_TRUE(wait_until([&] { return popover_visible(); }));
    // The page has drawn once it has sized the window to itself.
    ASSERT_TRUE(wait_until([&] {
      const int height = popover_placement().height;
      return height > 0 && height != 300;
    }));
  }

  // The card's colour a few pixels inside its top edge, in the middle (its padding: nothing else is
  // drawn there), as the screen shows it.
  Rgb card_colour() const {
    const Placement p = popover_placement();
    return screenshot().at(p.x + p.width / 2, p.y + 6);
  }
  bool card_becomes(Rgb expected) const {
    return wait_until([&] { return card_colour().near(expected); });
  }

  // A stand-in for the desktop's Settings portal on the session bus (python3-dbusmock), given its
  // methods by the test, with one of the test's own that sends the portal's SettingChanged signal
  // for the colour scheme as a desktop does when the person changes it.
  static constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
  static constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
  static constexpr const char* kSettings = "org.freedesktop.portal.Settings";
  void start_portal() {
    session_.start_dbusmock({kPortal, kPortalPath, kSettings}, kPortal);
    add_portal_method("test.Desktop", "SetColorScheme", "u", "",
                      "self.EmitSignal('org.freedesktop.portal.Settings', 'SettingChanged', 'ssv', "
                      "['org.freedesktop.appearance', 'color-scheme', dbus.UInt32(args[0], variant_level=1)])");
  }
  void add_portal_method(const std::string& interface, const std::string& name, const std::string& in,
                         const std::string& out, const std::string& code) {
    const ProgramOutput added = session_.call(kPortal, kPortalPath, "org.freedesktop.DBus.Mock.AddMethod",
                                              {"string:" + interface, "string:" + name, "string:" + in,
                                               "string:" + out, "string:" + code});
    ASSERT_EQ(added.exit_code, 0) << added.out;
  }
  void set_portal_scheme(unsigned value) {
    const ProgramOutput sent =
        session_.call(kPortal, kPortalPath, "test.Desktop.SetColorScheme", {"uint32:" + std::to_string(value)});
    EXPECT_EQ(sent.exit_code, 0) << sent.out;
  }
};

struct ThemeCase {
  const char* name;
  const char* gtk_theme;     // GTK_THEME, or nullptr for none
  const char* settings_ini;  // the person's GTK settings (gtk-3.0/settings.ini), or nullptr for none
  PopoverLookTest::Rgb card;
};

class PopoverThemeTest : public PopoverLookTest, public ::testing::WithParamInterface<ThemeCase> {};

TEST_P(PopoverThemeTest, TheCornersShowTheDesktopAndTheCardFollowsTheGtkTheme) {
  Environment extra;
  if (GetParam().gtk_theme != nullptr) extra.push_back({"GTK_THEME", GetParam().gtk_theme});
  if (GetParam().settings_ini != nullptr) {
    fs::create_directories(dir_ / "config" / "gtk-3.0");
    test_support::write_file(dir_ / "config" / "gtk-3.0" / "settings.ini", GetParam().settings_ini);
  }
  open_popover(extra);
  EXPECT_TRUE(card_becomes(GetParam().card)) << text(card_colour());

  // No compositing manager here: the window is cut to the card, so every corner of the window's
  // rectangle shows the desktop, while the card itself covers its sides' middles. The cut follows
  // the window's size, which changes as the page lays itself out: judged on the settled screen, one
  // where the window's place and the screenshot agree on it.
  Placement p;
  std::optional<Screenshot> shot;
  const auto corners = [&] {
    const int right = p.x + p.width - 1, bottom = p.y + p.height - 1;
    return std::vector<std::pair<int, int>>{{p.x, p.y},          {p.x + 1, p.y + 1},      {p.x + 2, p.y},
                                            {right, p.y},        {right - 1, p.y + 1},    {p.x, bottom},
                                            {p.x + 1, bottom - 1}, {right, bottom},       {right - 1, bottom - 1}};
  };
  const auto sides = [&] {
    const int right = p.x + p.width - 1, bottom = p.y + p.height - 1;
    return std::vector<std::pair<int, int>>{
        {p.x + 6, p.y + p.height / 2}, {right - 6, p.y + p.height / 2}, {p.x + p.width / 2, bottom - 6}};
  };
  const bool settled = wait_until([&] {
    p = popover_placement();
    shot.emplace(screenshot());
    if (!(popover_placement() == p)) return false;
    for (auto [x, y] : corners())
      if (!(shot->at(x, y) == kDesktop)) return false;
    for (auto [x, y] : sides())
      if (!shot->at(x, y).near(GetParam().card)) return false;
    return true;
  });
  if (!settled) {
    // What the X server holds under the corners: the windows, top-most last, and the shapes of the
    // popover and of the window manager's frame around it.
    const std::string dump =
        "for w in $(xdotool search --onlyvisible --name '^Vigilwright$'); do"
        " frame=$(xwininfo -tree -id $w | awk '/Parent window id/ {print $4}');"
        " xwininfo -shape -id $w; xwininfo -shape -id $frame; done; xwininfo -root -children";
    ADD_FAILURE() << "the screen did not settle; " << x_->window_manager_report() << "\nthe X server's windows:\n"
                  << run_program({"sh", "-c", dump}, x_client_env()).out;
  }
  for (auto [x, y] : corners()) {
    EXPECT_EQ(shot->at(x, y), kDesktop) << "at " << x - p.x << "," << y - p.y << ": " << text(shot->at(x, y));
  }
  for (auto [x, y] : sides()) {
    EXPECT_TRUE(shot->at(x, y).near(GetParam().card)) << "at " << x - p.x << "," << y - p.y << ": " << text(shot->at(x, y));
  }
}

INSTANTIATE_TEST_SUITE_P(Themes, PopoverThemeTest,
                         ::testing::Values(
                             ThemeCase{"NoTheme", nullptr, nullptr, PopoverLookTest::kLightCard},
                             ThemeCase{"AdwaitaDark", "Adwaita:dark", nullptr, PopoverLookTest::kDarkCard},
                             ThemeCase{"DarkThemeName", "Adwaita-dark", nullptr, PopoverLookTest::kDarkCard},
                             ThemeCase{"LightThemeNamed", "Adwaita:light", nullptr, PopoverLookTest::kLightCard},
                             ThemeCase{"SettingsPreferDark", nullptr,
                                       "[Settings]\ngtk-application-prefer-dark-theme=1\n", PopoverLookTest::kDarkCard},
                             ThemeCase{"SettingsDarkTheme", nullptr, "[Settings]\ngtk-theme-name=Adwaita-dark\n",
                                       PopoverLookTest::kDarkCard}),
                         [](const ::testing::TestParamInfo<ThemeCase>& info) { return std::string(info.param.name); });

TEST_F(PopoverLookTest, TheSettingsPortalsColourSchemeWinsAndIsFollowedLive) {
  // A Settings portal whose color-scheme is "prefer dark"; the test changes it as the desktop does.
  start_portal();
  add_portal_method(kSettings, "ReadOne", "ss", "v",
                    "ret = dbus.UInt32(1) if args[0] == 'org.freedesktop.appearance' and args[1] == 'color-scheme' "
                    "else dbus.UInt32(0)");

  // The GTK theme is light; the portal's "prefer dark" decides.
  open_popover();
  EXPECT_TRUE(card_becomes(kDarkCard)) << text(card_colour());
  // "No preference": the GTK theme's light look, while the popover is open.
  set_portal_scheme(0);
  EXPECT_TRUE(card_becomes(kLightCard)) << text(card_colour());
  set_portal_scheme(1);
  EXPECT_TRUE(card_becomes(kDarkCard)) << text(card_colour());
  // A change while the popover is closed is there when it opens again.
  activate();
  ASSERT_TRUE(wait_until([&] { return !popover_visible(); }));
  set_portal_scheme(2);
  // The click that closed it must not be taken for the one that took its focus away.
  std::this_thread::sleep_for(300ms);
  activate();
  ASSERT_TRUE(wait_until([&] { return popover_visible(); }));
  EXPECT_TRUE(card_becomes(kLightCard)) << text(card_colour());
}

TEST_F(PopoverLookTest, ADarkGtkThemeChosenForTheProcessWinsOverThePortalsLightDefault) {
  // A Settings portal that prefers light, as KDE's portal does by default; the person started the
  // application with GTK_THEME=Adwaita:dark.
  start_portal();
  add_portal_method(kSettings, "ReadOne", "ss", "v",
                    "ret = dbus.UInt32(2) if args[0] == 'org.freedesktop.appearance' and args[1] == 'color-scheme' "
                    "else dbus.UInt32(0)");
  open_popover({{"GTK_THEME", "Adwaita:dark"}});
  // Once the portal has answered (the stand-in serves one call at a time, so its list of calls
  // shows ReadOne after the answer went out) and the application has served two clicks after it,
  // the answer has been taken: the card is dark all the same.
  ASSERT_TRUE(wait_until([&] {
    return contains(session_.call(kPortal, kPortalPath, "org.freedesktop.DBus.Mock.GetCalls", {}).out, "ReadOne");
  }));
  set_portal_scheme(2);
  activate();
  ASSERT_TRUE(wait_until([&] { return !popover_visible(); }));
  std::this_thread::sleep_for(300ms);  // past the guard against the click that took the focus away
  activate();
  ASSERT_TRUE(wait_until([&] { return popover_visible(); }));
  EXPECT_TRUE(card_becomes(kDarkCard)) << text(card_colour());
}

TEST_F(PopoverLookTest, AnOlderPortalWithoutReadOneIsAskedWithRead) {
  // Before version 2 the portal had only Read, whose answer wraps the value in one more variant.
  start_portal();
  add_portal_method(kSettings, "Read", "ss", "v",
                    "ret = dbus.UInt32(1, variant_level=2) if args[0] == 'org.freedesktop.appearance' and "
                    "args[1] == 'color-scheme' else dbus.UInt32(0, variant_level=2)");
  open_popover();
  EXPECT_TRUE(card_becomes(kDarkCard)) << text(card_colour());
}

// What the screen shows where the popover is, look after look, for as long as it runs: the colours
// of each look at the card in the mapped window's rectangle (read from the root window: what is on
// the screen, whoever drew it). Its own connection to the X server, on its own thread.
class PopoverSampler {
 public:
  explicit PopoverSampler(const std::string& display) : thread_([this, display] { run(display); }) {}
  ~PopoverSampler() { stop(); }
  // Stops looking; the looks are complete from then on.
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  struct Look {
    int width = 0, height = 0;
    std::set<std::uint32_t> colours;  // 0xRRGGBB
    std::map<std::uint32_t, std::pair<int, int>> first_at;  // where each colour first shows, from the top left
  };
  const std::vector<Look>& looks() const { return looks_; }

 private:
  // Whether the pixel's centre is on the card, a rounded rectangle with the page's corner radius:
  // beside its corners the screen shows what is behind the card (the desktop, or for a moment the
  // window manager's frame before it has been cut to the card as well), none of the popover's own.
  static bool on_card(int x, int y, int width, int height) {
    constexpr double r = 14;
    const double cx = x + 0.5, cy = y + 0.5;
    const double dx = cx < r ? r - cx : (cx > width - r ? cx - (width - r) : 0);
    const double dy = cy < r ? r - cy : (cy > height - r ? cy - (height - r) : 0);
    // A pixel inside by a whole pixel: the edge pixels are the shape's to decide.
    return dx * dx + dy * dy <= (r - 1) * (r - 1);
  }
  static Window find(Display* d, Window w) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) != 0 && name != nullptr) {
      const bool hit = std::strcmp(name, "Vigilwright") == 0;
      XFree(name);
      if (hit) return w;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &count) == 0) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) found = find(d, children[i]);
    if (children != nullptr) XFree(children);
    return found;
  }
  void run(const std::string& display_name) {
    Display* d = XOpenDisplay(display_name.c_str());
    if (d == nullptr) return;
    // A window that goes between two requests is no error of the test's.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Window root = DefaultRootWindow(d);
    Window popover = 0;
    while (running_) {
      if (popover == 0) popover = find(d, root);
      XWindowAttributes a{};
      int x = 0, y = 0;
      Window child = 0;
      if (popover != 0 && XGetWindowAttributes(d, popover, &a) != 0 && a.map_state == IsViewable &&
          XTranslateCoordinates(d, popover, root, 0, 0, &x, &y, &child) != 0) {
        if (XImage* image = XGetImage(d, root, x, y, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                                      AllPlanes, ZPixmap)) {
          Look look{a.width, a.height, {}, {}};
          for (int py = 0; py < a.height; ++py)
            for (int px = 0; px < a.width; ++px) {
              if (!on_card(px, py, a.width, a.height)) continue;
              const std::uint32_t colour = XGetPixel(image, px, py) & 0xffffff;
              if (look.colours.insert(colour).second) look.first_at[colour] = {px, py};
            }
          XDestroyImage(image);
          looks_.push_back(std::move(look));
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    XCloseDisplay(d);
  }

  std::atomic<bool> running_{true};
  std::vector<Look> looks_;
  std::thread thread_;
};

TEST_F(PopoverLookTest, FromTheClickUntilTheCardIsCompleteTheScreenShowsNothingTheCardDoesNotHave) {
  // Before the page has painted its first frame, a window nobody painted shows black on a screen
  // without compositing. Every look at the popover from the click on, on a first open and on the
  // first open after the page was let go, may show only what the complete card shows (and the
  // desktop beside its corners). A reopen with the page kept shows that page as it was.
  start_app();
  ASSERT_TRUE(wait_until([&] { return registered().size() == 1; }));
  item_ = "org.kde.StatusNotifierItem-" + std::to_string(app_->pid()) + "-1";
  const std::uint32_t desktop = (kDesktop.r << 16) | (kDesktop.g << 8) | kDesktop.b;
  const auto open_and_look = [&](const char* which) {
    SCOPED_TRACE(which);
    PopoverSampler sampler(display_);
    activate();
    // Complete: sized to the page, with text on it, and two looks of the screen a moment apart alike.
    ASSERT_TRUE(wait_until([&] {
      const Placement p = popover_placement();
      return p.height > 0 && p.height != 300;
    }, 60s));
    std::string before;
    ASSERT_TRUE(wait_until([&] {
      std::this_thread::sleep_for(200ms);
      const Placement p = popover_placement();
      const std::string now = run_program({"import", "-window", "root", "-crop",
                                           std::to_string(p.width) + "x" + std::to_string(p.height) + "+" +
                                               std::to_string(p.x) + "+" + std::to_string(p.y),
                                           "-depth", "8", "ppm:-"},
                                          x_client_env(), 20s).out;
      const bool same = !now.empty() && now == before;
      before = now;
      if (!same) return false;
      const auto image = test_support::parse_ppm(now);
      if (!image) return false;
      std::set<std::uint32_t> colours;
      for (const auto& px : image->pixels) colours.insert((px.r << 16) | (px.g << 8) | px.b);
      return colours.size() > 10;
    }, 60s));
    sampler.stop();
    const auto& looks = sampler.looks();
    ASSERT_FALSE(looks.empty());
    const PopoverSampler::Look& complete = looks.back();
    ASSERT_GT(complete.colours.size(), 10u) << "the card has text on it";
    // A colour of the card's: one the complete card shows, give or take a shade. The antialiased
    // pixels of the card's rounded edge come out a few levels apart from one repaint to the next,
    // which no person tells apart; black or the colour of an unpainted window is far from them all.
    const auto cards = [&](std::uint32_t colour) {
      if (colour == desktop || complete.colours.count(colour) != 0) return true;
      const auto channel = [](std::uint32_t c, int shift) { return static_cast<int>((c >> shift) & 0xff); };
      return std::any_of(complete.colours.begin(), complete.colours.end(), [&](std::uint32_t known) {
        return std::abs(channel(colour, 16) - channel(known, 16)) <= 6 && std::abs(channel(colour, 8) - channel(known, 8)) <= 6 &&
               std::abs(channel(colour, 0) - channel(known, 0)) <= 6;
      });
    };
    for (std::size_t i = 0; i < looks.size(); ++i) {
      std::vector<std::uint32_t> foreign;
      for (std::uint32_t colour : looks[i].colours)
        if (!cards(colour)) foreign.push_back(colour);
      if (foreign.empty()) continue;
      char first[16];
      std::snprintf(first, sizeof first, "#%06x", foreign.front());
      const auto [fx, fy] = looks[i].first_at.at(foreign.front());
      ADD_FAILURE() << "look " << i + 1 << " of " << looks.size() << " (" << looks[i].width << "x" << looks[i].height
                    << ") shows " << foreign.size() << " colours the card does not have, such as " << first << " at "
                    << fx << "," << fy
                    << (looks[i].colours.count(0) != 0 ? ", black among them" : "");
      return;
    }
  };
  open_and_look("the first open");
  if (VW_POPOVER_RELEASE_SECONDS <= 30) {
    activate();
    ASSERT_TRUE(wait_until([&] { return !popover_visible(); }));
    ASSERT_TRUE(wait_until([&] { return test_support::webkit_pids(app_->pid(), "WebKitWebProces").empty(); },
                           std::chrono::seconds(VW_POPOVER_RELEASE_SECONDS) + 60s));
    open_and_look("the first open after the page was let go");
  }
  EXPECT_EQ(cli({"quit"}).exit_code, 0);
  EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0)) << app_->how_it_ended();
}

TEST_F(TrayHostTest, WithATrayHostNothingIsSaidAndASecondStartPointsToTheIcon) {
  start_app();
  ASSERT_TRUE(wait_until([&] { return registered().size() == 1; }));
  // Past the time a run without a host waits: nothing was said.
  std::this_thread::sleep_for(kPastTheGrace);
  EXPECT_EQ(notified(kNoTray), 0u);
  EXPECT_TRUE(notify_calls().empty());

  Process second({kBinary}, env(), dir_ / "second.out", dir_ / "second.err");
  EXPECT_EQ(second.wait_exit(30s), std::optional<int>(0)) << second.how_it_ended();
  EXPECT_EQ(notified(kAlreadyRunningWithTray), 1u);
  EXPECT_EQ(notify_calls().size(), 1u);
  EXPECT_EQ(registered().size(), 1u);
  EXPECT_EQ(status_line(), "Off\n");
  EXPECT_FALSE(popover_visible());

  // The icon shows what the hotkey did: no notification says it. (The end of a one-second session
  // comes after, so one that was going to come has come by then.)
  ASSERT_TRUE(wait_until([&] { return hotkey_bound(); })) << cli({"settings"}).out;
  ASSERT_EQ(run_program({"xdotool", "key", "ctrl+alt+c"}, {{"DISPLAY", x_->display()}}).exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return status_line().rfind("On ", 0) == 0; })) << status_line();
  ASSERT_EQ(cli({"on", "1s"}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return notified("Your computer can sleep again.") == 1; }));
  EXPECT_EQ(notified("On for 1 hour"), 0u);
  EXPECT_EQ(notify_calls().size(), 2u);
}

// A tray host that comes up after the application, as a panel may at login.
class LateTrayHostTest : public TrayAppTest {
 protected:
  void TearDown() override {
    app_.reset();
    watcher_.reset();
  }
  std::unique_ptr<Process> watcher_;
};

TEST_F(LateTrayHostTest, AHostThatAppearsASecondAfterStartIsInTimeAndNothingIsSaid) {
  // The watcher is connected and waits for its signal to take the name, so that it appears at
  // once when asked.
  watcher_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/python3", kWatcherScript, "--on-signal"},
                                       env(), dir_ / "watcher.out", dir_ / "watcher.err");
  ASSERT_TRUE(wait_until([&] { return test_support::read_file(dir_ / "watcher.out") == "ready\n"; }))
      << test_support::read_file(dir_ / "watcher.err");
  start_app();
  ASSERT_FALSE(session_.has_owner("org.kde.StatusNotifierWatcher"));
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(kill(watcher_->pid(), SIGUSR1), 0);
  ASSERT_TRUE(session_.wait_for_name("org.kde.StatusNotifierWatcher")) << test_support::read_file(dir_ / "watcher.err");
  // The icon registers with the host that came ...
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(app_->pid()) + "-1";
  EXPECT_TRUE(wait_until([&] {
    ProgramOutput reply = session_.call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                        "org.freedesktop.DBus.Properties.Get",
                                        {"string:org.kde.StatusNotifierWatcher", "string:RegisteredStatusNotifierItems"});
    const auto items = test_support::reply_strings(reply.out);
    return items.size() == 1 && contains(items[0], item);
  }));
  // ... and past the time a run without a host waits, nothing was said.
  std::this_thread::sleep_for(kPastTheGrace);
  EXPECT_EQ(notified(kNoTray), 0u);
  EXPECT_TRUE(notify_calls().empty());
  EXPECT_EQ(cli({"quit"}).exit_code, 0);
  EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0)) << app_->how_it_ended();
}

// The soft limit of open descriptors that the system shows for a process; -1 when unreadable.
long soft_open_file_limit(pid_t pid) {
  const std::string limits = test_support::read_file(fs::path("/proc") / std::to_string(pid) / "limits");
  const std::string label = "Max open files";
  const std::size_t at = limits.find(label);
  if (at == std::string::npos) return -1;
  return std::strtol(limits.c_str() + at + label.size(), nullptr, 10);
}

// This test process keeps its end of every hold open: it needs room for them whatever limit it was
// started with (root may raise its hard limit too).
bool make_room_for_descriptors(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) limit.rlim_max = wanted;
  limit.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A build system's worth of wrapped commands, held at once over the real socket by an application
// started with the soft limit of open descriptors that sessions give (1024). With room in its hard
// limit it raises its own and holds them all; without, the ones it cannot keep are told so at once,
// and the person's `status` is answered all the while.
TEST_F(TrayAppTest, HeldCommandsPastTheUsualOpenFileLimitAreHeldOrToldSoAndStatusIsAnswered) {
  if (!make_room_for_descriptors(4096)) GTEST_SKIP() << "this process cannot have 4096 descriptors";
  constexpr int kHolds = 1100;
  struct Case {
    const char* name;
    const char* limits;  // prlimit's soft:hard
    long soft_limit;     // what the application runs with
    bool all_held;
  };
  const Case cases[] = {
      {"hard limit 4096", "--nofile=1024:4096", 4096, true},
      {"hard limit 1024", "--nofile=1024:1024", 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_app({}, {"/usr/bin/prlimit", c.limits, kBinary});
    EXPECT_EQ(soft_open_file_limit(app_->pid()), c.soft_limit);
    const std::string token = test_support::read_file(data_dir() / "ctl.token");

    std::vector<ipc::ConnectionPtr> holds;
    int refused = 0;
    std::string refusal;  // the application's sentence to the last hold it refused
    for (int i = 0; i < kHolds; ++i) {
      auto connection = ipc::connect_to(socket_file());
      ASSERT_TRUE(connection) << "hold " << i << ": " << connection.error().message;
      const ipc::Envelope envelope{token, ipc::Request(ipc::Request::Hold{"make target" + std::to_string(i),
                                                                          dir_.path().string(),
                                                                          static_cast<std::uint32_t>(getpid())})};
      ASSERT_TRUE((*connection)->write_all(envelope.to_json() + "\n"));
      ipc::LineReader reader(*connection);
      // Only a hang ends these waits: a slow or loaded machine is judged on what it answers.
      ASSERT_TRUE(reader.set_deadline(Clock::now() + test_support::kHangDeadline));
      auto response = ipc::read_response(reader);
      ASSERT_TRUE(response && *response) << "hold " << i << " had no answer: "
                                         << (response ? "the connection ended" : response.error().message);
      if ((*response)->ok) {
        holds.push_back(*connection);
      } else {
        ++refused;
        refusal = (*response)->error.value_or("");
        EXPECT_TRUE(contains(refusal, "takes no more held commands")) << refusal;
      }
    }
    const ProgramOutput status = cli({"status"});
    EXPECT_EQ(status.exit_code, 0) << status.out;
    EXPECT_EQ(status.out.rfind("On", 0), 0u) << status.out;
    if (c.all_held) {
      EXPECT_EQ(refused, 0);
    } else {
      EXPECT_GT(refused, 0);
      EXPECT_GT(holds.size(), 500u);
      // A wrapped command that the full application refuses says why in the application's words,
      // and holds the computer awake on its own.
      const ProgramOutput wrapped = run_program({"/bin/sh", "-c", "exec \"$0\" -- true 2>&1", kBinary}, env(), 20s);
      EXPECT_EQ(wrapped.exit_code, 0) << wrapped.out;
      ASSERT_FALSE(refusal.empty());
      if (refusal.back() == '.') refusal.pop_back();
      EXPECT_TRUE(contains(wrapped.out, "vigilwright \u203a the application refused the hold (" + refusal +
                                            "); holding it here\n"))
          << wrapped.out;
    }
    EXPECT_EQ(static_cast<int>(holds.size()) + refused, kHolds);

    for (auto& hold : holds) hold->shutdown();
    holds.clear();
    EXPECT_TRUE(wait_until([&] { return status_line() == "Off\n"; }, test_support::kHangDeadline)) << status_line();
    EXPECT_EQ(cli({"quit"}).exit_code, 0);
    EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0)) << app_->how_it_ended();
  }
}

// A build tool's burst: a thousand wrapped commands registered at once over the real socket, then
// all ending at once. Every hold is answered, the person's `status` is answered in the middle of
// both, and the tray, read through dbusmenu's GetLayout as a host reads it, names the first 20 in
// registration order and counts the rest in one row that opens the popover.
TEST_F(TrayHostTest, AThousandHoldsAtOnceAreAllAnsweredAndTheMenuNamesAScreenfulAndCountsTheRest) {
  if (!make_room_for_descriptors(4096)) GTEST_SKIP() << "this process cannot have 4096 descriptors";
  constexpr int kHolds = 1000;
  constexpr std::size_t kNamed = 20;  // the screenful the menu names
  start_app();
  ASSERT_TRUE(wait_until([&] { return registered().size() == 1; }));
  item_ = "org.kde.StatusNotifierItem-" + std::to_string(app_->pid()) + "-1";
  const std::string token = test_support::read_file(data_dir() / "ctl.token");

  // Every request line is written before any answer is read.
  std::vector<ipc::ConnectionPtr> holds;
  for (int i = 0; i < kHolds; ++i) {
    auto connection = ipc::connect_to(socket_file());
    ASSERT_TRUE(connection) << "hold " << i << ": " << connection.error().message;
    const ipc::Envelope envelope{token, ipc::Request(ipc::Request::Hold{"make target" + std::to_string(i),
                                                                        dir_.path().string(),
                                                                        static_cast<std::uint32_t>(getpid())})};
    ASSERT_TRUE((*connection)->write_all(envelope.to_json() + "\n"));
    holds.push_back(*connection);
  }
  const ProgramOutput during = cli({"status"});
  EXPECT_EQ(during.exit_code, 0) << during.out;
  EXPECT_FALSE(during.out.empty());
  for (int i = 0; i < kHolds; ++i) {
    ipc::LineReader reader(holds[static_cast<std::size_t>(i)]);
    // Only a hang ends this wait: however slow the machine, an answer is judged on what it says.
    ASSERT_TRUE(reader.set_deadline(Clock::now() + test_support::kHangDeadline));
    auto response = ipc::read_response(reader);
    ASSERT_TRUE(response && *response) << "hold " << i << " had no answer: "
                                       << (response ? "the connection ended" : response.error().message);
    ASSERT_TRUE((*response)->ok) << (*response)->error.value_or("");
  }
  const std::string held_line = status_line();
  EXPECT_EQ(held_line.substr(0, held_line.find('\n')), "On while 1000 commands run");

  // The order they were registered in is the application's; its status lists them so.
  const auto held = [&] {
    std::vector<std::string> names;
    const ProgramOutput json = cli({"status", "--json"});
    auto response = ipc::Response::deserialize(json.out.substr(0, json.out.find('\n')));
    if (response && response->status)
      for (const auto& command : response->status->commands) names.push_back(command.name);
    return names;
  }();
  ASSERT_EQ(held.size(), static_cast<std::size_t>(kHolds));
  std::vector<std::string> expected = {"Open Vigilwright", "Awake while running:"};
  for (std::size_t i = 0; i < kNamed; ++i) expected.push_back(held[i] + "    0:00");
  expected.push_back("and 980 more\u2026");
  const auto menu_head = [&] {
    // The elapsed times move on; what is compared is the rows up to the count row.
    std::vector<std::string> rows;
    for (std::string row : labels(menu())) {
      if (rows.size() >= 2 && rows.size() < kNamed + 2 && row.size() > 4) row = row.substr(0, row.rfind("    ")) + "    0:00";
      rows.push_back(row);
      if (rows.size() == expected.size()) break;
    }
    return rows;
  };
  EXPECT_TRUE(wait_until([&] { return menu_head() == expected; })) << ::testing::PrintToString(menu_head());
  EXPECT_TRUE(wait_until([&] { return tooltip() == "Vigilwright: Awake while 1000 commands run"; })) << tooltip();
  // The count row opens the popover, where the person sees the rest.
  EXPECT_FALSE(popover_visible());
  click("and 980 more\u2026");
  EXPECT_TRUE(wait_until([&] { return popover_visible(); }));

  // Then they all end at once.
  for (auto& hold : holds) hold->shutdown();
  holds.clear();
  const ProgramOutput releasing = cli({"status"});
  EXPECT_EQ(releasing.exit_code, 0) << releasing.out;
  EXPECT_FALSE(releasing.out.empty());
  EXPECT_TRUE(wait_until([&] { return status_line() == "Off\n"; }, test_support::kHangDeadline)) << status_line();
  EXPECT_TRUE(wait_until([&] {
    auto rows = labels(menu());
    return rows.size() > 1 && rows[1] == "Turn On";
  })) << ::testing::PrintToString(labels(menu()));
  EXPECT_EQ(cli({"quit"}).exit_code, 0);
  EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0)) << app_->how_it_ended();
}

// The mail program that "Contact Support" opens starts with the open-file limit of the session
// that started the application, not with the one the application raised for its channel.
TEST_F(TrayHostTest, AProgramTheApplicationOpensStartsWithTheSessionsOpenFileLimit) {
  // The person's default mail program: a desktop entry that notes its own limits.
  const fs::path seen = dir_ / "mailer-limits";
  const fs::path mailer = dir_ / "mailer.sh";
  test_support::write_file(mailer, "#!/bin/sh\ngrep 'Max open files' /proc/self/limits > '" + seen.string() +
                                       ".part' && mv '" + seen.string() + ".part' '" + seen.string() + "'\n");
  chmod(mailer.c_str(), 0755);
  const fs::path applications = dir_ / "home" / ".local" / "share" / "applications";
  fs::create_directories(applications);
  test_support::write_file(applications / "test-mailer.desktop",
                           "[Desktop Entry]\nType=Application\nName=Test Mailer\nExec=" + mailer.string() +
                               " %u\nMimeType=x-scheme-handler/mailto;\n");
  test_support::write_file(dir_ / "config" / "mimeapps.list",
                           "[Default Applications]\nx-scheme-handler/mailto=test-mailer.desktop\n");

  start_app({}, {"/usr/bin/prlimit", "--nofile=1024:4096", kBinary});
  ASSERT_TRUE(wait_until([&] { return registered().size() == 1; }));
  item_ = "org.kde.StatusNotifierItem-" + std::to_string(app_->pid()) + "-1";
  EXPECT_EQ(soft_open_file_limit(app_->pid()), 4096);

  click("Contact Support\u2026");
  ASSERT_TRUE(wait_until([&] { return fs::exists(seen); })) << "the mail program did not start";
  const std::string line = test_support::read_file(seen);
  const std::string label = "Max open files";
  ASSERT_EQ(line.rfind(label, 0), 0u) << line;
  EXPECT_EQ(std::strtol(line.c_str() + label.size(), nullptr, 10), 1024) << line;
  EXPECT_EQ(cli({"quit"}).exit_code, 0);
  EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0)) << app_->how_it_ended();
}

TEST_F(TrayAppTest, WithoutProcTheCommandLineLaunchesTheApplicationFromAPrivateCopy) {
  // A sandbox without /proc: a mount namespace of its own with /proc taken away. No memory file can
  // be named there and /proc/self/exe is missing.
  const std::vector<std::string> without_proc = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                                 "umount -l /proc && exec \"$0\" \"$@\""};
  std::vector<std::string> probe = without_proc;
  probe.insert(probe.end(), {"/bin/sh", "-c", "test ! -e /proc/self"});
  if (run_program(probe, env(), 20s).exit_code != 0) GTEST_SKIP() << "no mount namespace can be made here";

  std::vector<std::string> on = without_proc;
  on.insert(on.end(), {kBinary, "on", "5m"});
  ProgramOutput launched = run_program(on, env(), 60s);
  EXPECT_EQ(launched.exit_code, 0) << launched.out;
  EXPECT_EQ(launched.out.rfind("On ", 0), 0u) << launched.out;
  EXPECT_EQ(status_line().rfind("On ", 0), 0u);
  EXPECT_EQ(system_.list_inhibitors().size(), 2u);
  // The private copy of the module went as soon as it was loaded: nothing of it in the runtime
  // folder, whose files are the socket and the lock alone.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_ / "runtime")) names.push_back(entry.path().filename().string());
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& name) { return name.rfind("vigilwright-tray-", 0) == 0; }), 0)
      << ::testing::PrintToString(names);
  EXPECT_EQ(cli({"quit"}).exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return cli({"status"}).out == "Off (app not running)\n"; }));
}

// The state letter of a process (R, S, Z, ...), or none once it is gone: waited for by its parent.
std::optional<char> process_state(pid_t pid) {
  const std::string stat = test_support::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

TEST_F(TrayAppTest, ARelaunchedApplicationReapsTheChildrenOfTheImageItReplaced) {
  // The image before the relaunch leaves two children: one ended already, one that ends once the
  // relaunch has closed its pipe. The new image is their parent now and must wait for both.
  const fs::path pids_file = dir_ / "children";
  start_app({}, {VW_RELAUNCH_PROBE, pids_file.string(), kBinary});
  int ended = 0, waiting = 0;
  ASSERT_EQ(std::sscanf(test_support::read_file(pids_file).c_str(), "%d %d", &ended, &waiting), 2);
  for (const pid_t child : {ended, waiting}) {
    EXPECT_TRUE(wait_until([&] { return !process_state(child).has_value(); }))
        << "child " << child << " is in state " << process_state(child).value_or('?');
  }
  EXPECT_EQ(status_line(), "Off\n");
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

// ---- The hotkey through the desktop's global-shortcuts portal --------------------------------------

const std::string kPortalFrontend = "/usr/libexec/xdg-desktop-portal";
// The application's id, which names its menu entry.
const std::string kAppId = "brackenfold.vigilwright";
const std::string kShortcutsBackend = VW_SOURCE_DIR "/tests/shell/shortcuts_portal.py";
constexpr const char* kShortcutsBackendName = "org.freedesktop.impl.portal.desktop.vigilwrighttest";

// A Wayland session without layer-shell (weston, run headless), so that the application draws
// through the X server beside it, as it would through XWayland; the hotkey goes to the portal: the
// real xdg-desktop-portal frontend on the private session bus, with a shortcuts backend of ours
// behind it when the test asks for one.
class PortalHotkeyTest : public TrayAppTest {
 protected:
  void SetUp() override {
    if (access(kPortalFrontend.c_str(), X_OK) != 0) GTEST_SKIP() << "xdg-desktop-portal is not installed";
    if (auto missing = test_support::Compositor::missing(test_support::CompositorKind::Weston, false))
      GTEST_SKIP() << *missing << " is not installed";
    TrayAppTest::SetUp();
    fs::create_directories(dir_ / "weston");
    compositor_ = std::make_unique<test_support::Compositor>(test_support::CompositorKind::Weston, dir_ / "weston");
    wayland_display_ = compositor_->wayland_display();
  }
  void TearDown() override {
    app_.reset();
    frontend_.reset();
    backend_.reset();
  }

  // The frontend, and before it (with `shortcuts`) the backend with a portal file that names it
  // for this desktop, behaving as `behaviour` says and holding `stored` from an earlier run (see
  // shortcuts_portal.py).
  void start_portal(bool shortcuts, const std::string& behaviour = "bind", const std::vector<std::string>& stored = {}) {
    fs::create_directories(dir_ / "portals");
    if (shortcuts) {
      test_support::write_file(dir_ / "portals" / "vigilwright-test.portal",
                               std::string("[portal]\nDBusName=") + kShortcutsBackendName +
                                   "\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts;\nUseIn=vigilwright-test\n");
      std::vector<std::string> argv = {"/usr/bin/python3", kShortcutsBackend, kShortcutsBackendName,
                                       calls_file().string(), behaviour};
      argv.insert(argv.end(), stored.begin(), stored.end());
      backend_ = std::make_unique<Process>(argv, env(), dir_ / "backend.out", dir_ / "backend.err");
      ASSERT_TRUE(session_.wait_for_name(kShortcutsBackendName)) << test_support::read_file(dir_ / "backend.err");
    }
    // The application's menu entry, as an installed one has: a portal with a host registry takes
    // an application id from a caller that is not sandboxed only when an entry of that name exists
    // (and GLib reads an entry only when the program it starts is there).
    test_support::write_file(dir_ / "home/.local/share/applications" / (kAppId + ".desktop"),
                             "[Desktop Entry]\nType=Application\nName=Vigilwright\nExec=" + kBinary + "\n");
    frontend_ = std::make_unique<Process>(
        std::vector<std::string>{kPortalFrontend, "--replace"},
        env_with({{"XDG_DESKTOP_PORTAL_DIR", (dir_ / "portals").string()}, {"XDG_CURRENT_DESKTOP", "vigilwright-test"}}),
        dir_ / "portal.out", dir_ / "portal.err");
    ASSERT_TRUE(session_.wait_for_name("org.freedesktop.portal.Desktop")) << test_support::read_file(dir_ / "portal.err");
  }

  // Whether the frontend hands CreateSession's "shortcuts" option on to the backend. xdg-desktop-portal
  // 1.16 (Debian 12) passes every option on; from 1.18 on (1.20 in Debian 13) it keeps only the two
  // tokens, so that a desktop learns the shortcuts from BindShortcuts alone.
  static std::string frontend_version() {
    std::string version = run_program({kPortalFrontend, "--version"}, {}, 20s).out;  // "xdg-desktop-portal 1.16.0"
    while (!version.empty() && version.back() == '\n') version.pop_back();
    return version;
  }
  static bool frontend_passes_session_shortcuts() {
    const std::string version = frontend_version();
    unsigned major = 0, minor = 0;
    if (std::sscanf(version.c_str(), "xdg-desktop-portal %u.%u", &major, &minor) != 2) return false;
    return major == 1 && minor < 17;
  }

  // Whether the running portal has the host registry (newer ones do), as its own description says.
  bool portal_has_host_registry() const {
    return contains(session_
                        .call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                              "org.freedesktop.DBus.Introspectable.Introspect")
                        .out,
                    "org.freedesktop.host.portal.Registry");
  }

  fs::path calls_file() const { return dir_ / "shortcuts-calls.log"; }
  // What the backend was asked, one JSON array a line.
  std::vector<std::string> portal_calls() const {
    std::vector<std::string> lines;
    const std::string text = test_support::read_file(calls_file());
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  bool was_called(const std::string& line) const {
    const auto calls = portal_calls();
    return std::find(calls.begin(), calls.end(), line) != calls.end();
  }
  // The session path of the n-th CreateSession (from 0), empty while there is none.
  std::string session(std::size_t n) const {
    std::size_t seen = 0;
    for (const auto& line : portal_calls()) {
      if (line.rfind("[\"CreateSession\", \"", 0) != 0) continue;
      if (seen++ == n) return line.substr(19, line.find('"', 19) - 19);
    }
    return "";
  }
  // A press of the bound keys, as the desktop reports it: how many sessions it went to.
  std::string press() const {
    return session_
        .call(kShortcutsBackendName, "/org/freedesktop/portal/desktop", "org.vigilwright.Test.Press", {"string:toggle"})
        .out;
  }
  // What the desktop holds, as JSON: {component: {id: keys}}.
  std::string held() const {
    return session_.call(kShortcutsBackendName, "/org/freedesktop/portal/desktop", "org.vigilwright.Test.Held").out;
  }
  // How many of the calls the backend was asked from line `from` on start with `prefix`.
  std::size_t count_calls(const std::string& prefix, std::size_t from = 0) const {
    const auto calls = portal_calls();
    std::size_t n = 0;
    for (std::size_t i = from; i < calls.size(); ++i) n += calls[i].rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::string hotkey_setting() const {
    const std::string settings = cli({"settings", "--json"}).out;
    const std::string key = "\"hotkey\":\"";
    const std::size_t at = settings.find(key);
    if (at == std::string::npos) return settings;
    return settings.substr(at + key.size(), settings.find('"', at + key.size()) - at - key.size());
  }
  void quit_app() {
    EXPECT_EQ(cli({"quit"}).exit_code, 0);
    EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0))
        << app_->how_it_ended() << "; the application's errors:\n" << test_support::read_file(dir_ / "app.err");
  }

  // The command line with its standard error in its output.
  ProgramOutput cli_with_errors(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", kBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env(), 20s);
  }

  std::unique_ptr<test_support::Compositor> compositor_;
  std::unique_ptr<Process> backend_;
  std::unique_ptr<Process> frontend_;
};

// How a desktop's shortcuts backend behaves, and what the application must say and do there.
struct PortalRow {
  const char* name;
  const char* behaviour;            // shortcuts_portal.py's
  std::vector<std::string> stored;  // what the desktop holds from an earlier run
  const char* setting;              // the hotkey in settings.json at start
  // After the start:
  const char* start_log;             // what the log says
  const char* held_at_start;         // the keys the desktop holds for "toggle"; null for none
  bool binds_at_start;               // whether BindShortcuts was called
  // After `set hotkey Ctrl+Alt+K`:
  int set_exit;
  const char* set_error;  // its output when it fails
  const char* held_after;
  const char* setting_after;
};

const std::string kKeptC = "vigilwright: The desktop kept Ctrl+Alt+C for the hotkey instead of Ctrl+Alt+K; change it in the "
                     "desktop's keyboard settings, where the shortcuts of Vigilwright are listed\n";

const PortalRow kPortalRows[] = {
    // Plasma 6: BindShortcuts binds at once.
    {"BindHonoured", "bind", {}, "Ctrl+Alt+C", "[info] [vigilwright_lib::shell] The desktop bound the hotkey Ctrl+Alt+C.",
     "Ctrl+Alt+C", true, 0, "", "Ctrl+Alt+K", "Ctrl+Alt+K"},
    // Plasma 5.27: only CreateSession's shortcuts bind; BindShortcuts opens the settings.
    {"OnlySessionOptionsHonoured", "options", {}, "Ctrl+Alt+C",
     "[info] [vigilwright_lib::shell] The desktop bound the hotkey Ctrl+Alt+C.", "Ctrl+Alt+C", false, 1, kKeptC.c_str(),
     "Ctrl+Alt+C", "Ctrl+Alt+C"},
    // GNOME 48: bound, and answered 2.
    {"BoundWithResponse2", "bind-2", {}, "Ctrl+Alt+C",
     "[info] [vigilwright_lib::shell] The desktop bound the hotkey Ctrl+Alt+C.", "Ctrl+Alt+C", true, 0, "", "Ctrl+Alt+K",
     "Ctrl+Alt+K"},
    // A desktop that keeps the keys it stored (changed in its settings while we were not running):
    // adopted at start-up without a BindShortcuts, and the settings come to show them.
    {"DesktopKeepsItsKeys", "keep", {"toggle=Ctrl+Alt+C"}, "Ctrl+Alt+K",
     "[warning] [vigilwright_lib] The desktop kept Ctrl+Alt+C for the hotkey instead of Ctrl+Alt+K", "Ctrl+Alt+C", false,
     1, kKeptC.c_str(), "Ctrl+Alt+C", "Ctrl+Alt+C"},
    {"NothingHonoured", "nothing", {}, "Ctrl+Alt+C",
     "[warning] [vigilwright_lib] Could not register shortcut Ctrl+Alt+C: the desktop did not bind it; bind the command "
     "\"vigilwright toggle\" to the keys in the desktop's keyboard settings instead",
     nullptr, true, 1,
     "vigilwright: Could not register shortcut Ctrl+Alt+K: the desktop did not bind it; bind the command \"vigilwright "
     "toggle\" to the keys in the desktop's keyboard settings instead\n",
     nullptr, "Ctrl+Alt+C"},
    {"NotConfirmed", "cancel", {}, "Ctrl+Alt+C",
     "[warning] [vigilwright_lib] Could not register shortcut Ctrl+Alt+C: it was not confirmed on the desktop", nullptr,
     true, 1, "vigilwright: Could not register shortcut Ctrl+Alt+K: it was not confirmed on the desktop\n", nullptr,
     "Ctrl+Alt+C"},
};

void PrintTo(const PortalRow& row, std::ostream* out) { *out << row.name; }

class PortalBehaviourTest : public PortalHotkeyTest, public ::testing::WithParamInterface<PortalRow> {};

// The keys the desktop holds for "toggle", from its Held() answer; empty for none.
std::string toggle_keys(const std::string& held) {
  const std::string key = "\"toggle\": \"";
  const std::size_t at = held.find(key);
  if (at == std::string::npos) return "";
  return held.substr(at + key.size(), held.find('"', at + key.size()) - at - key.size());
}

TEST_P(PortalBehaviourTest, WhatTheApplicationSaysIsWhatTheDesktopHolds) {
  const PortalRow& row = GetParam();
  const std::string no_keys;
  const bool session_shortcuts = frontend_passes_session_shortcuts();
  if (row.behaviour == std::string("options") && !session_shortcuts)
    GTEST_SKIP() << frontend_version()
                 << " hands a backend no shortcuts at CreateSession, so a desktop that binds only those (as "
                    "Plasma 5.27 does) binds nothing at start behind it: this row is for a frontend that passes them on";
  start_portal(true, row.behaviour, row.stored);
  test_support::write_file(data_dir() / "settings.json", std::string(R"({"hotkey": ")") + row.setting + "\"}");
  start_app();
  ASSERT_TRUE(wait_until([&] { return contains(test_support::read_file(log_file()), row.start_log); }))
      << test_support::read_file(log_file()) << ::testing::PrintToString(portal_calls());
  // One session under a fixed token, the shortcut offered in its options (which reach the backend
  // where the frontend passes them on), under the application's id where the portal has a host
  // registry to tie it to the caller; a portal without one gives no id, and the application goes on
  // without it.
  const auto calls = portal_calls();
  ASSERT_EQ(count_calls("[\"CreateSession\""), 1u) << ::testing::PrintToString(calls);
  const std::string session_path = session(0);
  EXPECT_EQ(session_path.substr(session_path.rfind('/')), "/vigilwright");
  const bool registry = portal_has_host_registry();
  const std::string app_id = registry ? kAppId : "";
  const std::string offered = std::string("[[\"toggle\", \"Turn Vigilwright on or off\", \"") +
                              (row.setting == std::string("Ctrl+Alt+K") ? "CTRL+ALT+k" : "CTRL+ALT+c") + "\"]]";
  EXPECT_TRUE(was_called("[\"CreateSession\", \"" + session_path + "\", \"" + app_id + "\", " +
                         (session_shortcuts ? offered : std::string("[]")) + "]"))
      << ::testing::PrintToString(calls);
  EXPECT_TRUE(contains(test_support::read_file(log_file()),
                       registry ? "Registered " + kAppId + " with the portal's host registry."
                                : std::string("The portal has no host registry")))
      << test_support::read_file(log_file());
  EXPECT_EQ(count_calls("[\"BindShortcuts\"") > 0, row.binds_at_start) << ::testing::PrintToString(calls);
  EXPECT_EQ(toggle_keys(held()), row.held_at_start ? row.held_at_start : no_keys) << held();
  EXPECT_EQ(hotkey_setting(), row.held_at_start ? row.held_at_start : row.setting);

  // A press of the keys the desktop holds toggles; where it holds none there is nothing to press.
  if (row.held_at_start) {
    EXPECT_TRUE(contains(press(), "uint32 1"));
    EXPECT_TRUE(wait_until([&] { return status_line().rfind("On ", 0) == 0; })) << status_line();
    EXPECT_TRUE(wait_until([&] { return system_.list_inhibitors().size() == 2; }));
    press();
    EXPECT_TRUE(wait_until([&] { return status_line() == "Off\n"; })) << status_line();
  } else {
    EXPECT_TRUE(contains(press(), "uint32 0"));
  }

  const std::size_t before_set = portal_calls().size();
  const ProgramOutput set = cli_with_errors({"set", "hotkey", "Ctrl+Alt+K"});
  EXPECT_EQ(set.exit_code, row.set_exit) << set.out;
  if (row.set_exit != 0) {
    EXPECT_EQ(set.out, row.set_error);
  }
  EXPECT_EQ(hotkey_setting(), row.setting_after);
  EXPECT_EQ(toggle_keys(held()), row.held_after ? row.held_after : no_keys) << held();
  // A session that has seen a BindShortcuts is closed and a new one opened, under the same token,
  // before the next (GNOME takes one per session); otherwise the same session is asked again.
  // Nothing else is left at the desktop.
  EXPECT_EQ(count_calls("[\"CreateSession\""), row.binds_at_start ? 2u : 1u) << ::testing::PrintToString(portal_calls());
  if (row.binds_at_start) {
    EXPECT_EQ(session(1), session_path);
    EXPECT_EQ(count_calls("[\"Close\", \"" + session_path + "\"]", before_set), 1u) << ::testing::PrintToString(portal_calls());
  }
  EXPECT_EQ(count_calls("[\"BindShortcuts\", \"" + session_path + "\", [[\"toggle\", \"Turn Vigilwright on or off\", \"CTRL+ALT+k\"]]]", before_set), 1u)
      << ::testing::PrintToString(portal_calls());
  EXPECT_EQ(held().find("\"toggle\"", held().find("\"toggle\"") + 1), std::string::npos) << held();
  if (row.held_after) {
    EXPECT_TRUE(contains(press(), "uint32 1"));
    EXPECT_TRUE(wait_until([&] { return status_line().rfind("On ", 0) == 0; })) << status_line();
    press();
    EXPECT_TRUE(wait_until([&] { return status_line() == "Off\n"; })) << status_line();
  }

  // At exit the session is closed. A restart finds the shortcut where the desktop holds it, and asks
  // for no binding then: some desktops open their settings at every BindShortcuts.
  quit_app();
  EXPECT_TRUE(was_called("[\"Close\", \"" + session_path + "\"]")) << ::testing::PrintToString(portal_calls());
  const std::size_t before_restart = portal_calls().size();
  fs::remove(log_file());
  start_app();
  ASSERT_TRUE(wait_until([&] { return count_calls("[\"ListShortcuts\"", before_restart) > 0; }))
      << ::testing::PrintToString(portal_calls());
  EXPECT_TRUE(wait_until([&] {
    return contains(test_support::read_file(log_file()), row.held_after ? "The desktop bound the hotkey" : "Could not register shortcut");
  })) << test_support::read_file(log_file());
  EXPECT_EQ(count_calls("[\"BindShortcuts\"", before_restart), row.held_after ? 0u : 1u)
      << ::testing::PrintToString(portal_calls());
  if (row.held_after) {
    EXPECT_TRUE(contains(press(), "uint32 1"));
    EXPECT_TRUE(wait_until([&] { return status_line().rfind("On ", 0) == 0; })) << status_line();
  }
  quit_app();
}

INSTANTIATE_TEST_SUITE_P(Desktops, PortalBehaviourTest, ::testing::ValuesIn(kPortalRows),
                         [](const ::testing::TestParamInfo<PortalRow>& info) { return std::string(info.param.name); });

TEST_F(PortalHotkeyTest, ASessionWithoutThePortalsShortcutsIsToldSoAndKeepsItsSetting) {
  const std::string refusal =
      "Could not register shortcut Ctrl+Alt+K: this Wayland session offers applications no global shortcuts; bind the "
      "command \"vigilwright toggle\" to the keys in the desktop's keyboard settings instead";
  struct Case {
    const char* what;
    bool frontend;
  };
  for (const Case& c : {Case{"a portal without a shortcuts backend", true}, Case{"no portal at all", false}}) {
    SCOPED_TRACE(c.what);
    if (c.frontend) start_portal(false);
    start_app();
    EXPECT_TRUE(wait_until([&] {
      return contains(test_support::read_file(log_file()),
                      "[warning] [vigilwright_lib] Could not register shortcut Ctrl+Alt+C: this Wayland session offers");
    })) << test_support::read_file(log_file());
    const ProgramOutput set = cli_with_errors({"set", "hotkey", "Ctrl+Alt+K"});
    EXPECT_EQ(set.exit_code, 1);
    EXPECT_EQ(set.out, "vigilwright: " + refusal + "\n");
    EXPECT_TRUE(contains(cli({"settings", "--json"}).out, "\"hotkey\":\"Ctrl+Alt+C\""));
    EXPECT_EQ(cli({"quit"}).exit_code, 0);
    EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0)) << app_->how_it_ended();
    frontend_.reset();
    fs::remove(log_file());
  }
}


// ---- The hotkey with the portals of Debian 13's desktops ---------------------------------------------

const std::string kPortalStandIn = VW_SOURCE_DIR "/tests/shell/portal_frontend.py";

// A stand-in of xdg-desktop-portal 1.20 with GNOME 48's or Plasma 6.3's shortcuts, which do not run
// here (portal_frontend.py): it ties a connection to an application id at its first portal call,
// of any interface, as the real frontend does.
class NewerPortalTest : public PortalHotkeyTest {
 protected:
  void start_stand_in(const std::string& behaviour, bool installed = true) {
    if (installed)
      test_support::write_file(dir_ / "data" / "applications" / "brackenfold.vigilwright.desktop",
                               "[Desktop Entry]\nType=Application\nName=Vigilwright\nExec=vigilwright\n");
    frontend_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3", kPortalStandIn, calls_file().string(), behaviour},
        env_with({{"XDG_DATA_HOME", (dir_ / "data").string()}}), dir_ / "portal.out", dir_ / "portal.err");
    ASSERT_TRUE(session_.wait_for_name("org.freedesktop.portal.Desktop")) << test_support::read_file(dir_ / "portal.err");
  }
  std::string log() const { return test_support::read_file(log_file()); }
  std::string answer_held_binds() const {
    return session_.call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.vigilwright.Test.Answer").out;
  }
  std::string press() const {
    return session_
        .call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.vigilwright.Test.Press",
              {"string:toggle"})
        .out;
  }
  // The line of `vigilwright settings` with the hotkey in it, and the one after the table.
  std::string settings_text() const { return cli({"settings"}).out; }
};

TEST_F(NewerPortalTest, OnGnomeTheIdIsRegisteredFirstARefusedBindIsShownAsNotBoundAndASecondTryBinds) {
  start_stand_in("gnome");
  start_app();
  // The person turns GNOME's dialog down at the first bind.
  const std::string refused = "Could not register shortcut Ctrl+Alt+C: it was not confirmed on the desktop";
  ASSERT_TRUE(wait_until([&] { return contains(log(), refused); })) << log() << ::testing::PrintToString(portal_calls());
  // The id was registered before anything else asked the portal, the appearance's read included,
  // so every call of this connection carries it.
  const auto calls = portal_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), R"(["Register", "brackenfold.vigilwright", "registered"])") << ::testing::PrintToString(calls);
  EXPECT_TRUE(was_called(R"(["ReadOne", "brackenfold.vigilwright", "org.freedesktop.appearance", "color-scheme"])"))
      << ::testing::PrintToString(calls);
  EXPECT_EQ(count_calls(R"(["BindShortcuts", "brackenfold.vigilwright")"), 1u) << ::testing::PrintToString(calls);
  EXPECT_EQ(count_calls(R"(["BindShortcuts", "")"), 0u);
  // Nothing shows a key as bound: the settings say why, a press reaches nothing.
  EXPECT_TRUE(wait_until([&] { return contains(settings_text(), "The hotkey Ctrl+Alt+C is not bound: " + refused); }))
      << settings_text();
  EXPECT_TRUE(contains(settings_text(), "hotkey   not bound")) << settings_text();
  EXPECT_TRUE(contains(cli({"status", "--json"}).out, "\"hotkeyUnbound\":\"" + refused + "\""));
  EXPECT_TRUE(contains(press(), "uint32 0"));

  // A second try gets a new session (GNOME takes one bind per session) and the dialog again,
  // which the person approves this time; GNOME answers 2 with the shortcut bound.
  const std::size_t before = portal_calls().size();
  const ProgramOutput set = cli_with_errors({"set", "hotkey", "Ctrl+Alt+K"});
  EXPECT_EQ(set.exit_code, 0) << set.out << ::testing::PrintToString(portal_calls());
  EXPECT_EQ(count_calls(R"(["Close", "brackenfold.vigilwright")", before), 1u) << ::testing::PrintToString(portal_calls());
  EXPECT_EQ(count_calls(R"(["CreateSession", "brackenfold.vigilwright")", before), 1u);
  EXPECT_EQ(count_calls(R"(["BindShortcuts", "brackenfold.vigilwright")", before), 1u);
  EXPECT_EQ(hotkey_setting(), "Ctrl+Alt+K");
  EXPECT_FALSE(contains(settings_text(), "not bound")) << settings_text();
  EXPECT_TRUE(contains(cli({"status", "--json"}).out, "\"hotkeyUnbound\":null"));
  EXPECT_TRUE(contains(press(), "uint32 1"));
  EXPECT_TRUE(wait_until([&] { return status_line().rfind("On ", 0) == 0; })) << status_line();
  quit_app();
}

TEST_F(NewerPortalTest, WithoutAnInstalledDesktopEntryTheRegistryRefusesAndTheLogSaysWhy) {
  start_stand_in("gnome", false);
  start_app();
  ASSERT_TRUE(wait_until([&] { return contains(log(), "Could not register shortcut Ctrl+Alt+C"); })) << log();
  EXPECT_TRUE(contains(log(), "The portal's host registry did not take brackenfold.vigilwright (App info not found)"))
      << log();
  EXPECT_TRUE(contains(settings_text(), "hotkey   not bound")) << settings_text();
  quit_app();
}

TEST_F(NewerPortalTest, WhileTheDesktopAsksThePersonTheApplicationGoesOn) {
  start_stand_in("gnome-wait");
  Process watcher({"/usr/bin/python3", kWatcherScript}, env(), dir_ / "watcher.out", dir_ / "watcher.err");
  ASSERT_TRUE(session_.wait_for_name("org.kde.StatusNotifierWatcher")) << test_support::read_file(dir_ / "watcher.err");
  start_app();
  // The dialog is up: the bind has been asked and not answered.
  ASSERT_TRUE(wait_until([&] { return count_calls(R"(["BindShortcuts")") == 1; })) << ::testing::PrintToString(portal_calls());
  // Meanwhile the command line is answered, a change of the session included, and the settings
  // show no key as bound yet; a click on the tray icon opens the popover.
  EXPECT_EQ(status_line(), "Off\n");
  EXPECT_EQ(cli({"on", "30m"}).exit_code, 0);
  EXPECT_EQ(status_line().rfind("On ", 0), 0u) << status_line();
  EXPECT_TRUE(contains(settings_text(), "hotkey   not bound")) << settings_text();
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(app_->pid()) + "-1";
  ASSERT_TRUE(session_.wait_for_name(item)) << test_support::read_file(dir_ / "watcher.err");
  const ProgramOutput clicked =
      session_.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", {"int32:640", "int32:790"});
  EXPECT_EQ(clicked.exit_code, 0) << clicked.out;
  EXPECT_TRUE(wait_until([&] { return popover_visible(); }, 60s)) << log();
  EXPECT_FALSE(contains(log(), "The desktop bound the hotkey")) << log();
  EXPECT_EQ(count_calls(R"(["BindShortcuts")"), 1u);
  // The person approves: the key is bound and shown.
  EXPECT_TRUE(contains(answer_held_binds(), "uint32 1"));
  EXPECT_TRUE(wait_until([&] { return contains(log(), "The desktop bound the hotkey Ctrl+Alt+C."); })) << log();
  EXPECT_TRUE(wait_until([&] { return !contains(settings_text(), "not bound"); })) << settings_text();
  quit_app();
}

TEST_F(NewerPortalTest, OnPlasma63AnEchoedTriggerWithoutAKeyInKglobalaccelIsNotBound) {
  start_stand_in("plasma63");
  start_app();
  const std::string not_bound =
      "Could not register shortcut Ctrl+Alt+C: the desktop did not bind it; bind the command \"vigilwright toggle\" to "
      "the keys in the desktop's keyboard settings instead";
  ASSERT_TRUE(wait_until([&] { return contains(log(), not_bound); })) << log() << ::testing::PrintToString(portal_calls());
  EXPECT_TRUE(contains(log(), "The portal lists the hotkey, but KDE's shortcuts service holds no key for it.")) << log();
  EXPECT_FALSE(contains(log(), "The desktop bound the hotkey")) << log();
  EXPECT_TRUE(contains(settings_text(), "hotkey   not bound")) << settings_text();
  // A change is refused the same way and shows no key either.
  const ProgramOutput set = cli_with_errors({"set", "hotkey", "Ctrl+Alt+K"});
  EXPECT_EQ(set.exit_code, 1) << set.out;
  EXPECT_TRUE(contains(set.out, "Could not register shortcut Ctrl+Alt+K: the desktop did not bind it")) << set.out;
  EXPECT_EQ(hotkey_setting(), "Ctrl+Alt+C");
  EXPECT_TRUE(contains(settings_text(), "hotkey   not bound")) << settings_text();
  quit_app();
}

// ---- The popover on the screen of Wayland compositors ---------------------------------------------

#ifndef VW_POPOVER_RELEASE_SECONDS
#define VW_POPOVER_RELEASE_SECONDS 180
#endif

struct CompositorCase {
  test_support::CompositorKind kind;
  bool xwayland;  // the application draws through XWayland there
  // Whether the compositor lets a focusable window choose its place. weston places XWayland
  // windows by its own rules (only an override-redirect window keeps its position there, and such
  // a window never takes the keyboard, so it could not close on losing it); there the popover can
  // only be kept inside the screen.
  bool placeable = true;
  // No compositor at all: an X11 session (Xvfb with openbox); `kind` is unused.
  bool x11_session = false;
};

std::string case_name(const ::testing::TestParamInfo<CompositorCase>& info) {
  if (info.param.x11_session) return "openbox_X11";
  return std::string(test_support::Compositor::name(info.param.kind)) + (info.param.xwayland ? "_XWayland" : "_Wayland");
}

// The card's background, the colour of most of the popover (the page's light look).
constexpr test_support::Rgb kCard{245, 245, 247};

// The application in a real compositor run headless, 1280 x 800, judged by what the output shows:
// after a click at each corner and at the centre, on the first show after start, on a later one,
// and on the first show after the page was let go and made anew, the popover's card is on the
// screen, whole, next to the click and not over it. On layer-shell compositors (sway, KWin) the
// screenshot is the compositor's own (grim, KWin's ScreenShot2); through XWayland, and in an X11
// session (Xvfb with openbox), the X server's window, where the X server places it, with its own
// pixels. The page is let go differently on an X server of its own and elsewhere: both are shown.
class CompositorPlacementTest : public TrayHostTest, public ::testing::WithParamInterface<CompositorCase> {
 protected:
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 800;

  bool wants_x_server() const override { return GetParam().x11_session; }

  void SetUp() override {
    if (GetParam().x11_session) {
      TrayHostTest::SetUp();
      if (!x_->has_window_manager()) GTEST_SKIP() << "no window manager to place it: " << x_->window_manager_problem();
      return;
    }
    if (auto missing = test_support::Compositor::missing(GetParam().kind, GetParam().xwayland))
      GTEST_SKIP() << *missing << " is not installed";
    // weston 14 (Debian 13), headless, ends with a segmentation fault in its desktop shell, called
    // from its XWayland window manager, as soon as the popover's window is shown (a plain GTK
    // window shown, moved and resized there does not do it): there is nothing left to look at.
    // weston 10 (Debian 12) runs these.
    if (GetParam().kind == test_support::CompositorKind::Weston && GetParam().xwayland) {
      std::string version = run_program({"weston", "--version"}).out;  // "weston 14.0.2"
      while (!version.empty() && version.back() == '\n') version.pop_back();
      if (version.rfind("weston 14.", 0) == 0)
        GTEST_SKIP() << version << "'s desktop shell crashes (SIGSEGV) when the popover is shown through XWayland";
    }
    fs::create_directories(dir_ / "compositor");
    compositor_ = std::make_unique<test_support::Compositor>(GetParam().kind, dir_ / "compositor",
                                                             test_support::CompositorOptions{kWidth, kHeight, GetParam().xwayland});
    // Where the card is drawn is read from the compositor's own screenshots (XWayland's root window
    // for X clients): a compositor that cannot give one cannot show the test anything.
    if (!GetParam().xwayland)
      if (auto why = compositor_->screenshot_unavailable()) GTEST_SKIP() << *why;
    wayland_display_ = compositor_->wayland_display();
    display_ = compositor_->x_display();
    x_authority_ = compositor_->x_authority();
    TrayHostTest::SetUp();
  }
  void TearDown() override {
    TrayHostTest::TearDown();
    compositor_.reset();
  }

  // Where the card is on the output now, or none.
  std::optional<test_support::Box> card() const {
    if (display_.empty()) {
      const auto shot = compositor_->screenshot();
      return shot ? test_support::bounding_box(*shot, kCard, 1) : std::nullopt;
    }
    // Through XWayland: the window where the X server has it, and the card in its own pixels.
    const Placement p = popover_placement();
    if (p.width <= 0) return std::nullopt;
    ProgramOutput found = run_program({"xdotool", "search", "--onlyvisible", "--name", "^Vigilwright$"}, x_client_env());
    if (found.exit_code != 0 || found.out.empty()) return std::nullopt;
    ProgramOutput shot = run_program({"import", "-window", found.out.substr(0, found.out.find('\n')), "-depth", "8", "ppm:-"},
                                     x_client_env(), 30s);
    const auto image = shot.exit_code == 0 ? test_support::parse_ppm(shot.out) : std::nullopt;
    auto box = image ? test_support::bounding_box(*image, kCard, 1) : std::nullopt;
    if (!box) return std::nullopt;
    box->x += p.x;
    box->y += p.y;
    return box;
  }

  static std::string describe(const std::optional<test_support::Box>& box) {
    if (!box) return "no card on the screen";
    return "the card at " + std::to_string(box->x) + "," + std::to_string(box->y) + " " + std::to_string(box->width) +
           "x" + std::to_string(box->height);
  }

  // Whether the card as it is now is what a person expects after a click at (x, y).
  bool shown_by(int x, int y, std::optional<test_support::Box>& seen) const {
    seen = card();
    if (!seen) return false;
    const test_support::Box& b = *seen;
    // Whole: the full width, and taller than the window's first size once the page has set it.
    const bool whole = b.width >= 296 && b.width <= 300 && b.height > 300;
    const bool inside = b.x >= 0 && b.y >= 0 && b.x + b.width <= kWidth && b.y + b.height <= kHeight;
    if (!GetParam().placeable) return whole && inside;
    // Not over the click, and close to it: within a panel's thickness (above or below it, or
    // beside it where it is too tall for either).
    const int dx = x < b.x ? b.x - x : std::max(0, x - (b.x + b.width - 1));
    const int dy = y < b.y ? b.y - y : std::max(0, y - (b.y + b.height - 1));
    const int gap = std::max(dx, dy);
    return whole && inside && !b.contains(x, y) && gap > 0 && gap <= 2 * 64;
  }

  std::unique_ptr<test_support::Compositor> compositor_;
};

TEST_P(CompositorPlacementTest, ThePopoverIsDrawnNextToTheClickOnEveryShow) {
  struct Point {
    const char* where;
    int x, y;
  };
  const Point points[] = {
      {"bottom right", 1260, 790}, {"bottom left", 20, 790}, {"top left", 20, 10},
      {"top right", 1260, 10},     {"centre", 640, 400},
  };
  // The release wait only makes sense with a test build's short delay.
  const bool release_too = VW_POPOVER_RELEASE_SECONDS <= 30;
  for (const Point& point : points) {
    SCOPED_TRACE(point.where);
    fs::remove(log_file());
    // No compositor here has a GPU, where WebKit's compositing mode draws nothing.
    start_app({{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}});
    ASSERT_TRUE(wait_until([&] { return registered().size() == 1; }));
    item_ = "org.kde.StatusNotifierItem-" + std::to_string(app_->pid()) + "-1";
    EXPECT_TRUE(contains(test_support::read_file(log_file()),
                         GetParam().xwayland || GetParam().x11_session ? "the windows are drawn through GdkX11Display"
                                                                       : "the windows are drawn through GdkWaylandDisplay"))
        << test_support::read_file(log_file());

    std::optional<test_support::Box> seen;
    // A left click on the icon shows the popover; one on a shown popover hides it. Each show comes
    // well after the hide before it, past the guard that swallows the click that took the focus.
    const auto show = [&](const char* which) {
      SCOPED_TRACE(which);
      std::this_thread::sleep_for(300ms);
      activate(point.x, point.y);
      EXPECT_TRUE(wait_until([&] { return shown_by(point.x, point.y, seen); }, 60s))
          << describe(seen) << "\n" << test_support::read_file(log_file());
    };
    const auto hide = [&] {
      activate(point.x, point.y);
      EXPECT_TRUE(wait_until([&] { return !card(); }, 60s)) << describe(card());
    };
    show("the first show after start");
    hide();
    show("a later show");
    if (release_too) {
      hide();
      // The page is let go: its web process ends.
      EXPECT_TRUE(wait_until([&] { return test_support::webkit_pids(app_->pid(), "WebKitWebProces").empty(); },
                             std::chrono::seconds(VW_POPOVER_RELEASE_SECONDS) + 60s))
          << ::testing::PrintToString(descendant_names(app_->pid()));
      show("the first show after the page was let go");
    }
    EXPECT_EQ(cli({"quit"}).exit_code, 0);
    EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0)) << app_->how_it_ended();
    if (::testing::Test::HasFailure()) return;
  }
}

TEST_P(CompositorPlacementTest, WithoutAUsablePointItOpensInTheCornerByThePanel) {
  start_app({{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}});
  ASSERT_TRUE(wait_until([&] { return registered().size() == 1; }));
  item_ = "org.kde.StatusNotifierItem-" + std::to_string(app_->pid()) + "-1";
  // What some hosts send when they know no position: no panel is known here, so the top-right
  // corner.
  activate(0, 0);
  std::optional<test_support::Box> seen;
  EXPECT_TRUE(wait_until([&] {
    seen = card();
    if (!seen || seen->width < 296 || seen->height <= 300) return false;
    if (!GetParam().placeable) return seen->x >= 0 && seen->y >= 0 && seen->x + seen->width <= kWidth;
    // The card's one-pixel border is another colour.
    return seen->x + seen->width >= kWidth - 2 && seen->y <= 2;
  }, 60s)) << describe(seen);
  EXPECT_EQ(cli({"quit"}).exit_code, 0);
  EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0)) << app_->how_it_ended();
}

INSTANTIATE_TEST_SUITE_P(Headless, CompositorPlacementTest,
                         ::testing::Values(CompositorCase{test_support::CompositorKind::Sway, false, true, true},
                                           CompositorCase{test_support::CompositorKind::Sway, false},
                                           CompositorCase{test_support::CompositorKind::KWin, false},
                                           CompositorCase{test_support::CompositorKind::Mutter, true},
                                           CompositorCase{test_support::CompositorKind::Weston, true, false}),
                         case_name);

}  // namespace
