// Feeds texts to the minisign readers: the public-key file, the configured key and the signature
// file, checked over arbitrary data. Besides not crashing, a signature that we make here with a
// fixed key (over the input's data, with the input's comments, in both the plain and the pre-hashed
// form) must verify, and must stop verifying once a byte of the data, the trusted comment or the
// key id is changed.
//
// Input: data, signature text and key text, cut at the first two NUL bytes.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "updater/minisign.h"

namespace {

struct SigningKey {
  std::array<std::uint8_t, 8> key_id{0x00, 0x0A, 0x00, 0x00, 0x51, 0x45, 0xD7, 0x07};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
};

const SigningKey& signing_key() {
  static const SigningKey key = [] {
    if (sodium_init() < 0) std::abort();
    SigningKey made;
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    seed.fill(0x5A);
    crypto_sign_seed_keypair(made.public_key.data(), made.secret_key.data(), seed.data());
    return made;
  }();
  return key;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A comment fits on its line: no line breaks in it.
std::string one_line(std::string_view text) {
  std::string line;
  for (char c : text)
    if (c != '\n' && c != '\r') line += c;
  return line;
}

std::string public_key_file(const SigningKey& key, const std::string& comment) {
  std::vector<std::uint8_t> raw{'E', 'd'};
  raw.insert(raw.end(), key.key_id.begin(), key.key_id.end());
  raw.insert(raw.end(), key.public_key.begin(), key.public_key.end());
  return "untrusted comment: " + comment + "\n" + base64(raw) + "\n";
}

std::string signature_file(const SigningKey& key, std::span<const std::uint8_t> data, bool prehashed,
                           const std::string& untrusted, const std::string& trusted) {
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  std::span<const std::uint8_t> message = data;
  if (prehashed) {
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    message = digest;
  }
  std::vector<std::uint8_t> signed_part{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
  signed_part.insert(signed_part.end(), key.key_id.begin(), key.key_id.end());
  std::array<std::uint8_t, crypto_sign_BYTES> first{};
  crypto_sign_detached(first.data(), nullptr, message.data(), message.size(), key.secret_key.data());
  signed_part.insert(signed_part.end(), first.begin(), first.end());

  std::vector<std::uint8_t> global_message(first.begin(), first.end());
  global_message.insert(global_message.end(), trusted.begin(), trusted.end());
  std::array<std::uint8_t, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(), key.secret_key.data());

  return "untrusted comment: " + untrusted + "\n" + base64(signed_part) + "\ntrusted comment: " + trusted + "\n" +
         base64(global) + "\n";
}

void check_own_signature(std::span<const std::uint8_t> data, std::string_view signature_text,
                         std::string_view key_text) {
  const SigningKey& key = signing_key();
  const std::string comment = one_line(key_text);
  const std::string pub = public_key_file(key, comment);
  auto configured_key = updater::parse_configured_public_key(base64(bytes_of(pub)));
  if (!configured_key) fuzz::broken("our own public key reads", pub, configured_key.error());
  fuzz::check(configured_key->key_id == key.key_id && configured_key->key == key.public_key,
              "our own public key reads as made");

  const std::string trusted = one_line(signature_text);
  for (bool prehashed : {true, false}) {
    const std::string signature = signature_file(key, data, prehashed, comment, trusted);
    auto verified = updater::verify_signature(data, signature, *configured_key);
    if (!verified) fuzz::broken("our own signature verifies", signature, verified.error());

    if (!data.empty()) {
      std::vector<std::uint8_t> changed(data.begin(), data.end());
      changed[changed.size() / 2] ^= 0x01;
      fuzz::check(!updater::verify_signature(changed, signature, *configured_key).ok(),
                  "a changed byte of the data fails", signature);
    }
    // The comment is covered by the global signature: a changed comment line must fail.
    const auto line_start = signature.find("\ntrusted comment: ") + std::string_view("\ntrusted comment: ").size();
    const std::string swapped =
        signature.substr(0, line_start) + trusted + "x" + signature.substr(line_start + trusted.size());
    fuzz::check(!updater::verify_signature(data, swapped, *configured_key).ok(), "a changed trusted comment fails",
                swapped);

    updater::PublicKey other = *configured_key;
    other.key_id[0] ^= 0x80;
    fuzz::check(!updater::verify_signature(data, signature, other).ok(), "another key id fails", signature);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  const auto parts = fuzz::split(fuzz::as_text(input, size), '\0');
  const std::string_view data = parts[0];
  const std::string_view signature = parts.size() > 1 ? parts[1] : std::string_view();
  const std::string_view key_text = parts.size() > 2 ? parts[2] : std::string_view();

  // The readers on their own, with whatever the input holds.
  if (auto key = updater::parse_public_key_file(key_text)) {
    fuzz::check(updater::key_id_text(key->key_id).size() <= 16, "a key id is at most 16 digits");
    (void)updater::verify_signature(bytes_of(data), signature, *key);
  }
  (void)updater::parse_configured_public_key(key_text);
  (void)updater::verify_signature(bytes_of(data), signature, key_text);

  check_own_signature(bytes_of(data), signature, key_text);
  return 0;
}
