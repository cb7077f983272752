/*
 * Starts a headless Wayland compositor of a chosen kind as a child process for tests, waits until
 * it is usable, and takes screenshots of it. The constructor builds an environment and a setpriv
 * argument list, switching to uid 65534 with a runtime folder of its own when running as root for
 * the Sway and KWin kinds, then adds each kind's own arguments, side processes and config before
 * starting the process. It then waits for the Wayland socket and, when asked, for an X display,
 * throwing with the compositor's error log if either does not appear within 30 seconds. screenshot
 * uses a capture program for Sway and KWin and the X display for the other two kinds; the
 * destructor stops the processes before removing the folders they use.
 */
#include "support/compositor.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/temp_dir.h"

namespace test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An unprivileged uid and gid for sway and KWin when the test runs as root.
constexpr const char* kUnprivileged = "65534";

// VW_SUPPORT_DIR is a string macro, and adjacent literals join it with the file name.
const std::string kKWinScreenshot = VW_SUPPORT_DIR "/kwin_screenshot.py";

// Looks only in /usr/bin, not along PATH.
bool installed(const std::string& program) { return access(("/usr/bin/" + program).c_str(), X_OK) == 0; }

// The X display that a log line "<marker>:N..." names, ":N"; empty while there is none.
std::string display_in_log(const fs::path& log, const std::string& marker) {
  const std::string text = read_file(log);
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  std::size_t end = at + marker.size();
  // A marker at the very end of the log so far, or not followed by ':', yields empty so the caller
  // keeps waiting; e.g. "...display :2\n" yields ":2".
  if (end >= text.size() || text[end] != ':') return "";
  ++end;
  std::string number;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') number += text[end++];
  return number.empty() ? "" : ":" + number;
}

}  // namespace

// The program name, used both to launch it and for the installed check; "?" only for a value
// outside the enum.
const char* Compositor::name(CompositorKind kind) {
  switch (kind) {
    case CompositorKind::Sway: return "sway";
    case CompositorKind::KWin: return "kwin_wayland";
    case CompositorKind::Weston: return "weston";
    case CompositorKind::Mutter: return "mutter";
  }
  return "?";
}

// Returns the first program missing from /usr/bin, in order: the compositor, its kind's helpers,
// then Xwayland; nullopt when every one is installed.
std::optional<std::string> Compositor::missing(CompositorKind kind, bool xwayland) {
  std::vector<std::string> programs = {name(kind)};
  if (kind == CompositorKind::Sway) programs.push_back("grim");
  if (kind == CompositorKind::Sway) programs.push_back("swaymsg");
  if (kind == CompositorKind::KWin) programs.push_back("dbus-daemon");
  if (xwayland) programs.push_back("Xwayland");
  for (const auto& program : programs)
    if (!installed(program)) return program;
  return std::nullopt;
}

