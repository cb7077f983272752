#include "controller/parsers.h"

#include "common/utf8.h"

#include <array>
#include <limits>

#include <fmt/format.h>

namespace controller {

namespace {

constexpr std::uint32_t kInvalid = 0xFFFFFFFFu;

struct Decoded {
  std::uint32_t code_point;  // kInvalid for a byte that starts no well-formed character
  std::size_t length;
};

// One UTF-8 character at the start of `text` (which is not empty). A malformed byte stands for
// itself as an invalid character one byte long, so that odd bytes are kept, never white space.
Decoded decode(std::string_view text) {
  if (const auto decoded = utf8::decode(text)) return {decoded->code_point, decoded->length};
  return {kInvalid, 1};
}

// The last character of `text` (which is not empty): its code point and its length in bytes.
Decoded decode_last(std::string_view text) {
  // A character is at most four bytes; try the longest well-formed one that ends exactly at the end.
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    std::string_view tail = text.substr(text.size() - length);
    unsigned char first = static_cast<unsigned char>(tail[0]);
    if ((first & 0xC0) == 0x80) continue;  // a continuation byte: the character starts earlier
    Decoded d = decode(tail);
    if (d.code_point != kInvalid && d.length == length) return d;
    return {kInvalid, 1};
  }
  return {kInvalid, 1};
}

// The Unicode White_Space property.
bool is_white_space(std::uint32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020:
    case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// ASCII digits as a 64-bit number; nothing when they do not fit.
std::optional<std::uint64_t> digits_value(std::string_view digits) {
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

using u128 = unsigned __int128;

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

struct Unit {
  std::string_view word;
  std::uint64_t nanos;  // the unit's size in nanoseconds
};

constexpr std::uint64_t kSecond = kNanosPerSecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 3600 * kSecond;

constexpr std::array<Unit, 41> kUnits{{
    {"ns", 1}, {"nsec", 1}, {"nanos", 1},
    {"us", 1'000}, {"\xC2\xB5s", 1'000}, {"\xCE\xBCs", 1'000}, {"usec", 1'000},  // µs (micro sign), μs (Greek mu)
    {"ms", 1'000'000}, {"msec", 1'000'000}, {"millis", 1'000'000},
    {"s", kSecond}, {"sec", kSecond}, {"secs", kSecond}, {"second", kSecond}, {"seconds", kSecond},
    {"m", kMinute}, {"min", kMinute}, {"mins", kMinute}, {"minute", kMinute}, {"minutes", kMinute},
    {"h", kHour}, {"hr", kHour}, {"hrs", kHour}, {"hour", kHour}, {"hours", kHour},
    {"d", 86'400 * kSecond}, {"day", 86'400 * kSecond}, {"days", 86'400 * kSecond},
    {"w", 604'800 * kSecond}, {"wk", 604'800 * kSecond}, {"wks", 604'800 * kSecond},
    {"week", 604'800 * kSecond}, {"weeks", 604'800 * kSecond},
    {"M", 2'630'016 * kSecond}, {"month", 2'630'016 * kSecond}, {"months", 2'630'016 * kSecond},
    {"y", 31'557'600 * kSecond}, {"yr", 31'557'600 * kSecond}, {"yrs", 31'557'600 * kSecond},
    {"year", 31'557'600 * kSecond}, {"years", 31'557'600 * kSecond},
}};

const Unit* find_unit(std::string_view word) {
  for (const Unit& unit : kUnits) {
    if (unit.word == word) return &unit;
  }
  return nullptr;
}

u128 power_of_ten(std::size_t exponent) {
  u128 value = 1;
  for (std::size_t i = 0; i < exponent; ++i) value *= 10;
  return value;
}

// Skips white space from `i` on; returns the index of the first other byte.
std::size_t skip_white_space(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    Decoded d = decode(text.substr(i));
    if (!is_white_space(d.code_point)) break;
    i += d.length;
  }
  return i;
}

std::string invalid(std::string_view trimmed) {
  return fmt::format("Invalid duration '{}'. Use 30m, 2h, 1h30m, 45 (minutes) or forever.", trimmed);
}

std::string zero(std::string_view trimmed) { return fmt::format("Duration must be longer than zero: {}", trimmed); }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    Decoded d = decode(text);
    if (!is_white_space(d.code_point)) break;
    text.remove_prefix(d.length);
  }
  while (!text.empty()) {
    Decoded d = decode_last(text);
    if (!is_white_space(d.code_point)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

std::string lower_case_for_matching(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    Decoded d = decode(text);
    std::uint32_t c = d.code_point;
    if (c == kInvalid) {
      out += text[0];
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == 0x212A) {  // KELVIN SIGN
      out += 'k';
    } else if (c == 0x039C) {  // GREEK CAPITAL LETTER MU
      utf8::append(out, 0x03BC);
    } else {
      out.append(text.substr(0, d.length));
    }
    text.remove_prefix(d.length);
  }
  return out;
}

std::optional<DurationText> parse_duration_text(std::string_view text) {
  // The largest length we can carry: every 64-bit second and the nanoseconds of the last one.
  const u128 limit = static_cast<u128>(std::numeric_limits<std::uint64_t>::max()) * kNanosPerSecond +
                     (kNanosPerSecond - 1);
  u128 total = 0;
  bool any_pair = false;
  std::size_t i = skip_white_space(text, 0);
  while (i < text.size()) {
    // The number: digits, then optionally a point and at least one more digit.
    std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == start) return std::nullopt;  // every pair starts with a digit
    auto whole = digits_value(text.substr(start, i - start));
    if (!whole) return std::nullopt;
    std::string_view fraction;
    if (i < text.size() && text[i] == '.') {
      std::size_t fraction_start = ++i;
      while (i < text.size() && is_digit(text[i])) ++i;
      if (i == fraction_start) return std::nullopt;
      fraction = text.substr(fraction_start, i - fraction_start);
    }
    i = skip_white_space(text, i);

    // The unit: everything up to the next digit, point or white space.
    std::size_t unit_start = i;
    while (i < text.size() && !is_digit(text[i]) && text[i] != '.') {
      Decoded d = decode(text.substr(i));
      if (is_white_space(d.code_point)) break;
      i += d.length;
    }
    const Unit* unit = find_unit(text.substr(unit_start, i - unit_start));
    if (!unit) return std::nullopt;  // no unit, or a word we do not know

    u128 amount = static_cast<u128>(*whole) * unit->nanos;
    if (!fraction.empty()) {
      if (unit->nanos == 1) return std::nullopt;  // there is nothing below a nanosecond
      // Trailing zeros add nothing; what is left must divide out exactly.
      while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
      if (fraction.size() > 19) return std::nullopt;  // more digits than any unit can absorb exactly
      if (!fraction.empty()) {
        u128 numerator = static_cast<u128>(*digits_value(fraction)) * unit->nanos;
        u128 denominator = power_of_ten(fraction.size());
        // Units up to minutes are exact to the nanosecond; hours and longer to the second.
        u128 granule = unit->nanos >= kHour ? denominator * kNanosPerSecond : denominator;
        if (numerator % granule != 0) return std::nullopt;
        amount += numerator / denominator;
      }
    }
    if (amount > limit - total) return std::nullopt;
    total += amount;
    any_pair = true;
    i = skip_white_space(text, i);
  }
  if (!any_pair) return std::nullopt;
  return DurationText{static_cast<std::uint64_t>(total / kNanosPerSecond),
                      static_cast<std::uint32_t>(total % kNanosPerSecond)};
}

Result<bool> parse_on_off(std::string_view text) {
  std::string key = ascii_lower(trim_white_space(text));
  if (key == "1" || key == "on" || key == "yes" || key == "true") return true;
  if (key == "0" || key == "no" || key == "off" || key == "false") return false;
  return fail(fmt::format("Expected on or off, got '{}'.", text));
}

Result<std::optional<std::uint32_t>> parse_duration(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  std::string key = lower_case_for_matching(trimmed);
  if (key.empty()) return fail("Duration is empty.");
  for (std::string_view word : {"inf", "\xE2\x88\x9E", "forever", "infinite", "infinity", "indefinite"}) {
    if (key == word) return std::optional<std::uint32_t>();
  }
  constexpr std::uint64_t max_seconds = std::numeric_limits<std::uint32_t>::max();
  if (key != "+" && key != "-") {
    std::string_view digits = key;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (all_digits(digits)) {
      if (auto minutes = digits_value(digits)) {
        if (*minutes > max_seconds / 60) return fail(invalid(trimmed));
        if (*minutes == 0) return fail(zero(trimmed));
        return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*minutes * 60));
      }
    }
  }
  auto length = parse_duration_text(key);
  if (!length) return fail(invalid(trimmed));
  if (length->seconds > max_seconds) return fail(invalid(trimmed));
  if (length->seconds == 0) return fail(zero(trimmed));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(length->seconds));
}

std::string format_duration(std::uint32_t seconds) {
  std::uint32_t hours = seconds / 3600;
  std::uint32_t minutes = (seconds % 3600) / 60;
  std::uint32_t rest = seconds % 60;
  if (seconds >= 3600) return fmt::format("{}h {:02}m", hours, minutes);
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (rest == 0) return fmt::format("{}m", minutes);
  return fmt::format("{}m {}s", minutes, rest);
}

}  // namespace controller
