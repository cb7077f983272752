// A program file (a shared module) copied where a loader can open it by name, seen by this user
// alone: a new folder that only this user can enter (0700), holding the one file.
//
// The tray application's module falls back to such a copy where a sandbox refuses memory files; the
// popover's web process extension is handed to WebKit this way, since WebKit loads extensions from a
// folder. The copy is removed by its owner as soon as it has been loaded.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace files {

// Where a private copy's folder may be made, in order: $XDG_RUNTIME_DIR when it is absolute, then
// the temporary folder ($TMPDIR when absolute, and /tmp).
std::vector<std::filesystem::path> private_copy_parents();

struct PrivateCopy {
  std::filesystem::path folder;  // the new 0700 folder
  std::filesystem::path file;    // the copy in it
};

// Makes `parent`/`prefix`-XXXXXX (0700) and writes `bytes` into `file_name` in it (0700, created
// anew, never through a link). Refused on a volume that does not allow running programs (noexec),
// where no loader could map the copy. On failure nothing is left behind.
Result<PrivateCopy> make_private_copy(const std::filesystem::path& parent, std::string_view prefix,
                                     std::string_view file_name, std::span<const unsigned char> bytes);

// The first parent of private_copy_parents() (or of `parents`, when given) that takes the copy; the
// error names each parent tried and why it refused.
Result<PrivateCopy> make_private_copy_anywhere(std::string_view prefix, std::string_view file_name,
                                               std::span<const unsigned char> bytes,
                                               const std::vector<std::filesystem::path>& parents = {});

// Writes every byte of `bytes` to `fd`, retrying short writes; false with errno set.
bool write_all(int fd, std::span<const unsigned char> bytes);

// Removes the file and its folder; what is gone already is not an error.
void remove_private_copy(const PrivateCopy& copy);

}  // namespace files
