// The update life cycle as the application drives it: passes of the update check, the installation
// that the page or the tray asks for, and the installation at exit. The peer is a real loopback
// HTTPS server; the application is a recorder behind the hooks; the executable is a stand-in in a
// fixture folder whose launcher records the relaunch.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/https_server.h"
#include "support/temp_dir.h"
#include "updater/life_cycle.h"
#include "updater_test_signing.h"

namespace {

namespace fs = std::filesystem;
using controller::UpdateStatus;
using test_support::HttpReply;
using test_support::HttpsServer;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using update_test::SigningKey;

// The one sentence the status carries after any failed installation, whatever the cause; the
// logged record holds the cause instead, as the case table below checks for three causes.
constexpr const char* kFailed = "Could not install the update. Check your connection and try again.";

// Wraps the text in double quotes and turns each newline into the two characters backslash and n;
// every other character, quotes and backslashes included, is copied unchanged.
std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

// A 256 KiB installer that starts with the ELF magic. The loop appends one byte per step until the
// size reaches 256 * 1024, taking the top byte of a 32-bit product that depends on the seed, so
// seeds 'a' and 'b' give different bodies and therefore different signatures.
std::string new_build(char seed) {
  std::string body = "\x7f" "ELF";
  for (std::uint32_t i = 0; body.size() < 256 * 1024; ++i) body += static_cast<char>(((i + seed) * 2654435761u) >> 24);
  return body;
}

// Every record of the updater's logger, as "level|target|message".
class LogCapture {
 public:
  // The ring keeps only the last 64 formatted records. The previous default logger is kept in old_
  // and put back by the destructor, so one test's capture never receives another test's records.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)), old_(spdlog::default_logger()) {
    sink_->set_pattern("%l|%n|%v");
    auto logger = std::make_shared<spdlog::logger>("vigilwright_lib", sink_);
    // Records below info are dropped, so tests that expect an empty log pass even if debug records
    // are written.
    logger->set_level(spdlog::level::info);  // as the program logs
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(old_); }
  // The sink's formatted lines keep the line ending the pattern adds; trailing newline and
  // carriage-return characters are stripped so records compare equal to plain strings.
  std::vector<std::string> records() const {
    auto lines = sink_->last_formatted();
    for (auto& line : lines)
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return lines;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> old_;
};

class LifeCycle : public ::testing::Test {
 public:  // the case tables below arrange the fixture from outside its tests
  // The signing key and its folder are static, made once for the suite and deleted after it, so
  // every test signs with the same maker key; pubkey_ is initialised from key_, so no fixture may
  // be constructed before this runs.
  static void SetUpTestSuite() {
    keys_dir_ = new TempDir();
    key_ = new SigningKey(keys_dir_->path(), "maker");
  }
  static void TearDownTestSuite() {
    delete key_;
    delete keys_dir_;
  }

  // Each test starts with the old build in place, a fresh UpdateState read from the seen file, and
  // 0.4.0 on offer.
  void SetUp() override {
    write_file(exe_, "\x7f" "ELF old build");
    state_ = std::make_shared<updater::UpdateState>(seen_file_);
    publish_release("0.4.0", new_build('a'));
  }

