#include "ipc/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/module_logger.h"
#include "common/utf8.h"
#include "controller/status.h"
#include "ipc/idle_connections.h"
#include "ipc/input_watch.h"
#include "ipc/line.h"
#include "ipc/request.h"
#include "ipc/task_threads.h"
#include "ipc/token.h"
#include "ipc/wire.h"
#include "usage/store.h"

namespace ipc {

namespace {

constexpr const char* log_target = "vigilwright_lib::ipc";

std::shared_ptr<spdlog::logger> logger() { return module_logger(log_target); }

const char* const not_authorized = "Not authorized.";

// The write side of a hold's connection as its release callback sees it. The callback may be
// called (by whichever thread turns the session off) from the moment the command is registered,
// which is before its reply is written; a release line must never come before that reply, so an
// early release is kept and written right after it.
struct HoldLine {
  explicit HoldLine(ConnectionPtr connection) : connection(std::move(connection)) {}

  ConnectionPtr connection;
  std::mutex mutex;
  bool replied = false;
  int pending_releases = 0;

  void release() {
    {
      std::lock_guard lock(mutex);
      if (!replied) {
        ++pending_releases;
        return;
      }
    }
    send_release(*connection);
  }

  void reply_written() {
    int pending;
    {
      std::lock_guard lock(mutex);
      replied = true;
      pending = std::exchange(pending_releases, 0);
    }
    for (int i = 0; i < pending; ++i) send_release(*connection);
  }
};

// The release callback of a hold: one release line per call, a write error ignored. It owns a share
// of the connection, given up when the Controller drops it.
ReleaseCallback release_callback(std::shared_ptr<HoldLine> line) {
  return [line = std::move(line)] { line->release(); };
}

IoResult<void> reply(Connection& connection, Response response) {
  return write_response(connection, std::move(response));
}

IoResult<void> reply_with(Connection& connection, Result<Applied> result) {
  if (result) return reply(connection, Response::success(std::move(result->status), std::move(result->warning)));
  return reply(connection, Response::failure(std::move(result).error()));
}

// How many of the server's connections are open; each one's thread holds a share of the count
// while it runs.
class OpenConnections {
 public:
  explicit OpenConnections(std::size_t bound) : bound_(bound) {}
  void opened() { count_.fetch_add(1); }
  void closed() { count_.fetch_sub(1); }
  // Whether a connection that is already counted would be one too many to keep for long.
  bool over_bound() const { return count_.load() > bound_; }
  std::size_t bound() const { return bound_; }

 private:
  const std::size_t bound_;
  std::atomic<std::size_t> count_{0};
};

class Counted {
 public:
  explicit Counted(std::shared_ptr<OpenConnections> open) : open_(std::move(open)) {}
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { open_->closed(); }
  const OpenConnections& open() const { return *open_; }

 private:
  std::shared_ptr<OpenConnections> open_;
};

// What a connection served by the server (not by handle_client) has beside it.
struct Served {
  Waiting* waiting = nullptr;
  const OpenConnections* open = nullptr;
  // Where a hold waits for its reports once answered; none: on the connection's own thread.
  std::shared_ptr<InputWatch> watch;
  std::shared_ptr<Application> application;
  // Its share of the open connections' count, kept for as long as the connection is open.
  std::shared_ptr<void> counted;
};

// Reads the request line on this thread, then answers it.
IoResult<void> serve_connection(ConnectionPtr connection, Application& application, const std::string& token,
                                const ServerOptions& options, const Served* served);
// Answers what the reading of a connection's request line gave: its envelope, none (the input
// ended before any byte) or why it could not be read.
IoResult<void> answer(ConnectionPtr connection, IoResult<std::optional<Envelope>> envelope, Application& application,
                      const std::string& token, const Served* served, LineReader* reader, std::string leftover);

// After the reply to a hold: read report lines until the connection ends, keeping the last
// outcome. A line that cannot be read ends the hold like the end of the input, silently.
std::optional<Outcome> wait_for_reports(LineReader& reader) {
  std::optional<Outcome> outcome;
  while (true) {
    auto report = read_hold_report(reader, max_request_line);
    if (!report || !*report) return outcome;
    outcome = std::move((*report)->outcome);
  }
}

// The wait of an answered hold for its reports when the watch drives it: the bytes are taken as
// they come, without ever waiting on this one connection, and read as wait_for_reports reads them
// (the last good report's outcome kept; the end of the input, a read error, or a line that is not a
// report ends the hold).
class HeldReports {
 public:
  HeldReports(ConnectionPtr connection, std::shared_ptr<Application> application, std::uint32_t id,
              std::shared_ptr<void> counted)
      : connection_(std::move(connection)),
        application_(std::move(application)),
        id_(id),
        counted_(std::move(counted)) {}

