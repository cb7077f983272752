// Whether a standard stream shows colours.
//
// Colours are off when the stream is not a terminal, when NO_COLOR is set to a non-empty value,
// when TERM is "dumb" and when CLICOLOR is "0". FORCE_COLOR (any non-empty value but "0" or
// "false") and CLICOLOR_FORCE (any non-empty value but "0") turn them on whatever else holds: they are the per-invocation
// request and so override the user-wide NO_COLOR. Each stream is asked once; the answer holds for
// the life of the process.
#pragma once

#include <optional>
#include <string>

namespace cli::terminal {

enum class Stream { Output, Error };

bool supports_color(Stream stream);

// The decision for given facts, without asking the process. A variable that is not set is nullopt.
struct ColorFacts {
  bool is_terminal = false;
  std::optional<std::string> no_color, term, clicolor, clicolor_force, force_color;
};
bool decide_color(const ColorFacts& facts);

}  // namespace cli::terminal