  // The endpoint offers `version`, whose installer is `body`, signed by the maker.
  void publish_release(const std::string& version, const std::string& body) {
    // body_ holds the last installer published, so a test can compare the replaced executable with
    // it.
    body_ = body;
    const std::string path = "/dl/vigilwright-" + version;
    HttpReply download;
    download.body = body;
    download.content_type = "application/octet-stream";
    // Calling this again replaces both replies; the manifest's url points at the download on the
    // same server, and its signature is the maker's signature over this body.
    server_.reply("GET", path, download);
    HttpReply manifest;
    manifest.content_type = "application/json";
    manifest.body = R"({"version":")" + version + R"(","notes":"Fixes.","url":")" + server_.url(path) +
                    R"(","signature":)" + json_text(key_->sign(body)) + "}";
    server_.reply("GET", "/vigilwright/latest.json", manifest);
  }

  // Builds a new Handle on every call, reading fixture members at that moment; tests that reassign
  // exe_ or pubkey_ must do so before calling handle(). The hooks capture this, so a Handle must
  // not be used after the fixture is gone.
  updater::Handle handle() {
    updater::Handle h;
    // Records the status as it is at each publish, so published_ is the full history of what the
    // UI would have shown, in order.
    h.app.refresh_ui = [this] {
      std::lock_guard lock(mutex_);
      published_.push_back(updater::status(state_.get()));
    };
    h.app.notify = [this](const std::string& title, const std::string& body) {
      std::lock_guard lock(mutex_);
      notifications_.emplace_back(title, body);
    };
    // Read at every call, so changing automatic_ between checks takes effect on the next call.
    h.app.install_updates = [this] { return automatic_; };
    h.app.update_state = [this] { return state_; };
    h.app.set_update_state = [this](std::shared_ptr<updater::UpdateState> state) { state_ = std::move(state); };
    h.app.restart = [this] { ++restarts_; };
    h.component.endpoint = server_.url("/vigilwright/latest.json");
    h.component.pubkey = pubkey_;
    h.component.current_version = "0.3.0";
    h.component.ca_file = server_.ca_file().string();
    // The launcher records the program instead of starting it, so a relaunch leaves a path in
    // launched_ rather than replacing the test process.
    h.component.installer = std::make_shared<updater::ExecutableInstaller>(exe_, [this](const fs::path& program) -> Result<void> {
      launched_.push_back(program);
      return success();
    });
    // Jobs are queued rather than run, so a test can check what was published before the task
    // starts and then run it with run_tasks.
    h.run_task = [this](std::function<void()> job) { tasks_.push_back(std::move(job)); };
    h.seen = seen_file_;
    return h;
  }

  // Runs the tasks started so far, one after the other.
  void run_tasks() {
    // The queue is moved out before running, so a task that queues another job adds to an empty
    // tasks_ rather than to the vector being walked; clear gives the moved-from vector a known
    // empty state.
    auto tasks = std::move(tasks_);
    tasks_.clear();
    for (auto& task : tasks) task();
  }

  // Counts how many requests reached one path, e.g. to show an installer was fetched once or not
  // at all.
  std::size_t requests_for(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& request : server_.requests()) n += request.path == path;
    return n;
  }

  static TempDir* keys_dir_;
  static SigningKey* key_;
  HttpsServer server_;
  TempDir dir_;
  fs::path exe_ = dir_ / "bin" / "vigilwright";
  fs::path seen_file_ = dir_ / "data" / "updates.json";
  std::string pubkey_ = key_->configured();
  std::string body_;
  bool automatic_ = false;
  std::shared_ptr<updater::UpdateState> state_;
  std::mutex mutex_;
  std::vector<std::optional<UpdateStatus>> published_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::vector<fs::path> launched_;
  std::vector<std::function<void()>> tasks_;
  int restarts_ = 0;
  // Constructed with each fixture, so every test starts with an empty ring of records.
  LogCapture log_;
};
TempDir* LifeCycle::keys_dir_ = nullptr;
SigningKey* LifeCycle::key_ = nullptr;

// The expected status for comparison; notes are always "Fixes.", matching the manifest
// publish_release writes.
UpdateStatus status_of(const std::string& version, bool ready, bool installing, std::optional<std::uint8_t> progress,
                       std::optional<std::string> error = std::nullopt) {
  UpdateStatus s;
  s.version = version;
  s.notes = "Fixes.";
  s.ready = ready;
  s.installing = installing;
  s.progress = progress;
  s.error = std::move(error);
  return s;
}

// ---- The update check -----------------------------------------------------------------------------

