// The program's one JSON reader and its writers.
//
// The reader is strict (RFC 8259, UTF-8 checked, nothing but white space around the value) and keeps
// what typed readers need to behave like a derived record reader: an object's pairs in the order
// they came (so a key given twice can be refused), integers apart from floating-point numbers, and
// the place of every value for messages such as "missing field `cmd` at line 1 column 14".
//
// The error texts follow one house style, used everywhere a record is read:
//   "missing field `{}`", "duplicate field `{}`", "unknown variant `{}`, expected {}",
//   "invalid type: {}, expected {}", "invalid value: {}, expected {}",
//   "invalid length {}, expected {}", and syntax errors such as "EOF while parsing an object".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace json {

// A place in the text: lines count from 1; the column is the number of bytes read on that line, so
// the column of a value's last byte is its 1-based byte column.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// " at line {} column {}".
std::string at(const Position& position);

enum class Type { Null, Bool, Number, String, Array, Object };

struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;  // Kind::Unsigned
  std::int64_t signed_value = 0;     // Kind::Signed (always negative)
  double float_value = 0;            // Kind::Float (fraction, exponent, -0 or out of 64-bit range)
};

struct Member;

class Value {
 public:
  Value() = default;
  static Value null();
  static Value boolean(bool b);
  static Value number(Number n);
  static Value string(std::string s);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Member> members);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_bool() const { return type_ == Type::Bool; }
  bool is_number() const { return type_ == Type::Number; }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }

  bool as_bool() const { return bool_; }
  const Number& as_number() const { return number_; }
  const std::string& as_string() const { return string_; }
  const std::vector<Value>& as_array() const { return items_; }
  const std::vector<Member>& as_object() const { return members_; }

  // Where the value ends in the text it was read from (its last byte).
  const Position& end() const { return end_; }
  void set_end(const Position& end) { end_ = end; }

 private:
  Type type_ = Type::Null;
  bool bool_ = false;
  Number number_;
  std::string string_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  Position end_;
};

struct Member {
  std::string key;
  Value value;
  Position key_end;  // the place of the key's closing quote
};

// Reads one JSON value; only JSON white space (space, tab, line feed, carriage return) may stand
// before and after it. The error text carries the place: "trailing characters at line 1 column 3".
Result<Value> parse(std::string_view text);

// ---- Messages of typed readers -------------------------------------------------------------------

// What a value is, as the messages name it: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe(const Value& value);

std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "unknown variant `x`, expected one of `a`, `b`" (one choice: "expected `a`"; two: "`a` or `b`").
std::string unknown_variant(std::string_view found, std::initializer_list<std::string_view> choices);
std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& choices);

// ---- Field readers -------------------------------------------------------------------------------
// Each returns the value or the message of the first rule broken, without a place.

Result<bool> read_bool(const Value& value);
Result<std::uint8_t> read_u8(const Value& value);
Result<std::uint32_t> read_u32(const Value& value);
Result<std::uint64_t> read_u64(const Value& value);
Result<std::int32_t> read_i32(const Value& value);
Result<std::string> read_string(const Value& value);  // expectation "a string"

// Walks an object's pairs in order the way a derived record reader does: a pair whose key is one of
// `known` and was met before fails with "duplicate field"; the handler reads each known pair's value
// when it comes (so the first broken rule in text order is the one reported); other pairs are
// skipped. `expected` names the record for a value that is not an object ("struct Settings").
class Fields {
 public:
  using Reader = std::function<Result<void>(const Value&)>;
  // The reader of the pair with this key; it returns an error text or nothing.
  Fields& on(std::string_view key, Reader reader);
  // Reads `object`; on success every reader has seen its key at most once.
  Result<void> read(const Value& object, std::string_view expected) const;

 private:
  std::vector<std::pair<std::string_view, Reader>> readers_;
};

// ---- Writers -------------------------------------------------------------------------------------

// A JSON string literal: double quote, backslash and control characters escaped (\b \f \n \r \t, the
// rest as \u00XX), every other character written as itself.
std::string quote(std::string_view text);

// Builds compact JSON (no white space anywhere), adding commas by itself.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& null();
  Writer& boolean(bool b);
  Writer& number(std::uint64_t n);
  Writer& number_signed(std::int64_t n);
  Writer& string(std::string_view text);
  // An optional value: null when absent.
  template <typename T>
  Writer& optional_number(const std::optional<T>& n) {
    return n ? number(static_cast<std::uint64_t>(*n)) : null();
  }
  Writer& optional_string(const std::optional<std::string>& text) { return text ? string(*text) : null(); }
  // A value that is already JSON text.
  Writer& raw(std::string_view json_text);

  const std::string& text() const& { return text_; }
  std::string text() && { return std::move(text_); }

 private:
  void before_value();
  std::string text_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

}  // namespace json
