// The control channel's server in this process, on a real socket in a temporary folder, serving a
// test application built on the real Controller.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/line.h"
#include "ipc/server.h"
#include "ipc/socket.h"
#include "ipc/token.h"
#include "ipc/wire.h"
#include "support/deadline.h"
#include "support/temp_dir.h"
#include "support/x_server.h"
#include "test_application.h"
#include "usage/store.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One raw connection to the server: bytes out, lines in.
class RawClient {
 public:
  explicit RawClient(const fs::path& socket) {
    auto connected = ipc::connect_to(socket);
    EXPECT_TRUE(connected) << connected.error().message;
    connection_ = *connected;
    reader_ = std::make_unique<ipc::LineReader>(connection_);
  }

  void send(const std::string& bytes) { EXPECT_TRUE(connection_->write_all(bytes)); }
  bool try_send(const std::string& bytes) { return connection_->write_all(bytes).ok(); }
  void send_line(const std::string& json) { send(json + "\n"); }
  // The next line the server sent, with its end; none once the server closed.
  std::optional<std::string> line() {
    auto read = reader_->read_line();
    EXPECT_TRUE(read) << read.error().message;
    return read ? *read : std::nullopt;
  }
  ipc::Response response() {
    auto read = ipc::read_response(*reader_);
    EXPECT_TRUE(read && *read) << (read ? "end of input" : read.error().message);
    return read && *read ? **read : ipc::Response{};
  }
  // Replies that do not come by then fail the read (with a time-out) instead of waiting for ever.
  void give_up_at(std::chrono::steady_clock::time_point deadline) { EXPECT_TRUE(reader_->set_deadline(deadline)); }
  // Ends the writing side only: the server sees the end of its input and may still answer.
  void finish_writing() { connection_->shutdown_write(); }
  void close() {
    connection_->shutdown();
    reader_.reset();
    connection_.reset();
  }

 private:
  ipc::ConnectionPtr connection_;
  std::unique_ptr<ipc::LineReader> reader_;
};

// Sends one byte; false once the server has closed.
bool slow_send(RawClient& client, char c) { return client.try_send(std::string(1, c)); }

std::uint32_t count_of(const std::string& key) {
  auto store = usage::lock();
  auto it = store->counts.find(key);
  return it == store->counts.end() ? 0 : it->second;
}

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    usage::reset_for_tests();
    auto made = ipc::create_token();
    ASSERT_TRUE(made) << made.error();
    token = *made;
    auto listener = ipc::listen();
    ASSERT_TRUE(listener) << listener.error().message;
    socket = listener->path();
    ASSERT_TRUE(ipc::spawn_server(std::move(*listener), app, token, ipc::ServerOptions{300ms}));
  }

  std::string envelope(const std::string& request_pairs) const {
    return "{\"token\":\"" + token + "\"," + request_pairs + "}";
  }
  // One request line and its one reply line; then the server closes.
  std::string exchange(const std::string& line) {
    RawClient client(socket);
    client.send_line(line);
    auto reply = client.line();
    EXPECT_EQ(client.line(), std::nullopt) << "the server keeps the connection after its reply";
    return reply.value_or("");
  }

  test_support::ScopedHome home;
  std::shared_ptr<test_support::TestApplication> app = std::make_shared<test_support::TestApplication>();
  std::string token;
  fs::path socket;
};

