// Which shared libraries the real executable loads on each of its two roads: the command line must
// never map the desktop stack, the tray application must.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runner.h"
#include "support/dbus_bus.h"

namespace {

namespace fs = std::filesystem;
using cli_test::Finished;
using cli_test::with;

// The desktop stack by the names of its libraries' files.
const std::vector<std::string> kDesktopLibraries = {
    "libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-", "libjavascriptcoregtk-", "libsoup-",
    "libdbusmenu-", "libkeybinder-", "libnotify.so", "libcurl", "libgtk-layer-shell", "libwayland-",
};
// Those that the tray application links (notifications go over GDBus, not libnotify; libcurl is
// opened by the helper process that makes each HTTPS request, never by the application).
const std::vector<std::string> kTrayLibraries = {
    "libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-", "libjavascriptcoregtk-", "libsoup-",
    "libdbusmenu-", "libkeybinder-", "libgtk-layer-shell",
};

// What the executable carries itself instead of loading it: the C++ runtime, fmt, spdlog and
// libsodium. The sanitizer build loads the shared C++ runtime, so there the check is left out.
const std::vector<std::string> kLinkedInLibraries = {
    "libstdc++.so", "libgcc_s.so", "libfmt.so", "libspdlog.so", "libsodium.so",
};
constexpr bool kRuntimeLinkedIn = VW_RUNTIME_LINKED_IN != 0;

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> mapped_of(const std::string& text, const std::vector<std::string>& names) {
  std::vector<std::string> found;
  for (const auto& name : names)
    if (text.find(name) != std::string::npos) found.push_back(name);
  return found;
}

class Libraries : public ::testing::Test {
 protected:
  // Runs the executable with the dynamic loader's own account of every object it loads, dlopen
  // included; returns the run and, in `loaded`, that account for the executable's process alone
  // (a wrapped child writes its own).
  Finished run_traced(const std::vector<std::string>& args, const cli_test::Environment& environment,
                      std::string& loaded) {
    const fs::path trace = sandbox.root() / "trace";
    fs::remove_all(trace);
    fs::create_directories(trace);
    cli_test::Options options;
    options.argv = {cli_test::vigilwright_path()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = with(environment, {{"LD_DEBUG", "libs"}, {"LD_DEBUG_OUTPUT", (trace / "ld").string()}});
    cli_test::Process process(options);
    const pid_t pid = process.pid();
    Finished result = process.finish();
    loaded = read_all(trace / ("ld." + std::to_string(pid)));
    return result;
  }

  cli_test::Sandbox sandbox;
  cli_test::Environment env = sandbox.environment();
};

TEST_F(Libraries, TheCommandLineLoadsNoDesktopLibrary) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {{"--version"}, 0, "vigilwright 0.3.0\n"},
      {{"status"}, 0, "Off (app not running)\n"},
      {{"status", "--json"}, 0, "{\"ok\":true,\"running\":false}\n"},
      {{"-q", "--", "true"}, 0, ""},
      {{"help"}, 0, ""},
  };
  for (const Case& c : cases) {
    std::string loaded;
    const Finished result = run_traced(c.args, env, loaded);
    EXPECT_EQ(result.exit_code, c.code) << c.args[0] << ": " << result.err;
    if (!c.out.empty()) {
      EXPECT_EQ(result.out, c.out) << c.args[0];
    }
    // The account is real: it names the C library that every run loads.
    EXPECT_NE(loaded.find("libc.so.6"), std::string::npos) << c.args[0];
    EXPECT_EQ(mapped_of(loaded, kDesktopLibraries), std::vector<std::string>{}) << c.args[0];
    if (kRuntimeLinkedIn) {
      EXPECT_EQ(mapped_of(loaded, kLinkedInLibraries), std::vector<std::string>{}) << c.args[0];
    }
  }
}

// While a wrapped command runs, the wrapper holds the power request over its bus connection: what
// its process has mapped then is the most the command line ever maps.
TEST_F(Libraries, AWrappedCommandHoldingTheComputerAwakeMapsNoDesktopLibrary) {
  test_support::PrivateBus bus;
  bus.start_logind_mock();
  bus.start_screen_saver_mock();
  for (const auto& [name, value] : bus.environment()) env = with(env, {{name, value}});

  cli_test::Options options;
  options.argv = {cli_test::vigilwright_path(), "--display", "sh", "-c", "echo ready; read x; exit 0"};
  options.env = env;
  options.stdin_pipe = true;
  cli_test::Process process(options);
  ASSERT_EQ(process.read_line(), "ready");
  ASSERT_EQ(bus.list_inhibitors().size(), 2u);  // logind's "sleep" and "idle" locks

  const std::string maps = read_all("/proc/" + std::to_string(process.pid()) + "/maps");
  EXPECT_EQ(mapped_of(maps, {"libglib-2.0.so", "libgobject-2.0.so", "libgio-2.0.so"}), std::vector<std::string>{});
  // The X screen saver's library is loaded only for a display request on an X display.
  EXPECT_EQ(mapped_of(maps, {"libX11.so", "libXss.so", "libxcb.so"}), std::vector<std::string>{});
  EXPECT_EQ(mapped_of(maps, kDesktopLibraries), std::vector<std::string>{});
  if (kRuntimeLinkedIn) {
    EXPECT_EQ(mapped_of(maps, kLinkedInLibraries), std::vector<std::string>{});
  }

  process.close_stdin();
  EXPECT_EQ(process.finish().exit_code, 0);
}

TEST_F(Libraries, TheTrayApplicationLoadsTheDesktopStack) {
  // Without a display the application ends at once, but only after its module (and with it the
  // desktop stack) has been loaded.
  const auto no_display = with(env, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  std::string loaded;
  const Finished result = run_traced({}, no_display, loaded);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("cannot open a display"), std::string::npos) << result.err;
  EXPECT_EQ(mapped_of(loaded, kTrayLibraries), kTrayLibraries);
  EXPECT_EQ(mapped_of(loaded, {"libcurl", "libssl.so", "libcrypto.so", "libgnutls"}), std::vector<std::string>{});
}

TEST_F(Libraries, AModuleThatCannotBeLoadedIsAClearError) {
  // A desktop library that the loader finds first but cannot use, as when an install is broken.
  const fs::path broken = sandbox.root() / "broken";
  fs::create_directories(broken);
  std::ofstream(broken / "libkeybinder-3.0.so.0") << "not a library\n";
  const auto no_display = with(env, {{"DISPLAY", std::nullopt},
                                     {"WAYLAND_DISPLAY", std::nullopt},
                                     {"LD_LIBRARY_PATH", broken.string()}});
  const Finished result = cli_test::run_vigilwright({}, no_display);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("vigilwright: cannot load the tray application: ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("libkeybinder-3.0.so.0"), std::string::npos) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;

  // The command line does not need that library at all.
  EXPECT_EQ(cli_test::run_vigilwright({"--version"}, no_display).exit_code, 0);
}

}  // namespace
