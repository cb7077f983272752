/*
 * Checks the Start at login entry from every side: where the entry file goes under the XDG config
 * folder, how an executable path is quoted for the Exec line, what enable, disable and set_enabled
 * write or remove, when an existing entry counts as enabled, and how failures are worded. Later
 * cases plant FIFOs, device links, folders and oversized files where the entry belongs and check
 * that reading never hangs. The last case hands a written entry to GLib's own launcher to show
 * that the session would start exactly the program, with no arguments.
 */
#include "app/autostart.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/deadline.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::ScopedHome;
using test_support::TempDir;
using test_support::write_file;

// File name that every expected entry path below ends in.
const std::string kName = "brackenfold.vigilwright.desktop";

TEST(AutostartFile, FollowsXdgConfigHome) {
  ScopedHome home;
  EXPECT_EQ(app::autostart_file(), home.config() / "autostart" / kName);
  {
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
    EXPECT_EQ(app::autostart_file(), home.home() / ".config" / "autostart" / kName);
  }
  {
    // With the variable unset, the same default under the home folder applies as for a relative
    // value.
    ScopedEnv unset("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(app::autostart_file(), home.home() / ".config" / "autostart" / kName);
  }
}

// A plain path stays bare; a space, quote, tab, apostrophe or shell sign wraps it in double
// quotes. Inside the quotes, $, ", ` and backslash get a backslash, and the file's string escaping
// then doubles every backslash: $ becomes \\$ in the file, one backslash becomes four. A tab is
// written as \t. A % is doubled to %% and needs no quotes.
TEST(DesktopExec, QuotesAndEscapesByTheDesktopEntryRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/vigilwright", "/usr/bin/vigilwright"},
      {"/opt/My App/vigilwright", "\"/opt/My App/vigilwright\""},
      {"/opt/a$b/x", "\"/opt/a\\\\$b/x\""},
      {"/opt/a\"b/x", "\"/opt/a\\\\\"b/x\""},
      {"/opt/a`b/x", "\"/opt/a\\\\`b/x\""},
      {"/opt/a\\b/x", "\"/opt/a\\\\\\\\b/x\""},  // a backslash is four in the file
      {"/opt/100%/x", "/opt/100%%/x"},
      {"/opt/it's/x", "\"/opt/it's/x\""},
      {"/opt/a\tb/x", "\"/opt/a\\tb/x\""},
      {"/opt/a;b&c|d/x", "\"/opt/a;b&c|d/x\""},
  };
  for (const auto& [path, exec] : cases) EXPECT_EQ(app::desktop_exec_argument(path), exec) << path;
}

// Round trip of one entry: enable writes the fixed text below, a stale entry is overwritten whole,
// and disable deletes the file.
TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  TempDir dir;
  const fs::path file = dir / "config" / "autostart" / kName;
  const app::Autostart autostart(file, "/usr/bin/vigilwright");
  EXPECT_FALSE(autostart.is_enabled());

  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_TRUE(autostart.is_enabled());
  EXPECT_EQ(read_file(file),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Vigilwright\n"
            "Comment=Keep your computer awake from the menu bar or the terminal\n"
            "Exec=/usr/bin/vigilwright\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");

  // Enabling again replaces the entry whole and leaves nothing else in the folder.
  write_file(file, "[Desktop Entry]\nExec=/old/path\nHidden=true\n");
  // The stale entry carries Hidden=true, so it reads as not enabled even though the file exists.
  EXPECT_FALSE(autostart.is_enabled());
  ASSERT_TRUE(autostart.set_enabled(true).ok());
  EXPECT_TRUE(autostart.is_enabled());
  EXPECT_NE(read_file(file).find("Exec=/usr/bin/vigilwright\n"), std::string::npos);
  // Exactly one item in the autostart folder: replacing the entry leaves no side file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(autostart.set_enabled(false).ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_TRUE(autostart.disable().ok()) << "nothing to remove is no failure";
}

