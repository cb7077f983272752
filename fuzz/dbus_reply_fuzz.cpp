// Feeds what a bus might send to the power layer's D-Bus reader, as a stream of messages read one
// after another the way the connection reads them. The reader never crashes or reads out of
// bounds, a message it accepts has the size its header gave, the values taken from a reply agree
// with its header, and a method call it accepts is written back by our writer into a message that
// reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "power/dbus_wire.h"

namespace {

void check_values(const power::dbus::Message& message) {
  using power::dbus::MessageType;
  auto checked = power::dbus::check_reply(message, message.signature);
  if (message.type == MessageType::Error) {
    fuzz::check(!checked.ok(), "an error reply is a failure");
    fuzz::check(checked.error().name == message.error_name, "the failure keeps the error's name", message.error_name,
                checked.error().name);
  } else {
    fuzz::check(checked.ok() == (message.type == MessageType::MethodReturn), "only a method return succeeds");
  }
  if (auto index = power::dbus::reply_unix_fd_index(message))
    fuzz::check(*index < message.unix_fds, "the descriptor index is within the descriptors sent");
  if (auto text = power::dbus::reply_string(message))
    fuzz::check(power::dbus::is_valid_utf8(*text), "a string read from a reply is UTF-8", "", *text);
  (void)power::dbus::reply_uint32(message);
}

void check_rewrite(const power::dbus::Message& message) {
  if (message.type != power::dbus::MessageType::MethodCall) return;
  power::dbus::MethodCall call{.destination = message.destination,
                               .path = message.path,
                               .interface = message.interface,
                               .member = message.member,
                               .signature = message.signature,
                               .body = message.body,
                               .flags = message.flags,
                               .unix_fds = message.unix_fds};
  const auto bytes = power::dbus::write_method_call(call, message.serial);
  auto again = power::dbus::read_message(bytes.data(), bytes.size());
  fuzz::check(again.ok(), "a rewritten method call reads back", "", again.ok() ? "" : again.error().message);
  fuzz::check(again->path == message.path && again->interface == message.interface &&
                  again->member == message.member && again->destination == message.destination &&
                  again->signature == message.signature && again->body == message.body &&
                  again->flags == message.flags && again->unix_fds == message.unix_fds &&
                  again->serial == message.serial,
              "a rewritten method call keeps every field");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t offset = 0;
  while (offset < size) {
    auto length = power::dbus::message_size(data + offset, size - offset);
    if (!length.ok() || !length->has_value() || **length > size - offset) return 0;
    fuzz::check(**length >= power::dbus::kFixedHeaderSize, "a message is at least its fixed header");
    auto message = power::dbus::read_message(data + offset, **length);
    // A message the reader refuses leaves the stream out of step; the connection gives up there.
    if (!message.ok()) return 0;
    check_values(*message);
    check_rewrite(*message);
    offset += **length;
  }
  return 0;
}
