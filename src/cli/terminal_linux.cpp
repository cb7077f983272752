/*
 * Gathers the colour facts for one stream from isatty and the environment, then caches
 * decide_color's answer per stream, so each stream is asked at most once.
 */
#include <unistd.h>

#include <cstdlib>

#include "cli/terminal.h"

namespace cli::terminal {
namespace {

// Unset gives nullopt and set-but-empty gives an empty string; decide_color treats both alike for
// NO_COLOR and the two force variables.
std::optional<std::string> variable(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

bool ask(Stream stream) {
  ColorFacts facts;
  // Picks the descriptor of the stream being asked about; isatty reports 1 only for a terminal.
  facts.is_terminal = isatty(stream == Stream::Output ? STDOUT_FILENO : STDERR_FILENO) == 1;
  facts.no_color = variable("NO_COLOR");
  facts.term = variable("TERM");
  facts.clicolor = variable("CLICOLOR");
  facts.clicolor_force = variable("CLICOLOR_FORCE");
  facts.force_color = variable("FORCE_COLOR");
  return decide_color(facts);
}

}  // namespace

bool supports_color(Stream stream) {
  // Function-local statics: asked on first use, thread-safe, fixed afterwards.
  if (stream == Stream::Output) {
    static const bool output = ask(Stream::Output);
    return output;
  }
  static const bool error = ask(Stream::Error);
  return error;
}

}  // namespace cli::terminal
