/*
 * Tests for the usage store: counting through record, consent tokens, clear, and the lock and save
 * pair, checked by reading usage.json back after usage::wait_for_saves. Each test runs against a
 * fixture that resets the shared store before and after, so every test starts with nothing loaded,
 * and the file lives in the config folder that home_ provides. The tests cover the file's exact
 * JSON text, which files load and which are dropped, concurrent counting, and the warnings sent to
 * usage::logger(), which CapturedLog collects through an extra ring-buffer sink.
 */
#include "usage/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

class UsageStoreTest : public ::testing::Test {
 protected:
  // The store is process-wide, so it is reset on both sides of each test; otherwise counts or a
  // loaded file from one test would leak into the next.
  UsageStoreTest() { usage::reset_for_tests(); }
  ~UsageStoreTest() override { usage::reset_for_tests(); }

  fs::path folder() const { return home_.config() / "brackenfold.vigilwright"; }
  fs::path file() const { return folder() / "usage.json"; }
  // The file once every count made so far is written.
  std::string saved() const {
    // Waiting first matters because record returns before the file is written, and a read without
    // it could see an older file.
    usage::wait_for_saves();
    return read_file(file());
  }

  test_support::ScopedHome home_;
};

TEST_F(UsageStoreTest, WithSharingOffNothingIsLoadedOrWritten) {
  usage::record(false, "hotkey");
  // With consent off, record neither loads the store nor creates the folder.
  EXPECT_FALSE(fs::exists(folder()));
  // The store was not loaded by that call: a file written now is what the first lock finds.
  write_file(file(), R"({"lastSent":"2025-03-07","counts":{"a":2}})");
  usage::record(false, "hotkey");
  // The second record(false) did not rewrite the file either; the planted text is byte for byte
  // unchanged, and the lock below loads it.
  EXPECT_EQ(saved(), R"({"lastSent":"2025-03-07","counts":{"a":2}})");
  EXPECT_EQ(usage::lock()->counts.at("a"), 2u);
}

TEST_F(UsageStoreTest, FirstCountCreatesTheFolderAndFile) {
  usage::record(true, "hotkey");
  EXPECT_EQ(saved(), R"({"lastSent":null,"counts":{"hotkey":1}})");
  usage::record(true, "hotkey");
  EXPECT_EQ(saved(), R"({"lastSent":null,"counts":{"hotkey":2}})");
}

// Keys come out in byte order. "Zeta" sorts first because 'Z' (0x5A) is below every lowercase
// letter, "hot" precedes "hotkey" as its prefix, and "\xC3\xA9" sorts last because 0xC3 is above
// all ASCII.
TEST_F(UsageStoreTest, CountersAreWrittenInByteOrder) {
  for (const char* key : {"turned_on", "length_15m_or_less", "hotkey", "extended", "cli_command", "Zeta", "\xC3\xA9", "hot"})
    usage::record(true, key);
  EXPECT_EQ(saved(),
            "{\"lastSent\":null,\"counts\":{\"Zeta\":1,\"cli_command\":1,\"extended\":1,\"hot\":1,\"hotkey\":1,"
            "\"length_15m_or_less\":1,\"turned_on\":1,\"\xC3\xA9\":1}}");
}

struct LoadCase {
  std::string name;
  std::string file;
  std::string after_hotkey;  // the file after one more "hotkey"
};

TEST_F(UsageStoreTest, LoadingThenCounting) {
  const std::string fresh = R"({"lastSent":null,"counts":{"hotkey":1}})";
  // Missing keys default and unknown keys are ignored. A repeated counter keeps the last value
  // (a:5), but a repeated top-level key rejects the whole file. Counts must be whole numbers from
  // 0 to 4294967295. A rejected file starts a fresh store. At 4294967295 one more "hotkey" leaves
  // the count there rather than wrapping to 0.
  const LoadCase cases[] = {
      {"counts only", R"({"counts":{"hotkey":3}})", R"({"lastSent":null,"counts":{"hotkey":4}})"},
      {"lastSent only", R"({"lastSent":"2025-03-07"})", R"({"lastSent":"2025-03-07","counts":{"hotkey":1}})"},
      {"empty object", "{}", fresh},
      {"extra keys", R"({"version":2,"lastSent":"x","counts":{"a":1},"more":[null]})",
       R"({"lastSent":"x","counts":{"a":1,"hotkey":1}})"},
      {"repeated counter", R"({"counts":{"a":1,"a":5}})", R"({"lastSent":null,"counts":{"a":5,"hotkey":1}})"},
      {"trailing white space", "{\"counts\":{\"a\":1}}\n\t ", R"({"lastSent":null,"counts":{"a":1,"hotkey":1}})"},
      {"largest count", R"({"counts":{"hotkey":4294967295}})", R"({"lastSent":null,"counts":{"hotkey":4294967295}})"},
      {"negative count", R"({"counts":{"a":-1}})", fresh},
      {"fractional count", R"({"counts":{"a":1.5}})", fresh},
      {"count too large", R"({"counts":{"a":4294967296}})", fresh},
      {"count as text", R"({"counts":{"a":"1"}})", fresh},
      {"count null", R"({"counts":{"a":null}})", fresh},
      {"counts null", R"({"counts":null})", fresh},
      {"lastSent number", R"({"lastSent":20250307})", fresh},
      {"repeated lastSent", R"({"lastSent":null,"lastSent":null,"counts":{"a":1}})", fresh},
      {"repeated counts", R"({"counts":{},"counts":{"a":1}})", fresh},
      {"not JSON", "hotkey=3", fresh},
      {"byte-order mark", "\xEF\xBB\xBF{\"counts\":{\"a\":1}}", fresh},
      {"trailing text", R"({"counts":{"a":1}} x)", fresh},
      {"empty file", "", fresh},
      {"an array", "[]", fresh},
  };
  for (const auto& c : cases) {
    // Each case must load its own planted file, so the store is unloaded again first.
    usage::reset_for_tests();
    write_file(file(), c.file);
    usage::record(true, "hotkey");
    EXPECT_EQ(saved(), c.after_hotkey) << c.name;
  }
}