// is_enabled reads only the [Desktop Entry] group. Hidden=true (spaces around = allowed) or
// X-GNOME-Autostart-enabled=false switch it off; the same key in an action group or in a comment
// line does not.
TEST(Autostart, EntriesSwitchedOffInsideAreNotEnabled) {
  TempDir dir;
  const fs::path file = dir / kName;
  const app::Autostart autostart(file, "/usr/bin/vigilwright");
  const std::pair<std::string, bool> cases[] = {
      {"[Desktop Entry]\nExec=x\n", true},
      {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=x\nHidden = true\n", false},
      {"[Desktop Entry]\nExec=x\nHidden=false\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=x\n[Desktop Action new]\nHidden=true\n", true},
      {"# Hidden=true\n[Desktop Entry]\nExec=x\n", true},
  };
  for (const auto& [text, enabled] : cases) {
    write_file(file, text);
    EXPECT_EQ(autostart.is_enabled(), enabled) << text;
  }
}

TEST(Autostart, FailuresNameTheEntryAndTheReason) {
  TempDir dir;
  // The autostart folder's place holds a file: nothing can be written below it.
  write_file(dir / "config" / "autostart", "not a folder");
  const app::Autostart blocked(dir / "config" / "autostart" / kName, "/usr/bin/vigilwright");
  EXPECT_FALSE(blocked.is_enabled());
  auto enabled = blocked.set_enabled(true);
  ASSERT_FALSE(enabled.ok());
  // The message starts with the fixed prefix and the path of the file that blocks the folder, and
  // may carry a reason after it.
  EXPECT_EQ(enabled.error().rfind("Could not change Start at login: " + (dir / "config" / "autostart").string(), 0), 0u)
      << enabled.error();
  EXPECT_TRUE(blocked.disable().ok()) << "an entry that cannot exist is not registered";

  // A folder where the entry belongs is not ours to remove.
  fs::create_directories(dir / "odd" / kName / "inside");
  const app::Autostart folder(dir / "odd" / kName, "/usr/bin/vigilwright");
  EXPECT_FALSE(folder.is_enabled());
  // Disabling refuses to delete a folder at the entry's path and reports it as not a file; the
  // folder's content stays.
  auto disabled = folder.set_enabled(false);
  ASSERT_FALSE(disabled.ok());
  EXPECT_EQ(disabled.error(), "Could not change Start at login: " + (dir / "odd" / kName).string() + ": not a file");
  EXPECT_TRUE(fs::is_directory(dir / "odd" / kName / "inside"));

  // Without a home folder there is no entry.
  const app::Autostart nowhere(std::nullopt, "/usr/bin/vigilwright");
  EXPECT_FALSE(nowhere.is_enabled());
  // With no entry path, enable fails, while disable and is_enabled both treat the state as off.
  EXPECT_FALSE(nowhere.enable().ok());
  EXPECT_TRUE(nowhere.disable().ok());
}

// Whatever is planted where the entry belongs, reading it answers at once ("not enabled"), and
// switching Start at login on either replaces it or says why it cannot.
TEST(Autostart, APlantedEntryReadsAsNotEnabledWithoutHanging) {
  // enable_works says whether set_enabled(true) can replace what was planted: a FIFO and an
  // oversized regular file are replaced, while links and a folder make it fail with a message
  // naming the entry.
  struct Case {
    const char* name;
    std::function<void(const fs::path& entry, const fs::path& elsewhere)> plant;
    bool enable_works;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& entry, const fs::path&) { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); }, true},
      {"a link to /dev/zero", [](const fs::path& entry, const fs::path&) { fs::create_symlink("/dev/zero", entry); },
       false},
      {"a link to a FIFO",
       [](const fs::path& entry, const fs::path& elsewhere) {
         ASSERT_EQ(::mkfifo(elsewhere.c_str(), 0600), 0);
         fs::create_symlink(elsewhere, entry);
       },
       false},
      {"a folder", [](const fs::path& entry, const fs::path&) { fs::create_directory(entry); }, false},
      {"an oversized entry",
       [](const fs::path& entry, const fs::path&) {
         // The valid entry text followed by kMaxAutostartEntryBytes filler bytes is over the size
         // limit, so it reads as not enabled although it starts like a good entry.
         write_file(entry, app::autostart_entry_text("/usr/bin/vigilwright") +
                               std::string(app::kMaxAutostartEntryBytes, '#'));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so one planted object cannot affect the next.
    TempDir dir;
    const fs::path entry = dir / "autostart" / kName;
    fs::create_directories(entry.parent_path());
    // The second path lies outside the autostart folder; the link-to-FIFO case puts its FIFO
    // there.
    c.plant(entry, dir / "elsewhere");
    const app::Autostart autostart(entry, "/usr/bin/vigilwright");
    // Before any change every planted object reads as not enabled; a plain read of a FIFO without
    // a writer, or of /dev/zero, would block or never end.
    EXPECT_FALSE(test_support::without_hanging(c.name, [&] { return autostart.is_enabled(); }));
    auto enabled = autostart.set_enabled(true);
    EXPECT_EQ(enabled.ok(), c.enable_works) << (enabled.ok() ? "" : enabled.error());
    // After the attempt, the entry reads as enabled exactly when enabling succeeded.
    EXPECT_EQ(test_support::without_hanging(c.name, [&] { return autostart.is_enabled(); }), c.enable_works);
    if (enabled.ok()) {
      EXPECT_EQ(read_file(entry), app::autostart_entry_text("/usr/bin/vigilwright"));
    } else {
      EXPECT_EQ(enabled.error().rfind("Could not change Start at login: " + entry.string() + ": ", 0), 0u)
          << enabled.error();
    }
  }
  // Confirms that /dev/zero is still a character device after the link cases.
  EXPECT_TRUE(fs::is_character_file("/dev/zero"));
}

