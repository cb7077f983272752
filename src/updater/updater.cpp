/*
 * Keeps the updater's shared state and its stored record of which versions were notified and
 * dismissed. Seen is written to updates.json as a JSON object. An array of the form [notified,
 * dismissed] is read as well, and any unreadable file gives an empty Seen. UpdateState guards the
 * pending release, its downloaded bytes, the installing flag, progress and error with one mutex.
 * check records releases and stores downloads, install moves the state into and out of installing,
 * and status turns it into what the page shows.
 */
#include "updater/updater.h"

#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/module_logger.h"
#include "files/data_dir.h"
#include "files/read_file.h"
#include "json/json.h"

namespace fs = std::filesystem;

namespace updater {
namespace {

constexpr const char* LOG_TARGET = "vigilwright_lib::updater";

std::shared_ptr<spdlog::logger> logger() { return module_logger(LOG_TARGET); }

// A string or null; anything else is refused.
Result<std::optional<std::string>> read_optional_text(const json::Value& value) {
  // Null becomes an empty optional, so a stored null clears the field.
  if (value.is_null()) return std::optional<std::string>{};
  if (value.is_string()) return std::optional<std::string>{value.as_string()};
  return fail(json::invalid_type(value, "a string"));
}

// The next code point of UTF-8 text (the JSON reader and the release manifest give valid UTF-8; a
// stray byte is taken as itself, which is never white space beyond ASCII).
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  int length = 1;
  char32_t point = byte;
  // The lead byte gives the sequence length and its payload bits; for example C2 A0 gives 0x02,
  // then (0x02 << 6) | 0x20 = 0xA0.
  if (byte >= 0xF0) {
    length = 4;
    point = byte & 0x07;
  } else if (byte >= 0xE0) {
    length = 3;
    point = byte & 0x0F;
  } else if (byte >= 0xC0) {
    length = 2;
    point = byte & 0x1F;
  }
  // A lone continuation byte, an ASCII byte or a sequence cut off by the end of the text is
  // returned as its own value and advances one byte.
  if (length == 1 || at + length > text.size()) {
    ++at;
    return byte;
  }
  for (int i = 1; i < length; ++i) point = (point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  at += length;
  return point;
}

bool is_white_space(char32_t c) {
  // Covers ASCII control white space, the space and the Unicode white-space code points, so notes
  // made only of spaces or no-break spaces count as empty.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string write_seen(const Seen& seen) {
  json::Writer out;
  out.begin_object();
  out.key("notified").optional_string(seen.notified);
  out.key("dismissed").optional_string(seen.dismissed);
  out.end_object();
  return std::move(out).text();
}

Seen parse_seen(std::string_view text) {
  auto value = json::parse(text);
  // Any parse error yields an empty Seen, so a damaged file means every version is treated as not
  // yet notified or dismissed.
  if (!value) return {};
  Seen seen;
  if (value->is_array()) {
    const auto& items = value->as_array();
    // The array form holds notified, then dismissed; more than two items or a value that is
    // neither string nor null discards both.
    if (items.size() > 2) return {};
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto field = read_optional_text(items[i]);
      if (!field) return {};
      (i == 0 ? seen.notified : seen.dismissed) = std::move(*field);
    }
    return seen;
  }
  json::Fields fields;
  fields
      .on("notified",
          [&](const json::Value& v) -> Result<void> {
            auto field = read_optional_text(v);
            if (!field) return field.failure();
            seen.notified = std::move(*field);
            return success();
          })
      .on("dismissed", [&](const json::Value& v) -> Result<void> {
        auto field = read_optional_text(v);
        if (!field) return field.failure();
        seen.dismissed = std::move(*field);
        return success();
      });
  if (!fields.read(*value, "struct Seen")) return {};
  return seen;
}

Seen load_seen(const fs::path& file) {
  // Only a regular file, bounded: a FIFO or a device in its place must not hang the check.
  auto text = files::read_regular_file(file, files::max_data_file_bytes);
  if (!text) return {};
  return parse_seen(*text);
}

Result<void> store_seen(const fs::path& file, const Seen& seen) {
  const auto failed = [](const std::string& why) { return fail(fmt::format("Could not save update state: {}", why)); };
  if (file.has_parent_path()) {
    // The data folder is created private, like every writer of the program creates it.
    if (std::error_code ec = files::create_folders(file.parent_path())) return failed(ec.message());
  }
  // The program's one atomic writer, as for every other file of the data folder: a new private
  // temporary beside it (never opened through a link) renamed over the old file, and named so that
  // the start-up's clean-up removes what a run killed mid-write left.
  if (std::error_code ec = files::write_file_atomically(file, write_seen(seen))) return failed(ec.message());
  return success();
}

void save_seen(const fs::path& file, const Seen& seen) {
  auto saved = store_seen(file, seen);
  // A failed save is logged at debug level and otherwise ignored; the in-memory state keeps the
  // new value.
  if (!saved) logger()->debug("{}", saved.error());
}

fs::path seen_file() { return files::data_dir() / "updates.json"; }

bool has_visible_text(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (!is_white_space(next_code_point(text, at))) return true;
  }
  return false;
}

