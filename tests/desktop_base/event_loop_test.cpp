// The loop's hand-over of work between threads, without a display: the default main context is the
// same with or without GTK.
#include "desktop_base/event_loop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(EventLoopTest, WorkFromOtherThreadsRunsOnTheLoopThreadAndIsWaitedFor) {
  shell::EventLoop loop;
  const auto loop_thread = std::this_thread::get_id();
  std::atomic<int> ran_elsewhere{0};
  std::atomic<int> finished{0};

  // Started before the loop runs: the work must still wait for the loop, not run on the asking
  // thread while the loop thread is busy elsewhere.
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] {
      bool ran = false;
      loop.run_and_wait([&] {
        ran = true;
        if (std::this_thread::get_id() != loop_thread) ++ran_elsewhere;
      });
      // Returned only once the work had run.
      EXPECT_TRUE(ran);
      if (++finished == 4) loop.quit(7);
    });
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(finished.load(), 0);
  EXPECT_EQ(loop.run(), 7);
  for (auto& asker : askers) asker.join();
  EXPECT_EQ(ran_elsewhere.load(), 0);
  EXPECT_TRUE(loop.ended());
}

TEST(EventLoopTest, OnTheLoopThreadWorkRunsAtOnceAndPostedWorkAfterwards) {
  shell::EventLoop loop;
  std::vector<int> order;
  loop.run_and_wait([&] { order.push_back(1); });
  loop.post([&] {
    order.push_back(3);
    loop.quit(0);
  });
  order.push_back(2);
  EXPECT_EQ(loop.run(), 0);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(EventLoopTest, OnceTheLoopHasEndedNobodyWaitsAndNothingRuns) {
  shell::EventLoop loop;
  // The first code asked for wins; asked before run(), run() ends at once.
  loop.quit(3);
  loop.quit(5);
  EXPECT_EQ(loop.run(), 3);

  bool ran = false;
  auto waiter = std::async(std::launch::async, [&] { loop.run_and_wait([&] { ran = true; }); });
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready) << "a thread hangs on an ended loop";
  loop.post([&] { ran = true; });
  loop.run_and_wait([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(EventLoopTest, AThreadWaitingWhenTheLoopEndsIsLetGo) {
  shell::EventLoop loop;
  std::atomic<bool> ran{false};
  // Its work is queued for a loop that then ends without ever running it.
  auto waiter = std::async(std::launch::async, [&] { loop.run_and_wait([&] { ran = true; }); });
  // Give it a chance to be waiting already when the loop ends (it must return either way).
  std::this_thread::sleep_for(100ms);
  loop.quit(0);
  EXPECT_EQ(loop.run(), 0);
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready) << "a thread hangs on an ended loop";
  EXPECT_FALSE(ran.load());
}

// Threads that go on posting while the loop ends (connection threads and the ticker as the
// application quits): every task either runs before the end or is dropped, none runs afterwards,
// and no post touches a source the end has already let go of. Many rounds, so that posts land on
// every side of the end; under AddressSanitizer a post racing the end's clean-up is reported.
TEST(EventLoopTest, PostsRacingTheEndOfTheLoopAreRunOrDroppedNeverLost) {
  for (int round = 0; round < 100; ++round) {
    shell::EventLoop loop;
    std::atomic<bool> ended{false};
    std::atomic<bool> ran_after_end{false};
    // The end is asked for first; the posters start at once and stop when the loop has ended (or
    // after a bounded number of posts, so the queue stays small).
    loop.quit(0);
    std::vector<std::thread> posters;
    for (int i = 0; i < 4; ++i) {
      posters.emplace_back([&] {
        for (int n = 0; n < 2000 && !loop.ended(); ++n) {
          loop.post([&] {
            if (ended.load()) ran_after_end = true;
          });
        }
      });
    }
    EXPECT_EQ(loop.run(), 0);
    ended = true;
    for (auto& poster : posters) poster.join();
    // The loop's context is the default one: anything of ours still attached there would run now.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    ASSERT_FALSE(ran_after_end.load()) << "round " << round;
  }
}

}  // namespace
