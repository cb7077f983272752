// The token and its file.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "files/data_dir.h"
#include "ipc/token.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx with lower-case hexadecimal digits and V one of 8, 9, a, b.
bool is_v4_uuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

TEST(Token, IsAVersionFourUuidInLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string token = ipc::new_token();
    EXPECT_TRUE(is_v4_uuid(token)) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Token, IsWrittenBareToAFileOnlyTheUserCanRead) {
  test_support::ScopedHome home;
  auto token = ipc::create_token();
  ASSERT_TRUE(token) << token.error();
  fs::path file = files::data_dir() / "ctl.token";
  EXPECT_EQ(ipc::token_path(), file);
  EXPECT_EQ(test_support::read_file(file), *token);  // 36 characters, no line end
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(*ipc::read_token(), *token);
}

TEST(Token, EveryStartReplacesTheFileAndTheOldTokenNoLongerMatches) {
  test_support::ScopedHome home;
  auto first = ipc::create_token();
  // A link planted in place of the file is removed, not followed.
  fs::path elsewhere = home.root() / "elsewhere";
  test_support::write_file(elsewhere, "untouched");
  fs::remove(ipc::token_path());
  fs::create_symlink(elsewhere, ipc::token_path());
  auto second = ipc::create_token();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(test_support::read_file(ipc::token_path()), *second);
  EXPECT_FALSE(fs::is_symlink(ipc::token_path()));
  EXPECT_EQ(test_support::read_file(elsewhere), "untouched");
  EXPECT_FALSE(ipc::token_matches(*first, *second));
}

TEST(Token, CreationFailsWhenTheDataFolderCannotBeMade) {
  test_support::ScopedHome home;
  // XDG_CONFIG_HOME is a file: the data folder cannot be created below it.
  fs::path file = home.root() / "file";
  test_support::write_file(file, "");
  test_support::ScopedEnv config("XDG_CONFIG_HOME", file.c_str());
  auto token = ipc::create_token();
  ASSERT_FALSE(token);
  EXPECT_NE(token.error().find("Could not create the folder"), std::string::npos) << token.error();
}

TEST(Token, CreationFailsWhenTheOldFileCannotBeRemoved) {
  test_support::ScopedHome home;
  // A non-empty folder named ctl.token survives the removal, so the exclusive creation fails.
  test_support::write_file(ipc::token_path() / "inside", "");
  auto token = ipc::create_token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "Could not create " + ipc::token_path().string() + ": File exists");
}

TEST(Token, TheChannelWritesItOnlyOnceTheSocketIsOurs) {
  test_support::ScopedHome home;
  auto running = ipc::open_channel();
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(test_support::read_file(ipc::token_path()), running->token);

  // A second channel on the same socket: refused, and the running one's token is left as it was.
  auto second = ipc::open_channel();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("Another instance is already listening"), std::string::npos) << second.error();
  EXPECT_EQ(test_support::read_file(ipc::token_path()), running->token);
}

TEST(Token, AChannelWhoseTokenCannotBeWrittenLeavesNoSocket) {
  test_support::ScopedHome home;
  // A non-empty folder named ctl.token: the token cannot be written once the socket is bound.
  test_support::write_file(ipc::token_path() / "inside", "");
  auto channel = ipc::open_channel();
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error(), "Could not create " + ipc::token_path().string() + ": File exists");
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.runtime() / ipc::socket_name)));
}

TEST(Token, TheClientTrimsWhatItReads) {
  test_support::ScopedHome home;
  auto missing = ipc::read_token();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");

  test_support::write_file(ipc::token_path(), "  \tabc-def\r\n");
  EXPECT_EQ(*ipc::read_token(), "abc-def");

  test_support::write_file(ipc::token_path(), "abc\xFF");
  auto bad = ipc::read_token();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");
}

TEST(Token, MatchesOnlyTheExactBytes) {
  const std::string token = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  struct Case {
    std::string offered;
    bool matches;
  };
  const Case cases[] = {
      {token, true},
      {"1b4e28ba-2fa1-41d2-883f-0016d3cca428", false},  // one character
      {"1B4E28BA-2FA1-41D2-883F-0016D3CCA427", false},  // case
      {token + " ", false},                             // padded
      {" " + token, false},
      {token.substr(0, 35), false},                     // a prefix
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ipc::token_matches(c.offered, token), c.matches) << c.offered;
}

}  // namespace
