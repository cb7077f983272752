#include "controller/awake_holder.h"

#include <gtest/gtest.h>

#include <thread>

#include "power/recording_backend.h"

namespace {

using controller::AwakeHolder;
using test_support::RecordingBackend;

// The calls one thread made, in order.
std::vector<RecordingBackend::Call> calls_of(const RecordingBackend& backend, std::thread::id thread) {
  std::vector<RecordingBackend::Call> result;
  for (const auto& call : backend.calls())
    if (call.thread == thread) result.push_back(call);
  return result;
}

TEST(AwakeHolder, HoldsOnAKeepAwakeThreadAndRestoresThereOnDestruction) {
  struct Case {
    bool display;
    std::uint32_t flags;
  };
  for (const Case c : {Case{false, 0x80000041u}, Case{true, 0x80000043u}}) {
    SCOPED_TRACE(c.display ? "display on" : "display off");
    RecordingBackend backend;
    std::thread::id keeper;
    {
      auto holder = AwakeHolder::start(c.display, "Vigilwright is on", backend);
      ASSERT_TRUE(holder.ok()) << holder.error();
      // The request is in force once the start returns, on a thread other than the caller's.
      auto calls = backend.calls();
      ASSERT_EQ(calls.size(), 1u);
      keeper = calls[0].thread;
      EXPECT_NE(keeper, std::this_thread::get_id());
      EXPECT_EQ(calls[0].thread_name, "keep-awake");
      EXPECT_EQ(calls[0].flags, c.flags);
      EXPECT_EQ(calls[0].reason, "Vigilwright is on");
      EXPECT_EQ(backend.state_of(keeper), c.flags);
    }
    // Destroyed right after the start: the keep-awake thread has put its previous state back before
    // the destruction returned.
    auto calls = calls_of(backend, keeper);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].flags, power::ES_CONTINUOUS);
    EXPECT_EQ(calls[1].thread_name, "keep-awake");
    EXPECT_EQ(backend.state_of(keeper), power::ES_CONTINUOUS);
    EXPECT_EQ(backend.holding(), 0u);
    EXPECT_EQ(calls_of(backend, std::this_thread::get_id()).size(), 0u);
  }
}

TEST(AwakeHolder, RefusedRequestGivesTheSystemText) {
  struct Case {
    power::SystemError refusal;
    std::string text;
  };
  const Case cases[] = {
      {{"The name org.freedesktop.login1 was not provided by any .service files",
        "org.freedesktop.DBus.Error.ServiceUnknown"},
       "Could not keep the computer awake: system: The name org.freedesktop.login1 was not provided by any .service "
       "files (org.freedesktop.DBus.Error.ServiceUnknown)"},
      // 0 without an error is still a refusal.
      {{"", ""}, "Could not keep the computer awake: system: The system refused the request without saying why"},
  };
  for (const Case& c : cases) {
    RecordingBackend backend;
    backend.refuse(c.refusal);
    auto holder = AwakeHolder::start(true, "Vigilwright is on", backend);
    ASSERT_FALSE(holder.ok());
    EXPECT_EQ(holder.error(), c.text);
    EXPECT_EQ(backend.holding(), 0u);
    // The thread has ended: no call comes after the start returned.
    EXPECT_EQ(backend.calls().size(), 2u);
  }
}

TEST(AwakeHolder, AThreadThatFailsBeforeReportingEndsTheStartWithoutAReason) {
  RecordingBackend backend;
  backend.throw_when_asked();
  auto holder = AwakeHolder::start(false, "Vigilwright is on", backend);
  ASSERT_FALSE(holder.ok());
  EXPECT_EQ(holder.error(), "Could not keep the computer awake.");
  EXPECT_EQ(backend.holding(), 0u);
}

TEST(AwakeHolder, AThreadThatFailsAfterReportingDoesNotDisturbTheOwner) {
  RecordingBackend backend;
  {
    auto holder = AwakeHolder::start(false, "Vigilwright is on", backend);
    ASSERT_TRUE(holder.ok()) << holder.error();
    backend.throw_when_restoring();
  }
  EXPECT_EQ(backend.calls().size(), 2u);
  // The owner goes on as before.
  backend.throw_when_restoring(false);
  auto again = AwakeHolder::start(false, "Vigilwright is on", backend);
  EXPECT_TRUE(again.ok());
}

TEST(AwakeHolder, TwoHoldersHoldAndRestoreEachTheirOwnState) {
  RecordingBackend backend;
  auto session = AwakeHolder::start(false, "Vigilwright is on", backend);
  ASSERT_TRUE(session.ok());
  auto wrapped = AwakeHolder::start(true, "Running make", backend);
  ASSERT_TRUE(wrapped.ok());
  auto calls = backend.calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto session_thread = calls[0].thread;
  const auto wrapped_thread = calls[1].thread;
  ASSERT_NE(session_thread, wrapped_thread);
  EXPECT_EQ(backend.holding(), 2u);

  { auto ended = std::move(session).value(); }
  EXPECT_EQ(backend.state_of(session_thread), power::ES_CONTINUOUS);
  EXPECT_EQ(backend.state_of(wrapped_thread), 0x80000043u);
  ASSERT_EQ(calls_of(backend, session_thread).size(), 2u);
  EXPECT_EQ(calls_of(backend, wrapped_thread).size(), 1u);

  { auto ended = std::move(wrapped).value(); }
  EXPECT_EQ(backend.state_of(wrapped_thread), power::ES_CONTINUOUS);
  EXPECT_EQ(calls_of(backend, wrapped_thread).back().flags, power::ES_CONTINUOUS);
}

TEST(AwakeHolder, ReplacementKeepsARequestInForceThroughout) {
  RecordingBackend backend;
  auto first = AwakeHolder::start(false, "Vigilwright is on", backend);
  ASSERT_TRUE(first.ok());
  AwakeHolder holder = std::move(first).value();

  // A change of the display flag: the new holder starts, then the old one is destroyed.
  auto second = AwakeHolder::start(true, "Vigilwright is on", backend);
  ASSERT_TRUE(second.ok());
  holder = std::move(second).value();

  // A replacement that cannot start leaves the old holder in force.
  backend.refuse({"Permission denied", "org.freedesktop.DBus.Error.AccessDenied"});
  auto third = AwakeHolder::start(false, "Vigilwright is on", backend);
  EXPECT_FALSE(third.ok());
  EXPECT_EQ(backend.holding(), 1u);
  backend.accept();

  {
    AwakeHolder ended = std::move(holder);
    // A holder whose thread was taken does nothing when destroyed.
  }
  std::vector<std::size_t> holding;
  for (const auto& call : backend.calls()) holding.push_back(call.holding_after);
  // Start, start, stop the old one, the refused start (and its release), stop: never 0 in between.
  EXPECT_EQ(holding, (std::vector<std::size_t>{1, 2, 1, 1, 1, 0}));
}

}  // namespace
