#include "usage/store.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "files/data_dir.h"

namespace fs = std::filesystem;

namespace usage {

namespace {

constexpr const char* kLoggerName = "vigilwright_lib::usage";

struct State {
  std::mutex mutex;
  std::optional<Store> store;  // absent until the first lock()
};

State& state() {
  static State instance;
  return instance;
}

fs::path usage_path() { return files::data_dir() / "usage.json"; }

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

Store load() {
  auto bytes = read_whole_file(usage_path());
  if (!bytes) return Store{};
  auto value = json::parse(*bytes);
  if (!value) return Store{};
  auto store = Store::read(*value);
  if (!store) return Store{};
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

std::shared_ptr<spdlog::logger> logger() {
  static std::mutex creating;
  std::lock_guard<std::mutex> held(creating);
  // A logger the program registered under this name wins; it is looked up each time, so one set up
  // after our first record is still found.
  if (auto existing = spdlog::get(kLoggerName)) return existing;
  // Otherwise share the program's sinks; the registry gives it the program's level (Info, so the
  // debug records below are normally dropped).
  auto fallback = spdlog::default_logger();
  auto created = fallback ? std::make_shared<spdlog::logger>(kLoggerName, fallback->sinks().begin(), fallback->sinks().end())
                          : std::make_shared<spdlog::logger>(kLoggerName);
  try {
    spdlog::initialize_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    if (auto existing = spdlog::get(kLoggerName)) return existing;
  }
  return created;
}

Guard lock() {
  State& s = state();
  std::unique_lock<std::mutex> held(s.mutex);
  if (!s.store) s.store = load();
  return Guard(std::move(held), *s.store);
}

void save(const Store& store) {
  fs::path path = usage_path();
  std::error_code error = files::create_folders(path.parent_path());
  // Written whole to a new file and renamed over the old one, so a failed write cannot truncate
  // the counts already there.
  if (!error) error = files::write_file_atomically(path, store.to_json());
  if (error) logger()->debug("Could not save usage counts: {}", error.message());
}

void record(bool share_usage, std::string_view key) {
  if (!share_usage) return;
  Guard store = lock();
  std::uint32_t& count = store->counts[std::string(key)];
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  save(*store);
}

void clear() {
  Guard store = lock();
  store->counts.clear();
  save(*store);
}

void reset_for_tests() {
  State& s = state();
  std::lock_guard<std::mutex> held(s.mutex);
  s.store.reset();
}

}  // namespace usage
