#include "common/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace {

const std::string fffd(utf8::replacement);

// Each row: bytes, whether they are well-formed, and what the lossy text is. The ill-formed rows
// are the cases of the Unicode Standard's discussion of U+FFFD substitution (maximal subparts):
// a beginning cut short is one replacement, a byte that can begin nothing here is one each.
struct Case {
  const char* what;
  std::string bytes;
  bool valid;
  std::string lossy;
};

const Case cases[] = {
    {"empty", "", true, ""},
    {"ASCII", "plain text", true, "plain text"},
    {"NUL is a character", std::string("a\0b", 3), true, std::string("a\0b", 3)},
    {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"the last scalar values", "\xED\x9F\xBF \xEE\x80\x80 \xF4\x8F\xBF\xBF", true, "\xED\x9F\xBF \xEE\x80\x80 \xF4\x8F\xBF\xBF"},
    {"a lone continuation byte", "\x80x", false, fffd + "x"},
    {"bytes that begin nothing", "\xC0\xC1\xF5\xFF", false, fffd + fffd + fffd + fffd},
    {"an overlong two-byte form", "\xC0\xAF", false, fffd + fffd},
    {"an overlong three-byte form", "\xE0\x80\xAF", false, fffd + fffd + fffd},
    {"an overlong four-byte form", "\xF0\x8F\xBF\xBF", false, fffd + fffd + fffd + fffd},
    {"a surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
    {"past U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
    {"a three-byte beginning cut short", "end \xE2\x82", false, "end " + fffd},
    {"a four-byte beginning cut short by a letter", "\xF0\x9F\x98x", false, fffd + "x"},
    {"a beginning cut short by another lead byte", "\xE2\x82\xC3\xA9", false, fffd + "\xC3\xA9"},
    // The two policies the program once had disagreed here: 4 by maximal subparts, 5 byte by byte.
    {"a run of mixed faults", "\xED\xF4\x8F\xF5\xED", false, fffd + fffd + fffd + fffd},
    {"a four-byte beginning of three bytes", "\xF1\x80\x80", false, fffd},
};

TEST(Utf8, ValidityAndLossyTextFollowMaximalSubparts) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8::is_valid(c.bytes), c.valid);
    const std::string text = utf8::lossy(c.bytes);
    EXPECT_EQ(text, c.lossy);
    EXPECT_TRUE(utf8::is_valid(text));
  }
}

TEST(Utf8, DecodeAndAppendRoundTripEveryLength) {
  for (const char32_t code_point : {U'\0', U'A', U'\u00E9', U'\u07FF', U'\u0800', U'\uFFFD', U'\U00010000', U'\U0010FFFF'}) {
    std::string bytes;
    utf8::append(bytes, code_point);
    const auto decoded = utf8::decode(bytes);
    ASSERT_TRUE(decoded.has_value()) << static_cast<unsigned>(code_point);
    EXPECT_EQ(decoded->code_point, code_point);
    EXPECT_EQ(decoded->length, bytes.size());
    EXPECT_EQ(utf8::sequence_length(bytes), bytes.size());
  }
  EXPECT_FALSE(utf8::decode("\xED\xA0\x80").has_value());
  const std::string text = "a\xC3\xA9";
  EXPECT_EQ(utf8::decode(text, 1)->code_point, U'\u00E9');
}

}  // namespace
