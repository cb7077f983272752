// UTF-8 as every reader of outside text in the program checks and shows it: one definition of a
// well-formed sequence (no overlong forms, no surrogates, nothing past U+10FFFF) and one policy
// for showing text that is not well formed.
//
// The lossy policy is the Unicode Standard's "maximal subpart" practice (the one WHATWG's decoder
// and most libraries follow): one U+FFFD stands for each longest beginning of a well-formed
// sequence, or for a single byte that begins none. So "ED A0 80" (a surrogate) is three
// replacement characters and "F4 8F BF" (a sequence cut short) is one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace utf8 {

// U+FFFD REPLACEMENT CHARACTER, encoded.
inline constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence that starts at `at` (1 to 4), or 0 when none starts there.
// NUL is a well-formed character here; readers that refuse it (D-Bus) say so themselves.
std::size_t sequence_length(std::string_view bytes, std::size_t at = 0);

// How many bytes at `at`, which starts no well-formed sequence, one U+FFFD stands for: the longest
// beginning of a well-formed sequence there, at least one byte.
std::size_t maximal_subpart(std::string_view bytes, std::size_t at = 0);

bool is_valid(std::string_view bytes);

// `bytes` with each maximal ill-formed part replaced by U+FFFD; valid text comes back unchanged.
std::string lossy(std::string_view bytes);

// One character decoded: its code point and how many bytes it took.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// The well-formed character at `at`, or nothing when none starts there.
std::optional<Decoded> decode(std::string_view bytes, std::size_t at = 0);

// Appends the encoding of `code_point`, which the caller has checked is a Unicode scalar value.
void append(std::string& out, char32_t code_point);

}  // namespace utf8
