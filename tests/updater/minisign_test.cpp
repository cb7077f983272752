// Signature checks against what the real minisign tool writes: both algorithms, the key id, the
// data, the trusted comment, and a build without a key.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "support/temp_dir.h"
#include "updater/minisign.h"
#include "updater_test_signing.h"

namespace {

using update_test::SigningKey;

// The span views the string's own bytes without copying, so it stays valid only while that string
// lives unchanged. Here, data outlives the verify call that uses it.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Members are built in declaration order, so folder exists before both keys are created inside it.
// Moving folder below them would pass the path of an unbuilt object.
struct Keys {
  test_support::TempDir folder;
  SigningKey ours{folder.path(), "ours"};
  SigningKey theirs{folder.path(), "theirs"};
};

class Minisign : public ::testing::Test {
 protected:
  // The two keys are made once for the whole suite and shared by its tests. keys_ is null outside
  // the suite's lifetime.
  static void SetUpTestSuite() { keys_ = new Keys(); }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static Keys* keys_;
};
Keys* Minisign::keys_ = nullptr;

const std::string kData = "\x7f" "ELF the new build of the program\n";

// make fills the three outputs, and error is a text that must appear in the refusal message.
struct Case {
  const char* name;
  // Makes {data, signature, configured key} from the two keys.
  std::function<void(const Keys&, std::string& data, std::string& signature, std::string& key)> make;
  const char* error;  // nullptr: verifies
};

std::string with_line(const std::string& signature, std::size_t index, const std::string& line) {
  auto lines = update_test::split_lines(signature);
  lines.at(index) = line;
  return update_test::join_lines(lines);
}

const Case kCases[] = {
    {"prehashed_by_our_key",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = kData;
       s = k.ours.sign(d);
       key = k.ours.configured();
     },
     nullptr},
    {"legacy_by_our_key",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       // The test expects the legacy form made by the helper to verify, just as the prehashed form
       // above does.
       d = kData;
       s = k.ours.sign(d, "legacy", true);
       key = k.ours.configured();
     },
     nullptr},
    {"empty_data",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       // Zero bytes of data still have a valid signature, and it verifies.
       d = "";
       s = k.ours.sign(d);
       key = k.ours.configured();
     },
     nullptr},
    {"crlf_line_ends",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = kData;
       // The same signature with every line ending turned into CRLF must still verify.
       s = update_test::join_lines(update_test::split_lines(k.ours.sign(d)), "\r\n");
       key = k.ours.configured();
     },
     nullptr},
    // The untrusted comment is not signed, by design of the format.
    {"untrusted_comment_changed",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = kData;
       // Only the first line is replaced. That still verifies because no signature covers it.
       s = with_line(k.ours.sign(d), 0, "untrusted comment: anything at all");
       key = k.ours.configured();
     },
     nullptr},
    {"signed_by_another_key",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       // The refusal names a key mismatch, and this is found before any cryptographic check.
       d = kData;
       s = k.theirs.sign(d);
       key = k.ours.configured();
     },
     "was signed with the key"},
    // Another key's signature relabelled with our key id: the Ed25519 check itself refuses it.
    {"another_key_with_our_key_id",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = kData;
       // In the decoded signature line, bytes 2 to 9 hold the key id. Copying ours over theirs
       // makes the id check pass, which is why the expected error is about content rather than the
       // key.
       const auto ours = update_test::base64_decode(update_test::split_lines(k.ours.sign(d))[1]);
       const auto signature = k.theirs.sign(d);
       auto theirs = update_test::base64_decode(update_test::split_lines(signature)[1]);
       theirs.replace(2, 8, ours.substr(2, 8));
       s = with_line(signature, 1, update_test::base64_encode(theirs));
       key = k.ours.configured();
     },
     "does not match its content"},
    {"data_changed_after_signing",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       s = k.ours.sign(kData);
       d = kData;
       // Flipping one bit of one byte after signing is enough for a refusal.
       d[5] ^= 1;
       key = k.ours.configured();
     },
     "does not match its content"},
    {"legacy_data_changed_after_signing",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       s = k.ours.sign(kData, "legacy", true);
       // Appending a single byte to legacy-signed data is also refused.
       d = kData + "!";
       key = k.ours.configured();
     },
     "does not match its content"},
    {"prehashed_relabelled_as_legacy",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = kData;
       const auto signature = k.ours.sign(d);
       auto raw = update_test::base64_decode(update_test::split_lines(signature)[1]);
       // Only the second label byte changes, so the label now claims the legacy algorithm. The
       // signature bytes themselves stay untouched, and the check against the raw data fails.
       raw[1] = 'd';
       s = with_line(signature, 1, update_test::base64_encode(raw));
       key = k.ours.configured();
     },
     "does not match its content"},
    {"trusted_comment_changed",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = kData;
       // The trusted comment is signed by the fourth line, so changing only its timestamp is
       // refused and the message names the trusted comment.
       s = with_line(k.ours.sign(d, "timestamp:1 file:update"), 2, "trusted comment: timestamp:2 file:update");
       key = k.ours.configured();
     },
     "trusted comment"},
    {"unknown_algorithm",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = kData;
       const auto signature = k.ours.sign(d);
       auto raw = update_test::base64_decode(update_test::split_lines(signature)[1]);
       // A first label byte that names no algorithm is refused before any signature check.
       raw[0] = 'X';
       s = with_line(signature, 1, update_test::base64_encode(raw));
       key = k.ours.configured();
     },
     "algorithm that is not supported"},
    {"signature_cut_short",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = kData;
       auto lines = update_test::split_lines(k.ours.sign(d));
       // Dropping the last line leaves three lines, which is no longer the shape of a signature.
       lines.pop_back();
       s = update_test::join_lines(lines);
       key = k.ours.configured();
     },
     "not a minisign signature"},
    {"signature_not_base64",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = kData;
       // '*' is outside the base64 alphabet, so the fourth line cannot be decoded.
       s = with_line(k.ours.sign(d), 3, "not*base64");
       key = k.ours.configured();
     },
     "not a minisign signature"},
    {"no_key_in_this_build",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = kData;
       s = k.ours.sign(d);
       // An empty configured key gives the complete message quoted below, whatever the signature
       // is.
       key = "";
     },
     "This build has no update public key, so no downloaded update can be verified and none is installed."},
    {"key_not_base64_of_a_key_file",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = kData;
       s = k.ours.sign(d);
       // The configured key is base64 of a whole key file, as the key id test below also uses.
       // This one decodes, but its second line is no key.
       key = update_test::base64_encode("untrusted comment: x\nnot a key\n");
     },
     "not a minisign public key"},
};

