#include "json/json.h"

#include <charconv>
#include <iterator>
#include <string>

#include <fmt/format.h>

namespace json {

namespace {

// Whether the byte at `at` starts something quote_into escapes.
bool needs_escape(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) return true;
  return c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

// quote(), appended to `out`. Runs of plain characters are copied whole: a status lists every held
// command, and a build may hold thousands.
void quote_into(std::string& out, std::string_view text) {
  out += '"';
  std::size_t plain = 0;  // the start of the run not copied yet
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!needs_escape(text, at)) continue;
    out.append(text.data() + plain, at - plain);
    const auto c = static_cast<unsigned char>(text[at]);
    // DEL and the C1 controls (U+0080 to U+009F) are escaped too, so that JSON printed on a
    // terminal holds no byte it would act on; a reader gets the same text back.
    if (c == 0x7F) {
      out += "\\u007f";
    } else if (c == 0xC2) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++at]));
    } else {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\u{:04x}", c);
      }
    }
    plain = at + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

template <typename Number>
void number_into(std::string& out, Number n) {
  char digits[24];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), n);
  out.append(digits, written.ptr);
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  quote_into(out, text);
  return out;
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) text_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  text_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  text_ += '}';
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  text_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  text_ += ']';
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  quote_into(text_, name);
  text_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  text_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  text_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::number(std::uint64_t n) {
  before_value();
  number_into(text_, n);
  return *this;
}

Writer& Writer::number_signed(std::int64_t n) {
  before_value();
  number_into(text_, n);
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  quote_into(text_, text);
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  before_value();
  text_ += json_text;
  return *this;
}

}  // namespace json