TEST_F(LifeCycle, NoReleaseChangesNothingAndPublishesNothing) {
  // A 204 answer is treated as no release: nothing is stored, published, announced or logged.
  HttpReply none;
  none.status = 204;
  server_.reply("GET", "/vigilwright/latest.json", none);
  updater::check(handle());
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(notifications_.empty());
  EXPECT_TRUE(log_.records().empty());
  EXPECT_FALSE(state_->status());
}

TEST_F(LifeCycle, ABuildWithoutAKeyNeverLooksForAnUpdate) {
  // It could never install what it found: no request, no banner, no tray row, no notification.
  pubkey_.clear();
  for (const bool automatic : {false, true}) {
    automatic_ = automatic;
    updater::check(handle());
  }
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(notifications_.empty());
  EXPECT_FALSE(state_->status());
  EXPECT_FALSE(fs::exists(seen_file_));

  // Started so, the application starts no update thread and says why.
  state_.reset();
  ASSERT_TRUE(updater::start(handle()).ok());
  ASSERT_TRUE(state_);
  EXPECT_FALSE(state_->status());
  EXPECT_EQ(log_.records(),
            std::vector<std::string>{"info|vigilwright_lib::updater|Updates are not looked for: This build has no "
                                     "update public key, so no downloaded update can be verified and none is "
                                     "installed."});
}

TEST_F(LifeCycle, AFailedCheckIsLoggedAndKeepsWhatWasFound) {
  // The 503 check leaves the 0.4.0 found here in place and publishes nothing, so published_ stays
  // at one entry.
  updater::check(handle());  // finds 0.4.0
  HttpReply down;
  down.status = 503;
  server_.reply("GET", "/vigilwright/latest.json", down);
  updater::check(handle());
  EXPECT_EQ(log_.records(), std::vector<std::string>{
                                "info|vigilwright_lib::updater|Update check failed: The update server answered 503 "
                                "Service Unavailable."});
  EXPECT_EQ(published_.size(), 1u);
  ASSERT_TRUE(state_->status());
  EXPECT_EQ(state_->status()->version, "0.4.0");
}

TEST_F(LifeCycle, WithoutAutomaticUpdatesAReleaseIsAnnouncedOncePerVersionAcrossRestarts) {
  updater::check(handle());
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0], status_of("0.4.0", false, false, std::nullopt));
  using Note = std::pair<std::string, std::string>;
  EXPECT_EQ(notifications_,
            (std::vector<Note>{{"Vigilwright 0.4.0 is available", "Open Vigilwright from the menu bar to update."}}));
  // The seen file records the announced version; a new UpdateState read from the same file, as
  // after a restart, does not announce it again.
  EXPECT_EQ(read_file(seen_file_), R"({"notified":"0.4.0","dismissed":null})");
  EXPECT_EQ(requests_for("/dl/vigilwright-0.4.0"), 0u);

  updater::check(handle());  // the same release again: published, not announced
  EXPECT_EQ(published_.size(), 2u);
  EXPECT_EQ(notifications_.size(), 1u);

  state_ = std::make_shared<updater::UpdateState>(seen_file_);  // a restart
  updater::check(handle());
  EXPECT_EQ(published_.size(), 3u);
  EXPECT_EQ(notifications_.size(), 1u);

  publish_release("0.4.1", new_build('b'));
  updater::check(handle());
  ASSERT_EQ(notifications_.size(), 2u);
  EXPECT_EQ(notifications_[1].first, "Vigilwright 0.4.1 is available");
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(LifeCycle, WithAutomaticUpdatesTheInstallerIsFetchedOnceInTheBackground) {
  automatic_ = true;
  updater::check(handle());
  // Two publishes: once when the release is found, once when its installer is downloaded and
  // ready.
  ASSERT_EQ(published_.size(), 2u);
  EXPECT_EQ(published_[0], status_of("0.4.0", false, false, std::nullopt));
  EXPECT_EQ(published_[1], status_of("0.4.0", true, false, std::nullopt));
  EXPECT_TRUE(notifications_.empty());
  EXPECT_FALSE(state_->seen().notified);

  updater::check(handle());
  EXPECT_EQ(published_.size(), 3u);
  EXPECT_EQ(requests_for("/dl/vigilwright-0.4.0"), 1u);
  EXPECT_TRUE(log_.records().empty());

  // Turned off later: the release that was never announced is announced now.
  automatic_ = false;
  updater::check(handle());
  EXPECT_EQ(notifications_.size(), 1u);
}

