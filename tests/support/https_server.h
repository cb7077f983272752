// A loopback HTTPS server standing in for the maker's services, with a throw-away certificate
// authority made by openssl in the server's own temporary folder.
//
// Every request is recorded (method, path, headers, body byte for byte) and answered by the handler
// registered for its method and path, 404 otherwise. A reply may "hang": the server then holds the
// request open until it stops, which is how tests meet a client's time-out. The server listens on
// 127.0.0.1 only, on a port the system picks.
//
// Linking: this file needs cpp-httplib (the vw_test_https target of tests/http).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct HttpExchange {
  std::string method;
  std::string path;  // without the query
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // as received (names as sent)

  // The value of the header (ASCII case-insensitive); none when it was not sent.
  std::optional<std::string> header(std::string_view name) const;
  // How many times a header of that name was sent.
  std::size_t header_count(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Location", "..."}
  bool hang = false;  // answer nothing until the server stops
  // The body in pieces with chunked transfer encoding, so that no Content-Length announces it.
  bool chunked = false;
  // A body that stalls: after this many bytes nothing more is sent (a Content-Length still
  // announces the whole body) until the server stops or the client gives up.
  std::optional<std::size_t> stall_after;
  // A slow body: sent `piece` bytes at a time, with `pause` before each piece after the first.
  std::size_t piece = 16 * 1024;
  std::chrono::milliseconds pause{0};

  static HttpReply status_only(int status, std::string body = {}) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
  }
  static HttpReply redirect(int status, std::string location) {
    HttpReply reply = status_only(status);
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
  }
  static HttpReply hanging() {
    HttpReply reply;
    reply.hang = true;
    return reply;
  }
};

using HttpHandler = std::function<HttpReply(const HttpExchange&)>;

// A CA certificate and a server certificate (with its key) for 127.0.0.1 and localhost signed by
// it, all PEM files in `folder`. Throws std::runtime_error when openssl fails.
struct TestCertificates {
  std::filesystem::path ca;
  std::filesystem::path certificate;
  std::filesystem::path key;
};
TestCertificates make_test_certificates(const std::filesystem::path& folder);

class HttpsServer {
 public:
  enum class Transport { Tls, Plain };

  // Starts listening at once (Plain: an http:// server, for tests that must see no request).
  explicit HttpsServer(Transport transport = Transport::Tls);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "https://127.0.0.1:PORT" (or http://), and with a path appended.
  std::string origin() const;
  std::string url(std::string_view path) const;
  int port() const;
  // The CA file that a client must trust to accept this server's certificate (none for Plain).
  std::filesystem::path ca_file() const;

  void handle(std::string method, std::string path, HttpHandler handler);
  void reply(std::string method, std::string path, HttpReply reply);

  std::vector<HttpExchange> requests() const;
  std::size_t request_count() const;
  // Waits (at most `limit`) until `count` requests have arrived; false when they did not.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
