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
