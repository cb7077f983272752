// The updater component against a real loopback HTTPS server with a throw-away CA: the manifest
// check, the verified download with its progress, and the installation into a fixture folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "download_test_files.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "updater/component.h"
#include "updater_test_signing.h"

namespace {

namespace fs = std::filesystem;
using test_support::HttpReply;
using test_support::HttpsServer;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using update_test::SigningKey;

// Builds the manifest JSON by plain concatenation, with the notes fixed to "Fixes." so the check
// tests can compare them. Only newlines in the signature are escaped (as \n), so a multi-line
// signature still lands inside one JSON string. Version and url go in unescaped, so callers pass
// text without quotes or backslashes.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
  return R"({"version":")" + version + R"(","notes":"Fixes.","url":")" + url + R"(","signature":)" +
         "\"" + [&] {
           std::string escaped;
           for (char c : signature) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
           return escaped;
         }() + "\"}";
}

// A reply with the JSON content type, used for both good manifests and error statuses such as 404
// or 503.
HttpReply json_reply(int status, std::string body) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = "application/json";
  return reply;
}

// The new build: a large enough body to arrive in many pieces.
std::string new_build() {
  // The literal is split after \x7f because a hex escape takes every hex digit that follows, and E
  // and F are hex digits; "\x7fELF" would be one out-of-range escape.
  std::string body = "\x7f" "ELF";
  // One byte per round, taken from the top eight bits of a wrapping 32-bit product, until the body
  // reaches 300 KiB (307200 bytes: 4 header bytes and 307196 generated ones). The bytes vary yet
  // are the same on every run, and the size forces the transfer into many pieces.
  for (std::uint32_t i = 0; body.size() < 300 * 1024; ++i) body += static_cast<char>((i * 2654435761u) >> 24);
  return body;
}

class ComponentTest : public ::testing::Test {
 protected:
  // The signing key is costly enough to make once for the whole suite. The statics are raw
  // pointers created here and deleted in TearDownTestSuite: the key is deleted before the folder
  // that holds it.
  static void SetUpTestSuite() {
    keys_dir_ = new TempDir();
    key_ = new SigningKey(keys_dir_->path(), "maker");
  }
  static void TearDownTestSuite() {
    delete key_;
    delete keys_dir_;
  }

  // Runs before each test. It puts the old build back at exe_, so every install test starts from
  // it, then signs the new build and points release_ at this test's own server.
  void SetUp() override {
    write_file(exe_, "\x7f" "ELF old build");
    body_ = new_build();
    signature_ = key_->sign(body_);
    release_ = {"0.4.0", std::string("Fixes."), server_.url("/dl/vigilwright-0.4.0"), signature_};
  }

  // The installer replaces exe_ but records the program it would launch instead of starting it, so
  // tests can check launched_. current_version 0.3.0 is what the User-Agent checks expect, and
  // ca_file lets the client trust the throw-away authority.
  updater::ComponentConfig config(std::string pubkey) {
    updater::ComponentConfig c;
    c.endpoint = server_.url("/vigilwright/latest.json");
    c.pubkey = std::move(pubkey);
    c.current_version = "0.3.0";
    c.ca_file = server_.ca_file().string();
    c.installer = std::make_shared<updater::ExecutableInstaller>(exe_, [this](const fs::path& program) -> Result<void> {
      launched_.push_back(program);
      return success();
    });
    return c;
  }
  updater::Component component(std::string pubkey) {
    auto made = updater::Component::create(config(std::move(pubkey)));
    // A helper that returns a value cannot use ASSERT, so a failed create is reported as a
    // non-fatal expectation.
    EXPECT_TRUE(made.ok()) << made.error();
    return std::move(*made);
  }

  static TempDir* keys_dir_;
  static SigningKey* key_;
  HttpsServer server_;
  TempDir dir_;
  // Declared after dir_ so that dir_ already exists when this initialiser runs; reordering the
  // fields would read an unconstructed member.
  fs::path exe_ = dir_ / "bin" / "vigilwright";
  // Programs the installer was asked to relaunch, in order.
  std::vector<fs::path> launched_;
  std::string body_, signature_;
  updater::Release release_;
};
TempDir* ComponentTest::keys_dir_ = nullptr;
SigningKey* ComponentTest::key_ = nullptr;

