#include "files/data_dir.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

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

// A new private file is only ever new: an existing file or a link at the name is refused and left
// as it was.
TEST(NewPrivateFile, IsMadeForThisUserOnlyAndNeverOverAnythingThere) {
  TempDir dir;
  const fs::path made = dir / "made";
  EXPECT_FALSE(files::write_new_private_file(made, "bytes").has_value());
  EXPECT_EQ(test_support::read_file(made), "bytes");
  struct stat info {};
  ASSERT_EQ(stat(made.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const fs::path target = dir / "target";
  test_support::write_file(target, "theirs");
  fs::create_symlink(target, dir / "link");
  for (const fs::path& taken : {made, dir / "link"}) {
    SCOPED_TRACE(taken.string());
    const auto failure = files::write_new_private_file(taken, "ours");
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(failure->created);
    EXPECT_EQ(failure->error, std::error_code(EEXIST, std::generic_category()));
  }
  EXPECT_EQ(test_support::read_file(made), "bytes");
  EXPECT_EQ(test_support::read_file(target), "theirs");
}

// Every guarantee but the flush to disk holds alike with and without it.
class WriteFileAtomically : public ::testing::TestWithParam<files::Durability> {
 protected:
  std::error_code write(const fs::path& path, std::string_view bytes, unsigned mode = 0600) {
    return files::write_file_atomically(path, bytes, mode, GetParam());
  }
  // The names in the folder: a leftover temporary file would show here.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir.path())) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }
  TempDir dir;
};

TEST_P(WriteFileAtomically, ReplacesWholeKeepsModeAndLinksAndLeavesNothingBehind) {
  const fs::path file = dir / "usage.json";
  ASSERT_FALSE(write(file, "first, and longer than the second", 0640));
  EXPECT_EQ(test_support::read_file(file), "first, and longer than the second");
  EXPECT_EQ(mode_of(file), 0640u);

  chmod(file.c_str(), 0604);
  ASSERT_FALSE(write(file, "second"));
  EXPECT_EQ(test_support::read_file(file), "second");
  EXPECT_EQ(mode_of(file), 0604u) << "a replaced file keeps its permissions";

  // A link stays a link; its target gets the new content.
  fs::create_symlink("usage.json", dir / "link.json");
  ASSERT_FALSE(write(dir / "link.json", "third"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(test_support::read_file(file), "third");
  EXPECT_EQ(names(), (std::vector<std::string>{"link.json", "usage.json"}));
}

TEST_P(WriteFileAtomically, AFailureLeavesTheOldContentAndNoTemporaryFile) {
  const fs::path file = dir / "settings.json";
  ASSERT_FALSE(write(file, "old"));
  // A folder where the file is: the rename cannot replace it.
  fs::create_directory(dir / "taken");
  EXPECT_TRUE(write(dir / "taken", "new"));
  EXPECT_TRUE(write(dir / "missing" / "file", "new"));
  EXPECT_EQ(test_support::read_file(file), "old");
  EXPECT_EQ(names(), (std::vector<std::string>{"settings.json", "taken"}));
  EXPECT_TRUE(fs::is_empty(dir / "taken"));
}

// A link to something that is not a regular file is refused, and nothing is made or replaced where
// it points. (A FIFO in a folder of its own stands in for a device: on the old behaviour a link to
// /dev/zero had a temporary file made in /dev and renamed over the device.)
TEST_P(WriteFileAtomically, ALinkToAnythingButARegularFileIsRefusedAndItsTargetLeftAlone) {
  fs::create_directory(dir / "devices");
  ASSERT_EQ(::mkfifo((dir / "devices" / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "devices" / "folder");
  for (const char* target : {"fifo", "folder"}) {
    SCOPED_TRACE(target);
    const fs::path link = dir / "settings.json";
    fs::remove(link);
    fs::create_symlink(dir / "devices" / target, link);
    const std::error_code error = write(link, "{}");
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message(), "the link's target is not a regular file");
    EXPECT_TRUE(fs::is_symlink(link));
  }
  EXPECT_TRUE(fs::is_fifo(dir / "devices" / "fifo"));
  EXPECT_TRUE(fs::is_empty(dir / "devices" / "folder"));
  std::vector<std::string> in_devices;
  for (const auto& entry : fs::directory_iterator(dir / "devices")) in_devices.push_back(entry.path().filename().string());
  std::sort(in_devices.begin(), in_devices.end());
  EXPECT_EQ(in_devices, (std::vector<std::string>{"fifo", "folder"}));

  // A name the link points to that is still free is created, as before.
  fs::remove(dir / "settings.json");
  fs::create_symlink(dir / "devices" / "new.json", dir / "settings.json");
  ASSERT_FALSE(write(dir / "settings.json", "{}"));
  EXPECT_EQ(test_support::read_file(dir / "devices" / "new.json"), "{}");
}

INSTANTIATE_TEST_SUITE_P(BothDurabilities, WriteFileAtomically,
                         ::testing::Values(files::Durability::Synced, files::Durability::Unsynced),
                         [](const auto& info) { return info.param == files::Durability::Synced ? "Synced" : "Unsynced"; });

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