TEST_F(Server, ListensInTheRuntimeFolderForTheUserAlone) {
  EXPECT_EQ(socket, home.runtime() / "brackenfold.vigilwright.ctl");
  struct stat info{};
  ASSERT_EQ(::stat(socket.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
}

TEST_F(Server, AnswersTheStatusWithTheControllersSnapshot) {
  std::string reply = exchange(envelope(R"("cmd":"status")"));
  EXPECT_EQ(reply, "{\"ok\":true,\"status\":" + app->status().to_json() + "}\n");
  EXPECT_EQ(app->applied(), std::vector<std::string>{"status"});
}

TEST_F(Server, OnlyTheExactTokenAuthorises) {
  std::string wrong_last = token;
  wrong_last.back() = wrong_last.back() == '0' ? '1' : '0';
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::string line;
  };
  const Case cases[] = {
      {"one character differs", R"({"token":")" + wrong_last + R"(","cmd":"on","length":"forever"})"},
      {"other case", R"({"token":")" + upper + R"(","cmd":"on","length":"forever"})"},
      {"a blank added", R"({"token":")" + token + R"( ","cmd":"on","length":"forever"})"},
      {"a blank before", R"({"token":" )" + token + R"(","cmd":"on","length":"forever"})"},
      {"empty", R"({"token":"","cmd":"on","length":"forever"})"},
  };
  app->set_sharing(true);
  std::uint32_t counted = count_of("cli_command");
  for (const auto& c : cases) EXPECT_EQ(exchange(c.line), "{\"ok\":false,\"error\":\"Not authorized.\"}\n") << c.what;

  std::string missing = exchange(R"({"cmd":"on","length":"forever"})");
  EXPECT_EQ(missing.rfind("{\"ok\":false,\"error\":\"Bad request: missing field `token`", 0), 0u) << missing;

  // Nothing was applied, counted or turned on.
  EXPECT_TRUE(app->applied().empty());
  EXPECT_EQ(count_of("cli_command"), counted);
  EXPECT_FALSE(app->status().session);
  EXPECT_EQ(app->backend().holding(), 0u);

  // The token of the file authorises.
  std::string ok = exchange(envelope(R"("cmd":"on","length":"forever")"));
  EXPECT_EQ(ok.rfind("{\"ok\":true,", 0), 0u) << ok;
  EXPECT_TRUE(app->status().session);
}

TEST_F(Server, RefusesLinesItCannotRead) {
  struct Case {
    std::string bytes;
    std::string reply;
  };
  const Case cases[] = {
      {"hello\n", "{\"ok\":false,\"error\":\"Bad request: expected value at line 1 column 1\"}\n"},
      {"{\"cmd\":\"status\",\"token\":\"\xFF\"}\n",
       "{\"ok\":false,\"error\":\"Bad request: stream did not contain valid UTF-8\"}\n"},
      {"5\n", "{\"ok\":false,\"error\":\"Bad request: invalid type: integer `5`, expected struct Envelope at line 1 "
              "column 1\"}\n"},
      {envelope(R"("cmd":"extend","seconds":4294967296)") + "\n",
       "{\"ok\":false,\"error\":\"Bad request: invalid value: integer `4294967296`, expected u32 at line 1 column " +
           std::to_string(envelope(R"("cmd":"extend","seconds":4294967296)").size()) + "\"}\n"},
  };
  for (const auto& c : cases) {
    RawClient client(socket);
    client.send(c.bytes);
    EXPECT_EQ(client.line(), c.reply);
    EXPECT_EQ(client.line(), std::nullopt);
  }
  EXPECT_TRUE(app->applied().empty());
}

TEST_F(Server, ALineOver64KiBIsRefusedLikeAnyBadLine) {
  // A valid request padded with an unknown key to just past the limit.
  std::string padding(ipc::max_request_line, 'x');
  std::string line = envelope(R"("cmd":"status","pad":")" + padding + "\"");
  RawClient client(socket);
  client.send_line(line);
  EXPECT_EQ(client.line(), "{\"ok\":false,\"error\":\"Bad request: line is longer than 65536 bytes\"}\n");
  EXPECT_EQ(client.line(), std::nullopt);
  EXPECT_TRUE(app->applied().empty());

  // Exactly at the limit it is an ordinary request.
  std::string fitting = envelope(R"("cmd":"status","pad":")");
  fitting += std::string(ipc::max_request_line - fitting.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fitting.size(), ipc::max_request_line);
  EXPECT_EQ(exchange(fitting).rfind("{\"ok\":true,", 0), 0u);
}

