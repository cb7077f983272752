// The hotkey on KDE Plasma for real: KWin's own Wayland compositor, run headless (its global
// shortcuts service, kglobalaccel, lives in it), Debian's xdg-desktop-portal with KDE's backend, and
// the tray application in that session. What the desktop holds is asked of kglobalaccel itself, and
// a press is what kglobalaccel delivers when the shortcut is invoked.
//
// KWin will not run as root and carries a file capability that an unprivileged uid cannot be given:
// everything here runs as uid 65534 through setpriv (when the test runs as root), and KWin from a
// copy of its binary, which has no capability. Every wait is bounded; nothing is asserted about time.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/dbus_bus.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Environment;
using test_support::Process;
using test_support::ProgramOutput;
using test_support::run_program;
using test_support::wait_until;

const std::string kBinary = VW_BINARY_DIR "/vigilwright";
const std::string kKWin = "/usr/bin/kwin_wayland";
const std::string kFrontend = "/usr/libexec/xdg-desktop-portal";
const std::string kKdeBackend = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";
constexpr unsigned kUnprivileged = 65534;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class KdeShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& needed : {kKWin, kFrontend, kKdeBackend})
      if (access(needed.c_str(), X_OK) != 0) GTEST_SKIP() << needed << " is not installed";
    folders_ = test_support::sandbox_folders(dir_.path());
    fs::create_directories(dir_ / "data");
    // The application's menu entry, as an installed one has: a portal with a host registry ties the
    // caller to its id only when an entry of that name exists, and KDE then names the component of
    // its shortcuts after the id (a portal without one leaves the id empty, and KDE names it after
    // the session's token).
    test_support::write_file(dir_ / "data/applications/brackenfold.vigilwright.desktop",
                             "[Desktop Entry]\nType=Application\nName=Vigilwright\nExec=" + kBinary + "\n");
    fs::copy_file(kKWin, dir_ / "kwin_wayland");  // without the original's file capability
    if (geteuid() == 0) {
      for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
        ASSERT_EQ(chown(entry.path().c_str(), kUnprivileged, kUnprivileged), 0) << entry.path();
      ASSERT_EQ(chown(dir_.path().c_str(), kUnprivileged, kUnprivileged), 0);
    }

    // The session bus of this desktop, which is also the application's system bus here (logind's
    // stand-in is on it), since a bus of another uid would not let it in.
    bus_ = std::make_unique<Process>(as_user({"dbus-daemon", "--session", "--nofork", "--print-address=1"}), base_env(),
                                     dir_ / "bus.out", dir_ / "bus.err");
    ASSERT_TRUE(wait_until([&] { return contains(test_support::read_file(dir_ / "bus.out"), "\n"); }))
        << test_support::read_file(dir_ / "bus.err");
    address_ = test_support::read_file(dir_ / "bus.out");
    address_.erase(address_.find('\n'));

    kwin_ = std::make_unique<Process>(as_user({(dir_ / "kwin_wayland").string(), "--virtual", "--no-lockscreen",
                                               "--socket", "wayland-vw", "--width", "1024", "--height", "768"}),
                                      env(), dir_ / "kwin.out", dir_ / "kwin.err");
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "runtime" / "wayland-vw"); }))
        << test_support::read_file(dir_ / "kwin.err");
    ASSERT_TRUE(wait_until([&] { return call("org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel.allComponents").exit_code == 0; }))
        << test_support::read_file(dir_ / "kwin.err");
    desktops_own_ = components();
    // What the bus starts on demand (the portal's document and permission stores) gets this
    // desktop's environment.
    std::vector<std::string> update = {"dbus-update-activation-environment"};
    for (const auto& [name, value] : env()) update.push_back(name);
    ASSERT_EQ(run_program(as_user(update), env()).exit_code, 0);

    logind_ = std::make_unique<Process>(as_user({"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"}), env(),
                                        dir_ / "logind.out", dir_ / "logind.err");
    ASSERT_TRUE(wait_until([&] { return name_owned("org.freedesktop.login1"); })) << test_support::read_file(dir_ / "logind.err");
    // KDE's backend is started here rather than by the bus, so that it ends with the test.
    backend_ = std::make_unique<Process>(as_user({kKdeBackend}), env(), dir_ / "backend.out", dir_ / "backend.err");
    ASSERT_TRUE(wait_until([&] { return name_owned("org.freedesktop.impl.portal.desktop.kde"); }))
        << test_support::read_file(dir_ / "backend.err");
    frontend_ = std::make_unique<Process>(as_user({kFrontend, "--replace"}), env(), dir_ / "portal.out", dir_ / "portal.err");
    ASSERT_TRUE(wait_until([&] { return name_owned("org.freedesktop.portal.Desktop"); }))
        << test_support::read_file(dir_ / "portal.err");
  }

  void TearDown() override {
    app_.reset();
    frontend_.reset();
    backend_.reset();
    logind_.reset();
    kwin_.reset();
    bus_.reset();
  }

  std::vector<std::string> as_user(std::vector<std::string> argv) const {
    std::vector<std::string> full = {"setpriv", "--pdeathsig", "TERM"};
    if (geteuid() == 0) {
      for (const std::string& flag : {"--reuid=" + std::to_string(kUnprivileged), "--regid=" + std::to_string(kUnprivileged),
                                      std::string("--clear-groups")})
        full.push_back(flag);
    }
    full.push_back("--");
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }

  Environment base_env() const {
    Environment all = folders_;
    all.insert(all.end(), {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"XDG_DATA_HOME", (dir_ / "data").string()}});
    return all;
  }
  Environment env() const {
    Environment all = base_env();
    all.insert(all.end(), {{"DBUS_SESSION_BUS_ADDRESS", address_},
                           {"DBUS_SYSTEM_BUS_ADDRESS", address_},
                           {"XDG_CURRENT_DESKTOP", "KDE"},
                           {"WAYLAND_DISPLAY", "wayland-vw"},
                           // KDE's portal backend needs no window for shortcuts.
                           {"QT_QPA_PLATFORM", "offscreen"},
                           {"NO_AT_BRIDGE", "1"}});
    return all;
  }

  ProgramOutput call(const std::string& destination, const std::string& path, const std::string& method,
                     const std::vector<std::string>& arguments = {}) const {
    std::vector<std::string> argv = {"dbus-send", "--session", "--print-reply", "--dest=" + destination, path, method};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(as_user(argv), env());
  }
  bool name_owned(const std::string& name) const {
    return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", {"string:" + name})
        .out.find("boolean true") != std::string::npos;
  }
  ProgramOutput cli(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {kBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(as_user(argv), env(), 20s);
  }
  // The object paths of the components kglobalaccel holds, one a line.
  std::vector<std::string> components() const {
    std::vector<std::string> paths;
    const std::string listed = call("org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel.allComponents").out;
    const std::string key = "object path \"";
    for (std::size_t at = listed.find(key); at != std::string::npos; at = listed.find(key, at + 1)) {
      const std::size_t from = at + key.size();
      paths.push_back(listed.substr(from, listed.find('"', from) - from));
    }
    return paths;
  }
  // The components that are not the desktop's own (KWin's, the keyboard layout's, ...).
  std::vector<std::string> others() const {
    std::vector<std::string> found;
    for (const std::string& path : components())
      if (std::find(desktops_own_.begin(), desktops_own_.end(), path) == desktops_own_.end()) found.push_back(path);
    return found;
  }
  // The component the application's shortcuts are in, once kglobalaccel has one; empty until then.
  std::string our_component() const {
    const auto found = others();
    return found.size() == 1 ? found.front() : std::string();
  }
  // The name kglobalaccel knows a component by, which a change in KDE's settings is addressed to.
  std::string unique_name(const std::string& component) const {
    const std::string out = call("org.kde.kglobalaccel", component, "org.freedesktop.DBus.Properties.Get",
                                 {"string:org.kde.kglobalaccel.Component", "string:uniqueName"})
                                .out;
    const std::size_t at = out.find("string \"");
    return at == std::string::npos ? "" : out.substr(at + 8, out.find('"', at + 8) - at - 8);
  }
  // Whether `vigilwright settings` shows `keys` as the hotkey, held by the desktop: what the person
  // is shown once the desktop has answered (until then, and while it holds none, "not bound").
  bool shown_bound(const std::string& keys) const {
    const std::string shown = cli({"settings"}).out;
    return contains(shown, keys) && !contains(shown, "not bound");
  }
  fs::path log_file() const { return dir_ / "state" / "brackenfold.vigilwright" / "logs" / "vigilwright.log"; }

  test_support::TempDir dir_;
  Environment folders_;
  std::string address_;
  std::unique_ptr<Process> bus_;
  std::unique_ptr<Process> kwin_;
  std::unique_ptr<Process> logind_;
  std::unique_ptr<Process> backend_;
  std::unique_ptr<Process> frontend_;
  std::unique_ptr<Process> app_;
  std::vector<std::string> desktops_own_;
};

