/*
 * Reads and writes the Status record and its nested CommandStatus, UpdateStatus and Settings
 * records as JSON. Each read function builds a fresh RecordReader, registers one reader per key
 * that writes into a field of a local record by reference, runs them over the object, then checks
 * that every required key appeared. The local record is returned only if all of this succeeds.
 * Each write emits the keys in a fixed order, nesting records through the same json::Writer;
 * to_json wraps write to produce a standalone string.
 */
#include "controller/status.h"

#include <deque>
#include <functional>
#include <utility>

namespace controller {

namespace {

// json::Fields plus the required keys: a required key that never came fails with
// "missing field `{}`", the first in declaration order.
class RecordReader {
 public:
  // Each required key gets a flag in `seen_`, and the wrapped reader captures a pointer to it. A
  // deque keeps element addresses when more flags are pushed at the back, where a vector could
  // reallocate and leave earlier pointers dangling.
  RecordReader& required(std::string_view key, json::Fields::Reader read) {
    seen_.push_back(false);
    bool* seen = &seen_.back();
    required_.emplace_back(key, seen);
    // The flag is set before the inner reader runs, but a failing reader ends fields_.read anyway,
    // so this only matters for keys that read successfully.
    fields_.on(key, [seen, read = std::move(read)](const json::Value& value) {
      *seen = true;
      return read(value);
    });
    return *this;
  }
  // No flag: an absent optional key leaves the field as the record was constructed.
  RecordReader& optional(std::string_view key, json::Fields::Reader read) {
    fields_.on(key, std::move(read));
    return *this;
  }
  Result<void> read(const json::Value& value, std::string_view record) const {
    // Type errors, duplicates and bad values are reported before any missing key, because the
    // required check runs only after the whole object has read.
    if (auto read = fields_.read(value, record); !read) return read;
    // Flags are checked in registration order, so if both "id" and "pid" are absent the message
    // names "id".
    for (const auto& [key, seen] : required_) {
      if (!*seen) return fail(json::missing_field(key));
    }
    return {};
  }