TEST_F(Server, AClientThatSaysNothingGetsNoReplyAndChangesNothing) {
  app->set_sharing(true);
  std::uint32_t counted = count_of("cli_command");
  RawClient client(socket);
  client.close();
  // A later exchange is served; the silent one left no trace.
  EXPECT_EQ(exchange(envelope(R"("cmd":"status")")).rfind("{\"ok\":true,", 0), 0u);
  EXPECT_EQ(app->applied(), std::vector<std::string>{"status"});
  EXPECT_EQ(count_of("cli_command"), counted + 1);
}

TEST_F(Server, CountsEveryAuthorisedRequestButHoldsWhileSharingIsOn) {
  app->set_sharing(true);
  std::uint32_t commands = count_of("cli_command");
  std::uint32_t wrapped = count_of("wrapped_command");
  exchange(envelope(R"("cmd":"status")"));
  // A request that fails is counted too.
  EXPECT_EQ(exchange(envelope(R"("cmd":"extend","seconds":0)")),
            "{\"ok\":false,\"error\":\"Extend by more than zero.\"}\n");
  EXPECT_EQ(count_of("cli_command"), commands + 2);

  {
    RawClient holder(socket);
    holder.send_line(envelope(R"("cmd":"hold","name":"make","cwd":"/src","pid":1)"));
    EXPECT_TRUE(holder.response().ok);
    holder.close();
  }
  app->wait_finished(1);
  EXPECT_EQ(count_of("cli_command"), commands + 2);
  EXPECT_EQ(count_of("wrapped_command"), wrapped + 1);

  app->set_sharing(false);
  exchange(envelope(R"("cmd":"status")"));
  EXPECT_EQ(count_of("cli_command"), commands + 2);
}

TEST_F(Server, RepliesBeforeTheCountIsWritten) {
  // The test holds the usage store's lock, as a slow save of usage.json would: the reply must come
  // all the same, and the count lands once the lock is free, before the server closes.
  app->set_sharing(true);
  for (const char* cmd : {"status", "quit"}) {
    SCOPED_TRACE(cmd);
    RawClient client(socket);
    std::uint32_t counted = 0;
    {
      auto store = usage::lock();
      counted = store->counts["cli_command"];
      client.send_line(envelope(std::string(R"("cmd":")") + cmd + "\""));
      client.give_up_at(std::chrono::steady_clock::now() + 10s);
      EXPECT_TRUE(client.response().ok) << "no reply while the usage store was busy";
      EXPECT_EQ(app->quits(), 0);  // a quit waits for its count
    }
    EXPECT_EQ(client.line(), std::nullopt);
    EXPECT_EQ(count_of("cli_command"), counted + 1);
  }
  EXPECT_EQ(app->wait_quits(1), 1);
}

TEST_F(Server, QuitRepliesWithTheStateBeforeItThenQuits) {
  ASSERT_TRUE(exchange(envelope(R"("cmd":"on","length":{"seconds":600})")).rfind("{\"ok\":true,", 0) == 0);
  RawClient client(socket);
  client.send_line(envelope(R"("cmd":"quit")"));
  ipc::Response reply = client.response();
  EXPECT_TRUE(reply.ok);
  ASSERT_TRUE(reply.status);
  EXPECT_TRUE(reply.status->session);  // the running session still shows
  EXPECT_EQ(app->wait_quits(1), 1);
  EXPECT_FALSE(app->status().session);
  EXPECT_EQ(app->applied(), (std::vector<std::string>{"on", "status"}));
}

TEST_F(Server, QuitDoesNotQuitWhenItsReplyCannotBeWritten) {
  RawClient client(socket);
  std::promise<void> closed;
  std::shared_future<void> closed_future = closed.get_future().share();
  app->before_reply = [closed_future] { closed_future.wait(); };
  client.send_line(envelope(R"("cmd":"quit")"));
  client.close();
  closed.set_value();
  // The status request is still the last thing applied; no quit follows.
  std::this_thread::sleep_for(200ms);
  app->before_reply = nullptr;
  EXPECT_EQ(exchange(envelope(R"("cmd":"status")")).rfind("{\"ok\":true,", 0), 0u);
  EXPECT_EQ(app->quits(), 0);
}

