// The daily usage ping: while sharing is on, the usage counters go to the usage service at most
// once per local calendar day, and what the service accepted is taken off the counters.
//
// The once-a-day rule lives in the store's lastSent, which is set only after the service accepted
// a ping, to the date on which that cycle began. The store's lock is held only briefly, never
// during the request, so features can be counted while a ping is on its way; counts raised
// meanwhile are kept, since only what was sent is subtracted.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "insights/client.h"

namespace ipc {
class Application;
}

namespace insights {

// The body of POST /v1/usage, compact JSON with the keys in this order:
//   {"app":"vigilwright","version":"0.3.0","os":"linux","arch":"x86_64","edition":"direct",
//    "date":"2025-03-07","counters":{"cli_command":2,"turned_on":5}}
// The counters are written in ascending byte order of their names ({} when there are none).
struct UsagePing {
  std::string date;
  std::map<std::string, std::uint32_t> counters;
  std::string to_json() const;
};

// The operating system and processor this build runs on, as the ping names them: "linux", and
// "x86_64", "aarch64", ...
std::string_view os_name();
std::string_view arch_name();

// The local calendar date (the machine's time zone) as YYYY-MM-DD.
std::string local_date(std::time_t when);
// local_date of now.
std::string today();

enum class PingResult {
  AlreadySent,  // lastSent is today: nothing was sent
  Sent,         // the service accepted it; the sent counts were taken off and lastSent is today
  Failed,       // not sent or refused ("Usage ping not sent: {}" at debug); the store is untouched
};

// One ping for the date `today` (taken once, at the start of the cycle).
PingResult ping(const ServiceOptions& service, const std::string& today);

// Sleeps for `period` and returns true: the program's pause between cycles.
bool sleep_between_cycles(std::chrono::seconds period);

// What the usage thread runs on. The program fills `sharing` from the application and leaves the
// rest; tests replace the date and the pause.
struct UsageLoop {
  ServiceOptions service;
  std::function<bool()> sharing;                        // the shareUsage setting, read each cycle
  std::function<std::string()> date = [] { return today(); };
  // Waits between cycles; returning false ends the loop (the program's pause never does).
  std::function<bool(std::chrono::seconds)> pause = sleep_between_cycles;
};

// The usage thread's body: a cycle at once, then one an hour (after the previous cycle ended).
// Each cycle reads `sharing` and, when it is on, runs ping() with the cycle's date.
void ping_loop(const UsageLoop& loop);

// Starts the usage thread (detached; it runs until the process ends) and returns at once.
// A failure to start the thread is logged (warn) and the program goes on without the ping.
void spawn_usage_thread(UsageLoop loop);

// The tray application's usage thread: sharing is read from `app` (its usage_sharing()).
void start(std::shared_ptr<ipc::Application> app, ServiceOptions service = {});

}  // namespace insights
