/*
 * Tests a helper that writes given bytes as one named file inside a new folder under a parent,
 * names the folder from a prefix plus a suffix, and gives it mode 0700. The removal helper takes
 * the folder away with the file and does nothing when both are already gone. The "anywhere"
 * variant tries each parent in order, keeps the first that works, and otherwise joins one "in
 * <parent>: " reason per parent. The parent list keeps only absolute values and drops repeats:
 * TMPDIR=/tmp adds nothing after /tmp.
 */
#include "files/private_copy.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

// Compared below as a std::string built from the iterator range, so the zero bytes are compared
// too rather than ending the string.
const std::vector<unsigned char> kBytes{0x7f, 'E', 'L', 'F', 0, 1, 2, 3};

// Uses lstat so a link is reported as itself; masking with 07777 drops the file-type bits. On
// failure the zeroed struct yields 0, which fails the caller's comparison.
mode_t permissions(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(PrivateCopy, IsOneFileInANewFolderOnlyThisUserEntersAndGoesWithIt) {
  TempDir parent;
  auto copy = files::make_private_copy(parent.path(), "vigilwright-test", "module.so", kBytes);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->folder.parent_path(), parent.path());
  EXPECT_TRUE(copy->folder.filename().string().starts_with("vigilwright-test-"));
  EXPECT_EQ(copy->file, copy->folder / "module.so");
  EXPECT_EQ(permissions(copy->folder), 0700u);
  // symlink_status keeps a link to a regular file from passing.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy->file)));
  EXPECT_EQ(test_support::read_file(copy->file), std::string(kBytes.begin(), kBytes.end()));

  // Two copies never share a folder.
  auto second = files::make_private_copy(parent.path(), "vigilwright-test", "module.so", kBytes);
  ASSERT_TRUE(second);
  EXPECT_NE(second->folder, copy->folder);

  files::remove_private_copy(*copy);
  files::remove_private_copy(*second);
  // Empty only if each removal took its folder too, not just the file.
  EXPECT_TRUE(fs::is_empty(parent.path()));
  files::remove_private_copy(*copy);  // gone already: nothing happens
}

TEST(PrivateCopy, TakesTheFirstParentThatWorksAndNamesEveryOneThatRefused) {
  TempDir dir;
  const fs::path missing = dir / "missing";
  const fs::path good = dir / "good";
  fs::create_directory(good);

  auto copy = files::make_private_copy_anywhere("vigilwright-test", "module.so", kBytes, {missing, good});
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->folder.parent_path(), good);
  files::remove_private_copy(*copy);

  // The "also" folder is never created, so every parent is refused.
  auto refused = files::make_private_copy_anywhere("vigilwright-test", "module.so", kBytes, {missing, dir / "also"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("in " + missing.string() + ": "), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("in " + (dir / "also").string() + ": "), std::string::npos) << refused.error();
  // A refused parent is not created by the attempt.
  EXPECT_FALSE(fs::exists(missing));
}

TEST(PrivateCopy, ParentsAreTheRuntimeFolderThenTheTemporaryFolder) {
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    ScopedEnv temporary("TMPDIR", "/var/tmp");
    EXPECT_EQ(files::private_copy_parents(), (std::vector<fs::path>{"/run/user/1000", "/var/tmp", "/tmp"}));
  }
  {
    // Relative folders would depend on the working folder: they are skipped.
    ScopedEnv runtime("XDG_RUNTIME_DIR", "run");
    ScopedEnv temporary("TMPDIR", "/tmp");
    EXPECT_EQ(files::private_copy_parents(), (std::vector<fs::path>{"/tmp"}));
  }
}

}  // namespace
