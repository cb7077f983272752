/*
 * Checks that Status turns into JSON text and that Status::read turns a parsed json value back
 * into a Status, or into one exact error message. Writing puts every key in a fixed order and
 * writes absent optional values as null. Reading requires some keys, fills in missing optional
 * ones and ignores unknown ones. The reader tests are a table: each case holds either a check to
 * run on the result or the message that reading must fail with.
 */
#include "controller/status.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

namespace {

using controller::CommandStatus;
using controller::Status;
using controller::UpdateStatus;

// The text of a default Settings as to_json writes it. The first test shows this, since Status{}
// is written with exactly this text.
const std::string kSettings =
    R"({"keepDisplayAwake":true,"stopOnBattery":false,"activateAtLaunch":false,"notifyOnEnd":true,)"
    R"("defaultSeconds":3600,"hotkey":"Ctrl+Alt+C","installUpdates":false,"shareUsage":true,"signup":"ask"})";

TEST(StatusWriter, OffNothingHeldNoUpdate) {
  // The comparison is on the whole text, so both the key order and the null for each absent
  // optional value are part of what this checks.
  EXPECT_EQ(Status{}.to_json(),
            R"({"active":false,"session":false,"forever":false,"remainingSeconds":null,"totalSeconds":null,)"
            R"("endsAt":null,"commands":[],"startAtLogin":false,"settings":)" +
                kSettings + R"(,"update":null,"hotkeyUnbound":null})");
}

TEST(StatusWriter, SessionWithoutLimit) {
  Status s;
  // Forever with no limit: the three timing keys stay null even though the session is active.
  s.active = s.session = s.forever = true;
  s.start_at_login = true;
  EXPECT_EQ(s.to_json(),
            R"({"active":true,"session":true,"forever":true,"remainingSeconds":null,"totalSeconds":null,)"
            R"("endsAt":null,"commands":[],"startAtLogin":true,"settings":)" +
                kSettings + R"(,"update":null,"hotkeyUnbound":null})");
}

TEST(StatusWriter, TimedSessionWithCommandsAndUpdate) {
  Status s;
  s.active = s.session = true;
  // Limits of the integer types: 0, 4294967295 (2^32-1) and 18446744073709551615 (2^64-1) are all
  // written out in full as integer digits.
  s.remaining_seconds = 0;
  s.total_seconds = 4294967295u;
  s.ends_at = 18446744073709551615u;
  s.commands = {{1, "make \"all\"", "/home/a\\b", 42, 1700000000, 5}, {4294967295u, "\xE2\x88\x9E\n", "", 0, 0, 0}};
  // The UpdateStatus fields in order are version, notes, dismissed, ready, installing, progress
  // and error. Each nullopt among them is written as null.
  s.update = UpdateStatus{"0.4.0", std::nullopt, false, true, false, std::nullopt, std::nullopt};
  s.hotkey_unbound = "the desktop did not bind it";
  EXPECT_EQ(s.to_json(),
            "{\"active\":true,\"session\":true,\"forever\":false,\"remainingSeconds\":0,\"totalSeconds\":4294967295,"
            "\"endsAt\":18446744073709551615,\"commands\":["
            "{\"id\":1,\"name\":\"make \\\"all\\\"\",\"cwd\":\"/home/a\\\\b\",\"pid\":42,\"startedAt\":1700000000,"
            "\"elapsedSeconds\":5},"
            "{\"id\":4294967295,\"name\":\"\xE2\x88\x9E\\n\",\"cwd\":\"\",\"pid\":0,\"startedAt\":0,\"elapsedSeconds\":0}],"
            "\"startAtLogin\":false,\"settings\":" +
                kSettings +
                ",\"update\":{\"version\":\"0.4.0\",\"notes\":null,\"dismissed\":false,\"ready\":true,"
                "\"installing\":false,\"progress\":null,\"error\":null},\"hotkeyUnbound\":\"the desktop did not bind it\"}");
  // Every optional field is set here, so none is written as null.
  UpdateStatus full{"1.0.0", "Fixes.\n", true, false, true, 100, "Download failed."};
  EXPECT_EQ(full.to_json(),
            R"({"version":"1.0.0","notes":"Fixes.\n","dismissed":true,"ready":false,"installing":true,)"
            R"("progress":100,"error":"Download failed."})");
}

// The blank hotkey and the reset default_seconds must read back unchanged. Reading must not swap
// them for defaults.
TEST(StatusReader, WhatIsWrittenReadsBackEqual) {
  Status s;
  s.active = s.session = true;
  s.remaining_seconds = 12;
  s.total_seconds = 900;
  s.ends_at = 1700000900;
  s.commands = {{7, "npm test", "/w", 99, 1700000000, 3}};
  s.settings.hotkey = " \t";
  s.settings.default_seconds.reset();
  s.update = UpdateStatus{"0.4.0", "notes", true, true, true, 55, "oops"};
  auto value = json::parse(s.to_json());
  ASSERT_TRUE(value.ok());
  auto read = Status::read(*value);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, s);
  // Equality reaches into nested members: a single command's elapsed seconds, or the update's
  // progress, is enough to make two Status values differ.
  Status other = s;
  other.commands[0].elapsed_seconds = 4;
  EXPECT_NE(other, s);
  other = s;
  other.update->progress.reset();
  EXPECT_NE(other, s);
}

