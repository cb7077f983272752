/*
 * Checks how cli::plan turns an argument list into an action by rendering each returned Action as
 * one comparable line with the two describe overloads and comparing it with an expected string.
 * Cases are tables of arguments and expected lines run through check. Further tests cover the
 * exact lookup of setting key words and the two-line text of a usage error.
 */
#include "cli/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/output/style.h"

namespace {

using Args = std::vector<std::string>;

// Visits the command variant and renders the alternative it holds, so the tables can compare plain
// strings. On shows its optional duration only when it has one. Set renders the key's word and
// then the value words joined by "|", so {"set", "hotkey", "Ctrl", "+", "K"} becomes
// "set(hotkey;Ctrl|+|K)". Any alternative without its own branch falls through to "other".
std::string describe(const cli::CliCommand& command) {
  using namespace cli::command;
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, On>) return c.duration ? fmt::format("on({})", *c.duration) : "on()";
        if constexpr (std::is_same_v<C, Off>) return "off";
        if constexpr (std::is_same_v<C, Toggle>) return "toggle";
        if constexpr (std::is_same_v<C, Extend>) return fmt::format("extend({})", c.duration);
        if constexpr (std::is_same_v<C, Status>) return "status";
        if constexpr (std::is_same_v<C, Settings>) return "settings";
        if constexpr (std::is_same_v<C, Set>)
          return fmt::format("set({};{})", cli::setting_key_word(c.key), fmt::join(c.value, "|"));
        if constexpr (std::is_same_v<C, Quit>) return "quit";
        return "other";
      },
      command);
}

// The action in one line: "help", "version", "usage: MESSAGE", "control CMD [json]",
// "wrap [W1|W2] [quiet] [display]", "skill [install] [json]".
std::string describe(const cli::Action& action) {
  using namespace cli::action;
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, PrintHelp>) return "help";
        if constexpr (std::is_same_v<A, PrintVersion>) return "version";
        if constexpr (std::is_same_v<A, UsageError>) return "usage: " + a.message;
        // The command is rendered by the overload above, so {"status", "--json"} reads "control
        // status json".
        if constexpr (std::is_same_v<A, Control>) return "control " + describe(a.command) + (a.json ? " json" : "");
        if constexpr (std::is_same_v<A, Wrap>)
          return fmt::format("wrap [{}]{}{}", fmt::join(a.words, "|"), a.quiet ? " quiet" : "",
                             a.display ? " display" : "");
        if constexpr (std::is_same_v<A, Skill>)
          return fmt::format("skill{}{}", a.install ? " install" : "", a.json ? " json" : "");
      },
      action);
}

// One table row: the arguments as given to plan, and the line describe must produce for the
// resulting action.
struct Case {
  Args args;
  std::string expected;
};

// Uses EXPECT rather than ASSERT so every case runs and reports. Each failure names its arguments
// joined by spaces.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases)
    EXPECT_EQ(describe(cli::plan(c.args)), c.expected) << "arguments: " << fmt::format("{}", fmt::join(c.args, " "));
}

// A "--" before a subcommand's value still lets the value through, and --json is accepted before
// set's key. After help, --json changes nothing.
TEST(Plan, SubcommandsAndTheirValues) {
  check({
      {{"on"}, "control on()"},
      {{"on", "30m"}, "control on(30m)"},
      {{"on", "--", "30m"}, "control on(30m)"},
      {{"off"}, "control off"},
      {{"toggle"}, "control toggle"},
      {{"extend", "15m"}, "control extend(15m)"},
      {{"status"}, "control status"},
      {{"status", "--json"}, "control status json"},
      {{"settings", "--json"}, "control settings json"},
      {{"set", "display", "off"}, "control set(display;off)"},
      {{"set", "hotkey", "Ctrl", "+", "K"}, "control set(hotkey;Ctrl|+|K)"},
      {{"set", "default", "1h30m", "--json"}, "control set(default;1h30m) json"},
      {{"set", "--json", "login", "on"}, "control set(login;on) json"},
      {{"quit", "-q"}, "control quit"},
      {{"skill"}, "skill"},
      {{"skill", "--install", "--json"}, "skill install json"},
      {{"help"}, "help"},
      {{"help", "--json"}, "help"},
  });
}

// The program's words are kept verbatim in the Wrap action. Flags that come before the program
// become its quiet and display switches.
TEST(Plan, WrappedCommands) {
  check({
      // A first word that is no subcommand runs it, and nothing after it is parsed.
      {{"npm", "test", "--watch"}, "wrap [npm|test|--watch]"},
      {{"make", "-q", "--json"}, "wrap [make|-q|--json]"},
      // Subcommand names are exact: no abbreviation, case counts.
      {{"stat"}, "wrap [stat]"},
      {{"Status"}, "wrap [Status]"},
      {{"-"}, "wrap [-]"},
      // A leading flag turns the next word into a program, even a subcommand's name.
      {{"--json", "status"}, "wrap [status]"},
      {{"-q", "status"}, "wrap [status] quiet"},
      {{"--display", "on", "30m"}, "wrap [on|30m] display"},
      // "--" after leading flags only.
      {{"-q", "--display", "--", "status"}, "wrap [status] quiet display"},
      {{"--", "ls", "-l"}, "wrap [ls|-l]"},
      {{"--", "--", "x"}, "wrap [--|x]"},
      // run: flags and one "--" before the first word, then everything belongs to the program.
      {{"run", "--", "status"}, "wrap [status]"},
      {{"run", "-q", "--display", "make", "-q"}, "wrap [make|-q] quiet display"},
      {{"run", "--json", "--", "-x", "--", "y"}, "wrap [-x|--|y]"},
      {{"run", "-x"}, "wrap [-x]"},
      {{"run", "--", "--json"}, "wrap [--json]"},
      {{"run", "-h"}, "wrap [-h]"},
      // Bytes that are not UTF-8 pass through in a program's arguments.
      {{"printf", "\xff"}, "wrap [printf|\xff]"},
  });
}

