// The texts the control commands print about the application's state. Pure: a Status in, text out,
// no line feed at the end.
#pragma once

#include <cstdint>
#include <string>

#include "controller/status.h"

namespace cli::output {

// "0:25:00": hours unpadded, minutes and seconds as two digits.
std::string long_clock(std::uint32_t seconds);
// "1:15": whole minutes unpadded, seconds as two digits.
std::string short_clock(std::uint32_t seconds);

// A length as number-unit pairs, the largest unit first, zero parts left out: "1h", "1h 30m",
// "2d 3h", "45s". Days are the largest unit, so `set default` reads every text back to the same
// number of seconds (no months or years, whose "M" would read back as minutes).
std::string format_length(std::uint32_t seconds);

// "Off", "On 0:25:00 left", "On ∞ (no time limit)", "On while 2 commands run", then the running
// commands after an empty line.
std::string status_text(const controller::Status& status);
// The status text, plus a line about a pending update.
std::string status_report(const controller::Status& status);
// The settings in five rows of a borderless table.
std::string settings_table(const controller::Status& status);

}  // namespace cli::output