TEST_F(LifeCycle, ABackgroundDownloadThatDoesNotVerifyIsLoggedAndTriedAgain) {
  automatic_ = true;
  // A key from another signer is configured, so the maker's signature does not verify and the
  // download fails.
  pubkey_ = SigningKey(dir_ / "keys", "stranger").configured();
  updater::check(handle());
  const auto records = log_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rfind("info|vigilwright_lib::updater|Update download failed: The update was signed with the key ", 0), 0u)
      << records[0];
  EXPECT_EQ(published_.size(), 1u);  // the release, and nothing for the failed download
  EXPECT_FALSE(state_->status()->ready);

  updater::check(handle());
  EXPECT_EQ(requests_for("/dl/vigilwright-0.4.0"), 2u);
}

// ---- Installation on request ------------------------------------------------------------------------

TEST_F(LifeCycle, AnInstallDownloadsWithProgressReplacesTheProgramAndRelaunchesIt) {
  updater::check(handle());
  published_.clear();

  updater::install(handle());
  ASSERT_EQ(published_.size(), 1u);  // published before the task runs
  // Before the task runs, the status shows installing with progress 0 and not ready, since no
  // bytes are held yet.
  EXPECT_EQ(published_[0], status_of("0.4.0", false, true, 0));
  ASSERT_EQ(tasks_.size(), 1u);
  updater::install(handle());  // a second request while one runs is ignored
  EXPECT_EQ(tasks_.size(), 1u);
  EXPECT_EQ(published_.size(), 1u);

  run_tasks();
  EXPECT_EQ(read_file(exe_), body_);
  EXPECT_EQ(launched_, std::vector<fs::path>{exe_});
  EXPECT_EQ(restarts_, 1);
  EXPECT_TRUE(log_.records().empty());

  // Progress: only changes of the whole percentage are published, rising to 100.
  ASSERT_GE(published_.size(), 3u);
  EXPECT_LE(published_.size(), 102u);
  // Starts at 0, the progress of published_[0], so every later entry must be strictly higher and
  // the last must be exactly 100.
  std::optional<std::uint8_t> last = 0;
  for (std::size_t i = 1; i < published_.size(); ++i) {
    ASSERT_TRUE(published_[i] && published_[i]->progress);
    EXPECT_GT(*published_[i]->progress, *last);
    last = published_[i]->progress;
  }
  EXPECT_EQ(last, 100);
}

TEST_F(LifeCycle, AnInstallOfHeldBytesDownloadsNothing) {
  automatic_ = true;
  updater::check(handle());
  published_.clear();
  updater::install(handle());
  ASSERT_EQ(published_.size(), 1u);
  // With the bytes already held, the status is ready and installing with no progress, since there
  // is nothing to download.
  EXPECT_EQ(published_[0], status_of("0.4.0", true, true, std::nullopt));
  run_tasks();
  EXPECT_EQ(requests_for("/dl/vigilwright-0.4.0"), 1u);  // the background download only
  EXPECT_EQ(read_file(exe_), body_);
  EXPECT_EQ(launched_.size(), 1u);
}

