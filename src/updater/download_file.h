// A downloaded installer on disk, in a file that has no name.
//
// An installer may be large (up to 256 MiB) and may wait for hours to be installed, so it is kept
// neither in memory nor under a name: the file is made without one (O_TMPFILE), or, where the file
// system cannot do that, made under a new private name (O_EXCL, 0600) that is removed at once,
// before a byte is written. Only this process reaches it, through its descriptor, and the file is
// gone when the last share of it is dropped or the process ends, however it ends (a kill -9 in the
// middle of a download included): nothing is left for anyone to clean up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "common/result.h"

namespace updater {

class DownloadFile {
 public:
  // A new empty file with no name in `folder` (empty: the system's temporary folder). The error is
  // a sentence for the log.
  static Result<std::shared_ptr<DownloadFile>> create(const std::filesystem::path& folder = {});

  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  ~DownloadFile();

  // Appends a piece; false (with the error kept) when it cannot be written.
  bool append(std::string_view piece);
  // The system's error number of the append that failed, 0 when none has.
  int write_error() const { return write_error_; }

  std::uint64_t size() const { return size_; }

  // Calls `use` with the whole content mapped read-only from the file (the pages are the file's, not
  // the process's own memory, and are let go when `use` returns).
  Result<void> with_contents(const std::function<Result<void>(std::span<const std::uint8_t>)>& use) const;

  // Up to `buffer.size()` bytes from `offset`; how many were read.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;

  // Writes the whole content to the descriptor `fd`, a piece at a time. The error is the system's
  // text.
  Result<void> copy_to(int fd) const;

 private:
  explicit DownloadFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  int write_error_ = 0;
};

}  // namespace updater
