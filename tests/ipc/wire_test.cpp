// The control channel's records, byte for byte, and what their readers accept and refuse.
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/status.h"
#include "ipc/line.h"
#include "ipc/wire.h"

namespace {

using ipc::Envelope;
using ipc::HoldEvent;
using ipc::HoldReport;
using ipc::Outcome;
using ipc::Request;
using ipc::Response;

// One active, timed session with 1799 of 1800 seconds left and one listed command. It is used to
// check that a status is embedded verbatim in a response.
controller::Status sample_status() {
  controller::Status status;
  status.active = true;
  status.session = true;
  status.remaining_seconds = 1799;
  status.total_seconds = 1800;
  status.ends_at = 1700000000;
  status.commands.push_back({1, "cargo build", "/src", 4242, 1699998200, 125});
  return status;
}

// ---- Writers -------------------------------------------------------------------------------------

TEST(WireWrite, EveryRequestLineStartsWithTheToken) {
  struct Case {
    Request request;
    std::string line;
  };
  // Every form begins with "token". The extend case uses 4294967295, the largest u32, to show that
  // the full range is written without loss. Quotes inside a value and the newline inside the hold
  // name come out escaped, so each record stays on a single line for the line framing.
  const std::vector<Case> cases = {
      {Request::Status{}, R"({"token":"T","cmd":"status"})"},
      {Request::On{ipc::Length::default_length()}, R"({"token":"T","cmd":"on","length":"default"})"},
      {Request::On{ipc::Length::forever()}, R"({"token":"T","cmd":"on","length":"forever"})"},
      {Request::On{ipc::Length::of_seconds(1800)}, R"({"token":"T","cmd":"on","length":{"seconds":1800}})"},
      {Request::Off{}, R"({"token":"T","cmd":"off"})"},
      {Request::Toggle{}, R"({"token":"T","cmd":"toggle"})"},
      {Request::Extend{4294967295u}, R"({"token":"T","cmd":"extend","seconds":4294967295})"},
      {Request::Set{"hotkey", "Ctrl+\"X\""}, R"({"token":"T","cmd":"set","key":"hotkey","value":"Ctrl+\"X\""})"},
      {Request::Quit{}, R"({"token":"T","cmd":"quit"})"},
      {Request::Hold{"make\nall", "/home/u", 77}, R"({"token":"T","cmd":"hold","name":"make\nall","cwd":"/home/u","pid":77})"},
  };
  for (const auto& c : cases) {
    Envelope envelope{"T", c.request};
    EXPECT_EQ(envelope.to_json(), c.line);
    // What is written reads back as the same record.
    auto read = Envelope::deserialize(c.line);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, envelope);
  }
}

TEST(WireWrite, AResponseLeavesOutWhatItDoesNotHave) {
  controller::Status status = sample_status();
  // The status appears exactly as `Status::to_json` writes it. The absent "error" key is left out,
  // not written as null.
  EXPECT_EQ(Response::success(status).to_json(), R"({"ok":true,"status":)" + status.to_json() + "}");
  EXPECT_EQ(Response::failure("Not authorized.").to_json(), R"({"ok":false,"error":"Not authorized."})");
  // With every optional empty, only "ok" is written.
  EXPECT_EQ((Response{true, std::nullopt, std::nullopt, std::nullopt}.to_json()), R"({"ok":true})");

  auto back = Response::deserialize(Response::success(status).to_json());
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->ok);
  EXPECT_EQ(back->status, (std::optional<controller::Status>(status)));
  EXPECT_EQ(back->error, std::nullopt);
}

TEST(WireWrite, HoldLines) {
  EXPECT_EQ(HoldEvent::release().to_json(), R"({"event":"release"})");
  struct Case {
    Outcome outcome;
    std::string line;
  };
  const std::vector<Case> cases = {
      {Outcome::exited(0), R"({"cmd":"done","outcome":{"kind":"exited","code":0}})"},
      {Outcome::exited(-2147483647 - 1), R"({"cmd":"done","outcome":{"kind":"exited","code":-2147483648}})"},
      {Outcome::interrupted(), R"({"cmd":"done","outcome":{"kind":"interrupted"}})"},
      {Outcome::signaled("SIGTERM"), R"({"cmd":"done","outcome":{"kind":"signaled","name":"SIGTERM"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HoldReport{c.outcome}.to_json(), c.line);
    // Each report reads back to the same outcome.
    auto read = HoldReport::deserialize(c.line);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->outcome, c.outcome);
  }
}

