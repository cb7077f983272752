/*
 * Verifies minisign signatures with libsodium. A configured key is the base64 of a key file; it is
 * decoded, split into lines and reduced to the key line, whose 42 decoded bytes give the algorithm
 * tag, key id and Ed25519 key. verify_signature splits the four signature lines and checks the key
 * id. It then verifies the first signature over the data or its BLAKE2b-512 digest, and the global
 * signature over that signature plus the trusted comment. sodium_ready guards every entry that
 * calls into libsodium.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // sodium_init is safe to call from several threads and more than once.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strict base64 (standard alphabet, padding required, nothing else in the text).
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Four characters decode to at most three bytes, so the buffer is never smaller than the result;
  // for example 8 characters give 9 bytes of room.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // With no characters to ignore, any character outside the alphabet stops decoding, and the end
  // check rejects text with anything left after that point.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of a small text file: split at line feeds, a carriage return before one dropped (a
// file that went through an editor on another system), empty lines at the end ignored.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

Result<PublicKey> key_from_line(std::string_view line) {
  const auto bytes = base64_decode(line);
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key.
  if (!bytes || bytes->size() != 42) return fail("The update public key is not a minisign public key.");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return fail("The update public key is not an Ed25519 minisign key.");
  PublicKey key;
  std::copy(bytes->begin() + 2, bytes->begin() + 10, key.key_id.begin());
  std::copy(bytes->begin() + 10, bytes->end(), key.key.begin());
  return key;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  std::uint64_t value = 0;
  // Walking from the last byte makes that byte the most significant, so bytes 01 00 00 00 00 00 00
  // 00 read as 0000000000000001.
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) value = (value << 8) | *it;
  // Always 16 digits, as the key file's comment names the id; an id with zeros at the top keeps
  // them, so two ids that differ there never read alike in a message.
  return fmt::format("{:016X}", value);
}

Result<PublicKey> parse_public_key_file(std::string_view text) {
  const auto lines = lines_of(text);
  // A single line is taken as the bare key line; two lines need the untrusted comment first.
  if (lines.size() == 1) return key_from_line(lines[0]);
  if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
    return fail("The update public key is not a minisign public key.");
  return key_from_line(lines[1]);
}

Result<PublicKey> parse_configured_public_key(std::string_view configured) {
  if (configured.empty()) {
    return fail(
        "This build has no update public key, so no downloaded update can be verified and none is "
        "installed.");
  }
  if (!sodium_ready()) return fail("The signature library could not be initialised.");
  const auto file = base64_decode(configured);
  if (!file) return fail("The update public key is not a minisign public key.");
  // The decoded bytes are read as the key file's text.
  return parse_public_key_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<void> verify_signature(std::span<const std::uint8_t> data, std::string_view signature, const PublicKey& key) {
  if (!sodium_ready()) return fail("The signature library could not be initialised.");
  const auto lines = lines_of(signature);
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return fail("The update's signature is not a minisign signature.");
  }
  const auto signed_part = base64_decode(lines[1]);
  const auto global = base64_decode(lines[3]);
  // The first part is 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!signed_part || signed_part->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return fail("The update's signature is not a minisign signature.");

  const std::uint8_t* algorithm = signed_part->data();
  const std::uint8_t* key_id = signed_part->data() + 2;
  const std::uint8_t* first = signed_part->data() + 10;
  // A different key id fails before any signature work, and the error names both ids.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), key_id)) {
    std::array<std::uint8_t, 8> theirs{};
    std::copy(key_id, key_id + 8, theirs.begin());
    return fail(fmt::format("The update was signed with the key {}, not with the update public key {}.",
                            key_id_text(theirs), key_id_text(key.key_id)));
  }

  bool good = false;
  if (algorithm[0] == 'E' && algorithm[1] == 'd') {
    good = crypto_sign_verify_detached(first, data.data(), data.size(), key.key.data()) == 0;
  } else if (algorithm[0] == 'E' && algorithm[1] == 'D') {
    // crypto_generichash with its maximum 64-byte output and no key is BLAKE2b-512, which is what
    // "ED" signatures cover.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};  // BLAKE2b-512
    if (crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0) != 0)
      return fail("The update's digest could not be computed.");
    good = crypto_sign_verify_detached(first, digest.data(), digest.size(), key.key.data()) == 0;
  } else {
    return fail("The update's signature uses an algorithm that is not supported.");
  }
  if (!good) return fail("The update's signature does not match its content and the update public key.");

  // The trusted comment is signed together with the first signature.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  // The message is the 64-byte first signature followed by the comment's bytes, without the
  // "trusted comment: " prefix.
  std::vector<std::uint8_t> message(first, first + crypto_sign_BYTES);
  message.insert(message.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), message.data(), message.size(), key.key.data()) != 0)
    return fail("The trusted comment of the update's signature does not match the update public key.");
  return success();
}

Result<void> verify_signature(std::span<const std::uint8_t> data, std::string_view signature,
                              std::string_view configured_key) {
  auto key = parse_configured_public_key(configured_key);
  if (!key) return key.failure();
  return verify_signature(data, signature, *key);
}

}  // namespace updater
