#include "cli/wrap.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "cli/display_path.h"
#include "cli/hold.h"
#include "cli/output/style.h"
#include "cli/process.h"
#include "common/utf8.h"
#include "controller/awake_holder.h"
#include "controller/parsers.h"

namespace cli {
namespace {

// The local keep-awake, shared by the main thread and the release watcher.
struct KeepAwakeSlot {
  std::mutex mutex;
  std::optional<controller::AwakeHolder> holder;

  void end() {
    std::optional<controller::AwakeHolder> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(holder);
    }
    // Ends (and joins) the keep-awake thread outside the lock.
  }
};

struct WrapShared {
  std::shared_ptr<KeepAwakeSlot> slot;
  std::shared_ptr<Hold> hold;
  std::string label;
  bool quiet = false;
};

void watch_release(WrapShared shared) {
  if (!shared.hold->wait_for_release()) return;
  shared.slot->end();
  if (!shared.quiet)
    output::status_line(output::kind_note, fmt::format("turned off in the app; \"{}\" keeps running", shared.label));
}

// What the power layer finds wrong while the command runs (a session service that never took the
// keep-awake, one that refused after a restart, an X server that stopped answering): this mode writes
// no log, so a status line is the only place to say so, quiet or not.
void print_power_trouble(power::NoticeKind kind, const std::string& text) {
  if (kind == power::NoticeKind::Trouble) output::status_line(output::kind_bad, text);
}

// The application's sentence inside the parentheses of a status line, without its full stop.
std::string refusal_text(std::string sentence) {
  if (!sentence.empty() && sentence.back() == '.') sentence.pop_back();
  return sentence.empty() ? std::string("the application refused the hold")
                          : fmt::format("the application refused the hold ({})", sentence);
}

std::string elapsed_text(std::chrono::steady_clock::time_point start) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  const auto limit = static_cast<long long>(std::numeric_limits<std::uint32_t>::max());
  const long long clamped = seconds < 0 ? 0 : (seconds > limit ? limit : seconds);
  return controller::format_duration(static_cast<std::uint32_t>(clamped));
}

}  // namespace

std::string command_label(const std::vector<std::string>& words) {
  std::string label;
  std::size_t taken = 0;
  for (const std::string& word : words) {
    if (taken == 3 || (!word.empty() && word[0] == '-')) break;
    if (taken > 0) label += ' ';
    label += utf8::lossy(word);
    ++taken;
  }
  return label;
}

