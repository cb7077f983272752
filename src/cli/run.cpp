#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/control.h"
#include "cli/help.h"
#include "cli/output/style.h"
#include "cli/parser.h"
#include "cli/skill_command.h"
#include "cli/wrap.h"

namespace cli {

namespace {

int dispatch(std::vector<std::string> args) {
  Action action = plan(std::move(args));
  return std::visit(
      [](auto& what) -> int {
        using What = std::decay_t<decltype(what)>;
        if constexpr (std::is_same_v<What, action::PrintHelp>) {
          print_help();
          return 0;
        } else if constexpr (std::is_same_v<What, action::PrintVersion>) {
          output::write_out(version_text());
          return 0;
        } else if constexpr (std::is_same_v<What, action::UsageError>) {
          output::print_usage_error(what.message);
          return 2;
        } else if constexpr (std::is_same_v<What, action::Control>) {
          return control(std::move(what.command), what.json);
        } else if constexpr (std::is_same_v<What, action::Wrap>) {
          return wrap(std::move(what.words), what.quiet, what.display);
        } else {
          static_assert(std::is_same_v<What, action::Skill>);
          return skill(what.install, what.json);
        }
      },
      action);
}

}  // namespace

int run(std::vector<std::string> args) {
  const int code = dispatch(std::move(args));
  // As the standard tools do: a result that did not reach its reader is no success. A wrapped
  // command's own code is kept; this mode writes nothing to standard output itself.
  const std::string failure = output::output_failure();
  if (failure.empty()) return code;
  output::print_error(fmt::format("Could not write to standard output: {}", failure));
  return code == 0 ? 1 : code;
}

}  // namespace cli
