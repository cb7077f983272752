// Raw D-Bus messages for tests, written byte by byte so that a test can build a message our writer
// would never produce (another byte order, unknown header fields, broken padding) and then spoil it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class RawMessage {
 public:
  explicit RawMessage(bool big_endian = false) : big_(big_endian) {}

  void align(std::size_t boundary) {
    while (bytes_.size() % boundary != 0) bytes_.push_back(0);
  }
  void byte(std::uint8_t value) { bytes_.push_back(value); }
  void uint32(std::uint32_t value) {
    align(4);
    for (int i = 0; i < 4; ++i)
      bytes_.push_back(static_cast<std::uint8_t>(value >> (big_ ? 24 - 8 * i : 8 * i)));
  }
  void string(std::string_view value) {
    uint32(static_cast<std::uint32_t>(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    bytes_.push_back(0);
  }
  void signature(std::string_view value) {
    byte(static_cast<std::uint8_t>(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    bytes_.push_back(0);
  }
  // A header field: the struct's alignment, the code and the variant's signature; the value follows.
  void field(std::uint8_t code, std::string_view type) {
    align(8);
    byte(code);
    signature(type);
  }
  void string_field(std::uint8_t code, char type, std::string_view value) {
    field(code, std::string_view(&type, 1));
    if (type == 'g')
      signature(value);
    else
      string(value);
  }
  void uint32_field(std::uint8_t code, std::uint32_t value) {
    field(code, "u");
    uint32(value);
  }

  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  bool big_;
  std::vector<std::uint8_t> bytes_;
};

// A whole message: the fixed header, the fields that `fields` writes, the padding and `body`.
template <typename Fields>
std::vector<std::uint8_t> raw_message(std::uint8_t type, std::uint32_t serial, Fields fields,
                                      const std::vector<std::uint8_t>& body = {}, bool big_endian = false) {
  RawMessage m(big_endian);
  m.byte(big_endian ? 'B' : 'l');
  m.byte(type);
  m.byte(0);
  m.byte(1);
  m.uint32(static_cast<std::uint32_t>(body.size()));
  m.uint32(serial);
  m.uint32(0);
  fields(m);
  const auto length = static_cast<std::uint32_t>(m.bytes().size() - 16);
  for (int i = 0; i < 4; ++i)
    m.bytes()[12 + i] = static_cast<std::uint8_t>(length >> (big_endian ? 24 - 8 * i : 8 * i));
  m.align(8);
  m.bytes().insert(m.bytes().end(), body.begin(), body.end());
  return m.bytes();
}

// A little-endian body.
inline std::vector<std::uint8_t> body_uint32(std::uint32_t value) {
  RawMessage m;
  m.uint32(value);
  return m.bytes();
}
inline std::vector<std::uint8_t> body_string(std::string_view value) {
  RawMessage m;
  m.string(value);
  return m.bytes();
}

inline constexpr std::uint8_t kMethodReturn = 2, kError = 3, kSignal = 4;
inline constexpr std::uint8_t kPath = 1, kInterface = 2, kMember = 3, kErrorName = 4, kReplySerial = 5,
                              kDestination = 6, kSender = 7, kSignature = 8, kUnixFds = 9;

// A method return for `serial` with `signature` and `body`, and `fds` descriptors announced.
inline std::vector<std::uint8_t> method_return(std::uint32_t serial, std::string_view signature,
                                               const std::vector<std::uint8_t>& body, std::uint32_t fds = 0) {
  return raw_message(
      kMethodReturn, 1000 + serial,
      [&](RawMessage& m) {
        m.uint32_field(kReplySerial, serial);
        m.string_field(kSender, 's', ":1.0");
        if (!signature.empty()) m.string_field(kSignature, 'g', signature);
        if (fds != 0) m.uint32_field(kUnixFds, fds);
      },
      body);
}

inline std::vector<std::uint8_t> error_reply(std::uint32_t serial, std::string_view name, std::string_view text) {
  return raw_message(
      kError, 1000 + serial,
      [&](RawMessage& m) {
        m.string_field(kErrorName, 's', name);
        m.uint32_field(kReplySerial, serial);
        m.string_field(kSignature, 'g', "s");
      },
      body_string(text));
}

// A signal addressed to us, with `fds` descriptors announced (its body is that many `h` values).
inline std::vector<std::uint8_t> signal(std::uint32_t serial, std::uint32_t fds = 0) {
  RawMessage body;
  for (std::uint32_t i = 0; i < fds; ++i) body.uint32(i);
  std::string signature(fds, 'h');
  return raw_message(
      kSignal, serial,
      [&](RawMessage& m) {
        m.string_field(kPath, 'o', "/org/example/Noise");
        m.string_field(kInterface, 's', "org.example.Noise");
        m.string_field(kMember, 's', "Ping");
        if (fds != 0) {
          m.string_field(kSignature, 'g', signature);
          m.uint32_field(kUnixFds, fds);
        }
      },
      body.bytes());
}

}  // namespace test_support
