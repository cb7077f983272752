/*
 * Tests the controller's text parsers: on/off words, typed durations, the exact-case duration pair
 * reader, the short duration formatter and the white-space trimmer. parse_on_off and
 * parse_duration return a result with ok(), error() and a value. For parse_duration that value is
 * an optional count of seconds, where empty means forever. parse_duration_text returns an optional
 * DurationText and no message. Each table case is traced through to the value, or to the exact
 * error text, that it must produce.
 */
#include "controller/parsers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using controller::format_duration;
using controller::parse_duration;
using controller::parse_duration_text;
using controller::parse_on_off;

// Shared end of every invalid-duration message; the table's Invalid cases build their expected
// text as the quoted trimmed input followed by this.
const std::string kInvalidTail = "'. Use 30m, 2h, 1h30m, 45 (minutes) or forever.";

struct OnOffCase {
  std::string typed;
  std::optional<bool> expected;  // none: refused
};

// Input is trimmed of white space and lower-cased for ASCII letters only. Exactly four words are
// accepted for each side, and anything else, including inner spaces, is refused.
TEST(ParseOnOff, WordsAfterTrimmingAndAsciiLowerCasing) {
  const OnOffCase cases[] = {
      {"1", true}, {"on", true}, {"yes", true}, {"true", true},
      {"0", false}, {"no", false}, {"off", false}, {"false", false},
      {"  ON ", true}, {"\tYes\n", true}, {"TRUE", true}, {"oFf", false},
      {"\xC2\xA0on\xE3\x80\x80", true},  // no-break space and ideographic space are white space
      {"2", std::nullopt}, {"", std::nullopt}, {"o n", std::nullopt}, {"enabled", std::nullopt},
      {"\xC3\x96N", std::nullopt},  // non-ASCII letters are not folded
  };
  for (const auto& c : cases) {
    auto result = parse_on_off(c.typed);
    if (c.expected) {
      ASSERT_TRUE(result.ok()) << c.typed << ": " << result.error();
      EXPECT_EQ(*result, *c.expected) << c.typed;
    } else {
      ASSERT_FALSE(result.ok()) << c.typed;
      // The refusal message quotes c.typed untrimmed, so padded input must show its padding in the
      // message.
      EXPECT_EQ(result.error(), "Expected on or off, got '" + c.typed + "'.");
    }
  }
}

TEST(ParseOnOff, MessageShowsTheValueExactlyAsTyped) {
  // Unlike parse_duration, which quotes the trimmed text, this message keeps the leading and
  // trailing spaces exactly as typed.
  auto result = parse_on_off("  2 ");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Expected on or off, got '  2 '.");
}

// Seconds and Forever expect success; Zero, Invalid and Empty expect the three distinct error
// messages checked below.
enum class Outcome { Seconds, Forever, Zero, Invalid, Empty };

struct DurationCase {
  std::string typed;
  Outcome outcome;
  // Read only for Outcome::Seconds; the other outcomes leave it at zero.
  std::uint32_t seconds = 0;
};

