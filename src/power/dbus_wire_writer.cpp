/*
 * Produces the outgoing side of the wire format: text made fit for a D-Bus string, a little-endian
 * BodyWriter for bodies and headers, and write_method_call, which assembles a complete method
 * call. The header is built with the same BodyWriter as bodies, with its field-array length filled
 * in once the fields are written. The body is appended unchanged, so it must already be
 * little-endian with its alignment counted from its own start.
 */
#include "power/dbus_wire.h"

#include "common/utf8.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace power::dbus {

// ---- Text ----

// A D-Bus string is UTF-8 without NUL: the bus closes the connection of a peer that sends one.
bool is_valid_utf8(std::string_view text) {
  // The nul test comes first because a D-Bus string cannot carry one, whatever utf8::is_valid
  // would say about it.
  return text.find('\0') == std::string_view::npos && utf8::is_valid(text);
}

std::string make_valid_utf8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t start = 0;;) {
    const std::size_t nul = text.find('\0', start);
    // Each nul-free stretch is repaired on its own; with npos, substr takes the rest. For example,
    // "a\0b" becomes "a", U+FFFD, "b".
    result += utf8::lossy(text.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) return result;
    result += utf8::replacement;  // a NUL is replaced as an ill-formed byte would be
    start = nul + 1;
  }
}

// ---- Writing ----

void BodyWriter::align(std::size_t boundary) {
  while (bytes_.size() % boundary != 0) bytes_.push_back(0);
}

void BodyWriter::byte(std::uint8_t value) { bytes_.push_back(value); }

// Bytes are written least-significant first, so 0x01020304 becomes 04 03 02 01 after padding to a
// multiple of 4.
void BodyWriter::uint32(std::uint32_t value) {
  align(4);
  for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
}

void BodyWriter::string(std::string_view value) {
  uint32(static_cast<std::uint32_t>(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  bytes_.push_back(0);
}

void BodyWriter::signature(std::string_view value) {
  byte(static_cast<std::uint8_t>(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  bytes_.push_back(0);
}

// Empty strings are left out, so a call without an interface has no INTERFACE field. Each field
// starts 8-aligned, and the final padding puts the body on an 8-byte boundary, as read_message
// expects.
std::vector<std::uint8_t> write_method_call(const MethodCall& call, std::uint32_t serial) {
  BodyWriter header;
  header.byte('l');
  header.byte(static_cast<std::uint8_t>(MessageType::MethodCall));
  header.byte(call.flags);
  header.byte(1);  // protocol version
  header.uint32(static_cast<std::uint32_t>(call.body.size()));
  header.uint32(serial);
  header.uint32(0);  // the header-field array's length, filled in below
  const std::size_t fields_start = header.bytes().size();
  auto field = [&](std::uint8_t code, char type) {
    header.align(8);
    header.byte(code);
    header.signature(std::string_view(&type, 1));
  };
  auto string_field = [&](std::uint8_t code, char type, const std::string& value) {
    if (value.empty()) return;
    field(code, type);
    header.string(value);
  };
  string_field(kFieldPath, 'o', call.path);
  string_field(kFieldInterface, 's', call.interface);
  string_field(kFieldMember, 's', call.member);
  string_field(kFieldDestination, 's', call.destination);
  if (!call.signature.empty()) {
    field(kFieldSignature, 'g');
    header.signature(call.signature);
  }
  if (call.unix_fds != 0) {
    field(kFieldUnixFds, 'u');
    header.uint32(call.unix_fds);
  }
  const auto fields_length = static_cast<std::uint32_t>(header.bytes().size() - fields_start);
  // This patches the placeholder at offset 12 in little-endian order, matching the 'l' mark
  // written first.
  for (int i = 0; i < 4; ++i) header.bytes()[12 + i] = static_cast<std::uint8_t>(fields_length >> (8 * i));
  header.align(8);
  std::vector<std::uint8_t> message = std::move(header.bytes());
  message.insert(message.end(), call.body.begin(), call.body.end());
  return message;
}

}  // namespace power::dbus