// ---- Readers ---------------------------------------------------------------------------------------

struct Refused {
  std::string line;
  std::string message;
};

TEST(WireRead, EnvelopeRefusals) {
  // Each column is where the reader stopped. The duplicate "token" is at column 20, the closing
  // quote of the second key. Missing or unknown cmd values, and the -1 seconds, are at the
  // object's closing brace (13, 28 and 41), not at the value. A null token is at 13, the last
  // letter of null. The unclosed object is at 27, the end of input, and the "x" after the object
  // is at 30.
  const std::vector<Refused> cases = {
      {"5", "invalid type: integer `5`, expected struct Envelope at line 1 column 1"},
      {R"({"token":"a","token":"b","cmd":"status"})", "duplicate field `token` at line 1 column 20"},
      {R"({"token":"a"})", "missing field `cmd` at line 1 column 13"},
      {R"({"cmd":"status"})", "missing field `token` at line 1 column 16"},
      {R"({"token":null,"cmd":"status"})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"token":"a","cmd":"launch"})",
       "unknown variant `launch`, expected one of `status`, `on`, `off`, `toggle`, `extend`, `set`, `quit`, `hold`, `show` "
       "at line 1 column 28"},
      {R"({"token":"a","cmd":"extend","seconds":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 41"},
      {R"({"token":"a","cmd":"status")", "EOF while parsing an object at line 1 column 27"},
      {R"({"token":"a","cmd":"status"} x)", "trailing characters at line 1 column 30"},
  };
  for (const auto& c : cases) {
    auto read = Envelope::deserialize(c.line);
    ASSERT_FALSE(read) << c.line;
    EXPECT_EQ(read.error(), c.message) << c.line;
  }
}

TEST(WireRead, EnvelopeAcceptsKeysInAnyOrderAndSkipsOthers) {
  // Leading space, trailing space and "\r\n" are accepted as white space. The unknown "extra"
  // value is skipped whole, so the "token" nested inside it is neither read nor counted as a
  // duplicate.
  auto read = Envelope::deserialize(R"( {"cmd":"quit","extra":[1,{"token":5}],"token":"t"} )" "\r\n");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->token, "t");
  EXPECT_EQ(read->request, Request(Request::Quit{}));
}

