#include "usage/store.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/module_logger.h"
#include "files/data_dir.h"
#include "files/read_file.h"

namespace fs = std::filesystem;

namespace usage {

namespace {

constexpr const char* kLoggerName = "vigilwright_lib::usage";

struct State {
  std::mutex mutex;
  std::optional<Store> store;  // absent until the first lock()
  // The file is written by one thread of the store's own, with the mutex released for the write. A
  // change only sets `unsaved` and wakes it; it lets the changes of a moment gather (a build's burst
  // of wrapped commands counts hundreds in a second) and then writes the latest store once.
  bool unsaved = false;
  bool saving = false;       // the writer is writing now
  int flushes = 0;           // callers of wait_for_saves waiting: the writer writes at once
  bool writer_started = false;
  std::condition_variable wake;   // the writer's: a change, or a caller waiting for the file
  std::condition_variable saved;  // notified whenever the writer has nothing left to write
  // The last save failure logged, so that a file that cannot be written is not logged at every
  // count; cleared by a save that works. Only the writing thread touches it.
  std::string logged_failure;
  // Raised by every clear(), under the mutex; read without it by consent().
  std::atomic<std::uint64_t> clears{0};
};

// How long the writer lets changes gather before it writes them. What a crash may cost is the
// counts of this moment; an orderly end waits for the file (wait_for_saves).
constexpr std::chrono::seconds kGather{1};

State& state() {
  // Never destroyed: the writer thread waits on it until the process ends.
  static State* instance = new State;
  return *instance;
}

fs::path usage_path() { return files::data_dir() / "usage.json"; }

// The counts start again from nothing, and the next count replaces the file: say why.
Store unusable(const std::string& why) {
  logger()->warn("Could not read the usage counts: {}. Counting starts again from zero.", why);
  return Store{};
}

Store load() {
  const fs::path path = usage_path();
  // A FIFO or a device planted in place of the file must not hang the program or fill its memory.
  auto bytes = files::read_regular_file(path, files::max_data_file_bytes);
  if (!bytes) {
    if (bytes.error().kind == files::ReadError::Kind::Missing) return Store{};
    return unusable(bytes.error().message);
  }
  auto value = json::parse(*bytes);
  if (!value) return unusable(fmt::format("{}: {}", path.string(), value.error()));
  auto store = Store::read(*value);
  if (!store) return unusable(fmt::format("{}: {}", path.string(), store.error()));
  return std::move(*store);
}

}  // namespace

Result<Store> Store::read(const json::Value& value) {
  Store store;
  json::Fields fields;
  fields
      .on("lastSent",
          [&](const json::Value& v) -> Result<void> {
            if (v.is_null()) {
              store.last_sent.reset();
              return {};
            }
            auto text = json::read_string(v);
            if (!text) return text.failure();
            store.last_sent = std::move(*text);
            return {};
          })
      .on("counts", [&](const json::Value& v) -> Result<void> {
        if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
        std::map<std::string, std::uint32_t> counts;
        for (const json::Member& pair : v.as_object()) {
          auto count = json::read_u32(pair.value);
          if (!count) return count.failure();
          counts.insert_or_assign(pair.key, *count);  // a repeated counter keeps its last value
        }
        store.counts = std::move(counts);
        return {};
      });
  if (auto read = fields.read(value, "struct Store"); !read) return read.failure();
  return store;
}

std::string Store::to_json() const {
  json::Writer writer;
  writer.begin_object().key("lastSent").optional_string(last_sent).key("counts").begin_object();
  for (const auto& [key, count] : counts) writer.key(key).number(count);
  writer.end_object().end_object();
  return std::move(writer).text();
}

std::shared_ptr<spdlog::logger> logger() { return module_logger(kLoggerName); }

Guard lock() {
  State& s = state();
  std::unique_lock<std::mutex> held(s.mutex);
  if (!s.store) s.store = load();
  return Guard(std::move(held), *s.store);
}

namespace {

void write_usage_file(const std::string& text) {
  fs::path path = usage_path();
  // Written whole to a new file and renamed over the old one, so a failed write cannot truncate
  // the counts already there. Not flushed to disk: the file is rewritten on every counted use, and
  // what a power cut may cost is the latest few counts, never a half-written file. The folder is
  // made only when the write finds it missing, so the common save is one write and one rename.
  std::error_code error = files::write_file_atomically(path, text, 0600, files::Durability::Unsynced);
  if (error == std::errc::no_such_file_or_directory) {
    error = files::create_folders(path.parent_path());
    if (!error) error = files::write_file_atomically(path, text, 0600, files::Durability::Unsynced);
  }
  std::string& logged = state().logged_failure;
  if (!error) {
    logged.clear();
    return;
  }
  if (error.message() == logged) return;
  logged = error.message();
  logger()->warn("Could not save usage counts: {}", logged);
}

}  // namespace

namespace {

// Writes what is unsaved, the mutex held by `held` and released for the write itself.
void write_unsaved(State& s, std::unique_lock<std::mutex>& held) {
  s.unsaved = false;
  s.saving = true;
  const std::string text = s.store->to_json();
  held.unlock();
  write_usage_file(text);
  held.lock();
  s.saving = false;
}

void writer() {
  State& s = state();
  std::unique_lock<std::mutex> held(s.mutex);
  for (;;) {
    s.wake.wait(held, [&] { return s.unsaved; });
    // The changes of the next moment are written with this one, unless someone waits for the file.
    s.wake.wait_for(held, kGather, [&] { return s.flushes > 0; });
    // The file always ends up holding the latest store: every change after the copy sets
    // `unsaved` again, and the loop writes once more.
    write_unsaved(s, held);
    if (!s.unsaved) s.saved.notify_all();
  }
}

}  // namespace

void save(Guard& store) {
  State& s = state();
  s.unsaved = true;
  if (s.writer_started) {
    s.wake.notify_one();
    return;
  }
  // Without the writer, the caller that is writing writes this change too, before it stops.
  if (s.saving) return;
  try {
    std::thread(writer).detach();
    s.writer_started = true;
    return;
  } catch (const std::system_error&) {
    // No thread for the writer: the change is written now, by its caller, as it can.
  }
  while (s.unsaved) write_unsaved(s, store.held_);
  s.saved.notify_all();
}

namespace {

void count_and_save(Guard& store, std::string_view key) {
  std::uint32_t& count = store->counts[std::string(key)];
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  save(store);
}

}  // namespace

void record(bool share_usage, std::string_view key) {
  if (!share_usage) return;
  Guard store = lock();
  count_and_save(store, key);
}

Consent consent(bool share_usage) { return {share_usage, state().clears.load(std::memory_order_acquire)}; }

void record(const Consent& consent, std::string_view key) {
  if (!consent.share_usage) return;
  Guard store = lock();
  if (state().clears.load(std::memory_order_relaxed) != consent.clears) return;  // sharing went off since
  count_and_save(store, key);
}

void clear() {
  Guard store = lock();
  state().clears.fetch_add(1, std::memory_order_release);
  store->counts.clear();
  save(store);
}

namespace {

// Has the writer write what is unsaved at once and returns once nothing is unsaved or being written.
void flush(State& s, std::unique_lock<std::mutex>& held) {
  ++s.flushes;
  s.wake.notify_one();
  s.saved.wait(held, [&] { return !s.unsaved && !s.saving; });
  --s.flushes;
}

}  // namespace

void wait_for_saves() {
  State& s = state();
  std::unique_lock<std::mutex> held(s.mutex);
  flush(s, held);
}

void reset_for_tests() {
  State& s = state();
  std::unique_lock<std::mutex> held(s.mutex);
  // What was counted (by a control client's thread after its reply, say) is written before the
  // next test changes the data folder.
  flush(s, held);
  s.store.reset();
  s.logged_failure.clear();
}

}  // namespace usage