// With no program to run, help is the result: no arguments at all, only leading flags, or a bare
// "--". -h or --help wins over any words after it. "-qh" shows that short flags can be bundled.
TEST(Plan, HelpAndVersion) {
  check({
      {{}, "help"},
      {{"--json"}, "help"},
      {{"-q"}, "help"},
      {{"--"}, "help"},
      {{"-q", "--"}, "help"},
      {{"-h"}, "help"},
      {{"--help"}, "help"},
      {{"-h", "status"}, "help"},
      {{"--help", "on", "30m"}, "help"},
      {{"-h", "--", "make"}, "help"},
      {{"-qh"}, "help"},
      {{"--version"}, "version"},
      {{"-V"}, "version"},
      {{"-q", "-V"}, "version"},
  });
}

// The whole refusal text is compared, and it always quotes the offending argument as typed.
TEST(Plan, RefusalsAreUsageErrors) {
  // The entire expected message is this heading alone, so anything that might follow it on later
  // lines is not part of the message compared.
  const std::string missing = "usage: the following required arguments were not provided:";
  check({
      {{"help", "status"}, "usage: unexpected argument 'status' found"},
      {{"status", "--help"}, "usage: unexpected argument '--help' found"},
      {{"status", "-h"}, "usage: unexpected argument '-h' found"},
      {{"status", "--version"}, "usage: unexpected argument '--version' found"},
      {{"status", "-V"}, "usage: unexpected argument '-V' found"},
      {{"status", "--", "x"}, "usage: unexpected argument 'x' found"},
      {{"off", "now"}, "usage: unexpected argument 'now' found"},
      {{"--bogus"}, "usage: unexpected argument '--bogus' found"},
      {{"-x"}, "usage: unexpected argument '-x' found"},
      {{"-qx"}, "usage: unexpected argument '-x' found"},
      {{"on", "30m", "1h"}, "usage: unexpected argument '1h' found"},
      {{"on", "-5"}, "usage: unexpected argument '-5' found"},
      {{"skill", "--install", "--install"}, "usage: the argument '--install' cannot be used multiple times"},
      {{"-q", "-q", "--", "make"}, "usage: the argument '--quiet' cannot be used multiple times"},
      {{"--quiet", "-q"}, "usage: the argument '--quiet' cannot be used multiple times"},
      {{"status", "--json", "--json"}, "usage: the argument '--json' cannot be used multiple times"},
      {{"run", "--display", "--display", "x"}, "usage: the argument '--display' cannot be used multiple times"},
      {{"--json=1"}, "usage: unexpected value '1' for '--json' found; no more were expected"},
      {{"set", "Display", "on"}, "usage: invalid value 'Display' for '<KEY>'"},
      {{"set", "colour", "on"}, "usage: invalid value 'colour' for '<KEY>'"},
      {{"set", "display"}, missing},
      {{"set"}, missing},
      {{"extend"}, missing},
      {{"run"}, missing},
      {{"run", "-q", "--"}, missing},
      {{"on", "\xff"}, "usage: invalid UTF-8 was detected in one or more arguments"},
      {{"set", "hotkey", "\xc3"}, "usage: invalid UTF-8 was detected in one or more arguments"},
      {{"\xff"}, "usage: invalid UTF-8 was detected in one or more arguments"},
      // A refusal that quotes an argument with a line break in it still shows one line.
      {{"set", "Dis\nplay", "on"}, "usage: invalid value 'Dis"},
      {{"off", "now\r\nthen"}, "usage: unexpected argument 'now"},
      {{"--\n"}, "usage: unexpected argument '--"},
  });
}

// Each of the nine words must parse and then map back to the same word. The lookup is exact:
// uppercase, a prefix and the empty word are all rejected.
TEST(Plan, SettingKeysAreTheNineWords) {
  for (const char* word : {"display", "battery", "launch", "notify", "update", "usage", "login", "default", "hotkey"}) {
    auto key = cli::parse_setting_key(word);
    ASSERT_TRUE(key) << word;
    EXPECT_EQ(cli::setting_key_word(*key), word);
  }
  EXPECT_FALSE(cli::parse_setting_key("DISPLAY"));
  EXPECT_FALSE(cli::parse_setting_key("displa"));
  EXPECT_FALSE(cli::parse_setting_key(""));
}

// The message gets the program's name as a prefix and a second line pointing to help. Each line
// ends in a line feed.
TEST(UsageError, IsTwoLines) {
  EXPECT_EQ(cli::output::usage_error_text("unexpected argument 'x' found"),
            "vigilwright: unexpected argument 'x' found\nRun 'vigilwright help' for usage.\n");
}

}  // namespace
