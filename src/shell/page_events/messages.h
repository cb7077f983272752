// The user messages between the popover's host and its web process extension (page_events.cpp).
#pragma once

namespace shell::page_events {

// Host to page, one way: an event, with parameters (name, JSON payload) as GVariant "(ss)".
inline constexpr const char* kEventMessage = "event";
// Extension to host, once per web process: the extension is loaded and listens for events.
inline constexpr const char* kReadyMessage = "page-events-ready";
// The page's function that takes each event: window.__vigilwright_event(name, value).
inline constexpr const char* kDeliverFunction = "__vigilwright_event";

}  // namespace shell::page_events
