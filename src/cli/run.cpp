#include <utility>
#include <variant>

#include "cli/cli.h"
#include "cli/control.h"
#include "cli/help.h"
#include "cli/output/style.h"
#include "cli/parser.h"
#include "cli/skill_command.h"
#include "cli/wrap.h"

namespace cli {

int run(std::vector<std::string> args) {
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

}  // namespace cli
