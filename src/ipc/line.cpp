#include "ipc/line.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace ipc {

LineReader::LineReader(ConnectionPtr connection) : connection_(std::move(connection)) {}

IoResult<void> LineReader::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  deadline_ = deadline;
  if (!deadline) return connection_->set_read_timeout(std::nullopt);
  return {};
}

IoResult<std::size_t> LineReader::fill() {
  if (deadline_) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Failure<IoError>{IoError{IoError::Kind::TimedOut, "timed out waiting for data"}};
    if (auto bounded = connection_->set_read_timeout(left); !bounded) return bounded.failure();
  }
  return connection_->read_some(buffer_.data(), buffer_.size());
}

IoResult<std::optional<std::string>> LineReader::read_line(std::optional<std::size_t> limit) {
  std::string line;
  while (true) {
    if (start_ == end_) {
      auto got = fill();
      if (!got) return std::move(got).failure();
      if (*got == 0) {
        if (line.empty()) return std::optional<std::string>();
        // A "\r" held back below turned out not to be part of a line end.
        if (limit && line.size() > *limit) return io_fail(fmt::format("line is longer than {} bytes", *limit));
        return std::optional<std::string>(std::move(line));
      }
      start_ = 0;
      end_ = *got;
    }
    const char* begin = buffer_.data() + start_;
    const char* stop = buffer_.data() + end_;
    const char* newline = std::find(begin, stop, '\n');
    std::size_t take = static_cast<std::size_t>(newline - begin) + (newline != stop ? 1 : 0);
    line.append(begin, take);
    start_ += take;
    std::size_t text_length = line.size() - (newline != stop ? 1 : 0);
    // A "\r" before the "\n" belongs to the line's end too. One that ends the bytes read so far may
    // be followed by the "\n" in the next read, so it is not counted yet: where the reads fall must
    // not decide whether a line is too long.
    if (text_length > 0 && line[text_length - 1] == '\r') --text_length;
    if (limit && text_length > *limit)
      return io_fail(fmt::format("line is longer than {} bytes", *limit));
    if (newline != stop) return std::optional<std::string>(std::move(line));
  }
}

std::string LineReader::take_buffered() {
  std::string bytes(buffer_.data() + start_, end_ - start_);
  start_ = end_ = 0;
  return bytes;
}

IoResult<void> write_line(Connection& connection, std::string_view json_text) {
  std::string line;
  line.reserve(json_text.size() + 1);
  line.append(json_text);
  line += '\n';
  return connection.write_all(line);
}

}  // namespace ipc
