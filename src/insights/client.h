// The client of the maker's usage service: one HTTPS POST of a JSON body to a path below the
// service's origin, with the program's user agent, a time-out for the whole request and a status
// check. The usage ping and the sign-up both go through it.
//
// Nothing is kept between calls (each makes its own connection), so the ping and a sign-up may run
// at the same time on different threads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace insights {

// The build setting: the service's origin, e.g. "https://insights.brackenfold.dev".
std::string_view service_url();
// The application's version, "0.3.0".
std::string_view version();
// "Vigilwright/0.3.0".
std::string user_agent();

// Where and how to reach the service. The program uses the defaults; tests point it at a loopback
// server with a throw-away certificate authority.
struct ServiceOptions {
  std::string base_url{service_url()};  // the origin; the path is appended to it directly
  std::string ca_file;                  // empty: the system's certificate store
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};  // the whole request
};

// POSTs `body` (compact JSON) to base_url + path with Content-Type "application/json". Success is a
// status from 200 to 299; the response body is not read. Errors: the HTTP client's text (no
// connection, TLS, time-out, a refused redirect), or "the server answered {}" with the status and
// its reason phrase ("503 Service Unavailable").
Result<void> post(const ServiceOptions& service, std::string_view path, const std::string& body);

}  // namespace insights
