/*
 * Turns JSON text into Value trees, builds error messages about values, and reads typed fields out
 * of parsed objects. Parser is a recursive-descent reader over a string_view: parse_value
 * dispatches on the first byte to the word, number, string, array and object readers, all of which
 * advance one shared cursor (index_) and its line and column (position_). Nesting is capped
 * through the depth_ counter, and every parse error ends with the text from at(). The message
 * functions phrase type, value, length, field and variant errors. The read_* functions and
 * Fields::read use these messages to check a Value's kind and range before handing it to the
 * caller's code.
 */
#include "json/json.h"

#include "common/utf8.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace json {

std::string at(const Position& position) {
  return fmt::format(" at line {} column {}", position.line, position.column);
}

Value Value::null() { return Value(); }

// Each factory starts from a default-constructed Value, then sets the type tag and the one payload
// field that matches it; the other payload fields keep their defaults.
Value Value::boolean(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.bool_ = b;
  return v;
}

Value Value::number(Number n) {
  Value v;
  v.type_ = Type::Number;
  v.number_ = n;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.type_ = Type::String;
  v.string_ = std::move(s);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.type_ = Type::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.type_ = Type::Object;
  v.members_ = std::move(members);
  return v;
}

// ---- Reader --------------------------------------------------------------------------------------

namespace {

// Deep enough for any record of ours, shallow enough that a hostile line cannot exhaust the stack.
constexpr int max_depth = 128;

// Holds the cursor state for one parse; parse() builds a fresh Parser per call, so index_,
// position_ and depth_ always start at zero.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // A document is exactly one value plus white space: "1 2" reads 1, then fails with trailing
  // characters at the column of the 2.
  Result<Value> parse_document() {
    auto value = parse_value();
    if (!value) return value;
    skip_white_space();
    if (!at_end()) return error_at_next("trailing characters");
    return value;
  }

 private:
  bool at_end() const { return index_ >= text_.size(); }
  unsigned char next() const { return static_cast<unsigned char>(text_[index_]); }

  // Callers check at_end() first. Column counts bytes, not characters, consumed on the current
  // line, so a two-byte UTF-8 character advances it by 2; a newline starts the next line at column
  // 0.
  void bump() {
    if (text_[index_] == '\n') {
      ++position_.line;
      position_.column = 0;
    } else {
      ++position_.column;
    }
    ++index_;
  }

  // Errors found at what has been read so far, and errors about the byte that comes next.
  Failure<std::string> error(std::string_view message) const { return fail(std::string(message) + at(position_)); }
  // position_.column is the number of bytes already read on the line, so the next byte sits one
  // column further: after "[1" the column is 2 and the offending byte is reported at column 3.
  Failure<std::string> error_at_next(std::string_view message) const {
    Position next_position = position_;
    ++next_position.column;
    return fail(std::string(message) + at(next_position));
  }

  // Only the four JSON white space bytes are skipped; form feed or a non-breaking space stops here
  // and becomes an "expected value" or trailing-character error.
  void skip_white_space() {
    while (!at_end()) {
      unsigned char c = next();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      bump();
    }
  }

  // The first byte alone picks the reader, so "nul" and "nulx" both go to parse_word and fail
  // there.
  Result<Value> parse_value() {
    skip_white_space();
    if (at_end()) return error("EOF while parsing a value");
    // Starts as a null Value so every case can assign into it; set_end below records the position
    // just past the value, only on success.
    Result<Value> value = Value();
    switch (next()) {
      case 'n':
        value = parse_word("null", Value::null());
        break;
      case 't':
        value = parse_word("true", Value::boolean(true));
        break;
      case 'f':
        value = parse_word("false", Value::boolean(false));
        break;
      case '"': {
        auto text = parse_string();
        if (!text) return std::move(text).failure();
        value = Value::string(std::move(*text));
        break;
      }
      case '[':
        value = parse_array();
        break;
      case '{':
        value = parse_object();
        break;
      default:
        if (next() == '-' || (next() >= '0' && next() <= '9')) {
          value = parse_number();
        } else {
          return error_at_next("expected value");
        }
    }
    if (value) value->set_end(position_);
    return value;
  }

