// `cmake --install` of this build into temporary prefixes, checked file by file, and the installed
// program started as a person would start it from the menu: on a private X server with a window
// manager, a private session bus with a tray host and a private system bus with logind's stand-in,
// in fresh home and XDG folders. Every wait is bounded and nothing is asserted about time.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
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
using test_support::ProgramOutput;
using test_support::read_file;
using test_support::run_program;
using test_support::wait_until;

const std::string kAppId = "brackenfold.vigilwright";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Installs this build into `prefix`, stripped when `strip` (as a Release build is always installed);
// cmake's output on failure.
::testing::AssertionResult install_into(const fs::path& prefix, bool strip = false) {
  std::vector<std::string> argv = {VW_CMAKE_COMMAND, "--install", VW_BINARY_DIR, "--prefix", prefix.string()};
  if (strip) argv.push_back("--strip");
  ProgramOutput out = run_program(argv, {}, 120s);
  if (out.exit_code == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "cmake --install failed: " << out.out;
}

// The value of `key` in the [Desktop Entry] group of an entry's text.
std::string entry_value(const std::string& text, const std::string& key) {
  const std::string start = "\n" + key + "=";
  const auto at = ("\n" + text).find(start);
  if (at == std::string::npos) return "";
  const auto begin = at + start.size() - 1;
  return text.substr(begin, text.find('\n', begin) - begin);
}

// Width and height from a PNG file's header; 0 x 0 when it is not a PNG.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& file) {
  const std::string bytes = read_file(file);
  if (bytes.size() < 24 || bytes.substr(0, 8) != "\x89PNG\r\n\x1a\n") return {0, 0};
  const auto be32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  return {be32(16), be32(20)};
}

TEST(Install, PutsTheProgramItsMenuEntryIconsAndReadmeUnderThePrefix) {
  // A prefix with a blank exercises the Exec line's quoting.
  struct Case {
    std::string folder;
    std::string exec;  // the Exec value, with @ for the prefix
  };
  const Case cases[] = {{"usr", "@/bin/vigilwright"}, {"my apps", "\"@/bin/vigilwright\""}};
  test_support::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path prefix = dir / c.folder;
    ASSERT_TRUE(install_into(prefix));

    const fs::path program = prefix / "bin" / "vigilwright";
    struct stat info {};
    ASSERT_EQ(stat(program.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) && (info.st_mode & S_IXOTH));
    ProgramOutput version = run_program({program.string(), "--version"}, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "vigilwright 0.3.0\n");

    const fs::path entry = prefix / "share" / "applications" / (kAppId + ".desktop");
    ProgramOutput valid = run_program({"desktop-file-validate", entry.string()});
    EXPECT_EQ(valid.exit_code, 0) << valid.out;
    EXPECT_EQ(valid.out, "");
    const std::string text = read_file(entry);
    std::string exec = c.exec;
    exec.replace(exec.find('@'), 1, prefix.string());
    EXPECT_EQ(entry_value(text, "Exec"), exec);
    EXPECT_EQ(entry_value(text, "Icon"), kAppId);
    EXPECT_EQ(entry_value(text, "Name"), "Vigilwright");

    for (const std::uint32_t size : {16u, 24u, 32u, 48u, 64u, 128u, 256u}) {
      const std::string folder = std::to_string(size) + "x" + std::to_string(size);
      const fs::path icon = prefix / "share/icons/hicolor" / folder / "apps" / (kAppId + ".png");
      EXPECT_EQ(png_size(icon), std::make_pair(size, size)) << icon;
    }
    EXPECT_TRUE(contains(read_file(prefix / "share/icons/hicolor/scalable/apps" / (kAppId + ".svg")), "<svg"));

    // The manual page says what the installed program's help says: each subcommand is a term.
    const std::string page = read_file(prefix / "share/man/man1/vigilwright.1");
    EXPECT_EQ(page.rfind(".TH VIGILWRIGHT 1 ", 0), 0u) << page;
    EXPECT_TRUE(contains(page, "\n.SH SYNOPSIS\n")) << page;
    const std::string help = run_program({program.string(), "help"}).out;
    const auto commands = help.find("\nSubcommands\n");
    ASSERT_NE(commands, std::string::npos) << help;
    std::size_t terms = 0;
    for (auto at = help.find('\n', commands + 1) + 1; at < help.size() && help.compare(at, 2, "  ") == 0;
         at = help.find('\n', at) + 1) {
      const std::string line = help.substr(at, help.find('\n', at) - at);
      std::string term = line.substr(2, line.find("   ") - 2);
      for (auto dash = term.find('-'); dash != std::string::npos; dash = term.find('-', dash + 2))
        term.replace(dash, 1, "\\-");
      EXPECT_TRUE(contains(page, "\n.B " + term + "\n")) << term << "\n" << page;
      ++terms;
    }
    EXPECT_GE(terms, 10u) << help;

    // What software centres read: valid, and naming the menu entry installed beside it.
    const std::string metainfo = read_file(prefix / "share/metainfo" / (kAppId + ".metainfo.xml"));
    EXPECT_TRUE(contains(metainfo, "<launchable type=\"desktop-id\">" + kAppId + ".desktop</launchable>"));
    EXPECT_TRUE(contains(metainfo, "<release version=\"0.3.0\""));
    if (c.folder == "usr") {
      // (The component keeps the program's application id, which AppStream would rather see as a
      // reversed domain; debian/ and scripts/package say why it stays.)
      ProgramOutput tree = run_program(
          {"appstreamcli", "validate-tree", "--no-net", "--override=cid-desktopapp-is-not-rdns=info", dir.path().string()},
          {}, 60s);
      EXPECT_EQ(tree.exit_code, 0) << tree.out;
    }
    EXPECT_EQ(read_file(prefix / "share/doc/vigilwright/README.md"), read_file(fs::path(VW_SOURCE_DIR) / "README.md"));
    // The pages the README links to, beside it as in the source tree.
    for (const char* page : {"docs/desktops.md", "docs/development.md"})
      EXPECT_EQ(read_file(prefix / "share/doc/vigilwright" / page), read_file(fs::path(VW_SOURCE_DIR) / page)) << page;
  }
}

