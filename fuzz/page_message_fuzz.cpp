// Feeds the host's reader of the popover page's messages with script values made from the input in
// a real JavaScriptCore context (the engine of the web view, without the view): the message itself
// of any kind, its "cmd" and its "args" of any kind, values without a JSON form (functions,
// symbols, big integers, cycles, a toJSON or a getter that throws, proxies) and deep nesting
// included. The reader must come back with a command only for a string "cmd", with argument text
// that is never empty, and for arguments made only of JSON's own kinds, with text that the
// program's strict JSON reader takes.
//
// Input: a byte stream read from the front; each value takes a kind byte, then what that kind
// needs (a length and the bytes of a text, eight bytes of a number, a count of members).
#include <jsc/jsc.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "json/json.h"
#include "popover/page_message.h"

namespace {

// Values that only the engine makes, each without a plain JSON form or with a surprising one.
constexpr const char* kScriptValues[] = {
    "(function named() { return 1; })",
    "Symbol('s')",
    "10n",
    "new Date(NaN)",
    "new Date(0)",
    "({toJSON() { throw new Error('no JSON'); }})",
    "({toJSON() { return undefined; }})",
    "({toJSON() { return 'x'.repeat(100); }})",
    "(() => { const o = {a: 1}; o.self = o; return o; })()",
    "(() => { const a = [1]; a.push(a); return a; })()",
    "'\\ud800 lone'",
    "'\\udc00\\ud800'",
    "({get thrown() { throw 1; }})",
    "new Proxy({}, {ownKeys() { throw 2; }})",
    "new Proxy([], {get() { throw 3; }})",
    "[, 1, , ]",
    "new Map([[1, 2]])",
    "Object.create(null)",
    "new Uint8Array([1, 2, 3])",
    "-0",
    "1e308 * 10",
    "({__proto__: {inherited: 1}, own: 2})",
    "Object.defineProperty({}, 'hidden', {value: 1, enumerable: false})",
    "new Error('e')",
    "/re/g",
    "Promise.resolve(1)",
};

class Builder {
 public:
  Builder(JSCContext* context, std::string_view input) : context_(context), input_(input) {}

  // A new value; `plain` is cleared when it (or anything in it) is not one of JSON's own kinds.
  JSCValue* value(int depth, bool& plain) {
    const std::uint8_t kind = byte();
    switch (depth >= kMaxDepth ? kind % 6 : kind % 9) {
      case 0: return jsc_value_new_null(context_);
      case 1: return jsc_value_new_boolean(context_, (byte() & 1) != 0);
      case 2: {
        double number = 0;
        const std::string bits = take(sizeof number);
        std::memcpy(&number, bits.data(), bits.size());
        return jsc_value_new_number(context_, number);
      }
      case 3: return jsc_value_new_number(context_, static_cast<double>(static_cast<std::int8_t>(byte())));
      case 4: return text();
      case 5:
        plain = false;
        if ((kind & 0x80) != 0) return jsc_value_new_undefined(context_);
        return script(byte());
      case 6: {
        const std::size_t count = byte() % 6;
        GPtrArray* items = g_ptr_array_new_with_free_func(g_object_unref);
        for (std::size_t i = 0; i < count && !input_.empty(); ++i) g_ptr_array_add(items, value(depth + 1, plain));
        JSCValue* array = jsc_value_new_array_from_garray(context_, items);
        g_ptr_array_unref(items);
        return array;
      }
      default: {
        JSCValue* object = jsc_value_new_object(context_, nullptr, nullptr);
        const std::size_t count = byte() % 6;
        for (std::size_t i = 0; i < count && !input_.empty(); ++i) {
          const std::string key = valid_text();
          JSCValue* member = value(depth + 1, plain);
          jsc_value_object_set_property(object, key.c_str(), member);
          g_object_unref(member);
        }
        return object;
      }
    }
  }

  bool empty() const { return input_.empty(); }
  std::uint8_t byte() {
    if (input_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(input_.front());
    input_.remove_prefix(1);
    return b;
  }

 private:
  static constexpr int kMaxDepth = 12;

  std::string take(std::size_t length) {
    length = std::min(length, input_.size());
    std::string part(input_.substr(0, length));
    input_.remove_prefix(length);
    return part;
  }
  // Script strings are made from UTF-8; the page's own (with lone surrogates) come from kScriptValues.
  std::string valid_text() {
    const std::string raw = take(byte() % 24);
    gchar* valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
    std::string text = valid;
    g_free(valid);
    return text;
  }
  JSCValue* text() { return jsc_value_new_string(context_, valid_text().c_str()); }
  JSCValue* script(std::uint8_t which) {
    const char* source = kScriptValues[which % (sizeof kScriptValues / sizeof kScriptValues[0])];
    JSCValue* made = jsc_context_evaluate(context_, source, -1);
    jsc_context_clear_exception(context_);
    return made;
  }

  JSCContext* context_;
  std::string_view input_;
};

}  // namespace

// JavaScriptCore frees what its collector owns when the collector runs, not when the last reference
// goes: allocations made inside the engine that are still waiting for it are not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libjavascriptcoregtk-4.1.so\n"; }

namespace {

JSCContext* context() {
  static JSCContext* made = jsc_context_new();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  JSCContext* js = context();
  Builder build(js, fuzz::as_text(data, size));
  bool plain_args = true;
  bool string_command = false;
  JSCValue* message = nullptr;
  const std::uint8_t shape = build.byte();
  if (shape % 4 == 0) {
    // Not an object at all, or an object of any kind.
    bool ignored = true;
    message = build.value(0, ignored);
  } else {
    message = jsc_value_new_object(js, nullptr, nullptr);
    if ((shape & 0x04) == 0) {
      bool ignored = true;
      JSCValue* cmd = build.value(0, ignored);
      string_command = jsc_value_is_string(cmd);
      jsc_value_object_set_property(message, "cmd", cmd);
      g_object_unref(cmd);
    }
    if ((shape & 0x08) == 0) {
      JSCValue* args = build.value(0, plain_args);
      jsc_value_object_set_property(message, "args", args);
      g_object_unref(args);
    }
  }

  const bool is_object = jsc_value_is_object(message);
  const shell::PageMessage read = shell::read_page_message(message);
  jsc_context_clear_exception(js);
  g_object_unref(message);

  fuzz::check(!read.args_json.empty(), "the arguments are never empty text");
  if (!is_object || (shape % 4 != 0 && !string_command))
    fuzz::check(read.command.empty(), "a command comes only from a string cmd", "", read.command);
  if (is_object && plain_args && shape % 4 != 0) {
    auto parsed = json::parse(read.args_json);
    if (!parsed) fuzz::broken("arguments of JSON's own kinds read as JSON", read.args_json, parsed.error());
  }
  return 0;
}
