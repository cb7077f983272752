#include "app/coalescer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = app::Coalescer::Clock;

// One step of a case: a change of the state (which requests a flush), time passing, or the
// scheduled run coming (as the event loop would run it).
struct Step {
  enum Kind { Change, Wait, Run } kind;
  int value = 0;                       // Change: the new state; Wait: milliseconds
};
Step change(int value) { return {Step::Change, value}; }
Step wait(int ms) { return {Step::Wait, ms}; }
Step run() { return {Step::Run, 0}; }

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<int> shown;          // the states the flushes showed, in order
  std::vector<int> delays;         // the delays of the runs asked for, in ms
};

TEST(Coalescer, ChangesInOneTurnAreShownOnceWithTheLastStateAndNoneIsLost) {
  const Case cases[] = {
      {"many changes in one turn: one flush with the last", {change(1), change(2), change(3), run()}, {3}, {0}},
      {"a run with nothing asked shows nothing", {run()}, {}, {}},
      {"a change after a flush asks again, at the end of its frame",
       {change(1), run(), wait(5), change(2), run()}, {1, 2}, {0, 11}},
      {"a change a frame or more after the last flush goes at once",
       {change(1), run(), wait(16), change(2), run(), wait(40), change(3), run()}, {1, 2, 3}, {0, 0, 0}},
      {"changes that wait for the frame ride on one run",
       {change(1), run(), change(2), wait(3), change(3), change(4), run()}, {1, 4}, {0, 16}},
      {"a second run for the same request shows nothing more", {change(1), run(), run()}, {1}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point now{};
    int state = 0;
    std::vector<int> shown;
    std::vector<int> delays;
    app::Coalescer coalescer([&](std::chrono::milliseconds delay) { delays.push_back(static_cast<int>(delay.count())); },
                             [&] { shown.push_back(state); }, [&] { return now; });
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::Change:
          state = step.value;
          coalescer.request();
          break;
        case Step::Wait: now += std::chrono::milliseconds(step.value); break;
        case Step::Run: coalescer.run(); break;
      }
    }
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(delays, c.delays);
  }
}

// A change made while a flush is under way (after it began to read the state) is not lost: it
// asks for a run of its own, and the last flush shows it.
TEST(Coalescer, AChangeDuringAFlushAsksForAnotherOne) {
  int state = 1;
  std::vector<int> shown;
  int asked = 0;
  app::Coalescer* self = nullptr;
  app::Coalescer coalescer([&](std::chrono::milliseconds) { ++asked; },
                           [&] {
                             shown.push_back(state);
                             if (state == 1) {
                               state = 2;
                               self->request();
                             }
                           });
  self = &coalescer;
  coalescer.request();
  coalescer.run();
  EXPECT_EQ(asked, 2);
  coalescer.run();
  EXPECT_EQ(shown, (std::vector<int>{1, 2}));
}

}  // namespace
