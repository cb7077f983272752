// Signature checks against what the real minisign tool writes: both algorithms, the key id, the
// data, the trusted comment, and a build without a key.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "support/temp_dir.h"
#include "updater/minisign.h"
#include "updater_test_signing.h"

namespace {

using update_test::SigningKey;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Keys {
  test_support::TempDir folder;
  SigningKey ours{folder.path(), "ours"};
  SigningKey theirs{folder.path(), "theirs"};
};

class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new Keys(); }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static Keys* keys_;
};
Keys* Minisign::keys_ = nullptr;

const std::string kData = "\x7f" "ELF the new build of the program\n";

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
       d = kData;
       s = k.ours.sign(d, "legacy", true);
       key = k.ours.configured();
     },
     nullptr},
    {"empty_data",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = "";
       s = k.ours.sign(d);
       key = k.ours.configured();
     },
     nullptr},
    {"crlf_line_ends",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = kData;
       s = update_test::join_lines(update_test::split_lines(k.ours.sign(d)), "\r\n");
       key = k.ours.configured();
     },
     nullptr},
    // The untrusted comment is not signed, by design of the format.
    {"untrusted_comment_changed",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = kData;
       s = with_line(k.ours.sign(d), 0, "untrusted comment: anything at all");
       key = k.ours.configured();
     },
     nullptr},
    {"signed_by_another_key",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = kData;
       s = k.theirs.sign(d);
       key = k.ours.configured();
     },
     "was signed with the key"},
    // Another key's signature relabelled with our key id: the Ed25519 check itself refuses it.
    {"another_key_with_our_key_id",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = kData;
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
       d[5] ^= 1;
       key = k.ours.configured();
     },
     "does not match its content"},
    {"legacy_data_changed_after_signing",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       s = k.ours.sign(kData, "legacy", true);
       d = kData + "!";
       key = k.ours.configured();
     },
     "does not match its content"},
    {"prehashed_relabelled_as_legacy",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = kData;
       const auto signature = k.ours.sign(d);
       auto raw = update_test::base64_decode(update_test::split_lines(signature)[1]);
       raw[1] = 'd';
       s = with_line(signature, 1, update_test::base64_encode(raw));
       key = k.ours.configured();
     },
     "does not match its content"},
    {"trusted_comment_changed",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = kData;
       s = with_line(k.ours.sign(d, "timestamp:1 file:update"), 2, "trusted comment: timestamp:2 file:update");
       key = k.ours.configured();
     },
     "trusted comment"},
    {"unknown_algorithm",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = kData;
       const auto signature = k.ours.sign(d);
       auto raw = update_test::base64_decode(update_test::split_lines(signature)[1]);
       raw[0] = 'X';
       s = with_line(signature, 1, update_test::base64_encode(raw));
       key = k.ours.configured();
     },
     "algorithm that is not supported"},
    {"signature_cut_short",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = kData;
       auto lines = update_test::split_lines(k.ours.sign(d));
       lines.pop_back();
       s = update_test::join_lines(lines);
       key = k.ours.configured();
     },
     "not a minisign signature"},
    {"signature_not_base64",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = kData;
       s = with_line(k.ours.sign(d), 3, "not*base64");
       key = k.ours.configured();
     },
     "not a minisign signature"},
    {"no_key_in_this_build",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = kData;
       s = k.ours.sign(d);
       key = "";
     },
     "This build has no update public key, so no downloaded update can be verified and none is installed."},
    {"key_not_base64_of_a_key_file",
     [](const Keys& k, std::string& d, std::string& s, std::string& key) {
       d = kData;
       s = k.ours.sign(d);
       key = update_test::base64_encode("untrusted comment: x\nnot a key\n");
     },
     "not a minisign public key"},
};

TEST_F(Minisign, VerifiesOnlyWhatOurKeySignedUnchanged) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string data, signature, key;
    c.make(*keys_, data, signature, key);
    auto verified = updater::verify_signature(bytes_of(data), signature, key);
    if (c.error == nullptr) {
      EXPECT_TRUE(verified.ok()) << verified.error();
    } else {
      ASSERT_FALSE(verified.ok());
      EXPECT_NE(verified.error().find(c.error), std::string::npos) << verified.error();
    }
  }
}

TEST_F(Minisign, KeyIdReadsAsTheToolWritesIt) {
  const std::string file = keys_->ours.public_file_text();
  auto key = updater::parse_public_key_file(file);
  ASSERT_TRUE(key.ok()) << key.error();
  // "untrusted comment: minisign public key 4BB867BB5235F866"
  EXPECT_EQ(update_test::split_lines(file).at(0), "untrusted comment: minisign public key " + updater::key_id_text(key->key_id));
  auto configured = updater::parse_configured_public_key(keys_->ours.configured());
  ASSERT_TRUE(configured.ok()) << configured.error();
  EXPECT_EQ(configured->key, key->key);
  EXPECT_EQ(configured->key_id, key->key_id);
}

// The tool writes the id as one number without leading zeros; fixed ids cover the short forms that
// a fresh key shows only now and then.
TEST_F(Minisign, KeyIdOfEveryLengthReadsAsTheToolWritesIt) {
  const std::uint64_t ids[] = {0x075A80A787DD5451, 0x007ED05757DB0DE7, 0x0000000000000001, 0,
                               0x1000000000000000, 0xFFFFFFFFFFFFFFFF, 0x0123456789ABCDEF};
  test_support::TempDir folder;
  int n = 0;
  for (const auto id : ids) {
    SCOPED_TRACE(fmt::format("{:016X}", id));
    const auto fixed = keys_->ours.with_key_id(folder.path(), "fixed" + std::to_string(n++), id);
    const std::string file = fixed.public_file_text();
    auto key = updater::parse_configured_public_key(fixed.configured());
    ASSERT_TRUE(key.ok()) << key.error();
    const std::array<std::uint8_t, 8> expected_id = {
        static_cast<std::uint8_t>(id),       static_cast<std::uint8_t>(id >> 8),  static_cast<std::uint8_t>(id >> 16),
        static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 32), static_cast<std::uint8_t>(id >> 40),
        static_cast<std::uint8_t>(id >> 48), static_cast<std::uint8_t>(id >> 56)};
    EXPECT_EQ(key->key_id, expected_id);
    const std::string prefix = "untrusted comment: minisign public key ";
    const std::string comment = update_test::split_lines(file).at(0);
    ASSERT_EQ(comment.substr(0, prefix.size()), prefix);
    const std::string tool_id = comment.substr(prefix.size());
    EXPECT_EQ(updater::key_id_text(key->key_id), tool_id);

    // The same key with the id padded to 16 digits in its comment, as some files carry it, reads the same.
    auto lines = update_test::split_lines(file);
    lines.at(0) = fmt::format("{}{:016X}", prefix, id);
    auto padded = updater::parse_configured_public_key(update_test::base64_encode(update_test::join_lines(lines)));
    ASSERT_TRUE(padded.ok()) << padded.error();
    EXPECT_EQ(padded->key_id, key->key_id);

    // What the tool signs with that key verifies, and a signature of another key names both ids the
    // way the tool shows them.
    EXPECT_TRUE(updater::verify_signature(bytes_of(kData), fixed.sign(kData), fixed.configured()).ok());
    auto refused = updater::verify_signature(bytes_of(kData), keys_->theirs.sign(kData), fixed.configured());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("not with the update public key " + tool_id + "."),
              std::string::npos)
        << refused.error();
  }
}

}  // namespace