TEST(ParseDuration, Table) {
  // A bare number means minutes: 71582788 × 60 = 4294967280 fits in 32 bits, but 71582789 × 60 =
  // 4294967340 does not. A plus sign is allowed only on a bare number, and a number after a unit
  // needs a unit of its own. Units are case-folded here, so "2M" is minutes. A month is 2630016 s
  // and a year 31557600 s, so 136y = 4291833600 fits while 200y overflows. Sub-second totals round
  // down, so 500ms is zero and 1500ms is 1 s.
  const DurationCase cases[] = {
      {"45", Outcome::Seconds, 2700},
      {"+45", Outcome::Seconds, 2700},
      {" 45 ", Outcome::Seconds, 2700},
      {"0", Outcome::Zero},
      {"000", Outcome::Zero},
      {"+0", Outcome::Zero},
      {"71582788", Outcome::Seconds, 4294967280u},
      {"71582789", Outcome::Invalid},
      {"18446744073709551615", Outcome::Invalid},   // fits 64 bits, the product does not
      {"18446744073709551616", Outcome::Invalid},   // does not fit 64 bits: read as pairs, no unit
      {"30m", Outcome::Seconds, 1800},
      {"30 min", Outcome::Seconds, 1800},
      {"30 minutes", Outcome::Seconds, 1800},
      {"1h30m", Outcome::Seconds, 5400},
      {"1h 30m", Outcome::Seconds, 5400},
      {"1H30M", Outcome::Seconds, 5400},
      {"1.5h", Outcome::Seconds, 5400},
      {"2M", Outcome::Seconds, 120},
      {"1 month", Outcome::Seconds, 2630016},
      {"500ms", Outcome::Zero},
      {"0.5s", Outcome::Zero},
      {"1500ms", Outcome::Seconds, 1},
      {"90s", Outcome::Seconds, 90},
      {"1w", Outcome::Seconds, 604800},
      {"2d", Outcome::Seconds, 172800},
      {"1y", Outcome::Seconds, 31557600},
      {"200y", Outcome::Invalid},
      {"136y", Outcome::Seconds, 4291833600u},
      {"forever", Outcome::Forever},
      {"FOREVER", Outcome::Forever},
      {"\xE2\x88\x9E", Outcome::Forever},  // ∞
      {"inf", Outcome::Forever},
      {"Infinite", Outcome::Forever},
      {"infinity", Outcome::Forever},
      {" indefinite\t", Outcome::Forever},
      {"+", Outcome::Invalid},
      {"-", Outcome::Invalid},
      {"-5", Outcome::Invalid},
      {"+30m", Outcome::Invalid},
      {"1h30", Outcome::Invalid},
      {"abc", Outcome::Invalid},
      {"5 parsecs", Outcome::Invalid},
      {"1.h", Outcome::Invalid},
      {".5h", Outcome::Invalid},
      {"1..5h", Outcome::Invalid},
      {"m", Outcome::Invalid},
      {"forever!", Outcome::Invalid},
      {"   ", Outcome::Empty},
      {"", Outcome::Empty},
      {"\xE2\x80\x83\n", Outcome::Empty},  // em space and a line break
      {"1\xC2\xB5s", Outcome::Zero},       // µs (micro sign)
      {"2000000000\xC2\xB5s", Outcome::Seconds, 2000},
      {"1WK", Outcome::Seconds, 604800},
      {"1w\xE2\x84\xAA", Outcome::Seconds, 604800},  // KELVIN SIGN lower-cases to k
  };
  for (const auto& c : cases) {
    auto result = parse_duration(c.typed);
    // Zero and Invalid messages quote the input after trimming, so the expected text is built from
    // the same trimmer the parser uses.
    std::string trimmed(controller::trim_white_space(c.typed));
    switch (c.outcome) {
      case Outcome::Seconds:
        ASSERT_TRUE(result.ok()) << c.typed << ": " << result.error();
        EXPECT_EQ(*result, std::optional<std::uint32_t>(c.seconds)) << c.typed;
        break;
      case Outcome::Forever:
        ASSERT_TRUE(result.ok()) << c.typed << ": " << result.error();
        // Forever succeeds with an empty optional, which keeps it apart from every finite count of
        // seconds.
        EXPECT_EQ(*result, std::nullopt) << c.typed;
        break;
      case Outcome::Zero:
        ASSERT_FALSE(result.ok()) << c.typed;
        // A duration that is valid but rounds to zero whole seconds is reported as a separate
        // error, not as an invalid one.
        EXPECT_EQ(result.error(), "Duration must be longer than zero: " + trimmed);
        break;
      case Outcome::Invalid:
        ASSERT_FALSE(result.ok()) << c.typed;
        EXPECT_EQ(result.error(), "Invalid duration '" + trimmed + kInvalidTail);
        break;
      case Outcome::Empty:
        ASSERT_FALSE(result.ok()) << c.typed;
        EXPECT_EQ(result.error(), "Duration is empty.");
        break;
    }
  }
}

