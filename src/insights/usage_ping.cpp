/*
 * Builds the daily usage ping and runs the thread that repeats it. ping reads last_sent and the
 * counts under the usage store's lock and posts them with the lock released. It then relocks to
 * subtract what was sent, records the date and waits for the save. ping_loop runs one cycle at
 * once and then calls pause between cycles. start wires the application's sharing setting into a
 * detached thread through spawn_usage_thread.
 */
#include "insights/usage_ping.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <thread>

#include "ipc/application.h"
#include "json/json.h"
#include "usage/store.h"

namespace insights {
namespace {

constexpr std::chrono::seconds kPeriod{3600};

}  // namespace

std::string UsagePing::to_json() const {
  json::Writer writer;
  writer.begin_object()
      .key("app").string("vigilwright")
      .key("version").string(version())
      .key("os").string(os_name())
      .key("arch").string(arch_name())
      .key("edition").string("direct")
      .key("date").string(date)
      .key("counters").begin_object();
  // std::map iterates in ascending key order, which gives the sorted counters.
  for (const auto& [name, count] : counters) writer.key(name).number(count);
  writer.end_object().end_object();
  return std::move(writer).text();
}

std::string_view os_name() { return "linux"; }

std::string_view arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#else
  return "unknown";
#endif
}

std::string local_date(std::time_t when) {
  std::tm local{};
  if (!localtime_r(&when, &local)) return "1970-01-01";  // out of the calendar's range
  // tm_year counts from 1900 and tm_mon from 0, so tm_year 125 and tm_mon 2 give "2025-03".
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

std::string today() { return local_date(std::time(nullptr)); }

PingResult ping(const ServiceOptions& service, const std::string& today) {
  UsagePing body;
  body.date = today;
  {
    auto store = usage::lock();
    if (store->last_sent == today) return PingResult::AlreadySent;
    body.counters = store->counts;
  }
  // The store is unlocked for the request, so counting goes on meanwhile.
  auto sent = post(service, "/v1/usage", body.to_json());
  if (!sent) {
    usage::logger()->debug("Usage ping not sent: {}", sent.error());
    return PingResult::Failed;
  }
  {
    auto store = usage::lock();
    for (const auto& [name, count] : body.counters) {
    auto found = store->counts.find(name);
      if (found == store->counts.end()) continue;  // cleared meanwhile: it stays cleared
      // Takes off only what was sent. If 5 was sent and the count is now 7, then 2 remains. A
      // count that dropped below the sent value ends at 0 instead of wrapping.
      found->second = found->second > count ? found->second - count : 0;
    }
    // Counters at zero are removed so they are not sent as 0 in the next ping.
    std::erase_if(store->counts, [](const auto& entry) { return entry.second == 0; });
    store->last_sent = today;
    usage::save(store);
  }
  // On disk before the ping counts as sent: a crash in the next moment must not send these counts
  // again tomorrow.
  usage::wait_for_saves();
  return PingResult::Sent;
}

bool sleep_between_cycles(std::chrono::seconds period) {
  std::this_thread::sleep_for(period);
  return true;
}

void ping_loop(const UsageLoop& loop) {
  do {
    // A missing sharing function counts as off. ping's result is ignored, so a failed ping is
    // simply tried again in the next cycle.
    if (loop.sharing && loop.sharing()) ping(loop.service, loop.date());
  } while (loop.pause(kPeriod));
}

void spawn_usage_thread(UsageLoop loop) {
  try {
    std::thread([loop = std::move(loop)] { ping_loop(loop); }).detach();
  } catch (const std::exception& failure) {
    // The counts simply stay in usage.json; the rest of the application does not depend on this.
    usage::logger()->warn("Could not start the usage thread: {}", failure.what());
  }
}

void start(std::shared_ptr<ipc::Application> app, ServiceOptions service) {
  UsageLoop loop;
  loop.service = std::move(service);
  loop.sharing = [app = std::move(app)] { return app->usage_sharing(); };
  spawn_usage_thread(std::move(loop));
}

}  // namespace insights
