/*
 * Checks the json library through its public calls and nothing else. parse turns text into a
 * Value, or into an error string that ends with the line and column where reading stopped.
 * describe and the invalid_* helpers word the messages, the read_* readers and Fields turn Values
 * into typed fields, and Writer and quote produce compact, escaped text. Each test feeds a table
 * of inputs through one call and compares the exact text that comes back, so any change in wording
 * or in column counting shows up here.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One malformed input and the complete error text parse must return for it, including the place.
struct SyntaxCase {
  std::string text;
  std::string message;
};

TEST(JsonParse, SyntaxErrorsCarryTheirPlace) {
  // A leading surrogate followed by an escape that is not a trailing one fails only after that
  // second escape is read, at column 13.
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trve", "expected ident at line 1 column 3"},
      {"nul!", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uDC00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // no byte-order mark
      {std::string(200, '['), "recursion limit exceeded at line 1 column 129"},
  };
  // ASSERT_FALSE ends the test at the first input that unexpectedly parses, before error() is read
  // from a success; every failure names the input text.
  for (const auto& c : cases) {
    auto value = json::parse(c.text);
    ASSERT_FALSE(value.ok()) << c.text;
    EXPECT_EQ(value.error(), c.message) << c.text;
  }
}

// Raw bytes inside a string are checked as UTF-8 sequences; the valid inputs are sequences of two,
// three and four bytes, and each must come back unchanged.
TEST(JsonParse, Utf8IsChecked) {
  const std::string valid[] = {"\"\xC3\xA9\"", "\"\xE2\x88\x9E\"", "\"\xF0\x9F\x98\x80\"", "\"\xF4\x8F\xBF\xBF\""};
  for (const auto& text : valid) {
    auto value = json::parse(text);
    ASSERT_TRUE(value.ok()) << value.error();
    // substr(1, size - 2) strips the two quotes, so the decoded string must equal the input bytes
    // exactly.
    EXPECT_EQ(value->as_string(), text.substr(1, text.size() - 2));
  }
  // Every rejected sequence reports column 2, the count just after the quote and the sequence's
  // first byte, wherever the fault lies inside the sequence.
  const std::string invalid[] = {
      "\"\x80\"",              // a continuation byte alone
      "\"\xC3\"",              // cut short
      "\"\xC0\xAF\"",          // overlong
      "\"\xE0\x80\xAF\"",      // overlong, three bytes
      "\"\xED\xA0\x80\"",      // an encoded surrogate
      "\"\xF4\x90\x80\x80\"",  // above U+10FFFF
      "\"\xFF\"",
  };
  for (const auto& text : invalid) {
    auto value = json::parse(text);
    ASSERT_FALSE(value.ok()) << text;
    EXPECT_EQ(value.error(), "invalid unicode code point at line 1 column 2");
  }
}

TEST(JsonParse, EscapesDecode) {
  auto value = json::parse(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")");
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(value->as_string(), "\"\\/\b\f\n\r\tA\xC3\xA9\xF0\x9F\x98\x80");
}

// An object is a vector of pairs, not a map, so every duplicate key is kept in source order. The
// text ` {"b":1, "a"` is 12 bytes long, so key_end.column is 12, just past the second key's
// closing quote. end() is 22, just past the closing brace and before the trailing space.
TEST(JsonParse, ObjectsKeepEveryPairInOrder) {
  auto value = json::parse(R"( {"b":1, "a":2, "b":3} )");
  ASSERT_TRUE(value.ok()) << value.error();
  const auto& pairs = value->as_object();
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].key, "b");
  EXPECT_EQ(pairs[1].key, "a");
  EXPECT_EQ(pairs[2].key, "b");
  EXPECT_EQ(pairs[2].value.as_number().unsigned_value, 3u);
  EXPECT_EQ(pairs[1].key_end.column, 12u);
  EXPECT_EQ(value->end().column, 22u);
}

// An input number, the Kind it must parse to, and describe's wording for it.
struct NumberCase {
  std::string text;
  json::Number::Kind kind;
  std::string described;
};

// Digits alone are Unsigned up to 18446744073709551615, and a leading minus is Signed down to
// -9223372036854775808. A fraction, an exponent, -0 or a value past either bound makes the number
// Float. describe adds .0 to integral floats and uses exponent form for large or tiny magnitudes;
// 12345678901234567.0 becomes the nearest double, 1.2345678901234568e16. 1e-400 underflows to 0.0,
// unlike 1e400, which fails as out of range.
TEST(JsonParse, NumberKinds) {
  using K = json::Number::Kind;
  const NumberCase cases[] = {
      {"0", K::Unsigned, "integer `0`"},
      {"18446744073709551615", K::Unsigned, "integer `18446744073709551615`"},
      {"-1", K::Signed, "integer `-1`"},
      {"-9223372036854775808", K::Signed, "integer `-9223372036854775808`"},
      {"-0", K::Float, "floating point `-0.0`"},
      {"900.0", K::Float, "floating point `900.0`"},
      {"1.5", K::Float, "floating point `1.5`"},
      {"1e3", K::Float, "floating point `1000.0`"},
      {"-2.5E-1", K::Float, "floating point `-0.25`"},
      {"18446744073709551616", K::Float, "floating point `1.8446744073709552e19`"},
      {"-9223372036854775809", K::Float, "floating point `-9.223372036854776e18`"},
      {"1e-7", K::Float, "floating point `1e-7`"},
      {"0.0001", K::Float, "floating point `0.0001`"},
      {"123456789012345678", K::Unsigned, "integer `123456789012345678`"},
      {"1234567890123456.0", K::Float, "floating point `1234567890123456.0`"},
      {"12345678901234567.0", K::Float, "floating point `1.2345678901234568e16`"},
      {"1e-400", K::Float, "floating point `0.0`"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.text);
    ASSERT_TRUE(value.ok()) << c.text << ": " << value.error();
    // Checking is_number first keeps as_number from being called on a value of another kind.
    ASSERT_TRUE(value->is_number()) << c.text;
    EXPECT_EQ(value->as_number().kind, c.kind) << c.text;
    EXPECT_EQ(json::describe(*value), c.described) << c.text;
  }
}

// invalid_type names the value's kind: null, boolean or integer with its text, string re-quoted
// with its escapes, sequence for an array, map for an object. unknown_variant's list reads as one
// name, then `a` or `b`, then one of followed by the list from three names up.
TEST(JsonMessages, Wording) {
  // Dereferences without checking, since every text in this table parses.
  auto parsed = [](const char* text) { return *json::parse(text); };
  const std::pair<std::string, std::string> cases[] = {
      {json::invalid_type(parsed("null"), "a string"), "invalid type: null, expected a string"},
      {json::invalid_type(parsed("true"), "u32"), "invalid type: boolean `true`, expected u32"},
      {json::invalid_type(parsed("\"a\\\"b\\n\""), "u32"), "invalid type: string \"a\\\"b\\n\", expected u32"},
      {json::invalid_type(parsed("[1]"), "struct Settings"), "invalid type: sequence, expected struct Settings"},
      {json::invalid_type(parsed("{}"), "a string"), "invalid type: map, expected a string"},
      {json::invalid_value("integer `8`", "variant index 0 <= i < 8"),
       "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {json::invalid_length(2, "struct variant Request::Set with 2 elements"),
       "invalid length 2, expected struct variant Request::Set with 2 elements"},
      {json::missing_field("cmd"), "missing field `cmd`"},
      {json::duplicate_field("token"), "duplicate field `token`"},
      {json::unknown_variant("stop", {"release"}), "unknown variant `stop`, expected `release`"},
      {json::unknown_variant("x", {"a", "b"}), "unknown variant `x`, expected `a` or `b`"},
      {json::unknown_variant("Done", {"ask", "skipped", "done"}),
       "unknown variant `Done`, expected one of `ask`, `skipped`, `done`"},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(message, expected);
}

// The expected messages from read_u32, read_u8 and read_i32 for one input; an empty string means
// that read succeeds.
struct FieldCase {
  std::string text;
  std::string u32;  // the read_u32 message, or "" when it reads
  std::string u8;
  std::string i32;
};

// An integer out of range is an invalid value, while anything that is not an integer is an invalid
// type. 4294967295 fits u32 but not i32, and -1 fits only i32. 1.0 is refused as a type because it
// parses as Float, even though it is integral.
TEST(JsonFieldReaders, IntegerRangesAndTypes) {
  const FieldCase cases[] = {
      {"0", "", "", ""},
      {"255", "", "", ""},
      {"256", "", "invalid value: integer `256`, expected u8", ""},
      {"4294967295", "", "invalid value: integer `4294967295`, expected u8",
       "invalid value: integer `4294967295`, expected i32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u8", "invalid value: integer `4294967296`, expected i32"},
      {"-1", "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u8", ""},
      {"-2147483649", "invalid value: integer `-2147483649`, expected u32",
       "invalid value: integer `-2147483649`, expected u8", "invalid value: integer `-2147483649`, expected i32"},
      {"1.0", "invalid type: floating point `1.0`, expected u32", "invalid type: floating point `1.0`, expected u8",
       "invalid type: floating point `1.0`, expected i32"},
      {"\"1\"", "invalid type: string \"1\", expected u32", "invalid type: string \"1\", expected u8",
       "invalid type: string \"1\", expected i32"},
      {"null", "invalid type: null, expected u32", "invalid type: null, expected u8", "invalid type: null, expected i32"},
  };
  for (const auto& c : cases) {
    // Every text in the table parses, so the Value is taken directly.
    json::Value value = *json::parse(c.text);
    auto u32 = json::read_u32(value);
    // ok() is checked first so that error() is read only from failures.
    EXPECT_EQ(u32.ok() ? "" : u32.error(), c.u32) << c.text;
    auto u8 = json::read_u8(value);
    EXPECT_EQ(u8.ok() ? "" : u8.error(), c.u8) << c.text;
    auto i32 = json::read_i32(value);
    EXPECT_EQ(i32.ok() ? "" : i32.error(), c.i32) << c.text;
  }
  EXPECT_EQ(json::read_bool(*json::parse("1")).error(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(json::read_string(*json::parse("false")).error(), "invalid type: boolean `false`, expected a string");
  EXPECT_EQ(json::read_u64(*json::parse("-5")).error(), "invalid value: integer `-5`, expected u64");
}

// Fields passes each object pair, in order, to the handler registered for its key. Keys without a
// handler are skipped even when repeated, while a second occurrence of a handled key fails with
// duplicate_field. When the first occurrence itself fails, as with "bad", that error is what comes
// back. A value that is not an object fails with the expected name given to read.
TEST(JsonFields, DuplicateKnownKeyFailsUnknownKeysAreSkipped) {
  auto read = [](const char* text) {
    std::uint32_t a = 0;
    json::Fields fields;
    // The handler returns its read error through Result, and the test expects Fields to return
    // that message unchanged.
    fields.on("a", [&](const json::Value& v) -> Result<void> {
      auto n = json::read_u32(v);
      if (!n) return n.failure();
      a = *n;
      return {};
    });
    auto result = fields.read(*json::parse(text), "struct A");
    // Either the stored number or the failure text, so every case compares a single string.
    return result.ok() ? std::to_string(a) : result.error();
  };
  EXPECT_EQ(read(R"({"x":1,"x":2,"a":5})"), "5");
  EXPECT_EQ(read(R"({"a":1,"a":2})"), "duplicate field `a`");
  EXPECT_EQ(read(R"({"a":"bad","a":2})"), "invalid type: string \"bad\", expected u32");
  EXPECT_EQ(read(R"([1])"), "invalid type: sequence, expected struct A");
}

TEST(JsonWriter, CompactAndEscaped) {
  json::Writer w;
  w.begin_object()
      .key("a").number(1)
      .key("b").begin_array().boolean(true).null().string("x\"\\\n\x01\x1F\xC3\xA9\x7F\xC2\x9B\xC2\xA0").end_array()
      .key("c").begin_object().end_object()
      .key("d").number_signed(-5)
      .key("e").optional_number(std::optional<std::uint32_t>())
      .key("f").raw("[]")
      .end_object();
  EXPECT_EQ(w.text(), "{\"a\":1,\"b\":[true,null,\"x\\\"\\\\\\n\\u0001\\u001f\xC3\xA9\\u007f\\u009b\xC2\xA0\"],\"c\":{},\"d\":-5,\"e\":null,\"f\":[]}");
  // quote uses the short escapes for backspace, form feed, carriage return and tab, and leaves /
  // unescaped even though parse accepts \/.
  EXPECT_EQ(json::quote("\b\f\r\t/"), "\"\\b\\f\\r\\t/\"");
}

}  // namespace