// ---- The installed program, running ---------------------------------------------------------------

// Installed stripped, as a person's Release install is: the program must still find and load the
// tray module it carries.
class InstalledApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install_into(prefix(), true));
    folders_ = test_support::sandbox_folders(dir_.path());
    fs::create_directories(dir_ / "x");
    x_ = std::make_unique<test_support::XServer>(dir_ / "x");
    session_.start_dbusmock({"--template", "notification_daemon"}, "org.freedesktop.Notifications");
    system_.start_logind_mock();
    watcher_ = std::make_unique<test_support::Process>(
        std::vector<std::string>{"/usr/bin/python3", VW_SOURCE_DIR "/tests/shell/sni_watcher.py"}, env(),
        dir_ / "watcher.out", dir_ / "watcher.err");
    ASSERT_TRUE(session_.wait_for_name("org.kde.StatusNotifierWatcher")) << read_file(dir_ / "watcher.err");
  }
  void TearDown() override {
    app_.reset();
    // A program the desktop's launcher started is not our child: stopped here should a test end
    // before it quit.
    if (launched_ > 0 && kill(launched_, 0) == 0) kill(launched_, SIGTERM);
    watcher_.reset();
  }

  // The tray items that the tray host lists, each as "<sender>/<service>".
  std::vector<std::string> tray_items() const {
    ProgramOutput reply = session_.call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                        "org.freedesktop.DBus.Properties.Get",
                                        {"string:org.kde.StatusNotifierWatcher", "string:RegisteredStatusNotifierItems"});
    return reply.exit_code == 0 ? test_support::reply_strings(reply.out) : std::vector<std::string>{};
  }

  fs::path prefix() const { return dir_ / "prefix"; }
  fs::path program() const { return prefix() / "bin" / "vigilwright"; }

  // The installed bin folder is not on this PATH, as after a first install into a new prefix.
  Environment env() const {
    Environment all = folders_;
    all.insert(all.end(), {{"PATH", "/usr/bin:/bin"},
                           {"LANG", "C.UTF-8"},
                           {"DISPLAY", x_->display()},
                           {"DBUS_SESSION_BUS_ADDRESS", session_.address()},
                           {"DBUS_SYSTEM_BUS_ADDRESS", system_.address()},
                           {"NO_AT_BRIDGE", "1"}});
    return all;
  }

  ProgramOutput cli(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env(), 20s);
  }

  test_support::TempDir dir_;
  Environment folders_;
  std::unique_ptr<test_support::XServer> x_;
  test_support::PrivateBus session_;
  test_support::PrivateBus system_;
  std::unique_ptr<test_support::Process> watcher_;
  std::unique_ptr<test_support::Process> app_;
  pid_t launched_ = -1;
};

