/*
 * Checks both readers of Request against tables of exact inputs and exact error texts. deserialize
 * reads channel objects; from_page reads any page value. The writers, to_json, write_pairs and
 * Length::serialize, are also checked, and written text must read back equal on both routes.
 * normalize_page_value is checked for how it resolves repeated keys and orders keys. A case marked
 * Both runs on each reader, so any drift between the routes fails on one side with the route named
 * in the message.
 */
#include "ipc/request.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

using ipc::Length;
using ipc::Request;

// The tags appear in the order whose positions the channel's integer tags use: 0 is status, 3 is
// toggle, 7 is hold and 8 is show, so 9 is out of range.
const std::string kTags = "one of `status`, `on`, `off`, `toggle`, `extend`, `set`, `quit`, `hold`, `show`";
// These are the three Length forms, in the order the reader's errors name them.
const std::string kLengths = "one of `default`, `forever`, `seconds`";

// Both means the loop checks the case once on Channel and once on Page.
enum class Route { Channel, Page, Both };

struct ReadCase {
  std::string line;
  Route route;
  // Errors are compared as whole strings, so any change to the reader's wording must also be made
  // here.
  std::variant<Request, std::string> expected;  // the request, or the message
};

// A fixture that fails to parse is reported and turns into a default Value, so the case still
// reaches the reader and fails there instead of crashing.
json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text << ": " << (value.ok() ? "" : value.error());
  return value.ok() ? *value : json::Value();
}

// The channel reader only sees objects through as_object(). The page reader gets the whole value,
// which lets arrays and bare scalars be tested.
Result<Request> read(const std::string& line, Route route) {
  json::Value value = parsed(line);
  if (route == Route::Page) return Request::from_page(value);
  return Request::deserialize(value.as_object());
}

// The route is passed in separately from c.route because a Both case is checked twice.
void check(const ReadCase& c, Route route) {
  auto result = read(c.line, route);
  const char* where = route == Route::Page ? " (page)" : " (channel)";
  if (auto request = std::get_if<Request>(&c.expected)) {
    ASSERT_TRUE(result.ok()) << c.line << where << ": " << result.error();
    EXPECT_EQ(*result, *request) << c.line << where;
  } else {
    // When a read succeeds unexpectedly, the message shows what it produced, written back as JSON.
    ASSERT_FALSE(result.ok()) << c.line << where << " read as " << result->to_json();
    EXPECT_EQ(result.error(), std::get<std::string>(c.expected)) << c.line << where;
  }
}