TEST_F(LifeCycle, AFailedInstallShowsTheSentenceLogsWhyAndCanBeRetried) {
  struct Case {
    const char* name;
    std::function<void(LifeCycle&)> arrange;
    std::string log;  // the start of the warn record's message
  };
  // Each case breaks one step of an installation that was announced but not downloaded; every case
  // must end in the same published sentence and leave the old build untouched.
  const Case cases[] = {
      {"no_key_in_this_build", [](LifeCycle& t) { t.pubkey_.clear(); },
       "Update failed: This build has no update public key, so no downloaded update can be verified and none is "
       "installed."},
      {"download_missing",
       [](LifeCycle& t) {
         HttpReply gone;
         gone.status = 404;
         t.server_.reply("GET", "/dl/vigilwright-0.4.0", gone);
       },
       "Update failed: The download server answered 404 Not Found."},
      {"folder_not_writable",
       [](LifeCycle& t) {
         write_file(t.dir_ / "blocker", "a file");
         t.exe_ = t.dir_ / "blocker" / "vigilwright";
       },
       "Update failed: Could not write the update into "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    published_.clear();
    // A separate seen file per case keeps one case's announcement from suppressing the next
    // case's.
    state_ = std::make_shared<updater::UpdateState>(dir_ / c.name / "updates.json");
    publish_release("0.4.0", new_build('a'));
    const fs::path old_exe = exe_;
    // Restored because the no_key case clears it; the check below must still find the release with
    // the maker's key.
    pubkey_ = key_->configured();
    updater::check(handle());  // announce-only
    // Arranged after the check, so only the installation meets the broken step.
    c.arrange(*this);
    updater::install(handle());
    run_tasks();

    const auto records = log_.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().rfind("warning|vigilwright_lib::updater|" + c.log, 0), 0u) << records.back();
    // Not ready, because the check only announced the release and the failed install held no
    // bytes.
    EXPECT_EQ(published_.back(), status_of("0.4.0", false, false, std::nullopt, kFailed));
    EXPECT_TRUE(launched_.empty());
    EXPECT_EQ(read_file(old_exe), "\x7f" "ELF old build");

    // "Retry": the sentence goes, the installation runs again.
    updater::install(handle());
    EXPECT_EQ(published_.back(), status_of("0.4.0", false, true, 0));
    EXPECT_EQ(tasks_.size(), 1u);
    // Cleared without running, so the retry's task never installs; exe_ is put back for the next
    // case.
    tasks_.clear();
    exe_ = old_exe;
  }
}

TEST_F(LifeCycle, HeldBytesThatNoLongerVerifyFailAndStayHeld) {
  automatic_ = true;
  updater::check(handle());
  auto h = handle();
  // Only this handle's key changes; the bytes held from the background download fail verification,
  // and the status stays ready with the failure sentence.
  h.component.pubkey = SigningKey(dir_ / "keys", "stranger").configured();
  updater::install(h);
  run_tasks();
  EXPECT_EQ(published_.back(), status_of("0.4.0", true, false, std::nullopt, kFailed));
  EXPECT_EQ(read_file(exe_), "\x7f" "ELF old build");
}

// No check has run, so nothing is pending; with the state reset, neither install nor
// install_on_exit publishes or queues anything.
TEST_F(LifeCycle, NothingPendingOrNoStateMeansNoInstall) {
  updater::install(handle());
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(tasks_.empty());
  state_.reset();
  updater::install(handle());
  updater::install_on_exit(handle());
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(tasks_.empty());
}

// ---- Installation at exit -----------------------------------------------------------------------------

