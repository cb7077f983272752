/*
 * Checks PowerRequest against RecordingBackend, which logs each call's flags, reason and thread
 * and tracks each thread's current state. create applies the request's flags to the calling thread
 * and keeps the state that they replaced. Destroying the request hands that state back in a second
 * call. The tests cover the flags that each option set yields, defaults for absent options,
 * nesting, moves, refusals and a restore that throws.
 */
#include "power/power.h"

#include <gtest/gtest.h>

#include <thread>

#include "power/recording_backend.h"

namespace {

using power::PowerError;
using power::PowerRequest;
using power::PowerRequestOptions;
using power::SystemError;
using test_support::RecordingBackend;

// One row of the flag table: name becomes the test's name through the lambda below, options go to
// create, and flags is what the backend must receive.
struct FlagCase {
  const char* name;
  PowerRequestOptions options;
  std::uint32_t flags;
};

class PowerRequestFlags : public ::testing::TestWithParam<FlagCase> {};

// Every case makes exactly two calls on this thread: the set, then a restore to ES_CONTINUOUS when
// the request is destroyed.
TEST_P(PowerRequestFlags, SetsTheFlagsOnTheCallingThreadAndRestoresThePreviousState) {
  RecordingBackend backend;
  {
    auto request = PowerRequest::create(GetParam().options, backend);
    ASSERT_TRUE(request.ok()) << request.error().text();
    EXPECT_EQ(request->flags(), GetParam().flags);
    EXPECT_EQ(request->previous(), power::ES_CONTINUOUS);
    EXPECT_EQ(backend.state_of(std::this_thread::get_id()), GetParam().flags);
  }
  auto calls = backend.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].flags, GetParam().flags);
  EXPECT_EQ(calls[1].flags, power::ES_CONTINUOUS);
  EXPECT_EQ(calls[1].thread, std::this_thread::get_id());
  EXPECT_EQ(backend.state_of(std::this_thread::get_id()), power::ES_CONTINUOUS);
}

// std::nullopt leaves an option absent, so create fills it with its default.
PowerRequestOptions options(std::optional<bool> display, std::optional<bool> idle, std::optional<bool> sleep) {
  PowerRequestOptions result;
  result.display = display;
  result.idle = idle;
  result.sleep = sleep;
  return result;
}

// Comparing rows: sleep adds 0x40, idle 0x01 and display 0x02 to 0x80000000, and an absent option
// counts as off. For example, display_idle_and_sleep is 0x80000000 | 0x40 | 0x02 | 0x01 =
// 0x80000043, and an explicit false gives the same value as leaving display out.
INSTANTIATE_TEST_SUITE_P(
    Flags, PowerRequestFlags,
    ::testing::Values(FlagCase{"nothing_set", {}, 0x80000000u},
                      FlagCase{"idle_and_sleep", options(std::nullopt, true, true), 0x80000041u},
                      FlagCase{"display_idle_and_sleep", options(true, true, true), 0x80000043u},
                      FlagCase{"display_off_explicitly", options(false, true, true), 0x80000041u},
                      FlagCase{"display_only", options(true, std::nullopt, std::nullopt), 0x80000002u},
                      FlagCase{"sleep_only", options(false, false, true), 0x80000040u}),
    [](const auto& info) { return std::string(info.param.name); });

// Absent options become "User requested", the library's default names and all three flags off; the
// default reason also reaches the backend call.
TEST(PowerRequest, FillsAbsentOptionsWithDefaultsAndKeepsGivenOnes) {
  RecordingBackend backend;
  auto defaults = PowerRequest::create({}, backend);
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->reason(), "User requested");
  EXPECT_EQ(defaults->app_name(), power::kDefaultAppName);
  EXPECT_EQ(defaults->app_reverse_domain(), power::kDefaultAppReverseDomain);
  EXPECT_FALSE(defaults->display());
  EXPECT_FALSE(defaults->idle());
  EXPECT_FALSE(defaults->sleep());
  EXPECT_EQ(backend.calls().back().reason, "User requested");

  PowerRequestOptions given;
  given.reason = "Running make";
  given.app_name = "Other";
  given.app_reverse_domain = "org.example.other";
  auto request = PowerRequest::create(given, backend);
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->reason(), "Running make");
  EXPECT_EQ(request->app_name(), "Other");
  EXPECT_EQ(request->app_reverse_domain(), "org.example.other");
  EXPECT_EQ(backend.calls().back().reason, "Running make");
}

// Each request restores what it replaced: the inner one puts back the outer's 0x80000041, and then
// the outer one puts back ES_CONTINUOUS.
TEST(PowerRequest, NestedRequestsOnOneThreadPutBackEachPreviousState) {
  RecordingBackend backend;
  const auto thread = std::this_thread::get_id();
  {
    auto outer = PowerRequest::create(options(false, true, true), backend);
    ASSERT_TRUE(outer.ok());
    {
      auto inner = PowerRequest::create(options(true, true, true), backend);
      ASSERT_TRUE(inner.ok());
      EXPECT_EQ(inner->previous(), 0x80000041u);
      EXPECT_EQ(backend.state_of(thread), 0x80000043u);
    }
    EXPECT_EQ(backend.state_of(thread), 0x80000041u);
  }
  EXPECT_EQ(backend.state_of(thread), power::ES_CONTINUOUS);
}

// After two moves there is one live request. Only it restores, so the backend still sees just one
// set and one restore.
TEST(PowerRequest, MovingKeepsOneRequestThatRestoresOnce) {
  RecordingBackend backend;
  {
    auto created = PowerRequest::create(options(false, true, true), backend);
    ASSERT_TRUE(created.ok());
    PowerRequest moved = std::move(created).value();
    PowerRequest target = std::move(moved);
    EXPECT_EQ(target.flags(), 0x80000041u);
  }
  auto calls = backend.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].flags, power::ES_CONTINUOUS);
}

// A refusal becomes a "system: " error: the name goes in parentheses only when there is one, and
// an empty message gets a fixed text.
TEST(PowerRequest, RefusalIsASystemErrorAndLeavesNothingBehind) {
  struct Case {
    SystemError refusal;
    std::string text;
  };
  const Case cases[] = {
      {{"Permission denied", "org.freedesktop.DBus.Error.AccessDenied"},
       "system: Permission denied (org.freedesktop.DBus.Error.AccessDenied)"},
      {{"No reason given", ""}, "system: No reason given"},
      // A 0 result without any error is still a failure.
      {{"", ""}, "system: The system refused the request without saying why"},
  };
  for (const Case& c : cases) {
    RecordingBackend backend;
    backend.refuse(c.refusal);
    auto request = PowerRequest::create(options(true, true, true), backend);
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error().text(), c.text);
    // No lock stays held after any of the refusals.
    EXPECT_EQ(backend.holding(), 0u);
    // The half-made request is released with its previous state, 0, which holds nothing.
    auto calls = backend.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].flags, 0u);
    EXPECT_EQ(backend.state_of(std::this_thread::get_id()), power::ES_CONTINUOUS);
  }
}

// The destructor must not let the backend's exception out; the restore is still attempted and is
// recorded as the second call.
TEST(PowerRequest, ARestoreThatThrowsIsSwallowed) {
  RecordingBackend backend;
  {
    auto request = PowerRequest::create(options(false, true, true), backend);
    ASSERT_TRUE(request.ok());
    backend.throw_when_restoring();
  }
  EXPECT_EQ(backend.calls().size(), 2u);
}

}  // namespace