TEST(Autostart, ForThisProgramUsesTheUsersFolderAndThisExecutable) {
  ScopedHome home;
  // The entry path comes from the config folder that ScopedHome sets, and the executable from
  // /proc/self/exe.
  const auto autostart = app::Autostart::for_this_program();
  EXPECT_EQ(autostart.entry_file(), home.config() / "autostart" / kName);
  ASSERT_TRUE(autostart.enable().ok());
  // The Exec line must hold this executable's resolved path, quoted by the same rules as
  // desktop_exec_argument.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(read_file(home.config() / "autostart" / kName).find("\nExec=" + app::desktop_exec_argument(self) + "\n"),
            std::string::npos);
}

// The desktop's own launcher (GLib's GDesktopAppInfo, which session managers use for autostart
// entries) must start exactly our executable, however odd its path, with no argument.
TEST(Autostart, TheDesktopLauncherStartsTheProgramFromTheEntry) {
  // The folder name gathers a double quote, $HOME, backticks, a backslash, an apostrophe and
  // parentheses, and the program name has a space, so GLib finds the program only if every escape
  // in the Exec line is right.
  TempDir dir;
  // No "%" here: it is written as "%%" (see DesktopExec), which GLib expands only when launching,
  // after it has looked for the program under the unexpanded name.
  const fs::path folder = dir / "odd \"dir\" $HOME `x` \\ it's (1)";
  fs::create_directories(folder);
  const fs::path program = folder / "vigil wright";
  const fs::path marker = dir / "started";
  // A shell script writes its argument count and $0 to a .tmp file and then renames it, so the
  // marker appears only when complete and the wait below never reads half a file.
  write_file(program, "#!/bin/sh\nprintf '%s\\n%s\\n' \"$#\" \"$0\" > '" + marker.string() + ".tmp'\nmv '" +
                          marker.string() + ".tmp' '" + marker.string() + "'\n");
  // Owner read, write and execute, so the launcher can run the script.
  fs::permissions(program, fs::perms::owner_all);
  const fs::path entry = dir / "autostart" / kName;
  ASSERT_TRUE(app::Autostart(entry, program.string()).enable().ok());

  // python3 with GObject introspection loads the entry through Gio.DesktopAppInfo and launches it
  // with no files; exit status 3 means the entry could not be loaded or launched.
  const std::string launch =
      "/usr/bin/python3 -c \"import sys, gi; gi.require_version('Gio', '2.0'); from gi.repository import Gio; "
      "info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1]); "
      "sys.exit(0 if info is not None and info.launch([], None) else 3)\" '" + entry.string() + "'";
  const int status = std::system(launch.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "GLib could not launch the entry";
  // The launch returns before the program has run; polling every 50 ms for up to 200 rounds allows
  // 10 seconds.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(marker)) << "the program was not started";
  // Zero arguments and $0 equal to the program path: the Exec line named exactly this file and
  // added nothing.
  EXPECT_EQ(read_file(marker), "0\n" + program.string() + "\n");
}

}  // namespace
