#include "desktop_base/process_environment.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gio/gdesktopappinfo.h>

#include "ipc/socket.h"
#include "support/deadline.h"
#include "support/temp_dir.h"

namespace {

using shell::process_environment::Variable;

std::optional<std::string> in_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// What a program started through the launch context finds.
std::optional<std::string> for_others(const std::string& name) {
  GAppLaunchContext* context = shell::process_environment::launch_context_for_others();
  char** environment = g_app_launch_context_get_environment(context);
  const char* value = g_environ_getenv(environment, name.c_str());
  std::optional<std::string> found = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  g_strfreev(environment);
  g_object_unref(context);
  return found;
}

TEST(ProcessEnvironmentTest, EveryVariableHasAValueAndTheRenderDeviceIsANodeOrNothing) {
  const std::vector<Variable> variables = shell::process_environment::variables();
  ASSERT_FALSE(variables.empty());
  for (const Variable& variable : variables) {
    SCOPED_TRACE(variable.name);
    EXPECT_FALSE(variable.value.empty());
    if (variable.name == "WEBKIT_WEB_RENDER_DEVICE_FILE") {
      EXPECT_TRUE(variable.value == "/dev/null" || variable.value.starts_with("/dev/dri/renderD")) << variable.value;
    }
  }
}

// One test, in this order: which values are ours is remembered for the process.
TEST(ProcessEnvironmentTest, OwnProcessesGetTheValuesUnlessThePersonChoseAndOthersGetTheirOwnEnvironment) {
  const std::vector<Variable> variables = shell::process_environment::variables();
  std::vector<std::optional<std::string>> before;
  for (const Variable& variable : variables) before.push_back(in_environment(variable.name));

  // The person's own values stay, for the application and for what it opens alike.
  for (const Variable& variable : variables) ASSERT_EQ(::setenv(variable.name.c_str(), "person's", 1), 0);
  shell::process_environment::prepare();
  for (const Variable& variable : variables) {
    SCOPED_TRACE(variable.name);
    EXPECT_EQ(in_environment(variable.name), "person's");
    EXPECT_EQ(for_others(variable.name), "person's");
  }

  // None chosen: the application's processes get ours, and what it opens for the person gets none.
  for (const Variable& variable : variables) ASSERT_EQ(::unsetenv(variable.name.c_str()), 0);
  shell::process_environment::prepare();
  for (const Variable& variable : variables) {
    SCOPED_TRACE(variable.name);
    EXPECT_EQ(in_environment(variable.name), variable.value);
    EXPECT_EQ(for_others(variable.name), std::nullopt);
  }

  for (std::size_t i = 0; i < variables.size(); ++i) {
    if (before[i]) {
      ::setenv(variables[i].name.c_str(), before[i]->c_str(), 1);
    } else {
      ::unsetenv(variables[i].name.c_str());
    }
  }
}

// A program that GLib starts on its own road, with no step of ours in the child, still starts with
// the session's limit of open descriptors, not with the one the application raised for its channel.
TEST(ProcessEnvironmentTest, AProgramStartedThroughTheContextGetsTheSessionsOpenFileLimit) {
  rlimit started{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &started), 0);
  // The limit that sessions give, below the hard one, as the application meets it.
  rlimit before = started;
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max > 1024) before.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  ipc::raise_open_file_limit();
  rlimit raised{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
  if (raised.rlim_cur == before.rlim_cur) GTEST_SKIP() << "the soft limit is the hard limit already";

  // The program waits for a go before it reads its limit, so the verdict does not depend on who
  // runs first.
  test_support::TempDir dir;
  const std::filesystem::path go = dir.path() / "go";
  const std::filesystem::path seen = dir.path() / "limits";
  const std::string script = "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done; grep 'Max open files' "
                             "/proc/self/limits > '" + seen.string() + ".part' && mv '" + seen.string() + ".part' '" +
                             seen.string() + "'";
  GKeyFile* entry = g_key_file_new();
  g_key_file_set_string(entry, "Desktop Entry", "Type", "Application");
  g_key_file_set_string(entry, "Desktop Entry", "Name", "Limit probe");
  gchar* quoted = g_shell_quote(script.c_str());
  g_key_file_set_string(entry, "Desktop Entry", "Exec", (std::string("/bin/sh -c ") + quoted).c_str());
  g_free(quoted);
  GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(entry);
  g_key_file_unref(entry);
  ASSERT_NE(info, nullptr);

  GAppLaunchContext* context = shell::process_environment::launch_context_for_others();
  GError* error = nullptr;
  const bool launched = g_app_info_launch_uris(G_APP_INFO(info), nullptr, context, &error) != FALSE;
  g_object_unref(context);
  g_object_unref(info);
  ASSERT_TRUE(launched) << (error != nullptr ? error->message : "");
  test_support::write_file(go, "");
  ASSERT_TRUE(test_support::wait_until([&] { return std::filesystem::exists(seen); })) << "the program did not run";
  const std::string line = test_support::read_file(seen);
  const std::string label = "Max open files";
  ASSERT_EQ(line.rfind(label, 0), 0u) << line;
  EXPECT_EQ(std::strtoull(line.c_str() + label.size(), nullptr, 10), static_cast<unsigned long long>(before.rlim_cur))
      << line;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &started), 0);
}

}  // namespace
