/*
 * Checks how the program puts itself on the PATH. `is_on_path` compares PATH entries with a folder
 * as written, ignoring trailing slashes. `is_our_link_target` judges a link target by its file
 * name. `add_to_path` creates, keeps or replaces `~/.local/bin/vigilwright` and refuses to touch
 * anything there that is not its own link. `link_at_startup` does this for the running executable
 * and logs either nothing or one warning. Each `add_to_path` case builds a fresh `Fixture` in its
 * own temporary folder, so no case sees another's files.
 */
#include "cli_link/cli_link.h"

#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using cli_link::LinkChange;
using test_support::read_file;
using test_support::write_file;

// Trailing slashes are stripped on both sides, so "/" and "//" both stand for the root. Inner
// double slashes are not collapsed, which is why "/opt//vw" does not match. Prefixes such as
// "/opt/vwx" or "/opt" never count.
TEST(IsOnPath, EntriesComparedWithoutTrailingSlashes) {
  struct Case {
    const char* folder;
    const char* path;
    bool listed;
  };
  const Case cases[] = {
      {"/opt/vw", "/usr/bin:/opt/vw", true},
      {"/opt/vw", "/opt/vw:/usr/bin", true},
      {"/opt/vw", "/usr/bin:/opt/vw/", true},
      {"/opt/vw", "/opt/vw///", true},
      {"/opt/vw/", "/opt/vw", true},
      {"/opt/vw", "/opt/vwx:/opt:/opt/vw/bin", false},
      {"/opt/vw", "opt/vw:./opt/vw", false},  // entries are compared as written, not resolved
      {"/opt/vw", "/opt//vw", false},
      {"/opt/vw", "", false},
      {"/opt/vw", "::", false},
      {"/", "/usr/bin:/", true},
      {"/", "//", true},
      {"/", "/usr/bin::", false},  // an empty entry (the current folder) is nobody's install folder
  };
  // The streamed text names the failing row, since this loop has no SCOPED_TRACE.
  for (const Case& c : cases)
    EXPECT_EQ(cli_link::is_on_path(c.folder, c.path), c.listed) << c.folder << " in " << c.path;
}

// The bare name and the name with a version suffix are accepted whatever folder they sit in. A
// path ending in a slash has an empty file name and is rejected.
TEST(IsOurLinkTarget, ByTheTargetsFileName) {
  EXPECT_TRUE(cli_link::is_our_link_target("/opt/vigilwright/vigilwright"));
  EXPECT_TRUE(cli_link::is_our_link_target("../build/vigilwright-0.2.0"));
  EXPECT_TRUE(cli_link::is_our_link_target("vigilwright"));
  EXPECT_FALSE(cli_link::is_our_link_target("/opt/vigilwright/run"));
  EXPECT_FALSE(cli_link::is_our_link_target("/usr/bin/python3"));
  EXPECT_FALSE(cli_link::is_our_link_target("/opt/vigilwright/"));
}

namespace {

// The home folder exists but has no `.local` yet. `exe` stands in for an installed program in its
// own folder. `link` is the one path `add_to_path` is expected to create or change.
struct Fixture {
  test_support::TempDir dir;
  fs::path home = dir / "home";
  fs::path exe = dir / "opt/vigilwright/vigilwright";
  fs::path link = home / ".local/bin/vigilwright";
  Fixture() {
    fs::create_directories(home);
    write_file(exe, "#!/bin/sh\n");
    // Gives the script owner read, write and execute permission, as an installed program would
    // have.
    fs::permissions(exe, fs::perms::owner_all);
  }
};

}  // namespace

