/*
 * Reads and writes control-channel requests as JSON objects tagged by "cmd", along with the Length
 * value that On carries. Two readers feed one path. deserialize takes the pairs of a channel line
 * and accepts a tag given as a name or as a variant index. from_page first normalizes a page's
 * value and accepts either an object or an array whose first element is the tag. Both collect the
 * non-tag content and hand it with the tag's index to read_variant, whose case numbers are
 * positions in Request::kTags. Writing puts the tag first and then the variant's fields, in the
 * forms the readers accept.
 */
#include "ipc/request.h"

#include <functional>
#include <iterator>
#include <map>
#include <utility>

#include <fmt/format.h>

namespace ipc {

namespace {

constexpr std::string_view kTagKey = "cmd";
constexpr std::string_view kRecord = "internally tagged enum Request";
constexpr std::string_view kIdentifier = "variant identifier";
// Every tag index, whether found by name or given as a number, is below this count, so it is a
// valid position in Request::kTags.
constexpr std::size_t kVariantCount = std::size(Request::kTags);

// Built once on first use and then shared by every unknown-tag message.
const std::vector<std::string_view>& tag_list() {
  static const std::vector<std::string_view> tags(std::begin(Request::kTags), std::end(Request::kTags));
  return tags;
}

// ---- Length --------------------------------------------------------------------------------------

constexpr std::string_view kLengthChoices[] = {"default", "forever", "seconds"};

std::string unknown_length(std::string_view text) {
  return json::unknown_variant(text, std::vector<std::string_view>(std::begin(kLengthChoices), std::end(kLengthChoices)));
}

// ---- Tags ----------------------------------------------------------------------------------------

// The variant a tag text names, or the unknown-variant message.
Result<std::size_t> tag_from_text(const std::string& text) {
  // A linear search by exact text; the position found is the variant index that read_variant
  // switches on.
  for (std::size_t i = 0; i < kVariantCount; ++i) {
    if (Request::kTags[i] == text) return i;
  }
  return fail(json::unknown_variant(text, tag_list()));
}

// The control channel also takes the variant's index in place of its name.
Result<std::size_t> channel_tag(const json::Value& value) {
  // A negative or fractional number is not of Unsigned kind, so it falls through to the type error
  // below rather than the range error.
  if (value.is_string()) return tag_from_text(value.as_string());
  if (value.is_number() && value.as_number().kind == json::Number::Kind::Unsigned) {
    std::uint64_t index = value.as_number().unsigned_value;
    // An index equal to the count or above it is rejected, with the allowed range named in the
    // message.
    if (index < kVariantCount) return static_cast<std::size_t>(index);
    return fail(json::invalid_value(json::describe(value), fmt::format("variant index 0 <= i < {}", kVariantCount)));
  }
  return fail(json::invalid_type(value, kIdentifier));
}

Result<std::size_t> page_tag(const json::Value& value) {
  // Pages must name the variant: unlike the channel, a numeric index here is a type error.
  if (!value.is_string()) return fail(json::invalid_type(value, kIdentifier));
  return tag_from_text(value.as_string());
}

// ---- Variant fields ------------------------------------------------------------------------------

std::string element_count(std::size_t count) {
  // For example, 1 gives "1 element", while 0 and 3 give "0 elements" and "3 elements".
  return fmt::format("{} element{}", count, count == 1 ? "" : "s");
}

// The array form: exactly one element per field, in the order of the fields.
Result<void> check_elements(const std::vector<json::Value>& elements, std::string_view variant,
                            std::size_t fields) {
  // The array form takes no optional or extra elements: Set given one element fails with the
  // expectation "struct variant Request::Set with 2 elements".
  if (elements.size() == fields) return {};
  return fail(json::invalid_length(elements.size(),
                                   fmt::format("struct variant Request::{} with {}", variant, element_count(fields))));
}

// Reads a variant's fields from the content: `fields` are the field names in order, `read` gets the
// index of a field and its value.
Result<void> read_fields(const Request::Content& content, std::string_view variant,
                         std::initializer_list<std::string_view> fields,
                         const std::function<Result<void>(std::size_t, const json::Value&)>& read) {
  // In the array form, element i goes to field i, so the order of the elements carries the
  // meaning.
  if (content.elements) {
    if (auto count = check_elements(*content.elements, variant, fields.size()); !count) return count;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (auto field = read(i, (*content.elements)[i]); !field) return field;
    }
    return {};
  }
  // One flag per field catches a repeated key and, after the loop, a missing one.
  std::vector<bool> seen(fields.size(), false);
  for (const json::Member& pair : content.pairs) {
    std::size_t i = 0;
    for (std::string_view name : fields) {
      if (name == pair.key) break;
      ++i;
    }
    // Keys that name no field of this variant are skipped silently, both on the channel and on
    // pages.
    if (i == fields.size()) continue;  // not a field of this variant
    // A repeat fails even when both values would read well; the first read has already run by
    // then.
    if (seen[i]) return fail(json::duplicate_field(pair.key));
    seen[i] = true;
    if (auto field = read(i, pair.value); !field) return field;
  }
  std::size_t i = 0;
  for (std::string_view name : fields) {
    // Only the first missing field in declaration order is reported, and only after every present
    // field has read without error.
    if (!seen[i++]) return fail(json::missing_field(name));
  }
  return {};
}

// A variant without fields: the object form ignores every other pair, the array form allows none.
Result<void> read_no_fields(const Request::Content& content) {
  // A field-less variant given as ["<tag>", 1] fails, but as an object it accepts any other keys.
  if (content.elements && !content.elements->empty())
    return fail(json::invalid_length(content.elements->size(), element_count(0) + " in sequence"));
  return {};
}

Result<Request> read_variant(std::size_t index, const Request::Content& content) {
  // Turns a variant reader's result into a Request, passing its failure through unchanged.
  auto wrap = [](auto read) -> Result<Request> {
    if (!read) return std::move(read).failure();
    return Request(std::move(*read));
  };
  // Variants with fields are read first; every other index must come with no content.
  switch (index) {
    case 1: return wrap(Request::read_on(content));
    case 4: return wrap(Request::read_extend(content));
    case 5: return wrap(Request::read_set(content));
    case 7: return wrap(Request::read_hold(content));
    default: break;
  }
  if (auto none = read_no_fields(content); !none) return none.failure();
  switch (index) {
    case 0: return Request(Request::Status{});
    case 2: return Request(Request::Off{});
    case 3: return Request(Request::Toggle{});
    case 8: return Request(Request::Show{});
    // Every index not named above, such as 6, yields Quit.
    default: return Request(Request::Quit{});
  }
}

}  // namespace