TEST_F(Server, AHoldEndsWithTheOutcomeOfItsLastReport) {
  RawClient client(socket);
  client.send_line(envelope(R"("cmd":"hold","name":"cargo build","cwd":"/src","pid":4242)"));
  ipc::Response reply = client.response();
  ASSERT_TRUE(reply.ok);
  ASSERT_TRUE(reply.status);
  ASSERT_EQ(reply.status->commands.size(), 1u);
  EXPECT_EQ(reply.status->commands[0].name, "cargo build");
  EXPECT_EQ(reply.status->commands[0].cwd, "/src");
  EXPECT_EQ(reply.status->commands[0].pid, 4242u);
  EXPECT_TRUE(reply.status->active);
  std::uint32_t id = reply.status->commands[0].id;

  client.send_line(R"({"cmd":"done","outcome":{"kind":"exited","code":2}})");
  client.send_line(R"({"cmd":"done","outcome":{"kind":"exited","code":0}})");
  client.close();
  auto finished = app->wait_finished(1);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].id, id);
  EXPECT_EQ(finished[0].outcome, ipc::Outcome::exited(0));
  EXPECT_TRUE(app->status().commands.empty());
}

TEST_F(Server, AHoldWithoutAReportOrWithABadOneKeepsWhatItHad) {
  {
    RawClient client(socket);
    client.send_line(envelope(R"("cmd":"hold","name":"a","cwd":"/","pid":1)"));
    ASSERT_TRUE(client.response().ok);
    client.close();
  }
  auto finished = app->wait_finished(1);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].outcome, std::nullopt);

  {
    RawClient client(socket);
    client.send_line(envelope(R"("cmd":"hold","name":"b","cwd":"/","pid":2)"));
    ASSERT_TRUE(client.response().ok);
    client.send_line(R"({"cmd":"done","outcome":{"kind":"interrupted"}})");
    client.send_line(R"({"cmd":"done","outcome":{"kind":"exited"}})");  // refused: ends the hold
    // The connection ends from the server's side after the refused line, with nothing said.
    EXPECT_EQ(client.line(), std::nullopt);
  }
  finished = app->wait_finished(2);
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[1].outcome, ipc::Outcome::interrupted());
}

TEST_F(Server, TurningOffSendsExactlyOneReleaseLine) {
  RawClient client(socket);
  client.send_line(envelope(R"("cmd":"hold","name":"sleep","cwd":"/","pid":9)"));
  ASSERT_TRUE(client.response().ok);
  EXPECT_TRUE(app->turn_off());
  EXPECT_EQ(client.line(), "{\"event\":\"release\"}\n");
  // The command leaves the status at once, before its client reports.
  EXPECT_TRUE(app->status().commands.empty());
  EXPECT_FALSE(app->turn_off());

  client.send_line(R"({"cmd":"done","outcome":{"kind":"exited","code":0}})");
  client.finish_writing();
  // Nothing else comes: the server closes once the hold is finished.
  EXPECT_EQ(client.line(), std::nullopt);
  auto finished = app->wait_finished(1);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].outcome, ipc::Outcome::exited(0));
  EXPECT_TRUE(app->status().commands.empty());
}

TEST_F(Server, AReleaseBeforeTheReplyIsWrittenComesAfterIt) {
  // A turn-off elsewhere may release the command between its registration and its reply.
  app->after_hold_registered = [this] { app->turn_off(); };
  RawClient client(socket);
  client.send_line(envelope(R"("cmd":"hold","name":"race","cwd":"/","pid":3)"));
  auto reply = client.line();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind("{\"ok\":true,\"status\":", 0), 0u) << *reply;
  EXPECT_EQ(client.line(), "{\"event\":\"release\"}\n");
  client.finish_writing();
  EXPECT_EQ(client.line(), std::nullopt);
  auto finished = app->wait_finished(1);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].outcome, std::nullopt);
}

