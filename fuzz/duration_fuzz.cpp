// Feeds texts to the parsers of typed values: on/off, DURATION and the number-unit pairs below it.
// Besides not crashing they must agree with themselves: white space around a value changes nothing,
// a short length text reads back as its length (to the minute from an hour on), and two pair texts
// read together give the sum of their lengths.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "controller/parsers.h"
#include "fuzz_input.h"

namespace {

// Each check parses a text both bare and padded like this, so the parsers must trim the wide
// Unicode blank as well as ASCII ones for the two results to agree.
std::string padded(std::string_view text) { return " \t" + std::string(text) + "\n\xE3\x80\x80"; }  // U+3000 too

// Only success and the parsed value are compared here; the two error texts may differ, unlike for
// durations below.
void check_on_off(std::string_view text) {
  auto plain = controller::parse_on_off(text);
  auto spaced = controller::parse_on_off(padded(text));
  fuzz::check(plain.ok() == spaced.ok(), "white space around an on/off value changes nothing", std::string(text));
  if (plain) fuzz::check(*plain == *spaced, "white space around an on/off value keeps its meaning");
}

void check_duration(std::string_view text) {
  auto plain = controller::parse_duration(text);
  auto spaced = controller::parse_duration(padded(text));
  fuzz::check(plain.ok() == spaced.ok(), "white space around a duration changes nothing", std::string(text));
  // A refused text must give the same error both ways, which holds only when the message quotes
  // the text after trimming.
  if (!plain) {
    fuzz::check(plain.error() == spaced.error(), "a refused duration quotes its trimmed text", plain.error(),
                spaced.error());
    return;
  }
  fuzz::check(*plain == *spaced, "white space around a duration keeps its length");
  // The parsed value is an optional count of seconds: an empty one passes, and a present one must
  // be positive.
  fuzz::check(!*plain || **plain != 0, "a duration is never zero seconds");
}

void check_short_text(std::uint32_t seconds) {
  const std::string text = controller::format_duration(seconds);
  auto read = controller::parse_duration(text);
  if (seconds == 0) {
    fuzz::check(!read, "no length reads back as zero", "", text);
    return;
  }
  // Zero has no text that reads back. From one hour on the seconds are dropped, so 3725 is
  // expected back as 3720, while 3599 is expected back unchanged.
  const std::uint32_t expected = seconds >= 3600 ? seconds - seconds % 60 : seconds;
  if (!read) fuzz::broken("a short length text reads back", text, read.error());
  fuzz::check(*read == expected, "a short length text reads back as its length", text,
              *read ? controller::format_duration(**read) : "no limit");
}

void check_sum(std::string_view first, std::string_view second) {
  auto a = controller::parse_duration_text(first);
  auto b = controller::parse_duration_text(second);
  if (!a || !b) return;
  std::uint64_t seconds = 0;
  // Pairs whose sum overflows 64 bits are skipped rather than checked.
  if (__builtin_add_overflow(a->seconds, b->seconds, &seconds)) return;
  // Nanoseconds carry into the seconds: 0.7 s plus 0.6 s gives 1'300'000'000, which becomes
  // 300'000'000 plus one second. A carry that would overflow the seconds skips the check.
  std::uint32_t nanos = a->nanos + b->nanos;
  if (nanos >= 1'000'000'000u) {
    nanos -= 1'000'000'000u;
    if (seconds == std::numeric_limits<std::uint64_t>::max()) return;
    ++seconds;
  }
  const std::string joined = std::string(first) + " " + std::string(second);
  auto both = controller::parse_duration_text(joined);
  fuzz::check(both.has_value(), "two pair texts read together", "", joined);
  fuzz::check(*both == controller::DurationText{seconds, nanos}, "two pair texts read as the sum of their lengths",
              std::to_string(seconds) + "s " + std::to_string(nanos) + "ns",
              std::to_string(both->seconds) + "s " + std::to_string(both->nanos) + "ns");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_on_off(text);
  check_duration(text);

  // Lower-casing must be idempotent.
  const std::string lowered = controller::lower_case_for_matching(text);
  fuzz::check(controller::lower_case_for_matching(lowered) == lowered, "lower-casing twice changes nothing", lowered,
              controller::lower_case_for_matching(lowered));

  // Inputs of four bytes or more also give a length: their first four bytes, in host byte order,
  // taken as seconds.
  if (size >= 4) {
    std::uint32_t seconds = 0;
    std::memcpy(&seconds, data, sizeof seconds);
    check_short_text(seconds);
  }

  // The text on each side of a '|' is one of the two pair texts summed in check_sum.
  const auto [first, second] = fuzz::cut(text, '|');
  check_sum(first, second);
  return 0;
}