  // The byte is consumed before the comparison is acted on, so a mismatch is reported just past
  // the wrong byte. Only the word's own bytes are checked; what follows it is left to the caller.
  Result<Value> parse_word(std::string_view word, Value result) {
    for (char expected : word) {
      if (at_end()) return error("EOF while parsing a value");
      bool same = text_[index_] == expected;
      bump();
      if (!same) return error("expected ident");
    }
    return result;
  }

  // start keeps the sign and all digits so that a float can be handed to from_chars as written.
  Result<Value> parse_number() {
    std::size_t start = index_;
    bool negative = false;
    if (next() == '-') {
      negative = true;
      bump();
    }
    if (at_end()) return error("EOF while parsing a value");
    if (next() < '0' || next() > '9') return error_at_next("invalid number");

    std::uint64_t significand = 0;
    bool overflow = false;
    // A leading zero must stand alone: "0" and "0.5" pass, "01" is refused at the 1.
    if (next() == '0') {
      bump();
      if (!at_end() && next() >= '0' && next() <= '9') return error_at_next("invalid number");
    } else {
      while (!at_end() && next() >= '0' && next() <= '9') {
        unsigned digit = next() - '0';
        // significand * 10 + digit stays within 64 bits exactly when significand <= (max - digit)
        // / 10. Once that fails, the remaining digits are still consumed but no longer
        // accumulated, e.g. 18446744073709551616 (2^64) becomes the float 1.8446744073709552e19.
        if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        if (!overflow) significand = significand * 10 + digit;
        bump();
      }
    }

    bool is_float = overflow;
    if (!at_end() && next() == '.') {
      is_float = true;
      bump();
      if (auto digits = require_digits(); !digits) return digits.failure();
    }
    if (!at_end() && (next() == 'e' || next() == 'E')) {
      is_float = true;
      bump();
      if (!at_end() && (next() == '+' || next() == '-')) bump();
      if (auto digits = require_digits(); !digits) return digits.failure();
    }

    Number number;
    if (!is_float) {
      if (!negative) {
        number.kind = Number::Kind::Unsigned;
        number.unsigned_value = significand;
        return Value::number(number);
      }
      // 2^63 has no positive int64 form, so -9223372036854775808 is mapped straight to the int64
      // minimum; -9223372036854775809 falls through to the float path, and so does -0, which
      // becomes -0.0.
      constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
      // -0 and integers below the 64-bit range become floating-point numbers.
      if (significand != 0 && significand <= most_negative) {
        number.kind = Number::Kind::Signed;
        number.signed_value =
            significand == most_negative ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(significand);
        return Value::number(number);
      }
    }
    // The text includes any leading '-', which from_chars accepts; "+" never reaches it, since the
    // grammar above has no leading plus.
    std::string_view digits = text_.substr(start, index_ - start);
    double parsed = 0;
    auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (status == std::errc::result_out_of_range) {
      // Underflow is a zero, as other readers take it; overflow is refused.
      bool tiny = digits.find_first_of("eE") != std::string_view::npos &&
                  digits[digits.find_first_of("eE") + 1] == '-';
      if (!tiny) return error("number out of range");
      parsed = negative ? -0.0 : 0.0;
    } else if (status != std::errc() || end != digits.data() + digits.size() || std::isinf(parsed)) {
      return error("number out of range");
    }
    number.kind = Number::Kind::Float;
    number.float_value = parsed;
    return Value::number(number);
  }

  // At least one digit is required after '.' or the exponent, so "1." and "1e" fail while "1.0"
  // and "1e+5" pass.
  Result<void> require_digits() {
    if (at_end()) return error("EOF while parsing a value");
    if (next() < '0' || next() > '9') return error_at_next("invalid number");
    while (!at_end() && next() >= '0' && next() <= '9') bump();
    return {};
  }