TEST_F(ComponentTest, ObtainingNeedsAnHttpsEndpointAndASemanticRunningVersion) {
  auto c = config(key_->configured());
  // Only the scheme is wrong; everything else comes from a valid config.
  c.endpoint = "http://127.0.0.1/vigilwright/latest.json";
  auto made = updater::Component::create(c);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "The update endpoint 'http://127.0.0.1/vigilwright/latest.json' is not an https:// address.");
  c = config(key_->configured());
  // A running version that is not a semantic version is refused when the component is created.
  c.current_version = "three";
  EXPECT_FALSE(updater::Component::create(c).ok());
  // No key is no reason not to learn of releases; it only keeps them from being installed.
  EXPECT_TRUE(updater::Component::create(config("")).ok());
}

TEST_F(ComponentTest, CheckAsksTheEndpointForJsonAndReturnsOnlyANewerRelease) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::optional<std::string> version;  // the release found
    const char* error;                   // or the error
  };
  const std::string url = release_.url;
  // "newer_with_v" shows a leading v is accepted and the version is returned as written.
  // "pre_release_of_ours" shows that 0.3.0-rc.2 ranks below 0.3.0, so it is no update. Errors are
  // matched as substrings of the message.
  const Case cases[] = {
      {"no_content", json_reply(204, ""), std::nullopt, nullptr},
      {"newer", json_reply(200, manifest("0.4.0", url, signature_)), "0.4.0", nullptr},
      {"newer_with_v", json_reply(200, manifest("v0.3.1", url, signature_)), "v0.3.1", nullptr},
      {"same", json_reply(200, manifest("0.3.0", url, signature_)), std::nullopt, nullptr},
      {"older", json_reply(200, manifest("0.2.5", url, signature_)), std::nullopt, nullptr},
      {"pre_release_of_ours", json_reply(200, manifest("0.3.0-rc.2", url, signature_)), std::nullopt, nullptr},
      {"not_found", json_reply(404, "gone"), std::nullopt, "The update server answered 404 Not Found."},
      {"server_error", json_reply(503, ""), std::nullopt, "The update server answered 503 Service Unavailable."},
      {"not_a_manifest", json_reply(200, "<html>"), std::nullopt, "The update manifest is not valid: "},
      {"plain_http_download", json_reply(200, manifest("0.4.0", "http://127.0.0.1/x", signature_)), std::nullopt,
       "is not an https:// address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's reply for the endpoint is replaced per case, and each case builds a fresh
    // component.
    server_.reply("GET", "/vigilwright/latest.json", c.reply);
    auto found = component(key_->configured()).check();
    if (c.error) {
      ASSERT_FALSE(found.ok());
      EXPECT_NE(found.error().find(c.error), std::string::npos) << found.error();
      continue;
    }
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_EQ(found->has_value(), c.version.has_value());
    if (c.version) {
      EXPECT_EQ((*found)->version, *c.version);
      EXPECT_EQ((*found)->notes, "Fixes.");
      EXPECT_EQ((*found)->url, url);
      EXPECT_EQ((*found)->signature, signature_);
    }
  }
  // Exactly one request per case shows that no check retried or asked twice.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/vigilwright/latest.json");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "vigilwright-updater/0.3.0");
  }
}

TEST_F(ComponentTest, CheckFollowsAnHttpsRedirect) {
  HttpReply moved;
  moved.status = 302;
  // The redirect target is on the same HTTPS server, so it is trusted through the same CA file.
  moved.headers = {{"Location", server_.url("/moved/latest.json")}};
  server_.reply("GET", "/vigilwright/latest.json", moved);
  server_.reply("GET", "/moved/latest.json", json_reply(200, manifest("0.4.0", release_.url, signature_)));
  auto found = component(key_->configured()).check();
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.4.0");
}

TEST_F(ComponentTest, AServerThatIsNotTrustedIsNotAsked) {
  auto c = config(key_->configured());
  // Without the CA file the TLS handshake fails, so the error carries the fetch prefix and no
  // manifest is read.
  c.ca_file.clear();  // the system's store does not know the test authority
  auto found = updater::Component::create(c)->check();
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().rfind("Could not fetch the update manifest: ", 0), 0u) << found.error();
}

