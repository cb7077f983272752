// The records that only the control channel carries, and the lines that carry them.
//
// On a connection, always in this order: the client's Envelope line (the request), the server's
// Response line (the reply); for a hold, then at most one HoldEvent line from the server (the
// release) and HoldReport lines from the client (how the wrapped command ended). Every line is one
// compact JSON object followed by "\n".
//
// Readers accept keys in any order, skip keys they do not know, refuse a key given twice, and
// describe a refused line as the reader's message followed by where it stopped:
//   "missing field `code` at line 1 column 17".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "controller/status.h"
#include "ipc/io_error.h"
#include "ipc/line.h"
#include "ipc/request.h"
#include "ipc/socket.h"
#include "json/json.h"

namespace ipc {

// How a wrapped command ended, tagged by "kind":
//   {"kind":"exited","code":N}  {"kind":"interrupted"}  {"kind":"signaled","name":S}
struct Outcome {
  struct Exited {
    std::int32_t code;  // Exited{} holds 0
    bool operator==(const Exited&) const = default;
  };
  // Ended by an interrupt (Ctrl+C).
  struct Interrupted {
    bool operator==(const Interrupted&) const = default;
  };
  // Ended by a signal, named as the system names it ("SIGTERM").
  struct Signaled {
    std::string name;
    bool operator==(const Signaled&) const = default;
  };
  using Variant = std::variant<Exited, Interrupted, Signaled>;

  Variant value;

  static Outcome exited(std::int32_t code) { return {Exited{code}}; }
  static Outcome interrupted() { return {Interrupted{}}; }
  static Outcome signaled(std::string name) { return {Signaled{std::move(name)}}; }

  bool operator==(const Outcome&) const = default;
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  void serialize(json::Writer& writer) const;
  std::string to_json() const;
  // Reads an Outcome from a value of a line that was read; the message carries the place.
  static Result<Outcome> read(const json::Value& value);
  static Result<Outcome> deserialize(std::string_view text);
};

// The request line: the token, then the request's own pairs in the same object.
//   {"token":T,"cmd":"on","length":"default"}
struct Envelope {
  std::string token;
  Request request;

  bool operator==(const Envelope&) const = default;

  std::string to_json() const;
  static Result<Envelope> deserialize(std::string_view text);
};

// The reply line: {"ok":true,"status":S} or {"ok":false,"error":E}. A request that was carried
// out but left a side record unsaved (its new default length, say) is answered
// {"ok":true,"status":S,"warning":W}. An absent field is left out, never written as null; a reader
// takes it absent or null.
struct Response {
  bool ok = false;
  std::optional<controller::Status> status;
  std::optional<std::string> error;
  std::optional<std::string> warning;

  static Response success(controller::Status status, std::optional<std::string> warning = std::nullopt);
  static Response failure(std::string error);

  // The compact JSON text without line end (also what the command line prints for --json).
  std::string to_json() const;
  static Result<Response> deserialize(std::string_view text);
};

// What the server tells a holding client: {"event":"release"} (the session was turned off in the
// application, so the client may give up its own keep-awake).
struct HoldEvent {
  enum class Kind { Release };
  Kind kind = Kind::Release;

  static HoldEvent release() { return {}; }
  bool operator==(const HoldEvent&) const = default;

  std::string to_json() const;
  static Result<HoldEvent> deserialize(std::string_view text);
};

// What a holding client reports when its command has ended; its one variant is
//   {"cmd":"done","outcome":O}.
struct HoldReport {
  Outcome outcome;

  bool operator==(const HoldReport&) const = default;

  std::string to_json() const;
  static Result<HoldReport> deserialize(std::string_view text);
};

// ---- Lines on a connection -------------------------------------------------------------------------
// Each write builds the whole line in memory and hands it over in one piece. Each read takes one
// line from the reader: none when the input ended before any byte; an error for a read failure,
// bytes that are not UTF-8 ("stream did not contain valid UTF-8") or a line the record's reader
// refuses (its description). A limit bounds the line's length (see LineReader::read_line).

IoResult<void> write_envelope(Connection& connection, const Envelope& envelope);
IoResult<void> write_response(Connection& connection, const Response& response);
// The release line; a failed write is dropped (the client has gone and ends the hold itself).
void send_release(Connection& connection);
// The report line, from one share of the client's connection, given up when done; a failed write
// is dropped (the server ends the hold when the connection ends).
void send_hold_report(ConnectionPtr connection, Outcome outcome);

IoResult<std::optional<Envelope>> read_envelope(LineReader& reader, std::optional<std::size_t> limit);
// The envelope of a request line read otherwise (its end included or not), as read_envelope reads
// it once the line is in: its bytes checked as UTF-8, then its record; never none.
IoResult<std::optional<Envelope>> envelope_of_line(std::string_view line);
IoResult<std::optional<Response>> read_response(LineReader& reader);
IoResult<std::optional<HoldEvent>> read_hold_event(LineReader& reader);
IoResult<std::optional<HoldReport>> read_hold_report(LineReader& reader, std::optional<std::size_t> limit);

}  // namespace ipc
