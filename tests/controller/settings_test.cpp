/*
 * Tests how Settings is encoded, loaded, read and saved. Encoding has two forms: file_text writes
 * indented JSON and to_json writes compact JSON. load_settings reads settings.json from a folder
 * and falls back to the defaults on any problem, without touching the file. read_settings_file
 * also reports the problem and flags. Settings::read turns a parsed JSON value into Settings with
 * exact error messages and no fix-ups. save_settings creates folders and writes the file form
 * without leaving extra files behind, and it writes through a symlink.
 */
#include "controller/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using controller::Settings;
using controller::SignupState;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// The exact file form of a default Settings: two-space indent, a space after each colon and no
// newline after the closing brace. The test name's eleven lines are the two braces plus nine
// fields.
const std::string kDefaultFile =
    "{\n"
    "  \"keepDisplayAwake\": true,\n"
    "  \"stopOnBattery\": false,\n"
    "  \"activateAtLaunch\": false,\n"
    "  \"notifyOnEnd\": true,\n"
    "  \"defaultSeconds\": 3600,\n"
    "  \"hotkey\": \"Ctrl+Alt+C\",\n"
    "  \"installUpdates\": false,\n"
    "  \"shareUsage\": true,\n"
    "  \"signup\": \"ask\"\n"
    "}";

// Builds default Settings and applies one change, so each expected value differs from the defaults
// only where the case says.
Settings with(std::function<void(Settings&)> change) {
  Settings s;
  change(s);
  return s;
}

TEST(SettingsFile, DefaultsAreTheElevenLineForm) {
  EXPECT_EQ(Settings{}.file_text(), kDefaultFile);
  EXPECT_EQ(Settings{}.to_json(),
            R"({"keepDisplayAwake":true,"stopOnBattery":false,"activateAtLaunch":false,"notifyOnEnd":true,)"
            R"("defaultSeconds":3600,"hotkey":"Ctrl+Alt+C","installUpdates":false,"shareUsage":true,"signup":"ask"})");
}

TEST(SettingsFile, EveryValueEncoding) {
  // Aggregate order: keepDisplayAwake, stopOnBattery, activateAtLaunch, notifyOnEnd,
  // defaultSeconds, hotkey, installUpdates, shareUsage, signup. An empty defaultSeconds is written
  // as null. In the hotkey, the quote, backslash and tab are escaped, while the non-ASCII bytes
  // pass through unescaped.
  Settings s{false, true, true, false, std::nullopt, "Ctrl+\"q\"\\\t\xC3\xA9", true, false, SignupState::Skipped};
  EXPECT_EQ(s.file_text(),
            "{\n"
            "  \"keepDisplayAwake\": false,\n"
            "  \"stopOnBattery\": true,\n"
            "  \"activateAtLaunch\": true,\n"
            "  \"notifyOnEnd\": false,\n"
            "  \"defaultSeconds\": null,\n"
            "  \"hotkey\": \"Ctrl+\\\"q\\\"\\\\\\t\xC3\xA9\",\n"
            "  \"installUpdates\": true,\n"
            "  \"shareUsage\": false,\n"
            "  \"signup\": \"skipped\"\n"
            "}");
  EXPECT_EQ(s.to_json(),
            "{\"keepDisplayAwake\":false,\"stopOnBattery\":true,\"activateAtLaunch\":true,\"notifyOnEnd\":false,"
            "\"defaultSeconds\":null,\"hotkey\":\"Ctrl+\\\"q\\\"\\\\\\t\xC3\xA9\",\"installUpdates\":true,"
            "\"shareUsage\":false,\"signup\":\"skipped\"}");
  Settings done;
  done.signup = SignupState::Done;
  done.default_seconds = 4294967295u;
  // The largest 32-bit count is written as a plain integer, and "done" is the last field, followed
  // directly by the closing brace.
  EXPECT_NE(done.file_text().find("\"defaultSeconds\": 4294967295,\n"), std::string::npos);
  EXPECT_NE(done.file_text().find("\"signup\": \"done\"\n}"), std::string::npos);
}

