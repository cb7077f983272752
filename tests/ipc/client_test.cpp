// The control channel's client against the real server, against a socket that misbehaves, and
// with nothing listening.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/client.h"
#include "ipc/line.h"
#include "ipc/server.h"
#include "ipc/socket.h"
#include "ipc/token.h"
#include "ipc/wire.h"
#include "support/temp_dir.h"
#include "test_application.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A Status request has no fields, so this one instance serves each test that only needs some
// reply.
const ipc::Request status_request{ipc::Request::Status{}};

// The token path is made a folder by writing a file inside it, so reading the token would fail.
// The expected NoListener error shows that the socket connect is tried before the token is read.
TEST(ClientWithoutServer, NoSocketIsNoListenerAndTheTokenIsNotRead) {
  test_support::ScopedHome home;
  // A token file that would fail to read, to show that the connect fails first.
  test_support::write_file(ipc::token_path() / "not-a-file", "");
  auto reply = ipc::request(status_request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, ipc::IoError::Kind::NoListener);
  // This is the system's text for a missing path, so the socket file itself is absent here, not
  // merely unanswered.
  EXPECT_EQ(reply.error().message, "No such file or directory");

  // No runtime folder and no data folder either.
  test_support::ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
  // Even with the runtime variable unset and the config variable naming a folder that does not
  // exist, the client still reports NoListener rather than some other kind of error.
  test_support::ScopedEnv config("XDG_CONFIG_HOME", (home.root() / "nowhere").c_str());
  auto nothing = ipc::request(status_request);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind, ipc::IoError::Kind::NoListener);
}

TEST(ClientWithoutServer, ASocketLeftByACrashedRunIsNoListener) {
  test_support::ScopedHome home;
  { auto listener = ipc::listen(); ASSERT_TRUE(listener); }
  auto reply = ipc::request(status_request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, ipc::IoError::Kind::NoListener);
  EXPECT_EQ(reply.error().message, "Connection refused");
}

// A listener on the application's socket that answers each connection with `answer` (it reads
// the request line first) and closes.
class FakeServer {
 public:
  // The listener moves into a thread that serves exactly one connection. The thread reads one
  // request line before answering, so the client's request is consumed first.
  explicit FakeServer(std::string answer) {
    auto listener = ipc::listen();
    EXPECT_TRUE(listener) << listener.error().message;
    thread_ = std::thread([listener = std::move(*listener), answer = std::move(answer)]() mutable {
      auto connection = listener.accept();
      // If accept fails the thread just ends, so the destructor's join still returns.
      if (!connection) return;
      ipc::LineReader reader(*connection);
      (void)reader.read_line();
      // An empty answer writes nothing, so the connection closes with no reply at all.
      if (!answer.empty()) (void)(*connection)->write_all(answer);
    });
  }
  // join waits until the single connection is served, so each test that builds a FakeServer must
  // make one request, or this blocks in accept.
  ~FakeServer() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST(ClientWithFakeServer, ClosingWithoutAReplyIsAnError) {
  test_support::ScopedHome home;
  // The client needs a token file to send; the fake server never checks it.
  ASSERT_TRUE(ipc::create_token());
  FakeServer server("");
  auto reply = ipc::request(status_request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, ipc::IoError::Kind::Other);
  // The kind is Other, not NoListener, because the connect succeeded and the failure came while
  // reading the reply.
  EXPECT_EQ(reply.error().message, "The app closed the connection.");
}

TEST(ClientWithFakeServer, AReplyWithoutStatusIsReturnedAsItIs) {
  test_support::ScopedHome home;
  ASSERT_TRUE(ipc::create_token());
  // The client accepts end of stream as the end of the last line. A reply holding only ok leaves
  // status and error empty.
  FakeServer server("{\"ok\":true}");  // no line end either
  auto reply = ipc::request(status_request);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_TRUE(reply->ok);
  EXPECT_FALSE(reply->status);
  EXPECT_FALSE(reply->error);
}

TEST(ClientWithFakeServer, ARefusedReplyIsAnErrorWithTheReadersText) {
  test_support::ScopedHome home;
  ASSERT_TRUE(ipc::create_token());
  // The ok field is missing, so the JSON reader's own message is passed through as an Other error.
  // Column 15 is the closing brace of `{"status":null}`, which is 15 characters long.
  FakeServer server("{\"status\":null}\n");
  auto reply = ipc::request(status_request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, ipc::IoError::Kind::Other);
  EXPECT_EQ(reply.error().message, "missing field `ok` at line 1 column 15");
}

// Runs a real server with a fresh token over the tests' application, so requests in the test
// bodies get real responses.
class ClientWithServer : public ::testing::Test {
 protected:
  // The token is made before listening, and spawn_server receives the listener, the shared app and
  // the same token string that the clients will read from the file.
  void SetUp() override {
    auto made = ipc::create_token();
    ASSERT_TRUE(made);
    token = *made;
    auto listener = ipc::listen();
    ASSERT_TRUE(listener);
    ASSERT_TRUE(ipc::spawn_server(std::move(*listener), app, token));
  }