TEST_F(InstalledApp, StartsAnswersAndPointsItsLoginEntryAndLinkAtTheInstalledProgram) {
  app_ = std::make_unique<test_support::Process>(std::vector<std::string>{program().string()}, env(),
                                                 dir_ / "app.out", dir_ / "app.err");
  // Without a running application `status` answers "Off (app not running)"; wait for the app's own.
  ASSERT_TRUE(wait_until([&] { return app_->poll_exit() || cli({"status"}).out == "Off\n"; }))
      << read_file(dir_ / "app.err");
  ASSERT_FALSE(app_->poll_exit()) << read_file(dir_ / "app.err");

  // The PATH link: made at start-up, since the installed folder is not on PATH.
  const fs::path link = dir_ / "home" / ".local" / "bin" / "vigilwright";
  ASSERT_TRUE(wait_until([&] { return fs::is_symlink(link); })) << read_file(dir_ / "app.out");
  EXPECT_EQ(fs::read_symlink(link), program());

  // Start at login names the installed program.
  ASSERT_EQ(cli({"set", "login", "on"}).exit_code, 0);
  const std::string autostart = read_file(dir_ / "config" / "autostart" / (kAppId + ".desktop"));
  EXPECT_EQ(entry_value(autostart, "Exec"), program().string()) << autostart;

  // The popover, opened from the tray, carries the application icon.
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(app_->pid()) + "-1";
  ASSERT_TRUE(session_.wait_for_name(item));
  ProgramOutput activated =
      session_.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", {"int32:640", "int32:790"});
  ASSERT_EQ(activated.exit_code, 0) << activated.out;
  std::string window;
  ASSERT_TRUE(wait_until([&] {
    ProgramOutput found =
        run_program({"xdotool", "search", "--onlyvisible", "--name", "^Vigilwright$"}, {{"DISPLAY", x_->display()}});
    window = found.out.substr(0, found.out.find('\n'));
    return found.exit_code == 0 && !window.empty();
  }));
  ProgramOutput icon = run_program({"xprop", "-id", window, "_NET_WM_ICON"}, {{"DISPLAY", x_->display()}});
  // GTK publishes the images up to 128 pixels (it leaves the 256-pixel one out of the property).
  for (const char* size : {"Icon (32 x 32)", "Icon (128 x 128)"}) {
    EXPECT_TRUE(contains(icon.out, size)) << size << " in " << icon.out.substr(0, 200);
  }

  EXPECT_EQ(cli({"quit"}).exit_code, 0);
  EXPECT_EQ(app_->wait_exit(20s), std::optional<int>(0));
}

TEST_F(InstalledApp, StartsFromItsMenuEntryAsTheDesktopLaunchesIt) {
  ProgramOutput sections = run_program({"readelf", "-S", "-W", program().string()});
  ASSERT_EQ(sections.exit_code, 0) << sections.out;
  for (const char* section : {".symtab", ".debug_info"}) EXPECT_FALSE(contains(sections.out, section)) << section;

  // GLib's launcher reads the entry's Exec= as the application menu does and starts what it names.
  const fs::path entry = prefix() / "share" / "applications" / (kAppId + ".desktop");
  test_support::Process launcher({"/usr/bin/gio", "launch", entry.string()}, env(), dir_ / "app.out",
                                 dir_ / "app.err");
  ASSERT_EQ(launcher.wait_exit(20s), std::optional<int>(0)) << read_file(dir_ / "app.err");

  // The tray host lists the application's item, whose name carries the process id.
  std::vector<std::string> items;
  ASSERT_TRUE(wait_until([&] { return !(items = tray_items()).empty(); })) << read_file(dir_ / "app.err");
  ASSERT_EQ(items.size(), 1u);
  const std::string prefix_of_name = "/org.kde.StatusNotifierItem-";
  const auto at = items[0].find(prefix_of_name);
  ASSERT_NE(at, std::string::npos) << items[0];
  launched_ = std::stoi(items[0].substr(at + prefix_of_name.size()));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(launched_) + "/exe"), program());
  EXPECT_EQ(cli({"status"}).out, "Off\n");

  EXPECT_EQ(cli({"quit"}).exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return tray_items().empty(); })) << read_file(dir_ / "app.err");
}

}  // namespace