struct LoadCase {
  std::string name;
  std::string file;
  Settings expected;
};

TEST(SettingsLoad, FileCases) {
  const Settings defaults;
  // One bad field rejects the whole file, so stopOnBattery:true beside it is lost, and so are a
  // byte-order mark, a repeated key or trailing text. Only two fix-ups apply: a zero
  // defaultSeconds becomes empty, and a hotkey that is empty or only white space becomes the
  // default. Unknown keys and keys of the wrong case are ignored, and a padded or odd hotkey is
  // kept as written.
  const LoadCase cases[] = {
      {"empty file", "", defaults},
      {"white space only", " \n\t\r\n", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"stopOnBattery\":true}", defaults},
      {"empty object", "{}", defaults},
      {"not an object", "[true,false]", defaults},
      {"null", "null", defaults},
      {"not JSON", "keepDisplayAwake=false", defaults},
      {"defaultSeconds null", R"({"defaultSeconds":null})", with([](Settings& s) { s.default_seconds.reset(); })},
      {"defaultSeconds zero", R"({"defaultSeconds":0})", with([](Settings& s) { s.default_seconds.reset(); })},
      {"defaultSeconds largest", R"({"defaultSeconds":4294967295})",
       with([](Settings& s) { s.default_seconds = 4294967295u; })},
      {"hotkey empty", R"({"hotkey":"","stopOnBattery":true})", with([](Settings& s) { s.stop_on_battery = true; })},
      {"hotkey blanks", "{\"hotkey\":\" \\t\xE3\x80\x80\\n\"}", defaults},
      {"hotkey padded", R"({"hotkey":"  Ctrl+K "})", with([](Settings& s) { s.hotkey = "  Ctrl+K "; })},
      {"hotkey nonsense", R"({"hotkey":"not a shortcut"})", with([](Settings& s) { s.hotkey = "not a shortcut"; })},
      {"display as string", R"({"keepDisplayAwake":"yes","stopOnBattery":true})", defaults},
      {"repeated key", R"({"stopOnBattery":true,"stopOnBattery":true})", defaults},
      {"signup capitalised", R"({"signup":"Done","stopOnBattery":true})", defaults},
      {"signup done", R"({"signup":"done"})", with([](Settings& s) { s.signup = SignupState::Done; })},
      {"defaultSeconds negative", R"({"defaultSeconds":-1,"stopOnBattery":true})", defaults},
      {"defaultSeconds fraction", R"({"defaultSeconds":1.5,"stopOnBattery":true})", defaults},
      {"defaultSeconds exponent", R"({"defaultSeconds":1e3,"stopOnBattery":true})", defaults},
      {"defaultSeconds too large", R"({"defaultSeconds":4294967296,"stopOnBattery":true})", defaults},
      {"boolean null", R"({"notifyOnEnd":null,"stopOnBattery":true})", defaults},
      {"hotkey null", R"({"hotkey":null,"stopOnBattery":true})", defaults},
      {"invalid UTF-8", "{\"hotkey\":\"\xC3\x28\",\"stopOnBattery\":true}", defaults},
      {"trailing text", R"({"stopOnBattery":true} x)", defaults},
      {"two values", R"({"stopOnBattery":true}{})", defaults},
      {"trailing white space", "{\"stopOnBattery\":true}\r\n \t", with([](Settings& s) { s.stop_on_battery = true; })},
      {"unknown key", R"({"theme":{"dark":[1,2]},"stopOnBattery":true,"StopOnBattery":false})",
       with([](Settings& s) { s.stop_on_battery = true; })},
      {"every key", kDefaultFile.substr(0, kDefaultFile.size() - 1) + ",\"extra\":null}", defaults},
      {"all changed",
       R"({"signup":"skipped","shareUsage":false,"installUpdates":true,"hotkey":"Super+W","defaultSeconds":900,)"
       R"("notifyOnEnd":false,"activateAtLaunch":true,"stopOnBattery":true,"keepDisplayAwake":false})",
       Settings{false, true, true, false, 900u, "Super+W", true, false, SignupState::Skipped}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "settings.json", c.file);
    EXPECT_EQ(controller::load_settings(dir.path()), c.expected) << c.name;
    // Loading must never rewrite, repair or remove the file, whatever it held.
    EXPECT_EQ(read_file(dir / "settings.json"), c.file) << c.name << ": the file is left as it was";
  }
}