// kCommand carries every command key. kUpdate carries only the update keys that must be present,
// leaving out notes, progress and error.
const std::string kCommand = R"({"id":1,"name":"n","cwd":"c","pid":2,"startedAt":3,"elapsedSeconds":4})";
const std::string kUpdate = R"({"version":"0.4.0","dismissed":false,"ready":false,"installing":false})";

// A Status text with `rest` in place of the commands, settings and update keys.
std::string status_with(const std::string& rest) {
  // The caller's `rest` must begin with a comma, because the fixed part ends without one.
  return R"({"active":true,"session":false,"forever":false,"startAtLogin":false)" + rest + "}";
}

struct ReadCase {
  std::string name;
  std::string json;
  // When this holds a string, reading must fail with exactly that message.
  std::variant<std::function<void(const Status&)>, std::string> expected;  // a check, or the message
};

TEST(StatusReader, RequiredAndOptionalKeys) {
  const ReadCase cases[] = {
      {"minimal", status_with(R"(,"commands":[],"settings":{})"),
       [](const Status& s) {
         EXPECT_EQ(s.remaining_seconds, std::nullopt);
         EXPECT_EQ(s.ends_at, std::nullopt);
         EXPECT_EQ(s.update, std::nullopt);
         // An empty settings object reads as a default Settings, so every missing settings key
         // takes its default.
         EXPECT_EQ(s.settings, controller::Settings{});
       }},
      {"nulls", status_with(R"(,"remainingSeconds":null,"totalSeconds":null,"endsAt":null,"update":null,"commands":[],"settings":{})"),
       [](const Status& s) { EXPECT_EQ(s.total_seconds, std::nullopt); }},
      {"no settings", status_with(R"(,"commands":[])"), std::string("missing field `settings`")},
      {"settings null", status_with(R"(,"commands":[],"settings":null)"),
       std::string("invalid type: null, expected struct Settings")},
      {"no commands", status_with(R"(,"settings":{})"), std::string("missing field `commands`")},
      {"commands null", status_with(R"(,"commands":null,"settings":{})"),
       std::string("invalid type: null, expected a sequence")},
      {"command without pid", status_with(R"(,"commands":[{"id":1,"name":"n","cwd":"c","startedAt":3,"elapsedSeconds":4}],"settings":{})"),
       std::string("missing field `pid`")},
      {"command not an object", status_with(R"(,"commands":[1],"settings":{})"),
       std::string("invalid type: integer `1`, expected struct CommandStatus")},
      {"command with extra key", status_with(R"(,"commands":[)" + kCommand.substr(0, kCommand.size() - 1) + R"(,"x":[]}],"settings":{})"),
       [](const Status& s) { EXPECT_EQ(s.commands, (std::vector<CommandStatus>{{1, "n", "c", 2, 3, 4}})); }},
      {"update without notes", status_with(R"(,"commands":[],"settings":{},"update":)" + kUpdate),
       [](const Status& s) {
         // The update keys that may be left out read as nullopt, and the keys that are present
         // keep their values.
         ASSERT_TRUE(s.update);
         EXPECT_EQ(s.update->notes, std::nullopt);
         EXPECT_EQ(s.update->version, "0.4.0");
       }},
      {"update without ready", status_with(R"(,"commands":[],"settings":{},"update":{"version":"1","dismissed":false,"installing":false})"),
       std::string("missing field `ready`")},
      {"update progress too big", status_with(R"(,"commands":[],"settings":{},"update":{"version":"1","dismissed":false,"ready":true,"installing":false,"progress":256})"),
       std::string("invalid value: integer `256`, expected u8")},
      {"update not an object", status_with(R"(,"commands":[],"settings":{},"update":"0.4.0")"),
       std::string("invalid type: string \"0.4.0\", expected struct UpdateStatus")},
      {"nested settings without hotkey", status_with(R"(,"commands":[],"settings":{"stopOnBattery":true,"x":1})"),
       [](const Status& s) {
         // A missing hotkey takes the default "Ctrl+Alt+C". The unknown nested key "x" is ignored
         // rather than rejected.
         EXPECT_EQ(s.settings.hotkey, "Ctrl+Alt+C");
         EXPECT_TRUE(s.settings.stop_on_battery);
       }},
      {"nested hotkey blank", status_with(R"(,"commands":[],"settings":{"hotkey":"  ","defaultSeconds":0})"),
       [](const Status& s) {
         // A hotkey that is present but blank is kept as written, and defaultSeconds 0 is
         // accepted.
         EXPECT_EQ(s.settings.hotkey, "  ");
         EXPECT_EQ(s.settings.default_seconds, 0u);
       }},
      {"nested settings bad", status_with(R"(,"commands":[],"settings":{"signup":"later"})"),
       std::string("unknown variant `later`, expected one of `ask`, `skipped`, `done`")},
      {"unknown top key", status_with(R"(,"commands":[],"settings":{},"future":{"a":1})"),
       [](const Status& s) { EXPECT_TRUE(s.active); }},
      {"repeated key", status_with(R"(,"commands":[],"settings":{},"active":false)"), std::string("duplicate field `active`")},
      {"missing active", R"({"session":false,"forever":false,"startAtLogin":false,"commands":[],"settings":{}})",
       std::string("missing field `active`")},
      {"boolean as number", R"({"active":true,"session":0,"forever":false,"startAtLogin":false,"commands":[],"settings":{}})",
       std::string("invalid type: integer `0`, expected a boolean")},
      {"remaining negative", status_with(R"(,"commands":[],"settings":{},"remainingSeconds":-1)"),
       std::string("invalid value: integer `-1`, expected u32")},
      {"endsAt fraction", status_with(R"(,"commands":[],"settings":{},"endsAt":1.0)"),
       std::string("invalid type: floating point `1.0`, expected u64")},
      {"not an object", "[]", std::string("invalid type: sequence, expected struct Status")},
  };
  // Every input is valid JSON, so parsing must always succeed. It is the alternative held in
  // `expected` that decides what reading must do.
  for (const auto& c : cases) {
    auto value = json::parse(c.json);
    ASSERT_TRUE(value.ok()) << c.name << ": " << value.error();
    auto read = Status::read(*value);
    // get_if gives null when the case holds a message, so those cases fall through to the else
    // branch.
    if (auto check = std::get_if<std::function<void(const Status&)>>(&c.expected)) {
      ASSERT_TRUE(read.ok()) << c.name << ": " << read.error();
      (*check)(*read);
    } else {
      // A case that reads successfully when it should fail stops the whole test here, and the
      // cases after it are not run.
      ASSERT_FALSE(read.ok()) << c.name;
      EXPECT_EQ(read.error(), std::get<std::string>(c.expected)) << c.name;
    }
  }
}

TEST(StatusReader, TheFirstBrokenRuleInTextOrderIsReported) {
  // This text breaks three rules: active is not a boolean, commands is null, and session, forever,
  // startAtLogin and settings are missing.
  auto value = json::parse(R"({"active":1,"commands":null})");
  ASSERT_TRUE(value.ok());
  auto read = Status::read(*value);
  ASSERT_FALSE(read.ok());
  // Only the active error is reported. Keys are checked in the order they appear in the text, and
  // missing keys are checked only after that, so neither the null commands nor any missing field
  // is reported.
  EXPECT_EQ(read.error(), "invalid type: integer `1`, expected a boolean");
}

}  // namespace
