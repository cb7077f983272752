// The bounded reader against what can be found in place of a data file.
#include "files/read_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using files::Links;
using files::ReadError;
using test_support::TempDir;

namespace {

// Sized so the cap case can sit at exactly 16 bytes and one over at 17.
constexpr std::size_t kCap = 16;

TEST(ReadRegularFile, ReadsRegularFilesAndRefusesEverythingElse) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;  // puts something at the path
    Links links;
    std::optional<std::string> content;          // the text read, or none for a refusal
    // Cases that succeed leave this at Other, and the loop never reads it for them.
    ReadError::Kind kind = ReadError::Kind::Other;
    // Matched with find, so any part of the sentence is enough; the empty string is never checked
    // because those cases succeed.
    std::string message;                         // a part of the refusal's sentence
  };
  const auto file = [](std::string text) {
    return [text](const fs::path& path) { test_support::write_file(path, text); };
  };
  const auto link_to = [](fs::path target) {
    return [target](const fs::path& path) { fs::create_symlink(target, path); };
  };
  const auto fifo = [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
  // With Links::Follow, the type is judged on the link's target. The refusal names the path that
  // was asked for, "data.json", and not the target. A dangling link reports Missing, the same as
  // an empty path.
  const Case cases[] = {
      {"a normal file", file("{\"a\":1}\n"), Links::Refuse, "{\"a\":1}\n", ReadError::Kind::Other, ""},
      {"an empty file", file(""), Links::Refuse, "", ReadError::Kind::Other, ""},
      {"exactly the cap", file(std::string(kCap, 'x')), Links::Refuse, std::string(kCap, 'x'),
       ReadError::Kind::Other, ""},
      {"one byte over the cap", file(std::string(kCap + 1, 'x')), Links::Follow, std::nullopt,
       ReadError::Kind::Other, "is larger than 16 bytes"},
      {"nothing there", [](const fs::path&) {}, Links::Follow, std::nullopt, ReadError::Kind::Missing,
       "No such file or directory"},
      {"a FIFO", fifo, Links::Follow, std::nullopt, ReadError::Kind::Other, "data.json is a FIFO, not a regular file"},
      {"a folder", [](const fs::path& path) { fs::create_directory(path); }, Links::Follow, std::nullopt,
       ReadError::Kind::Other, "data.json is a folder, not a regular file"},
      {"a link to /dev/zero", link_to("/dev/zero"), Links::Follow, std::nullopt, ReadError::Kind::Other,
       "data.json is a character device, not a regular file"},
      {"a link to /dev/zero, links refused", link_to("/dev/zero"), Links::Refuse, std::nullopt,
       ReadError::Kind::Other, "is a symbolic link"},
      {"a dangling link", link_to("/nonexistent/target"), Links::Follow, std::nullopt, ReadError::Kind::Missing,
       "No such file or directory"},
  };
  // A fresh TempDir per case, so each case plants on an empty path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "data.json";
    c.plant(path);
    auto read = files::read_regular_file(path, kCap, c.links);
    if (c.content) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, *c.content);
      continue;
    }
    // The streamed *read is evaluated only when the assertion fails, which is exactly when read
    // holds a value.
    ASSERT_FALSE(read) << *read;
    EXPECT_EQ(read.error().kind, c.kind);
    EXPECT_NE(read.error().message.find(c.message), std::string::npos) << read.error().message;
  }
}

// A sysfs attribute says its size is a whole page and then reads short: the reader takes what the
// read gives, up to the end, without asking for the size it was told.
TEST(ReadRegularFile, ReadsASysfsAttributeThatReadsShorterThanItsSize) {
  const fs::path attribute = "/sys/devices/system/cpu/online";
  struct stat info {};
  // Skips rather than fails where sysfs is absent. Its st_size, taken here, is the size the read
  // is expected to fall short of.
  if (::stat(attribute.c_str(), &info) != 0) GTEST_SKIP() << "no sysfs here";
  // A cap far above the attribute's real length, so only the short read is exercised.
  auto read = files::read_regular_file(attribute, 64 * 1024);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_FALSE(read->empty());
  EXPECT_LT(read->size(), static_cast<std::size_t>(info.st_size));
  EXPECT_EQ(read->back(), '\n');
  // No zero padding up to the reported size.
  EXPECT_EQ(read->find('\0'), std::string::npos);
}

TEST(ReadRegularFile, FollowsALinkToARegularFileOnlyWhenAsked) {
  TempDir dir;
  test_support::write_file(dir / "kept-elsewhere.json", "{}");
  fs::create_symlink(dir / "kept-elsewhere.json", dir / "settings.json");
  auto followed = files::read_regular_file(dir / "settings.json", kCap, Links::Follow);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(*followed, "{}");
  auto refused = files::read_regular_file(dir / "settings.json", kCap, Links::Refuse);
  ASSERT_FALSE(refused);
  // An exact match: the message is the full path followed by the fixed wording.
  EXPECT_EQ(refused.error().message, (dir / "settings.json").string() + " is a symbolic link, not a regular file");
}

}  // namespace