TEST_F(Server, AHoldWhoseReplyCannotBeWrittenEndsAtOnce) {
  std::promise<void> closed;
  std::shared_future<void> closed_future = closed.get_future().share();
  app->before_reply = [closed_future] { closed_future.wait(); };
  RawClient client(socket);
  client.send_line(envelope(R"("cmd":"hold","name":"gone","cwd":"/","pid":4)"));
  client.close();
  closed.set_value();
  // Nobody holds the command any more, so it must not stay in the status.
  auto finished = app->wait_finished(1);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].outcome, std::nullopt);
  EXPECT_TRUE(app->status().commands.empty());
}

TEST_F(Server, ASilentClientTimesOutWithoutDisturbingALongHold) {
  RawClient holder(socket);
  holder.send_line(envelope(R"("cmd":"hold","name":"long","cwd":"/","pid":5)"));
  ASSERT_TRUE(holder.response().ok);

  RawClient silent(socket);
  EXPECT_EQ(silent.line(), "{\"ok\":false,\"error\":\"Bad request: no request line came in time\"}\n");
  EXPECT_EQ(silent.line(), std::nullopt);

  // Well past the request line's time-out, the hold still waits and its release still reaches it.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(app->status().commands.size(), 1u);
  EXPECT_TRUE(app->finished().empty());
  EXPECT_TRUE(app->turn_off());
  EXPECT_EQ(holder.line(), "{\"event\":\"release\"}\n");
  holder.send_line(R"({"cmd":"done","outcome":{"kind":"signaled","name":"SIGTERM"}})");
  holder.close();
  auto finished = app->wait_finished(1);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].outcome, ipc::Outcome::signaled("SIGTERM"));
}

TEST_F(Server, ARequestLineThatTricklesInStillTimesOut) {
  RawClient slow(socket);
  std::string line = envelope(R"("cmd":"status")") + "\n";
  std::optional<std::string> reply;
  std::atomic<bool> answered = false;
  std::thread reading([&] {
    reply = slow.line();
    answered = true;
  });
  // One byte at a time, each well within the time-out, the whole line far beyond it.
  for (char c : line) {
    if (answered) break;
    if (!slow_send(slow, c)) break;
    std::this_thread::sleep_for(50ms);
  }
  reading.join();
  EXPECT_EQ(reply, "{\"ok\":false,\"error\":\"Bad request: no request line came in time\"}\n");
  EXPECT_TRUE(app->applied().empty());
}

TEST_F(Server, ServesClientsAtTheSameTime) {
  RawClient first(socket);
  RawClient second(socket);
  // Both connected before either has said anything: neither waits for the other.
  second.send_line(envelope(R"("cmd":"hold","name":"two","cwd":"/b","pid":22)"));
  ASSERT_TRUE(second.response().ok);
  first.send_line(envelope(R"("cmd":"hold","name":"one","cwd":"/a","pid":11)"));
  ASSERT_TRUE(first.response().ok);

  auto status = app->status();
  ASSERT_EQ(status.commands.size(), 2u);
  EXPECT_EQ(status.commands[0].name, "two");
  EXPECT_EQ(status.commands[1].name, "one");
  std::string listed = exchange(envelope(R"("cmd":"status")"));
  EXPECT_NE(listed.find("\"name\":\"one\""), std::string::npos);
  EXPECT_NE(listed.find("\"name\":\"two\""), std::string::npos);

  EXPECT_TRUE(app->turn_off());
  EXPECT_EQ(first.line(), "{\"event\":\"release\"}\n");
  EXPECT_EQ(second.line(), "{\"event\":\"release\"}\n");
  first.close();
  second.close();
  EXPECT_EQ(app->wait_finished(2).size(), 2u);
}

