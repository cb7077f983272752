// The per-user data folder: settings.json, usage.json, updates.json and ctl.token live here.
//
// Both the tray application and the command-line tool compute it the same way, so they meet in the
// same folder. On Linux it is $XDG_CONFIG_HOME/brackenfold.vigilwright (XDG_CONFIG_HOME defaulting
// to ~/.config). Computing the path creates nothing; each writer creates the folder before writing.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

namespace files {

// The application identifier, also the name of the data folder.
inline constexpr const char* kAppIdentifier = "brackenfold.vigilwright";

// The per-user data folder. Never fails, has no side effects, keeps no state.
//
// 1. $XDG_CONFIG_HOME when it is set to an absolute path;
// 2. otherwise the home folder ($HOME when absolute, else the password database's entry for this
//    user) joined with ".config";
// 3. with no home folder at all, the user's runtime folder: $XDG_RUNTIME_DIR when absolute, else
//    /run/user/<uid>. Both belong to this user alone; a folder in a shared temporary directory is
//    never used, since another user could create it first and read or plant our files.
// The result is that folder joined with "brackenfold.vigilwright".
std::filesystem::path data_dir();

// Creates `folder` and every missing folder above it, each new one readable by this user only
// (0700); folders that exist already are left as they are. An error when a folder cannot be made,
// or a name on the way is not a folder.
std::error_code create_folders(const std::filesystem::path& folder);

// Whether write_file_atomically waits for the disk. Synced flushes the new file before the rename
// and the folder after it, so that even a power cut right after the call finds the new content.
// Unsynced leaves both to the kernel's write-back: a failing program still leaves the old content or
// the new, never a mix, but a crash of the whole system soon after may bring back the old content
// or, on some file systems, an empty file. Meant for a file whose latest change may be lost (the
// usage counts), rewritten so often that two flushes per write would be most of its cost.
enum class Durability { Synced, Unsynced };

// Replaces the content of `path` with `bytes` so that a failure at any point (a full disk, a crash)
// leaves either the old content or the new one, never a mix: the bytes go to a new file in the same
// folder, are flushed to disk (when Synced), and that file is renamed over `path`. A `path` that is
// a symbolic link keeps the link and has its target replaced, when that target is a regular file or
// does not exist yet (a link to anything else is an error: "the link's target is not a regular
// file"). The file keeps the permissions of the
// file it replaces; a new one gets `mode`. The folder must exist. An error when any step fails; the
// old file is then untouched.
std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                      unsigned mode = 0600, Durability durability = Durability::Synced);

// Why write_new_private_file failed: the file could not be made (`created` false), or it was made
// but not all of `bytes` reached it.
struct NewFileError {
  bool created;
  std::error_code error;
};

// Writes `bytes` to a new file at `path`, readable by this user only (0600): never through a
// symbolic link, and never into a file that exists already (then EEXIST). The folder must exist.
std::optional<NewFileError> write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

// The files of the data folder that are written with write_file_atomically.
inline constexpr std::string_view kAtomicallyWrittenFiles[] = {"settings.json", "settings.json.invalid",
                                                               "usage.json", "updates.json"};

// Removes from `folder` the temporary files that interrupted atomic writes of `names` left behind
// (a process killed between creating its temporary file and renaming it): regular files named "."
// + one of the names + "." + six letters or digits, exactly as write_file_atomically makes them.
// Links (never followed), folders and every other name stay. Returns how many files were removed.
// Call it only while nothing writes those files (the tray application holds its instance lock).
std::size_t remove_interrupted_writes(const std::filesystem::path& folder,
                                      std::span<const std::string_view> names = kAtomicallyWrittenFiles);

}  // namespace files