  // Reads exactly four hex digits in either case, most significant first: "00e9" gives 0xE9 and
  // "D83D" gives 0xD83D. A bad digit is reported after it has been consumed.
  Result<std::uint32_t> parse_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return error("EOF while parsing a string");
      unsigned char c = next();
      bump();
      unsigned digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        return error("invalid escape");
      value = value * 16 + digit;
    }
    return value;
  }

  // One UTF-8 encoded character whose first byte is 0x80 or above, copied as it is.
  Result<void> copy_utf8(std::string& out) {
    // A length of zero is treated as an invalid sequence and refused at its first byte; otherwise
    // all its bytes are copied and consumed together.
    const std::size_t length = utf8::sequence_length(text_, index_);
    if (length == 0) return error_at_next("invalid unicode code point");
    out.append(text_.substr(index_, length));
    for (std::size_t i = 0; i < length; ++i) bump();
    return {};
  }

  // Called with the cursor on the opening quote; returns the decoded bytes and leaves the cursor
  // just past the closing quote.
  Result<std::string> parse_string() {
    bump();  // the opening quote
    std::string out;
    while (true) {
      if (at_end()) return error("EOF while parsing a string");
      unsigned char c = next();
      if (c == '"') {
        bump();
        return out;
      }
      // Raw control bytes must be escaped inside strings, so a literal newline or tab here is an
      // error.
      if (c < 0x20) return error_at_next("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        if (auto copied = copy_utf8(out); !copied) return copied.failure();
        continue;
      }
      // The backslash itself is consumed here; the escape letter after it is read separately
      // below.
      bump();
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_end()) return error("EOF while parsing a string");
      unsigned char escape = next();
      bump();
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto unit = parse_hex4();
          if (!unit) return unit.failure();
          std::uint32_t code_point = *unit;
          // A low surrogate is only valid right after a high one, so one seen first is refused.
          if (code_point >= 0xDC00 && code_point <= 0xDFFF) return error("lone trailing surrogate in hex escape");
          if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            if (index_ + 1 >= text_.size() || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
              if (at_end()) return error("EOF while parsing a string");
              return error("lone leading surrogate in hex escape");
            }
            bump();
            bump();
            auto low = parse_hex4();
            if (!low) return low.failure();
            if (*low < 0xDC00 || *low > 0xDFFF) return error("lone leading surrogate in hex escape");
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
          }
          utf8::append(out, code_point);
          break;
        }
        default:
          return error("invalid escape");
      }
    }
  }

  // depth_ rises before '[' is consumed, so the limit error points at the bracket. It is lowered
  // only on success; after any failure the whole parse is abandoned, so the count never needs
  // restoring.
  Result<Value> parse_array() {
    if (++depth_ > max_depth) return error_at_next("recursion limit exceeded");
    bump();
    std::vector<Value> items;
    skip_white_space();
    if (at_end()) return error("EOF while parsing a list");
    if (next() == ']') {
      bump();
      --depth_;
      return Value::array(std::move(items));
    }
    while (true) {
      auto item = parse_value();
      if (!item) return item;
      items.push_back(std::move(*item));
      skip_white_space();
      if (at_end()) return error("EOF while parsing a list");
      if (next() == ',') {
        bump();
        skip_white_space();
        // "[1,]" is refused at the ']'; a comma must be followed by another value.
        if (!at_end() && next() == ']') return error_at_next("trailing comma");
        continue;
      }
      if (next() == ']') {
        bump();
        --depth_;
        return Value::array(std::move(items));
      }
      return error_at_next("expected `,` or `]`");
    }
  }

  // Members keep their source order and duplicate keys are all kept; Fields::read is where
  // duplicates are rejected.
  Result<Value> parse_object() {
    if (++depth_ > max_depth) return error_at_next("recursion limit exceeded");
    bump();
    std::vector<Member> members;
    skip_white_space();
    if (at_end()) return error("EOF while parsing an object");
    if (next() == '}') {
      bump();
      --depth_;
      return Value::object(std::move(members));
    }
    while (true) {
      skip_white_space();
      if (at_end()) return error("EOF while parsing an object");
      if (next() != '"') return error_at_next("key must be a string");
      auto key = parse_string();
      if (!key) return std::move(key).failure();
      // Records where the key's closing quote ended; it is stored with the member alongside the
      // value.
      Position key_end = position_;
      skip_white_space();
      if (at_end()) return error("EOF while parsing an object");
      if (next() != ':') return error_at_next("expected `:`");
      bump();
      auto value = parse_value();
      if (!value) return value;
      members.push_back(Member{std::move(*key), std::move(*value), key_end});
      skip_white_space();
      if (at_end()) return error("EOF while parsing an object");
      if (next() == ',') {
        bump();
        skip_white_space();
        if (!at_end() && next() == '}') return error_at_next("trailing comma");
        continue;
      }
      if (next() == '}') {
        bump();
        --depth_;
        return Value::object(std::move(members));
      }
      return error_at_next("expected `,` or `}`");
    }
  }

  // A view, not a copy: the parsed text must outlive the Parser, which parse() satisfies by using
  // it within the call.
  std::string_view text_;
  std::size_t index_ = 0;
  Position position_;
  int depth_ = 0;
};