// A build tool's burst: far more clients than may wait for their line at once, each with its line
// written as it connects. None of them is idle, so none may be hung up on, also not one whose line
// its thread has read out of the socket but not parsed yet: every one is answered.
TEST_F(Server, ABurstOfMoreClientsThanMayWaitIsAnsweredInFull) {
  constexpr int kClients = 400;  // ServerOptions' max_waiting is 64
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(socket));
    clients.back()->send_line(envelope(R"("cmd":"hold","name":"make","cwd":"/src","pid":)" + std::to_string(1000 + i)));
  }
  int answered = 0;
  for (auto& client : clients) {
    client->give_up_at(std::chrono::steady_clock::now() + test_support::kHangDeadline);
    if (client->response().ok) ++answered;
  }
  EXPECT_EQ(answered, kClients);
  EXPECT_EQ(app->status().commands.size(), static_cast<std::size_t>(kClients));
  for (auto& client : clients) client->close();
  EXPECT_EQ(app->wait_finished(kClients).size(), static_cast<std::size_t>(kClients));
}

// This process's threads, as the system counts them.
long thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  return -1;
}

// The size of this process's table of descriptors, as the system reports it.
std::size_t descriptor_table_size() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("FDSize:", 0) == 0) return std::strtoul(line.c_str() + 7, nullptr, 10);
  return 0;
}

// The table of descriptors has room for every connection the server may keep from the start: grown
// during a burst, it would hold up every thread that opens a descriptor, the accept thread among
// them, until each processor has passed a quiescent point.
TEST_F(Server, TheDescriptorTableHasRoomForEveryConnectionFromTheStart) {
  EXPECT_GE(descriptor_table_size(), std::min<std::size_t>(ipc::open_file_limit(), std::size_t{1} << 16));
}

// A build's worth of held commands costs the server no thread each once they are answered, and
// their reports are read however they come: trickled a byte at a time, in the same write as the
// request line, or as a last line without its end.
TEST_F(Server, HeldCommandsCostNoThreadEachAndTheirReportsAreReadHoweverTheyCome) {
  constexpr int kHolds = 300;
  const long before = thread_count();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kHolds; ++i) {
    clients.push_back(std::make_unique<RawClient>(socket));
    clients.back()->send_line(envelope(R"("cmd":"hold","name":"make","cwd":"/src","pid":)" + std::to_string(i + 1)));
    ASSERT_TRUE(clients.back()->response().ok);
  }
  // The threads that answered them end; a few stay (the accept thread, the watch, a late one).
  EXPECT_TRUE(test_support::wait_until([&] { return thread_count() <= before + 8; })) << thread_count() << " threads";

  // A report a byte at a time.
  const std::string trickled = R"({"cmd":"done","outcome":{"kind":"exited","code":3}})" "\n";
  for (char c : trickled) ASSERT_TRUE(slow_send(*clients[0], c));
  // A report and no line end before the end of the input.
  clients[1]->send(R"({"cmd":"done","outcome":{"kind":"signaled","name":"SIGTERM"}})");
  clients[0]->close();
  clients[1]->close();
  auto finished = app->wait_finished(2);
  ASSERT_EQ(finished.size(), 2u);
  std::map<std::uint32_t, std::optional<ipc::Outcome>> outcomes;
  for (const auto& f : finished) outcomes[f.id] = f.outcome;
  EXPECT_EQ(outcomes[1], ipc::Outcome::exited(3));
  EXPECT_EQ(outcomes[2], ipc::Outcome::signaled("SIGTERM"));
  for (std::size_t i = 2; i < clients.size(); ++i) clients[i]->close();
  finished = app->wait_finished(kHolds);
  EXPECT_EQ(finished.size(), static_cast<std::size_t>(kHolds));
  EXPECT_TRUE(app->status().commands.empty());

  // The request line and its report in one write: the report is not lost behind the reply.
  RawClient at_once(socket);
  at_once.send(envelope(R"("cmd":"hold","name":"quick","cwd":"/","pid":7)") + "\n" +
               R"({"cmd":"done","outcome":{"kind":"exited","code":0}})" "\n");
  ASSERT_TRUE(at_once.response().ok);
  at_once.close();
  finished = app->wait_finished(kHolds + 1);
  ASSERT_EQ(finished.size(), static_cast<std::size_t>(kHolds + 1));
  EXPECT_EQ(finished.back().outcome, ipc::Outcome::exited(0));
}

