/*
 * Checks the command line's help and version text against the test's own copy, the escape
 * sequences that the paint helper wraps around text for each kind, and the choice of whether to
 * colour at all. Both rendered_help(false) and help_text() must equal the plain copy, while
 * rendered_help(true) must equal the copy with only the six headings wrapped. decide_color takes a
 * ColorFacts value built by hand, so the whole table runs without a real terminal or a changed
 * environment.
 */
#include "cli/help.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/output/style.h"
#include "cli/terminal.h"
#include "help_expected.h"

namespace {

// The support address only needs to contain an '@' here, since expected_help builds its last line
// from the same function and the exact comparison above already covers it.
TEST(Help, PlainTextIsExact) {
  EXPECT_EQ(cli::rendered_help(false), cli_test::expected_help());
  EXPECT_EQ(std::string(cli::help_text()), cli_test::expected_help());
  EXPECT_NE(cli::support_address().find('@'), std::string_view::npos);
}

TEST(Help, OnlyTheSixHeadingsArePainted) {
  const std::string colored = cli::rendered_help(true);
  EXPECT_EQ(colored, cli_test::expected_colored_help());
  // "Wrap options (before the command)": only the heading word is painted.
  EXPECT_NE(colored.find("\n\x1b[38;2;255;179;64mWrap options\x1b[39m (before the command)\n"), std::string::npos);
  // "  settings" and "  on [DURATION]" are indented and stay plain.
  EXPECT_NE(colored.find("\n  settings            show all settings\n"), std::string::npos);
}

TEST(Version, NameBlankVersion) { EXPECT_EQ(cli::version_text(), "vigilwright 0.3.0\n"); }

// Kind 0 gives the same sequence that the help headings use, and kinds 1 and 2 each have their
// own. The kind 9 case shows that any kind past 2 takes kind 2's colour. With painting off, the
// text comes back unwrapped.
TEST(Paint, ColoursByKind) {
  using cli::output::paint;
  EXPECT_EQ(paint("x", 0, true), "\x1b[38;2;255;179;64mx\x1b[39m");
  EXPECT_EQ(paint("x", 1, true), "\x1b[38;2;127;217;154mx\x1b[39m");
  EXPECT_EQ(paint("x", 2, true), "\x1b[38;2;255;138;128mx\x1b[39m");
  EXPECT_EQ(paint("x", 9, true), "\x1b[38;2;255;138;128mx\x1b[39m");  // any other kind: salmon
  EXPECT_EQ(paint("x", 1, false), "x");
}

// Each row gives the terminal flag and five optional variables, where unset and empty are
// different inputs. The rows show the order of precedence: CLICOLOR_FORCE or FORCE_COLOR with a
// value other than empty, "0" or "false" turns colour on, even on a pipe, over NO_COLOR or
// TERM=dumb. Without them, a pipe, a non-empty NO_COLOR, TERM=dumb or CLICOLOR=0 turns it off.
TEST(ColorDetection, Table) {
  using Var = std::optional<std::string>;
  struct Case {
    const char* what;
    bool terminal;
    Var no_color, term, clicolor, clicolor_force, force_color;
    bool color;
  };
  const Var unset;
  const Case cases[] = {
      {"terminal", true, unset, unset, unset, unset, unset, true},
      {"terminal, TERM=xterm", true, unset, "xterm-256color", unset, unset, unset, true},
      {"pipe", false, unset, unset, unset, unset, unset, false},
      {"NO_COLOR", true, "1", unset, unset, unset, unset, false},
      {"empty NO_COLOR counts as unset", true, "", unset, unset, unset, unset, true},
      {"TERM=dumb", true, unset, "dumb", unset, unset, unset, false},
      {"CLICOLOR=0", true, unset, unset, "0", unset, unset, false},
      {"CLICOLOR=1", true, unset, unset, "1", unset, unset, true},
      {"CLICOLOR_FORCE on a pipe", false, unset, unset, unset, "1", unset, true},
      {"CLICOLOR_FORCE=0", false, unset, unset, unset, "0", unset, false},
      {"FORCE_COLOR on a pipe", false, unset, unset, unset, unset, "1", true},
      {"FORCE_COLOR=0", false, unset, unset, unset, unset, "0", false},
      {"FORCE_COLOR=false", false, unset, unset, unset, unset, "false", false},
      {"empty FORCE_COLOR", false, unset, unset, unset, unset, "", false},
      {"FORCE_COLOR over NO_COLOR", false, "1", unset, unset, unset, "3", true},
      {"CLICOLOR_FORCE over TERM=dumb", true, unset, "dumb", unset, "1", unset, true},
  };
  for (const Case& c : cases) {
    cli::terminal::ColorFacts facts;
    facts.is_terminal = c.terminal;
    facts.no_color = c.no_color;
    facts.term = c.term;
    facts.clicolor = c.clicolor;
    facts.clicolor_force = c.clicolor_force;
    facts.force_color = c.force_color;
    EXPECT_EQ(cli::terminal::decide_color(facts), c.color) << c.what;
  }
}

}  // namespace
