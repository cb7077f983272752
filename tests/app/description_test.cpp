/*
 * Checks the application description built from the embedded page, and the embedded page table
 * itself. generated_context supplies the identity, the single window, the updater plugin settings
 * and the permission counts, while SemVer and minisign key parsing are checked on their own. The
 * asset cases compare every stored file with the built web/dist folder and check compression,
 * exact-path lookup, rejection of damaged data, the script hash used for the content security
 * policy, and serving over the app's own scheme. The last cases run the build step's generator on
 * small folders to check its error messages and the table it writes.
 */
#include "app/description.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/assets.h"
#include "json/json.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// The built page folder in the source tree; the embedded table is compared against it, so the page
// must be rebuilt after it changes.
const fs::path kDist = fs::path(VW_SOURCE_DIR) / "web" / "dist";
// The generator program that the build runs to turn the page folder into a C++ source; the
// EmbedStep cases run it directly.
const fs::path kGenerator = fs::path(VW_BINARY_DIR) / "src" / "app" / "vw_embed_assets";

struct Ran {
  int status = -1;
  std::string output;
};

// Runs a shell command with stderr merged into stdout and returns all of its output. status is the
// exit code, or -1 when popen fails or the command ended by a signal.
Ran run(const std::string& command) {
  Ran result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  // fgets stops at a newline or at a full buffer, so long lines arrive in pieces that are simply
  // appended.
  std::array<char, 4096> buffer;
  while (std::fgets(buffer.data(), buffer.size(), pipe)) result.output += buffer.data();
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Plain padded base64, used to build expected values without going through the code under test.
// Each 3 bytes become 4 characters, and a short last group pads with =: the single byte M gives
// TQ==.
std::string base64(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The group's bytes fill the top 24 bits of n; missing bytes stay zero, and their characters
    // are replaced by = below.
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// ---- Identity, window, settings ----------------------------------------------------------------

TEST(Description, IdentityAndPackage) {
  // generated_context derives the whole description from the embedded page; each test builds it
  // afresh.
  const auto context = app::generated_context(app::EmbeddedAssets::page());
  EXPECT_EQ(context.config.product_name, "Vigilwright");
  EXPECT_EQ(context.config.identifier, "brackenfold.vigilwright");
  EXPECT_EQ(context.config.version, "0.3.0");
  EXPECT_EQ(context.package.name, "Vigilwright");
  EXPECT_EQ(context.package.version, (app::SemVer{0, 3, 0, "", ""}));
  EXPECT_EQ(context.package.authors, "Brackenfold");
  EXPECT_EQ(context.package.description, "Keep your computer awake from the menu bar or the terminal");
  EXPECT_EQ(context.package.package_name, "vigilwright");
  EXPECT_FALSE(context.config.security.csp);
  EXPECT_FALSE(context.config.security.dev_csp);
  EXPECT_EQ(context.config.build.dev_url, "http://localhost:1420/");
  EXPECT_EQ(context.config.build.frontend_dist, "../dist");
  EXPECT_EQ(context.config.bundle.icons.front(), "icons/32x32.png");
  EXPECT_FALSE(context.default_window_icon);
}

// The bundle icons are real files of the source tree, each PNG the size its name gives
// ("128x128@2x.png": 256 pixels), read from the file's own header.
TEST(Description, BundleIconsExistAtTheSizesTheirNamesGive) {
  const auto context = app::generated_context(app::EmbeddedAssets::page());
  const std::regex sized(R"(icons/(\d+)x(\d+)(@2x)?\.png)");
  for (const std::string& icon : context.config.bundle.icons) {
    SCOPED_TRACE(icon);
    const std::string bytes = read_file(fs::path(VW_SOURCE_DIR) / icon);
    ASSERT_FALSE(bytes.empty()) << "missing or empty";
    std::smatch size;
    if (!std::regex_match(icon, size, sized)) continue;
    ASSERT_GE(bytes.size(), 24u);
    // The fixed PNG signature. The IHDR chunk follows it, and its width and height are the
    // big-endian words at offsets 16 and 20.
    ASSERT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
    const auto be32 = [&](std::size_t at) {
      std::uint32_t value = 0;
      for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
      return value;
    };
    const std::uint32_t scale = size[3].matched ? 2 : 1;
    EXPECT_EQ(be32(16), std::stoul(size[1]) * scale);
    EXPECT_EQ(be32(20), std::stoul(size[2]) * scale);
  }
}

// A single hidden, frameless window 300 wide that stays above other windows on every workspace and
// can take focus.
TEST(Description, TheOneWindowIsAHiddenFixedWidthPopover) {
  const auto context = app::generated_context(app::EmbeddedAssets::page());
  ASSERT_EQ(context.config.windows.size(), 1u);
  const auto& w = context.main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Vigilwright");
  // Width fixed at 300 by its bounds; the height is the page's to set.
  EXPECT_EQ(w.width, 300);
  EXPECT_EQ(w.height, 300);
  EXPECT_EQ(w.min_width, 300);
  EXPECT_EQ(w.max_width, 300);
  EXPECT_FALSE(w.min_height);
  EXPECT_FALSE(w.max_height);
  EXPECT_FALSE(w.x || w.y || w.center);
  // Hidden at start, no frame, not resizable, maximizable, minimizable or closable by the user.
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.resizable || w.maximizable || w.minimizable || w.closable);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_bottom || w.skip_taskbar);
  EXPECT_TRUE(w.always_on_top && w.visible_on_all_workspaces && w.transparent && w.shadow);
  EXPECT_TRUE(w.focus && w.focusable && w.drag_drop_enabled);
  EXPECT_FALSE(w.incognito || w.zoom_hotkeys_enabled || w.javascript_disabled);
  EXPECT_FALSE(w.user_agent || w.devtools || w.background_color);
}

