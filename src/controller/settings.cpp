/*
 * Converts the Settings record between JSON values, a compact nested form and hand-built pretty
 * file text, and manages settings.json in the data folder. read_settings_file reads the file
 * through a size-capped regular-file reader, parses it, reads the record, then fixes up a blank
 * hotkey and a zero default. On any failure it returns the defaults with flags saying why and
 * whether the file must be kept aside. When keep_aside is set, the caller is to run
 * keep_unusable_settings before the first save_settings, so a broken file ends up as
 * settings.json.invalid instead of being overwritten.
 */
#include "controller/settings.h"

#include <iterator>

#include <fmt/format.h>

#include "controller/parsers.h"
#include "files/data_dir.h"
#include "files/read_file.h"

namespace fs = std::filesystem;

namespace controller {

// The return after the switch is reached only for a value outside the three enumerators, which is
// then written as "ask".
std::string_view signup_text(SignupState state) {
  switch (state) {
    case SignupState::Ask: return "ask";
    case SignupState::Skipped: return "skipped";
    case SignupState::Done: return "done";
  }
  return "ask";
}

std::optional<SignupState> signup_from_text(std::string_view text) {
  if (text == "ask") return SignupState::Ask;
  if (text == "skipped") return SignupState::Skipped;
  if (text == "done") return SignupState::Done;
  return std::nullopt;
}

namespace {

// The returned reader writes through a reference, so the field must outlive the json::Fields that
// holds it; on a non-boolean value the field keeps its old value and the failure is passed on.
json::Fields::Reader boolean(bool& field) {
  return [&field](const json::Value& value) -> Result<void> {
    auto b = json::read_bool(value);
    if (!b) return b.failure();
    field = *b;
    return {};
  };
}

}  // namespace

// `s` starts at the struct defaults, so a key that never appears keeps its default; each reader
// writes straight into `s` as fields.read visits the object's keys.
Result<Settings> Settings::read(const json::Value& value) {
  Settings s;
  json::Fields fields;
  fields.on("keepDisplayAwake", boolean(s.keep_display_awake))
      .on("stopOnBattery", boolean(s.stop_on_battery))
      .on("activateAtLaunch", boolean(s.activate_at_launch))
      .on("notifyOnEnd", boolean(s.notify_on_end))
      .on("defaultSeconds",
          [&](const json::Value& v) -> Result<void> {
            // Null means no time limit, unlike a missing key, which keeps 3600; a number 0 is
            // accepted here and only read_settings_file turns it into none.
            if (v.is_null()) {
              s.default_seconds.reset();
              return {};
            }
            auto n = json::read_u32(v);
            if (!n) return n.failure();
            s.default_seconds = *n;
            return {};
          })
      .on("hotkey",
          [&](const json::Value& v) -> Result<void> {
            auto text = json::read_string(v);
            if (!text) return text.failure();
            s.hotkey = std::move(*text);
            return {};
          })
      .on("installUpdates", boolean(s.install_updates))
      .on("shareUsage", boolean(s.share_usage))
      .on("signup", [&](const json::Value& v) -> Result<void> {
        // The type is checked first, so a number gives a type error naming the enum, while an
        // unknown string gives an error listing the three accepted words.
        if (!v.is_string()) return fail(json::invalid_type(v, "enum SignupState"));
        auto state = signup_from_text(v.as_string());
        if (!state) return fail(json::unknown_variant(v.as_string(), {"ask", "skipped", "done"}));
        s.signup = *state;
        return {};
      });
  // The first reader that fails ends the read, so a half-filled record is never returned.
  if (auto read = fields.read(value, "struct Settings"); !read) return read.failure();
  return s;
}

void Settings::write(json::Writer& writer) const {
  writer.begin_object()
      .key("keepDisplayAwake").boolean(keep_display_awake)
      .key("stopOnBattery").boolean(stop_on_battery)
      .key("activateAtLaunch").boolean(activate_at_launch)
      .key("notifyOnEnd").boolean(notify_on_end)
      .key("defaultSeconds").optional_number(default_seconds)
      .key("hotkey").string(hotkey)
      .key("installUpdates").boolean(install_updates)
      .key("shareUsage").boolean(share_usage)
      .key("signup").string(signup_text(signup))
      .end_object();
}

std::string Settings::to_json() const {
  json::Writer writer;
  write(writer);
  return std::move(writer).text();
}

// Built by hand rather than through json::Writer, to get the indented layout; "{{" and "}}" are
// fmt's escapes for literal braces, and the key order must stay in step with write and read. Only
// hotkey and signup go through json::quote, since the other values are bare true, false, digits or
// null.
std::string Settings::file_text() const {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string seconds = default_seconds ? std::to_string(*default_seconds) : "null";
  return fmt::format(
      "{{\n"
      "  \"keepDisplayAwake\": {},\n"
      "  \"stopOnBattery\": {},\n"
      "  \"activateAtLaunch\": {},\n"
      "  \"notifyOnEnd\": {},\n"
      "  \"defaultSeconds\": {},\n"
      "  \"hotkey\": {},\n"
      "  \"installUpdates\": {},\n"
      "  \"shareUsage\": {},\n"
      "  \"signup\": {}\n"
      "}}",
      flag(keep_display_awake), flag(stop_on_battery), flag(activate_at_launch), flag(notify_on_end), seconds,
      json::quote(hotkey), flag(install_updates), flag(share_usage), json::quote(signup_text(signup)));
}

fs::path settings_path(const fs::path& data_folder) { return data_folder / "settings.json"; }

namespace {

// A FIFO or a device planted in place of the file must not hang the program or fill its memory.
Result<std::string, files::ReadError> read_whole_file(const fs::path& path) {
  return files::read_regular_file(path, files::max_data_file_bytes);
}

// symlink_status does not follow links, so a link to a folder does not count as a folder here; an
// error from the status call also counts as not a folder.
bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(path, error));
}