// ---- Length --------------------------------------------------------------------------------------

Result<Length> Length::deserialize(const json::Value& value) {
  if (value.is_string()) {
    const std::string& text = value.as_string();
    // The unit choices may be written as bare strings; "seconds" cannot, since it needs a count.
    if (text == "default") return default_length();
    if (text == "forever") return forever();
    if (text == "seconds") return fail("invalid type: unit variant, expected newtype variant");
    return fail(unknown_length(text));
  }
  if (value.is_object()) {
    const auto& pairs = value.as_object();
    // The map form names exactly one choice, so {} and {"seconds":1,"forever":null} both fail
    // here.
    if (pairs.size() != 1) return fail(json::invalid_value("map", "map with a single key"));
    const json::Member& pair = pairs.front();
    if (pair.key == "seconds") {
      // json::read_u32 decides which numbers are accepted as a count, so {"seconds":30} gives a
      // 30-second length.
      auto count = json::read_u32(pair.value);
      if (!count) return std::move(count).failure();
      return of_seconds(*count);
    }
    if (pair.key == "default" || pair.key == "forever") {
      // A unit choice written as a map takes either null or an empty object as its value, as in
      // {"forever":null} or {"forever":{}}.
      bool unit = pair.value.is_null() || (pair.value.is_object() && pair.value.as_object().empty());
      if (!unit) return fail(json::invalid_type(pair.value, "unit"));
      return pair.key == "default" ? default_length() : forever();
    }
    return fail(unknown_length(pair.key));
  }
  return fail(json::invalid_type(value, "string or map"));
}

// Unit lengths are written as bare strings and a count as {"seconds":n}; both forms are accepted
// by deserialize, so a written Length reads back the same.
void Length::write(json::Writer& writer) const {
  switch (kind) {
    case Kind::Default: writer.string("default"); break;
    case Kind::Forever: writer.string("forever"); break;
    case Kind::Seconds: writer.begin_object().key("seconds").number(seconds).end_object(); break;
  }
}

std::string Length::serialize() const {
  json::Writer writer;
  write(writer);
  return std::move(writer).text();
}

// ---- Writing -------------------------------------------------------------------------------------

void Request::write_pairs(json::Writer& writer) const {
  // The tag always comes first. A variant without fields writes only the tag, and Extend with 30
  // adds "seconds":30 after it.
  writer.key(kTagKey).string(tag());
  if (auto on = get_if<On>()) {
    writer.key("length");
    on->length.write(writer);
  } else if (auto extend = get_if<Extend>()) {
    writer.key("seconds").number(extend->seconds);
  } else if (auto set = get_if<Set>()) {
    writer.key("key").string(set->key).key("value").string(set->value);
  } else if (auto hold = get_if<Hold>()) {
    writer.key("name").string(hold->name).key("cwd").string(hold->cwd).key("pid").number(hold->pid);
  }
}

// The pairs are wrapped in one object, with no line end; write_line adds that.
std::string Request::to_json() const {
  json::Writer writer;
  writer.begin_object();
  write_pairs(writer);
  writer.end_object();
  return std::move(writer).text();
}

// ---- Field readers -------------------------------------------------------------------------------

Result<Request::On> Request::read_on(const Content& content) {
  On on;
  // The single field makes the index irrelevant; the lambda fills the local result, which is
  // returned only if every field read.
  auto read = read_fields(content, "On", {"length"}, [&](std::size_t, const json::Value& value) -> Result<void> {
    auto length = Length::deserialize(value);
    if (!length) return std::move(length).failure();
    on.length = *length;
    return {};
  });
  if (!read) return read.failure();
  return on;
}

