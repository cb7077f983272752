// Text that people type, turned into values, and a length turned back into short text.
//
// These are pure functions; their error texts go to the person unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace controller {

// An on/off value: after trimming white space and lower-casing ASCII letters, "1", "on", "yes",
// "true" give true and "0", "no", "off", "false" give false. Anything else fails with
// "Expected on or off, got '{}'." showing the value exactly as passed.
Result<bool> parse_on_off(std::string_view text);

// A DURATION: a number of whole seconds (never 0), or none for no time limit ("forever", "inf",
// "∞", ...). Bare digits, with an optional leading "+", count minutes; otherwise the text is read as
// number-unit pairs (30m, 2h, 1h30m, 1.5h). Errors: "Duration is empty.",
// "Duration must be longer than zero: {}" and
// "Invalid duration '{}'. Use 30m, 2h, 1h30m, 45 (minutes) or forever." with the trimmed text.
Result<std::optional<std::uint32_t>> parse_duration(std::string_view text);

// Seconds as short text: "45s", "1m", "1m 1s", "1h 05m" (from an hour on the seconds are dropped).
std::string format_duration(std::uint32_t seconds);

// ---- Helpers shared with the settings code -------------------------------------------------------

// A length read from number-unit pairs: whole seconds and the nanoseconds beyond them.
struct DurationText {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  bool operator==(const DurationText&) const = default;
};

// Reads number-unit pairs ("1h30m", "1.5 h", "90s", "500ms"): optional white space, one or more
// pairs, optional white space. A pair is ASCII digits with an optional fraction (".5") and a unit
// word, white space allowed between number and unit and between pairs. Units are matched exactly
// (the caller lower-cases first). A fraction must come out exact: in whole nanoseconds for units up
// to minutes, in whole seconds for hours and longer, never on nanoseconds. Nothing when the text is
// outside that grammar or the sum does not fit 64-bit seconds.
std::optional<DurationText> parse_duration_text(std::string_view text);

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_white_space(std::string_view text);

// The text lower-cased for matching against our keywords and unit words. Only letters whose
// lower-case form can be part of a valid duration are changed: ASCII A-Z, the KELVIN SIGN (k) and
// the Greek capital MU (μ). Every other character cannot belong to a duration in any case, so its
// case does not change whether a text is accepted, and it is left as it is.
std::string lower_case_for_matching(std::string_view text);

}  // namespace controller