TEST_F(ComponentTest, DownloadReportsEachPieceAndReturnsOnlyVerifiedBytes) {
  HttpReply reply;
  reply.body = body_;
  reply.content_type = "application/octet-stream";
  server_.reply("GET", "/dl/vigilwright-0.4.0", reply);

  std::uint64_t sum = 0;
  std::size_t pieces = 0, finished = 0;
  std::vector<std::optional<std::uint64_t>> totals;
  // Progress gets each piece's length and the announced total; the second callback fires when the
  // transfer is done.
  auto bytes = component(key_->configured())
                   .download(
                       release_,
                       [&](std::uint64_t length, std::optional<std::uint64_t> total) {
                         sum += length;
                         ++pieces;
                         totals.push_back(total);
                       },
                       [&] { ++finished; });
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(update_test::content_of(**bytes), body_);
  EXPECT_EQ(sum, body_.size());
  // 300 KiB cannot arrive in one piece, so more than one progress call is expected.
  EXPECT_GT(pieces, 1u);
  // The reply has a Content-Length, so every call sees the full size as the total.
  for (const auto& total : totals) EXPECT_EQ(total, body_.size());
  // The completion callback fires exactly once, after the last piece.
  EXPECT_EQ(finished, 1u);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Accept"), "application/octet-stream");
  EXPECT_EQ(requests[0].header("User-Agent"), "vigilwright-updater/0.3.0");
}

TEST_F(ComponentTest, DownloadRefusesBytesThatDoNotVerifyAndFailedTransfers) {
  HttpReply reply;
  reply.body = body_;
  server_.reply("GET", "/dl/vigilwright-0.4.0", reply);

  struct Case {
    const char* name;
    std::string pubkey;
    std::string signature;
    const char* error;
  };
  TempDir other_dir;
  const SigningKey other(other_dir.path(), "other");
  // The three verification failures: no key in the build, a signature by a different key, and a
  // signature over different bytes. Each is refused even though the transfer itself succeeds.
  const Case cases[] = {
      {"no_key_in_this_build", "", signature_, "This build has no update public key"},
      {"signed_with_another_key", key_->configured(), other.sign(body_), "was signed with the key"},
      {"signature_of_other_bytes", key_->configured(), key_->sign(body_ + "x"), "does not match its content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = release_;
    release.signature = c.signature;
    auto bytes = component(c.pubkey).download(release);
    ASSERT_FALSE(bytes.ok());
    EXPECT_NE(bytes.error().find(c.error), std::string::npos) << bytes.error();
  }

  auto missing = release_;
  // No reply is set for this path, so the server answers 404.
  missing.url = server_.url("/dl/missing");
  auto bytes = component(key_->configured()).download(missing);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error(), "The download server answered 404 Not Found.");
}

// A transfer that stalls mid-body is given up after the low-speed window (shortened here from its
// half minute), with a sentence that says so; nothing of it stays, and the next attempt on a server
// that answers again starts afresh and completes.
TEST_F(ComponentTest, AStalledCheckOrDownloadIsGivenUpAndTheNextAttemptStartsAfresh) {
  auto c = config(key_->configured());
  // A two-second window keeps the test short; the floor stays at 1024 bytes a second, as the
  // expected words show.
  c.low_speed_window = std::chrono::seconds(2);
  auto made = updater::Component::create(c);
  ASSERT_TRUE(made.ok()) << made.error();
  const std::string stalled_words = "stalled: less than 1024 bytes a second arrived for 2 seconds";

  // The manifest: half of it, then nothing.
  const std::string manifest_body = manifest("0.4.0", release_.url, signature_);
  HttpReply half = json_reply(200, manifest_body);
  // The server sends half the manifest and then holds the connection open without sending more.
  half.stall_after = manifest_body.size() / 2;
  server_.reply("GET", "/vigilwright/latest.json", half);
  auto checked = made->check();
  ASSERT_FALSE(checked.ok());
  EXPECT_NE(checked.error().find("Could not fetch the update manifest: The transfer " + stalled_words),
            std::string::npos)
      << checked.error();
  // The same component succeeds once the server answers in full, so the stalled attempt left no
  // state behind.
  server_.reply("GET", "/vigilwright/latest.json", json_reply(200, manifest_body));
  checked = made->check();
  ASSERT_TRUE(checked.ok()) << checked.error();
  ASSERT_TRUE(checked->has_value());

  // The installer: a third of it (its whole length announced), then nothing.
  const fs::path downloads = dir_ / "downloads";
  fs::create_directories(downloads);
  // The download folder is part of the config, so a new component is created to use it.
  c.download_folder = downloads;
  made = updater::Component::create(c);
  ASSERT_TRUE(made.ok());
  HttpReply third;
  third.body = body_;
  third.stall_after = body_.size() / 3;
  server_.reply("GET", "/dl/vigilwright-0.4.0", third);
  std::uint64_t received = 0;
  auto bytes = made->download(release_, [&](std::uint64_t length, std::optional<std::uint64_t>) { received += length; });
  ASSERT_FALSE(bytes.ok());
  EXPECT_NE(bytes.error().find("Could not download the update: The transfer " + stalled_words), std::string::npos)
      << bytes.error();
  // Progress counted exactly the third that arrived before the stall.
  EXPECT_EQ(received, body_.size() / 3);
  // The abandoned download left no named file in the folder.
  EXPECT_TRUE(test_support::names_in(downloads).empty());

  HttpReply whole;
  whole.body = body_;
  server_.reply("GET", "/dl/vigilwright-0.4.0", whole);
  received = 0;
  bytes = made->download(release_, [&](std::uint64_t length, std::optional<std::uint64_t>) { received += length; });
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(received, body_.size());
  EXPECT_EQ(update_test::content_of(**bytes), body_);
}

