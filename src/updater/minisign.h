// Checks minisign signatures, the form in which the maker signs every installer it publishes.
//
// A public-key file is two lines: an "untrusted comment:" line and the base64 of 42 bytes ("Ed",
// the 8-byte key id, the 32-byte Ed25519 public key). The program is built with the base64 form of
// that whole file (the build setting VW_UPDATE_PUBKEY).
//
// A signature file is four lines: an "untrusted comment:" line; the base64 of 74 bytes (the
// algorithm "Ed" or "ED", the signer's key id, the 64-byte Ed25519 signature); a "trusted comment: "
// line; and the base64 of the 64-byte global signature. "Ed" signs the data itself, "ED" (minisign's
// default since 0.10) signs the data's BLAKE2b-512 digest. The global signature covers the first
// signature followed by the trusted comment's text, so the trusted comment cannot be swapped either.
//
// Both signatures must verify, and the key id must be the configured key's, before any byte of a
// download is trusted. Without a configured key nothing verifies: no installer is ever run unchecked.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key id as a key file's comment names it: the id (stored little-endian) as one number in 16
// upper-case hexadecimal digits, leading zeros included. The comment line of a key file is not
// read, so a file written by a tool that drops the leading zeros is accepted as well.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// The text of a minisign public-key file (its two lines), or just its key line.
Result<PublicKey> parse_public_key_file(std::string_view text);

// The configured form: the base64 (standard alphabet) of a whole public-key file. An empty text is
// refused with a sentence saying that this build has no key, so updates cannot be verified.
Result<PublicKey> parse_configured_public_key(std::string_view configured);

// Verifies `signature` (the text of a .minisig file) over `data` with `key`. The error says which
// check failed; it is meant for the log.
Result<void> verify_signature(std::span<const std::uint8_t> data, std::string_view signature, const PublicKey& key);

// The same with the key in its configured form (see parse_configured_public_key).
Result<void> verify_signature(std::span<const std::uint8_t> data, std::string_view signature,
                              std::string_view configured_key);

}  // namespace updater