TEST_F(UsageStoreTest, ClearKeepsTheDate) {
  write_file(file(), R"({"lastSent":"2025-03-07","counts":{"a":1,"b":2}})");
  // The store was never loaded, so clear reads the file first, which is how lastSent survives.
  usage::clear();
  EXPECT_EQ(saved(), R"({"lastSent":"2025-03-07","counts":{}})");
  EXPECT_EQ(usage::Store{}.to_json(), R"({"lastSent":null,"counts":{}})");
  // 29 bytes: {"lastSent":null,"counts":{}} counted character by character.
  EXPECT_EQ(usage::Store{}.to_json().size(), 29u);
}

TEST_F(UsageStoreTest, ACountCarriedPastAClearIsDropped) {
  // The setting read (on) before sharing was turned off and the counters cleared: the late count
  // must not land in the emptied store.
  const usage::Consent before_clear = usage::consent(true);
  usage::record(before_clear, "turned_on");
  EXPECT_EQ(saved(), R"({"lastSent":null,"counts":{"turned_on":1}})");
  usage::clear();
  // The token from before the clear no longer counts, even though it said sharing was on.
  usage::record(before_clear, "length_forever");
  EXPECT_EQ(saved(), R"({"lastSent":null,"counts":{}})");

  // Read after the clear (sharing on again): counted; read with sharing off: nothing, not even a load.
  usage::record(usage::consent(true), "extended");
  EXPECT_EQ(saved(), R"({"lastSent":null,"counts":{"extended":1}})");
  usage::reset_for_tests();
  // Removing the file makes any write by the next call visible.
  fs::remove(file());
  usage::record(usage::consent(false), "extended");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(UsageStoreTest, ThePingsWayThroughLockAndSave) {
  usage::record(true, "hotkey");
  usage::record(true, "hotkey");
  usage::record(true, "extended");
  {
    usage::Guard store = usage::lock();
    // Sending is imitated: a copy of the counts is taken, then those amounts are taken off, all
    // while the guard is held.
    std::map<std::string, std::uint32_t> sent = store->counts;
    for (const auto& [key, count] : sent) {
      auto& left = store->counts[key];
      // The subtraction stops at 0 rather than wrapping, and zero entries are erased so they are
      // not written as :0.
      left = left > count ? left - count : 0;
      if (left == 0) store->counts.erase(key);
    }
    store->last_sent = "2025-03-08";
    // save is given the guard, so the snapshot it writes is the state set just above.
    usage::save(store);
  }
  EXPECT_EQ(saved(), R"({"lastSent":"2025-03-08","counts":{}})");
  // The quote and backslash in the key come out escaped in the file.
  usage::record(true, "a\"b\\");
  EXPECT_EQ(saved(), R"({"lastSent":"2025-03-08","counts":{"a\"b\\":1}})");
}

TEST_F(UsageStoreTest, ConcurrentCountsAreAllKept) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 25; ++i) usage::record(true, "popover_opened");
    });
  for (auto& thread : threads) thread.join();
  // 4 threads times 25 counts gives 100, so no increment was lost.
  EXPECT_EQ(saved(), R"({"lastSent":null,"counts":{"popover_opened":100}})");
}

// The file is written without the lock, one thread at a time: whatever the threads do meanwhile,
// the last write holds the latest store, never an older copy that a slower write put back.
TEST_F(UsageStoreTest, TheFileEndsWithTheLatestStoreWhateverRacesIt) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        // Thread 0 clears at i = 9, 19, …, 49. Thread 1 sets the date from "2025-03-10" (i = 9,
        // i/10 = 0) to "2025-03-14" (i = 49).
        if (t == 0 && i % 10 == 9) {
          usage::clear();
        } else if (t == 1 && i % 10 == 9) {
          usage::Guard store = usage::lock();
          store->last_sent = "2025-03-" + std::to_string(10 + i / 10);
          usage::save(store);
        } else {
          usage::record(true, t % 2 == 0 ? "hotkey" : "extended");
        }
      }
    });
  for (auto& thread : threads) thread.join();
  const std::string kept = usage::lock()->to_json();
  // The in-memory store after all threads finish must match what ends up on disk.
  EXPECT_EQ(saved(), kept);
  usage::reset_for_tests();
  // Reloading from disk after a reset gives the same JSON.
  EXPECT_EQ(usage::lock()->to_json(), kept);  // and it reads back as the same store
}

