// The decision whether a run without a tray host says so, on a real GLib main loop: what the watch
// of the tray host's name reports, in order, against how often the person is told.
//
// No verdict waits on the clock: each case ends with a barrier timer armed after the notice's own,
// with a longer delay, so by the time it fires the notice's timer has fired too (GLib dispatches
// every expired timer of a priority in the same round).
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <memory>
#include <vector>

#include "shell/tray_host_notice.h"

namespace {

using namespace std::chrono_literals;

void run_past_every_earlier_timer() {
  bool fired = false;
  g_timeout_add(
      50,
      [](void* flag) -> int {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &fired);
  while (!fired) g_main_context_iteration(nullptr, TRUE);
}

TEST(TrayHostNotice, TellsOnceOnlyWhenNoHostIsSeenWithinTheGracePeriod) {
  struct Case {
    const char* what;
    std::vector<bool> reports;  // what the watch reports, in order: true = a host is there
    int told;
  };
  const Case cases[] = {
      {"no host", {false}, 1},
      {"no host, reported again", {false, false}, 1},
      {"a host from the start", {true}, 0},
      {"a host that appears within the grace period", {false, true}, 0},
      {"a host that comes and goes within the grace period", {false, true, false}, 0},
      {"a host that goes later", {true, false}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int told = 0;
    shell::TrayHostNotice notice(1ms, [&] { ++told; });
    for (bool present : c.reports) notice.host(present);
    run_past_every_earlier_timer();
    EXPECT_EQ(told, c.told);
    // Said once per run, whatever comes after.
    notice.host(false);
    run_past_every_earlier_timer();
    EXPECT_EQ(told, c.told);
  }
}

TEST(TrayHostNotice, ANoticeThatGoesBeforeItsGracePeriodEndsTellsNothing) {
  int told = 0;
  auto notice = std::make_unique<shell::TrayHostNotice>(1ms, [&] { ++told; });
  notice->host(false);
  notice.reset();
  run_past_every_earlier_timer();
  EXPECT_EQ(told, 0);
}

}  // namespace
