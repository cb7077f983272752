// Lines on a connection of the control channel: one compact JSON object followed by "\n".
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/io_error.h"
#include "ipc/socket.h"

namespace ipc {

// The longest line the server takes from a client, its end not counted. The records set no limit;
// this one keeps a client from making the server buffer an endless line.
inline constexpr std::size_t max_request_line = 64 * 1024;

// A reader over a connection with an 8192-byte buffer, kept for the life of the connection so that
// bytes read past one line stay available for the next. It holds a share of the connection.
class LineReader {
 public:
  static constexpr std::size_t buffer_size = 8192;

  explicit LineReader(ConnectionPtr connection);

  // The next line up to and including its "\n", or what came before the end of the input when no
  // "\n" came; none when the input ended before any byte. With a limit, a line whose text (its
  // end not counted) grows beyond it is an error, and the rest of that line is left unread.
  IoResult<std::optional<std::string>> read_line(std::optional<std::size_t> limit = std::nullopt);

  // Bounds the reading of lines as a whole: from now on every wait ends at `deadline` with a
  // TimedOut error, however the bytes trickle in. None lifts the bound (and the connection's read
  // time-out with it).
  IoResult<void> set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

  const ConnectionPtr& connection() const { return connection_; }

  // The bytes read past the lines handed out so far, for whoever reads the connection on from
  // here; the reader holds none afterwards.
  std::string take_buffered();

 private:
  IoResult<std::size_t> fill();

  ConnectionPtr connection_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::array<char, buffer_size> buffer_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// The error text of a line whose bytes are not UTF-8.
inline constexpr std::string_view not_utf8 = "stream did not contain valid UTF-8";

// Hands `json_text` and "\n" to the connection in one complete write, so that lines written by two
// threads never interleave.
IoResult<void> write_line(Connection& connection, std::string_view json_text);

}  // namespace ipc
