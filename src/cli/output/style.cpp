#include "cli/output/style.h"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "common/os_error.h"
#include "cli/text.h"

namespace cli::output {
namespace {

struct Rgb {
  int red, green, blue;
};

Rgb color_of(std::uint8_t kind) {
  switch (kind) {
    case kind_note:
      return {255, 179, 64};  // amber
    case kind_good:
      return {127, 217, 154};  // green
    default:
      return {255, 138, 128};  // salmon
  }
}

// The first failure to write standard output. Only the main thread writes there.
std::string& out_failure() {
  static std::string failure;
  return failure;
}

void write_all(std::FILE* stream, std::string_view text) {
  // One fwrite per text: standard error is unbuffered, so a line from the release watcher and one
  // from the main thread reach the terminal whole, never interleaved.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  const bool flushed = std::fflush(stream) == 0;
  if ((!written || !flushed) && stream == stdout && out_failure().empty()) {
    const int code = errno != 0 ? errno : EIO;
    out_failure() = os_error_text(code);
  }
}

}  // namespace

std::string paint(std::string_view text, std::uint8_t kind, bool color) {
  if (!color) return std::string(text);
  const Rgb rgb = color_of(kind);
  return fmt::format("\x1b[38;2;{};{};{}m{}\x1b[39m", rgb.red, rgb.green, rgb.blue, text);
}

std::string paint(std::string_view text, std::uint8_t kind, terminal::Stream stream) {
  return paint(text, kind, terminal::supports_color(stream));
}

std::string heading(std::string_view text) { return paint(text, kind_note, terminal::Stream::Output); }

// Status lines and errors carry what others said (a bus's error, the application's refusal, a
// command's name): their control characters are shown, never sent to the terminal.
void status_line(std::uint8_t kind, std::string_view text) {
  write_err(paint(fmt::format("vigilwright \u203a {}", visible(text)), kind, terminal::Stream::Error) + "\n");
}

void print_error(std::string_view message) { write_err(fmt::format("vigilwright: {}\n", visible(message))); }

std::string usage_error_text(std::string_view message) {
  return fmt::format("vigilwright: {}\nRun 'vigilwright help' for usage.\n", message);
}

void print_usage_error(std::string_view message) { write_err(usage_error_text(message)); }

void write_out(std::string_view text) { write_all(stdout, text); }
void write_err(std::string_view text) { write_all(stderr, text); }

std::string output_failure() {
  if (out_failure().empty()) {
    // Text written through the standard streams of C++ (the skill's report) lands here too.
    std::cout.flush();
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || std::cout.fail())
      out_failure() = os_error_text(errno != 0 ? errno : EIO);
  }
  return out_failure();
}

}  // namespace cli::output