TEST(RequestReader, ObjectsOnBothRoutes) {
  // Several rules hold on both routes. Unknown keys are ignored. A Length is either a bare name or
  // a one-key map whose unit forms accept null or {}. u32 accepts 4294967295 (2^32−1) but not
  // 4294967296, -1, the float 900.0 or the string "900". Integer tags and refusing duplicates
  // belong to the channel. In {"value":1,"key":2,"cmd":"set"} the channel reports 1, taking fields
  // in text order, while the page sorts to cmd, key, value and reports 2.
  const ReadCase cases[] = {
      {R"({"cmd":"status"})", Route::Both, Request::Status{}},
      {R"({"cmd":"status","length":5,"key":null,"x":[1,{}]})", Route::Both, Request::Status{}},
      {R"({"x":1,"cmd":"off","seconds":"no"})", Route::Both, Request::Off{}},
      {R"({"cmd":"toggle"})", Route::Both, Request::Toggle{}},
      {R"({"cmd":"quit"})", Route::Both, Request::Quit{}},
      {R"({"cmd":"show"})", Route::Both, Request::Show{}},
      {R"({"cmd":8})", Route::Channel, Request::Show{}},
      {R"({"cmd":"on"})", Route::Both, std::string("missing field `length`")},
      {R"({"length":"default","cmd":"on"})", Route::Both, Request::On{Length::default_length()}},
      {R"({"cmd":"on","length":"forever"})", Route::Both, Request::On{Length::forever()}},
      {R"({"cmd":"on","length":{"seconds":1800}})", Route::Both, Request::On{Length::of_seconds(1800)}},
      {R"({"cmd":"on","length":{"seconds":0}})", Route::Both, Request::On{Length::of_seconds(0)}},
      {R"({"cmd":"on","length":{"forever":null}})", Route::Both, Request::On{Length::forever()}},
      {R"({"cmd":"on","length":{"default":{}}})", Route::Both, Request::On{Length::default_length()}},
      {R"({"cmd":"on","length":{"default":0}})", Route::Both, std::string("invalid type: integer `0`, expected unit")},
      {R"({"cmd":"on","length":{"forever":[]}})", Route::Both, std::string("invalid type: sequence, expected unit")},
      {R"({"cmd":"on","length":{"seconds":5,"x":1}})", Route::Both,
       std::string("invalid value: map, expected map with a single key")},
      {R"({"cmd":"on","length":{}})", Route::Both, std::string("invalid value: map, expected map with a single key")},
      {R"({"cmd":"on","length":"seconds"})", Route::Both,
       std::string("invalid type: unit variant, expected newtype variant")},
      {R"({"cmd":"on","length":"Default"})", Route::Both, "unknown variant `Default`, expected " + kLengths},
      {R"({"cmd":"on","length":{"Seconds":5}})", Route::Both, "unknown variant `Seconds`, expected " + kLengths},
      {R"({"cmd":"on","length":5})", Route::Both, std::string("invalid type: integer `5`, expected string or map")},
      {R"({"cmd":"on","length":null})", Route::Both, std::string("invalid type: null, expected string or map")},
      {R"({"cmd":"on","length":["default"]})", Route::Both, std::string("invalid type: sequence, expected string or map")},
      {R"({"cmd":"on","length":{"seconds":"900"}})", Route::Both,
       std::string("invalid type: string \"900\", expected u32")},
      {R"({"cmd":"extend","seconds":4294967295})", Route::Both, Request::Extend{4294967295u}},
      {R"({"cmd":"extend","seconds":0})", Route::Both, Request::Extend{0}},
      {R"({"cmd":"extend","seconds":4294967296})", Route::Both,
       std::string("invalid value: integer `4294967296`, expected u32")},
      {R"({"cmd":"extend","seconds":-1})", Route::Both, std::string("invalid value: integer `-1`, expected u32")},
      {R"({"cmd":"extend","seconds":900.0})", Route::Both,
       std::string("invalid type: floating point `900.0`, expected u32")},
      {R"({"cmd":"extend","seconds":"900"})", Route::Both, std::string("invalid type: string \"900\", expected u32")},
      {R"({"cmd":"extend"})", Route::Both, std::string("missing field `seconds`")},
      {R"({"cmd":"set","key":"display","value":"off"})", Route::Both, Request::Set{"display", "off"}},
      {R"({"cmd":"set","key":" Display ","value":""})", Route::Both, Request::Set{" Display ", ""}},
      {R"({"cmd":"set","key":"display","value":true})", Route::Both,
       std::string("invalid type: boolean `true`, expected a string")},
      {R"({"cmd":"set"})", Route::Both, std::string("missing field `key`")},
      {R"({"cmd":"set","value":"x"})", Route::Both, std::string("missing field `key`")},
      {R"({"cmd":"set","key":"x"})", Route::Both, std::string("missing field `value`")},
      {R"({"cmd":"hold","name":"make","cwd":"/src","pid":0})", Route::Both, Request::Hold{"make", "/src", 0}},
      {R"({"cmd":"hold","name":"make","cwd":"/src"})", Route::Both, std::string("missing field `pid`")},
      {R"({"cmd":"hold","pid":5})", Route::Both, std::string("missing field `name`")},
      {R"({"cmd":"hold","name":"a","cwd":null,"pid":1})", Route::Both,
       std::string("invalid type: null, expected a string")},
      {R"({})", Route::Both, std::string("missing field `cmd`")},
      {R"({"length":"default"})", Route::Both, std::string("missing field `cmd`")},
      {R"({"cmd":"Status"})", Route::Both, "unknown variant `Status`, expected " + kTags},
      {R"({"cmd":""})", Route::Both, "unknown variant ``, expected " + kTags},
      {R"({"cmd":null})", Route::Both, std::string("invalid type: null, expected variant identifier")},
      {R"({"cmd":true})", Route::Both, std::string("invalid type: boolean `true`, expected variant identifier")},
      {R"({"cmd":-1})", Route::Both, std::string("invalid type: integer `-1`, expected variant identifier")},
      {R"({"cmd":1.5})", Route::Both, std::string("invalid type: floating point `1.5`, expected variant identifier")},
      {R"({"cmd":["on"]})", Route::Both, std::string("invalid type: sequence, expected variant identifier")},
      {R"({"cmd":{}})", Route::Both, std::string("invalid type: map, expected variant identifier")},
      // Integer tags are the channel's alone.
      {R"({"cmd":3})", Route::Channel, Request::Toggle{}},
      {R"({"cmd":0})", Route::Channel, Request::Status{}},
      {R"({"cmd":7,"name":"n","cwd":"c","pid":9})", Route::Channel, Request::Hold{"n", "c", 9}},
      {R"({"cmd":9})", Route::Channel, std::string("invalid value: integer `9`, expected variant index 0 <= i < 9")},
      {R"({"cmd":3})", Route::Page, std::string("invalid type: integer `3`, expected variant identifier")},
      // Repeated keys: refused on the channel, the last one counts on the page.
      {R"({"cmd":"status","cmd":"status"})", Route::Channel, std::string("duplicate field `cmd`")},
      {R"({"cmd":"status","cmd":"off"})", Route::Page, Request::Off{}},
      {R"({"cmd":"extend","seconds":1,"seconds":2})", Route::Channel, std::string("duplicate field `seconds`")},
      {R"({"cmd":"extend","seconds":1,"seconds":2})", Route::Page, Request::Extend{2}},
      {R"({"cmd":"on","length":{"seconds":1,"seconds":2}})", Route::Channel,
       std::string("invalid value: map, expected map with a single key")},
      {R"({"cmd":"on","length":{"seconds":1,"seconds":2}})", Route::Page, Request::On{Length::of_seconds(2)}},
      // Pairs of a fieldless variant are never read, not even for repeats.
      {R"({"cmd":"off","x":1,"x":2})", Route::Both, Request::Off{}},
      // The channel meets a bad tag before the fields; the page walks keys in ascending order.
      {R"({"seconds":"x","cmd":"extend"})", Route::Both, std::string("invalid type: string \"x\", expected u32")},
      {R"({"value":1,"key":2,"cmd":"set"})", Route::Channel,
       std::string("invalid type: integer `1`, expected a string")},
      {R"({"value":1,"key":2,"cmd":"set"})", Route::Page, std::string("invalid type: integer `2`, expected a string")},
      {R"({"zz":1,"cmd":"nope","cmd":"off"})", Route::Channel, "unknown variant `nope`, expected " + kTags},
  };
  // Route::Page cases skip the channel check, and Route::Channel cases skip the page check.
  for (const auto& c : cases) {
    if (c.route != Route::Page) check(c, Route::Channel);
    if (c.route != Route::Channel) check(c, Route::Page);
  }
}

