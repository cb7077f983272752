#include "app/autostart.h"

#include <fmt/format.h>

#include <sstream>
#include <system_error>

#include "app/description.h"
#include "files/data_dir.h"
#include "files/read_file.h"
#include "files/user_folders.h"

namespace fs = std::filesystem;

namespace app {
namespace {

std::string trim_ascii(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return "";
  const auto end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

std::optional<fs::path> autostart_file() {
  const auto config = files::config_home();
  if (!config) return std::nullopt;
  return *config / "autostart" / std::string(kAutostartFileName);
}

std::string desktop_exec_argument(std::string_view argument) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  // The quoting rule first...
  std::string quoted;
  if (quote) quoted += '"';
  for (const char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    if (c == '%') quoted += '%';  // a literal percent sign, not a field code
    quoted += c;
  }
  if (quote) quoted += '"';
  // ...then the string-value escapes, which a reader undoes before it unquotes.
  std::string out;
  for (const char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string autostart_entry_text(std::string_view executable) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Comment={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      Identity::product_name, Identity::description, desktop_exec_argument(executable));
}

Autostart::Autostart(std::optional<fs::path> entry_file, std::string executable)
    : entry_file_(std::move(entry_file)), executable_(std::move(executable)) {}

Autostart Autostart::for_this_program() {
  std::error_code error;
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  return Autostart(autostart_file(), error ? std::string() : executable.string());
}

bool Autostart::is_enabled() const {
  if (!entry_file_) return false;
  // Read without blocking and bounded: a FIFO or a link to a device in the entry's place (also one
  // swapped in after a look at the name) is "cannot be read", never a hang. A link to a regular file
  // is followed, as the desktop's own autostart does.
  auto content = files::read_regular_file(*entry_file_, kMaxAutostartEntryBytes);
  if (!content) return false;
  std::istringstream in(*content);
  // Only the keys of the [Desktop Entry] group count; other groups (actions) may have their own.
  bool in_entry = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string text = trim_ascii(line);
    if (text.empty() || text[0] == '#') continue;
    if (text[0] == '[') {
      in_entry = text == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = trim_ascii(std::string_view(text).substr(0, equals));
    const std::string value = trim_ascii(std::string_view(text).substr(equals + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

Result<void> Autostart::enable() const {
  if (!entry_file_) return fail("there is no home folder for the autostart entry");
  if (executable_.empty()) return fail("the program's own path is unknown");
  const fs::path folder = entry_file_->parent_path();
  if (auto error = files::create_folders(folder)) return fail(fmt::format("{}: {}", folder.string(), error.message()));
  if (auto error = files::write_file_atomically(*entry_file_, autostart_entry_text(executable_), 0644)) {
    return fail(fmt::format("{}: {}", entry_file_->string(), error.message()));
  }
  return success();
}

Result<void> Autostart::disable() const {
  if (!entry_file_) return success();  // nowhere to be registered, so not registered
  std::error_code error;
  const auto status = fs::symlink_status(*entry_file_, error);
  if (status.type() == fs::file_type::not_found) return success();
  if (error) return fail(fmt::format("{}: {}", entry_file_->string(), error.message()));
  if (status.type() != fs::file_type::regular && status.type() != fs::file_type::symlink) {
    return fail(fmt::format("{}: not a file", entry_file_->string()));
  }
  if (!fs::remove(*entry_file_, error) && error) {
    return fail(fmt::format("{}: {}", entry_file_->string(), error.message()));
  }
  return success();
}

Result<void> Autostart::set_enabled(bool enabled) const {
  auto changed = enabled ? enable() : disable();
  if (!changed) return fail(fmt::format("Could not change Start at login: {}", changed.error()));
  return success();
}

}  // namespace app
