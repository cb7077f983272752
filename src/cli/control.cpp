#include "cli/control.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "cli/output/status_text.h"
#include "cli/output/style.h"
#include "cli/process.h"
#include "controller/parsers.h"
#include "ipc/client.h"
#include "ipc/request.h"
#include "ipc/wire.h"

namespace cli {
namespace {

constexpr auto retry_pause = std::chrono::milliseconds(200);
constexpr int max_retries = 50;

enum class Print { Report, Settings, Quit };

struct Plan {
  ipc::Request request;
  bool may_launch = false;
  Print print = Print::Report;
};

// Fills in the request for a command; returns the usage error's message when there is none.
std::optional<std::string> plan_request(const CliCommand& command, Plan& plan) {
  using namespace cli::command;
  plan.may_launch = true;
  plan.print = Print::Report;
  if (const auto* on = std::get_if<On>(&command)) {
    ipc::Length length = ipc::Length::default_length();
    if (on->duration) {
      auto parsed = controller::parse_duration(*on->duration);
      if (!parsed) return parsed.error();
      length = *parsed ? ipc::Length::of_seconds(**parsed) : ipc::Length::forever();
    }
    plan.request = ipc::Request::On{length};
  } else if (std::holds_alternative<Off>(command)) {
    plan.request = ipc::Request::Off{};
    plan.may_launch = false;
  } else if (std::holds_alternative<Toggle>(command)) {
    plan.request = ipc::Request::Toggle{};
  } else if (const auto* extend = std::get_if<Extend>(&command)) {
    auto parsed = controller::parse_duration(extend->duration);
    if (!parsed) return parsed.error();
    if (!*parsed) return std::string("extend needs a finite DURATION, e.g. 'extend 30m'.");
    plan.request = ipc::Request::Extend{**parsed};
  } else if (std::holds_alternative<Status>(command)) {
    plan.request = ipc::Request::Status{};
    plan.may_launch = false;
  } else if (std::holds_alternative<Settings>(command)) {
    // The same request as status, but the listing needs a running application.
    plan.request = ipc::Request::Status{};
    plan.print = Print::Settings;
  } else if (const auto* set = std::get_if<Set>(&command)) {
    // The VALUE words joined with single blanks: `set hotkey Ctrl Alt K` sends "Ctrl Alt K".
    std::string value;
    for (std::size_t i = 0; i < set->value.size(); ++i) {
      if (i > 0) value += ' ';
      value += set->value[i];
    }
    plan.request = ipc::Request::Set{std::string(setting_key_word(set->key)), std::move(value)};
  } else if (std::holds_alternative<Quit>(command)) {
    plan.request = ipc::Request::Quit{};
    plan.may_launch = false;
    plan.print = Print::Quit;
  } else {
    return std::string("Not a control command.");
  }
  return std::nullopt;
}

int not_running(const Plan& plan, bool json) {
  if (json)
    output::write_out("{\"ok\":true,\"running\":false}\n");
  else
    output::write_out(plan.print == Print::Quit ? "Vigilwright is not running.\n" : "Off (app not running)\n");
  return 0;
}

int answered(const Plan& plan, const ipc::Response& response, bool json) {
  if (json) {
    output::write_out(response.to_json() + "\n");
    return response.ok ? 0 : 1;
  }
  if (response.ok && response.status) {
    switch (plan.print) {
      case Print::Quit:
        output::write_out("Vigilwright quit.\n");
        break;
      case Print::Settings:
        output::write_out(output::settings_table(*response.status) + "\n");
        break;
      case Print::Report:
        output::write_out(output::status_report(*response.status) + "\n");
        break;
    }
    return 0;
  }
  output::print_error(response.error ? *response.error : "No response.");
  return 1;
}

}  // namespace

Result<void> launch_app() { return process::launch_self_detached(); }

ipc::IoResult<ipc::Response> retry_request(const ipc::Request& request) {
  for (int retries = 0;; ++retries) {
    auto answer = ipc::request(request);
    if (answer.ok()) return answer;
    if (retries == max_retries || answer.error().kind == ipc::IoError::Kind::TimedOut) return answer;
    std::this_thread::sleep_for(retry_pause);
  }
}

int control(CliCommand command, bool json) {
  Plan plan;
  if (auto usage = plan_request(command, plan)) {
    output::print_usage_error(*usage);
    return 2;
  }

  auto answer = ipc::request(plan.request);
  if (!answer) {
    const ipc::IoError& error = answer.error();
    if (!plan.may_launch) {
      // Only a missing listener means "not running". Anything else comes from an application that
      // is there (a stale token file, a broken reply): saying "off" then would be a lie, since it may
      // still keep the computer awake.
      if (error.kind == ipc::IoError::Kind::NoListener) return not_running(plan, json);
      output::print_error(error.message);
      return 1;
    }
    if (error.kind == ipc::IoError::Kind::TimedOut) {
      // Running but not answering: starting it again changes nothing, and each try would wait again.
      output::print_error(fmt::format("Vigilwright did not respond: {}", error.message));
      return 1;
    }
    if (auto launched = launch_app(); !launched) {
      output::print_error(fmt::format("Could not launch Vigilwright: {}", launched.error()));
      return 1;
    }
    answer = retry_request(plan.request);
    if (!answer) {
      output::print_error(fmt::format("Vigilwright did not respond: {}", answer.error().message));
      return 1;
    }
  }
  return answered(plan, *answer, json);
}

}  // namespace cli
