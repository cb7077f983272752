/*
 * Tests http::Client against a local HTTPS test server, checking each request from both sides: the
 * response the client returns and the exchange the server recorded. The fixture makes clients that
 * trust only that server's throw-away authority file, and builds GET and POST requests with a
 * 10-second timeout. Each test registers the server's replies first, then sends. The cases cover
 * body and header fidelity, any status being a response, https-only addresses and redirects,
 * certificate refusal, timeouts, progress reports, one client shared by several threads, and
 * requests made by a helper process that ends with them.
 */
#include "http/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/https_server.h"

using namespace std::chrono_literals;
using test_support::HttpExchange;
using test_support::HttpReply;
using test_support::HttpsServer;

namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  // Each call builds a new client from the fixture server's CA file and the given user agent; an
  // empty string leads to no User-Agent header at all (see NoUserAgentWhenNoneIsGiven).
  http::Client client(std::string user_agent = "Vigilwright/0.3.0") const {
    return http::Client(http::ClientOptions{server.ca_file().string(), std::move(user_agent)});
  }
  // The 10-second timeout bounds every test, so a server that never answers fails the test instead
  // of hanging it.
  static http::Request post(std::string url, std::string body) {
    http::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(body);
    request.timeout = 10s;
    return request;
  }
  // The method is left at Request's default; these tests register GET replies and expect them to
  // be served, so that default behaves as GET.
  static http::Request get(std::string url) {
    http::Request request;
    request.url = std::move(url);
    request.timeout = 10s;
    return request;
  }

  HttpsServer server;
};

TEST_F(HttpClientTest, PostSendsBodyByteForByteWithHeadersAndUserAgent) {
  // The lambda is called at once, so reply() gets a finished 201 reply that also carries one extra
  // header.
  server.reply("POST", "/v1/echo", [] { auto r = HttpReply::status_only(201, "created"); r.headers = {{"X-Answer", "42"}}; return r; }());
  // Quotes, a NUL, bytes above 0x7F and a body above curl's 1 KiB "Expect" threshold.
  std::string body = std::string("{\"a\":\"\xC3\xA9\\\"\"}") + std::string(1, '\0') + std::string(3000, 'x');
  // The body is kept so the server's copy can be compared byte for byte.
  auto request = post(server.url("/v1/echo"), body);
  request.headers.push_back({"X-Extra", "value with spaces"});

  auto response = client().send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "created");
  // Header lookup ignores case, and a header the reply lacks gives nullopt rather than an empty
  // string.
  EXPECT_EQ(response->header("x-answer"), "42");
  EXPECT_EQ(response->header("X-ANSWER"), "42");
  EXPECT_EQ(response->header("X-Missing"), std::nullopt);
  // With no redirect, the reported URL is the one requested.
  EXPECT_EQ(response->url, server.url("/v1/echo"));

  ASSERT_EQ(server.request_count(), 1u);
  const HttpExchange got = server.requests().front();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/v1/echo");
  EXPECT_EQ(got.body, body);
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  // A count of one shows the client sent the caller's Content-Type and did not add another of its
  // own.
  EXPECT_EQ(got.header_count("Content-Type"), 1u);
  EXPECT_EQ(got.header("User-Agent"), "Vigilwright/0.3.0");
  EXPECT_EQ(got.header("X-Extra"), "value with spaces");
  // The body is above the Expect threshold named above, yet no Expect header may reach the server.
  EXPECT_EQ(got.header("Expect"), std::nullopt);
  // The client adds no credentials or cookies of its own.
  EXPECT_EQ(got.header("Authorization"), std::nullopt);
  EXPECT_EQ(got.header("Cookie"), std::nullopt);
}

TEST_F(HttpClientTest, AnyStatusIsAResponseWithItsBody) {
  for (int status : {200, 204, 400, 404, 500, 503}) {
    SCOPED_TRACE(status);
    const std::string path = "/status/" + std::to_string(status);
    // Each status gets its own path, so replies from earlier iterations cannot answer this one;
    // 204 is given an empty body.
    server.reply("GET", path, HttpReply::status_only(status, status == 204 ? "" : "body " + std::to_string(status)));
    auto response = client().send(get(server.url(path)));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, status == 204 ? "" : "body " + std::to_string(status));
  }
}

TEST_F(HttpClientTest, NoUserAgentWhenNoneIsGiven) {
  server.reply("GET", "/", HttpReply::status_only(200, "ok"));
  // An empty user agent means the header is left out, not sent empty.
  ASSERT_TRUE(client("").send(get(server.url("/"))));
  EXPECT_EQ(server.requests().front().header("User-Agent"), std::nullopt);
}

