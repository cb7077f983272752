/*
 * Checks and decodes the messages the bus sends. message_size finds where a message ends from its
 * fixed header. read_message then checks the whole header, copies out the known fields and keeps
 * the body. BodyReader, check_reply and the reply_* helpers read the body of a reply. A private
 * Cursor does every bounded, byte-order-aware read, and its skip() walks a value of any signature,
 * which is how unknown header fields are passed over; it needs a signature already checked by
 * valid_signature. Failures carry kErrorInconsistentMessage, except the peer's own error and a
 * signature mismatch in check_reply.
 */
#include "power/dbus_wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace power::dbus {
namespace {

// Every local complaint about the bus's bytes goes through here, so they all read alike and carry
// the same error name.
SystemError bad_message(std::string_view why) {
  return SystemError{fmt::format("The bus sent a malformed message: {}", why), kErrorInconsistentMessage};
}

// ---- Signatures ----

constexpr std::size_t kMaxSignatureLength = 255;
// Arrays and structs are counted apart, so a signature may hold up to this many of each nested at
// once.
constexpr int kMaxContainerDepth = 32;
// Variants can nest without a signature showing it; this bounds the recursion of the reader.
constexpr int kMaxValueDepth = 64;

// std::strchr also finds the string's terminating nul, so without the second test a '\0' would
// count as a basic type.
bool is_basic(char c) { return std::strchr("ybnqiuxtdsogh", c) != nullptr && c != '\0'; }

// Checks one complete type starting at `sig[i]` and moves `i` past it.
bool complete_type(std::string_view sig, std::size_t& i, int arrays, int structs) {
  // Dict entries are accepted only directly after 'a', as in "a{sv}", with a basic key and exactly
  // one value type; a '{' anywhere else fails through to the final return. Each dict entry counts
  // as a struct toward the depth limit.
  if (i >= sig.size()) return false;
  const char c = sig[i++];
  if (is_basic(c) || c == 'v') return true;
  if (c == 'a') {
    if (arrays + 1 > kMaxContainerDepth) return false;
    if (i < sig.size() && sig[i] == '{') {
      ++i;
      if (structs + 1 > kMaxContainerDepth) return false;
      if (i >= sig.size() || !is_basic(sig[i])) return false;
      ++i;
      if (!complete_type(sig, i, arrays + 1, structs + 1)) return false;
      if (i >= sig.size() || sig[i] != '}') return false;
      ++i;
      return true;
    }
    return complete_type(sig, i, arrays + 1, structs);
  }
  if (c == '(') {
    if (structs + 1 > kMaxContainerDepth) return false;
    if (i < sig.size() && sig[i] == ')') return false;  // an empty struct is not a type
    while (i < sig.size() && sig[i] != ')')
      if (!complete_type(sig, i, arrays, structs + 1)) return false;
    if (i >= sig.size()) return false;
    ++i;
    return true;
  }
  return false;
}

// A signature is zero or more complete types back to back, so the empty signature is valid; "a"
// alone or "(" fails because complete_type runs out of characters.
bool valid_signature(std::string_view sig) {
  if (sig.size() > kMaxSignatureLength) return false;
  std::size_t i = 0;
  while (i < sig.size())
    if (!complete_type(sig, i, 0, 0)) return false;
  return true;
}

// Variants and header fields need exactly one type: "u" passes, while "uu" and "" fail.
bool single_complete_type(std::string_view sig) {
  std::size_t i = 0;
  return valid_signature(sig) && complete_type(sig, i, 0, 0) && i == sig.size();
}

// Where the complete type starting at `sig[i]` ends, for a signature already checked.
std::size_t type_end(std::string_view sig, std::size_t i) {
  // The result of complete_type is ignored because callers pass only checked signatures. For
  // "a(us)" with i = 1 this gives 5.
  complete_type(sig, i, 0, 0);
  return i;
}

// These are the protocol's boundaries for the first value of each type. Signatures, bytes and
// variants (whose value starts with a signature) fall to 1.
std::size_t alignment_of(char c) {
  switch (c) {
    case 'n':
    case 'q':
      return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
    case 's':
    case 'o':
    case 'a':
      return 4;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
      return 8;
    default:
      return 1;
  }
}

// An object path is "/" or slash-separated non-empty elements of [A-Za-z0-9_]. "/a/b" passes;
// "/a//b", "/a/" and "a" fail.
bool valid_object_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  char previous = '/';
  for (std::size_t i = 1; i < path.size(); ++i) {
    const char c = path[i];
    const bool element = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (c == '/') {
      if (previous == '/') return false;
    } else if (!element) {
      return false;
    }
    previous = c;
  }
  return true;
}

