// The configuration macros must match those Debian's cpp-httplib library was built with.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif

#include "support/https_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace test_support {
namespace {

// Compares byte by byte after tolower. Each char is cast to unsigned char first, because tolower
// is undefined for negative values other than EOF.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void run(const std::string& command) {
  // Output is discarded, and any nonzero status throws with the command in the message.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("openssl failed: " + command);
  }
}

// Appended, not `"'" + text`: g++ 12 at -O3 takes that insert at the front for an overlapping copy
// (-Werror=restrict).
std::string quoted(const std::filesystem::path& path) {
  std::string text = "'";
  text += path.string();
  text += '\'';
  return text;
}

// Headers that the server library adds to a request by itself.
bool added_by_server(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

std::optional<std::string> HttpExchange::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The first header with a matching name wins, compared case-insensitively in arrival order.
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t HttpExchange::header_count(std::string_view name) const {
  // Counts every header with the name, so a request carrying two Cookie headers gives 2.
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& pair) { return iequals(pair.first, name); }));
}

TestCertificates make_test_certificates(const std::filesystem::path& folder) {
  TestCertificates files{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  const auto ca_key = folder / "ca.key";
  const auto request = folder / "server.csr";
  const auto extensions = folder / "server.ext";
  {
    std::ofstream out(extensions);
    out << "basicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n"
           "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  }
  // P-256 keys written without a passphrase (-nodes), so the server can load its key unattended.
  const std::string curve = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // A self-signed authority valid for two days. The server certificate below is signed by it with
  // the extensions above.
  run("openssl req -x509 " + curve + " -keyout " + quoted(ca_key) + " -out " + quoted(files.ca) +
      " -days 2 -subj '/CN=Vigilwright test authority'"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  run("openssl req " + curve + " -keyout " + quoted(files.key) + " -out " + quoted(request) + " -subj '/CN=localhost'");
  run("openssl x509 -req -in " + quoted(request) + " -CA " + quoted(files.ca) + " -CAkey " + quoted(ca_key) +
      " -CAcreateserial -out " + quoted(files.certificate) + " -days 2 -extfile " + quoted(extensions));
  return files;
}

struct HttpsServer::Impl {
  TempDir folder;
  std::optional<TestCertificates> certificates;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool tls = true;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Keyed by exact method and path, for example {"GET", "/a"}. No pattern matching is done.
  std::map<std::pair<std::string, std::string>, HttpHandler> handlers;
  std::vector<HttpExchange> requests;
  // Set by the destructor, it wakes every reply that is hanging or stalled.
  bool stopping = false;

  void serve(const httplib::Request& request, httplib::Response& response) {
    HttpExchange exchange;
    exchange.method = request.method;
    exchange.path = request.path;
    exchange.body = request.body;
    for (const auto& [name, value] : request.headers) {
      if (!added_by_server(name)) exchange.headers.emplace_back(name, value);
    }
    HttpHandler handler;
    {
      // The request is recorded and waiters are woken before the handler runs. The handler is
      // copied out so it runs without the lock, and a slow handler cannot block other requests or
      // handle().
      std::lock_guard lock(mutex);
      requests.push_back(exchange);
      auto found = handlers.find({exchange.method, exchange.path});
      if (found != handlers.end()) handler = found->second;
      changed.notify_all();
    }
    HttpReply reply;
    if (handler) {
      reply = handler(exchange);
    } else {
      reply.status = 404;
      reply.body = "no handler for " + exchange.method + " " + exchange.path;
    }
    if (reply.hang) {
      // Bounded, so a client that never gives up cannot keep a test from ending.
      std::unique_lock lock(mutex);
      // Ends on shutdown or after 60 s, then answers 503.
      changed.wait_for(lock, std::chrono::seconds(60), [&] { return stopping; });
      response.status = 503;
      return;
    }
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    const bool paced = reply.stall_after.has_value() || reply.pause.count() > 0;
    if (reply.chunked || paced) {
      // The size is taken now because the body is moved into the provider on the next line.
      const std::size_t size = reply.body.size();
      // A piece of at least 1 keeps a zero-sized piece from writing nothing for ever. Example: a
      // 10-byte body with piece 4 and stall_after 6 sends 4 bytes, then min(4, 6, 6-4) = 2 bytes,
      // then stalls at offset 6 and aborts.
      auto provide = [this, body = std::move(reply.body), stall = reply.stall_after, piece = std::max<std::size_t>(reply.piece, 1),
                      pause = reply.pause](size_t offset, httplib::DataSink& sink) {
        if (offset >= body.size()) {
          sink.done();
          return true;
        }
        if (stall && offset >= *stall) {
          // Bounded, so a client that never gives up cannot keep a test from ending.
          std::unique_lock lock(mutex);
          changed.wait_for(lock, std::chrono::seconds(60), [&] { return stopping; });
          return false;
        }
        // There is no pause before the first piece, only between pieces.
        if (offset > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
        std::size_t length = std::min(piece, body.size() - offset);
        if (stall) length = std::min(length, *stall - offset);
        // False once the client has gone: the server stops sending.
        return sink.write(body.data() + offset, length);
      };
      if (reply.chunked) response.set_chunked_content_provider(reply.content_type, std::move(provide));
      else
        response.set_content_provider(size, reply.content_type,
                                      [provide = std::move(provide)](size_t offset, size_t, httplib::DataSink& sink) {
                                        return provide(offset, sink);
                                      });
      return;
    }
    // An empty body sets no content, leaving only the status and headers.
    if (!reply.body.empty()) response.set_content(reply.body, reply.content_type);
  }
};

HttpsServer::HttpsServer(Transport transport) : impl_(std::make_unique<Impl>()) {
  impl_->tls = transport == Transport::Tls;
  if (impl_->tls) {
    // The certificates live in the Impl's temporary folder, so they last as long as the server.
    impl_->certificates = make_test_certificates(impl_->folder.path());
    impl_->server = std::make_unique<httplib::SSLServer>(impl_->certificates->certificate.c_str(),
                                                         impl_->certificates->key.c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto& server = *impl_->server;
  if (!server.is_valid()) throw std::runtime_error("the test HTTPS server could not load its certificate");
  // Holds a raw Impl pointer. The destructor stops the server and joins its thread before impl_ is
  // freed.
  auto serve = [impl = impl_.get()](const httplib::Request& request, httplib::Response& response) {
    impl->serve(request, response);
  };
  server.Get(".*", serve);
  server.Post(".*", serve);
  server.Put(".*", serve);
  server.Patch(".*", serve);
  server.Delete(".*", serve);
  server.Options(".*", serve);
  // Binds loopback only, to a port the system picks.
  impl_->port = server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("the test HTTPS server could not bind to 127.0.0.1");
  impl_->thread = std::thread([&server] { server.listen_after_bind(); });
  // Waits at most 2000 × 5 ms = 10 s for the listening thread to start.
  for (int i = 0; i < 2000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!server.is_running()) throw std::runtime_error("the test HTTPS server did not start");
}

HttpsServer::~HttpsServer() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set and announced before stop(), so hanging or stalled replies return at once instead of
    // holding the join for up to 60 s.
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string HttpsServer::origin() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
std::string HttpsServer::url(std::string_view path) const { return origin() + std::string(path); }
int HttpsServer::port() const { return impl_->port; }
std::filesystem::path HttpsServer::ca_file() const {
  // An empty path for a plain-HTTP server, which has no authority.
  return impl_->certificates ? impl_->certificates->ca : std::filesystem::path();
}

void HttpsServer::handle(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  // Replaces any handler already set for the same method and path.
  impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpsServer::reply(std::string method, std::string path, HttpReply reply) {
  // Every matching request gets a copy of the same reply.
  handle(std::move(method), std::move(path), [reply = std::move(reply)](const HttpExchange&) { return reply; });
}

std::vector<HttpExchange> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t HttpsServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

bool HttpsServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // Counts every request recorded since start, 404s included, and returns true at once if the
  // count is already reached.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

}  // namespace test_support