// Captures the usage logger's records at debug level for the life of the object.
class CapturedLog {
 public:
  // The ring holds only the last 16 records.
  CapturedLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16)), logger_(usage::logger()) {
    old_level_ = logger_->level();
    // The sink goes on the end, so the destructor's pop_back removes this one, as long as nothing
    // else is appended in between.
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::debug);
  }
  ~CapturedLog() {
    logger_->sinks().pop_back();
    logger_->set_level(old_level_);
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    // Only each record's message text is kept, without level or logger name.
    for (const auto& record : sink_->last_raw()) out.emplace_back(record.payload.begin(), record.payload.end());
    return out;
  }
  std::string name() const { return logger_->name(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum old_level_;
};

TEST_F(UsageStoreTest, AFolderThatCannotBeMadeIsLoggedAndCountingGoesOn) {
  write_file(home_.root() / "blocker", "a file where a folder should be");
  // XDG_CONFIG_HOME now names a regular file, so the folder beneath it cannot be made and every
  // path under it fails with "Not a directory".
  test_support::ScopedEnv config("XDG_CONFIG_HOME", (home_.root() / "blocker").c_str());
  CapturedLog log;
  EXPECT_EQ(log.name(), "vigilwright_lib::usage");
  usage::record(true, "hotkey");
  usage::record(true, "hotkey");
  // Counting in memory goes on despite the failed load and save.
  EXPECT_EQ(usage::lock()->counts.at("hotkey"), 2u);
  usage::wait_for_saves();
  // Once, not at every count.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Could not read the usage counts: " + (home_.root() / "blocker").string() +
                                          "/brackenfold.vigilwright/usage.json: Not a directory. Counting starts "
                                          "again from zero.",
                                      "Could not save usage counts: Not a directory"}));
}

TEST_F(UsageStoreTest, AFileThatCannotBeReplacedIsLoggedAndLeavesNoTemporaryFile) {
  fs::create_directories(file());  // a folder in the file's place
  (void)usage::lock();             // loaded (and that logged) before the capture
  CapturedLog log;
  usage::record(true, "hotkey");
  usage::wait_for_saves();
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Could not save usage counts: Is a directory"}));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder())) ++entries;
  // Only the folder standing in for usage.json remains, with no temporary file left by the failed
  // save.
  EXPECT_EQ(entries, 1u);
  fs::remove(file());
  // The first count was kept in memory, so this save writes 2.
  usage::record(true, "hotkey");  // the next save writes everything counted so far
  EXPECT_EQ(saved(), R"({"lastSent":null,"counts":{"hotkey":2}})");
  // A failure after a save that worked is news again.
  fs::remove(file());
  fs::create_directories(file());
  usage::record(true, "hotkey");
  usage::wait_for_saves();
  // The repeated failure is logged again because a successful save came in between.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Could not save usage counts: Is a directory",
                                                      "Could not save usage counts: Is a directory"}));
}

// The program logs at Info: what goes wrong with usage.json reaches its log, with the reason.
TEST_F(UsageStoreTest, ProblemsAreLoggedAtTheProgramsLevel) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string message;
  };
  // One case plants a folder, one a FIFO, and one a counts value of the wrong type; each needs its
  // own reason in the message.
  const Case cases[] = {
      {"a folder", [&] { fs::create_directories(file()); },
       "Could not read the usage counts: " + file().string() +
           " is a folder, not a regular file. Counting starts again from zero."},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); },
       "Could not read the usage counts: " + file().string() +
           " is a FIFO, not a regular file. Counting starts again from zero."},
      {"not a store", [&] { write_file(file(), R"({"counts":[]})"); },
       "Could not read the usage counts: " + file().string() +
           ": invalid type: sequence, expected a map. Counting starts again from zero."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    usage::reset_for_tests();
    // The folder is rebuilt empty so one case's plant cannot affect the next.
    fs::remove_all(folder());
    fs::create_directories(folder());
    c.plant();
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4);
    auto logger = usage::logger();
    logger->sinks().push_back(sink);
    const auto level = logger->level();
    // Setting the logger to info makes sure the warnings pass at the level the program runs at.
    logger->set_level(spdlog::level::info);
    usage::record(true, "hotkey");
    usage::wait_for_saves();
    logger->sinks().pop_back();
    logger->set_level(level);
    std::vector<std::string> seen;
    for (const auto& record : sink->last_raw()) {
      // Every captured record must be a warning, not just the first.
      EXPECT_EQ(record.level, spdlog::level::warn);
      seen.emplace_back(record.payload.begin(), record.payload.end());
    }
    ASSERT_FALSE(seen.empty());
    // Only the first message, the load failure, is compared; any later save message is not
    // checked.
    EXPECT_EQ(seen[0], c.message);
  }
}

}  // namespace
