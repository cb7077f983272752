#include "files/data_dir.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

TEST(DataDir, FollowsXdgConfigHomeThenHome) {
  TempDir dir;
  std::string config = (dir / "config").string();
  std::string home = (dir / "home").string();
  ScopedEnv home_env("HOME", home.c_str());
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str());
    EXPECT_EQ(files::data_dir(), dir / "config" / "brackenfold.vigilwright");
  }
  for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/config"}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", unusable);
    EXPECT_EQ(files::data_dir(), dir / "home" / ".config" / "brackenfold.vigilwright");
  }
  EXPECT_FALSE(fs::exists(dir / "home")) << "computing the folder creates nothing";
  EXPECT_FALSE(fs::exists(dir / "config"));
}

TEST(DataDir, WithoutHomeUsesThePasswordDatabase) {
  passwd* entry = getpwuid(getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') GTEST_SKIP() << "no home entry";
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(files::data_dir(), fs::path(entry->pw_dir) / ".config" / "brackenfold.vigilwright");
}

TEST(CreateFolders, MakesPrivateFoldersAndRefusesAFileOnTheWay) {
  TempDir dir;
  fs::path target = dir / "a" / "b" / "c";
  EXPECT_FALSE(files::create_folders(target));
  EXPECT_TRUE(fs::is_directory(target));
  struct stat info {};
  ASSERT_EQ(stat((dir / "a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(files::create_folders(target)) << "existing folders are no failure";

  test_support::write_file(dir / "file", "x");
  EXPECT_EQ(files::create_folders(dir / "file"), std::error_code(ENOTDIR, std::generic_category()));
  EXPECT_TRUE(files::create_folders(dir / "file" / "below"));
}

}  // namespace

namespace {

TEST(InterruptedWrites, OnlyOurOwnTemporaryFilesAreRemoved) {
  enum class Kind { File, Link, Folder };
  struct Entry {
    const char* name;
    Kind kind;
    bool removed;
  };
  const Entry entries[] = {
      {".settings.json.Ab3xQ9", Kind::File, true},
      {".usage.json.000000", Kind::File, true},
      {".updates.json.zZzZzZ", Kind::File, true},
      {".settings.json.invalid.Q1w2E3", Kind::File, true},
      {"settings.json", Kind::File, false},             // the files themselves
      {"usage.json", Kind::File, false},
      {".settings.json.Ab3xQ", Kind::File, false},      // five characters: not mkostemp's
      {".settings.json.Ab3xQ99", Kind::File, false},    // seven
      {".settings.json.Ab3-Q9", Kind::File, false},     // not a letter or digit
      {"settings.json.Ab3xQ9", Kind::File, false},      // no leading dot
      {".ctl.token.Ab3xQ9", Kind::File, false},         // not written that way
      {".notes.json.Ab3xQ9", Kind::File, false},        // not ours
      {".usage.json.L1nk00", Kind::Link, false},        // a link, never followed
      {".updates.json.F0ld3r", Kind::Folder, false},
  };
  test_support::TempDir dir;
  const fs::path folder = dir / "data";
  const fs::path outside = dir / "outside.json";
  test_support::write_file(outside, "someone else's");
  fs::create_directories(folder);
  for (const Entry& entry : entries) {
    switch (entry.kind) {
      case Kind::File: test_support::write_file(folder / entry.name, "half"); break;
      case Kind::Link: fs::create_symlink(outside, folder / entry.name); break;
      case Kind::Folder: fs::create_directories(folder / entry.name / "inside"); break;
    }
  }

  std::size_t expected = 0;
  for (const Entry& entry : entries) expected += entry.removed ? 1 : 0;
  EXPECT_EQ(files::remove_interrupted_writes(folder), expected);
  for (const Entry& entry : entries)
    EXPECT_EQ(fs::exists(fs::symlink_status(folder / entry.name)), !entry.removed) << entry.name;
  EXPECT_EQ(test_support::read_file(outside), "someone else's");
  EXPECT_TRUE(fs::exists(folder / ".updates.json.F0ld3r" / "inside"));

  // Nothing left to do the second time; a missing folder or a link in its place is no error.
  EXPECT_EQ(files::remove_interrupted_writes(folder), 0u);
  EXPECT_EQ(files::remove_interrupted_writes(dir / "missing"), 0u);
  fs::create_symlink(folder, dir / "linked");
  test_support::write_file(folder / ".usage.json.Ab3xQ9", "half");
  EXPECT_EQ(files::remove_interrupted_writes(dir / "linked"), 0u) << "a linked folder is not ours to clean";
  EXPECT_TRUE(fs::exists(folder / ".usage.json.Ab3xQ9"));
}

}  // namespace