TEST(Description, UpdaterIsTheOnlyPluginWithSettings) {
  const auto context = app::generated_context(app::EmbeddedAssets::page());
  ASSERT_EQ(context.config.plugins.size(), 1u);
  ASSERT_EQ(context.config.plugins.count("updater"), 1u);
  // The plugin settings are kept as JSON text, which must parse and must equal what the updater
  // settings serialize to.
  auto parsed = json::parse(context.config.plugins.at("updater"));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(context.config.plugins.at("updater"), context.config.updater.to_json());
  ASSERT_EQ(context.config.updater.endpoints.size(), 1u);
  const std::string& endpoint = context.config.updater.endpoints[0];
  // The single endpoint is the one update_endpoint() returns, and it must use https.
  EXPECT_EQ(endpoint, app::update_endpoint());
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u) << endpoint;
  EXPECT_EQ(context.config.updater.pubkey, app::update_pubkey());
  // The key is a build setting; when one was given, it has the minisign form.
  if (!context.config.updater.pubkey.empty()) {
    EXPECT_TRUE(app::is_minisign_public_key(context.config.updater.pubkey));
  }
}

TEST(Description, TheDefaultEndpointHasTheManifestPath) {
  // Builds for tests may point the endpoint elsewhere; the shipped default keeps the path.
  const std::string endpoint(app::update_endpoint());
  // Skips unless the endpoint is the shipped default, so builds that point elsewhere still pass.
  if (endpoint.find("releases.brackenfold.dev") == std::string::npos) GTEST_SKIP() << endpoint;
  EXPECT_EQ(endpoint, "https://releases.brackenfold.dev/vigilwright/latest.json");
  EXPECT_EQ(endpoint.size(), 56u);
}

TEST(Description, PermissionsAreThePagesTable) {
  const auto context = app::generated_context(app::EmbeddedAssets::page());
  ASSERT_NE(context.manifests, nullptr);
  // The manifest and permission counts are pinned, so any change to the page's permission table
  // shows up here.
  EXPECT_EQ(context.manifests->size(), 17u);
  EXPECT_EQ(context.permissions.allowed.size(), 109u);
  EXPECT_FALSE(context.permissions.app_permissions);
}