int wrap(std::vector<std::string> words, bool quiet, bool display) {
  if (words.empty()) {
    output::print_usage_error("run needs a command, e.g. 'vigilwright run -- status'.");
    return 2;
  }
  // Before this mode opens anything: these descriptors are the caller's, and the child may have them.
  const std::vector<int> inherited = process::open_descriptors();

  const std::string label = command_label(words);
  const std::string shown_name = utf8::lossy(words[0]);
  const process::Lookup found = process::find_program(words[0], process::path_variable());
  if (found.state == process::Lookup::State::NotFound) {
    output::print_error(fmt::format("command not found: {}", shown_name));
    return 127;
  }
  if (found.state == process::Lookup::State::NotExecutable) {
    // As a shell does: nothing has happened yet, so there is nothing to hold or report.
    output::print_error(fmt::format("permission denied: {}", shown_name));
    return 126;
  }

  const std::optional<std::string> cwd = process::current_dir();
  const std::string cwd_text = cwd ? display_path(*cwd) : std::string();

  auto slot = std::make_shared<KeepAwakeSlot>();
  std::optional<std::string> holder_failure;
  power::set_notice_handler(print_power_trouble);
  {
    auto holder = controller::AwakeHolder::start(display, fmt::format("Running {}", label));
    if (holder.ok()) {
      // Asked for and not kept: said even to a quiet run, as a keep-awake that holds nothing is.
      if (holder->holding().display_unheld)
        output::status_line(output::kind_bad, "nothing in this session keeps the display on; it may blank");
      if (holder->holding().idle_unheld)
        output::status_line(output::kind_bad, fmt::format("the X idle time cannot be reset ({}); the session may "
                                                          "still suspend when idle",
                                                          holder->holding().idle_problem));
      // A session service that was silent or refused may be the one that suspends the computer, and
      // this mode writes no log: the line is the only place to say so, quiet or not.
      for (const power::Mechanism& mechanism : holder->holding().mechanisms)
        if (mechanism.outcome == power::Mechanism::Outcome::Refused)
          output::status_line(output::kind_bad, fmt::format("{} did not keep the session awake: {}", mechanism.name,
                                                            mechanism.detail));
      slot->holder.emplace(std::move(holder).value());
    } else {
      holder_failure = holder.error();
      if (!quiet) output::status_line(output::kind_bad, *holder_failure);
    }
  }

  const Registration registration = register_hold(label, cwd_text, process::current_pid());
  std::shared_ptr<Hold> hold = registration.hold;
  if (!hold && holder_failure) {
    // Nothing keeps the computer awake: that is said even to a quiet run, since the person relies
    // on it. The command runs all the same.
    if (quiet) output::status_line(output::kind_bad, *holder_failure);
    output::status_line(output::kind_bad,
                        fmt::format("\"{}\" runs without keep-awake ({})", label,
                                    registration.refused     ? refusal_text(registration.refusal)
                                    : registration.timed_out ? std::string("the app did not answer in time")
                                                             : std::string("app not running")));
  } else if (!quiet && registration.refused) {
    output::status_line(output::kind_note, refusal_text(registration.refusal) + "; holding it here");
  } else if (!quiet) {
    const char* suffix = hold                     ? ""
                         : registration.timed_out ? " (the app did not answer in time, holding it here)"
                                                  : " (app not running, holding it here)";
    output::status_line(output::kind_note, fmt::format("awake while \"{}\" runs{}", label, suffix));
  }
  if (hold) {
    try {
      std::thread(watch_release, WrapShared{slot, hold, label, quiet}).detach();
    } catch (const std::system_error&) {
      output::write_err("failed to spawn thread\n");
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }

  process::keep_alive_on_interrupt();
  const auto start = std::chrono::steady_clock::now();
  auto child = process::spawn(found.path, words, inherited);
  if (!child.ok()) {
    if (hold) hold->report({WrapOutcome::Kind::Exited, 126, {}});
    const process::SpawnError& error = child.error();
    output::print_error(error.permission_denied ? fmt::format("permission denied: {}", shown_name)
                                                : fmt::format("could not run {}: {}", shown_name, error.text));
    slot->end();
    return 126;
  }

  auto ended = process::wait(child.value());
  const std::string elapsed = elapsed_text(start);

  int exit_code = 1;
  WrapOutcome outcome{WrapOutcome::Kind::Exited, 1, {}};
  std::optional<std::pair<std::uint8_t, std::string>> end_line;
  if (!ended.ok()) {
    output::status_line(output::kind_bad, fmt::format("lost track of \"{}\": {}", label, ended.error()));
    end_line = {output::kind_bad, fmt::format("\"{}\" exited with code {} after {}", label, 1, elapsed)};
  } else if (ended->how == process::Ended::How::Exited) {
    exit_code = ended->code;
    outcome = {WrapOutcome::Kind::Exited, exit_code, {}};
    if (exit_code == 0)
      end_line = {output::kind_good, fmt::format("\"{}\" finished after {}", label, elapsed)};
    else
      end_line = {output::kind_bad, fmt::format("\"{}\" exited with code {} after {}", label, exit_code, elapsed)};
  } else if (ended->how == process::Ended::How::Interrupted) {
    exit_code = 128 + ended->signal;
    outcome = {WrapOutcome::Kind::Interrupted, 0, {}};
    end_line = {output::kind_note, fmt::format("\"{}\" stopped (Ctrl+C) after {}", label, elapsed)};
  } else {
    exit_code = 128 + ended->signal;
    const std::string name = process::signal_name(ended->signal);
    outcome = {WrapOutcome::Kind::Signaled, 0, name};
    end_line = {output::kind_bad, fmt::format("\"{}\" killed by {} after {}", label, name, elapsed)};
  }
  if (!quiet && end_line) output::status_line(end_line->first, end_line->second);
  if (hold) hold->report(outcome);

  // End the keep-awake here rather than leave it to the process's exit, so that its thread restores
  // the power state and is joined while everything it uses is still alive.
  slot->end();
  return exit_code;
}

}  // namespace cli