TEST_F(KdeShortcutsTest, TheDesktopHoldsTheShortcutAndItsInvocationToggles) {
  app_ = std::make_unique<Process>(as_user({kBinary}), env(), dir_ / "app.out", dir_ / "app.err");
  // kglobalaccel has the application's component, with the shortcut and the keys asked for.
  std::string component;
  ASSERT_TRUE(wait_until([&] { return !(component = our_component()).empty(); }, 60s))
      << ::testing::PrintToString(components()) << test_support::read_file(dir_ / "app.err")
      << test_support::read_file(dir_ / "portal.err");
  EXPECT_TRUE(wait_until([&] {
    return contains(call("org.kde.kglobalaccel", component, "org.kde.kglobalaccel.Component.shortcutNames").out,
                    "string \"toggle\"");
  }));
  ASSERT_TRUE(wait_until([&] { return cli({"status"}).out == "Off\n"; })) << test_support::read_file(dir_ / "app.err");
  EXPECT_TRUE(wait_until([&] { return shown_bound("Ctrl+Alt+C"); })) << cli({"settings"}).out;

  // Invoking it, as kglobalaccel does for the keys, turns the session on: logind's stand-in holds
  // the application's lock.
  ASSERT_EQ(call("org.kde.kglobalaccel", component, "org.kde.kglobalaccel.Component.invokeShortcut", {"string:toggle"})
                .exit_code,
            0);
  EXPECT_TRUE(wait_until([&] { return cli({"status"}).out.rfind("On ", 0) == 0; })) << cli({"status"}).out;
  EXPECT_TRUE(wait_until([&] {
    return contains(call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager.ListInhibitors").out,
                    "Vigilwright");
  }));
  ASSERT_EQ(call("org.kde.kglobalaccel", component, "org.kde.kglobalaccel.Component.invokeShortcut", {"string:toggle"})
                .exit_code,
            0);
  EXPECT_TRUE(wait_until([&] { return cli({"status"}).out == "Off\n"; })) << cli({"status"}).out;

  // Plasma (5.27 and 6.3) binds nothing new through BindShortcuts (it opens its shortcut settings
  // instead) and keeps the keys it holds: setting other keys says so, and the settings keep showing those.
  const ProgramOutput set = cli({"set", "hotkey", "Ctrl+Alt+K"});
  EXPECT_EQ(set.exit_code, 1) << set.out;
  EXPECT_TRUE(contains(cli({"settings", "--json"}).out, "\"hotkey\":\"Ctrl+Alt+C\""));
  ASSERT_EQ(call("org.kde.kglobalaccel", component, "org.kde.kglobalaccel.Component.invokeShortcut", {"string:toggle"})
                .exit_code,
            0);
  EXPECT_TRUE(wait_until([&] { return cli({"status"}).out.rfind("On ", 0) == 0; })) << cli({"status"}).out;

  EXPECT_EQ(cli({"quit"}).exit_code, 0);
  EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0)) << app_->how_it_ended() << test_support::read_file(dir_ / "app.err");
}

