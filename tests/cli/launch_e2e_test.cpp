// Launching the application: this same executable, detached in a session of its own, in the root
// folder, its standard streams on the null device but for standard error, which reports to the
// launcher until the application lets go of it, nothing else inherited, the environment passed on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runner.h"
#include "support/deadline.h"

namespace {

TEST(Launch, StartsItselfDetachedWithNothingInherited) {
  cli_test::Sandbox sandbox;
  const auto report_path = sandbox.work() / "report";
  cli_test::Options options;
  options.argv = {VW_LAUNCH_PROBE, "launch"};
  options.env = cli_test::with(sandbox.environment(),
                               {{"VW_PROBE_OUT", report_path.string()}, {"VW_PROBE_MARK", "inherited"}});
  options.extra_fd = 9;          // the caller's own descriptor must not reach the long-lived application
  options.cwd = sandbox.work();  // nor its folder
  const auto launcher = cli_test::run(options, std::chrono::seconds(90));
  ASSERT_EQ(launcher.exit_code, 0) << launcher.err;
  // Nothing of what the copy wrote after letting go of the channel reached the launcher.
  EXPECT_EQ(launcher.out, "ended 0: \n");

  test_support::wait_until([&] { return std::filesystem::exists(report_path); }, std::chrono::seconds(10));
  ASSERT_TRUE(std::filesystem::exists(report_path)) << "the launched copy did not start";
  EXPECT_EQ(test_support::read_file(report_path),
            "args=0\n"
            "session_leader=yes\n"
            "cwd=/\n"
            "stderr=socket\n"
            "report_channel=yes\n"
            "fd 0 /dev/null\n"
            "fd 1 /dev/null\n"
            "fd 2 /dev/null\n"
            "fd 3 socket\n"
            "mark=inherited\n");
}

TEST(Launch, AnApplicationThatEndsBeforeAnsweringIsHeardAtOnce) {
  cli_test::Sandbox sandbox;
  cli_test::Options options;
  options.argv = {VW_LAUNCH_PROBE, "launch"};
  options.env = cli_test::with(sandbox.environment(), {{"VW_PROBE_FAIL", "no room for a tray here"}});
  const auto launcher = cli_test::run(options, std::chrono::seconds(90));
  ASSERT_EQ(launcher.exit_code, 0) << launcher.err;
  EXPECT_EQ(launcher.out, "ended 1: no room for a tray here\n");
}

}  // namespace
