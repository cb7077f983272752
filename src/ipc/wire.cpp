/*
 * Carries the control channel's records as one-line JSON objects in both directions. Each writer
 * builds its record with json::Writer and hands the text to write_line; each reader takes one line
 * from a LineReader, checks it as UTF-8, parses it with json::parse and passes the value to that
 * record's reader. The record readers share two helpers: read_tag picks a variant from a tag key,
 * and read_fields walks an object's pairs for the keys it knows. Every refusal gets its place
 * appended through at_value or at_key. An Envelope shares its object with its request: the token
 * is read here, and the same pairs then go to Request::deserialize.
 */
#include "ipc/wire.h"

#include <functional>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.h"

namespace ipc {

namespace {

// ---- Reading helpers -------------------------------------------------------------------------------
// Every message below carries its place: a value's problem where the value ends, a repeated key
// where the key ends, a missing key where its object ends.

Failure<std::string> at_value(const std::string& message, const json::Value& value) {
  return fail(message + json::at(value.end()));
}

// key_end is the key's closing quote, so a duplicate is placed at its key and not at the value
// after it.
Failure<std::string> at_key(const std::string& message, const json::Member& pair) {
  return fail(message + json::at(pair.key_end));
}

using FieldReader = std::function<Result<void>(std::size_t index, const json::Value& value)>;

// Walks the pairs of `object` (known to be an object) for the keys `names`, in the order they came:
// `read` gets each one's index and value and returns its message with the place. A key given twice
// fails where it is met; with `required`, a key never given fails where the object ends.
Result<void> read_fields(const json::Value& object, const std::vector<std::string_view>& names,
                         const std::vector<bool>& required, const FieldReader& read) {
  // seen runs parallel to names: seen[i] records whether names[i] has already been met in this
  // object.
  std::vector<bool> seen(names.size(), false);
  for (const json::Member& pair : object.as_object()) {
    std::size_t i = 0;
    while (i < names.size() && names[i] != pair.key) ++i;
    if (i == names.size()) continue;  // a key this record does not know
    // The second copy fails before `read` is called for it, so only the first copy's value is ever
    // read.
    if (seen[i]) return at_key(json::duplicate_field(pair.key), pair);
    seen[i] = true;
    // Reading stops at the first field whose reader fails, in text order, so that field's message
    // wins over any later repeated or missing key.
    if (auto field = read(i, pair.value); !field) return field;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Missing keys are checked only after every pair was read; the first one missing in `names`
    // order is reported, placed at the object's end.
    if (required[i] && !seen[i]) return at_value(json::missing_field(names[i]), object);
  }
  return {};
}

// The variant that the tag of an internally tagged record names: a text naming it, or (as the
// channel's readers also take) its index. The tag is looked for among all pairs before any field
// is read, so a bad or repeated tag is what a line is refused for first.
Result<std::size_t> read_tag(const json::Value& object, std::string_view key,
                             const std::vector<std::string_view>& tags) {
  // Holds the variant index once the tag key is met; it stays empty while the key is absent.
  std::optional<std::size_t> found;
  for (const json::Member& pair : object.as_object()) {
    if (pair.key != key) continue;
    // A second tag fails even when both copies name the same variant.
    if (found) return at_key(json::duplicate_field(key), pair);
    const json::Value& value = pair.value;
    if (value.is_string()) {
      std::size_t i = 0;
      while (i < tags.size() && tags[i] != value.as_string()) ++i;
      // For example {"kind":"paused"} fails with unknown_variant, which lists exited, interrupted
      // and signaled.
      if (i == tags.size()) return at_value(json::unknown_variant(value.as_string(), tags), value);
      found = i;
    } else if (value.is_number() && value.as_number().kind == json::Number::Kind::Unsigned) {
      // With three tags, 2 is taken and 3 fails with "expected variant index 0 <= i < 3".
      if (value.as_number().unsigned_value >= tags.size())
        return at_value(json::invalid_value(json::describe(value),
                                            fmt::format("variant index 0 <= i < {}", tags.size())),
                        value);
      found = static_cast<std::size_t>(value.as_number().unsigned_value);
    } else {
      return at_value(json::invalid_type(value, "variant identifier"), value);
    }
  }
  // A tag that is never given is placed at the object's end, like any missing field.
  if (!found) return at_value(json::missing_field(key), object);
  return *found;
}

// A field value through one of json's field readers, its message placed at the value.
template <typename T>
Result<T> placed(Result<T> read, const json::Value& value) {
  // json's field readers return a message with no place, so the place of the value is added here.
  if (!read) return at_value(read.error(), value);
  return read;
}

// Parses one line as a record with `read`.
template <typename T>
Result<T> parse_with(std::string_view text, Result<T> (*read)(const json::Value&)) {
  auto value = json::parse(text);
  // json::parse's own error already carries its place and passes through as it is.
  if (!value) return std::move(value).failure();
  return read(*value);
}

// ---- Outcome ---------------------------------------------------------------------------------------

const std::vector<std::string_view> outcome_tags = {"exited", "interrupted", "signaled"};

Result<Outcome> read_outcome(const json::Value& value, std::string_view expected) {
  // `expected` names the record in the type message, e.g. "internally tagged enum Outcome".
  if (!value.is_object()) return at_value(json::invalid_type(value, expected), value);
  auto tag = read_tag(value, "kind", outcome_tags);
  if (!tag) return tag.failure();
  // The indices follow outcome_tags: 0 is exited, 1 is interrupted, 2 is signaled.
  switch (*tag) {
    case 0: {
      Outcome::Exited exited;
      auto read = read_fields(value, {"code"}, {true}, [&](std::size_t, const json::Value& code) -> Result<void> {
        auto number = placed(json::read_i32(code), code);
        if (!number) return number.failure();
        exited.code = *number;
        return {};
      });
      if (!read) return read.failure();
      return Outcome{exited};
    }
    // Interrupted reads no fields, so any other keys in its object are ignored.
    case 1: return Outcome::interrupted();
    // Only index 2 reaches here, since read_tag refuses any index of 3 or more.
    default: {
      Outcome::Signaled signaled;
      auto read = read_fields(value, {"name"}, {true}, [&](std::size_t, const json::Value& name) -> Result<void> {
        auto text = placed(json::read_string(name), name);
        if (!text) return text.failure();
        signaled.name = std::move(*text);
        return {};
      });
      if (!read) return read.failure();
      return Outcome{std::move(signaled)};
    }
  }
}

// ---- Envelope ----------------------------------------------------------------------------------------

Result<Envelope> read_envelope_value(const json::Value& value) {
  if (!value.is_object()) return at_value(json::invalid_type(value, "struct Envelope"), value);
  Envelope envelope;
  // read_fields skips keys it does not know, so the request's own pairs pass this step untouched.
  auto token = read_fields(value, {"token"}, {true}, [&](std::size_t, const json::Value& text) -> Result<void> {
    auto read = placed(json::read_string(text), text);
    if (!read) return read.failure();
    envelope.token = std::move(*read);
    return {};
  });
  if (!token) return token.failure();
  // Every other pair belongs to the request; its reader has read the whole object when it fails.
  auto request = Request::deserialize(value.as_object(), "token");
  // The request's message has no place of its own; the object's end is added to it.
  if (!request) return at_value(request.error(), value);
  envelope.request = std::move(*request);
  return envelope;
}

// ---- Response ----------------------------------------------------------------------------------------

Result<Response> read_response_value(const json::Value& value) {
  if (!value.is_object()) return at_value(json::invalid_type(value, "struct Response"), value);
  Response response;
  // Only "ok" is required; a reply may carry any mix of the other three.
  auto read = read_fields(value, {"ok", "status", "error", "warning"}, {true, false, false, false},
                          [&](std::size_t i, const json::Value& field) -> Result<void> {
                            if (i == 0) {
                              auto ok = placed(json::read_bool(field), field);
                              if (!ok) return ok.failure();
                              response.ok = *ok;
                              return {};
                            }
                            // A null status, error or warning counts as absent, the same as a key
                            // left out; "ok" is checked before this step, so a null "ok" fails as
                            // an invalid type.
                            if (field.is_null()) return {};
                            if (i == 1) {
                              // The status reader gives no place; it has read the whole value when it fails.
                              auto status = controller::Status::read(field);
                              // Status::read gives no place, so the value's end is appended here.
                              if (!status) return at_value(status.error(), field);
                              response.status = std::move(*status);
                              return {};
                            }
                            // Index 2 is "error" and index 3 is "warning"; both are read as text.
                            auto text = placed(json::read_string(field), field);
                            if (!text) return text.failure();
                            (i == 2 ? response.error : response.warning) = std::move(*text);
                            return {};
                          });
  if (!read) return read.failure();
  return response;
}

// ---- HoldEvent and HoldReport ------------------------------------------------------------------------

Result<HoldEvent> read_hold_event_value(const json::Value& value) {
  if (!value.is_object()) return at_value(json::invalid_type(value, "internally tagged enum HoldEvent"), value);
  // With one tag the index is always 0, so nothing more is read and any other keys are ignored.
  auto tag = read_tag(value, "event", {"release"});
  if (!tag) return tag.failure();
  return HoldEvent::release();
}

Result<HoldReport> read_hold_report_value(const json::Value& value) {
  if (!value.is_object()) return at_value(json::invalid_type(value, "internally tagged enum HoldReport"), value);
  // As with HoldEvent, "done" is the only variant, so the index needs no switch.
  auto tag = read_tag(value, "cmd", {"done"});
  if (!tag) return tag.failure();
  HoldReport report;
  auto read = read_fields(value, {"outcome"}, {true}, [&](std::size_t, const json::Value& outcome) -> Result<void> {
    // The nested outcome goes through the same reader as a top-level one, and its messages carry
    // places within this line.
    auto read_one = read_outcome(outcome, "internally tagged enum Outcome");
    if (!read_one) return read_one.failure();
    report.outcome = std::move(*read_one);
    return {};
  });
  if (!read) return read.failure();
  return report;
}

// Wraps read_outcome with a single parameter so that it fits the function-pointer type used by
// parse_with and Outcome::read.
Result<Outcome> read_outcome_line(const json::Value& value) { return read_outcome(value, "internally tagged enum Outcome"); }

// ---- Lines -------------------------------------------------------------------------------------------

template <typename T>
IoResult<std::optional<T>> record_of_line(std::string_view line, Result<T> (*read)(const json::Value&)) {
  // The UTF-8 check comes before parsing, so bad bytes give the not_utf8 text and not a JSON
  // syntax error.
  if (!utf8::is_valid(line)) return io_fail(std::string(not_utf8));
  auto record = parse_with(line, read);
  if (!record) return io_fail(std::move(record).error());
  // Always holds a record here; only read_record returns none, when the input ended.
  return std::optional<T>(std::move(*record));
}

template <typename T>
IoResult<std::optional<T>> read_record(LineReader& reader, std::optional<std::size_t> limit,
                                       Result<T> (*read)(const json::Value&)) {
  // The limit goes straight to LineReader::read_line; nullopt leaves the line's length unbounded.
  auto line = reader.read_line(limit);
  if (!line) return std::move(line).failure();
  // An absent line means the input ended before any byte, so it is returned as none and not as an
  // error.
  if (!*line) return std::optional<T>();
  return record_of_line(**line, read);
}

}  // namespace

// ---- Outcome -------------------------------------------------------------------------------------------

void Outcome::serialize(json::Writer& writer) const {
  writer.begin_object();
  // Exited and Signaled are tested in turn; any other value is Interrupted.
  if (auto exited = get_if<Exited>()) {
    writer.key("kind").string("exited").key("code").number_signed(exited->code);
  } else if (auto signaled = get_if<Signaled>()) {
    writer.key("kind").string("signaled").key("name").string(signaled->name);
  } else {
    writer.key("kind").string("interrupted");
  }
  writer.end_object();
}

std::string Outcome::to_json() const {
  json::Writer writer;
  serialize(writer);
  // The rvalue overload of text() moves the buffer out and does not copy it.
  return std::move(writer).text();
}

Result<Outcome> Outcome::read(const json::Value& value) { return read_outcome_line(value); }

Result<Outcome> Outcome::deserialize(std::string_view text) { return parse_with(text, &read_outcome_line); }

// ---- Envelope ----------------------------------------------------------------------------------------

std::string Envelope::to_json() const {
  json::Writer writer;
  // The token comes first; write_pairs adds the request's pairs to the same open object, which is
  // why the reader takes both from one object.
  writer.begin_object().key("token").string(token);
  request.write_pairs(writer);
  writer.end_object();
  return std::move(writer).text();
}

Result<Envelope> Envelope::deserialize(std::string_view text) { return parse_with(text, &read_envelope_value); }

// ---- Response ------------------------------------------------------------------------------------------

Response Response::success(controller::Status status, std::optional<std::string> warning) {
  // A success carries a status and never an error, so to_json writes "ok", "status" and an
  // optional "warning".
  return Response{true, std::move(status), std::nullopt, std::move(warning)};
}

// A failure carries only its error text; to_json writes just "ok" and "error".
Response Response::failure(std::string error) { return Response{false, std::nullopt, std::move(error), std::nullopt}; }

std::string Response::to_json() const {
  json::Writer writer;
  writer.begin_object().key("ok").boolean(ok);
  // Each optional field is written only when present, never as null.
  if (status) {
    writer.key("status");
    status->write(writer);
  }
  if (error) writer.key("error").string(*error);
  if (warning) writer.key("warning").string(*warning);
  writer.end_object();
  return std::move(writer).text();
}

Result<Response> Response::deserialize(std::string_view text) { return parse_with(text, &read_response_value); }

// ---- HoldEvent and HoldReport ----------------------------------------------------------------------

std::string HoldEvent::to_json() const { return "{\"event\":\"release\"}"; }

// Any line that reads as a HoldEvent holds the release, since that is its only kind.
Result<HoldEvent> HoldEvent::deserialize(std::string_view text) { return parse_with(text, &read_hold_event_value); }

std::string HoldReport::to_json() const {
  json::Writer writer;
  // The outcome object is written in place as the value of "outcome" through the same writer.
  writer.begin_object().key("cmd").string("done").key("outcome");
  outcome.serialize(writer);
  writer.end_object();
  return std::move(writer).text();
}

Result<HoldReport> HoldReport::deserialize(std::string_view text) { return parse_with(text, &read_hold_report_value); }

// ---- Lines ---------------------------------------------------------------------------------------------

IoResult<void> write_envelope(Connection& connection, const Envelope& envelope) {
  return write_line(connection, envelope.to_json());
}

IoResult<void> write_response(Connection& connection, const Response& response) {
  return write_line(connection, response.to_json());
}

// The write's result is cast to void on purpose.
void send_release(Connection& connection) { (void)write_line(connection, HoldEvent::release().to_json()); }

void send_hold_report(ConnectionPtr connection, Outcome outcome) {
  (void)write_line(*connection, HoldReport{std::move(outcome)}.to_json());
}

// The request line is the one read with a caller's limit; read_response and read_hold_event pass
// none.
IoResult<std::optional<Envelope>> read_envelope(LineReader& reader, std::optional<std::size_t> limit) {
  return read_record(reader, limit, &read_envelope_value);
}

// The line is taken as given, with no LineReader, so there is no end of input to report.
IoResult<std::optional<Envelope>> envelope_of_line(std::string_view line) {
  return record_of_line(line, &read_envelope_value);
}

IoResult<std::optional<Response>> read_response(LineReader& reader) {
  return read_record(reader, std::nullopt, &read_response_value);
}

IoResult<std::optional<HoldEvent>> read_hold_event(LineReader& reader) {
  return read_record(reader, std::nullopt, &read_hold_event_value);
}

IoResult<std::optional<HoldReport>> read_hold_report(LineReader& reader, std::optional<std::size_t> limit) {
  return read_record(reader, limit, &read_hold_report_value);
}

}  // namespace ipc