Compositor::Compositor(CompositorKind kind, const fs::path& folder, CompositorOptions options)
    : kind_(kind), folder_(folder) {
  fs::path runtime = folder / "runtime";
  fs::create_directories(runtime);
  // replace sets exactly owner read, write and execute, clearing all other bits.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const std::string size = std::to_string(options.width) + "x" + std::to_string(options.height);
  const fs::path out = folder / "compositor.out";
  const fs::path err = folder / "compositor.err";
  // XDG_RUNTIME_DIR must stay at index 1 and HOME at index 2: the root branch below rewrites them
  // by position.
  Environment env = {{"PATH", "/usr/bin:/bin"}, {"XDG_RUNTIME_DIR", runtime.string()}, {"HOME", folder.string()}};
  // setpriv's --pdeathsig TERM makes the child receive SIGTERM when its parent dies, so a crashed
  // test leaves no compositor running.
  std::vector<std::string> argv = {"setpriv", "--pdeathsig", "TERM"};
  std::string socket;

  if ((kind == CompositorKind::Sway || kind == CompositorKind::KWin) && geteuid() == 0) {
    // sway will not run as root, and KWin as root cannot drop its file capability; the runtime
    // folder must then be that uid's own, in a folder it can reach (the test's own folder is closed
    // to others).
    own_ = std::make_unique<TempDir>();
    runtime = own_->path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    // Both the top folder and the runtime folder must belong to that uid before it starts.
    if (chown(own_->path().c_str(), 65534, 65534) != 0 || chown(runtime.c_str(), 65534, 65534) != 0)
      throw std::runtime_error("cannot hand the runtime folder to uid 65534");
    // Once owned by that uid, the top folder is closed to everyone else but root.
    fs::permissions(own_->path(), fs::perms::owner_all, fs::perm_options::replace);
    env[1].second = runtime.string();
    // HOME also points at the runtime folder, which that uid can reach.
    env[2].second = runtime.string();
    for (const std::string& flag : {std::string("--reuid=") + kUnprivileged, std::string("--regid=") + kUnprivileged,
                                    std::string("--clear-groups")})
      argv.push_back(flag);
  }

  switch (kind) {
    case CompositorKind::Sway: {
      const fs::path config = runtime / "sway.conf";
      // One headless output of the requested size; with Xwayland, an exec line writes $DISPLAY
      // into runtime/display, which the X display wait below reads.
      std::ofstream(config) << "output HEADLESS-1 resolution " << size << " position 0 0\n"
                            << "xwayland " << (options.xwayland ? "enable" : "disable") << "\n"
                            << (options.xwayland ? "exec sh -c 'echo \"$DISPLAY\" > " + (runtime / "display").string() + "'\n"
                                                 : std::string());
      // These select the headless backend, the pixman software renderer and no input devices.
      env.push_back({"WLR_BACKENDS", "headless"});
      env.push_back({"WLR_RENDERER", "pixman"});
      env.push_back({"WLR_LIBINPUT_NO_DEVICES", "1"});
      for (const std::string& arg : {std::string("--"), std::string("sway"), std::string("-c"), config.string()})
        argv.push_back(arg);
      socket = "wayland-1";
      break;
    }
    case CompositorKind::KWin: {
      // Its screenshot service lives on the session bus, which must be KWin's own uid's.
      std::vector<std::string> bus_argv(argv.begin(), argv.end());
      for (const std::string& arg : {std::string("--"), std::string("dbus-daemon"), std::string("--session"),
                                     std::string("--nofork"), std::string("--print-address=1")})
        bus_argv.push_back(arg);
      const fs::path bus_out = folder / "kwin-bus.out";
      kwin_bus_ = std::make_unique<Process>(bus_argv, env, bus_out, folder / "kwin-bus.err");
      // --print-address=1 writes the address to stdout; a newline in bus_out means the whole line
      // is there.
      if (!wait_until([&] { return read_file(bus_out).find('\n') != std::string::npos; }, 30s))
        throw std::runtime_error("KWin's session bus did not come up: " + read_file(folder / "kwin-bus.err"));
      kwin_bus_address_ = read_file(bus_out).substr(0, read_file(bus_out).find('\n'));
      env.push_back({"DBUS_SESSION_BUS_ADDRESS", kwin_bus_address_});
      env.push_back({"KWIN_SCREENSHOT_NO_PERMISSION_CHECKS", "1"});
      // A copy carries no file capability: the kernel would refuse to run the installed one for a
      // uid that cannot have it.
      const fs::path binary = (own_ ? own_->path() : folder) / "kwin_wayland";
      fs::copy_file("/usr/bin/kwin_wayland", binary, fs::copy_options::overwrite_existing);
      // The screenshot client, where that uid can read it (the source tree may be closed to it).
      kwin_script_ = (own_ ? own_->path() : folder) / "kwin_screenshot.py";
      fs::copy_file(kKWinScreenshot, kwin_script_, fs::copy_options::overwrite_existing);
      for (const std::string& arg :
           {std::string("--"), binary.string(), std::string("--virtual"), std::string("--no-lockscreen"),
            std::string("--no-global-shortcuts"), std::string("--no-kactivities"), std::string("--socket"),
            std::string("wayland-1"), "--width=" + std::to_string(options.width),
            "--height=" + std::to_string(options.height)})
        argv.push_back(arg);
      if (options.xwayland) argv.push_back("--xwayland");
      socket = "wayland-1";
      break;
    }
    case CompositorKind::Weston:
      for (const std::string& arg : {std::string("--"), std::string("weston"), std::string("--backend=headless-backend.so"),
                                     std::string("--socket=wayland-1"), "--width=" + std::to_string(options.width),
                                     "--height=" + std::to_string(options.height), std::string("--idle-time=0")})
        argv.push_back(arg);
      if (options.xwayland) argv.push_back("--xwayland");
      socket = "wayland-1";
      break;
    case CompositorKind::Mutter:
      // This kind gets a private session bus of its own, whose address goes into its environment.
      bus_ = std::make_unique<PrivateBus>();
      env.push_back({"DBUS_SESSION_BUS_ADDRESS", bus_->address()});
      for (const std::string& arg : {std::string("--"), std::string("mutter"), std::string("--headless"),
                                     std::string("--wayland"), std::string("--wayland-display=wayland-1"),
                                     "--virtual-monitor=" + size})
        argv.push_back(arg);
      // Without Xwayland, X11 is turned off outright.
      if (!options.xwayland) argv.push_back("--no-x11");
      socket = "wayland-1";
      break;
  }
  process_ = std::make_unique<Process>(argv, env, out, err);
  // runtime_ keeps the folder actually used, which may be the root branch's own, for x_authority.
  runtime_ = runtime;

  if (kind == CompositorKind::Sway) {
    // sway names its socket after the first free number: take whichever it made.
    const bool up = wait_until([&] {
      for (const auto& entry : fs::directory_iterator(runtime)) {
        const std::string base = entry.path().filename().string();
        // Lock files are skipped; if several sockets exist, the last one listed wins.
        if (base.rfind("wayland-", 0) == 0 && base.find(".lock") == std::string::npos) wayland_display_ = entry.path().string();
        if (base.rfind("sway-ipc.", 0) == 0) sway_socket_ = entry.path().string();
      }
      if (wayland_display_.empty() || sway_socket_.empty()) return false;
      // Ready only once swaymsg answers on the IPC socket, not merely when the sockets appear.
      return run_program({"swaymsg", "-s", sway_socket_, "-t", "get_outputs"}).exit_code == 0;
    }, 30s);
    if (!up) throw std::runtime_error(std::string("sway did not come up: ") + read_file(err));
  } else {
    wayland_display_ = (runtime / socket).string();
    // The wait also ends if the process exits; the second poll_exit then throws even if the socket
    // exists.
    if (!wait_until([&] { return fs::exists(wayland_display_) || process_->poll_exit(); }, 30s) ||
        process_->poll_exit())
      throw std::runtime_error(std::string(name(kind)) + " did not come up: " + read_file(err));
  }
  if (options.xwayland) {
    const bool found = wait_until([&] {
      switch (kind) {
        case CompositorKind::Sway: {
          // The file is written by the exec line in the config; trailing newlines and spaces are
          // trimmed.
          std::string line = read_file(runtime / "display");
          while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
          x_display_ = line;
          break;
        }
        case CompositorKind::Weston: x_display_ = display_in_log(err, "xserver listening on display "); break;
        case CompositorKind::KWin: return false;  // not asked of it here
        case CompositorKind::Mutter: x_display_ = display_in_log(err, "Using public X11 display "); break;
      }
      // An exited compositor ends the wait early, and the empty display then throws below.
      return !x_display_.empty() || process_->poll_exit().has_value();
    }, 30s);
    if (!found || x_display_.empty())
      throw std::runtime_error(std::string(name(kind)) + " named no X display: " + read_file(err));
  }
}

