// One command to the awake session, shared by the popover page, the command line and the control
// channel, and how long an "on" lasts.
//
// JSON form: one compact object, "cmd" with the tag first, then the variant's fields in order:
//   {"cmd":"on","length":{"seconds":1800}}   {"cmd":"set","key":"display","value":"off"}
// The reader has two routes that differ in small ways:
// - the control channel reads the pairs of its request line as they came: a key given twice
//   fails, and the tag may also be a variant index (0 "status" to 8 "show");
// - the page's argument arrives as a JSON value in which every object has each key once, in
//   ascending order (the last of repeated pairs wins), and may also be an array
//   ["set","display","off"]; the tag must be a string.
// Texts are carried exactly as received; whether a request makes sense is decided when it is
// applied, never here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "json/json.h"

namespace ipc {

// How long "on" lasts: the saved default length, no time limit, or a number of seconds.
struct Length {
  enum class Kind { Default, Forever, Seconds };

  Kind kind = Kind::Default;
  std::uint32_t seconds = 0;  // Kind::Seconds only (0 is carried and refused when applied)

  static Length default_length() { return {Kind::Default, 0}; }
  static Length forever() { return {Kind::Forever, 0}; }
  static Length of_seconds(std::uint32_t count) { return {Kind::Seconds, count}; }

  bool operator==(const Length&) const = default;

  // Reads the value of "length": "default", "forever", {"seconds":N}, or {"default":null} /
  // {"forever":{}}. The message of the first rule broken, without a place.
  static Result<Length> deserialize(const json::Value& value);
  // "default", "forever" or {"seconds":N}.
  std::string serialize() const;
  void write(json::Writer& writer) const;
};

struct Request {
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct On {
    Length length;
    bool operator==(const On&) const = default;
  };
  struct Off {
    bool operator==(const Off&) const = default;
  };
  struct Toggle {
    bool operator==(const Toggle&) const = default;
  };
  struct Extend {
    std::uint32_t seconds = 0;
    bool operator==(const Extend&) const = default;
  };
  struct Set {
    std::string key;
    std::string value;
    bool operator==(const Set&) const = default;
  };
  struct Quit {
    bool operator==(const Quit&) const = default;
  };
  struct Hold {
    std::string name;  // the label of the wrapped command
    std::string cwd;   // its working folder
    std::uint32_t pid = 0;
    bool operator==(const Hold&) const = default;
  };
  // Opens the popover: what a second start of the application from the menu asks where the
  // desktop shows no tray icon to open it from. Changes nothing; answered with the status.
  struct Show {
    bool operator==(const Show&) const = default;
  };

  // In the order of the tags (the variant index is the position).
  using Variant = std::variant<Status, On, Off, Toggle, Extend, Set, Quit, Hold, Show>;
  static constexpr std::string_view kTags[] = {"status", "on", "off", "toggle", "extend", "set", "quit", "hold", "show"};

  Variant value;

  Request() = default;  // Status
  template <typename V, typename = std::enable_if_t<std::is_constructible_v<Variant, V&&> &&
                                                    !std::is_same_v<std::decay_t<V>, Request>>>
  Request(V&& variant) : value(std::forward<V>(variant)) {}  // NOLINT: implicit by design

  bool operator==(const Request&) const = default;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  // "status", "on", ...
  std::string_view tag() const { return kTags[value.index()]; }

  // ---- Writing -----------------------------------------------------------------------------------

  // The compact object: {"cmd":"extend","seconds":900}.
  std::string to_json() const;
  // The same pairs, written into an object the caller has opened (the control channel's request
  // line puts "token" before them).
  void write_pairs(json::Writer& writer) const;

  // ---- Reading -----------------------------------------------------------------------------------

  // What a variant reads its fields from: the pairs other than "cmd", in the order walked; on the
  // page's array form, the elements after the tag instead.
  struct Content {
    std::vector<json::Member> pairs;
    std::optional<std::vector<json::Value>> elements;
  };

  // The control channel's route: the pairs of the request line, in the order they came, except
  // those whose key is `ignored_key` (the line's "token"). Returns the message of the first rule
  // broken ("missing field `cmd`", "duplicate field `cmd`", "unknown variant `x`, expected one of
  // `status`, ...", "invalid value: integer `9`, expected variant index 0 <= i < 9", ...), without
  // a place: the caller adds where its reader stopped.
  static Result<Request> deserialize(const std::vector<json::Member>& pairs,
                                     std::optional<std::string_view> ignored_key = std::nullopt);

  // The page's route: the "request" argument of its "command" (an object or an array) as it came
  // from the page. Objects are first brought into the form the page's framework hands over (each
  // key once, the last repeated pair winning, keys in ascending order).
  static Result<Request> from_page(const json::Value& request);

  // The field readers of the four variants with fields, shared by both routes.
  static Result<On> read_on(const Content& content);
  static Result<Extend> read_extend(const Content& content);
  static Result<Set> read_set(const Content& content);
  static Result<Hold> read_hold(const Content& content);
};

// A JSON value with every object in the form the page's framework gives it: each key once (the last
// of repeated pairs wins) and the keys in ascending byte order, at every depth.
json::Value normalize_page_value(const json::Value& value);

}  // namespace ipc
