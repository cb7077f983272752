#include "http/helper.h"

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "http/curl_library.h"
#include "http/transfer.h"

extern char** environ;

namespace http {
namespace {

constexpr const char* kHelperArgument = "--https-request";
constexpr const char* kSelf = "/proc/self/exe";

// Both ways the stream is frames: a kind, the payload's length (four bytes, least significant
// first) and the payload. The request goes first, whole; the helper answers with the body's
// announced length and its pieces as they arrive, then the response or the error, and ends.
enum class Kind : char { Request = 'Q', Total = 'T', Body = 'B', Response = 'R', Error = 'E' };
// libcurl hands over 16 KB at a time, and a request is a few KB: anything longer is no frame of ours.
constexpr std::uint32_t kMostPayload = 64u << 20;

void append_length(std::string& out, std::size_t size) {
  const auto length = static_cast<std::uint32_t>(size);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
}

std::uint32_t read_length(const char* bytes) {
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return length;
}

std::string frame(Kind kind, std::string_view payload) {
  std::string out;
  out.reserve(5 + payload.size());
  out.push_back(static_cast<char>(kind));
  append_length(out, payload.size());
  out.append(payload);
  return out;
}

// A payload of several fields, each a length (as in a frame) and its bytes; numbers as decimals.
class FieldWriter {
 public:
  FieldWriter& text(std::string_view value) {
    append_length(bytes_, value.size());
    bytes_.append(value);
    return *this;
  }
  FieldWriter& number(std::int64_t value) { return text(std::to_string(value)); }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

class FieldReader {
 public:
  explicit FieldReader(std::string_view bytes) : rest_(bytes) {}

  std::optional<std::string> text() {
    if (rest_.size() < 4) return std::nullopt;
    const std::uint32_t length = read_length(rest_.data());
    rest_.remove_prefix(4);
    if (length > rest_.size()) return std::nullopt;
    std::string value(rest_.substr(0, length));
    rest_.remove_prefix(length);
    return value;
  }

