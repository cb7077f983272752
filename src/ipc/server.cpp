#include "ipc/server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <cstdint>
#include <map>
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
#include "ipc/input_watch.h"
#include "ipc/line.h"
#include "ipc/request.h"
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

// The connections that have not sent their request line yet, oldest first. Their number is bounded:
// a new one beyond the bound, or a failed accept (no descriptor left), hangs up on the oldest idle
// one, whose thread then sees the end of its input and ends. One with bytes still to be read (a
// client whose line came before its thread got to it) is not idle and is left alone.
class WaitingConnections {
 public:
  explicit WaitingConnections(std::size_t bound) : bound_(bound) {}

  // Registers a new connection, making room first; the ticket takes it off again.
  std::uint64_t add(const ConnectionPtr& connection) {
    std::lock_guard lock(mutex_);
    while (waiting_.size() >= bound_ && hang_up_oldest_idle_locked()) {
    }
    const std::uint64_t ticket = next_ticket_++;
    waiting_.emplace(ticket, Entry{connection, false});
    return ticket;
  }

  // The connection's first bytes are in: from now on its thread may have read them out of the
  // socket, where hang_up_oldest_idle would no longer see them, and it is no longer idle.
  void spoke(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    if (auto found = waiting_.find(ticket); found != waiting_.end()) found->second.spoke = true;
  }

  void remove(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    waiting_.erase(ticket);
  }

  // Whether there was one to hang up.
  bool hang_up_oldest_idle() {
    std::lock_guard lock(mutex_);
    return hang_up_oldest_idle_locked();
  }

 private:
  bool hang_up_oldest_idle_locked() {
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->second.spoke) continue;
      ConnectionPtr connection = it->second.connection.lock();
      if (connection && connection->has_input()) {
        // Its line is in: not idle now or later, so the next search need not ask again (in a
        // burst, every accept would otherwise ask each waiting connection once more).
        it->second.spoke = true;
        continue;
      }
      if (connection) connection->shutdown();
      waiting_.erase(it);
      return true;
    }
    return false;
  }

  const std::size_t bound_;
  std::mutex mutex_;
  std::uint64_t next_ticket_ = 0;
  struct Entry {
    std::weak_ptr<Connection> connection;
    bool spoke;
  };
  std::map<std::uint64_t, Entry> waiting_;  // by ticket: oldest first
};

// Takes a connection off the waiting list once its request line is in (or it ended without one).
class Waiting {
 public:
  Waiting(std::shared_ptr<WaitingConnections> list, std::uint64_t ticket) : list_(std::move(list)), ticket_(ticket) {}
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  ~Waiting() { done(); }
  void spoke() {
    if (list_) list_->spoke(ticket_);
  }
  void done() {
    if (list_) list_->remove(ticket_);
    list_.reset();
  }

 private:
  std::shared_ptr<WaitingConnections> list_;
  std::uint64_t ticket_;
};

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

IoResult<void> serve_connection(ConnectionPtr connection, Application& application, const std::string& token,
                                const ServerOptions& options, const Served* served);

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

IoResult<void> hold(ConnectionPtr connection, LineReader& reader, Application& application, Request::Hold request,
                    const Served* served) {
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
    application.finish_hold(id, wait_for_reports(reader));
    return {};
  }
  // From here on the hold costs no thread: the watch reads its reports, and this thread ends.
  auto reports = std::make_shared<HeldReports>(connection, served->application, id, served->counted);
  if (!reports->take(reader.take_buffered())) return {};
  if (served->watch->add(connection, [reports] { return reports->on_input(); })) return {};
  // The watch could not take it: the wait stays on this thread.
  while (reports->on_input()) (void)connection->wait_for_input(std::chrono::hours(24));
  return {};
}