Result<Settings> settings_from_text(const std::string& bytes) {
  auto value = json::parse(bytes);
  if (!value) return value.failure();
  return Settings::read(*value);
}

}  // namespace

SettingsLoad read_settings_file(const fs::path& data_folder) {
  SettingsLoad load;
  const fs::path path = settings_path(data_folder);
  auto bytes = read_whole_file(path);
  if (!bytes) {
    // A missing file is a first start: defaults, no problem, no flags.
    if (bytes.error().kind == files::ReadError::Kind::Missing) return load;
    // The reader's own reason (a FIFO, a folder, a file far too large), which names the file.
    load.problem = bytes.error().message;
    load.unreadable = true;
    // Nothing can be saved over a folder; anything else is moved aside before the first save.
    load.keep_aside = !is_folder(path);
    return load;
  }
  // The bytes were read, so unreadable stays false; any text that fails parsing or the record
  // rules is moved aside before saving.
  auto read = settings_from_text(*bytes);
  if (!read) {
    load.problem = read.error();
    load.keep_aside = true;
    return load;
  }
  load.settings = std::move(*read);
  // These fix-ups run only after a successful read. trim_white_space removes Unicode white space,
  // so a hotkey of only spaces or tabs becomes Ctrl+Alt+C.
  if (trim_white_space(load.settings.hotkey).empty()) load.settings.hotkey = std::string(kDefaultHotkey);
  // An optional compared with 0u is true only when it holds 0; none compares unequal. So
  // "defaultSeconds": 0 ends up the same as null.
  if (load.settings.default_seconds == 0u) load.settings.default_seconds.reset();
  return load;
}

// Drops problem and both flags; callers that must protect a broken file need read_settings_file.
Settings load_settings(const fs::path& data_folder) { return read_settings_file(data_folder).settings; }

fs::path unusable_settings_path(const fs::path& data_folder) { return data_folder / "settings.json.invalid"; }

Result<void> keep_unusable_settings(const fs::path& data_folder) {
  const fs::path path = settings_path(data_folder);
  // The file is read again rather than relying on an earlier load, so a file fixed or removed
  // since start-up is left alone.
  auto bytes = read_whole_file(path);
  if (bytes) {
    if (settings_from_text(*bytes)) return success();
    // Text that does not read: copied, so that a link to a file kept elsewhere stays a link.
    if (std::error_code error = files::write_file_atomically(unusable_settings_path(data_folder), *bytes))
      return fail(error.message());
    return success();
  }
  if (bytes.error().kind == files::ReadError::Kind::Missing || is_folder(path)) return success();
  // Something that cannot even be read (a FIFO, a link to a device, a file far too large): moved
  // aside whole, since its bytes cannot be copied.
  std::error_code error;
  // fs::rename moves the entry itself; for a symbolic link that is the link, not its target.
  fs::rename(path, unusable_settings_path(data_folder), error);
  if (error) return fail(error.message());
  return success();
}

Result<void> save_settings(const Settings& settings, const fs::path& data_folder) {
  // The data folder may not exist yet on a first start, so it is created before the write.
  if (std::error_code error = files::create_folders(data_folder))
    return fail(fmt::format("Could not create settings folder: {}", error.message()));
  if (std::error_code error = files::write_file_atomically(settings_path(data_folder), settings.file_text()))
    return fail(fmt::format("Could not save settings: {}", error.message()));
  return success();
}

}  // namespace controller
