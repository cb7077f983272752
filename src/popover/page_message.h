// What the popover's page posts to the host: a script object {cmd, args}, read into the command's
// name and its arguments as JSON text. Apart from the web view so that a test or a fuzz target can
// hand it script values of its own making (JavaScriptCore runs without a web view).
#pragma once

#include <string>

typedef struct _JSCValue JSCValue;

namespace shell {

struct PageMessage {
  std::string command;            // empty when the message names none ("cmd" missing or not a string)
  std::string args_json = "{}";  // "{}" when "args" is missing, undefined or null
};

// Reads `message` as the page sent it. Arguments that have no JSON form (a function, a symbol, a
// cycle, a value whose toJSON throws) arrive as "null"; the command dispatcher then refuses them.
PageMessage read_page_message(JSCValue* message);

}  // namespace shell