TEST(SemVer, Parse) {
  // Major, minor and patch, then the pre-release and build parts; an absent part is an empty
  // string.
  EXPECT_EQ(app::SemVer::parse("0.3.0"), (app::SemVer{0, 3, 0, "", ""}));
  EXPECT_EQ(app::SemVer::parse("1.20.300-rc.1+build.5"), (app::SemVer{1, 20, 300, "rc.1", "build.5"}));
  // Rejected: missing or extra numbers, leading zeros, non-digits, an empty pre-release or build
  // part, an empty dot-separated identifier, a prefix or leading space, a character outside
  // [0-9A-Za-z-], and a number too large to hold.
  for (const char* bad : {"", "0.3", "0.3.0.1", "01.3.0", "0.3.x", "0.3.0-", "0.3.0+", "0.3.0-a..b", "v0.3.0",
                          " 0.3.0", "0.3.0-a_b", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(app::SemVer::parse(bad)) << bad;
  }
}

TEST(UpdateKey, MinisignPublicKeyForm) {
  // The key line's bytes: the two-letter algorithm tag, an 8-byte key id and a 32-byte Ed25519
  // key, 42 bytes in all, which is 56 characters in base64.
  std::string key = "Ed";
  key += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);  // key id
  key += std::string(32, '\x5a');                               // Ed25519 public key
  // The file minisign writes: a 55-byte comment line and the key line, 113 bytes, 152 in base64.
  const std::string comment = "untrusted comment: minisign public key 0807060504030201";
  const std::string file = comment + "\n" + base64(key) + "\n";
  // 55 + 1 + 56 + 1 = 113 bytes, and 4 x ceil(113 / 3) = 152 base64 characters.
  ASSERT_EQ(file.size(), 113u);
  const std::string text = base64(file);
  ASSERT_EQ(text.size(), 152u);
  EXPECT_TRUE(app::is_minisign_public_key(text));
  // The id 0x0007060504030201 as minisign writes it, without its leading zeros: a shorter file.
  std::string short_id_key = key;
  // Byte 9 is the last byte of the key id. Zeroing it leaves 13 hex digits in the comment, so the
  // file is 110 bytes long and 4 x ceil(110 / 3) = 148 characters.
  short_id_key[9] = '\0';
  const std::string short_id =
      base64("untrusted comment: minisign public key 7060504030201\n" + base64(short_id_key) + "\n");
  EXPECT_EQ(short_id.size(), 148u);
  EXPECT_TRUE(app::is_minisign_public_key(short_id));

  // Rejected: empty text, a character outside base64, a key line whose algorithm tag is not Ed,
  // and a differently worded first line with a 17-digit id.
  EXPECT_FALSE(app::is_minisign_public_key(""));
  EXPECT_FALSE(app::is_minisign_public_key(text.substr(0, 151) + "!"));
  EXPECT_FALSE(app::is_minisign_public_key(base64(comment + "\n" + base64("Xd" + key.substr(2)) + "\n")));
  EXPECT_FALSE(app::is_minisign_public_key(base64("trusted comment: minisign public key: 08070605040302010\n" +
                                                  base64(key) + "\n")));
}

// ---- Embedded page ---------------------------------------------------------------------------------

