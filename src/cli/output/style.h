// How the command line writes: results on standard output, errors and the wrapped mode's status
// lines on standard error, colour only where the stream shows it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/terminal.h"

namespace cli::output {

// Status-line kinds: 0 amber (news), 1 green (success), 2 salmon (trouble; also any other kind).
inline constexpr std::uint8_t kind_note = 0;
inline constexpr std::uint8_t kind_good = 1;
inline constexpr std::uint8_t kind_bad = 2;

// The text in the kind's 24-bit foreground colour, or unchanged without colour.
std::string paint(std::string_view text, std::uint8_t kind, bool color);
// The same, coloured when `stream` shows colours.
std::string paint(std::string_view text, std::uint8_t kind, terminal::Stream stream);
// A help heading: amber on standard output when it shows colours.
std::string heading(std::string_view text);

// "vigilwright › {text}" painted by kind, then a line feed, on standard error in one write. The
// text's control characters are made visible (cli::visible).
void status_line(std::uint8_t kind, std::string_view text);

// "vigilwright: {message}\n" on standard error, the message's control characters made visible.
void print_error(std::string_view message);
// "vigilwright: {message}\nRun 'vigilwright help' for usage.\n" on standard error.
void print_usage_error(std::string_view message);
std::string usage_error_text(std::string_view message);

// Writes text unchanged to standard output / standard error.
void write_out(std::string_view text);
void write_err(std::string_view text);

// The system's text of the first failed write of standard output (a full disk, a closed pipe, a
// device that takes nothing), or empty text when every write so far went through.
std::string output_failure();

}  // namespace cli::output
