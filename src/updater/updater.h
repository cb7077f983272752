// What the tray application knows about an available update, and the small record of it that
// outlives a restart.
//
// `UpdateState` is one object per tray application, behind a mutex of its own. That mutex is a
// leaf: while it is held no other lock is taken, nothing is published and no notification is shown;
// the one piece of I/O done under it is the write of updates.json, so the file's writes happen in
// the order of the in-memory changes. Every operation that changes the state tells its caller what
// follows (publish, notify, download), and the caller does that after the call has returned.
//
// `Seen` is what is persisted: the version last announced with a notification and the version the
// person dismissed. It lives in updates.json as {"notified":...,"dismissed":...}, compact.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "controller/status.h"
#include "updater/download_file.h"

namespace updater {

// The persisted record of updates.json.
struct Seen {
  std::optional<std::string> notified;   // the version whose "is available" notification was shown
  std::optional<std::string> dismissed;  // the version the person dismissed in the page
  bool operator==(const Seen&) const = default;
};

// updates.json's content: {"notified":S,"dismissed":S}, each a string or null, no white space and no
// line end.
std::string write_seen(const Seen& seen);

// Reads updates.json's content. Accepted: an object whose "notified" and "dismissed" keys hold a
// string or null (a missing key gives none, other keys are skipped whatever they hold), or an array
// of at most two such elements read in that order. Anything else, a key given twice or a value of
// another type included, gives a Seen with both fields none.
Seen parse_seen(std::string_view text);

// Reads the file; any failure to read it, or content that parse_seen refuses, gives an empty Seen.
// Nothing is logged and the file is not rewritten.
Seen load_seen(const std::filesystem::path& file);

// Writes the record as the whole content of `file`, creating its folder with every missing parent,
// through files::write_file_atomically (a failed write never leaves a half-written file; a new file
// is readable by this user only). The error is the sentence "Could not save update state: {}"
// with the system's error text.
Result<void> store_seen(const std::filesystem::path& file, const Seen& seen);

// store_seen whose failure is only logged (debug, target vigilwright_lib::updater).
void save_seen(const std::filesystem::path& file, const Seen& seen);

// updates.json in the per-user data folder.
std::filesystem::path seen_file();

// The installer, downloaded and with its signature verified, in its file without a name (never in
// memory: it may wait for hours). Shared by the state and an installation that copied it; null: none.
using Bytes = std::shared_ptr<const DownloadFile>;

// The release that the update check found. The program itself reads only the version (which
// identifies a release everywhere, compared only as text, byte for byte) and the notes; the rest is
// what a download and an installation need, handed back to them unchanged.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;        // where the installer is downloaded from
  std::string signature;  // the installer's minisign signature, as the release manifest gives it
  bool operator==(const Release&) const = default;
};

struct PendingUpdate {
  Release release;
  Bytes bytes;  // present: ready to install without a download
};

// What the caller of UpdateState::record_release does after the call.
struct ReleaseRecorded {
  bool notify = false;    // announce the version ("Vigilwright {} is available")
  bool download = false;  // fetch the installer in the background
};

// What an installation works on: copies taken when it was requested.
struct InstallJob {
  Release release;
  Bytes bytes;
};

// The one sentence a person sees after a failed installation.
inline constexpr const char* kInstallFailedText =
    "Could not install the update. Check your connection and try again.";

// True when the text holds at least one character that is not Unicode white space (White_Space).
bool has_visible_text(std::string_view text);

class UpdateState {
 public:
  // A state with nothing pending and `seen` as loaded; `file` is where `seen` is saved.
  UpdateState(std::filesystem::path file, Seen seen);
  // Loads `seen` from `file` (see load_seen).
  explicit UpdateState(std::filesystem::path file);
  UpdateState(const UpdateState&) = delete;
  UpdateState& operator=(const UpdateState&) = delete;

  // The update part of a status snapshot; none while nothing is pending.
  std::optional<controller::UpdateStatus> status() const;

  // The person no longer wants to be offered `version` (any text: it is not compared with the
  // pending release). Saved at once. The caller publishes afterwards.
  void dismiss(std::string version);

  // Sets the download progress of the running installation; true when the value changed (none
  // before, or another number), so that the caller publishes only then.
  bool set_progress(std::uint8_t percent);

  // The update check found `found`. A release with another version text than the pending one (or
  // the first one) becomes pending without bytes and clears a former installation's error; one with
  // the pending version text leaves the stored release as it is. With automatic updates a download
  // is needed while nothing is installing and no bytes are held; without them the version is
  // announced once: `notified` is set and saved when it differs. The caller publishes in every case.
  ReleaseRecorded record_release(const Release& found, bool automatic_updates);

  // A background download of `version` finished: the bytes are kept when that version is still the
  // pending one (replacing earlier bytes), dropped otherwise. True when they were kept.
  bool store_download(std::string_view version, Bytes bytes);

  // An install request: accepted only with a release pending and no installation running. Then
  // `installing` is set, the error cleared, the progress set to 0 when a download follows (no bytes
  // held) and to none otherwise; the copies to work on are returned. None: nothing changed.
  std::optional<InstallJob> begin_install();

  // The installation failed: not installing any more, no progress, the fixed sentence as the error.
  // The pending release and its bytes stay.
  void fail_install();

  // At exit: the pending release (and its bytes) taken out, leaving none.
  std::optional<PendingUpdate> take_pending();

  Seen seen() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  mutable std::mutex mutex_;
  const std::filesystem::path file_;
  std::optional<PendingUpdate> pending_;
  Seen seen_;
  std::optional<std::string> error_;
  std::optional<std::uint8_t> progress_;
  bool installing_ = false;
};

// The update part of a snapshot from a state that may not exist yet (before the updater started).
std::optional<controller::UpdateStatus> status(const UpdateState* state);

}  // namespace updater
