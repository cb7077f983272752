/*
 * Turns gathered environment facts into one colour decision; the force checks come first, so they
 * beat NO_COLOR and every later reason to turn colours off.
 */
#include "cli/terminal.h"

namespace cli::terminal {

bool decide_color(const ColorFacts& facts) {
  auto set = [](const std::optional<std::string>& value) { return value && !value->empty(); };
  // FORCE_COLOR set to "0" or "false" falls through to the later checks rather than forcing
  // anything.
  if (set(facts.force_color) && *facts.force_color != "0" && *facts.force_color != "false") return true;
  if (set(facts.clicolor_force) && *facts.clicolor_force != "0") return true;
  if (set(facts.no_color)) return false;
  if (!facts.is_terminal) return false;
  if (facts.term && *facts.term == "dumb") return false;
  if (facts.clicolor && *facts.clicolor == "0") return false;
  return true;
}

}  // namespace cli::terminal
