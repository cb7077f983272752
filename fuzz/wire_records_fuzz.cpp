// Feeds one text to every reader of the control channel's records (Envelope, Response, HoldEvent,
// HoldReport, Outcome). A refused text is described with the place where the reader stopped; an
// accepted one is written as one compact line that reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "ipc/wire.h"

namespace {

void check_line(const std::string& text, const char* record) {
  fuzz::check(text.find_first_of("\n\r\t") == std::string::npos, record, "one compact line", text);
}

template <typename T>
void check_refusal(const Result<T>& read, const char* record) {
  if (!read) fuzz::check(read.error().find(" at line ") != std::string::npos, record, "a message with its place",
                         read.error());
}

template <typename T>
void check_round_trip(const Result<T>& read, const char* record) {
  check_refusal(read, record);
  if (!read) return;
  const std::string text = read->to_json();
  check_line(text, record);
  auto again = T::deserialize(text);
  if (!again) fuzz::broken(record, text, again.error());
  fuzz::check(*again == *read, record, text, again->to_json());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  auto envelope = ipc::Envelope::deserialize(text);
  check_round_trip(envelope, "Envelope");
  if (envelope) {
    // The token comes first, so the server can compare it before it looks at the request.
    fuzz::check(envelope->to_json().rfind("{\"token\":", 0) == 0, "Envelope writes the token first", "",
                envelope->to_json());
  }

  check_round_trip(ipc::HoldEvent::deserialize(text), "HoldEvent");
  check_round_trip(ipc::HoldReport::deserialize(text), "HoldReport");
  check_round_trip(ipc::Outcome::deserialize(text), "Outcome");

  auto response = ipc::Response::deserialize(text);
  check_refusal(response, "Response");
  if (response) {
    const std::string written = response->to_json();
    check_line(written, "Response");
    auto again = ipc::Response::deserialize(written);
    if (!again) fuzz::broken("Response reads what it wrote", written, again.error());
    fuzz::check(again->ok == response->ok && again->status == response->status && again->error == response->error,
                "Response reads back as written", written, again->to_json());
  }
  return 0;
}