// A float as messages show it: the shortest digits that read back as the same value, laid out
// like the usual shortest-form printers do ("1.5", "900.0", "1e-7", "1.8446744073709552e19"):
// plain decimals while the point falls within 16 digits (or up to 5 zeros after it), scientific
// notation otherwise.
std::string format_float(double value) {
  // Non-finite values cannot come from parse_number, which refuses infinities, but Values built
  // directly can hold them.
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
  char buffer[64];
  // Scientific to_chars with no precision gives the shortest round-trip digits, e.g. "1.5e+00" or
  // "-9e+02"; the code below only rearranges them. If to_chars fails, fmt's default formatting is
  // used instead.
  auto [end, status] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (status != std::errc()) return fmt::format("{}", value);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));  // "-d.ddde+XX"
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // stoi accepts the explicit sign, so "+02" gives 2 and "-07" gives -7.
  int exponent = std::stoi(std::string(text.substr(e + 1)));
  // Zero prints as "0.0", keeping the sign for -0.0 ("-0.0").
  if (digits == "0") return out + "0.0";
  int length = static_cast<int>(digits.size());
  // 900.0 has digits "9" and exponent 2, so point 3 >= length 1 gives "900.0". 0.001 has point -2,
  // giving "0.001". 1e-7 has point -6, so it takes the scientific branch: "1e-7".
  int point = exponent + 1;  // digits before the decimal point
  if (point >= length && point <= 16) {
    out += digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(exponent);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(exponent);
  }
  return out;
}

// A text as a person reads it in a message: quoted, with quotes, backslashes and control characters
// escaped.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// {"a","b"} gives "`a` or `b`"; three or more give "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& choices) {
  switch (choices.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("`{}`", choices[0]);
    case 2: return fmt::format("`{}` or `{}`", choices[0], choices[1]);
    default: {
      std::string text = "one of ";
      for (std::size_t i = 0; i < choices.size(); ++i) {
        if (i) text += ", ";
        text += fmt::format("`{}`", choices[i]);
      }
      return text;
    }
  }
}

}  // namespace

Result<Value> parse(std::string_view text) { return Parser(text).parse_document(); }

// ---- Messages ------------------------------------------------------------------------------------

