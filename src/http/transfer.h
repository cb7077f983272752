// One request made with libcurl in this process: what the helper process does for the client.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "http/curl_library.h"
#include "http/http.h"

namespace http::detail {

struct TransferHooks {
  // The length the server announced for the body, or none (also when a redirect's new response
  // announces none).
  std::function<void(std::optional<std::uint64_t> total)> on_total;
  // A piece of the body, in order; returning false ends the transfer with an error. The body is
  // never kept in the Response.
  std::function<bool(std::string_view piece)> on_body;
};

// The request as Client::send describes it, its address and headers already checked.
Result<Response> transfer(const CurlLibrary& curl, const ClientOptions& options, const Request& request,
                          const TransferHooks& hooks);

}  // namespace http::detail
