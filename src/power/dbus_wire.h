// The D-Bus wire format, as much of it as the power layer needs, free of any system call: bus
// addresses, method calls written in little-endian order, and a strict reader for whatever the bus
// sends back. The socket, the authentication and the waiting live in dbus_connection.h.
//
// One header for three sources: bus addresses (dbus_address.cpp), what we write, text included
// (dbus_wire_writer.cpp), and the reader of what comes back (dbus_wire_reader.cpp).
//
// Private to the power module: the public headers name none of this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "power/power.h"

namespace power::dbus {

// Names of local failures, so that a failure reads "message (name)" whether the bus or we found it.
inline constexpr const char* kErrorFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* kErrorBadAddress = "org.freedesktop.DBus.Error.BadAddress";
inline constexpr const char* kErrorFileNotFound = "org.freedesktop.DBus.Error.FileNotFound";
inline constexpr const char* kErrorNoServer = "org.freedesktop.DBus.Error.NoServer";
inline constexpr const char* kErrorAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr const char* kErrorNoReply = "org.freedesktop.DBus.Error.NoReply";
inline constexpr const char* kErrorTimeout = "org.freedesktop.DBus.Error.Timeout";
inline constexpr const char* kErrorDisconnected = "org.freedesktop.DBus.Error.Disconnected";
inline constexpr const char* kErrorInvalidSignature = "org.freedesktop.DBus.Error.InvalidSignature";
inline constexpr const char* kErrorInconsistentMessage = "org.freedesktop.DBus.Error.InconsistentMessage";
inline constexpr const char* kErrorLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";

// ---- Addresses ----

// One way to reach a bus: a Unix socket at a path, or in the abstract namespace.
struct Endpoint {
  enum class Kind { Path, Abstract };
  Kind kind = Kind::Path;
  std::string name;  // the path, or the abstract name without its leading nul byte

  bool operator==(const Endpoint&) const = default;
};

// The endpoints of an address such as "unix:path=/run/bus;unix:abstract=/tmp/x,guid=...", in the
// order they are to be tried. Alternatives of other transports (tcp, launchd, ...) and listen-only
// ones (unix:dir=, unix:tmpdir=, unix:runtime=) are skipped, since we can only connect to a Unix
// socket. A malformed address, or one with nothing we can connect to, fails with kErrorBadAddress.
Result<std::vector<Endpoint>, SystemError> parse_address(std::string_view address);

// A value for an address, with every byte outside [-0-9A-Za-z_/.\*] written as %XX.
std::string escape_address_value(std::string_view value);

// ---- Text ----

bool is_valid_utf8(std::string_view text);
// `text` with each ill-formed part replaced by U+FFFD as utf8::lossy does, and every nul byte too
// (a D-Bus string cannot carry one).
std::string make_valid_utf8(std::string_view text);

// ---- Messages ----

enum class MessageType : std::uint8_t { Invalid = 0, MethodCall = 1, MethodReturn = 2, Error = 3, Signal = 4 };

inline constexpr std::uint8_t kFlagNoReplyExpected = 0x1;
inline constexpr std::uint8_t kFlagNoAutoStart = 0x2;

// The protocol's limits: a whole message, and the header-field array.
inline constexpr std::size_t kMaxMessageSize = std::size_t{1} << 27;
inline constexpr std::size_t kMaxArraySize = std::size_t{1} << 26;
// The fixed start of every message: endianness, type, flags, version, body length, serial and the
// length of the header-field array.
inline constexpr std::size_t kFixedHeaderSize = 16;

// The codes of the header fields, written by write_method_call and checked by read_message.
enum HeaderField : std::uint8_t {
  kFieldPath = 1,
  kFieldInterface = 2,
  kFieldMember = 3,
  kFieldErrorName = 4,
  kFieldReplySerial = 5,
  kFieldDestination = 6,
  kFieldSender = 7,
  kFieldSignature = 8,
  kFieldUnixFds = 9,
};

// A body being written, in little-endian order with the protocol's alignment.
class BodyWriter {
 public:
  void byte(std::uint8_t value);
  void uint32(std::uint32_t value);
  // A string (s) or object path (o): length, bytes, nul.
  void string(std::string_view value);
  // A signature (g): one-byte length, bytes, nul.
  void signature(std::string_view value);
  void align(std::size_t boundary);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A method call to write. `signature` describes `body`; `unix_fds` is how many descriptors go along.
struct MethodCall {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  std::string signature;
  std::vector<std::uint8_t> body;
  std::uint8_t flags = 0;
  std::uint32_t unix_fds = 0;
};

// The whole message for `call` with serial `serial` (not 0).
std::vector<std::uint8_t> write_method_call(const MethodCall& call, std::uint32_t serial);

// A message read off the wire. Its body stays in the sender's byte order; BodyReader reads it.
struct Message {
  MessageType type = MessageType::Invalid;
  std::uint8_t flags = 0;
  bool big_endian = false;
  std::uint32_t serial = 0;
  std::optional<std::uint32_t> reply_serial;
  std::string path, interface, member, error_name, destination, sender, signature;
  std::uint32_t unix_fds = 0;
  std::vector<std::uint8_t> body;
};

// How many bytes the message at the start of `data` takes in all, once the first kFixedHeaderSize
// bytes are there (nullopt while fewer are). Fails on a header that cannot start a valid message
// (wrong endianness mark or version, lengths beyond the protocol's limits).
Result<std::optional<std::size_t>, SystemError> message_size(const std::uint8_t* data, std::size_t size);

// Reads one whole message, exactly `size` bytes. Every length, alignment, padding byte, nul
// terminator, signature and UTF-8 string of the header is checked; a header field of a known code
// with the wrong type, or a message without the fields its type needs, is an error. Unknown header
// fields are skipped. A message of an unknown type comes back with type Invalid, to be ignored.
Result<Message, SystemError> read_message(const std::uint8_t* data, std::size_t size);

// Reads the values of a body in order, checking bounds and alignment on every step.
class BodyReader {
 public:
  explicit BodyReader(const Message& message) : message_(message) {}

  Result<std::uint32_t, SystemError> uint32();
  Result<std::string, SystemError> string();
  bool at_end() const { return offset_ == message_.body.size(); }

 private:
  const Message& message_;
  std::size_t offset_ = 0;
};

// The outcome of a call from its reply: nothing for a method return whose body has the signature
// `expected`; the peer's error (its ERROR_NAME and the message the body starts with) for an error
// reply; kErrorInvalidSignature for a return of another signature.
Result<void, SystemError> check_reply(const Message& reply, std::string_view expected);

// The values of a reply with the signatures the power layer uses, checked by check_reply() first
// and read to the end of the body. `h` gives the index into the reply's descriptors, checked
// against its UNIX_FDS count.
Result<std::uint32_t, SystemError> reply_uint32(const Message& reply);
Result<std::uint32_t, SystemError> reply_unix_fd_index(const Message& reply);
Result<std::string, SystemError> reply_string(const Message& reply);

}  // namespace power::dbus
