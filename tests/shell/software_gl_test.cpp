#include "shell/software_gl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using shell::software_gl::kThreadsValue;
using shell::software_gl::kThreadsVariable;

std::optional<std::string> in_environment() {
  const char* value = std::getenv(kThreadsVariable);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// What a program started through the launch context finds.
std::optional<std::string> for_others() {
  GAppLaunchContext* context = shell::software_gl::launch_context_for_others();
  char** environment = g_app_launch_context_get_environment(context);
  const char* value = g_environ_getenv(environment, kThreadsVariable);
  std::optional<std::string> found = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  g_strfreev(environment);
  g_object_unref(context);
  return found;
}

// One test, in this order: the flag that says the value is ours is set once for the process.
TEST(SoftwareGlTest, OwnProcessesDrawOnOneThreadUnlessThePersonChoseAndOthersGetTheirOwnValue) {
  const std::optional<std::string> before = in_environment();

  // The person's own number stays, for the application and for what it opens alike.
  ASSERT_EQ(::setenv(kThreadsVariable, "3", 1), 0);
  shell::software_gl::use_drawing_thread_only();
  EXPECT_EQ(in_environment(), "3");
  EXPECT_EQ(for_others(), "3");

  // None chosen: the application's processes get ours, and what it opens for the person gets none.
  ASSERT_EQ(::unsetenv(kThreadsVariable), 0);
  shell::software_gl::use_drawing_thread_only();
  EXPECT_EQ(in_environment(), kThreadsValue);
  EXPECT_EQ(for_others(), std::nullopt);

  if (before) {
    ::setenv(kThreadsVariable, before->c_str(), 1);
  } else {
    ::unsetenv(kThreadsVariable);
  }
}

}  // namespace