TEST(SettingsLoad, NothingThereGivesTheDefaultsAndCreatesNothing) {
  TempDir dir;
  // A missing folder gives the defaults and is not created.
  EXPECT_EQ(controller::load_settings(dir / "missing"), Settings{});
  EXPECT_FALSE(fs::exists(dir / "missing"));
  fs::create_directories(dir / "settings.json");  // a folder where the file should be
  // A folder where settings.json belongs is read as the defaults rather than as an error.
  EXPECT_EQ(controller::load_settings(dir.path()), Settings{});
}

// A FIFO or a device in place of the file gives the defaults and a problem at once, never a hang or
// an endless read.
TEST(SettingsLoad, APlantedFileGivesTheDefaultsWithoutHanging) {
  struct Plant {
    std::function<void(const fs::path&)> plant;
    // Expected problem text, which is appended to the full path of settings.json.
    std::string problem;  // after the file's name
    // Expected value of SettingsLoad::keep_aside for this plant. It is true for the FIFO, device
    // and oversized file, and false for the folder.
    bool keep_aside;
  };
  const Plant plants[] = {
      {[](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, " is a FIFO, not a regular file", true},
      {[](const fs::path& path) { fs::create_symlink("/dev/zero", path); }, " is a character device, not a regular file",
       true},
      {[](const fs::path& path) { write_file(path, "{\"hotkey\":\"" + std::string(std::size_t{1} << 20, 'x') + "\"}"); },
       " is larger than 1048576 bytes", true},
      {[](const fs::path& path) { fs::create_directory(path); }, " is a folder, not a regular file", false},
  };
  for (const auto& plant : plants) {
    TempDir dir;
    plant.plant(dir / "settings.json");
    // read_settings_file exposes what load_settings hides: the problem text and the unreadable and
    // keep_aside flags.
    const controller::SettingsLoad load = controller::read_settings_file(dir.path());
    EXPECT_EQ(load.settings, Settings{});
    EXPECT_EQ(load.problem, (dir / "settings.json").string() + plant.problem);
    EXPECT_TRUE(load.unreadable);
    EXPECT_EQ(load.keep_aside, plant.keep_aside) << plant.problem;
  }
}

struct ReadCase {
  std::string json;
  std::string message;
};

TEST(SettingsRead, Messages) {
  // Settings::read reports the first failure as one message naming the field, the value's type or
  // variant and the expected type. Keys are matched case-sensitively, and a top-level value that
  // is not an object is refused.
  const ReadCase cases[] = {
      {R"({"hotkey":"a","hotkey":"b"})", "duplicate field `hotkey`"},
      {R"({"keepDisplayAwake":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"signup":"Done"})", "unknown variant `Done`, expected one of `ask`, `skipped`, `done`"},
      {R"({"signup":1})", "invalid type: integer `1`, expected enum SignupState"},
      {R"({"defaultSeconds":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"defaultSeconds":"60"})", "invalid type: string \"60\", expected u32"},
      {R"({"hotkey":null})", "invalid type: null, expected a string"},
      {R"([])", "invalid type: sequence, expected struct Settings"},
      {R"(5)", "invalid type: integer `5`, expected struct Settings"},
  };
  for (const auto& c : cases) {
    // json::parse must succeed first, so each case fails only in Settings::read.
    auto value = json::parse(c.json);
    ASSERT_TRUE(value.ok()) << c.json;
    auto read = Settings::read(*value);
    ASSERT_FALSE(read.ok()) << c.json;
    EXPECT_EQ(read.error(), c.message) << c.json;
  }
}

TEST(SettingsRead, NoFixUpsOutsideTheLoad) {
  auto value = json::parse(R"({"hotkey":"  ","defaultSeconds":0})");
  ASSERT_TRUE(value.ok());
  auto read = Settings::read(*value);
  ASSERT_TRUE(read.ok()) << read.error();
  // Settings::read keeps a blank hotkey and a zero defaultSeconds as they are; those fix-ups
  // happen only in load_settings.
  EXPECT_EQ(read->hotkey, "  ");
  EXPECT_EQ(read->default_seconds, 0u);
}

TEST(SettingsSave, WritesTheFileFormAndCreatesFolders) {
  TempDir dir;
  fs::path folder = dir / "config" / "brackenfold.vigilwright";
  // The nested folders do not exist yet and must be created by the save.
  ASSERT_TRUE(controller::save_settings(Settings{}, folder).ok());
  EXPECT_EQ(read_file(folder / "settings.json"), kDefaultFile);

  Settings changed = with([](Settings& s) { s.default_seconds.reset(); });
  ASSERT_TRUE(controller::save_settings(changed, folder).ok());
  // An empty defaultSeconds is saved as null and loads back as empty, so the round trip is exact.
  EXPECT_EQ(controller::load_settings(folder), changed);
  // Only the file itself is left: no temporary file beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
  // Exactly one entry must remain, so any temporary file used while writing has to be gone once
  // save_settings returns.
  EXPECT_EQ(entries, 1u);
}

TEST(SettingsSave, AfterAnUnusableFileTheDefaultsPlusTheChangeAreSaved) {
  TempDir dir;
  write_file(dir / "settings.json", R"({"theme":"dark","stopOnBattery":"yes"})");
  // The unknown key plus the mistyped stopOnBattery make load return plain defaults.
  Settings loaded = controller::load_settings(dir.path());
  loaded.notify_on_end = false;
  ASSERT_TRUE(controller::save_settings(loaded, dir.path()).ok());
  // The saved file is the defaults plus only the change made after loading; the unknown theme key
  // is not carried over.
  EXPECT_EQ(read_file(dir / "settings.json"), with([](Settings& s) { s.notify_on_end = false; }).file_text());
}

TEST(SettingsSave, ErrorsNameTheStepThatFailed) {
  TempDir dir;
  write_file(dir / "file", "not a folder");
  auto folder_failure = controller::save_settings(Settings{}, dir / "file" / "brackenfold.vigilwright");
  ASSERT_FALSE(folder_failure.ok());
  // A plain file in the folder path makes folder creation fail, and the message carries the
  // system's error text after a fixed prefix.
  EXPECT_EQ(folder_failure.error(), "Could not create settings folder: Not a directory");

  fs::create_directories(dir / "data" / "settings.json");  // the file's place is taken by a folder
  auto file_failure = controller::save_settings(Settings{}, dir / "data");
  ASSERT_FALSE(file_failure.ok());
  // A folder occupying the file's name fails the write itself, with its own prefix.
  EXPECT_EQ(file_failure.error(), "Could not save settings: Is a directory");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "data")) ++entries;
  EXPECT_EQ(entries, 1u) << "a failed save leaves no temporary file behind";
}

TEST(SettingsSave, ALinkedFileStaysALink) {
  TempDir dir;
  write_file(dir / "dotfiles" / "vigilwright.json", "{}");
  fs::create_directories(dir / "data");
  // The relative link target is resolved from the data folder, so it points at
  // dotfiles/vigilwright.json.
  fs::create_symlink("../dotfiles/vigilwright.json", dir / "data" / "settings.json");
  ASSERT_TRUE(controller::save_settings(Settings{}, dir / "data").ok());
  // Saving writes through the link: the link stays in place and the file it points to receives the
  // default file form.
  EXPECT_TRUE(fs::is_symlink(dir / "data" / "settings.json"));
  EXPECT_EQ(read_file(dir / "dotfiles" / "vigilwright.json"), kDefaultFile);
}

}  // namespace
