#include "popover/page_message.h"

#include <jsc/jsc.h>

namespace shell {

PageMessage read_page_message(JSCValue* message) {
  PageMessage read;
  if (!jsc_value_is_object(message)) return read;
  JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
  if (jsc_value_is_string(cmd)) {
    char* text = jsc_value_to_string(cmd);
    if (text != nullptr) read.command = text;
    g_free(text);
  }
  g_object_unref(cmd);
  JSCValue* args = jsc_value_object_get_property(message, "args");
  if (!jsc_value_is_undefined(args) && !jsc_value_is_null(args)) {
    char* json = jsc_value_to_json(args, 0);
    // A value that has no JSON form (a function) arrives as nothing: no arguments at all.
    read.args_json = json != nullptr ? json : "null";
    g_free(json);
  }
  g_object_unref(args);
  return read;
}

}  // namespace shell
