// A small HTTPS client for the maker's services: the update manifest and installer, the usage ping
// and the sign-up.
//
// Only https:// addresses are fetched, and a redirect to anything else is refused, so a peer can
// never talk this client into plain text. Peers are checked against the system's certificate store
// (or, when given, one CA file: the tests' throw-away authority). Each send() is one complete
// request with its own connection, made by a helper process of its own (helper.h); nothing is
// shared between calls, so a Client may be used from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct Request {
  std::string method = "GET";   // "GET", "POST", ...
  std::string url;              // must start with "https://"
  std::vector<Header> headers;  // sent in this order, besides the client's own (User-Agent, ...)
  std::string body;             // sent as is when not empty or when the method is POST/PUT/PATCH
  // The whole request (connect, send, receive, every redirect); zero: no limit.
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};
  // A transfer that stalls: fewer than low_speed_bytes a second arriving for low_speed_time ends
  // it with an error, long before `timeout` would. Zero time: no such bound.
  std::uint32_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // The most body bytes taken; zero: no limit. A body announced larger (Content-Length) or growing
  // past it ends the transfer at once with an error: a server cannot make us take more.
  std::uint64_t max_body = 0;
  // When set, the body is handed over here piece by piece as it arrives instead of being kept in
  // Response::body; returning false ends the transfer with an error.
  std::function<bool(std::string_view piece)> body_sink;
};

struct Response {
  int status = 0;               // of the last response, after the redirects that were followed
  std::vector<Header> headers;  // of the last response, in the order received
  std::string body;             // the bytes as received (no content decoding is asked for)
  std::string url;              // the address that answered, after redirects

  // The value of the last header of that name (ASCII case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct ClientOptions {
  std::string ca_file;     // empty: the system's certificate store; else trust only this PEM file
  std::string user_agent;  // empty: no User-Agent header
  bool follow_redirects = true;
  long max_redirects = 10;
};

// Called while the response body arrives: bytes received so far, and the total when the server
// announced it. Called on the sending thread.
using Progress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // One request. Any HTTP status is a Response (the caller decides what a 4xx means); an error is
  // a transport failure in the library's words (no connection, TLS or certificate failure,
  // time-out, a refused non-https address or redirect).
  Result<Response> send(const Request& request, const Progress& on_progress = {}) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

// The standard reason phrase of a status code ("Service Unavailable"), or "<unknown status code>".
std::string_view reason_phrase(int status);
// The code and its phrase: "503 Service Unavailable".
std::string status_text(int status);

}  // namespace http
