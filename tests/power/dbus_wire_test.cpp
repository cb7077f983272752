// The D-Bus wire format without a bus: addresses, text, and the strict reader of messages.
#include "power/dbus_wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dbus_message.h"

namespace {

using power::dbus::Endpoint;
using Kind = power::dbus::Endpoint::Kind;
using namespace test_support;

// Each address must parse to exactly this list of endpoints, in the order the alternatives appear.
// Alternatives on other transports (tcp, autolaunch) and unix ones that name only a place to
// listen (tmpdir) are dropped, not refused. Keys other than path or abstract, such as guid or an
// unknown key, are ignored. A trailing semicolon adds no alternative.
TEST(DBusAddress, GoodAddressesGiveTheirUnixSocketsInOrder) {
  struct Case {
    const char* address;
    std::vector<Endpoint> endpoints;
  };
  // The escape cases show that hex digits may be upper or lower case and that escaped separators
  // stay inside the value: "%20%2c%3B" decodes to space, comma and semicolon without splitting the
  // path, and "/%41%2f" gives "/A/".
  const Case cases[] = {
      {"unix:path=/run/dbus/system_bus_socket", {{Kind::Path, "/run/dbus/system_bus_socket"}}},
      {"unix:abstract=/tmp/dbus-Xyz,guid=0123abcd", {{Kind::Abstract, "/tmp/dbus-Xyz"}}},
      {"unix:guid=0123abcd,path=/p", {{Kind::Path, "/p"}}},
      {"unix:path=/a;unix:abstract=b", {{Kind::Path, "/a"}, {Kind::Abstract, "b"}}},
      {"tcp:host=localhost,port=1;unix:path=/a", {{Kind::Path, "/a"}}},
      {"unix:tmpdir=/tmp;unix:path=/b", {{Kind::Path, "/b"}}},
      {"unix:path=/a;", {{Kind::Path, "/a"}}},
      {"unix:path=/with%20space%2c%3Bsemi", {{Kind::Path, "/with space,;semi"}}},
      {"unix:path=/%41%2f", {{Kind::Path, "/A/"}}},
      {"autolaunch:;unix:path=/x,unknown=kept", {{Kind::Path, "/x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto endpoints = power::dbus::parse_address(c.address);
    // ASSERT rather than EXPECT, so *endpoints is never read from a failed result. It also means
    // the first failing address ends the whole test.
    ASSERT_TRUE(endpoints.ok()) << endpoints.error().message;
    EXPECT_EQ(*endpoints, c.endpoints);
  }
}

// Any one fault anywhere in the address refuses all of it. For example, "unix:path=/a;nocolon"
// fails even though its first alternative is good. A well-formed but unusable alternative is still
// skipped, as in the good cases. An address with nothing left to connect to fails as well, as
// "tcp:..." and "unix:tmpdir=/tmp" show.
TEST(DBusAddress, BadAddressesAreBadAddressErrors) {
  const char* cases[] = {
      "",                          // nothing at all
      "unix",                      // no transport separator
      ":path=/a",                  // no transport name
      "unix:path",                 // a key without a value
      "unix:=/a",                  // a value without a key
      "unix:path=/a,,guid=1",      // an empty pair
      "unix:path=/a,",             // a trailing comma
      "unix:path=/a%2",            // a cut escape
      "unix:path=/a%zz",           // not hex
      "unix:path=/a,path=/b",      // a key twice
      "unix:path=/a,abstract=b",   // two places at once
      "unix:guid=1",               // no place at all
      "unix:path=",                // an empty path
      "unix:path=/a%00b",          // a nul inside
      "tcp:host=localhost,port=1", // nothing we can connect to
      "unix:tmpdir=/tmp",          // only a place to listen
      "unix:path=/a;nocolon",      // a later alternative that is not one
  };
  for (const char* address : cases) {
    SCOPED_TRACE(address);
    auto endpoints = power::dbus::parse_address(address);
    ASSERT_FALSE(endpoints.ok());
    EXPECT_EQ(endpoints.error().name, "org.freedesktop.DBus.Error.BadAddress");
    // The error message must quote the whole address it refused, so the log shows which input was
    // wrong.
    EXPECT_NE(endpoints.error().message.find(address), std::string::npos) << endpoints.error().message;
  }
}

// The escape output must parse back to the same path byte for byte, including spaces, separators,
// a percent sign, a two-byte UTF-8 sequence and the control byte 0x01.
TEST(DBusAddress, AnEscapedValueReadsBackUnchanged) {
  const std::string paths[] = {"/run/user/1000/bus", "/tmp/a b;c,d=e%f", "/t\xC3\xA9st/\x01"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::string escaped = power::dbus::escape_address_value(path);
    // The earliest separator, space, percent sign or 0x01 in the escaped text must be a '%' that
    // begins an escape. Alternatively none may occur at all, as in the plain runtime path, where
    // both searches give npos.
    EXPECT_EQ(escaped.find_first_of(";,= %\x01"), escaped.find('%')) << escaped;
    auto endpoints = power::dbus::parse_address("unix:path=" + escaped);
    ASSERT_TRUE(endpoints.ok()) << endpoints.error().message;
    EXPECT_EQ(*endpoints, (std::vector<Endpoint>{{Kind::Path, path}}));
  }
  // A path of ordinary characters such as '/' and digits is returned as it is, with no escapes
  // added.
  EXPECT_EQ(power::dbus::escape_address_value("/run/user/1000/bus"), "/run/user/1000/bus");
}

// Invalid bytes become U+FFFD (the three bytes in fffd). Most bad sequences give one replacement
// per byte: overlong C0 AF gives two, a surrogate gives three, and anything past U+10FFFF gives
// four. A well-formed lead byte whose sequence is cut short at the end gives only one replacement
// for all its bytes. A nul byte counts as invalid too.
TEST(DBusText, InvalidUtf8BecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // two- and four-byte forms
      {"caf\xE9 --now", "caf" + fffd + " --now"},                          // Latin-1
      {std::string("a\0b", 3), "a" + fffd + "b"},                           // nul
      {"\xC0\xAF", fffd + fffd},                                            // overlong
      {"\xE0\x80\xAF", fffd + fffd + fffd},                                 // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},                                 // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},                      // beyond U+10FFFF
      {"end \xE2\x82", "end " + fffd},                                      // cut short: one in all
      {"\x80x", fffd + "x"},                                                // lone continuation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string valid = power::dbus::make_valid_utf8(c.in);
    EXPECT_EQ(valid, c.out);
    // Whatever make_valid_utf8 returns must pass is_valid_utf8.
    EXPECT_TRUE(power::dbus::is_valid_utf8(valid));
    // The two functions must agree: the input counts as valid exactly when repairing it changes
    // nothing.
    EXPECT_EQ(power::dbus::is_valid_utf8(c.in), c.in == c.out);
  }
}

// A method call written with every header field must read back field by field, with its body
// decoded in signature order.
TEST(DBusMessage, AMethodCallReadsBackWithEveryField) {
  power::dbus::MethodCall call;
  call.destination = "org.freedesktop.login1";
  call.path = "/org/freedesktop/login1";
  call.interface = "org.freedesktop.login1.Manager";
  call.member = "Inhibit";
  call.signature = "ssu";
  power::dbus::BodyWriter body;
  body.string("sleep:idle");
  body.string("Vigilwright");
  body.uint32(7);
  call.body = body.bytes();
  call.flags = power::dbus::kFlagNoAutoStart;
  // The descriptor count is carried in the header as given; nothing in the body refers to the
  // descriptors.
  call.unix_fds = 2;

  // The serial is passed apart from the call, and must come back as the message's serial.
  const auto bytes = power::dbus::write_method_call(call, 42);
  // message_size has three outcomes: an error, success with no value (more bytes are needed), or
  // the total length of the message.
  auto size = power::dbus::message_size(bytes.data(), bytes.size());
  ASSERT_TRUE(size.ok());
  ASSERT_TRUE(size->has_value());
  EXPECT_EQ(**size, bytes.size());
  // The writer emits the little-endian marker as the first byte.
  EXPECT_EQ(bytes[0], 'l');
  auto message = power::dbus::read_message(bytes.data(), bytes.size());
  ASSERT_TRUE(message.ok()) << message.error().message;
  EXPECT_EQ(message->type, power::dbus::MessageType::MethodCall);
  EXPECT_EQ(message->flags, power::dbus::kFlagNoAutoStart);
  EXPECT_EQ(message->serial, 42u);
  EXPECT_EQ(message->destination, call.destination);
  EXPECT_EQ(message->path, call.path);
  EXPECT_EQ(message->interface, call.interface);
  EXPECT_EQ(message->member, call.member);
  EXPECT_EQ(message->signature, "ssu");
  EXPECT_EQ(message->unix_fds, 2u);
  power::dbus::BodyReader reader(*message);
  EXPECT_EQ(*reader.string(), "sleep:idle");
  EXPECT_EQ(*reader.string(), "Vigilwright");
  EXPECT_EQ(*reader.uint32(), 7u);
  // at_end confirms that the three values used up the body with no bytes left over.
  EXPECT_TRUE(reader.at_end());
}

// For every prefix shorter than the fixed header, message_size asks for more bytes rather than
// failing. Once the full fixed header is there, it already knows the total length, because that
// header carries both the body length and the header-field array length.
TEST(DBusMessage, TheSizeIsKnownFromTheFixedHeaderAlone) {
  const auto bytes = method_return(5, "u", body_uint32(9));
  for (std::size_t cut = 0; cut < power::dbus::kFixedHeaderSize; ++cut) {
    auto size = power::dbus::message_size(bytes.data(), cut);
    ASSERT_TRUE(size.ok());
    EXPECT_FALSE(size->has_value()) << cut;
  }
  auto size = power::dbus::message_size(bytes.data(), power::dbus::kFixedHeaderSize);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size->value_or(0), bytes.size());
}

TEST(DBusMessage, RepliesInEitherByteOrderAndUnknownFieldsAreRead) {
  // The final true builds the message in big-endian order. The body {0,0,0,7} then reads as 7 only
  // if the reader uses the message's own byte order.
  auto big = raw_message(
      kMethodReturn, 9,
      [](RawMessage& m) {
        m.uint32_field(kReplySerial, 3);
        m.string_field(kSignature, 'g', "u");
      },
      {0, 0, 0, 7}, true);
  auto message = power::dbus::read_message(big.data(), big.size());
  ASSERT_TRUE(message.ok()) << message.error().message;
  EXPECT_EQ(message->reply_serial, 3u);
  EXPECT_EQ(*power::dbus::reply_uint32(*message), 7u);

  // A field of a code we do not know, holding a dictionary of variants, is skipped.
  auto unknown = raw_message(kMethodReturn, 9, [](RawMessage& m) {
    m.field(200, "a{sv}");
    m.uint32(0);  // length, filled in below
    const std::size_t length_at = m.bytes().size() - 4;
    // Dictionary entries start on an 8-byte boundary. The array length counts from the first
    // entry, so start is taken after this padding.
    m.align(8);
    const std::size_t start = m.bytes().size();
    m.align(8);
    m.string("key");
    m.signature("as");
    // In the array of strings, "abc" takes 4 length bytes, 3 characters and a nul (8 bytes), and
    // "d" takes 4+1+1 (6 bytes): 14 in all.
    m.uint32(14);  // array of strings: "abc" (8 bytes) and "d" (6)
    m.string("abc");
    m.string("d");
    // Only the first byte of the length is written. That holds the whole value only while the
    // length is below 256 and the length is stored low byte first.
    m.bytes()[length_at] = static_cast<std::uint8_t>(m.bytes().size() - start);
    // The reply serial comes after the unknown field. Reading back 4 shows that the skip used up
    // exactly that field's bytes.
    m.uint32_field(kReplySerial, 4);
  });
  message = power::dbus::read_message(unknown.data(), unknown.size());
  ASSERT_TRUE(message.ok()) << message.error().message;
  EXPECT_EQ(message->reply_serial, 4u);

  // A message type from a later protocol is read, to be ignored.
  auto later = raw_message(9, 9, [](RawMessage& m) { m.uint32_field(kReplySerial, 4); });
  message = power::dbus::read_message(later.data(), later.size());
  ASSERT_TRUE(message.ok()) << message.error().message;
  EXPECT_EQ(message->type, power::dbus::MessageType::Invalid);
}

// Spoils one good reply (to serial 2, body "u" = 7) in one way each.
TEST(DBusMessage, MalformedMessagesAreRefused) {
  struct Case {
    const char* what;
    std::function<std::vector<std::uint8_t>()> make;
  };
  // Fixed-header offsets used below: byte 0 is the byte order, 1 the type, 3 the version, 4–7 the
  // body length, 8–11 the serial, and 12–15 the header-field array length. b[7] and b[15] are the
  // top bytes of the two lengths in the little-endian reply.
  auto good = [] { return method_return(2, "u", body_uint32(7)); };
  // Builds a message from scratch with serial 9, holding only the header fields, body and type the
  // case gives.
  auto with_fields = [](std::function<void(RawMessage&)> fields, std::vector<std::uint8_t> body = {},
                        std::uint8_t type = kMethodReturn) { return raw_message(type, 9, fields, body); };
  const Case cases[] = {
      {"cut short", [&] { auto b = good(); b.pop_back(); return b; }},
      {"one byte too many", [&] { auto b = good(); b.push_back(0); return b; }},
      {"unknown byte order", [&] { auto b = good(); b[0] = 'x'; return b; }},
      {"protocol version 2", [&] { auto b = good(); b[3] = 2; return b; }},
      {"message type 0", [&] { auto b = good(); b[1] = 0; return b; }},
      {"serial 0", [&] { auto b = good(); b[8] = b[9] = b[10] = b[11] = 0; return b; }},
      {"body longer than the protocol allows", [&] { auto b = good(); b[7] = 0x10; return b; }},
      {"header array longer than the protocol allows", [&] { auto b = good(); b[15] = 0x08; return b; }},
      {"header array running past the message", [&] { auto b = good(); b[12] += 8; return b; }},
      {"padding after the header not zero", [&] {
         auto b = with_fields([](RawMessage& m) {
           m.uint32_field(kReplySerial, 2);
           m.string_field(kSender, 's', ":1.0");  // ends 3 bytes short of the 8-byte boundary
         });
         // The empty body starts at the next 8-byte boundary, so the last bytes of the message are
         // the padding after the sender string.
         b.back() = 1;  // the last of the padding bytes before the (empty) body
         return b;
       }},
      {"misaligned header field", [&] {
         return with_fields([](RawMessage& m) {
           m.string_field(kSender, 's', ":1.0");
           // Each header field is a struct and must start on an 8-byte boundary. Writing the code
           // byte directly after the sender string skips that padding.
           m.byte(kReplySerial);  // the next struct starts without its padding
           m.signature("u");
           m.uint32(2);
         });
       }},
      {"string without its nul", [&] {
         auto b = with_fields([](RawMessage& m) {
           m.uint32_field(kReplySerial, 2);
           m.string_field(kSender, 's', ":1.5");
         });
         // The header-field array starts at offset 16 and is b[12] bytes long, so this index is
         // its last byte. That byte is the nul of the sender, the last field.
         b[16 + b[12] - 1] = 'x';  // the sender's nul ends the header-field array
         return b;
       }},
      {"string with a nul inside", [&] {
         return with_fields([](RawMessage& m) {
           m.uint32_field(kReplySerial, 2);
           m.string_field(kSender, 's', std::string(":1\0.5", 5));
         });
       }},
      {"string that is not UTF-8", [&] {
         return with_fields([](RawMessage& m) {
           m.uint32_field(kReplySerial, 2);
           m.string_field(kSender, 's', ":1.\xFF");
         });
       }},
      {"string longer than the header", [&] {
         return with_fields([](RawMessage& m) {
           m.uint32_field(kReplySerial, 2);
           m.field(kSender, "s");
           // The string's claimed length runs far beyond the bytes that follow it in the header.
           m.uint32(1000);
         });
       }},
      {"object path that is not one", [&] {
         return with_fields([](RawMessage& m) {
           m.uint32_field(kReplySerial, 2);
           // "/a//b" has an empty path element, which an object path may not contain.
           m.string_field(kPath, 'o', "/a//b");
         });
       }},
      {"known field of the wrong type", [&] { return with_fields([](RawMessage& m) { m.string_field(kReplySerial, 's', "2"); }); }},
      {"field twice", [&] {
         return with_fields([](RawMessage& m) {
           m.uint32_field(kReplySerial, 2);
           m.uint32_field(kReplySerial, 3);
         });
       }},
      {"field code 0", [&] {
         return with_fields([](RawMessage& m) {
           m.uint32_field(kReplySerial, 2);
           m.uint32_field(0, 1);
         });
       }},
      {"variant of two types", [&] {
         return with_fields([](RawMessage& m) {
           m.uint32_field(kReplySerial, 2);
           // A variant's signature must name exactly one complete type; "uu" names two.
           m.field(200, "uu");
           m.uint32(1);
           m.uint32(2);
         });
       }},
      {"signature that is not one", [&] {
         return with_fields([](RawMessage& m) {
           m.uint32_field(kReplySerial, 2);
           m.string_field(kSignature, 'g', "a");
         });
       }},
      {"unknown field's array running past its field", [&] {
         return with_fields([](RawMessage& m) {
           m.uint32_field(kReplySerial, 2);
           // The array claims 64 bytes, but the field ends after a single 4-byte element.
           m.field(200, "au");
           m.uint32(64);
           m.uint32(1);
         });
       }},
      {"boolean that is neither 0 nor 1", [&] {
         return with_fields([](RawMessage& m) {
           m.uint32_field(kReplySerial, 2);
           m.field(200, "b");
           m.uint32(2);
         });
       }},
      {"method return without a reply serial", [&] { return with_fields([](RawMessage& m) { m.string_field(kSender, 's', ":1.0"); }); }},
      {"reply serial 0", [&] { return with_fields([](RawMessage& m) { m.uint32_field(kReplySerial, 0); }); }},
      {"error without a name", [&] {
         return with_fields([](RawMessage& m) { m.uint32_field(kReplySerial, 2); }, {}, kError);
       }},
      {"signal without a member", [&] {
         return with_fields([](RawMessage& m) {
           m.string_field(kPath, 'o', "/a");
           m.string_field(kInterface, 's', "a.b");
         }, {}, kSignal);
       }},
      {"body without a signature", [&] {
         return with_fields([](RawMessage& m) { m.uint32_field(kReplySerial, 2); }, body_uint32(7));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = c.make();
    auto size = power::dbus::message_size(bytes.data(), bytes.size());
    // When the framing matches the byte count, only read_message can catch the fault, and it must
    // report InconsistentMessage.
    if (size.ok() && size->has_value() && **size == bytes.size()) {
      auto message = power::dbus::read_message(bytes.data(), bytes.size());
      EXPECT_FALSE(message.ok());
      if (!message.ok()) {
        EXPECT_EQ(message.error().name, "org.freedesktop.DBus.Error.InconsistentMessage");
      }
    } else if (size.ok() && size->has_value()) {
      // The framing itself says the bytes are not one message; reading them as one must fail too.
      EXPECT_FALSE(power::dbus::read_message(bytes.data(), bytes.size()).ok());
    } else {
      // The rest are cases that message_size itself must refuse. A success that asks for more
      // bytes fails here too.
      EXPECT_FALSE(size.ok());
    }
  }
}

TEST(DBusReply, RepliesGiveTheirValuesOrThePeersError) {
  // Reads bytes that the helpers build as valid messages; a read failure is recorded against the
  // test.
  auto read = [](const std::vector<std::uint8_t>& bytes) {
    auto message = power::dbus::read_message(bytes.data(), bytes.size());
    EXPECT_TRUE(message.ok()) << message.error().message;
    return *message;
  };

  // The "h" value is an index into the message's descriptors. Index 1 is accepted with 2
  // descriptors but is out of range with only 1.
  EXPECT_EQ(*power::dbus::reply_unix_fd_index(read(method_return(2, "h", body_uint32(1), 2))), 1u);
  auto beyond = power::dbus::reply_unix_fd_index(read(method_return(2, "h", body_uint32(1), 1)));
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().name, "org.freedesktop.DBus.Error.InconsistentMessage");

  auto other = power::dbus::reply_unix_fd_index(read(method_return(2, "u", body_uint32(1))));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().name, "org.freedesktop.DBus.Error.InvalidSignature");

  // The body must hold exactly one value. Four bytes too many and a two-byte body too short for a
  // uint32 are both refused, and so is a string that is not valid UTF-8.
  auto extra = body_uint32(1);
  extra.insert(extra.end(), {0, 0, 0, 0});
  EXPECT_FALSE(power::dbus::reply_uint32(read(method_return(2, "u", extra))).ok());
  EXPECT_FALSE(power::dbus::reply_uint32(read(method_return(2, "u", {1, 0}))).ok());
  EXPECT_EQ(*power::dbus::reply_string(read(method_return(2, "s", body_string(":1.7")))), ":1.7");
  EXPECT_FALSE(power::dbus::reply_string(read(method_return(2, "s", body_string("\xC0")))).ok());

  // An error reply becomes the error itself: its name is taken from the reply's error name, and
  // its message from the reply's first string.
  auto refused = power::dbus::reply_uint32(
      read(error_reply(2, "org.freedesktop.DBus.Error.AccessDenied", "Not allowed here")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Not allowed here");
  EXPECT_EQ(refused.error().name, "org.freedesktop.DBus.Error.AccessDenied");

  auto bare = raw_message(kError, 9, [](RawMessage& m) {
    m.string_field(kErrorName, 's', "org.example.Error.Bare");
    m.uint32_field(kReplySerial, 2);
  });
  // An error reply with no body has an empty message, so text() gives just the name in
  // parentheses.
  auto silent = power::dbus::check_reply(read(bare), "");
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().text(), "(org.example.Error.Bare)");

  // A signal is not a reply at all, so check_reply refuses it as inconsistent.
  auto not_reply = power::dbus::check_reply(read(signal(3)), "");
  ASSERT_FALSE(not_reply.ok());
  EXPECT_EQ(not_reply.error().name, "org.freedesktop.DBus.Error.InconsistentMessage");
}

}  // namespace