  std::optional<std::int64_t> number() {
    const auto digits = text();
    if (!digits) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
    if (error != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
    return value;
  }

  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

bool send_all(int fd, std::string_view bytes) {
  bool socket = true;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has gone is an error here, never SIGPIPE. The helper's output is
    // the client's socket; started by hand it may be a pipe or a file.
    const ssize_t sent = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                : ::write(fd, bytes.data(), bytes.size());
    if (sent < 0 && errno == ENOTSOCK && socket) {
      socket = false;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

bool read_exact(int fd, char* into, size_t length) {
  while (length > 0) {
    const ssize_t got = ::read(fd, into, length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

struct Frame {
  Kind kind;
  std::string payload;
};

// The next frame; none at the end of the stream or when it breaks off.
std::optional<Frame> read_frame(int fd) {
  char head[5];
  if (!read_exact(fd, head, sizeof head)) return std::nullopt;
  const std::uint32_t length = read_length(head + 1);
  if (length > kMostPayload) return std::nullopt;
  Frame next{static_cast<Kind>(head[0]), std::string(length, '\0')};
  if (!read_exact(fd, next.payload.data(), length)) return std::nullopt;
  return next;
}

struct Asked {
  ClientOptions options;
  Request request;
};

std::string encode_request(const ClientOptions& options, const Request& request) {
  FieldWriter fields;
  fields.text(request.method).text(request.url).text(request.body).text(options.ca_file).text(options.user_agent);
  fields.number(options.follow_redirects ? 1 : 0).number(options.max_redirects);
  fields.number(request.timeout.count()).number(request.low_speed_bytes).number(request.low_speed_time.count());
  fields.number(static_cast<std::int64_t>(request.max_body)).number(static_cast<std::int64_t>(request.headers.size()));
  for (const auto& header : request.headers) fields.text(header.name).text(header.value);
  return fields.take();
}

std::optional<Asked> decode_request(std::string_view payload) {
  FieldReader fields(payload);
  Asked asked;
  auto method = fields.text(), url = fields.text(), body = fields.text(), ca_file = fields.text(),
       user_agent = fields.text();
  auto follow = fields.number(), max_redirects = fields.number(), timeout = fields.number(),
       low_speed_bytes = fields.number(), low_speed_time = fields.number(), max_body = fields.number(),
       headers = fields.number();
  if (!method || !url || !body || !ca_file || !user_agent || !follow || !max_redirects || !timeout ||
      !low_speed_bytes || !low_speed_time || !max_body || !headers || *headers < 0) {
    return std::nullopt;
  }
  asked.request.method = std::move(*method);
  asked.request.url = std::move(*url);
  asked.request.body = std::move(*body);
  asked.options.ca_file = std::move(*ca_file);
  asked.options.user_agent = std::move(*user_agent);
  asked.options.follow_redirects = *follow != 0;
  asked.options.max_redirects = static_cast<long>(*max_redirects);
  asked.request.timeout = std::chrono::milliseconds(*timeout);
  asked.request.low_speed_bytes = static_cast<std::uint32_t>(*low_speed_bytes);
  asked.request.low_speed_time = std::chrono::seconds(*low_speed_time);
  asked.request.max_body = static_cast<std::uint64_t>(*max_body);
  for (std::int64_t i = 0; i < *headers; ++i) {
    auto name = fields.text(), value = fields.text();
    if (!name || !value) return std::nullopt;
    asked.request.headers.push_back(Header{std::move(*name), std::move(*value)});
  }
  if (!fields.at_end()) return std::nullopt;
  return asked;
}

std::string encode_response(const Response& response) {
  FieldWriter fields;
  fields.number(response.status).text(response.url).number(static_cast<std::int64_t>(response.headers.size()));
  for (const auto& header : response.headers) fields.text(header.name).text(header.value);
  return fields.take();
}

std::optional<Response> decode_response(std::string_view payload) {
  FieldReader fields(payload);
  Response response;
  auto status = fields.number();
  auto url = fields.text();
  auto headers = fields.number();
  if (!status || !url || !headers || *headers < 0) return std::nullopt;
  response.status = static_cast<int>(*status);
  response.url = std::move(*url);
  for (std::int64_t i = 0; i < *headers; ++i) {
    auto name = fields.text(), value = fields.text();
    if (!name || !value) return std::nullopt;
    response.headers.push_back(Header{std::move(*name), std::move(*value)});
  }
  if (!fields.at_end()) return std::nullopt;
  return response;
}

std::optional<std::uint64_t> parse_total(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Where a body piece goes, and the progress it makes: the caller's sink or the response's body.
struct Receiver {
  Receiver(const Request& request, const Progress& on_progress) : request(request), on_progress(on_progress) {}

  const Request& request;
  const Progress& on_progress;
  std::string body;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;

  bool take(std::string_view piece) {
    if (request.body_sink) {
      if (!request.body_sink(piece)) return false;
    } else {
      body.append(piece);
    }
    received += piece.size();
    if (on_progress) on_progress(received, total);
    return true;
  }
};

// The request made by libcurl in this process, for when no helper can be started.
Result<Response> send_here(const ClientOptions& options, const Request& request, const Progress& on_progress) {
  auto curl = detail::curl_library();
  if (!curl) return curl.failure();
  Receiver receiver(request, on_progress);
  detail::TransferHooks hooks;
  hooks.on_total = [&receiver](std::optional<std::uint64_t> total) { receiver.total = total; };
  hooks.on_body = [&receiver](std::string_view piece) { return receiver.take(piece); };
  auto response = detail::transfer(**curl, options, request, hooks);
  if (response) response->body = std::move(receiver.body);
  return response;
}

// The helper's process and this end of its connection. Dropped before the helper has answered,
// it is killed; either way it is waited for, so that none is left behind.
class HelperProcess {
 public:
  HelperProcess(pid_t pid, UniqueFd socket) : pid_(pid), socket_(std::move(socket)) {}
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  ~HelperProcess() {
    socket_.reset();
    if (!answered_) ::kill(pid_, SIGKILL);
    int status = 0;
    // ECHILD when the process ignores SIGCHLD: the system has reaped the helper itself.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  int socket() const { return socket_.get(); }
  void answered() { answered_ = true; }

 private:
  pid_t pid_;
  UniqueFd socket_;
  bool answered_ = false;
};

// Starts the helper; none when this executable cannot be started again.
std::optional<pid_t> start_helper(int socket) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::nullopt;
  }
  // The connection is its standard input and output; every other descriptor of ours is
  // close-on-exec, the connection's own end included.
  posix_spawn_file_actions_adddup2(&actions, socket, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, socket, STDOUT_FILENO);
  // The thread that sends may block signals (GLib's do); the helper starts with none blocked.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::string name = "vigilwright", argument = kHelperArgument;
  char* argv[] = {name.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int error = posix_spawn(&pid, kSelf, &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::nullopt;
  return pid;
}

}  // namespace

bool is_helper_call(int argc, char** argv) { return argc == 2 && std::strcmp(argv[1], kHelperArgument) == 0; }

int run_helper() {
  const auto asked_frame = read_frame(STDIN_FILENO);
  const auto asked = asked_frame && asked_frame->kind == Kind::Request ? decode_request(asked_frame->payload)
                                                                       : std::nullopt;
  if (!asked) {
    (void)send_all(STDOUT_FILENO, frame(Kind::Error, "The HTTPS helper was asked for no request it can read."));
    return 2;
  }
  auto curl = detail::curl_library();
  if (!curl) return send_all(STDOUT_FILENO, frame(Kind::Error, curl.error())) ? 0 : 1;
  detail::TransferHooks hooks;
  hooks.on_total = [](std::optional<std::uint64_t> total) {
    (void)send_all(STDOUT_FILENO, frame(Kind::Total, total ? std::to_string(*total) : std::string()));
  };
  // The one asking has gone when its end no longer takes the pieces: the transfer ends.
  hooks.on_body = [](std::string_view piece) { return send_all(STDOUT_FILENO, frame(Kind::Body, piece)); };
  const auto response = detail::transfer(**curl, asked->options, asked->request, hooks);
  const std::string last =
      response ? frame(Kind::Response, encode_response(*response)) : frame(Kind::Error, response.error());
  return send_all(STDOUT_FILENO, last) ? 0 : 1;
}

namespace detail {

Result<Response> send_by_helper(const ClientOptions& options, const Request& request, const Progress& on_progress) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return fail(fmt::format("Could not set up the HTTPS request: {}", os_error_text(errno)));
  }
  UniqueFd ours(ends[0]), theirs(ends[1]);
  const auto pid = start_helper(theirs.get());
  theirs.reset();  // the helper has its own copies; the connection ends when it does
  if (!pid) return send_here(options, request, on_progress);
  HelperProcess helper(*pid, std::move(ours));
  if (!send_all(helper.socket(), frame(Kind::Request, encode_request(options, request))) ||
      ::shutdown(helper.socket(), SHUT_WR) != 0) {
    return fail("The HTTPS helper ended before it took the request.");
  }
  Receiver receiver(request, on_progress);
  for (;;) {
    auto next = read_frame(helper.socket());
    if (!next) return fail("The HTTPS helper ended without an answer.");
    switch (next->kind) {
      case Kind::Total:
        receiver.total = parse_total(next->payload);
        break;
      case Kind::Body:
        if (!receiver.take(next->payload)) return fail("The response could not be stored.");
        break;
      case Kind::Response: {
        auto response = decode_response(next->payload);
        if (!response) return fail("The HTTPS helper's answer could not be read.");
        helper.answered();
        response->body = std::move(receiver.body);
        return std::move(*response);
      }
      case Kind::Error:
        helper.answered();
        return fail(std::move(next->payload));
      default:
        return fail("The HTTPS helper's answer could not be read.");
    }
  }
}

}  // namespace detail
}  // namespace http