TEST_F(HttpClientTest, PlainHttpIsRefusedWithoutConnecting) {
  // A real plain-HTTP listener: any connection the client made would show in its request count.
  HttpsServer plain(HttpsServer::Transport::Plain);
  plain.reply("GET", "/", HttpReply::status_only(200, "plain"));
  const std::vector<std::string> urls = {plain.url("/"), "HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/",
                                         "ftp://127.0.0.1/", "127.0.0.1:1/", "https://"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    auto response = client().send(get(url));
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().find("https://"), std::string::npos) << response.error();
  }
  // Zero requests shows each refusal happened before any connection.
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST_F(HttpClientTest, RedirectsAreFollowedOverHttpsOnly) {
  HttpsServer plain(HttpsServer::Transport::Plain);
  plain.reply("GET", "/final", HttpReply::status_only(200, "plain text"));
  server.reply("GET", "/final", HttpReply::status_only(200, "the end"));
  // One redirect stays on HTTPS; the other points at the plain server.
  server.reply("GET", "/to-https", HttpReply::redirect(302, server.url("/final")));
  server.reply("GET", "/to-http", HttpReply::redirect(302, plain.url("/final")));

  auto followed = client().send(get(server.url("/to-https")));
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "the end");
  // After a redirect, the response reports the address it ended at, not the one asked for.
  EXPECT_EQ(followed->url, server.url("/final"));

  auto refused = client().send(get(server.url("/to-http")));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("http"), std::string::npos) << refused.error();
  // The plain server is never contacted, so the redirect target is checked before it is followed.
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST_F(HttpClientTest, RedirectNotFollowedWhenAskedComesBackAsItsStatus) {
  server.reply("GET", "/moved", HttpReply::redirect(301, server.url("/new")));
  // The third option, false here, turns off following redirects; the 301 then comes back as the
  // response with its Location header.
  http::Client no_redirects(http::ClientOptions{server.ca_file().string(), "", false});
  auto response = no_redirects.send(get(server.url("/moved")));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 301);
  EXPECT_EQ(response->header("Location"), server.url("/new"));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpClientTest, UnknownAuthorityIsRefused) {
  server.reply("GET", "/", HttpReply::status_only(200, "ok"));
  // The system's store does not know the throw-away authority.
  auto response = http::Client(http::ClientOptions{}).send(get(server.url("/")));
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().find("certificate"), std::string::npos) << response.error();
  // Nothing is recorded, so the certificate check failed before any HTTP request went out.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, TimeOutEndsAHangingRequest) {
  server.reply("POST", "/slow", HttpReply::hanging());
  auto request = post(server.url("/slow"), "{}");
  // The hanging reply never answers; a short timeout keeps the test quick.
  request.timeout = 300ms;
  auto response = client().send(request);
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().find("timed out"), std::string::npos) << response.error();
}

TEST_F(HttpClientTest, NothingListeningIsAnError) {
  // The server lives only inside the block, so the port was bound once and has no listener by the
  // time of the request.
  int port;
  {
    HttpsServer gone;
    port = gone.port();
  }
  auto response = client().send(get("https://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(response);
  EXPECT_FALSE(response.error().empty());
}

TEST_F(HttpClientTest, HeaderWithALineBreakIsRefused) {
  auto request = get(server.url("/"));
  // The CR LF would split the value into a second header; the request must be refused before
  // anything is sent.
  request.headers = {{"X-Test", "a\r\nX-Injected: 1"}};
  EXPECT_FALSE(client().send(request));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, ProgressReportsBytesAndTheAnnouncedTotal) {
  const std::string payload(300000, 'p');
  server.reply("GET", "/download", HttpReply::status_only(200, payload));
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
  // The checks hold for any number of calls: every call carries the announced total, each received
  // count is larger than the one before, and the last equals the body size.
  auto response = client().send(get(server.url("/download")), [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    seen.emplace_back(received, total);
  });
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, payload);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().first, payload.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].second, payload.size());
    if (i > 0) {
      EXPECT_GT(seen[i].first, seen[i - 1].first);
    }
  }
}

TEST_F(HttpClientTest, ClientServesSeveralThreadsAtOnce) {
  server.reply("POST", "/v1/usage", HttpReply::status_only(204));
  // A single client is shared by six threads; send is called on a const object.
  const auto shared = client();
  std::vector<std::thread> threads;
  // The mutex guards accepted, which every thread captures by reference.
  std::mutex mutex;
  int accepted = 0;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      auto response = shared.send(post(server.url("/v1/usage"), "{\"n\":" + std::to_string(i) + "}"));
      std::lock_guard lock(mutex);
      if (response && response->status == 204) ++accepted;
    });
  }
  // All threads are joined before accepted is read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(accepted, 6);
  EXPECT_EQ(server.request_count(), 6u);
}

// Reads the whole file; a file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The processes this one has started and not yet waited for, as the kernel lists them.
std::string children_of_this_process() {
  std::string children;
  // Each thread of this process has its own children list under /proc/self/task, so all of them
  // are joined to find children started from any thread.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    children += read_file(task.path() / "children");
  }
  return children;
}

// A request is made by a helper process: libcurl (and the TLS libraries it brings) is never mapped
// by the process that asks, and no helper outlives its request, whether the body was taken or
// refused half-way.
TEST_F(HttpClientTest, RequestsAreMadeByAHelperThatEndsWithThem) {
  const std::string payload(300000, 'p');
  server.reply("GET", "/download", HttpReply::status_only(200, payload));
  auto whole = client().send(get(server.url("/download")));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->body, payload);
  EXPECT_EQ(children_of_this_process(), "");

  auto refusing = get(server.url("/download"));
  std::size_t pieces = 0;
  // The sink accepts the first piece and refuses the second (pieces becomes 1, then 2), so exactly
  // two calls show the client stops at the first refusal.
  refusing.body_sink = [&pieces](std::string_view) { return ++pieces < 2; };
  auto refused = client().send(refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The response could not be stored.");
  EXPECT_EQ(pieces, 2u);
  EXPECT_EQ(children_of_this_process(), "");

  // /proc/self/maps lists every file mapped into this process; no libcurl entry means this process
  // never loaded it.
  EXPECT_EQ(read_file("/proc/self/maps").find("libcurl"), std::string::npos);
}

// status_text gives the code followed by its reason phrase, or by "<unknown status code>" for
// codes that have none, such as 299 and 599.
TEST(HttpStatusText, CodesWithAndWithoutAReasonPhrase) {
  EXPECT_EQ(http::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(301), "301 Moved Permanently");
  EXPECT_EQ(http::status_text(418), "418 I'm a teapot");
  EXPECT_EQ(http::status_text(299), "299 <unknown status code>");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}

}  // namespace