std::string Compositor::x_authority() const {
  if (x_display_.empty()) return "";
  // The first entry whose name starts with ".mutter-Xwaylandauth."; empty when there is none or no
  // X display.
  for (const auto& entry : fs::directory_iterator(runtime_))
    if (entry.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0) return entry.path().string();
  return "";
}

std::vector<std::string> Compositor::kwin_script_argv() const {
  // Asked as KWin's own uid, on its bus: a bus lets in only its owner.
  std::vector<std::string> argv = {"setpriv"};
  // Dropped to the same uid the constructor used, so the script can reach that uid's bus.
  if (geteuid() == 0)
    for (const std::string& flag : {std::string("--reuid=") + kUnprivileged, std::string("--regid=") + kUnprivileged,
                                    std::string("--clear-groups")})
      argv.push_back(flag);
  for (const std::string& arg : {std::string("--"), std::string("/usr/bin/python3"), kwin_script_.string(), kwin_bus_address_})
    argv.push_back(arg);
  return argv;
}

std::optional<std::string> Compositor::screenshot_unavailable() const {
  if (kind_ != CompositorKind::KWin) return std::nullopt;
  std::vector<std::string> argv = kwin_script_argv();
  argv.push_back("--check");
  const ProgramOutput check = run_program(argv, {}, 45s);
  // Only exit code 3 gives a reason, namely the script's stdout with trailing newlines trimmed;
  // any other exit, success included, yields nullopt.
  if (check.exit_code != 3) return std::nullopt;
  std::string reason = check.out;
  while (!reason.empty() && reason.back() == '\n') reason.pop_back();
  return reason;
}

std::optional<Image> Compositor::screenshot() const {
  switch (kind_) {
    case CompositorKind::Sway: {
      const ProgramOutput shot = run_program({"grim", "-t", "ppm", "-"}, {{"WAYLAND_DISPLAY", wayland_display_}}, 30s);
      return shot.exit_code == 0 ? parse_ppm(shot.out) : std::nullopt;
    }
    case CompositorKind::KWin: {
      const ProgramOutput shot = run_program(kwin_script_argv(), {}, 30s);  // a bus the script cannot reach fails it
      return shot.exit_code == 0 ? parse_ppm(shot.out) : std::nullopt;
    }
    case CompositorKind::Weston:
    case CompositorKind::Mutter:
      // These kinds are captured through their X display, so without Xwayland there is no
      // screenshot.
      return x_display_.empty() ? std::nullopt : capture_x_screen(x_display_, x_authority());
  }
  return std::nullopt;
}

Compositor::~Compositor() {
  // The compositor stops first, then the buses it was connected to, and own_ last, since it holds
  // the runtime folder and copied files.
  process_.reset();
  kwin_bus_.reset();
  bus_.reset();
  own_.reset();
}

}  // namespace test_support
