/*
 * Validates, repairs, decodes and encodes UTF-8 using a lead-byte table: each lead fixes a
 * sequence length and its second byte's allowed range, and later bytes must be continuations.
 * sequence_length accepts only complete well-formed sequences, while maximal_subpart measures how
 * much of a broken one to consume, so lossy puts one replacement per broken piece.
 */
#include "common/utf8.h"

namespace utf8 {
namespace {

// What a lead byte allows: the sequence's length, and the range of its second byte (the ranges that
// rule out overlong forms, surrogates and code points past U+10FFFF). Length 0: no lead byte.
struct Lead {
  std::size_t length;
  unsigned char low;
  unsigned char high;
};

Lead lead_of(unsigned char byte) {
  if (byte < 0x80) return {1, 0, 0};
  if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
  // After E0, a second byte below A0 would be a three-byte form of a code point under U+0800.
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  // Checked before the E1 to EF range, which would otherwise let ED lead into the surrogates.
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes from `at` belong to the sequence its lead byte begins, stopping at the first byte
// that cannot continue it.
std::size_t well_formed_prefix(std::string_view bytes, std::size_t at, const Lead& lead) {
  std::size_t taken = 1;
  // Also stops at the end of the text, so a truncated F0 90 at the end gives 2.
  while (taken < lead.length && at + taken < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[at + taken]);
    const unsigned char low = taken == 1 ? lead.low : 0x80;
    const unsigned char high = taken == 1 ? lead.high : 0xBF;
    if (byte < low || byte > high) break;
    ++taken;
  }
  return taken;
}

}  // namespace

std::size_t sequence_length(std::string_view bytes, std::size_t at) {
  const Lead lead = lead_of(static_cast<unsigned char>(bytes[at]));
  // Length 1 is ASCII and 0 a byte that cannot lead, such as 80 or C0; neither needs continuation
  // checks.
  if (lead.length <= 1) return lead.length;
  return well_formed_prefix(bytes, at, lead) == lead.length ? lead.length : 0;
}

std::size_t maximal_subpart(std::string_view bytes, std::size_t at) {
  const Lead lead = lead_of(static_cast<unsigned char>(bytes[at]));
  // A byte that cannot lead is replaced alone, so lossy always advances at least one byte.
  if (lead.length == 0) return 1;
  return well_formed_prefix(bytes, at, lead);
}

bool is_valid(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = sequence_length(bytes, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    if (const std::size_t length = sequence_length(bytes, at); length > 0) {
      text.append(bytes.substr(at, length));
      at += length;
    } else {
      text.append(replacement);
      // For E2 82 41, the prefix E2 82 gets one replacement and 41 is then read as ASCII.
      at += maximal_subpart(bytes, at);
    }
  }
  return text;
}

std::optional<Decoded> decode(std::string_view bytes, std::size_t at) {
  const std::size_t length = sequence_length(bytes, at);
  if (length == 0) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
  // Indexed by length, the lead's payload bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code_point = byte(0) & lead_bits[length];
  for (std::size_t i = 1; i < length; ++i) code_point = (code_point << 6) | (byte(i) & 0x3F);
  return Decoded{code_point, length};
}

// The branch follows the value: U+00E9 is below 0x800, so it becomes C3 A9.
void append(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

}  // namespace utf8