// Each row prepares the home folder, gives a PATH value, and states either the expected
// `LinkChange` or a piece of the error text. It also states what the link path holds afterwards.
TEST(AddToPath, Cases) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> prepare;
    std::function<std::string(Fixture&)> path_var;
    std::optional<LinkChange> change;  // nullopt: an error
    std::string error_part;             // part of the error text
    // What ~/.local/bin/vigilwright is afterwards: "link:<target>", "file:<content>", "dir", "none".
    std::function<std::string(Fixture&)> after;
  };
  // A PATH without the executable's folder, so `add_to_path` has to act on the link.
  auto no_path = [](Fixture&) { return std::string("/usr/bin:/bin"); };
  // The expected end state when the link should point at `f.exe` by its absolute path.
  auto link_to_exe = [](Fixture& f) { return "link:" + f.exe.string(); };
  const std::vector<Case> cases = {
      {"folder on PATH", [](Fixture&) {}, [](Fixture& f) { return "/usr/bin:" + f.exe.parent_path().string(); },
       LinkChange::AlreadyOnPath, "", [](Fixture&) { return std::string("none"); }},
      {"folder on PATH with a trailing slash", [](Fixture&) {},
       [](Fixture& f) { return f.exe.parent_path().string() + "/:/usr/bin"; }, LinkChange::AlreadyOnPath, "",
       [](Fixture&) { return std::string("none"); }},
      {"no ~/.local/bin yet: created with the link", [](Fixture&) {}, no_path, LinkChange::Created, "", link_to_exe},
      {"empty ~/.local/bin", [](Fixture& f) { fs::create_directories(f.link.parent_path()); }, no_path,
       LinkChange::Created, "", link_to_exe},
      {"link already right",
       [](Fixture& f) {
         fs::create_directories(f.link.parent_path());
         fs::create_symlink(f.exe, f.link);
       },
       no_path, LinkChange::Unchanged, "", link_to_exe},
      {"relative link to the executable is kept as it is",
       [](Fixture& f) {
         fs::create_directories(f.link.parent_path());
         // From `home/.local/bin`, three levels up is the temp folder, so this relative target
         // does reach `f.exe`. The call reports Unchanged and leaves the target relative rather
         // than rewriting it as absolute.
         fs::create_symlink("../../../opt/vigilwright/vigilwright", f.link);
       },
       no_path, LinkChange::Unchanged, "",
       [](Fixture&) { return std::string("link:../../../opt/vigilwright/vigilwright"); }},
      {"stale link of ours to another existing build",
       [](Fixture& f) {
         write_file(f.dir / "old/vigilwright", "old");
         fs::create_directories(f.link.parent_path());
         // The target exists and is a different file, but its name makes it ours, so it is
         // replaced.
         fs::create_symlink(f.dir / "old/vigilwright", f.link);
       },
       no_path, LinkChange::Replaced, "", link_to_exe},
      {"dangling link of ours",
       [](Fixture& f) {
         fs::create_directories(f.link.parent_path());
         // The target does not exist, but its name marks it as ours, so even a dangling link is
         // replaced.
         fs::create_symlink("/nowhere/vigilwright-0.2.0", f.link);
       },
       no_path, LinkChange::Replaced, "", link_to_exe},
      {"foreign link left alone",
       [](Fixture& f) {
         fs::create_directories(f.link.parent_path());
         // A target with another name is an error and the link stays as it was.
         fs::create_symlink("/usr/bin/python3", f.link);
       },
       no_path, std::nullopt, "is a link to /usr/bin/python3, not to vigilwright; left alone",
       [](Fixture&) { return std::string("link:/usr/bin/python3"); }},
      {"regular file left alone", [](Fixture& f) { write_file(f.link, "my own script"); }, no_path, std::nullopt,
       "already exists and is not a link; left alone", [](Fixture&) { return std::string("file:my own script"); }},
      {"folder left alone", [](Fixture& f) { fs::create_directories(f.link); }, no_path, std::nullopt,
       "already exists and is not a link", [](Fixture&) { return std::string("dir"); }},
      {"~/.local is a file", [](Fixture& f) { write_file(f.home / ".local", "x"); }, no_path, std::nullopt,
       "could not create " , [](Fixture&) { return std::string("none"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Fixture per case gives each case its own temporary folder.
    Fixture f;
    c.prepare(f);
    // Home is passed explicitly, so the real home folder of the user running the tests is never
    // touched.
    auto result = cli_link::add_to_path(f.exe, c.path_var(f), f.home);
    if (c.change) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, *c.change);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
    }
    std::string after = "none";
    std::error_code ec;
    // `symlink_status` does not follow the link, so dangling and foreign links are reported as
    // links. This test must come before `is_directory`, which follows links. The error_code
    // overloads keep missing paths, for example when `~/.local` is a file, from throwing, so they
    // end as "none".
    if (fs::is_symlink(fs::symlink_status(f.link, ec)))
      after = "link:" + fs::read_symlink(f.link).string();
    else if (fs::is_directory(f.link, ec))
      after = "dir";
    else if (fs::exists(f.link, ec))
      after = "file:" + read_file(f.link);
    EXPECT_EQ(after, c.after(f));
    // Checked only when the bin folder exists. Any extra entry left there by creating or replacing
    // the link would fail the comparison.
    if (fs::is_directory(f.link.parent_path(), ec)) {
      for (const auto& name : test_support::names_in(f.link.parent_path())) EXPECT_EQ(name, "vigilwright");  // no temp left
    }
  }
}

