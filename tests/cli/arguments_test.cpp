/*
 * Checks that cli::program_arguments drops arguments starting with the exact, case-sensitive
 * prefix "-psn_" only while they lead the list, keeping everything from the first other argument
 * on, even later "-psn_" arguments.
 */
#include "cli/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// Builds a real argv, with a program path first, so the tested function sees what main would get.
Args arguments(Args given) {
  given.insert(given.begin(), "/usr/bin/vigilwright");
  std::vector<const char*> argv;
  // The pointers stay valid because given outlives the call below.
  for (const auto& arg : given) argv.push_back(arg.c_str());
  // The null terminator mirrors main's argv; the count from given.size() leaves it out.
  argv.push_back(nullptr);
  return cli::program_arguments(static_cast<int>(given.size()), argv.data());
}

TEST(ProgramArguments, ProcessSerialNumbersAreDroppedOnlyWhileTheyLead) {
  struct Case {
    Args given;
    Args kept;
  };
  const Case cases[] = {
      {{}, {}},
      {{"-psn_0_4711"}, {}},  // the tray application
      {{"-psn_0_1", "-psn_0_2"}, {}},
      {{"-psn_", "on"}, {"on"}},
      {{"-psn_0_12345", "--version"}, {"--version"}},
      // A wrapped command's own arguments are its own.
      {{"-q", "echo", "a", "-psn_x", "b"}, {"-q", "echo", "a", "-psn_x", "b"}},
      {{"-psn_0_1", "echo", "-psn_0_1"}, {"echo", "-psn_0_1"}},
      {{"run", "--", "-psn_0_1"}, {"run", "--", "-psn_0_1"}},
      // Only the exact prefix counts.
      {{"-psn", "x"}, {"-psn", "x"}},
      {{"--psn_0_1"}, {"--psn_0_1"}},
      {{"-PSN_0_1"}, {"-PSN_0_1"}},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Brackets mark each argument's bounds, so failure messages show empty or spaced arguments.
    for (const auto& arg : c.given) shown += "[" + arg + "]";
    EXPECT_EQ(arguments(c.given), c.kept) << shown;
  }
}

}  // namespace