TEST(ParseDuration, MessagesQuoteTheTrimmedTextWithItsCase) {
  auto invalid = parse_duration("  5 Parsecs\t");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), "Invalid duration '5 Parsecs'. Use 30m, 2h, 1h30m, 45 (minutes) or forever.");
  auto zero = parse_duration(" 500MS ");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "Duration must be longer than zero: 500MS");
}

struct TextCase {
  std::string text;
  std::optional<controller::DurationText> expected;  // none: rejected
};

// The pair reader itself, exact case: fractions must come out exact for their unit.
TEST(ParseDurationText, PairsAndExactFractions) {
  using D = controller::DurationText;
  // D holds whole seconds, held in 64 bits since 18446744073709551615s is accepted, and then
  // nanoseconds, as 1.5s gives {1, 500000000} shows. Units are matched case-sensitively, and "M"
  // is a month: 2 × 2630016 = 5260032. A fraction must land on a whole nanosecond: 0.1m gives 6 s,
  // and 0.0000000001m gives 6 ns. A bare number, a comma, or a sum past the 64-bit seconds limit
  // is rejected.
  const TextCase cases[] = {
      {"1h30m", D{5400, 0}},
      {" 1h  30m 15s ", D{5415, 0}},
      {"1.5s", D{1, 500000000}},
      {"0.000000001s", D{0, 1}},
      {"0.0000000001s", std::nullopt},  // a tenth of a nanosecond
      {"1.5ns", std::nullopt},
      {"1.0ns", std::nullopt},          // no fraction on nanoseconds at all
      {"2.5us", D{0, 2500}},
      {"1.25ms", D{0, 1250000}},
      {"0.1m", D{6, 0}},
      {"0.0000000001m", D{0, 6}},
      {"0.00000000001m", std::nullopt},
      {"1.50h", D{5400, 0}},
      {"0.0001h", std::nullopt},        // 0.36 s: hours are exact to the second only
      {"0.001h", std::nullopt},         // 3.6 s is not whole either
      {"1.5d", D{129600, 0}},
      {"1.000000000000000000000000000h", D{3600, 0}},
      {"2M", D{5260032, 0}},            // the month, since this reader matches exactly
      {"2m", D{120, 0}},
      {"1H", std::nullopt},
      {"30", std::nullopt},
      {"", std::nullopt},
      {"h", std::nullopt},
      {"1h,30m", std::nullopt},
      {"18446744073709551615s", D{18446744073709551615u, 0}},
      {"18446744073709551615s 1s", std::nullopt},
      {"18446744073709551616s", std::nullopt},
      {"1000000000000y", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_duration_text(c.text), c.expected) << c.text;
  }
}

TEST(FormatDuration, ShortTexts) {
  // Below a minute only seconds are shown. Below an hour, minutes are shown, with seconds added
  // only when they are not zero. From an hour on, minutes are two digits and seconds are dropped,
  // so 3661 gives "1h 01m" and 4294967295 = 1193046 × 3600 + 1695 gives "1193046h 28m".
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "0s"},          {45, "45s"},         {59, "59s"},         {60, "1m"},
      {61, "1m 1s"},      {3599, "59m 59s"},   {3600, "1h 00m"},    {3661, "1h 01m"},
      {5400, "1h 30m"},   {86399, "23h 59m"},  {4294967295u, "1193046h 28m"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_duration(seconds), text) << seconds;
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceOnlyAtTheEnds) {
  // Unicode line and paragraph separators and the next-line character count as white space, but
  // only at the ends; the inner space between a and b is kept.
  EXPECT_EQ(controller::trim_white_space("\xE2\x80\xA8 a b\xC2\x85"), "a b");
  EXPECT_EQ(controller::trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero width space is not
  EXPECT_EQ(controller::trim_white_space("a\xFF"), "a\xFF");                      // stray bytes stay
  EXPECT_EQ(controller::trim_white_space(" \t\r\n"), "");
}

}  // namespace
