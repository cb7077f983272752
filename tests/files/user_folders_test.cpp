#include "files/user_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::ScopedEnv;

namespace {

TEST(UserFolders, RelativeOrMissingHomeFallsBackToThePasswordDatabase) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "not/absolute"}) {
    SCOPED_TRACE(value ? value : "(unset)");
    ScopedEnv home("HOME", value);
    auto found = files::home_folder();
    ASSERT_TRUE(found.has_value());  // the test user has an entry with an absolute home
    EXPECT_TRUE(found->is_absolute());
  }
}

// Each XDG folder: its variable when absolute, else its place under the home folder. A relative or
// empty value is ignored, as the XDG rules say.
TEST(UserFolders, XdgFoldersFollowTheirVariableThenTheHomeFolder) {
  ScopedEnv home("HOME", "/home/someone");
  struct Case {
    const char* variable;
    std::optional<fs::path> (*folder)();
    std::optional<fs::path> under_home;
  };
  const Case cases[] = {
      {"XDG_CONFIG_HOME", files::config_home, fs::path("/home/someone/.config")},
      {"XDG_STATE_HOME", files::state_home, fs::path("/home/someone/.local/state")},
      {"XDG_RUNTIME_DIR", files::runtime_folder, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    {
      ScopedEnv set(c.variable, "/elsewhere/folder");
      EXPECT_EQ(c.folder(), fs::path("/elsewhere/folder"));
    }
    for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/folder"}) {
      ScopedEnv set(c.variable, unusable);
      EXPECT_EQ(c.folder(), c.under_home);
    }
  }
}

}  // namespace
