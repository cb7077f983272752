// The file-system and environment primitives the installer needs, one implementation per system.
// Internal to this module.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace skill_install::detail {


// True when the path exists, following links; false when it does not or cannot be looked at.
bool exists_following_links(const std::filesystem::path& path);

// True when the path itself (not what it points to) is a symbolic link.
bool is_link(const std::filesystem::path& path);

enum class FileStatus { Ok, Absent, Link, Error };

struct ReadOutcome {
  FileStatus status = FileStatus::Error;
  std::string bytes;  // Ok
  std::string error;  // Error
};

// Reads folder/name without following a link at the folder or at the file, without blocking (a FIFO
// or a device there is an error, never a hang) and at most `max_bytes` of it (a longer file is an
// error: "{name} is larger than {max_bytes} bytes").
ReadOutcome read_file_nofollow(const std::filesystem::path& folder, const char* name, std::size_t max_bytes);

struct WriteOutcome {
  FileStatus status = FileStatus::Error;  // Ok, Link or Error
  std::string error;
};

// Creates the folder (with its parents), then replaces folder/name with the bytes: written to a
// fresh file beside it and renamed over, never through a link at the folder or the file.
WriteOutcome write_file_replacing(const std::filesystem::path& folder, const char* name,
                                  std::string_view bytes);

}  // namespace skill_install::detail