// On the page route an array's first element is the tag and the rest are the variant's fields in
// declaration order. The counts in the errors exclude the tag, so ["on"] reports length 0 against
// the 1 element expected. Bare strings, null and numbers are refused as not a tagged Request. An
// empty array reports a missing cmd.
TEST(RequestReader, PageArraysAndOtherValues) {
  const ReadCase cases[] = {
      {R"(["status"])", Route::Page, Request::Status{}},
      {R"(["on","forever"])", Route::Page, Request::On{Length::forever()}},
      {R"(["on",{"seconds":60}])", Route::Page, Request::On{Length::of_seconds(60)}},
      {R"(["extend",900])", Route::Page, Request::Extend{900}},
      {R"(["set","display","off"])", Route::Page, Request::Set{"display", "off"}},
      {R"(["hold","n","c",3])", Route::Page, Request::Hold{"n", "c", 3}},
      {R"([])", Route::Page, std::string("missing field `cmd`")},
      {R"(["on"])", Route::Page, std::string("invalid length 0, expected struct variant Request::On with 1 element")},
      {R"(["on","default","x"])", Route::Page,
       std::string("invalid length 2, expected struct variant Request::On with 1 element")},
      {R"(["extend"])", Route::Page,
       std::string("invalid length 0, expected struct variant Request::Extend with 1 element")},
      {R"(["set","k"])", Route::Page, std::string("invalid length 1, expected struct variant Request::Set with 2 elements")},
      {R"(["hold","n","c"])", Route::Page,
       std::string("invalid length 2, expected struct variant Request::Hold with 3 elements")},
      {R"(["status",1])", Route::Page, std::string("invalid length 1, expected 0 elements in sequence")},
      {R"(["extend","900"])", Route::Page, std::string("invalid type: string \"900\", expected u32")},
      {R"([3])", Route::Page, std::string("invalid type: integer `3`, expected variant identifier")},
      {R"(["STATUS"])", Route::Page, "unknown variant `STATUS`, expected " + kTags},
      {R"("status")", Route::Page, std::string("invalid type: string \"status\", expected internally tagged enum Request")},
      {R"(null)", Route::Page, std::string("invalid type: null, expected internally tagged enum Request")},
      {R"(5)", Route::Page, std::string("invalid type: integer `5`, expected internally tagged enum Request")},
  };
  // Only the page route is checked, because the channel reader takes an object.
  for (const auto& c : cases) check(c, Route::Page);
}