TEST_F(Minisign, VerifiesOnlyWhatOurKeySignedUnchanged) {
  // Each case builds fresh data, signature and key, and SCOPED_TRACE adds the case name to every
  // failure in its iteration.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string data, signature, key;
    c.make(*keys_, data, signature, key);
    auto verified = updater::verify_signature(bytes_of(data), signature, key);
    if (c.error == nullptr) {
      EXPECT_TRUE(verified.ok()) << verified.error();
    } else {
      // ASSERT ends the test at the first wrongly accepted case, before error() is read on a
      // success.
      ASSERT_FALSE(verified.ok());
      EXPECT_NE(verified.error().find(c.error), std::string::npos) << verified.error();
    }
  }
}

// The id that a key file's comment names, read as the format defines it: one hexadecimal number.
// How many digits a tool writes is its own (minisign 0.11 drops leading zeros, 0.12 writes all 16),
// so the comparison is of numbers, never of texts.
std::optional<std::uint64_t> comment_id(const std::string& file) {
  // The id must be 1 to 16 uppercase hexadecimal digits. Lowercase digits or any trailing text
  // give nullopt. The 16-digit limit keeps stoull from throwing out_of_range. For example,
  // "7ED05757DB0DE7" reads as 0x007ED05757DB0DE7.
  const std::string prefix = "untrusted comment: minisign public key ";
  const std::string comment = update_test::split_lines(file).at(0);
  if (comment.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string digits = comment.substr(prefix.size());
  if (digits.empty() || digits.size() > 16 || digits.find_first_not_of("0123456789ABCDEF") != std::string::npos)
    return std::nullopt;
  return std::stoull(digits, nullptr, 16);
}

// Reads the bytes last to first, so byte 0 ends up lowest. For example,
// {0x51,0x54,0xDD,0x87,0xA7,0x80,0x5A,0x07} gives 0x075A80A787DD5451.
std::uint64_t id_value(const std::array<std::uint8_t, 8>& id) {
  std::uint64_t value = 0;
  for (auto it = id.rbegin(); it != id.rend(); ++it) value = (value << 8) | *it;
  return value;
}

TEST_F(Minisign, KeyIdReadsAsTheToolWritesIt) {
  const std::string file = keys_->ours.public_file_text();
  auto key = updater::parse_public_key_file(file);
  ASSERT_TRUE(key.ok()) << key.error();
  // "untrusted comment: minisign public key 4BB867BB5235F866"
  EXPECT_EQ(comment_id(file), id_value(key->key_id)) << update_test::split_lines(file).at(0);
  // key_id_text always writes 16 uppercase digits, keeping leading zeros.
  EXPECT_EQ(updater::key_id_text(key->key_id), fmt::format("{:016X}", id_value(key->key_id)));
  // The configured form, base64 of the file, must give the same key and id as parsing the file
  // text itself.
  auto configured = updater::parse_configured_public_key(keys_->ours.configured());
  ASSERT_TRUE(configured.ok()) << configured.error();
  EXPECT_EQ(configured->key, key->key);
  EXPECT_EQ(configured->key_id, key->key_id);
}

// Ids with zeros at the top, which a fresh key shows only now and then, are written with all 16
// digits, and a key file that names its id either way reads the same.
TEST_F(Minisign, KeyIdOfEveryLengthReadsAsTheToolWritesIt) {
  // The ids cover a zero top byte, zero top nibbles, the value one, zero, a single top bit, all
  // bits set and an ordinary mix.
  const std::uint64_t ids[] = {0x075A80A787DD5451, 0x007ED05757DB0DE7, 0x0000000000000001, 0,
                               0x1000000000000000, 0xFFFFFFFFFFFFFFFF, 0x0123456789ABCDEF};
  test_support::TempDir folder;
  int n = 0;
  for (const auto id : ids) {
    const std::string sixteen = fmt::format("{:016X}", id);
    SCOPED_TRACE(sixteen);
    // The counter gives each id its own names (fixed0, fixed1 and so on) in the shared folder.
    const auto fixed = keys_->ours.with_key_id(folder.path(), "fixed" + std::to_string(n++), id);
    const std::string file = fixed.public_file_text();
    auto key = updater::parse_configured_public_key(fixed.configured());
    ASSERT_TRUE(key.ok()) << key.error();
    // The expected bytes run from lowest to highest, which is the same order that id_value reads
    // back.
    const std::array<std::uint8_t, 8> expected_id = {
        static_cast<std::uint8_t>(id),       static_cast<std::uint8_t>(id >> 8),  static_cast<std::uint8_t>(id >> 16),
        static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 32), static_cast<std::uint8_t>(id >> 40),
        static_cast<std::uint8_t>(id >> 48), static_cast<std::uint8_t>(id >> 56)};
    EXPECT_EQ(key->key_id, expected_id);
    EXPECT_EQ(comment_id(file), id) << update_test::split_lines(file).at(0);
    EXPECT_EQ(updater::key_id_text(key->key_id), sixteen);

    // The same key with its comment naming the id in 16 digits and without leading zeros reads the same.
    for (const std::string& named : {sixteen, fmt::format("{:X}", id)}) {
      auto lines = update_test::split_lines(file);
      lines.at(0) = "untrusted comment: minisign public key " + named;
      auto renamed = updater::parse_configured_public_key(update_test::base64_encode(update_test::join_lines(lines)));
      ASSERT_TRUE(renamed.ok()) << renamed.error();
      EXPECT_EQ(renamed->key_id, key->key_id) << named;
    }

    // What the tool signs with that key verifies, and a signature of another key names both ids in
    // 16 digits.
    EXPECT_TRUE(updater::verify_signature(bytes_of(kData), fixed.sign(kData), fixed.configured()).ok());
    // The other key's signature is refused, and the message must write both ids with all 16
    // digits, even when the configured id has leading zeros.
    auto refused = updater::verify_signature(bytes_of(kData), keys_->theirs.sign(kData), fixed.configured());
    ASSERT_FALSE(refused.ok());
    auto their_key = updater::parse_configured_public_key(keys_->theirs.configured());
    ASSERT_TRUE(their_key.ok()) << their_key.error();
    EXPECT_NE(refused.error().find(fmt::format("signed with the key {:016X}, not with the update public key {}.",
                                               id_value(their_key->key_id), sixteen)),
              std::string::npos)
        << refused.error();
  }
}

}  // namespace
