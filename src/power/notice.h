// The notices of the Linux back end: what changes while a request holds, and what goes wrong with
// it, for whoever set a handler (set_notice_handler). Private to the power module.
#pragma once

#include <string>

namespace power::detail {

// News: a service that holds again, or has gone.
void notice(const std::string& text);
// Trouble: something a request holds has been lost.
void trouble(const std::string& text);

}  // namespace power::detail
