// The operating-system side of the command line: finding and starting programs, waiting for them,
// Ctrl+C, and starting the tray application in the background. Nothing above this header includes
// an OS header.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace cli::process {

// ---- Finding a program ----------------------------------------------------------------------------

struct Lookup {
  enum class State {
    Found,         // `path` can be executed
    NotFound,      // nothing of that name
    NotExecutable  // a file of that name exists but may not be executed (`path` is the first one)
  };
  State state = State::NotFound;
  std::string path;
};

// The search of execvp: a word holding "/" is used as given; otherwise each entry of `path_variable`
// is tried in order (an empty entry is the current folder; without the variable, the system's default
// path). A match that exists but cannot be executed is remembered and the search goes on; it is the
// answer only when no later entry has an executable.
Lookup find_program(const std::string& word, const std::optional<std::string>& path_variable);

// The PATH variable of this process.
std::optional<std::string> path_variable();

// ---- Descriptors ---------------------------------------------------------------------------------

// The descriptors open in this process now. Taken before the wrapped mode opens anything, it tells
// the descriptors the process inherited (and may hand on) from those it opened itself.
std::vector<int> open_descriptors();

// ---- Children ------------------------------------------------------------------------------------

struct SpawnError {
  bool permission_denied = false;
  std::string text;  // the system's text, e.g. "Exec format error"
};

// Starts `path` with `args` (args[0] is the name the program sees) with this process's standard
// streams, folder and environment. Every descriptor that is open now but not in `inherited` is closed
// in the child, so that nothing this process opened (the hold connection, a power request's lock)
// can outlive it in a child that runs for hours.
Result<int, SpawnError> spawn(const std::string& path, const std::vector<std::string>& args,
                              const std::vector<int>& inherited);

struct Ended {
  enum class How {
    Exited,
    Interrupted,  // ended by SIGINT (Ctrl+C)
    Signaled      // ended by another signal
  };
  How how = How::Exited;
  int code = 0;    // Exited: the exit status
  int signal = 0;  // Interrupted, Signaled: the signal's number
};

// Waits until the child ends (a signal that interrupts the wait does not end it).
Result<Ended> wait(int pid);

// "SIGTERM", "SIGRTMIN+2"; "signal {n}" for a number the system does not name.
std::string signal_name(int signal);

// The terminal's Ctrl+C (and Ctrl+\) go to the whole foreground process group: the child acts on
// them itself, and this process must live on to report how the child ended. Installs handlers that
// do nothing (unlike an ignored signal, a handled one is reset to its default in the child). A signal
// this process was started with ignored stays ignored, as it would for the child under a shell. Also
// resets SIGCHLD to its default so that waiting for the child works even when the parent left it
// ignored. Failures are ignored.
void keep_alive_on_interrupt();

// ---- This process --------------------------------------------------------------------------------

std::uint32_t current_pid();
// The current folder, or nothing when it cannot be read (removed, or too deep).
std::optional<std::string> current_dir();

// Whether there is a desktop session that the tray application could open (DISPLAY or
// WAYLAND_DISPLAY set).
bool has_desktop_session();

// The tray application started by launch_self_detached, watched while the command line waits for
// its first answer. Until then its standard error comes here (see ipc/launch.h); dropping this
// lets it go on alone.
class Launched {
 public:
  Launched(int pid, int report);
  Launched(Launched&& other) noexcept;
  Launched& operator=(Launched&&) = delete;
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;
  ~Launched();

  // Waits `pause`, or less when the application ends first, taking in what it writes meanwhile.
  // How it ended, once it has ended.
  std::optional<Ended> pause(std::chrono::milliseconds pause);
  // Its last line on standard error without a leading "vigilwright: ", or empty text.
  std::string last_words() const;

 private:
  int pid_ = -1;
  int report_ = -1;
  std::optional<Ended> ended_;
  std::string said_;
};

// This program's own file, to start it again: what `proc_link` (/proc/self/exe) names; without it
// (no /proc) `started_as` (the name the program was started by) when that is an absolute path to a
// program. The error says what was missing.
Result<std::string> own_program_file(const std::string& proc_link, const char* started_as);

// Starts this same executable without arguments, detached: in a session of its own, in the root
// folder (so that it keeps no folder of the caller busy), standard input and output on the null
// device, standard error on the report channel, no other descriptors, default signal handling,
// this environment. The error is the system's text.
Result<Launched> launch_self_detached();

}  // namespace cli::process
