// Feeds bus addresses (the text of DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS, which
// anyone who starts the program may set) to the power layer's address parser. It never crashes; an
// endpoint it finds, escaped and written back as an address, parses to the same endpoint; and any
// bytes without a nul (which no socket name can hold) escaped as a path or an abstract name parse
// back to exactly those bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "power/dbus_wire.h"

namespace {

std::string address_of(const power::dbus::Endpoint& endpoint) {
  const char* key = endpoint.kind == power::dbus::Endpoint::Kind::Path ? "unix:path=" : "unix:abstract=";
  return key + power::dbus::escape_address_value(endpoint.name);
}

void check_round_trip(const power::dbus::Endpoint& endpoint) {
  const std::string address = address_of(endpoint);
  auto again = power::dbus::parse_address(address);
  if (!again) fuzz::broken("an escaped endpoint parses", address, again.error().message);
  fuzz::check(again->size() == 1 && again->front() == endpoint, "an escaped endpoint reads back as itself", address,
              again->empty() ? "" : again->front().name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);

  // Whatever the variable holds: no crash, and every endpoint found survives the escape.
  if (auto endpoints = power::dbus::parse_address(text)) {
    fuzz::check(!endpoints->empty(), "an address that parses has an endpoint to try");
    for (const auto& endpoint : *endpoints) check_round_trip(endpoint);
  }

  // The input's bytes as a name: escaped, they come back unchanged (an empty one is no address).
  if (!text.empty() && text.find('\0') == std::string_view::npos) {
    for (auto kind : {power::dbus::Endpoint::Kind::Path, power::dbus::Endpoint::Kind::Abstract})
      check_round_trip(power::dbus::Endpoint{kind, std::string(text)});
    const std::string escaped = power::dbus::escape_address_value(text);
    fuzz::check(escaped.find_first_of(",;=:") == std::string::npos, "an escaped value holds no separator", "",
                escaped);
  }
  return 0;
}