std::vector<std::string> dist_files() {
  std::vector<std::string> paths;
  // Every regular file below the page folder, as a slash-led path and sorted: the shape and order
  // the embedded table must have.
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (!entry.is_regular_file()) continue;
    // Appended, not `"/" + text`: g++ 12 at -O3 takes that insert at the front for an overlapping
    // copy (-Werror=restrict).
    std::string path = "/";
    path += fs::relative(entry.path(), kDist).generic_string();
    paths.push_back(std::move(path));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(Assets, EveryBuiltFileReadsBackExactly) {
  const auto assets = app::EmbeddedAssets::page();
  std::vector<std::string> paths;
  for (const auto& entry : assets.entries()) paths.emplace_back(entry.path);
  // Same paths in the same order, so a file added to or dropped from the build without
  // regenerating the table fails here.
  ASSERT_EQ(paths, dist_files()) << "the table is the built page (rebuild after npm run build)";
  for (const auto& entry : assets.entries()) {
    const auto bytes = assets.get(entry.path);
    ASSERT_TRUE(bytes) << entry.path;
    // The leading / is stripped first, because appending an absolute path to kDist would replace
    // kDist altogether.
    EXPECT_EQ(*bytes, read_file(kDist / std::string(entry.path.substr(1)))) << entry.path;
    EXPECT_EQ(bytes->size(), entry.original_size);
    // Each stored entry must be smaller than the file it decompresses to.
    EXPECT_LT(entry.size, entry.original_size) << entry.path << " is stored compressed";
  }
  // Each read decompresses afresh and gives the same bytes.
  EXPECT_EQ(assets.get("/index.html"), assets.get("/index.html"));
}

TEST(Assets, TheMarkupLoadsTheTablesScriptAndStylesheet) {
  const auto assets = app::EmbeddedAssets::page();
  const auto html = assets.get("/index.html");
  ASSERT_TRUE(html);
  // Captures each src or href that points into assets/, whether written ./assets/x, /assets/x or
  // assets/x; the last form gets its / added below.
  const std::regex reference(R"re((?:src|href)="\.?(/?assets/[^"]+)")re");
  std::set<std::string> kinds;
  for (std::sregex_iterator it(html->begin(), html->end(), reference), end; it != end; ++it) {
    std::string path = (*it)[1];
    if (path[0] != '/') path = "/" + path;
    const auto* entry = assets.find(path);
    ASSERT_NE(entry, nullptr) << path;
    kinds.emplace(entry->mime);
  }
  // The page links exactly one stylesheet type and one script type, and every linked file is in
  // the table.
  EXPECT_EQ(kinds, (std::set<std::string>{"text/css", "text/javascript"}));
  EXPECT_EQ(assets.find("/index.html")->mime, "text/html");
}

TEST(Assets, OnlyExactPathsAreFound) {
  const auto assets = app::EmbeddedAssets::page();
  std::string script;
  for (const auto& entry : assets.entries()) {
    if (entry.mime == "text/javascript") script = std::string(entry.path);
  }
  ASSERT_FALSE(script.empty());
  // Flips the low bit of the last hash character (the path ends in .js), giving a name one
  // character off from a real script.
  std::string one_off = script;
  one_off[one_off.size() - 4] ^= 1;  // one character of the hash
  // Lookup is by exact string only: no relative form, case folding, trailing slash or space, bare
  // folder, dot segment or doubled slash reaches a file.
  for (const std::string& path : std::vector<std::string>{"index.html", "/index.htm", "/Index.html", "/index.html/", "/index.html ", "",
                                 "/", "/assets/", "/assets/../index.html", "//index.html", one_off}) {
    EXPECT_FALSE(assets.get(path)) << path;
    EXPECT_EQ(assets.find(path), nullptr) << path;
  }
  EXPECT_TRUE(assets.get(script));
}

TEST(Assets, DamagedBytesReadAsNothing) {
  const auto page = app::EmbeddedAssets::page();
  const auto* index = page.find("/index.html");
  ASSERT_NE(index, nullptr);
  std::vector<unsigned char> longer(index->data, index->data + index->size);
  longer.push_back(0);
  std::vector<unsigned char> garbage(64, 0xff);
  // Copies of index.html's stored bytes with one byte too few or one byte extra, 64 bytes of 0xff,
  // and a zero-length entry; each must read as nothing, not as partial or wrong content.
  const app::AssetEntry table[] = {
      {"/truncated", "text/html", index->data, index->size - 1, index->original_size},
      {"/trailing", "text/html", longer.data(), longer.size(), index->original_size},
      {"/garbage", "text/html", garbage.data(), garbage.size(), 10},
      {"/empty", "text/html", index->data, 0, 0},
  };
  const app::EmbeddedAssets damaged(table, "x");
  for (const auto& entry : table) EXPECT_FALSE(damaged.get(entry.path)) << entry.path;
}

TEST(Assets, OneScriptHashForEveryPage) {
  const auto assets = app::EmbeddedAssets::page();
  const std::string& hash = assets.script_hash();
  // 53 characters: 'sha256- is 8, 32 digest bytes give 44 base64 characters ending in one =, and
  // the closing quote is 1.
  ASSERT_EQ(hash.size(), 53u);
  EXPECT_TRUE(std::regex_match(hash, std::regex("'sha256-[A-Za-z0-9+/]{43}='")));
  // The same single hash comes back for any page asked for, even an empty path.
  for (const std::string page : {"/index.html", "/other.html", ""}) {
    EXPECT_EQ(assets.csp_hashes(page), std::vector<std::string>{hash});
  }
  // It is the SHA-256 of the module script (the one the page names; the others are loaded on
  // demand by that one), as coreutils computes it.
  std::string script;
  for (const auto& entry : assets.entries()) {
    // The entry script is the index- file under /assets; substr(1) drops the leading slash so it
    // joins under kDist.
    if (entry.mime == "text/javascript" && entry.path.rfind("/assets/index-", 0) == 0) script = std::string(entry.path.substr(1));
  }
  ASSERT_FALSE(script.empty());
  const Ran digest = run("sha256sum '" + (kDist / script).string() + "'");
  ASSERT_EQ(digest.status, 0) << digest.output;
  std::string binary;
  // sha256sum prints 64 hex digits first; each pair becomes one byte of the 32-byte digest, which
  // is then base64-encoded for the comparison.
  for (std::size_t i = 0; i < 64; i += 2) binary += static_cast<char>(std::stoi(digest.output.substr(i, 2), nullptr, 16));
  EXPECT_EQ(hash, "'sha256-" + base64(binary) + "'");
}

TEST(Assets, ServedFromTheCustomSchemeOnly) {
  const auto assets = app::EmbeddedAssets::page();
  const auto index = app::serve_asset(assets, "vigilwright://localhost/index.html");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.mime, "text/html");
  EXPECT_EQ(index.body, *assets.get("/index.html"));
  // The scheme root, with or without a trailing slash, serves index.html, and a query or fragment
  // is ignored.
  EXPECT_EQ(app::serve_asset(assets, "vigilwright://localhost/").body, index.body);
  EXPECT_EQ(app::serve_asset(assets, "vigilwright://localhost").body, index.body);
  EXPECT_EQ(app::serve_asset(assets, "vigilwright://localhost/index.html?x=1#top").status, 200);
  // Anything else gets 404 with an empty body: an unknown file, a longer or different host, a
  // port, another scheme, or a folder path.
  for (const std::string uri : {"vigilwright://localhost/missing.js", "vigilwright://localhost.example/index.html",
                                "vigilwright://localhost:1/index.html", "vigilwright://other/index.html",
                                "https://localhost/index.html", "vigilwright://localhost/assets/"}) {
    const auto response = app::serve_asset(assets, uri);
    EXPECT_EQ(response.status, 404) << uri;
    EXPECT_TRUE(response.body.empty()) << uri;
  }
}

// ---- The build step ------------------------------------------------------------------------------

TEST(EmbedStep, AMissingPageSaysToBuildIt) {
  test_support::TempDir dir;
  // The generator takes the page folder and the output file; with no page folder it fails with a
  // hint to build the page and writes no output.
  const Ran missing = run(kGenerator.string() + " '" + (dir / "dist").string() + "' '" + (dir / "out.cpp").string() + "'");
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.output.find("Run `npm run build` in web/"), std::string::npos) << missing.output;
  EXPECT_FALSE(fs::exists(dir / "out.cpp"));

  // An index.html whose module script is not in the folder is refused too, and the message names
  // the path it loads.
  write_file(dir / "dist" / "index.html", R"(<script type="module" src="./assets/index-X.js"></script>)");
  const Ran unknown = run(kGenerator.string() + " '" + (dir / "dist").string() + "' '" + (dir / "out.cpp").string() + "'");
  EXPECT_NE(unknown.status, 0);
  EXPECT_NE(unknown.output.find("loads /assets/index-X.js, which is not in the folder"), std::string::npos)
      << unknown.output;
}

TEST(EmbedStep, TakesWhateverNamesThePageBuildGave) {
  test_support::TempDir dir;
  // The hashed file names are taken from whatever the folder holds; the output lists each file
  // with its path and its type.
  write_file(dir / "dist" / "index.html", R"(<script type="module" src="./assets/index-AbC123.js"></script>)");
  write_file(dir / "dist" / "assets" / "index-AbC123.js", "console.log('hi')");
  write_file(dir / "dist" / "assets" / "index-Zz9.css", "body{}");
  const Ran made = run(kGenerator.string() + " '" + (dir / "dist").string() + "' '" + (dir / "out.cpp").string() + "'");
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string source = read_file(dir / "out.cpp");
  EXPECT_NE(source.find(R"({"/assets/index-AbC123.js", "text/javascript", )"), std::string::npos);
  EXPECT_NE(source.find(R"({"/assets/index-Zz9.css", "text/css", )"), std::string::npos);
  EXPECT_NE(source.find(R"({"/index.html", "text/html", )"), std::string::npos);
}

}  // namespace