// ---- UpdateState ---------------------------------------------------------------------------------

UpdateState::UpdateState(fs::path file, Seen seen) : file_(std::move(file)), seen_(std::move(seen)) {}

UpdateState::UpdateState(fs::path file) : file_(std::move(file)), seen_(load_seen(file_)) {}

std::optional<controller::UpdateStatus> UpdateState::status() const {
  std::lock_guard lock(mutex_);
  if (!pending_) return std::nullopt;
  const Release& release = pending_->release;
  controller::UpdateStatus out;
  out.version = release.version;
  // Notes made only of white space are left out, so the page shows none.
  if (release.notes && has_visible_text(*release.notes)) out.notes = release.notes;
  // Dismissal is per version text, so a newer release shows again after an older one was
  // dismissed.
  out.dismissed = seen_.dismissed.has_value() && *seen_.dismissed == release.version;
  out.ready = pending_->bytes != nullptr;
  out.installing = installing_;
  out.progress = progress_;
  out.error = error_;
  return out;
}

void UpdateState::dismiss(std::string version) {
  std::lock_guard lock(mutex_);
  seen_.dismissed = std::move(version);
  save_seen(file_, seen_);
}

bool UpdateState::set_progress(std::uint8_t percent) {
  std::lock_guard lock(mutex_);
  const bool changed = progress_ != percent;
  progress_ = percent;
  return changed;
}

ReleaseRecorded UpdateState::record_release(const Release& found, bool automatic_updates) {
  std::lock_guard lock(mutex_);
  // The same version text keeps the old object, its bytes and its error; a different one starts
  // fresh with no bytes.
  if (!pending_ || pending_->release.version != found.version) {
    pending_ = PendingUpdate{found, nullptr};
    error_.reset();
  }
  ReleaseRecorded next;
  if (automatic_updates) {
    // With automatic updates on, a download is asked for only when no bytes are held and no
    // installation is running, and nothing is notified.
    next.download = !installing_ && !pending_->bytes;
  } else if (seen_.notified != found.version) {
    seen_.notified = found.version;
    save_seen(file_, seen_);
    next.notify = true;
  }
  return next;
}

bool UpdateState::store_download(std::string_view version, Bytes bytes) {
  std::lock_guard lock(mutex_);
  // Bytes for a version that is no longer pending are refused, and false is returned.
  if (!pending_ || pending_->release.version != version) return false;
  pending_->bytes = std::move(bytes);
  return true;
}

std::optional<InstallJob> UpdateState::begin_install() {
  std::lock_guard lock(mutex_);
  if (!pending_ || installing_) return std::nullopt;
  InstallJob job{pending_->release, pending_->bytes};
  installing_ = true;
  error_.reset();
  // With bytes held there is no download to show, so progress is none; otherwise it starts at 0
  // for install_task's download.
  if (job.bytes)
    progress_.reset();
  else
    progress_ = 0;
  return job;
}

void UpdateState::fail_install() {
  std::lock_guard lock(mutex_);
  installing_ = false;
  progress_.reset();
  error_ = kInstallFailedText;
}

std::optional<PendingUpdate> UpdateState::take_pending() {
  std::lock_guard lock(mutex_);
  // Moving from an optional leaves it engaged, so the reset is needed for status to show none
  // afterwards.
  std::optional<PendingUpdate> out = std::move(pending_);
  pending_.reset();
  return out;
}

Seen UpdateState::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::optional<controller::UpdateStatus> status(const UpdateState* state) {
  if (state == nullptr) return std::nullopt;
  return state->status();
}

}  // namespace updater