std::string describe(const Value& value) {
  // Examples: "integer `-1`", "floating point `900.0`", "string \"a\\n\"". Arrays and objects are
  // named only by kind.
  switch (value.type()) {
    case Type::Null: return "null";
    case Type::Bool: return fmt::format("boolean `{}`", value.as_bool());
    case Type::Number: {
      const Number& n = value.as_number();
      switch (n.kind) {
        case Number::Kind::Unsigned: return fmt::format("integer `{}`", n.unsigned_value);
        case Number::Kind::Signed: return fmt::format("integer `{}`", n.signed_value);
        case Number::Kind::Float: return fmt::format("floating point `{}`", format_float(n.float_value));
      }
      break;
    }
    case Type::String: return "string " + debug_quote(value.as_string());
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& choices) {
  // With no choices the sentence drops "expected": "unknown variant `x`, there are no variants".
  if (choices.empty()) return fmt::format("unknown variant `{}`, {}", found, one_of(choices));
  return fmt::format("unknown variant `{}`, expected {}", found, one_of(choices));
}

std::string unknown_variant(std::string_view found, std::initializer_list<std::string_view> choices) {
  return unknown_variant(found, std::vector<std::string_view>(choices));
}

// ---- Field readers -------------------------------------------------------------------------------

namespace {

// An integer within [min, max]: out of range is an invalid value, anything else an invalid type.
Result<std::int64_t> read_integer(const Value& value, std::int64_t min, std::uint64_t max, std::string_view name) {
  // max is 64-bit unsigned so every reader's upper bound fits. Unsigned values are checked only
  // against max, Signed only against min: -1 read as u8 gives "invalid value: integer `-1`,
  // expected u8", while 1.0 gives an invalid type.
  if (!value.is_number() || value.as_number().kind == Number::Kind::Float) return fail(invalid_type(value, name));
  const Number& n = value.as_number();
  if (n.kind == Number::Kind::Unsigned) {
    if (n.unsigned_value > max) return fail(invalid_value(describe(value), name));
    return static_cast<std::int64_t>(n.unsigned_value);
  }
  if (n.signed_value < min) return fail(invalid_value(describe(value), name));
  return n.signed_value;
}

}  // namespace

Result<bool> read_bool(const Value& value) {
  if (!value.is_bool()) return fail(invalid_type(value, "a boolean"));
  return value.as_bool();
}

Result<std::uint8_t> read_u8(const Value& value) {
  // 300 fails as an invalid value for u8; the range check means the narrowing cast below cannot
  // lose bits.
  auto n = read_integer(value, 0, 255, "u8");
  if (!n) return std::move(n).failure();
  return static_cast<std::uint8_t>(*n);
}

Result<std::uint32_t> read_u32(const Value& value) {
  auto n = read_integer(value, 0, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return std::move(n).failure();
  return static_cast<std::uint32_t>(*n);
}

// No range check is needed: every Unsigned fits; a negative integer is an invalid value, anything
// else an invalid type.
Result<std::uint64_t> read_u64(const Value& value) {
  if (value.is_number() && value.as_number().kind == Number::Kind::Unsigned) return value.as_number().unsigned_value;
  if (value.is_number() && value.as_number().kind == Number::Kind::Signed)
    return fail(invalid_value(describe(value), "u64"));
  return fail(invalid_type(value, "u64"));
}

Result<std::int32_t> read_i32(const Value& value) {
  auto n = read_integer(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32");
  if (!n) return std::move(n).failure();
  return static_cast<std::int32_t>(*n);
}

Result<std::string> read_string(const Value& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.as_string();
}

// Keys are matched in registration order, and the search stops at the first match, so a second
// registration of the same key never runs.
Fields& Fields::on(std::string_view key, Reader reader) {
  readers_.emplace_back(key, std::move(reader));
  return *this;
}

// Each member is matched to its reader by a linear search over the registered keys. Members with
// no reader are ignored, and registered keys absent from the object are not reported here. A key
// seen twice is refused at its second occurrence, and the first failing reader ends the read with
// its failure.
Result<void> Fields::read(const Value& object, std::string_view expected) const {
  if (!object.is_object()) return fail(invalid_type(object, expected));
  std::vector<bool> seen(readers_.size(), false);
  for (const Member& member : object.as_object()) {
    for (std::size_t i = 0; i < readers_.size(); ++i) {
      if (readers_[i].first != member.key) continue;
      if (seen[i]) return fail(duplicate_field(member.key));
      seen[i] = true;
      if (auto read = readers_[i].second(member.value); !read) return read;
      break;
    }
  }
  return {};
}

}  // namespace json