  // Members are built before SetUp runs, so the token and socket made there land inside this
  // temporary home.
  test_support::ScopedHome home;
  // The app is shared so that the server and the test both hold it; the test drives it directly
  // with turn_off and wait_finished.
  std::shared_ptr<test_support::TestApplication> app = std::make_shared<test_support::TestApplication>();
  std::string token;
};

TEST_F(ClientWithServer, OneExchangeReturnsTheResponse) {
  auto on = ipc::request(ipc::Request::On{ipc::Length::of_seconds(1800)});
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_TRUE(on->ok);
  ASSERT_TRUE(on->status);
  // The 1800 seconds asked for come back as total_seconds in the status.
  EXPECT_EQ(on->status->total_seconds, std::optional<std::uint32_t>(1800));

  // A refusal is a response, not an error of the exchange.
  auto refused = ipc::request(ipc::Request::Extend{0});
  // The exchange itself succeeds; the refusal shows up as ok false with the server's error text.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error, std::optional<std::string>("Extend by more than zero."));
}

TEST_F(ClientWithServer, TheTokenFileIsReadForEveryRequestAndTrimmed) {
  // Spaces before the token and CRLF after it still authorize, so the client trims whitespace from
  // the file before sending.
  test_support::write_file(ipc::token_path(), "  " + token + "\r\n");
  auto trimmed = ipc::request(status_request);
  ASSERT_TRUE(trimmed);
  EXPECT_TRUE(trimmed->ok);

  // The server still holds the token from SetUp. The refusal proves the client reads the file
  // again for each request instead of keeping the first value.
  test_support::write_file(ipc::token_path(), ipc::new_token());
  auto changed = ipc::request(status_request);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->ok);
  EXPECT_EQ(changed->error, std::optional<std::string>("Not authorized."));

  // A missing token file fails before anything is sent, with kind Other, unlike the NoListener of
  // a missing socket.
  fs::remove(ipc::token_path());
  auto missing = ipc::request(status_request);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ipc::IoError::Kind::Other);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

// The wrapped mode's use of the channel: the connection stays open after the reply, a watcher
// thread waits for the release while the main thread later sends the report.
TEST_F(ClientWithServer, AHoldThroughTheClientsOperations) {
  // The steps that request() performs are taken one by one here, so the connection stays open
  // after the reply.
  auto connection = ipc::connect();
  ASSERT_TRUE(connection) << connection.error().message;
  auto envelope = ipc::wrap_request(ipc::Request::Hold{"cargo build", "/src", 77});
  ASSERT_TRUE(envelope);
  ASSERT_TRUE(ipc::write_envelope(**connection, *envelope));
  // The same reader must serve both the response and the later hold event, because it may already
  // have buffered bytes past the first line.
  auto reader = std::make_shared<ipc::LineReader>(*connection);
  auto reply = ipc::read_response(*reader);
  // The result is nested: the outer level is the read, and the inner level is whether a line
  // arrived before the close.
  ASSERT_TRUE(reply && *reply);
  EXPECT_TRUE((*reply)->ok);

  std::optional<ipc::HoldEvent> event;
  // The watcher blocks until the server sends an event. Turning the app off on the main thread is
  // what makes the server send the release.
  std::thread watcher([&] {
    auto read = ipc::read_hold_event(*reader);
    if (read && *read) event = **read;
  });
  EXPECT_TRUE(app->turn_off());
  watcher.join();
  EXPECT_EQ(event, std::optional<ipc::HoldEvent>(ipc::HoldEvent::release()));

  // The report goes out on the same connection after the release has been seen.
  ipc::send_hold_report(*connection, ipc::Outcome::exited(0));
  reader.reset();
  connection->reset();
  // Closing the connection ends the hold. wait_finished(1) then collects the finished holds, and
  // exactly one is expected, carrying exit code 0.
  auto finished = app->wait_finished(1);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].outcome, ipc::Outcome::exited(0));
}

}  // namespace
