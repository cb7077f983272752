#include "shell/process_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace
