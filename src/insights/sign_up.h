// The sign-up for product e-mails that the popover page sends: one request to the usage service,
// never retried or queued, and, once the service accepted it, the sign-up state "done" in the
// settings so that the page stops asking.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "controller/status.h"
#include "insights/client.h"

namespace ipc {
class Application;
}

namespace insights {

// The sentence the page shows for every failure of the request; the detail goes to the log.
inline constexpr std::string_view kSignUpFailed = "Could not sign up. Check your connection and try again.";

// The text without the characters that Unicode marks White_Space (space, tab, line breaks, no-break
// space, the ideographic space, ...) at either end; inside it nothing changes. Bytes that are not
// valid UTF-8 are kept as they are.
std::string trim_white_space(std::string_view text);

// The body of POST /v1/signup, compact JSON with the keys in this order:
//   {"app":"vigilwright","name":"...","email":"...","consent_text":"...","app_version":"0.3.0"}
struct SignupRequest {
  std::string name;          // trimmed
  std::string email;         // trimmed
  std::string consent_text;  // exactly as the page sent it

  // From the page's three arguments: name and e-mail address trimmed, the consent text unchanged.
  static SignupRequest from_form(std::string_view name, std::string_view email, std::string_view consent_text);
  std::string to_json() const;
};

// The body of the page command sign_up. Blocks for the request (at most the service time-out), so
// it is called off the event loop, with no lock held. On acceptance the answer is that of
// app.apply_command(set signup done): the new Status, or the settings' save error. A failed request
// is logged at info ("Sign-up failed: {}", logger vigilwright_lib) and answered with kSignUpFailed;
// nothing changes then.
Result<controller::Status> sign_up(ipc::Application& app, const ServiceOptions& service, std::string_view name,
                                   std::string_view email, std::string_view consent_text);

}  // namespace insights