TEST(AddToPath, ExecutableInsideLocalBinNeedsNoLink) {
  Fixture f;
  write_file(f.link, "the real program");
  // The executable itself sits at the link path and its folder is not on PATH. The call still
  // reports Unchanged and leaves the program's content as it was.
  auto result = cli_link::add_to_path(f.link, "/usr/bin", f.home);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, LinkChange::Unchanged);
  EXPECT_EQ(read_file(f.link), "the real program");
}

TEST(AddToPath, Errors) {
  Fixture f;
  // A bare file name has no parent folder to link to.
  auto no_folder = cli_link::add_to_path("vigilwright", "/usr/bin", f.home);
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), "no install folder");
  // With `std::nullopt` as home and the folder not on PATH, there is nowhere to put the link.
  auto no_home = cli_link::add_to_path(f.exe, "/usr/bin", std::nullopt);
  ASSERT_FALSE(no_home.ok());
  EXPECT_EQ(no_home.error(), "could not find the home folder");
  // Already on PATH needs no home folder.
  auto listed = cli_link::add_to_path(f.exe, f.exe.parent_path().string(), std::nullopt);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, LinkChange::AlreadyOnPath);
}

namespace {

// Runs `work` with the default logger writing "target|level|message" lines into the returned text.
std::string captured_log(const std::function<void()>& work) {
  std::ostringstream log;
  auto previous = spdlog::default_logger();
  // The sink writes into `log`, which lives only for this call. The previous default logger is put
  // back before the text is read and the stream goes out of scope.
  auto capture = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  capture->set_pattern("%n|%l|%v");
  spdlog::set_default_logger(capture);
  work();
  spdlog::set_default_logger(previous);
  return log.str();
}

}  // namespace

// ScopedHome and ScopedEnv point home and PATH at test values for this test only. The PATH leaves
// out the folder of the running test binary, so a link is needed.
TEST(LinkAtStartup, LinksThisExecutableAndLogsNothing) {
  test_support::ScopedHome env;
  test_support::ScopedEnv path("PATH", "/usr/bin:/bin");
  EXPECT_EQ(captured_log(cli_link::link_at_startup), "");
  const fs::path link = env.home() / ".local/bin/vigilwright";
  ASSERT_TRUE(fs::is_symlink(link));
  // The link's target is the resolved path of the running executable.
  EXPECT_EQ(fs::read_symlink(link), fs::read_symlink("/proc/self/exe"));
  // A second start changes nothing.
  EXPECT_EQ(captured_log(cli_link::link_at_startup), "");
  // The no-argument form acts on the same environment. Unchanged shows that the second start left
  // the link as it was.
  auto again = cli_link::add_to_path();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, LinkChange::Unchanged);
}

// A regular file at the link path makes `add_to_path` fail. `link_at_startup` turns that into
// exactly one warning line with the full path, and leaves the file's content alone.
TEST(LinkAtStartup, FailureIsOneWarning) {
  test_support::ScopedHome env;
  test_support::ScopedEnv path("PATH", "/usr/bin:/bin");
  write_file(env.home() / ".local/bin/vigilwright", "someone's script");
  const std::string expected = "vigilwright_lib::cli_link|warning|Could not put vigilwright on the PATH: " +
                               (env.home() / ".local/bin/vigilwright").string() +
                               " already exists and is not a link; left alone\n";
  EXPECT_EQ(captured_log(cli_link::link_at_startup), expected);
  EXPECT_EQ(read_file(env.home() / ".local/bin/vigilwright"), "someone's script");
}

TEST(LinkAtStartup, NothingWhenTheFolderIsOnPath) {
  test_support::ScopedHome env;
  // The running test binary's folder, added to PATH with a trailing slash, still counts as listed.
  // So nothing is created, not even `~/.local`.
  const std::string folder = fs::read_symlink("/proc/self/exe").parent_path().string();
  test_support::ScopedEnv path("PATH", ("/usr/bin:" + folder + "/").c_str());
  EXPECT_EQ(captured_log(cli_link::link_at_startup), "");
  EXPECT_FALSE(fs::exists(env.home() / ".local"));
}