TEST(RequestReader, ChannelSkipsTheIgnoredKey) {
  json::Value line = parsed(R"({"token":"t","cmd":"status","token":"again"})");
  // The named key is skipped entirely, so its two appearances raise no duplicate error.
  auto request = Request::deserialize(line.as_object(), "token");
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_TRUE(request->is<Request::Status>());
  json::Value tagged = parsed(R"({"token":"status"})");
  // The skipped key's value is never taken as the tag, even when it reads like one.
  auto missing = Request::deserialize(tagged.as_object(), "token");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing field `cmd`");
}

TEST(RequestWriter, CompactPairsInFieldOrder) {
  const std::pair<Request, std::string> cases[] = {
      {Request::Status{}, R"({"cmd":"status"})"},
      {Request::On{Length::forever()}, R"({"cmd":"on","length":"forever"})"},
      {Request::On{Length::default_length()}, R"({"cmd":"on","length":"default"})"},
      {Request::On{Length::of_seconds(1800)}, R"({"cmd":"on","length":{"seconds":1800}})"},
      {Request::Off{}, R"({"cmd":"off"})"},
      {Request::Toggle{}, R"({"cmd":"toggle"})"},
      {Request::Extend{900}, R"({"cmd":"extend","seconds":900})"},
      {Request::Set{"hotkey", "Ctrl+\"\\\n\x01\xC3\xA9"}, "{\"cmd\":\"set\",\"key\":\"hotkey\",\"value\":\"Ctrl+\\\"\\\\\\n\\u0001\xC3\xA9\"}"},
      {Request::Quit{}, R"({"cmd":"quit"})"},
      {Request::Show{}, R"({"cmd":"show"})"},
      {Request::Hold{"make test", "/home/a", 4242}, R"({"cmd":"hold","name":"make test","cwd":"/home/a","pid":4242})"},
  };
  for (const auto& [request, text] : cases) {
    // Each request must produce exactly the compact text given in its row.
    EXPECT_EQ(request.to_json(), text);
    // What is written reads back the same on both routes.
    auto channel = Request::deserialize(parsed(text).as_object());
    ASSERT_TRUE(channel.ok()) << channel.error();
    EXPECT_EQ(*channel, request);
    auto page = Request::from_page(parsed(text));
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(*page, request);
  }
}

// write_pairs adds only key/value pairs without braces, so a caller can put the token first inside
// an object it has already opened.
TEST(RequestWriter, PairsGoIntoAnOpenObjectAfterTheToken) {
  json::Writer writer;
  writer.begin_object().key("token").string("abc");
  Request(Request::On{Length::of_seconds(1800)}).write_pairs(writer);
  writer.end_object();
  EXPECT_EQ(writer.text(), R"({"token":"abc","cmd":"on","length":{"seconds":1800}})");
}

TEST(LengthSerialize, ThreeForms) {
  EXPECT_EQ(Length::default_length().serialize(), R"("default")");
  EXPECT_EQ(Length::forever().serialize(), R"("forever")");
  // 4294967295 is the largest u32 and is printed in full.
  EXPECT_EQ(Length::of_seconds(4294967295u).serialize(), R"({"seconds":4294967295})");
}

// The input repeats b and, inside a, repeats y. After normalizing, the last value wins: b is
// [{"d":1,"c":2}] and y is 3. Keys ascend at every depth, so Z sorts before a, and é sorts after
// b.
TEST(NormalizePageValue, LastRepeatWinsAndKeysAscendAtEveryDepth) {
  json::Value value = ipc::normalize_page_value(parsed(R"({"b":1,"a":{"y":1,"x":2,"y":3},"b":[{"d":1,"c":2}],"\u00e9":0,"Z":0})"));
  json::Writer writer;
  // This writer emits members in the value's stored order, so the text shows exactly the order
  // normalize_page_value produced.
  std::function<void(const json::Value&)> write = [&](const json::Value& v) {
    if (v.is_object()) {
      writer.begin_object();
      for (const auto& m : v.as_object()) {
        writer.key(m.key);
        write(m.value);
      }
      writer.end_object();
    } else if (v.is_array()) {
      writer.begin_array();
      for (const auto& item : v.as_array()) write(item);
      writer.end_array();
    } else {
      // Every leaf in this input is a small non-negative integer, so writing the unsigned value
      // covers them all.
      writer.number(v.as_number().unsigned_value);
    }
  };
  write(value);
  EXPECT_EQ(writer.text(), "{\"Z\":0,\"a\":{\"x\":2,\"y\":3},\"b\":[{\"c\":2,\"d\":1}],\"\xC3\xA9\":0}");
}

}  // namespace