Result<Request::Extend> Request::read_extend(const Content& content) {
  Extend extend;
  auto read = read_fields(content, "Extend", {"seconds"}, [&](std::size_t, const json::Value& value) -> Result<void> {
    auto seconds = json::read_u32(value);
    if (!seconds) return std::move(seconds).failure();
    extend.seconds = *seconds;
    return {};
  });
  if (!read) return read.failure();
  return extend;
}

Result<Request::Set> Request::read_set(const Content& content) {
  Set set;
  auto read = read_fields(content, "Set", {"key", "value"}, [&](std::size_t i, const json::Value& value) -> Result<void> {
    auto text = json::read_string(value);
    if (!text) return std::move(text).failure();
    (i == 0 ? set.key : set.value) = std::move(*text);
    return {};
  });
  if (!read) return read.failure();
  return set;
}

Result<Request::Hold> Request::read_hold(const Content& content) {
  Hold hold;
  auto read = read_fields(content, "Hold", {"name", "cwd", "pid"}, [&](std::size_t i, const json::Value& value) -> Result<void> {
    // Index 2 is "pid", the only numeric field; indices 0 and 1 are the two texts.
    if (i == 2) {
      auto pid = json::read_u32(value);
      if (!pid) return std::move(pid).failure();
      hold.pid = *pid;
      return {};
    }
    auto text = json::read_string(value);
    if (!text) return std::move(text).failure();
    (i == 0 ? hold.name : hold.cwd) = std::move(*text);
    return {};
  });
  if (!read) return read.failure();
  return hold;
}

// ---- Routes --------------------------------------------------------------------------------------

Result<Request> Request::deserialize(const std::vector<json::Member>& pairs, std::optional<std::string_view> ignored_key) {
  // The tag may stand anywhere, so the whole object is walked before any field is read; a bad or
  // repeated tag fails as soon as it is met.
  std::optional<std::size_t> tag;
  // Holds every non-tag pair in its original order, so the tag may come before or after the
  // fields.
  Content content;
  for (const json::Member& pair : pairs) {
    // The caller's ignored key is dropped before it can count as a field or as the tag.
    if (ignored_key && pair.key == *ignored_key) continue;
    if (pair.key != kTagKey) {
      content.pairs.push_back(pair);
      continue;
    }
    // A second "cmd" fails even when it repeats the first value.
    if (tag) return fail(json::duplicate_field(kTagKey));
    auto index = channel_tag(pair.value);
    if (!index) return std::move(index).failure();
    tag = *index;
  }
  if (!tag) return fail(json::missing_field(kTagKey));
  return read_variant(*tag, content);
}

Result<Request> Request::from_page(const json::Value& request) {
  // After normalization, keys are unique and sorted, so the tag is never repeated here and the
  // fields arrive in key order.
  json::Value value = normalize_page_value(request);
  Content content;
  std::optional<std::size_t> tag;
  if (value.is_object()) {
    for (const json::Member& pair : value.as_object()) {
      if (pair.key != kTagKey) {
        content.pairs.push_back(pair);
        continue;
      }
      auto index = page_tag(pair.value);
      if (!index) return std::move(index).failure();
      tag = *index;
    }
  } else if (value.is_array()) {
    const auto& items = value.as_array();
    // In the array form, [tag, 30] gives the tag from the first element and the fields from the
    // rest; an empty array reaches the missing-tag error below.
    if (!items.empty()) {
      auto index = page_tag(items.front());
      if (!index) return std::move(index).failure();
      tag = *index;
      content.elements.emplace(items.begin() + 1, items.end());
    }
  } else {
    // Scalars are rejected, with the record named as "internally tagged enum Request".
    return fail(json::invalid_type(value, kRecord));
  }
  if (!tag) return fail(json::missing_field(kTagKey));
  return read_variant(*tag, content);
}

// Recursively rebuilds arrays and objects, keeping each value's end position. Objects are sorted
// by key bytes, and a repeated key keeps its last value, so {"b":1,"a":2,"a":3} becomes
// {"a":3,"b":1}. Scalars are returned unchanged.
json::Value normalize_page_value(const json::Value& value) {
  if (value.is_array()) {
    std::vector<json::Value> items;
    items.reserve(value.as_array().size());
    for (const json::Value& item : value.as_array()) items.push_back(normalize_page_value(item));
    json::Value result = json::Value::array(std::move(items));
    result.set_end(value.end());
    return result;
  }
  if (!value.is_object()) return value;
  std::map<std::string, json::Member> by_key;  // std::string orders by bytes, as the framework's map does
  for (const json::Member& pair : value.as_object()) {
    json::Member normalized{pair.key, normalize_page_value(pair.value), pair.key_end};
    // insert_or_assign replaces the whole member, so the later pair's key_end is kept along with
    // its value.
    by_key.insert_or_assign(pair.key, std::move(normalized));
  }
  std::vector<json::Member> members;
  members.reserve(by_key.size());
  for (auto& [key, member] : by_key) members.push_back(std::move(member));
  json::Value result = json::Value::object(std::move(members));
  result.set_end(value.end());
  return result;
}

}  // namespace ipc
