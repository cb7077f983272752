#include "cli/control.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "cli/output/status_text.h"
#include "cli/output/style.h"
#include "cli/process.h"
#include "controller/parsers.h"
#include "ipc/client.h"
#include "ipc/launch.h"
#include "ipc/request.h"
#include "ipc/wire.h"

namespace cli {
namespace {

constexpr auto retry_pause = std::chrono::milliseconds(200);
constexpr int max_retries = 50;
constexpr std::string_view launch_failed = "Could not launch Vigilwright: ";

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
    // Done, but something beside it was not kept (a new default length not saved): still a success.
    if (response.warning) output::print_error("warning: " + *response.warning);
    return 0;
  }
  output::print_error(response.error ? *response.error : "No response.");
  return 1;
}

}  // namespace

Result<process::Launched> launch_app() {
  // Without a display the application can only fail; saying so at once spares the wait for it.
  if (!process::has_desktop_session()) return fail(std::string(ipc::no_display_reason));
  return process::launch_self_detached();
}

ipc::IoResult<ipc::Response> retry_request(const ipc::Request& request, process::Launched* launched) {
  for (int retries = 0;; ++retries) {
    auto answer = ipc::request(request);
    if (answer.ok()) return answer;
    const ipc::IoError::Kind kind = answer.error().kind;
    if (retries == max_retries || kind == ipc::IoError::Kind::TimedOut || kind == ipc::IoError::Kind::Unusable)
      return answer;
    if (launched == nullptr) {
      std::this_thread::sleep_for(retry_pause);
      continue;
    }
    const auto ended = launched->pause(retry_pause);
    if (!ended) continue;
    // It ends with 0 when another instance runs already: the tries go on against that one.
    if (ended->how == process::Ended::How::Exited && ended->code == 0) {
      launched = nullptr;
      continue;
    }
    std::string reason = launched->last_words();
    if (reason.empty()) {
      reason = ended->how == process::Ended::How::Exited
                   ? fmt::format("it exited with code {} before it answered", ended->code)
                   : fmt::format("it was ended by {} before it answered", process::signal_name(ended->signal));
    }
    return ipc::io_fail(fmt::format("{}{}", launch_failed, reason));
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
    if (error.kind == ipc::IoError::Kind::Unusable) {
      // A planted token file stays what it is however often we try, and says itself what is wrong.
      output::print_error(error.message);
      return 1;
    }
    if (error.kind == ipc::IoError::Kind::TimedOut) {
      // Running but not answering: starting it again changes nothing, and each try would wait again.
      output::print_error(fmt::format("Vigilwright did not respond: {}", error.message));
      return 1;
    }
    if (error.kind == ipc::IoError::Kind::NoListener) {
      auto launched = launch_app();
      if (!launched) {
        output::print_error(fmt::format("Could not launch Vigilwright: {}", launched.error()));
        return 1;
      }
      answer = retry_request(plan.request, &*launched);
    } else {
      // Something listens, so the application runs: starting another changes nothing. The tries
      // go on against the one that is there.
      answer = retry_request(plan.request);
    }
    if (!answer) {
      const std::string& message = answer.error().message;
      output::print_error(message.rfind(launch_failed, 0) == 0 ? message
                                                              : fmt::format("Vigilwright did not respond: {}", message));
      return 1;
    }
  }
  return answered(plan, *answer, json);
}

}  // namespace cli