// A slow server that keeps sending (well above the floor, for longer than the window) is not given up.
TEST_F(ComponentTest, ASlowButSteadyDownloadCompletes) {
  auto c = config(key_->configured());
  c.low_speed_window = std::chrono::seconds(2);
  auto made = updater::Component::create(c);
  ASSERT_TRUE(made.ok()) << made.error();
  // 48 KiB in 2 KiB pieces every 100 ms is 24 pieces over about 2.4 seconds: longer than the
  // window, yet at about 20 KiB a second, far above the floor. The shorter body needs its own
  // signature.
  const std::string small = body_.substr(0, 48 * 1024);
  auto release = release_;
  release.signature = key_->sign(small);
  // The same check runs with an announced length and with chunked encoding.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "announced");
    HttpReply slow;
    slow.body = small;
    slow.chunked = chunked;
    slow.piece = 2 * 1024;
    slow.pause = std::chrono::milliseconds(100);  // 20 KB a second, for a little longer than the window
    server_.reply("GET", "/dl/vigilwright-0.4.0", slow);
    auto bytes = made->download(release);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(update_test::content_of(**bytes), small);
  }
}

TEST_F(ComponentTest, DownloadGoesToAFileWithoutANameAsItArrivesAndLeavesNothing) {
  HttpReply reply;
  reply.body = body_;
  reply.chunked = true;
  server_.reply("GET", "/dl/vigilwright-0.4.0", reply);
  const fs::path downloads = dir_ / "downloads";
  fs::create_directories(downloads);
  auto c = config(key_->configured());
  c.download_folder = downloads;
  auto made = updater::Component::create(c);
  ASSERT_TRUE(made.ok());

  std::uint64_t received = 0;
  std::size_t checked = 0;
  auto bytes = made->download(release_, [&](std::uint64_t length, std::optional<std::uint64_t> total) {
    received += length;
    // A chunked reply has no Content-Length, so no total is known.
    EXPECT_EQ(total, std::nullopt);
    // Nothing in the folder has a name for it, at any moment: a process killed now leaves nothing.
    EXPECT_TRUE(test_support::names_in(downloads).empty());
    ++checked;
  });
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_GT(checked, 1u);
  // The verified installer stays in its file, which has no name and no link to it.
  EXPECT_EQ((*bytes)->size(), body_.size());
  EXPECT_EQ(update_test::content_of(**bytes), body_);
  EXPECT_TRUE(test_support::names_in(downloads).empty());

  // A refused signature leaves nothing either.
  auto release = release_;
  // Signing the body plus one extra byte yields a valid signature over other content, so
  // verification fails after the whole download.
  release.signature = key_->sign(body_ + "x");
  ASSERT_FALSE(made->download(release).ok());
  EXPECT_TRUE(test_support::names_in(downloads).empty());
}

