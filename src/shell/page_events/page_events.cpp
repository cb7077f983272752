// The popover's web process extension: carries the host's events to the page.
//
// The host sends each event as a one-way user message "event" with the name and the JSON payload.
// Here it becomes the same call the page already expects, window.__vigilwright_event(name, value),
// with the payload parsed into a value: no text of the host's ever becomes script. Nothing answers
// the message, so a tick of the countdown crosses the process boundary once, instead of a script
// call there and its result back.
//
// The call is made from a timer task of the page (setTimeout with 0 ms), not from here: the page's
// promise jobs then run when the call returns, as they do after any task, and events keep their
// order (timers of the same delay fire in the order they were set).
//
// Built on its own, against WebKit's web process API only, and loaded by the web process.

#include <webkit2/webkit-web-extension.h>

#include "shell/page_events/messages.h"

namespace {

using shell::page_events::kDeliverFunction;
using shell::page_events::kEventMessage;
using shell::page_events::kReadyMessage;

void deliver(JSCContext* context, const char* name, const char* payload) {
  JSCValue* target = jsc_context_get_value(context, kDeliverFunction);
  JSCValue* set_timeout = jsc_context_get_value(context, "setTimeout");
  // A page that has not set its handler yet (still loading) misses the event, as it would miss a
  // script call; it asks the host for the status once it runs.
  if (jsc_value_is_function(target) && jsc_value_is_function(set_timeout)) {
    JSCValue* value = jsc_value_new_from_json(context, payload);
    if (value != nullptr) {
      JSCValue* timer = jsc_value_function_call(set_timeout, JSC_TYPE_VALUE, target, G_TYPE_INT, 0, G_TYPE_STRING,
                                                name, JSC_TYPE_VALUE, value, G_TYPE_NONE);
      if (timer != nullptr) g_object_unref(timer);
      g_object_unref(value);
    }
    jsc_context_clear_exception(context);  // a payload that is not JSON: nothing is delivered
  }
  g_object_unref(set_timeout);
  g_object_unref(target);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kEventMessage) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) return TRUE;
  const char* name = nullptr;
  const char* payload = nullptr;
  g_variant_get(parameters, "(&s&s)", &name, &payload);
  // The popover's page is one document without frames: the main frame is the page.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (frame == nullptr) return TRUE;
  JSCContext* context = webkit_frame_get_js_context(frame);
  deliver(context, name, payload);
  g_object_unref(context);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
  // The host sends events this way only once it knows that this process listens for them.
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kReadyMessage, nullptr), nullptr, nullptr,
                                       nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
