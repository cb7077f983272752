// Drives the line readers of the control channel the way a connection does: the input goes into
// one end of a socket pair and the other end reads it with a LineReader, as the server (a request
// line, then report lines, each capped at 64 KiB) or as the client (a reply line, then event lines).
// What the readers return must be exactly what the lines of the input give when cut at their line
// feeds and read one by one, wherever the reads of the buffer happen to fall.
//
// Input: byte 0 holds the flags (bit 0: read as the client), and in the rest the byte 0x01 followed
// by a count N stands for N * 512 spaces, so that short inputs can make lines of any length near and
// beyond 64 KiB.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.h"
#include "fuzz_input.h"
#include "ipc/line.h"
#include "ipc/socket.h"
#include "ipc/wire.h"

namespace {

constexpr std::size_t kPadUnit = 512;
constexpr std::size_t kMaxStream = 256 * 1024;

std::string expand(std::string_view rest) {
  std::string stream;
  for (std::size_t i = 0; i < rest.size() && stream.size() < kMaxStream; ++i) {
    if (rest[i] == '\x01' && i + 1 < rest.size()) {
      stream.append(static_cast<unsigned char>(rest[++i]) * kPadUnit, ' ');
    } else {
      stream += rest[i];
    }
  }
  return stream;
}

// The lines of `stream` as a reader must cut them: each up to and including its "\n", the last one
// without when the input ends first.
std::vector<std::string> lines_of(const std::string& stream) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < stream.size()) {
    const auto end = stream.find('\n', start);
    const auto stop = end == std::string::npos ? stream.size() : end + 1;
    lines.push_back(stream.substr(start, stop - start));
    start = stop;
  }
  return lines;
}

// The length that counts against the cap: the text without its "\n" and a "\r" before it.
std::size_t text_length(const std::string& line) {
  std::size_t length = line.size();
  if (length > 0 && line[length - 1] == '\n') {
    --length;
    if (length > 0 && line[length - 1] == '\r') --length;
  }
  return length;
}

// What reading `line` as a record must give, without any socket in between.
template <typename T>
Result<T> expected_record(const std::string& line, std::optional<std::size_t> limit) {
  if (limit && text_length(line) > *limit) return fail(fmt::format("line is longer than {} bytes", *limit));
  if (!utf8::is_valid(line)) return fail(std::string(ipc::not_utf8));
  return T::deserialize(line);
}

std::string written(const ipc::Envelope& record) { return record.to_json(); }
std::string written(const ipc::Response& record) { return record.to_json(); }
std::string written(const ipc::HoldEvent& record) { return record.to_json(); }
std::string written(const ipc::HoldReport& record) { return record.to_json(); }

// Compares one read with its expectation; true when the reader goes on to the next line.
template <typename T>
bool same_read(const ipc::IoResult<std::optional<T>>& got, const std::vector<std::string>& lines, std::size_t index,
               std::optional<std::size_t> limit) {
  if (index == lines.size()) {
    if (!got) fuzz::broken("the end of the input reads as none", "none", got.error().message);
    if (*got) fuzz::broken("the end of the input reads as none", "none", written(**got));
    return false;
  }
  auto expected = expected_record<T>(lines[index], limit);
  if (!expected) {
    if (got) fuzz::broken("a refused line is an error", expected.error(), *got ? written(**got) : "none");
    fuzz::check(got.error().message == expected.error(), "a refused line is described as its reader does",
                expected.error(), got.error().message);
    return false;
  }
  if (!got) fuzz::broken("a good line reads", written(*expected), got.error().message);
  if (!*got) fuzz::broken("a good line reads", written(*expected), "none");
  fuzz::check(written(**got) == written(*expected), "a line reads as its record", written(*expected), written(**got));
  return true;
}

// Hands the stream to the socket without waiting; what does not fit now is left for a thread that
// writes it while the reader drains the socket. The count of bytes taken at once is returned.
std::size_t write_now(int handle, std::string_view stream) {
  std::size_t taken = 0;
  while (taken < stream.size()) {
    const ssize_t sent = ::send(handle, stream.data() + taken, stream.size() - taken, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      break;
    }
    taken += static_cast<std::size_t>(sent);
  }
  return taken;
}

void write_rest(const ipc::ConnectionPtr& peer, std::string rest) {
  // The reader stops at the first refused line and closes its end; the rest is then refused.
  if (peer->write_all(rest)) peer->shutdown_write();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool client = (data[0] & 1) != 0;
  const std::string stream = expand(fuzz::as_text(data + 1, size - 1));
  const auto lines = lines_of(stream);

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  const int room = 1 << 20;
  (void)::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  auto peer = std::make_shared<ipc::Connection>(ends[1]);
  auto reading = std::make_shared<ipc::Connection>(ends[0]);

  const std::size_t taken = write_now(ends[1], stream);
  std::thread writer;
  if (taken == stream.size()) peer->shutdown_write();
  else writer = std::thread(write_rest, peer, stream.substr(taken));

  {
    ipc::LineReader reader(reading);
    if (client) {
      bool more = same_read(ipc::read_response(reader), lines, 0, std::nullopt);
      for (std::size_t i = 1; more; ++i) more = same_read(ipc::read_hold_event(reader), lines, i, std::nullopt);
    } else {
      const std::optional<std::size_t> cap = ipc::max_request_line;
      bool more = same_read(ipc::read_envelope(reader, cap), lines, 0, cap);
      for (std::size_t i = 1; more; ++i) more = same_read(ipc::read_hold_report(reader, cap), lines, i, cap);
    }
  }
  // Closing our end makes a writer that is still blocked fail at once.
  reading->shutdown();
  reading.reset();
  if (writer.joinable()) writer.join();
  return 0;
}