TEST_F(ComponentTest, AnInstallerPastTheCapIsRefusedWhileItArrives) {
  struct Case {
    const char* name;
    bool chunked;  // no Content-Length: only the arriving bytes tell
    std::uint64_t cap;
    bool accepted;
  };
  const std::uint64_t size = body_.size();
  // The cap is inclusive: a body exactly at the cap is accepted and one byte more is refused.
  // Chunked cases show the limit is enforced on arriving bytes, not only on the announced length.
  const Case cases[] = {
      {"announced, at the cap", false, size, true},
      {"announced, one byte past", false, size - 1, false},
      {"chunked, at the cap", true, size, true},
      {"chunked, one byte past", true, size - 1, false},
      {"chunked, far past", true, 20 * 1024, false},
  };
  const fs::path downloads = dir_ / "downloads";
  fs::create_directories(downloads);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HttpReply reply;
    reply.body = body_;
    reply.chunked = k.chunked;
    server_.reply("GET", "/dl/vigilwright-0.4.0", reply);
    auto c = config(key_->configured());
    c.download_folder = downloads;
    // The cap is set per case, so each case creates its own component.
    c.max_installer_bytes = k.cap;
    std::uint64_t taken = 0;
    auto bytes = updater::Component::create(c)->download(
        release_, [&](std::uint64_t length, std::optional<std::uint64_t>) { taken += length; });
    EXPECT_TRUE(test_support::names_in(downloads).empty());
    if (k.accepted) {
      ASSERT_TRUE(bytes.ok()) << bytes.error();
      EXPECT_EQ((*bytes)->size(), size);
      continue;
    }
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error(),
              "Could not download the update: The response is larger than " + std::to_string(k.cap) + " bytes.");
    // Progress never counted more than the cap, so the transfer stopped before passing it.
    EXPECT_LE(taken, k.cap) << "not one byte past the cap was taken";
  }
  // The default cap is 256 MiB.
  EXPECT_EQ(updater::ComponentConfig{}.max_installer_bytes, 256u * 1024 * 1024);
}

TEST_F(ComponentTest, AManifestPastOneMebibyteIsRefused) {
  const std::string manifest_text = manifest("0.4.0", release_.url, signature_);
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "announced");
    // JSON white space pads the manifest to the limit, then one byte past it.
    HttpReply at_limit = json_reply(200, manifest_text + std::string(updater::kMaxManifestBytes - manifest_text.size(), ' '));
    at_limit.chunked = chunked;
    server_.reply("GET", "/vigilwright/latest.json", at_limit);
    auto found = component(key_->configured()).check();
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_TRUE(found->has_value());

    HttpReply past = at_limit;
    past.body += ' ';
    server_.reply("GET", "/vigilwright/latest.json", past);
    found = component(key_->configured()).check();
    ASSERT_FALSE(found.ok());
    // The expected text pins the limit at 1048576 bytes.
    EXPECT_EQ(found.error(), "Could not fetch the update manifest: The response is larger than 1048576 bytes.");
  }
}

TEST_F(ComponentTest, InstallVerifiesAgainThenReplacesAndRelaunches) {
  const updater::Bytes good = update_test::file_holding(body_);
  std::string changed = body_;
  // Flipping the lowest bit of the last byte keeps the length but breaks the signature.
  changed.back() ^= 1;
  const updater::Bytes tampered = update_test::file_holding(changed);

  // install checks the signature again instead of trusting that download did; on refusal the old
  // build stays and nothing is relaunched.
  auto refused = component(key_->configured()).install(release_, *tampered);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(read_file(exe_), "\x7f" "ELF old build");
  EXPECT_TRUE(launched_.empty());

  // With an empty public key nothing is installed, even bytes with a valid signature.
  ASSERT_FALSE(component("").install(release_, *good).ok());  // a build without a key installs nothing
  EXPECT_EQ(read_file(exe_), "\x7f" "ELF old build");

  // Stay replaces the program without relaunching it.
  auto stayed = component(key_->configured()).install(release_, *good, updater::AfterInstall::Stay);
  ASSERT_TRUE(stayed.ok()) << stayed.error();
  EXPECT_EQ(read_file(exe_), body_);
  EXPECT_TRUE(launched_.empty());

  // Without an AfterInstall argument, install relaunches the replaced program at exe_.
  auto relaunched = component(key_->configured()).install(release_, *good);
  ASSERT_TRUE(relaunched.ok()) << relaunched.error();
  EXPECT_EQ(launched_, std::vector<fs::path>{exe_});
}

}  // namespace
