// Replacing the executable with a new build and relaunching it, on a stand-in executable in a
// fixture folder (the test binary itself is never replaced), and a real exec in a child process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "download_test_files.h"
#include "support/temp_dir.h"
#include "updater/installer.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::names_in;
using test_support::TempDir;
using test_support::write_file;

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(exe_, "\x7f" "ELF old build");
    fs::permissions(exe_, fs::perms(0700));
  }
  TempDir dir_;
  fs::path exe_ = dir_ / "bin" / "vigilwright";
};

TEST_F(InstallerTest, TheNewBuildTakesThePlaceOfTheOldInOneStep) {
  // A process that has the old file open (as a running program has) keeps reading the old build.
  std::ifstream running(exe_);
  updater::ExecutableInstaller installer(exe_);
  auto replaced = installer.replace(*update_test::file_holding("\x7f" "ELF new build"));
  ASSERT_TRUE(replaced.ok()) << replaced.error();

  EXPECT_EQ(read_file(exe_), "\x7f" "ELF new build");
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(names_in(exe_.parent_path()), std::vector<std::string>{"vigilwright"});  // no temporary left
  std::string old((std::istreambuf_iterator<char>(running)), std::istreambuf_iterator<char>());
  EXPECT_EQ(old, "\x7f" "ELF old build");
}

TEST_F(InstallerTest, WhatIsNotAProgramIsNotInstalled) {
  updater::ExecutableInstaller installer(exe_);
  auto replaced = installer.replace(*update_test::file_holding("PK\x03\x04 an archive"));
  ASSERT_FALSE(replaced.ok());
  EXPECT_NE(replaced.error().find("not a program"), std::string::npos) << replaced.error();
  EXPECT_EQ(read_file(exe_), "\x7f" "ELF old build");
  EXPECT_EQ(names_in(exe_.parent_path()), std::vector<std::string>{"vigilwright"});
}

TEST_F(InstallerTest, AFolderThatCannotBeWrittenFailsWithTheSystemsReason) {
  // A file where the folder is expected: no temporary file can be made beside the executable.
  write_file(dir_ / "blocker", "a file, not a folder");
  updater::ExecutableInstaller installer(dir_ / "blocker" / "vigilwright");
  auto replaced = installer.replace(*update_test::file_holding("\x7f" "ELF new build"));
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), "Could not write the update into " + (dir_ / "blocker").string() + ": Not a directory");
  EXPECT_EQ(read_file(dir_ / "blocker"), "a file, not a folder");
}

TEST_F(InstallerTest, RelaunchStartsTheReplacedExecutable) {
  std::vector<fs::path> launched;
  updater::ExecutableInstaller installer(exe_, [&](const fs::path& program) -> Result<void> {
    launched.push_back(program);
    return success();
  });
  ASSERT_TRUE(installer.relaunch().ok());
  EXPECT_EQ(launched, std::vector<fs::path>{exe_});

  updater::ExecutableInstaller failing(exe_, [](const fs::path&) -> Result<void> { return fail("no start"); });
  auto relaunched = failing.relaunch();
  ASSERT_FALSE(relaunched.ok());
  EXPECT_EQ(relaunched.error(), "no start");
}

TEST(RunningExecutable, IsThisProcesssProgram) {
  auto exe = updater::running_executable();
  ASSERT_TRUE(exe.ok()) << exe.error();
  EXPECT_EQ(*exe, fs::canonical("/proc/self/exe"));
}

// The relaunch as the program does it: in a child that holds the single-instance lock through a
// descriptor that is NOT close-on-exec (the worst case), exec_program starts a script standing in
// for the new build. The script must find the lock free and get no arguments.
TEST(ExecProgram, TheNewImageGetsNoArgumentsAndNoLockOfTheOld) {
  TempDir dir;
  const fs::path lock = dir / "brackenfold.vigilwright.lock";
  const fs::path out = dir / "out";
  const fs::path script = dir / "vigilwright";
  write_file(script, "#!/bin/sh\nflock -n -E 42 \"$VW_TEST_LOCK\" true\necho \"$? $#\" > \"$VW_TEST_OUT\"\n");
  fs::permissions(script, fs::perms(0755));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);  // deliberately inheritable
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(90);
    ::setenv("VW_TEST_LOCK", lock.c_str(), 1);
    ::setenv("VW_TEST_OUT", out.c_str(), 1);
    auto started = updater::exec_program(script);
    ::_exit(started.ok() ? 91 : 92);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(out), "0 0\n");  // the lock was free, and no argument was passed
}

TEST(ExecProgram, AProgramThatCannotStartIsAnError) {
  TempDir dir;
  auto started = updater::exec_program(dir / "missing");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Could not start the new version " + (dir / "missing").string() + ": No such file or directory");
}

}  // namespace