void client_thread(ConnectionPtr connection, std::shared_ptr<Application> application,
                   std::shared_ptr<const std::string> token, ServerOptions options,
                   std::shared_ptr<WaitingConnections> waiting_list, std::uint64_t ticket,
                   std::shared_ptr<OpenConnections> open, std::shared_ptr<InputWatch> watch) {
  auto counted = std::make_shared<Counted>(std::move(open));
  Waiting waiting(std::move(waiting_list), ticket);
  const Served served{&waiting, &counted->open(), std::move(watch), application, counted};
  auto result = serve_connection(std::move(connection), *application, *token, options, &served);
  if (!result) logger()->debug("control client: {}", result.error().message);
}

// The threads that serve connections. Each connection still has a thread to itself while it is
// served (a slow client holds up nobody else), but a thread that is done waits a while for the
// next connection instead of ending: a burst of clients then costs a few threads made, not one
// each, and the accept loop, which makes them, gets back to the next client (a person's `status`
// among a build's holds) sooner.
class ConnectionThreads {
 public:
  // Runs `task` on a waiting thread, or on a new one when none waits; false when no thread could
  // be made.
  bool run(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      // Every task queued is taken by a thread that waits now, so one more needs one more.
      if (waiting_ > queued_.size()) {
        queued_.push_back(std::move(task));
        wake_.notify_one();
        return true;
      }
    }
    try {
      std::thread([this, task = std::move(task)]() mutable { work(std::move(task)); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

 private:
  // How long a thread that is done waits for the next connection before it ends.
  static constexpr std::chrono::seconds kKeep{10};

  void work(std::function<void()> task) {
    for (;;) {
      task();
      task = nullptr;  // what the connection held goes with it, before the wait
      std::unique_lock lock(mutex_);
      ++waiting_;
      const bool more = wake_.wait_for(lock, kKeep, [&] { return !queued_.empty(); });
      --waiting_;
      if (!more) return;
      task = std::move(queued_.front());
      queued_.pop_front();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queued_;
  std::size_t waiting_ = 0;
};

// What a client hears when the process has no descriptor left even for its connection.
constexpr const char* no_descriptor_left =
    "The application has no descriptor left for another connection; try again once some held commands have ended.";

void serve(Listener listener, std::shared_ptr<Application> application, std::shared_ptr<const std::string> token,
           ServerOptions options) {
  auto waiting = std::make_shared<WaitingConnections>(options.max_waiting);
  auto open = std::make_shared<OpenConnections>(options.max_connections);
  // Never destroyed: its threads outlive this loop's every turn.
  auto* threads = new ConnectionThreads();
  // Without a watch (the system refused one) every hold waits on its own thread, as it can.
  std::shared_ptr<InputWatch> watch;
  if (auto started = InputWatch::start()) {
    watch = std::move(*started);
  } else {
    logger()->warn("Held commands wait on a thread each: {}", started.error().message);
  }
  while (true) {
    auto connection = listener.accept();
    if (!connection) {
      if (listener.out_of_descriptors()) {
        // With every descriptor in use the accept fails at once, client or not: nothing is done
        // (and no idle connection hung up, whose client may be about to send its line) until a
        // client is waiting to be accepted.
        if (!listener.client_waiting(std::chrono::milliseconds(100))) continue;
        // An idle connection gives one back; its thread closes it as soon as it sees the end.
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
    const std::uint64_t ticket = waiting->add(*connection);
    open->opened();
    if (!threads->run([connection = std::move(*connection), application, token, options, waiting, ticket, open,
                       watch]() mutable {
          client_thread(std::move(connection), application, token, options, waiting, ticket, open, watch);
        })) {
      open->closed();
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
  const OpenConnections* open = served != nullptr ? served->open : nullptr;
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
  if (auto unbounded = reader.set_deadline(std::nullopt); !unbounded) return unbounded;

  // Only this user's own processes may drive the session, whatever token they offer.
  auto peer = connection->peer_uid();
  if (!peer || *peer != current_uid() || !token_matches(request.token, token))
    return reply(*connection, Response::failure(not_authorized));

  if (auto held = request.request.get_if<Request::Hold>()) {
    if (open && open->over_bound()) return reply(*connection, Response::failure(too_many_holds(open->bound())));
    return hold(connection, reader, application, *held, served);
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