// The keys changed in KDE's settings while the application was not running are what the next
// start finds and adopts, without a BindShortcuts (which on Plasma 5.27 opens System Settings at
// every start) and without a second component.
TEST_F(KdeShortcutsTest, AKeyChangedAtTheDesktopMeanwhileIsAdoptedAtTheNextStartWithoutABind) {
  app_ = std::make_unique<Process>(as_user({kBinary}), env(), dir_ / "app.out", dir_ / "app.err");
  // Up first by `status`, for the reason given at the second start below.
  ASSERT_TRUE(wait_until([&] { return cli({"status"}).out == "Off\n"; }, 60s)) << test_support::read_file(log_file());
  ASSERT_TRUE(wait_until([&] { return shown_bound("Ctrl+Alt+C"); }, 60s)) << cli({"settings"}).out;
  const std::string component = our_component();
  const std::string name = unique_name(component);
  ASSERT_FALSE(name.empty()) << ::testing::PrintToString(components());
  EXPECT_EQ(cli({"quit"}).exit_code, 0);
  EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0)) << app_->how_it_ended();

  // In KDE's settings, meanwhile: Ctrl+Alt+K (Qt's Ctrl | Alt | Key_K).
  const ProgramOutput changed = call("org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel.setForeignShortcut",
                                     {"array:string:" + name + ",toggle," + name + ",Turn Vigilwright on or off", "array:int32:" + std::to_string(0x0C00004B)});
  ASSERT_EQ(changed.exit_code, 0) << changed.out;

  // Every BindShortcuts on the bus, as the bus carries it.
  Process monitor(as_user({"dbus-monitor", "--session", "type='method_call',member='BindShortcuts'"}), env(),
                  dir_ / "monitor.out", dir_ / "monitor.err");
  ASSERT_TRUE(wait_until([&] { return contains(test_support::read_file(dir_ / "monitor.out"), "NameAcquired"); }))
      << test_support::read_file(dir_ / "monitor.err");
  fs::remove(log_file());
  app_ = std::make_unique<Process>(as_user({kBinary}), env(), dir_ / "app2.out", dir_ / "app2.err");
  // `status` first, which never starts the application itself: `settings` would start one of its
  // own while this one is still on its way.
  ASSERT_TRUE(wait_until([&] { return cli({"status"}).out == "Off\n"; }, 60s)) << test_support::read_file(log_file());
  ASSERT_TRUE(wait_until([&] { return contains(cli({"settings", "--json"}).out, "\"hotkey\":\"Ctrl+Alt+K\""); }, 60s))
      << test_support::read_file(log_file());
  EXPECT_TRUE(wait_until([&] { return shown_bound("Ctrl+Alt+K"); })) << cli({"settings"}).out;
  EXPECT_FALSE(contains(test_support::read_file(dir_ / "monitor.out"), "member=BindShortcuts"))
      << test_support::read_file(dir_ / "monitor.out");
  // One component of ours, the same, which the keys toggle.
  EXPECT_EQ(others(), std::vector<std::string>{component}) << ::testing::PrintToString(components());
  ASSERT_EQ(call("org.kde.kglobalaccel", component, "org.kde.kglobalaccel.Component.invokeShortcut", {"string:toggle"})
                .exit_code,
            0);
  EXPECT_TRUE(wait_until([&] { return cli({"status"}).out.rfind("On ", 0) == 0; })) << cli({"status"}).out;
  EXPECT_EQ(cli({"quit"}).exit_code, 0);
  EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0))
      << app_->how_it_ended() << test_support::read_file(dir_ / "app2.err") << test_support::read_file(log_file());
}

}  // namespace