  // Takes `bytes` in; false once the hold has ended (and is finished).
  bool take(std::string_view bytes) {
    pending_.append(bytes);
    for (;;) {
      const std::size_t newline = pending_.find('\n');
      if (newline == std::string::npos) break;
      std::string line = pending_.substr(0, newline + 1);
      pending_.erase(0, newline + 1);
      if (!report(line)) return finish();
    }
    // A line that can no longer end within the limit ends the hold now, as the reader would.
    std::size_t text = pending_.size();
    if (text > 0 && pending_.back() == '\r') --text;
    if (text > max_request_line) return finish();
    return true;
  }

  // Input came (or the end of it); false once the hold has ended.
  bool on_input() {
    char chunk[LineReader::buffer_size];
    auto got = connection_->read_now(chunk, sizeof chunk);
    if (!got) return got.error().kind == IoError::Kind::TimedOut ? true : finish();
    if (*got == 0) {
      // What came before the end without a line end is a last line.
      if (!pending_.empty()) (void)report(pending_);
      return finish();
    }
    return take(std::string_view(chunk, *got));
  }

 private:
  bool report(const std::string& line) {
    std::size_t text = line.size();
    if (text > 0 && line[text - 1] == '\n') --text;
    if (text > 0 && line[text - 1] == '\r') --text;
    if (text > max_request_line || !utf8::is_valid(line)) return false;
    auto read = HoldReport::deserialize(line);
    if (!read) return false;
    outcome_ = std::move(read->outcome);
    return true;
  }

  bool finish() {
    application_->finish_hold(id_, std::move(outcome_));
    outcome_.reset();
    return false;
  }

  ConnectionPtr connection_;
  std::shared_ptr<Application> application_;
  std::uint32_t id_;
  std::shared_ptr<void> counted_;
  std::string pending_;
  std::optional<Outcome> outcome_;
};

// `reader` is the connection's reader when its request line was read on this thread; `leftover` the
// bytes that came after the line when the line watch read it.
IoResult<void> hold(ConnectionPtr connection, LineReader* reader, std::string leftover, Application& application,
                    Request::Hold request, const Served* served) {
  auto line = std::make_shared<HoldLine>(connection);
  auto [id, status] = application.start_hold(std::move(request.name), std::move(request.cwd), request.pid,
                                             release_callback(line));
  if (auto written = reply(*connection, Response::success(std::move(status))); !written) {
    // Nobody will report on this command: leaving it registered would show it as held until the
    // next turn-off.
    application.finish_hold(id, std::nullopt);
    return written;
  }
  line->reply_written();
  if (served == nullptr || !served->watch) {
    // Only a connection whose line was read on its own thread comes here.
    application.finish_hold(id, wait_for_reports(*reader));
    return {};
  }
  // From here on the hold costs no thread: the watch reads its reports, and this thread ends.
  auto reports = std::make_shared<HeldReports>(connection, served->application, id, served->counted);
  if (!reports->take(reader != nullptr ? reader->take_buffered() : std::move(leftover))) return {};
  if (served->watch->add(connection, [reports] { return reports->on_input(); })) return {};
  // The watch could not take it: the wait stays on this thread.
  while (reports->on_input()) (void)connection->wait_for_input(std::chrono::hours(24));
  return {};
}

// What the server shares with every connection it takes.
struct Channel {
  std::shared_ptr<Application> application;
  std::shared_ptr<const std::string> token;
  ServerOptions options;
  std::shared_ptr<WaitingConnections> waiting;
  std::shared_ptr<OpenConnections> open;
  // Where answered holds wait for their reports; none: each on a thread of its own.
  std::shared_ptr<InputWatch> held;
  // Where new connections' request lines are read; none: each on a thread of its own.
  std::shared_ptr<InputWatch> lines;
  // Never destroyed: their threads outlive the accept loop's every turn.
  ConnectionThreads* requests;  // every request but a hold, each on a thread of its own at once
  ConnectionThreads* holds;     // holds, a few threads taking them in turn
};

// How many threads answer holds. Registering a hold is short and done under the application's
// lock, so more threads would only wait for each other; a burst of a thousand then costs two
// threads instead of hundreds that compete for the processors with the one answering a `status`.
constexpr std::size_t hold_threads = 2;

// A new connection whose request line the line watch reads as its bytes come, so that no request
// waits for another connection's line: a `status` among a build's burst of holds is read as soon as
// it is sent. Once the line is in (or cannot be), it is answered on a thread: a hold on one of the
// hold threads, anything else on a thread of its own.
class RequestLine : public std::enable_shared_from_this<RequestLine> {
 public:
  RequestLine(ConnectionPtr connection, const Channel& channel, std::uint64_t ticket, std::shared_ptr<Counted> counted)
      : connection_(std::move(connection)),
        channel_(channel),
        waiting_(channel.waiting, ticket),
        counted_(std::move(counted)) {}