// A build's burst as the server meets it when the clients are slower than it: many connections at
// once, each with only part of its request line sent. They cost no thread each while their lines
// come in, and a `status` sent meanwhile is answered while every one of them is still pending; each
// is answered once the rest of its line comes.
TEST_F(Server, AStatusIsAnsweredWhileManyRequestLinesAreStillComingIn) {
  // A server of its own whose request lines may take as long as the test needs.
  const fs::path other = home.root() / "other.ctl";
  auto listener = ipc::listen_at(other);
  ASSERT_TRUE(listener) << listener.error().message;
  ASSERT_TRUE(ipc::spawn_server(std::move(*listener), app, token, ipc::ServerOptions{test_support::kHangDeadline}));

  constexpr int kPending = 200;  // ServerOptions' max_waiting is 64: these have all spoken
  const long before = thread_count();
  std::vector<std::unique_ptr<RawClient>> pending;
  std::vector<std::string> rests;
  for (int i = 0; i < kPending; ++i) {
    const std::string line =
        envelope(R"("cmd":"hold","name":"make","cwd":"/src","pid":)" + std::to_string(2000 + i)) + "\n";
    const std::size_t cut = line.size() / 2;
    pending.push_back(std::make_unique<RawClient>(other));
    pending.back()->send(line.substr(0, cut));
    rests.push_back(line.substr(cut));
  }
  // Sent after all of them; the server has read none of their lines to the end.
  RawClient asking(other);
  asking.send_line(envelope(R"("cmd":"status")"));
  asking.give_up_at(std::chrono::steady_clock::now() + test_support::kHangDeadline);
  const ipc::Response status = asking.response();
  ASSERT_TRUE(status.ok) << status.error.value_or("");
  EXPECT_TRUE(status.status->commands.empty());
  EXPECT_EQ(asking.line(), std::nullopt);
  // A thread each for the waiting lines would be hundreds; a few serve them all (the new server's
  // accept thread and its watches, the one that answered the status, one still ending).
  EXPECT_LE(thread_count(), before + 8);

  int answered = 0;
  for (int i = 0; i < kPending; ++i) {
    pending[i]->send(rests[i]);
    pending[i]->give_up_at(std::chrono::steady_clock::now() + test_support::kHangDeadline);
    if (pending[i]->response().ok) ++answered;
  }
  EXPECT_EQ(answered, kPending);
  EXPECT_EQ(app->status().commands.size(), static_cast<std::size_t>(kPending));
  for (auto& client : pending) client->close();
  EXPECT_EQ(app->wait_finished(kPending).size(), static_cast<std::size_t>(kPending));
}

// Runs the bare line client as the unprivileged user "nobody" and returns what it printed.
std::string run_as_nobody(const fs::path& socket, const std::string& line) {
  std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups " VW_LINE_CLIENT " '" + socket.string() +
                        "' '" + line + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string output;
  char buffer[512];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  ::pclose(pipe);
  return output;
}

