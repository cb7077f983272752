// The usage counters: how often features were used, waiting in usage.json until the daily ping
// sends them.
//
// One store per process, loaded from the data folder on first use and kept in memory behind one
// lock. Callers decide what to count and pass in whether sharing is on. Lock order: the
// Controller's lock may be held while taking this one, never the other way round.
//
// The file is written by a thread of the store's own, without the lock: a change returns at once,
// and the writer lets the changes of a moment (a second) gather before it writes the latest store,
// so that a burst of counts (a build's hundreds of wrapped commands) costs one write, not one each.
// Counting never waits for the disk, the file always ends with the latest counts, and
// wait_for_saves, which the application calls before it ends, has them written at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "json/json.h"

namespace spdlog {
class logger;
}

namespace usage {

// The record of usage.json: {"lastSent":null,"counts":{}}.
struct Store {
  std::optional<std::string> last_sent;           // lastSent: the local date of the last ping, e.g. "2025-03-07"
  std::map<std::string, std::uint32_t> counts;    // counter key -> uses not yet sent, ordered by bytes

  bool operator==(const Store&) const = default;

  // An object with "lastSent" (null or a string) and "counts" (an object of 0..4294967295, a
  // repeated counter keeping its last value); other keys skipped, a repeated top key fails.
  static Result<Store> read(const json::Value& value);
  // Compact, both keys always, no line break at the end.
  std::string to_json() const;
};

// The locked store; the lock is released when the guard goes away.
class Guard {
 public:
  Store& operator*() const { return *store_; }
  Store* operator->() const { return store_; }

 private:
  friend Guard lock();
  friend void save(Guard& store);
  Guard(std::unique_lock<std::mutex> held, Store& store) : held_(std::move(held)), store_(&store) {}

  std::unique_lock<std::mutex> held_;
  Store* store_;
};

// Takes the process-wide lock, loading the store from usage.json on first use (an empty store when
// the file is missing, unreadable or not a valid store; the last two are logged as a warning with
// the reason). Never fails.
Guard lock();

// Has the store written to usage.json in the data folder, creating the folder when it is missing:
// returns at once, and the writer writes it within a moment (wait_for_saves: at once). A failure is
// only logged, as a warning: "Could not save usage counts: {}", once until a save works again.
void save(Guard& store);

// With `share_usage` on, adds one to the counter (stopping at 4294967295) and saves; with it off,
// does nothing at all (the store is not even loaded).
void record(bool share_usage, std::string_view key);

// The sharing setting as a caller read it, and how many clears had happened by then. Callers that
// read the setting under the Controller lock but count only after releasing it (so that no file is
// written while the session is locked) carry this across: a clear that came in between (sharing
// turned off) wins, and the late count is dropped instead of landing in the emptied store.
struct Consent {
  bool share_usage = false;
  std::uint64_t clears = 0;
};
// Read it together with the setting, under the same lock. Takes no lock of its own.
Consent consent(bool share_usage);
// As record(bool, key), and nothing when the store was cleared after `consent` was taken.
void record(const Consent& consent, std::string_view key);

// Drops every counter, keeps lastSent, and saves.
void clear();

// Has every change made before the call written at once and returns once it is on disk (or its
// write failed and was logged).
void wait_for_saves();

// The module's logger, target "vigilwright_lib::usage"; it writes to the program's sinks.
std::shared_ptr<spdlog::logger> logger();

// For tests only: forgets the loaded store, so that the next lock() loads the file again.
void reset_for_tests();

}  // namespace usage
