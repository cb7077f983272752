// Build-time generator of the page's asset table.
//
//   vw_embed_assets <page folder> <output .cpp>
//
// Reads every regular file below the built page folder (web/dist), compresses it with Brotli and
// writes a C++ source that defines app::embedded_asset_table() (path, MIME type, compressed bytes,
// size before compression) and app::embedded_script_hash() (the CSP source expression of the page's
// module script). The names under assets/ carry the page build's content hash, so nothing here
// knows them in advance: whatever the page build left in the folder is what gets embedded.
//
// Fails, with a message that says what to do, when the folder is missing or empty, when it has no
// index.html, or when index.html loads a script that is not in the folder.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Asset {
  std::string path;  // "/index.html", "/assets/index-<hash>.js"
  std::string mime;
  std::string bytes;
};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "vw_embed_assets: " << message << "\n";
  std::exit(1);
}

std::string mime_of(const std::string& path) {
  const auto dot = path.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  // Text types carry no charset parameter: the web view takes the MIME type as it stands, and the
  // page's files are UTF-8 (the markup says so itself).
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html"},       {"js", "text/javascript"},  {"mjs", "text/javascript"},
      {"css", "text/css"},         {"json", "application/json"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},        {"ico", "image/x-icon"},    {"webp", "image/webp"},
      {"woff2", "font/woff2"},     {"woff", "font/woff"},      {"txt", "text/plain"},
      {"wasm", "application/wasm"}};
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return "application/octet-stream";
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) die("cannot read " + file.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string compress(const std::string& bytes, const std::string& path) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  size_t size = out.size();
  const auto mode = mime_of(path).rfind("text/", 0) == 0 ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    die("Brotli compression failed for " + path);
  }
  out.resize(size);
  return out;
}

// The first module script that the markup loads by its src attribute, as a table path.
std::optional<std::string> script_of(const std::string& html) {
  for (auto at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
    const auto end = html.find('>', at);
    if (end == std::string::npos) break;
    const std::string tag = html.substr(at, end - at);
    auto src = tag.find("src=");
    if (src == std::string::npos) continue;
    src += 4;
    if (src >= tag.size()) continue;
    const char quote = tag[src];
    std::string value;
    if (quote == '"' || quote == '\'') {
      const auto close = tag.find(quote, src + 1);
      if (close == std::string::npos) continue;
      value = tag.substr(src + 1, close - src - 1);
    } else {
      const auto stop = tag.find_first_of(" \t\n/", src);
      value = tag.substr(src, stop == std::string::npos ? std::string::npos : stop - src);
    }
    if (value.rfind("./", 0) == 0) value = value.substr(1);
    if (value.empty() || value[0] != '/') value = "/" + value;
    return value;
  }
  return std::nullopt;
}

std::string script_hash(const std::string& script) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(encoded, sizeof encoded, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + encoded + "'";
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: vw_embed_assets <page folder> <output .cpp>");
  const fs::path root = argv[1];
  const fs::path output = argv[2];
  const std::string missing =
      "the built page is missing: " + root.string() + " has no index.html. Run `npm run build` in web/ first.";

  std::error_code error;
  if (!fs::is_directory(root, error) || !fs::is_regular_file(root / "index.html", error)) die(missing);

  std::vector<Asset> assets;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_regular_file()) continue;
    const std::string relative = fs::relative(it->path(), root).generic_string();
    Asset asset;
    asset.path = "/" + relative;
    asset.mime = mime_of(asset.path);
    asset.bytes = read_all(it->path());
    assets.push_back(std::move(asset));
  }
  if (error) die("cannot list " + root.string() + ": " + error.message());
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });

  if (sodium_init() < 0) die("libsodium failed to start");
  const auto index = std::find_if(assets.begin(), assets.end(), [](const Asset& a) { return a.path == "/index.html"; });
  const auto script_path = script_of(index->bytes);
  if (!script_path) die(root.string() + "/index.html loads no script. Run `npm run build` in web/ again.");
  const auto script =
      std::find_if(assets.begin(), assets.end(), [&](const Asset& a) { return a.path == *script_path; });
  if (script == assets.end()) {
    die(root.string() + "/index.html loads " + *script_path +
        ", which is not in the folder. Run `npm run build` in web/ again.");
  }

  std::ostringstream out;
  out << "// Generated by vw_embed_assets from the built page. Do not edit.\n"
         "#include \"app/assets.h\"\n\n"
         "namespace app {\nnamespace {\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const std::string packed = compress(assets[i].bytes, assets[i].path);
    out << "// " << assets[i].path << ": " << assets[i].bytes.size() << " bytes, " << packed.size()
        << " stored\nconst unsigned char kAsset" << i << "[] = {";
    for (std::size_t b = 0; b < packed.size(); ++b) {
      if (b % 20 == 0) out << "\n";
      out << static_cast<unsigned>(static_cast<unsigned char>(packed[b])) << ",";
    }
    out << "\n};\n\n";
  }
  out << "const AssetEntry kTable[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "    {" << cpp_string(assets[i].path) << ", " << cpp_string(assets[i].mime) << ", kAsset" << i
        << ", sizeof kAsset" << i << ", " << assets[i].bytes.size() << "},\n";
  }
  out << "};\n\n}  // namespace\n\n"
         "std::span<const AssetEntry> embedded_asset_table() { return kTable; }\n\n"
         "std::string_view embedded_script_hash() { return "
      << cpp_string(script_hash(script->bytes)) << "; }\n\n}  // namespace app\n";

  // An unchanged table is left alone: the build then sees the old file and compiles and links
  // nothing, although the page was built again.
  const std::string text = out.str();
  if (fs::is_regular_file(output, error) && read_all(output) == text) return 0;

  // Written beside and renamed, so an interrupted build never leaves half a source behind.
  const fs::path temporary = output.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) die("cannot write " + temporary.string());
  }
  fs::rename(temporary, output, error);
  if (error) die("cannot write " + output.string() + ": " + error.message());
  return 0;
}
