// The real executable: help, version, usage errors and the program entry.
#include <gtest/gtest.h>

#include <string>

#include "help_expected.h"
#include "runner.h"

namespace {

using cli_test::run;
using cli_test::run_vigilwright;
using cli_test::with;

class Entry : public ::testing::Test {
 protected:
  cli_test::Sandbox sandbox;
  cli_test::Environment env = sandbox.environment();
};

TEST_F(Entry, HelpIsByteExactWithoutColour) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"help"}, {"-h"}, {"--json"}, {"--"}, {"-h", "status"}}) {
    const auto result = run_vigilwright(args, env);
    EXPECT_EQ(result.exit_code, 0) << args[0];
    EXPECT_EQ(result.out, cli_test::expected_help()) << args[0];
    EXPECT_EQ(result.err, "") << args[0];
  }
}

TEST_F(Entry, HelpHeadingsAreColouredOnATerminal) {
  cli_test::Options options;
  options.argv = {cli_test::vigilwright_path(), "help"};
  options.out_on_pty = true;
  options.env = with(env, {{"NO_COLOR", std::nullopt}, {"TERM", "xterm-256color"}});
  auto result = run(options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, cli_test::expected_colored_help());

  // The same terminal with NO_COLOR, or TERM=dumb: plain.
  options.env = with(env, {{"TERM", "xterm-256color"}});
  EXPECT_EQ(run(options).out, cli_test::expected_help());
  options.env = with(env, {{"NO_COLOR", std::nullopt}, {"TERM", "dumb"}});
  EXPECT_EQ(run(options).out, cli_test::expected_help());
}

TEST_F(Entry, ForcedColourOnAPipe) {
  const auto result = run_vigilwright({"help"}, with(env, {{"NO_COLOR", std::nullopt}, {"CLICOLOR_FORCE", "1"}}));
  EXPECT_EQ(result.out, cli_test::expected_colored_help());
}

TEST_F(Entry, Version) {
  for (const char* flag : {"--version", "-V"}) {
    const auto result = run_vigilwright({flag}, env);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "vigilwright 0.3.0\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(Entry, UsageErrorsGoToStandardErrorWithExitCode2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"help", "status"}, "unexpected argument 'status' found"},
      {{"status", "--version"}, "unexpected argument '--version' found"},
      {{"-q", "-q", "--", "make"}, "the argument '--quiet' cannot be used multiple times"},
      {{"set", "Display", "on"}, "invalid value 'Display' for '<KEY>'"},
      {{"extend"}, "the following required arguments were not provided:"},
      {{"run"}, "the following required arguments were not provided:"},
  };
  for (const Case& c : cases) {
    const auto result = run_vigilwright(c.args, env);
    EXPECT_EQ(result.exit_code, 2) << c.message;
    EXPECT_EQ(result.out, "") << c.message;
    EXPECT_EQ(result.err, "vigilwright: " + c.message + "\nRun 'vigilwright help' for usage.\n");
  }
}

// A result that cannot be written is a failure, said on standard error; a wrapped command's own
// exit code stays its own.
TEST_F(Entry, AFailedWriteOfStandardOutputIsReported) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::string full = "vigilwright: Could not write to standard output: No space left on device\n";
  const Case cases[] = {
      {{"--version"}, 1, full},
      {{"help"}, 1, full},
      {{"status"}, 1, full},
      {{"status", "--json"}, 1, full},
      {{"skill"}, 1, full},
      {{"-q", "sh", "-c", "exit 3"}, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    cli_test::Options options;
    options.argv = {cli_test::vigilwright_path()};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    options.env = env;
    options.out_file = "/dev/full";
    const cli_test::Finished result = cli_test::run(options);
    EXPECT_EQ(result.exit_code, c.code);
    if (c.err.empty()) {
      EXPECT_EQ(result.err.find("standard output"), std::string::npos) << result.err;
    } else {
      EXPECT_EQ(result.err, c.err);
    }
  }
}

// The HTTPS client starts the executable again as its helper (src/http/helper.h): that argument
// takes the helper's road, never the command line's. Given no request, it says so on its output,
// where the client reads its answers, and ends.
TEST_F(Entry, TheHttpsHelpersArgumentStartsTheHelper) {
  const auto result = run_vigilwright({"--https-request"}, env);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.out.find("The HTTPS helper was asked for no request it can read."), std::string::npos)
      << result.out;
  EXPECT_EQ(result.err, "");
}

TEST_F(Entry, ProcessSerialNumberArgumentsAreDropped) {
  auto result = run_vigilwright({"-psn_0_12345", "--version"}, env);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "vigilwright 0.3.0\n");

  // Nothing left: the tray application's road, not the command line's help. Without a display it
  // says so and ends.
  result = run_vigilwright({"-psn_0_1"}, with(env, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "vigilwright: cannot open a display; the tray application needs a desktop session "
            "(DISPLAY or WAYLAND_DISPLAY)\n");
}

}  // namespace
