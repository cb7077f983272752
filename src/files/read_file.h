// Reading a small file of the data folder without trusting what is found there.
//
// Anyone who can write the data folder can put a FIFO, a device or a link to one where a file is
// expected. A plain open and read would then block for ever (a FIFO with no writer) or read without
// end (/dev/zero). The reader opens without blocking, checks what it opened, and reads a bounded
// amount, so a planted file is a clear error and never a hang.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace files {

// The cap for the data folder's own records (settings, usage counts, update record): each is a few
// hundred bytes, so anything near this is not ours.
inline constexpr std::size_t max_data_file_bytes = std::size_t{1} << 20;

// Whether a symbolic link in place of the file is followed (to a regular file only) or refused.
enum class Links { Follow, Refuse };

struct ReadError {
  // Missing: nothing by that name (callers usually treat it as "no file yet"). Other: anything
  // else, including a name that is not a regular file or one larger than the cap.
  enum class Kind { Missing, Other };
  Kind kind = Kind::Other;
  // A sentence for a person. Every refusal names the file and says what is wrong with it
  // ("… is a FIFO, not a regular file", "… is larger than 1048576 bytes", "…: Permission denied");
  // Missing is the system's text alone.
  std::string message;
};

// The whole content of the regular file at `path`, at most `max_bytes` of it. Refused: a FIFO, a
// device, a socket or a folder (also behind a link), a link when `links` is Refuse, and a file
// longer than `max_bytes`.
Result<std::string, ReadError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                 Links links = Links::Follow);

}  // namespace files
