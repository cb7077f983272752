/*
 * Sends one JSON POST to the usage service. Each post builds a fresh http::Client from the CA file
 * and a user agent made of the build's version, sends the request with the service's time-out, and
 * returns a failure for a transport error or for any status outside 200–299, such as 404 with its
 * reason text.
 */
#include "insights/client.h"

#include <fmt/format.h>

#include "http/http.h"
#include "insights/build_settings.h"

namespace insights {

std::string_view service_url() { return VW_USAGE_SERVICE_URL; }
std::string_view version() { return VW_INSIGHTS_VERSION; }
std::string user_agent() { return fmt::format("Vigilwright/{}", version()); }

Result<void> post(const ServiceOptions& service, std::string_view path, const std::string& body) {
  // A client of its own for every request: nothing is cached between the ping and a sign-up.
  const http::Client client(http::ClientOptions{service.ca_file, user_agent()});
  http::Request request;
  request.method = "POST";
  request.url = service.base_url + std::string(path);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  request.timeout = service.timeout;
  auto response = client.send(request);
  if (!response) return std::move(response).failure();
  if (response->status < 200 || response->status > 299) {
    return fail(fmt::format("the server answered {}", http::status_text(response->status)));
  }
  return success();
}

}  // namespace insights