// A bounded, byte-order-aware reader of marshalled values up to `end`. Alignment is counted from
// the start of `data`: the start of the message or of its body, both 8-aligned on the wire.
class Cursor {
 public:
  // The cursor starts at 0; read_message seeks past the fixed header, and BodyReader seeks to its
  // saved offset.
  Cursor(const std::uint8_t* data, std::size_t end, bool big_endian) : data_(data), end_(end), big_(big_endian) {}

  std::size_t pos() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }
  void set_end(std::size_t end) { end_ = end; }
  std::size_t end() const { return end_; }

  // Rounds up to the boundary, for example from 13 to 16 for 8, and requires every skipped byte to
  // be zero.
  Result<void, SystemError> align(std::size_t boundary) {
    const std::size_t padded = (pos_ + boundary - 1) / boundary * boundary;
    if (padded > end_) return fail_with(bad_message("a value runs past its end"));
    for (std::size_t i = pos_; i < padded; ++i)
      if (data_[i] != 0) return fail_with(bad_message("alignment padding is not zero"));
    pos_ = padded;
    return {};
  }

  // A single byte needs no alignment; this reads header-field codes and signature lengths.
  Result<std::uint8_t, SystemError> byte() {
    if (pos_ + 1 > end_) return fail_with(bad_message("a value runs past its end"));
    return data_[pos_++];
  }

  // After align succeeds, pos_ is at most end_, so the subtraction cannot wrap. Bytes are gathered
  // most-significant first: little-endian 01 00 00 00 with width 4 gives 1.
  Result<std::uint64_t, SystemError> fixed(std::size_t width) {
    if (auto aligned = align(width); !aligned) return std::move(aligned).failure();
    if (end_ - pos_ < width) return fail_with(bad_message("a value runs past its end"));
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const std::uint8_t b = data_[pos_ + (big_ ? i : width - 1 - i)];
      value = (value << 8) | b;
    }
    pos_ += width;
    return value;
  }

  // The bare value from fixed() is narrowed here; booleans and array lengths are read the same
  // way.
  Result<std::uint32_t, SystemError> uint32() {
    auto value = fixed(4);
    if (!value) return std::move(value).failure();
    return static_cast<std::uint32_t>(*value);
  }

  // The bytes of `length` followed by a nul that must be there, with no nul inside.
  Result<std::string, SystemError> terminated(std::size_t length) {
    // Both bounds are written as subtractions so that a huge length cannot overflow pos_ + length.
    // Together they require room for the bytes and the nul after them.
    if (end_ - pos_ < length || end_ - pos_ - length < 1)
      return fail_with(bad_message("a string runs past its end"));
    const char* start = reinterpret_cast<const char*>(data_ + pos_);
    if (start[length] != '\0') return fail_with(bad_message("a string lacks its nul terminator"));
    if (std::memchr(start, '\0', length) != nullptr) return fail_with(bad_message("a string contains a nul byte"));
    pos_ += length + 1;
    return std::string(start, length);
  }

  // The length is read first as an aligned uint32 and excludes the terminator.
  Result<std::string, SystemError> string() {
    auto length = uint32();
    if (!length) return std::move(length).failure();
    auto text = terminated(*length);
    if (!text) return text;
    if (!is_valid_utf8(*text)) return fail_with(bad_message("a string is not valid UTF-8"));
    return text;
  }

  // An object path fails like a string on bad bytes, and also on a path that valid_object_path
  // refuses.
  Result<std::string, SystemError> object_path() {
    auto text = string();
    if (text && !valid_object_path(*text)) return fail_with(bad_message("an object path is not valid"));
    return text;
  }

  // The length is a single byte, so a signature is at most 255 characters, and it is checked as a
  // whole list of types.
  Result<std::string, SystemError> signature() {
    auto length = byte();
    if (!length) return std::move(length).failure();
    auto text = terminated(*length);
    if (text && !valid_signature(*text)) return fail_with(bad_message("a signature is not valid"));
    return text;
  }

  // Skips one value of the complete type at `sig[i]`, checking it as it goes, and moves `i` past
  // the type.
  Result<void, SystemError> skip(std::string_view sig, std::size_t& i, int depth) {
    // `depth` bounds recursion through variants, whose inner signature restarts at depth 0 for
    // complete_type. Each value is read in full, so booleans, UTF-8 strings, paths and padding are
    // checked even though nothing is kept.
    if (depth > kMaxValueDepth) return fail_with(bad_message("values are nested too deeply"));
    const char c = sig[i];
    switch (c) {
      case 'y':
        ++i;
        if (auto b = byte(); !b) return std::move(b).failure();
        return {};
      case 'b': {
        ++i;
        auto value = uint32();
        if (!value) return std::move(value).failure();
        if (*value > 1) return fail_with(bad_message("a boolean is neither 0 nor 1"));
        return {};
      }
      case 'n':
      case 'q':
      case 'i':
      case 'u':
      case 'h':
      case 'x':
      case 't':
      case 'd': {
        ++i;
        auto value = fixed(alignment_of(c));
        if (!value) return std::move(value).failure();
        return {};
      }
      case 's': {
        ++i;
        auto text = string();
        if (!text) return std::move(text).failure();
        return {};
      }
      case 'o': {
        ++i;
        auto text = object_path();
        if (!text) return std::move(text).failure();
        return {};
      }
      case 'g': {
        ++i;
        auto text = signature();
        if (!text) return std::move(text).failure();
        return {};
      }
      case 'v': {
        ++i;
        auto inner = signature();
        if (!inner) return std::move(inner).failure();
        if (!single_complete_type(*inner)) return fail_with(bad_message("a variant does not hold one type"));
        std::size_t j = 0;
        return skip(*inner, j, depth + 1);
      }
      // The array length counts bytes from after the padding to the first element. While the
      // elements are walked, end_ is narrowed to the array's end, so an element that runs past it
      // fails instead of reading the next value. For an empty array the loop never runs, and
      // type_end moves `i` past the element type anyway.
      case 'a': {
        auto length = uint32();
        if (!length) return std::move(length).failure();
        if (*length > kMaxArraySize) return fail_with(bad_message("an array is longer than the protocol allows"));
        const std::size_t element = i + 1;
        // The padding before the first element is there even when the array is empty.
        if (auto aligned = align(alignment_of(sig[element])); !aligned) return aligned;
        if (end_ - pos_ < *length) return fail_with(bad_message("an array runs past its end"));
        const std::size_t array_end = pos_ + *length;
        const std::size_t outer_end = end_;
        end_ = array_end;
        while (pos_ < array_end) {
          std::size_t j = element;
          if (auto skipped = skip(sig, j, depth + 1); !skipped) return skipped;
        }
        end_ = outer_end;
        i = type_end(sig, element);
        return {};
      }
      // Structs and dict entries always start 8-aligned. The members are skipped until the closing
      // character, which a checked signature is sure to contain.
      case '(':
      case '{': {
        if (auto aligned = align(8); !aligned) return aligned;
        const char close = c == '(' ? ')' : '}';
        ++i;
        while (sig[i] != close)
          if (auto skipped = skip(sig, i, depth + 1); !skipped) return skipped;
        ++i;
        return {};
      }
      default:
        return fail_with(bad_message("a value has an unknown type"));
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t end_;
  bool big_;
  std::size_t pos_ = 0;
};

// This reads the unaligned fields of the fixed header straight from their known offsets: 4 for the
// body length, 8 for the serial and 12 for the field-array length.
std::uint32_t load_uint32(const std::uint8_t* p, bool big_endian) {
  if (big_endian)
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// The body starts at the next multiple of 8 after the header fields, for example 29 rounds to 32.
std::size_t pad8(std::size_t n) { return (n + 7) / 8 * 8; }

// '\0' marks a code with no known type; read_message skips such fields rather than refusing them.
char field_type(std::uint8_t code) {
  switch (code) {
    case kFieldPath:
      return 'o';
    case kFieldInterface:
    case kFieldMember:
    case kFieldErrorName:
    case kFieldDestination:
    case kFieldSender:
      return 's';
    case kFieldReplySerial:
    case kFieldUnixFds:
      return 'u';
    case kFieldSignature:
      return 'g';
    default:
      return '\0';
  }
}

}  // namespace

// ---- Reading ----

Result<std::optional<std::size_t>, SystemError> message_size(const std::uint8_t* data, std::size_t size) {
  // Each length is bounded before they are added, which keeps the sum far from overflow. With 13
  // bytes of fields and an 8-byte body, the total is pad8(16 + 13) + 8 = 40.
  if (size < kFixedHeaderSize) return std::optional<std::size_t>();
  if (data[0] != 'l' && data[0] != 'B') return fail_with(bad_message("the byte-order mark is neither 'l' nor 'B'"));
  if (data[3] != 1) return fail_with(bad_message(fmt::format("protocol version {} is not 1", data[3])));
  const bool big = data[0] == 'B';
  const std::size_t body = load_uint32(data + 4, big);
  const std::size_t fields = load_uint32(data + 12, big);
  if (fields > kMaxArraySize) return fail_with(bad_message("the header is longer than the protocol allows"));
  if (body > kMaxMessageSize) return fail_with(bad_message("the body is longer than the protocol allows"));
  const std::size_t total = pad8(kFixedHeaderSize + fields) + body;
  if (total > kMaxMessageSize) return fail_with(bad_message("the message is longer than the protocol allows"));
  return std::optional<std::size_t>(total);
}

// This repeats message_size's checks so that `size` is known to be exactly the header, the padding
// and the body. That makes every later offset derived from the header lie within the data.
Result<Message, SystemError> read_message(const std::uint8_t* data, std::size_t size) {
  auto expected = message_size(data, size);
  if (!expected) return std::move(expected).failure();
  if (!*expected) return fail_with(bad_message("the message is shorter than its fixed header"));
  if (**expected != size) return fail_with(bad_message("the message's lengths do not add up to its size"));

  Message message;
  message.big_endian = data[0] == 'B';
  const std::uint8_t type = data[1];
  if (type == 0) return fail_with(bad_message("the message type is 0"));
  // Types above 4 are kept as Invalid so the caller can drop them; only type 0 is refused
  // outright.
  message.type = type <= 4 ? static_cast<MessageType>(type) : MessageType::Invalid;
  message.flags = data[2];
  const std::size_t body_length = load_uint32(data + 4, message.big_endian);
  message.serial = load_uint32(data + 8, message.big_endian);
  if (message.serial == 0) return fail_with(bad_message("the serial is 0"));
  const std::size_t fields_end = kFixedHeaderSize + load_uint32(data + 12, message.big_endian);

  Cursor cursor(data, fields_end, message.big_endian);
  cursor.seek(kFixedHeaderSize);
  std::uint32_t seen = 0;
  // Each field is an 8-aligned struct of a code byte and a variant. The cursor's end is the end of
  // the field array, so no field can reach into the body.
  while (cursor.pos() < fields_end) {
    if (auto aligned = cursor.align(8); !aligned) return std::move(aligned).failure();
    auto code = cursor.byte();
    if (!code) return std::move(code).failure();
    auto sig = cursor.signature();
    if (!sig) return std::move(sig).failure();
    if (*code == 0) return fail_with(bad_message("a header field has code 0"));
    if (!single_complete_type(*sig)) return fail_with(bad_message("a header field does not hold one type"));
    const char wanted = field_type(*code);
    if (wanted == '\0') {
      std::size_t i = 0;
      if (auto skipped = cursor.skip(*sig, i, 1); !skipped) return std::move(skipped).failure();
      continue;
    }
    if (*sig != std::string_view(&wanted, 1))
      return fail_with(bad_message(fmt::format("header field {} has the type \"{}\"", *code, *sig)));
    // The duplicate test is reached only for known codes (1 to 9), so the shift stays within the
    // 32-bit mask.
    if ((seen & (1u << *code)) != 0) return fail_with(bad_message(fmt::format("header field {} appears twice", *code)));
    seen |= 1u << *code;
    Result<std::string, SystemError> text = std::string();
    std::uint32_t number = 0;
    if (wanted == 'u') {
      auto value = cursor.uint32();
      if (!value) return std::move(value).failure();
      number = *value;
    } else {
      text = wanted == 'o' ? cursor.object_path() : wanted == 'g' ? cursor.signature() : cursor.string();
      if (!text) return std::move(text).failure();
    }
    switch (*code) {
      case kFieldPath:
        message.path = std::move(*text);
        break;
      case kFieldInterface:
        message.interface = std::move(*text);
        break;
      case kFieldMember:
        message.member = std::move(*text);
        break;
      case kFieldErrorName:
        message.error_name = std::move(*text);
        break;
      case kFieldReplySerial:
        if (number == 0) return fail_with(bad_message("the reply serial is 0"));
        message.reply_serial = number;
        break;
      case kFieldDestination:
        message.destination = std::move(*text);
        break;
      case kFieldSender:
        message.sender = std::move(*text);
        break;
      case kFieldSignature:
        message.signature = std::move(*text);
        break;
      case kFieldUnixFds:
        message.unix_fds = number;
        break;
      default:
        break;
    }
  }
  // The padding between the field array and the body must also be zero; the end is widened just
  // enough to check it.
  cursor.set_end(pad8(fields_end));
  if (auto aligned = cursor.align(8); !aligned) return std::move(aligned).failure();

  auto missing = [&](const char* what) {
    return fail_with(bad_message(fmt::format("{} lacks a required header field", what)));
  };
  switch (message.type) {
    case MessageType::MethodCall:
      // A field holding an empty string is treated as absent here, just as write_method_call
      // leaves empty fields out.
      if (message.path.empty() || message.member.empty()) return missing("a method call");
      break;
    case MessageType::MethodReturn:
      if (!message.reply_serial) return missing("a method return");
      break;
    case MessageType::Error:
      if (!message.reply_serial || message.error_name.empty()) return missing("an error reply");
      break;
    case MessageType::Signal:
      if (message.path.empty() || message.interface.empty() || message.member.empty()) return missing("a signal");
      break;
    case MessageType::Invalid:
      break;
  }
  if (message.signature.empty() && body_length != 0)
    return fail_with(bad_message("the message has a body but no signature"));
  // The body is the last body_length bytes, which begin exactly at pad8(fields_end) because the
  // size was checked to add up.
  message.body.assign(data + size - body_length, data + size);
  return message;
}

// A fresh cursor over the body is made for each read, so alignment counts from the body's start.
// The offset moves only on success, so a failed read leaves the position where it was.
Result<std::uint32_t, SystemError> BodyReader::uint32() {
  Cursor cursor(message_.body.data(), message_.body.size(), message_.big_endian);
  cursor.seek(offset_);
  auto value = cursor.uint32();
  if (value) offset_ = cursor.pos();
  return value;
}

Result<std::string, SystemError> BodyReader::string() {
  Cursor cursor(message_.body.data(), message_.body.size(), message_.big_endian);
  cursor.seek(offset_);
  auto value = cursor.string();
  if (value) offset_ = cursor.pos();
  return value;
}

// The text of an error is taken only when the body starts with a string. If that string cannot be
// read, the error keeps its name with an empty message.
Result<void, SystemError> check_reply(const Message& reply, std::string_view expected) {
  if (reply.type == MessageType::Error) {
    SystemError error{{}, reply.error_name};
    if (!reply.signature.empty() && reply.signature[0] == 's') {
      BodyReader body(reply);
      if (auto text = body.string()) error.message = std::move(*text);
    }
    return fail_with(std::move(error));
  }
  if (reply.type != MessageType::MethodReturn)
    return fail_with(SystemError{"The bus answered a call with a message that is not a reply", kErrorInconsistentMessage});
  // The signature must match exactly, so "uu" fails where "u" is expected, even though its first
  // value could be read.
  if (reply.signature != expected)
    return fail_with(SystemError{
        fmt::format("The reply has the signature \"{}\" where \"{}\" was expected", reply.signature, expected),
        kErrorInvalidSignature});
  return {};
}

namespace {

// The value has already been read when this runs, since arguments are evaluated first. Any bytes
// left after it turn a successful read into a failure.
template <typename T>
Result<T, SystemError> whole_body(BodyReader& body, Result<T, SystemError> value) {
  if (value && !body.at_end()) return fail_with(bad_message("the reply has bytes after its values"));
  return value;
}

}  // namespace

Result<std::uint32_t, SystemError> reply_uint32(const Message& reply) {
  if (auto checked = check_reply(reply, "u"); !checked) return std::move(checked).failure();
  BodyReader body(reply);
  return whole_body(body, body.uint32());
}

// With UNIX_FDS 1, index 0 is accepted and index 1 fails, so the caller can index its descriptor
// list directly.
Result<std::uint32_t, SystemError> reply_unix_fd_index(const Message& reply) {
  if (auto checked = check_reply(reply, "h"); !checked) return std::move(checked).failure();
  BodyReader body(reply);
  auto index = whole_body(body, body.uint32());
  if (index && *index >= reply.unix_fds)
    return fail_with(bad_message(fmt::format("the reply names descriptor {} of {}", *index, reply.unix_fds)));
  return index;
}

Result<std::string, SystemError> reply_string(const Message& reply) {
  if (auto checked = check_reply(reply, "s"); !checked) return std::move(checked).failure();
  BodyReader body(reply);
  return whole_body(body, body.string());
}

}  // namespace power::dbus