 private:
  json::Fields fields_;
  std::deque<bool> seen_;  // stable addresses
  std::vector<std::pair<std::string_view, bool*>> required_;
};

// Adapts a value reader into a field writer; the field is assigned only when the reader succeeds,
// and it must outlive the reader.
template <typename T>
json::Fields::Reader into(T& field, Result<T> (*reader)(const json::Value&)) {
  return [&field, reader](const json::Value& value) -> Result<void> {
    auto read = reader(value);
    if (!read) return read.failure();
    field = std::move(*read);
    return {};
  };
}

// A value that may be null.
template <typename T>
json::Fields::Reader into(std::optional<T>& field, Result<T> (*reader)(const json::Value&)) {
  // Null clears the field without calling the reader, so "progress": null gives none rather than a
  // type error from read_u8.
  return [&field, reader](const json::Value& value) -> Result<void> {
    if (value.is_null()) {
      field.reset();
      return {};
    }
    auto read = reader(value);
    if (!read) return read.failure();
    field = std::move(*read);
    return {};
  };
}

}  // namespace

// ---- CommandStatus -------------------------------------------------------------------------------

Result<CommandStatus> CommandStatus::read(const json::Value& value) {
  CommandStatus c;
  RecordReader reader;
  // All six keys are required; any one absent fails the record with "missing field".
  reader.required("id", into(c.id, json::read_u32))
      .required("name", into(c.name, json::read_string))
      .required("cwd", into(c.cwd, json::read_string))
      .required("pid", into(c.pid, json::read_u32))
      .required("startedAt", into(c.started_at, json::read_u64))
      .required("elapsedSeconds", into(c.elapsed_seconds, json::read_u32));
  if (auto read = reader.read(value, "struct CommandStatus"); !read) return read.failure();
  return c;
}

void CommandStatus::write(json::Writer& writer) const {
  writer.begin_object()
      .key("id").number(id)
      .key("name").string(name)
      .key("cwd").string(cwd)
      .key("pid").number(pid)
      .key("startedAt").number(started_at)
      .key("elapsedSeconds").number(elapsed_seconds)
      .end_object();
}

std::string CommandStatus::to_json() const {
  json::Writer writer;
  write(writer);
  return std::move(writer).text();
}

// ---- UpdateStatus --------------------------------------------------------------------------------

Result<UpdateStatus> UpdateStatus::read(const json::Value& value) {
  UpdateStatus u;
  RecordReader reader;
  // notes, progress and error may be absent or null; the other four must be present.
  reader.required("version", into(u.version, json::read_string))
      .optional("notes", into(u.notes, json::read_string))
      .required("dismissed", into(u.dismissed, json::read_bool))
      .required("ready", into(u.ready, json::read_bool))
      .required("installing", into(u.installing, json::read_bool))
      .optional("progress", into(u.progress, json::read_u8))
      .optional("error", into(u.error, json::read_string));
  if (auto read = reader.read(value, "struct UpdateStatus"); !read) return read.failure();
  return u;
}

void UpdateStatus::write(json::Writer& writer) const {
  writer.begin_object()
      .key("version").string(version)
      .key("notes").optional_string(notes)
      .key("dismissed").boolean(dismissed)
      .key("ready").boolean(ready)
      .key("installing").boolean(installing)
      .key("progress").optional_number(progress)
      .key("error").optional_string(error)
      .end_object();
}

std::string UpdateStatus::to_json() const {
  json::Writer writer;
  write(writer);
  return std::move(writer).text();
}

// ---- Status --------------------------------------------------------------------------------------

Result<Status> Status::read(const json::Value& value) {
  Status s;
  RecordReader reader;
  reader.required("active", into(s.active, json::read_bool))
      .required("session", into(s.session, json::read_bool))
      .required("forever", into(s.forever, json::read_bool))
      .optional("remainingSeconds", into(s.remaining_seconds, json::read_u32))
      .optional("totalSeconds", into(s.total_seconds, json::read_u32))
      .optional("endsAt", into(s.ends_at, json::read_u64))
      .required("commands",
                [&](const json::Value& v) -> Result<void> {
                  // Items are collected into a local vector and assigned only after all of them
                  // read, so the first bad item fails the whole Status with that item's own error.
                  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
                  std::vector<CommandStatus> commands;
                  for (const json::Value& item : v.as_array()) {
                    auto command = CommandStatus::read(item);
                    if (!command) return command.failure();
                    commands.push_back(std::move(*command));
                  }
                  s.commands = std::move(commands);
                  return {};
                })
      .required("startAtLogin", into(s.start_at_login, json::read_bool))
      .required("settings", into(s.settings, Settings::read))
      .optional("update", into(s.update, UpdateStatus::read))
      .optional("hotkeyUnbound", into(s.hotkey_unbound, json::read_string));
  if (auto read = reader.read(value, "struct Status"); !read) return read.failure();
  return s;
}

void Status::write(json::Writer& writer) const {
  writer.begin_object()
      .key("active").boolean(active)
      .key("session").boolean(session)
      .key("forever").boolean(forever)
      .key("remainingSeconds").optional_number(remaining_seconds)
      .key("totalSeconds").optional_number(total_seconds)
      .key("endsAt").optional_number(ends_at)
      .key("commands").begin_array();
  for (const CommandStatus& command : commands) command.write(writer);
  writer.end_array().key("startAtLogin").boolean(start_at_login).key("settings");
  settings.write(writer);
  // The key is always written, as null when there is no update, and read turns null back into
  // none.
  writer.key("update");
  if (update)
    update->write(writer);
  else
    writer.null();
  writer.key("hotkeyUnbound").optional_string(hotkey_unbound);
  writer.end_object();
}

std::string Status::to_json() const {
  json::Writer writer;
  write(writer);
  return std::move(writer).text();
}

}  // namespace controller
