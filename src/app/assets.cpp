/*
 * Serves the embedded page from the build's table. find scans the table linearly for an exact path
 * match, and both get and serve_asset decompress the matched entry afresh on every call through
 * brotli_decompress. asset_path_for_uri maps a request URI under kPageOrigin to a table path, and
 * serve_asset turns any miss or failed decode into its default 404 text/plain answer.
 */
#include "app/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <utility>

namespace app {

EmbeddedAssets::EmbeddedAssets(std::span<const AssetEntry> table, std::string script_hash)
    : table_(table), script_hash_(std::move(script_hash)) {}

EmbeddedAssets EmbeddedAssets::page() {
  return EmbeddedAssets(embedded_asset_table(), std::string(embedded_script_hash()));
}

const AssetEntry* EmbeddedAssets::find(std::string_view path) const {
  const auto it = std::find_if(table_.begin(), table_.end(), [&](const AssetEntry& e) { return e.path == path; });
  return it == table_.end() ? nullptr : &*it;
}

std::optional<std::string> EmbeddedAssets::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (!entry) return std::nullopt;
  return brotli_decompress(entry->data, entry->size, entry->original_size);
}

// The page path is ignored, so every page gets only the shared script hash.
std::vector<std::string> EmbeddedAssets::csp_hashes(std::string_view) const { return {script_hash_}; }

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size, std::size_t size_hint) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  // At least 64 bytes, so the doubling below always grows the buffer: with a hint of 0 it goes 64,
  // 128, 256.
  out.resize(std::max<std::size_t>(size_hint, 64));
  std::size_t in_left = size;
  const uint8_t* in = data;
  std::size_t produced = 0;
  BrotliDecoderResult result;
  do {
    if (produced == out.size()) out.resize(out.size() * 2);
    std::size_t out_left = out.size() - produced;
    uint8_t* next = reinterpret_cast<uint8_t*>(out.data()) + produced;
    result = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next, nullptr);
    // out_left is the space still free, so the bytes written so far are the size minus that.
    produced = out.size() - out_left;
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // Anything but a complete stream with no trailing bytes is a failed read.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0) return std::nullopt;
  out.resize(produced);
  return out;
}

std::optional<std::string> asset_path_for_uri(std::string_view uri) {
  // A URI shorter than the origin yields a shorter substring, which cannot compare equal.
  if (uri.substr(0, kPageOrigin.size()) != kPageOrigin) return std::nullopt;
  std::string_view rest = uri.substr(kPageOrigin.size());
  // "vigilwright://localhost.example/" or "vigilwright://localhost:8080/" is another host.
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return std::nullopt;
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty() || rest == "/") return std::string("/index.html");
  return std::string(rest);
}

AssetResponse serve_asset(const EmbeddedAssets& assets, std::string_view uri) {
  AssetResponse response;
  response.mime = "text/plain";
  const auto path = asset_path_for_uri(uri);
  if (!path) return response;
  const AssetEntry* entry = assets.find(*path);
  if (!entry) return response;
  auto body = brotli_decompress(entry->data, entry->size, entry->original_size);
  if (!body) return response;
  // Status and MIME type are set only after a successful decode, so every early return stays a
  // 404.
  response.status = 200;
  response.mime = std::string(entry->mime);
  response.body = std::move(*body);
  return response;
}

}  // namespace app