TEST(WireRead, ResponseForms) {
  auto bare = Response::deserialize(R"({"ok":true})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->ok);
  EXPECT_FALSE(bare->status);
  EXPECT_FALSE(bare->error);

  // Explicit nulls for status and error read as absent, and the unknown key is skipped.
  auto nulls = Response::deserialize(R"({"ok":false,"status":null,"error":null,"extra":1})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->ok);
  EXPECT_FALSE(nulls->status);
  EXPECT_FALSE(nulls->error);

  const std::vector<Refused> cases = {
      {R"({"error":"x"})", "missing field `ok` at line 1 column 13"},
      {R"({"ok":1})", "invalid type: integer `1`, expected a boolean at line 1 column 7"},
      {R"({"ok":false,"error":7})", "invalid type: integer `7`, expected a string at line 1 column 21"},
      {R"({"ok":true,"ok":true})", "duplicate field `ok` at line 1 column 15"},
      {"null", "invalid type: null, expected struct Response at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto read = Response::deserialize(c.line);
    ASSERT_FALSE(read) << c.line;
    EXPECT_EQ(read.error(), c.message) << c.line;
  }
  // The status reader's own message, placed where the status ends.
  auto bad_status = Response::deserialize(R"({"ok":true,"status":{}})");
  ASSERT_FALSE(bad_status);
  EXPECT_EQ(bad_status.error(), "missing field `active` at line 1 column 22");
}

TEST(WireRead, HoldEventForms) {
  // Unknown keys beside "event" are accepted.
  auto extra = HoldEvent::deserialize(R"({"event":"release","extra":true})");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(*extra, HoldEvent::release());

  const std::vector<Refused> cases = {
      {R"({"event":"stop"})", "unknown variant `stop`, expected `release` at line 1 column 15"},
      {"{}", "missing field `event` at line 1 column 2"},
      {R"("release")", "invalid type: string \"release\", expected internally tagged enum HoldEvent at line 1 column 9"},
      {R"({"event":"release","event":"release"})", "duplicate field `event` at line 1 column 26"},
  };
  for (const auto& c : cases) {
    auto read = HoldEvent::deserialize(c.line);
    ASSERT_FALSE(read) << c.line;
    EXPECT_EQ(read.error(), c.message) << c.line;
  }
}

TEST(WireRead, HoldReportForms) {
  struct Accepted {
    std::string line;
    Outcome outcome;
  };
  // Keys are accepted in any order, and unknown ones are skipped. An interrupted outcome ignores a
  // "code" key even when its type is wrong.
  const std::vector<Accepted> accepted = {
      {R"({"outcome":{"kind":"exited","code":-1},"cmd":"done"})", Outcome::exited(-1)},
      {R"({"outcome":{"code":3,"kind":"exited"},"cmd":"done","more":null})", Outcome::exited(3)},
      {R"({"cmd":"done","outcome":{"kind":"interrupted","code":"x"}})", Outcome::interrupted()},
      {R"({"cmd":"done","outcome":{"name":"SIGKILL","kind":"signaled"}})", Outcome::signaled("SIGKILL")},
  };
  for (const auto& c : accepted) {
    auto read = HoldReport::deserialize(c.line);
    ASSERT_TRUE(read) << c.line << ": " << read.error();
    EXPECT_EQ(read->outcome, c.outcome) << c.line;
  }

  // 2147483648 is one past the largest i32, and 1.5 is refused as a non-integer. A missing "code"
  // or "name" is reported at the outcome's closing brace.
  const std::vector<Refused> refused = {
      {R"({"cmd":"done","outcome":{"kind":"exited"}})", "missing field `code` at line 1 column 41"},
      {R"({"cmd":"done","outcome":{"kind":"exited","code":2147483648}})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 58"},
      {R"({"cmd":"done","outcome":{"kind":"exited","code":1.5}})",
       "invalid type: floating point `1.5`, expected i32 at line 1 column 51"},
      {R"({"cmd":"done","outcome":{"kind":"signaled"}})", "missing field `name` at line 1 column 43"},
      {R"({"cmd":"done","outcome":{"kind":"stopped"}})",
       "unknown variant `stopped`, expected one of `exited`, `interrupted`, `signaled` at line 1 column 41"},
      {R"({"cmd":"done","outcome":5})", "invalid type: integer `5`, expected internally tagged enum Outcome at line 1 column 25"},
      {R"({"cmd":"finish"})", "unknown variant `finish`, expected `done` at line 1 column 15"},
      {R"({"outcome":{"kind":"interrupted"}})", "missing field `cmd` at line 1 column 34"},
      {R"({"cmd":"done"})", "missing field `outcome` at line 1 column 14"},
      {R"({"cmd":"done","cmd":"done"})", "duplicate field `cmd` at line 1 column 19"},
      {"[]", "invalid type: sequence, expected internally tagged enum HoldReport at line 1 column 2"},
  };
  for (const auto& c : refused) {
    auto read = HoldReport::deserialize(c.line);
    ASSERT_FALSE(read) << c.line;
    EXPECT_EQ(read.error(), c.message) << c.line;
  }
}

// ---- Lines on a connection ---------------------------------------------------------------------------

// Both ends of a real connected socket pair.
struct SocketPair {
  ipc::ConnectionPtr left, right;
  SocketPair() {
    int fds[2];
    // A real connected stream pair with close-on-exec set. Each descriptor is handed to its own
    // Connection.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    left = std::make_shared<ipc::Connection>(fds[0]);
    right = std::make_shared<ipc::Connection>(fds[1]);
  }
};

// What `bytes` followed by the end of the input read as, through `read`.
template <typename Read>
auto read_after(const std::string& bytes, Read read) {
  SocketPair pair;
  EXPECT_TRUE(pair.left->write_all(bytes));
  // Shutting down gives the reader an end of input after `bytes`.
  pair.left->shutdown();
  ipc::LineReader reader(pair.right);
  return read(reader);
}


TEST(WireLines, TheWrittenLinesAreExact) {
  SocketPair pair;
  ASSERT_TRUE(ipc::write_envelope(*pair.left, Envelope{"T", Request::Quit{}}));
  // `send_release` and `send_hold_report` return nothing to check, unlike the other two writers.
  // `send_hold_report` takes the shared pointer rather than the connection.
  ipc::send_release(*pair.left);
  ASSERT_TRUE(ipc::write_response(*pair.left, Response::failure("Not authorized.")));
  ipc::send_hold_report(pair.left, Outcome::exited(2));
  pair.left->shutdown();
  ipc::LineReader reader(pair.right);
  EXPECT_EQ(**reader.read_line(), "{\"token\":\"T\",\"cmd\":\"quit\"}\n");
  EXPECT_EQ(**reader.read_line(), "{\"event\":\"release\"}\n");
  EXPECT_EQ(**reader.read_line(), "{\"ok\":false,\"error\":\"Not authorized.\"}\n");
  EXPECT_EQ(**reader.read_line(), "{\"cmd\":\"done\",\"outcome\":{\"kind\":\"exited\",\"code\":2}}\n");
  // After the four lines and the shutdown, the next read finds end of input.
  EXPECT_EQ(*reader.read_line(), std::nullopt);
}

TEST(WireLines, ALastLineWithoutItsEndStillReadsAndNothingReadsAsNone) {
  // The result is nested. The outer result is the read's success, and the inner optional says
  // whether a record came. An unterminated final line still yields a response.
  auto unterminated = read_after(R"({"ok":true})", [](auto& r) { return ipc::read_response(r); });
  ASSERT_TRUE(unterminated);
  ASSERT_TRUE(*unterminated);
  EXPECT_TRUE((*unterminated)->ok);

  // Empty input succeeds with no record, which keeps "peer closed" apart from an error.
  auto nothing = read_after("", [](auto& r) { return ipc::read_response(r); });
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  auto crlf = read_after("{\"event\":\"release\"}\r\n", [](auto& r) { return ipc::read_hold_event(r); });
  ASSERT_TRUE(crlf);
  EXPECT_TRUE(*crlf);
}

TEST(WireLines, BadBytesAndRefusedLinesAreErrorsWithTheReadersText) {
  // The invalid byte sits inside a string value and is caught with the UTF-8 message, not a parse
  // message.
  auto bad_bytes = read_after("{\"ok\":true,\"error\":\"\xFF\"}\n", [](auto& r) { return ipc::read_response(r); });
  ASSERT_FALSE(bad_bytes);
  EXPECT_EQ(bad_bytes.error().message, "stream did not contain valid UTF-8");

  auto refused = read_after("{\"event\":\"stop\"}\n", [](auto& r) { return ipc::read_hold_event(r); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unknown variant `stop`, expected `release` at line 1 column 15");

  // The line end is white space after the object; the reader still sees line 1.
  auto envelope = read_after("{\"token\":\"a\"}\n", [](auto& r) { return ipc::read_envelope(r, ipc::max_request_line); });
  ASSERT_FALSE(envelope);
  EXPECT_EQ(envelope.error().message, "missing field `cmd` at line 1 column 13");
}

TEST(WireLines, TwoLinesInOneReadStayApart) {
  auto lines = read_after("{\"cmd\":\"done\",\"outcome\":{\"kind\":\"interrupted\"}}\n{\"cmd\":\"done\",\"outcome\":"
                          "{\"kind\":\"exited\",\"code\":9}}\n",
                          [](auto& r) {
                            std::vector<Outcome> seen;
                            // The loop ends at end of input (an empty optional) or at the first
                            // error, whichever comes first.
                            while (true) {
                              auto report = ipc::read_hold_report(r, ipc::max_request_line);
                              if (!report || !*report) break;
                              seen.push_back((*report)->outcome);
                            }
                            return seen;
                          });
  // Both records arrive in one write yet are read as two separate lines, in order.
  EXPECT_EQ(lines, (std::vector<Outcome>{Outcome::interrupted(), Outcome::exited(9)}));
}

}  // namespace