  // Input came (or the end of it); false once the line is in or cannot be.
  bool on_input() {
    // Said to be speaking before its bytes are read out of the socket, where the search for an idle
    // connection to hang up on would no longer see them.
    waiting_.spoke();
    char chunk[LineReader::buffer_size];
    auto got = connection_->read_now(chunk, sizeof chunk);
    if (!got) {
      if (got.error().kind == IoError::Kind::TimedOut) return true;  // nothing there after all
      return hand_over(std::move(got).failure(), {});
    }
    if (*got == 0) {
      if (bytes_.empty()) return hand_over(std::optional<Envelope>(), {});
      // What came before the end without a line end is the line.
      return hand_over(parse(bytes_, bytes_.size()), {});
    }
    const std::size_t scanned = bytes_.size();
    bytes_.append(chunk, *got);
    const std::size_t newline = bytes_.find('\n', scanned);
    if (newline == std::string::npos) {
      // A "\r" at the end may be the start of the line's end: not counted yet, as LineReader does.
      std::size_t text = bytes_.size();
      if (bytes_.back() == '\r') --text;
      if (text > max_request_line) return hand_over(too_long(), {});
      return true;
    }
    std::string leftover = bytes_.substr(newline + 1);
    bytes_.resize(newline + 1);
    std::size_t text = newline;
    if (text > 0 && bytes_[text - 1] == '\r') --text;
    if (text > max_request_line) return hand_over(too_long(), {});
    return hand_over(parse(bytes_, text), std::move(leftover));
  }

  // The time-out came before the line.
  void on_deadline() {
    (void)hand_over(Failure<IoError>{IoError{IoError::Kind::TimedOut, "timed out waiting for data"}}, {});
  }

 private:
  using Read = IoResult<std::optional<Envelope>>;

  static Read too_long() { return io_fail(fmt::format("line is longer than {} bytes", max_request_line)); }

  // The line's envelope, as read_envelope reads it; `text` is its length without its end.
  static Read parse(const std::string& line, std::size_t text) {
    if (text > max_request_line) return too_long();
    return envelope_of_line(line);
  }

  // Answers `read` on a thread; always false (the watch is done with this connection).
  bool hand_over(Read read, std::string leftover) {
    bytes_.clear();
    // The input ended before a word: nothing to answer, and the connection goes with the watch's
    // share.
    if (read && !*read) return false;
    const bool is_hold = read && (*read)->request.is<Request::Hold>();
    auto self = shared_from_this();
    auto task = [self, read = std::move(read), leftover = std::move(leftover)]() mutable {
      self->answer_now(std::move(read), std::move(leftover));
    };
    if (!(is_hold ? channel_.holds : channel_.requests)->run(std::move(task)))
      logger()->error("failed to spawn thread");  // the client sees the connection end unanswered
    return false;
  }

  void answer_now(Read read, std::string leftover) {
    const Served served{&waiting_, channel_.open.get(), channel_.held, channel_.application, counted_};
    auto result = answer(connection_, std::move(read), *channel_.application, *channel_.token, &served, nullptr,
                         std::move(leftover));
    if (!result) logger()->debug("control client: {}", result.error().message);
    counted_.reset();  // what the connection counts for goes with it, before the connection
    connection_.reset();
  }

