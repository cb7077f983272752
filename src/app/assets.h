// The popover page, embedded in the executable.
//
// The build compresses every file of the built page (web/dist) with Brotli into a constant table;
// each read decompresses afresh, so the program carries the page without a data file and keeps no
// second copy in memory. The desktop layer serves the table from vigilwright://localhost/; any path
// that is not in it is a 404, and the web view navigates nowhere else.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app {

inline constexpr std::string_view kPageScheme = "vigilwright";
inline constexpr std::string_view kPageOrigin = "vigilwright://localhost";

// One embedded file.
struct AssetEntry {
  std::string_view path;        // "/index.html", "/assets/index-<hash>.js"
  std::string_view mime;        // "text/html", "text/javascript", "text/css", ...
  const unsigned char* data;    // Brotli-compressed bytes
  std::size_t size;             // stored (compressed) size
  std::size_t original_size;    // size after decompression
};

// The table and the CSP hash that the build generated from web/dist.
std::span<const AssetEntry> embedded_asset_table();
// "'sha256-<base64 of the SHA-256 of the page's module script>'", 53 characters.
std::string_view embedded_script_hash();

// The assets part of the application description: the table, the one script hash shared by every
// page, and hashes of single pages (none).
class EmbeddedAssets {
 public:
  EmbeddedAssets(std::span<const AssetEntry> table, std::string script_hash);
  // The table built into this program.
  static EmbeddedAssets page();

  // The decompressed bytes of the entry with exactly this path; nothing for any other path and for
  // stored bytes that fail to decompress.
  std::optional<std::string> get(std::string_view path) const;
  // The entry with exactly this path, or nullptr.
  const AssetEntry* find(std::string_view path) const;
  // Every entry as stored, ordered by path.
  std::span<const AssetEntry> entries() const { return table_; }
  // The CSP hashes that apply to a page: the shared script hash, then that page's own (none).
  std::vector<std::string> csp_hashes(std::string_view page_path) const;
  const std::string& script_hash() const { return script_hash_; }

 private:
  std::span<const AssetEntry> table_;
  std::string script_hash_;
};

// Brotli-decompresses a whole stream; nothing when it is malformed or truncated. `size_hint` is the
// expected size, used only to size the buffer.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size, std::size_t size_hint = 0);

// The table path that a request for `uri` reads: "vigilwright://localhost/assets/x.js" reads
// "/assets/x.js", and the bare origin or "/" reads "/index.html" (the window's start page). Query
// and fragment are dropped. Nothing for any other scheme or host.
std::optional<std::string> asset_path_for_uri(std::string_view uri);

// What the desktop layer answers for a request of the custom scheme.
struct AssetResponse {
  int status = 404;  // 200 or 404
  std::string mime;  // of the entry; "text/plain" for a 404
  std::string body;
};
AssetResponse serve_asset(const EmbeddedAssets& assets, std::string_view uri);

}  // namespace app
