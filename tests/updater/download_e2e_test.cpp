// Downloads in a process of their own, against the loopback HTTPS server: one killed with SIGKILL in
// the middle of its download leaves nothing in the download folder, and a verified installer that
// waits to be installed lives in its file, not in the process's memory.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/https_server.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"
#include "support/x_server.h"
#include "updater_test_signing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::HttpReply;
using test_support::HttpsServer;
using test_support::Process;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using update_test::SigningKey;

// Every name in the folder and below it.
std::vector<std::string> everything_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) names.push_back(entry.path().string());
  return names;
}

// A new build of `size` bytes that do not compress or repeat.
std::string new_build(std::size_t size) {
  std::string body = "\x7f" "ELF";
  body.reserve(size);
  std::uint64_t x = 88172645463325252ull;
  while (body.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    body += static_cast<char>(x >> 56);
  }
  return body;
}

class DownloadProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_ = test_support::sandbox_folders(dir_.path());
    fs::create_directories(dir_ / "downloads");
    write_file(dir_ / "pubkey", key_.configured());
  }

  // Starts the probe downloading `path` from the server, with `signature` for what it gets.
  std::unique_ptr<Process> start(const std::string& path, const std::string& signature) {
    write_file(dir_ / "signature", signature);
    test_support::Environment env = folders_;
    env.emplace_back("PATH", "/usr/bin:/bin");
    return std::make_unique<Process>(
        std::vector<std::string>{VW_DOWNLOAD_PROBE, server_.url(path), server_.ca_file().string(),
                                 (dir_ / "pubkey").string(), (dir_ / "signature").string(),
                                 (dir_ / "downloads").string()},
        env, dir_ / "probe.out", dir_ / "probe.err");
  }

  TempDir dir_;
  test_support::Environment folders_;
  SigningKey key_{dir_ / "keys", "maker"};
  HttpsServer server_;
};

TEST_F(DownloadProcess, ADownloadKilledInTheMiddleLeavesNothingBehind) {
  // The server takes the request and holds it: the download is under way when the kill comes.
  server_.reply("GET", "/dl/vigilwright-0.4.0", HttpReply::hanging());
  auto probe = start("/dl/vigilwright-0.4.0", key_.sign("never sent"));
  ASSERT_TRUE(server_.wait_for_requests(1)) << read_file(dir_ / "probe.err");
  ASSERT_EQ(::kill(probe->pid(), SIGKILL), 0);
  ASSERT_EQ(probe->wait_exit(20s), std::optional<int>(-1)) << probe->how_it_ended();
  EXPECT_TRUE(everything_in(dir_ / "downloads").empty()) << ::testing::PrintToString(everything_in(dir_ / "downloads"));
}

TEST_F(DownloadProcess, AVerifiedInstallerWaitingToBeInstalledIsNotHeldInMemory) {
  constexpr std::size_t kSize = 48u * 1024 * 1024;
  const std::string body = new_build(kSize);
  HttpReply reply;
  reply.body = body;
  reply.content_type = "application/octet-stream";
  server_.reply("GET", "/dl/vigilwright-0.4.0", reply);
  auto probe = start("/dl/vigilwright-0.4.0", key_.sign(body));
  ASSERT_EQ(probe->wait_exit(120s), std::optional<int>(0)) << probe->how_it_ended() << ": " << read_file(dir_ / "probe.err");

  long before_kb = 0, after_kb = 0;
  ASSERT_EQ(std::sscanf(read_file(dir_ / "probe.out").c_str(), "%ld %ld", &before_kb, &after_kb), 2)
      << read_file(dir_ / "probe.out");
  // Held in memory, the installer alone would add all of its 48 MiB; the transfer's own buffers
  // are a small part of a quarter of it.
  EXPECT_LT(after_kb - before_kb, static_cast<long>(kSize / 1024 / 4)) << before_kb << " KiB before, " << after_kb << " after";
  EXPECT_TRUE(everything_in(dir_ / "downloads").empty());
}

}  // namespace