// A server with no descriptor left cannot take a connection the usual way: the server of
// ipc_limit_server runs with a limit of 64, and holds are opened until one is refused. The one
// refused is told so at once (the server gives back the descriptor it keeps in reserve for this)
// instead of waiting for an answer that cannot come, as is a `status` while all are held; once some
// holds end, the server serves as before.
TEST(ServerOutOfDescriptors, AClientThatFindsNoDescriptorLeftIsToldSoAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks need descriptors (a vptr check probes memory through a pipe): in a
  // process with none left they report faults that are not there and end it.
  GTEST_SKIP() << "a sanitized server cannot run out of descriptors";
#endif
  test_support::ScopedHome home;
  test_support::Environment env = home.environment();
  env.push_back({"PATH", "/usr/bin:/bin"});
  const fs::path out = home.root() / "server.out";
  test_support::Process server({"/usr/bin/prlimit", "--nofile=64:64", VW_LIMIT_SERVER}, env, out,
                               home.root() / "server.err");
  ASSERT_TRUE(test_support::wait_until([&] { return test_support::read_file(out) == "ready\n" || server.poll_exit(); }));
  ASSERT_FALSE(server.poll_exit()) << server.how_it_ended() << ": " << test_support::read_file(home.root() / "server.err");
  const std::string token = test_support::read_file(home.config() / "brackenfold.vigilwright" / "ctl.token");
  const fs::path socket = home.runtime() / "brackenfold.vigilwright.ctl";
  const auto line = [&](const std::string& pairs) { return "{\"token\":\"" + token + "\"," + pairs + "}\n"; };
  // The reply to one line on a new connection; the connection is kept when `keep` is given.
  const auto ask = [&](const std::string& request, std::unique_ptr<RawClient>* keep = nullptr) {
    auto client = std::make_unique<RawClient>(socket);
    client->give_up_at(std::chrono::steady_clock::now() + 20s);
    // The refusal may come (and the server close) before the request is written.
    (void)client->try_send(request);
    ipc::Response reply = client->response();
    if (keep) *keep = std::move(client);
    return reply;
  };

  std::vector<std::unique_ptr<RawClient>> holds;
  std::optional<ipc::Response> refusal;
  for (int i = 0; i < 100 && !refusal; ++i) {
    std::unique_ptr<RawClient> hold;
    ipc::Response reply = ask(line(R"("cmd":"hold","name":"build","cwd":"/","pid":)" + std::to_string(100 + i)), &hold);
    if (reply.ok) holds.push_back(std::move(hold));
    else refusal = reply;
  }
  const auto server_said = [&] { return test_support::read_file(home.root() / "server.err"); };
  ASSERT_TRUE(refusal) << "100 holds were all taken by a server with 64 descriptors";
  EXPECT_GT(holds.size(), 20u);
  const std::string no_descriptor = "no descriptor left for another connection";
  ASSERT_NE(refusal->error.value_or("").find(no_descriptor), std::string::npos)
      << refusal->error.value_or("") << "; the server's errors: " << server_said();
  const ipc::Response full = ask(line(R"("cmd":"status")"));
  EXPECT_NE(full.error.value_or("").find(no_descriptor), std::string::npos) << full.error.value_or("");

  for (int i = 0; i < 5; ++i) {
    holds.back()->close();
    holds.pop_back();
  }
  EXPECT_TRUE(test_support::wait_until([&] { return ask(line(R"("cmd":"status")")).ok; }));
  EXPECT_FALSE(server.poll_exit());
}

TEST_F(Server, RefusesAPeerOfAnotherUserEvenWithTheToken) {
  if (ipc::current_uid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // Open the folder and the socket on purpose, so that only the peer check stands in the way.
  fs::permissions(home.root(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(home.runtime(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(socket, fs::perms::all);
  app->set_sharing(true);
  std::uint32_t counted = count_of("cli_command");

  std::string line = envelope(R"("cmd":"on","length":"forever")");
  EXPECT_EQ(run_as_nobody(socket, line), "{\"ok\":false,\"error\":\"Not authorized.\"}\n");
  EXPECT_TRUE(app->applied().empty());
  EXPECT_FALSE(app->status().session);
  EXPECT_EQ(count_of("cli_command"), counted);

  // The same line from this user is served.
  EXPECT_EQ(exchange(line).rfind("{\"ok\":true,", 0), 0u);
}

}  // namespace