TEST_F(LifeCycle, AtExitOnlyADownloadedReleaseIsInstalledAndOnlyWithAutomaticUpdates) {
  automatic_ = true;
  updater::check(handle());  // downloaded and ready
  // Dismissing does not stop the installation at exit once automatic updates are on.
  state_->dismiss("0.4.0");  // dismissed or not, it is installed at exit

  automatic_ = false;
  updater::install_on_exit(handle());
  EXPECT_EQ(read_file(exe_), "\x7f" "ELF old build");
  EXPECT_TRUE(state_->status());  // left in place

  automatic_ = true;
  updater::install_on_exit(handle());
  EXPECT_EQ(read_file(exe_), body_);
  EXPECT_TRUE(launched_.empty());  // the person is quitting: no relaunch
  EXPECT_FALSE(state_->status());
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(LifeCycle, AtExitAReleaseWithoutBytesIsDroppedAndNothingIsDownloaded) {
  // Automatic updates are turned on only after the check, so the release is known but its
  // installer was never fetched; at exit it is dropped without a request.
  updater::check(handle());  // automatic updates off: found, not downloaded
  automatic_ = true;
  const auto before = server_.request_count();
  updater::install_on_exit(handle());
  EXPECT_EQ(server_.request_count(), before);
  EXPECT_FALSE(state_->status());
  EXPECT_EQ(read_file(exe_), "\x7f" "ELF old build");
}

TEST_F(LifeCycle, AFailedInstallAtExitIsLogged) {
  automatic_ = true;
  updater::check(handle());
  write_file(dir_ / "blocker", "a file");
  // The executable's folder is a file, so writing the update beside it fails and the reason is
  // logged.
  exe_ = dir_ / "blocker" / "vigilwright";
  updater::install_on_exit(handle());
  const auto records = log_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rfind("warning|vigilwright_lib::updater|Could not install the update: Could not write the update into ", 0), 0u)
      << records[0];
}

// ---- Start ----------------------------------------------------------------------------------------------

TEST_F(LifeCycle, StartRegistersTheStateFromUpdatesJsonAndTheThreadChecksAtOnce) {
  // The update thread outlives this test (it sleeps six hours after its pass), so what its hooks
  // touch is shared with it rather than owned by the fixture.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<updater::UpdateState> state;
    int refreshes = 0;
  };
  // Held by shared_ptr in each hook, so the struct stays alive for as long as the update thread
  // holds its hooks.
  auto shared = std::make_shared<Shared>();
  write_file(seen_file_, R"({"notified":"0.3.9","dismissed":"0.4.0"})");
  auto h = handle();
  h.app.refresh_ui = [shared] {
    std::lock_guard lock(shared->mutex);
    ++shared->refreshes;
    shared->changed.notify_all();
  };
  h.app.notify = [](const std::string&, const std::string&) {};
  h.app.install_updates = [] { return false; };
  h.app.update_state = [shared] {
    std::lock_guard lock(shared->mutex);
    return shared->state;
  };
  h.app.set_update_state = [shared](std::shared_ptr<updater::UpdateState> state) {
    std::lock_guard lock(shared->mutex);
    shared->state = std::move(state);
  };
  // No restart hook, and an installer whose launcher always fails, since this test never installs.
  h.app.restart = nullptr;
  h.component.installer = std::make_shared<updater::ExecutableInstaller>(dir_ / "unused", [](const fs::path&) {
    return Result<void>(fail("not in this test"));
  });

  ASSERT_TRUE(updater::start(h).ok());
  {
    std::lock_guard lock(shared->mutex);
    ASSERT_TRUE(shared->state);
    EXPECT_EQ(shared->state->seen(), (updater::Seen{"0.3.9", "0.4.0"}));
  }
  // The first pass runs at once, without waiting six hours: it finds 0.4.0 and publishes it.
  std::unique_lock lock(shared->mutex);
  // The predicate makes the wait return at once if the refresh came before the wait began, and
  // ignores spurious wake-ups; 20 seconds bounds a pass that never publishes.
  ASSERT_TRUE(shared->changed.wait_for(lock, std::chrono::seconds(20), [&] { return shared->refreshes > 0; }));
  EXPECT_EQ(shared->state->status()->version, "0.4.0");
  // The dismissed version read from the seen file at start is applied to the release the first
  // pass finds.
  EXPECT_TRUE(shared->state->status()->dismissed);
  // Announced: updates.json was written before the publish.
  EXPECT_EQ(read_file(seen_file_), R"({"notified":"0.4.0","dismissed":"0.4.0"})");
}

}  // namespace