  ConnectionPtr connection_;
  const Channel& channel_;
  Waiting waiting_;
  std::shared_ptr<Counted> counted_;
  std::string bytes_;  // of the request line so far
};

// What a client hears when the process has no descriptor left even for its connection.
constexpr const char* no_descriptor_left =
    "The application has no descriptor left for another connection; try again once some held commands have ended.";

// A new watch, or none when the system refused one; `what` says in the log what that costs.
std::shared_ptr<InputWatch> start_watch(const char* what) {
  auto started = InputWatch::start();
  if (started) return std::move(*started);
  logger()->warn("{}: {}", what, started.error().message);
  return nullptr;
}

// Takes a new connection: its line read by the line watch, or by a thread of its own without one.
// False when no thread could be made for it.
bool take(ConnectionPtr connection, const Channel& channel) {
  channel.open->opened();
  auto counted = std::make_shared<Counted>(channel.open);
  if (channel.lines) {
    auto line = std::make_shared<RequestLine>(connection, channel, channel.waiting->add(connection), counted);
    const auto deadline = InputWatch::Clock::now() + channel.options.request_timeout;
    if (channel.lines->add(connection, [line] { return line->on_input(); }, deadline, [line] { line->on_deadline(); }))
      return true;
    // The watch could not take it (the line goes, and its place among the waiting with it): a
    // thread of its own reads it.
  }
  const std::uint64_t ticket = channel.waiting->add(connection);
  return channel.requests->run([connection = std::move(connection), &channel, ticket, counted]() mutable {
    Waiting waiting(channel.waiting, ticket);
    const Served served{&waiting, &counted->open(), channel.held, channel.application, counted};
    auto result = serve_connection(std::move(connection), *channel.application, *channel.token, channel.options,
                                   &served);
    if (!result) logger()->debug("control client: {}", result.error().message);
  });
}

void serve(Listener listener, std::shared_ptr<Application> application, std::shared_ptr<const std::string> token,
           ServerOptions options) {
  // Never destroyed: the threads of its connections outlive this loop's every turn.
  auto* channel = new Channel{std::move(application),
                              std::move(token),
                              options,
                              std::make_shared<WaitingConnections>(options.max_waiting),
                              std::make_shared<OpenConnections>(options.max_connections),
                              // Without a watch (the system refused one) every connection is read,
                              // and every hold waits, on a thread of its own, as it can.
                              start_watch("Held commands wait on a thread each"),
                              start_watch("Request lines are read on a thread each"),
                              new ConnectionThreads(),
                              new ConnectionThreads(hold_threads)};
  const std::shared_ptr<WaitingConnections>& waiting = channel->waiting;
  while (true) {
    auto connection = listener.accept();
    if (!connection) {
      if (listener.out_of_descriptors()) {
        // With every descriptor in use the accept fails at once, client or not: nothing is done
        // (and no idle connection hung up, whose client may be about to send its line) until a
        // client is waiting to be accepted.
        if (!listener.client_waiting(std::chrono::milliseconds(100))) continue;
        // An idle connection gives one back; its watch closes it as soon as it sees the end.
        if (waiting->hang_up_oldest_idle()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        // Every descriptor serves a client that is using it: the next one is told so at once
        // rather than left waiting for an answer that cannot come.
        if (listener.refuse_with_reserve(
                [](Connection& refused) { (void)reply(refused, Response::failure(no_descriptor_left)); }))
          continue;
      }
      // Nothing to give back now (or an error of another kind): wait a moment rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (!take(std::move(*connection), *channel)) {
      logger()->error("failed to spawn thread");
      return;
    }
  }
}

}  // namespace

IoResult<Listener> listen() {
  raise_open_file_limit();
  auto path = prepare_socket_path();
  if (!path) return std::move(path).failure();
  return listen_at(*path);
}

std::string too_many_holds(std::size_t max_connections) {
  return fmt::format(
      "Too many connections are open ({}); the application takes no more held commands until some have ended.",
      max_connections);
}

Result<void> spawn_server(Listener listener, std::shared_ptr<Application> application, std::string token,
                          ServerOptions options) {
  if (options.max_connections == 0) {
    const std::size_t limit = open_file_limit();
    // A limit too small to keep anything back still lets a few commands be held.
    options.max_connections = limit > descriptors_kept_back + 16 ? limit - descriptors_kept_back : 16;
  }
  // Room for every connection the server may keep, and the descriptors kept back beside them, up to
  // a bound on the table's memory (8 bytes and a little more per descriptor): beyond it, the table
  // grows as it must.
  constexpr std::size_t table_bound = 1u << 16;
  reserve_descriptor_table(std::min(options.max_connections + descriptors_kept_back, table_bound));
  auto shared_token = std::make_shared<const std::string>(std::move(token));
  try {
    std::thread(serve, std::move(listener), std::move(application), std::move(shared_token), options).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return {};
}

IoResult<void> handle_client(ConnectionPtr connection, Application& application, const std::string& token,
                             const ServerOptions& options) {
  return serve_connection(std::move(connection), application, token, options, nullptr);
}

namespace {

IoResult<void> serve_connection(ConnectionPtr connection, Application& application, const std::string& token,
                                const ServerOptions& options, const Served* served) {
  Waiting* waiting = served != nullptr ? served->waiting : nullptr;
  LineReader reader(connection);
  // The whole request line must come within the time-out, not each of its bytes.
  const auto deadline = std::chrono::steady_clock::now() + options.request_timeout;
  if (auto bounded = reader.set_deadline(deadline); !bounded) return bounded;
  // Said to be speaking before its bytes are read out of the socket: a connection whose line this
  // thread holds but has not parsed yet must not pass for an idle one and be hung up on (a burst
  // of more clients than may wait at once, from a build tool, would lose answers so).
  if (waiting) {
    (void)connection->wait_for_input(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    waiting->spoke();
  }
  auto envelope = read_envelope(reader, max_request_line);
  return answer(std::move(connection), std::move(envelope), application, token, served, &reader, {});
}

IoResult<void> answer(ConnectionPtr connection, IoResult<std::optional<Envelope>> envelope, Application& application,
                      const std::string& token, const Served* served, LineReader* reader, std::string leftover) {
  Waiting* waiting = served != nullptr ? served->waiting : nullptr;
  const OpenConnections* open = served != nullptr ? served->open : nullptr;
  if (!envelope) {
    std::string why = envelope.error().kind == IoError::Kind::TimedOut
                          ? "no request line came in time"
                          : std::move(envelope).error().message;
    return reply(*connection, Response::failure("Bad request: " + why));
  }
  if (!*envelope) return {};  // closed without a word: nothing to answer, nothing changed
  Envelope request = std::move(**envelope);
  if (waiting) waiting->done();

  // From here on the connection serves normally; a hold may wait for hours.
  if (reader != nullptr)
    if (auto unbounded = reader->set_deadline(std::nullopt); !unbounded) return unbounded;

  // Only this user's own processes may drive the session, whatever token they offer.
  auto peer = connection->peer_uid();
  if (!peer || *peer != current_uid() || !token_matches(request.token, token))
    return reply(*connection, Response::failure(not_authorized));

  if (auto held = request.request.get_if<Request::Hold>()) {
    if (open && open->over_bound()) return reply(*connection, Response::failure(too_many_holds(open->bound())));
    return hold(connection, reader, std::move(leftover), application, *held, served);
  }

  // Whether to count the request is decided as it comes in (so a request that then fails, and a
  // quit, count too, and `set usage off` is not counted into the store it empties), but the count
  // is written only after the reply: saving usage.json is no reason to keep a client waiting. The
  // clear count is read before the setting, so a clear that lands after the setting was read (it
  // happens under the Controller lock, with the setting turned off) drops this late count.
  const std::uint64_t clears = usage::consent(false).clears;
  const usage::Consent consent{application.usage_sharing(), clears};

  if (request.request.is<Request::Quit>()) {
    // The reply carries the state as it was; the application quits only once it is on its way.
    auto written = reply_with(*connection, application.apply_command(Request(Request::Status{})));
    usage::record(consent, "cli_command");
    if (!written) return written;
    application.quit();
    return {};
  }
  auto written = reply_with(*connection, application.apply_command(request.request));
  usage::record(consent, "cli_command");
  return written;
}

}  // namespace

}  // namespace ipc
