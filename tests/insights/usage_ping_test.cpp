/*
 * Tests the daily usage ping, the local-date helpers, the hourly loop and the application's usage
 * thread, all against a local HTTPS server. Each test gets a fresh home, a reset usage store,
 * service options aimed at the server, and a default 204 reply. store() writes usage.json and then
 * resets so the next access reads the file. The tests show that ping sends the counters in byte
 * order of their names; on any 2xx it subtracts what it sent and sets lastSent to the date; a
 * second ping for the same date is not sent; and a failure leaves the store and logs one debug
 * line. UsageLoopTest drives ping_loop through scripted date, sharing and pause callbacks.
 */
#include "insights/usage_ping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/recording_desktop.h"
#include "insights/client.h"
#include "insights/log_capture.h"
#include "files/data_dir.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "usage/store.h"

using namespace std::chrono_literals;
using insights::PingResult;
using test_support::HttpReply;
using test_support::HttpsServer;
using test_support::read_file;
using test_support::write_file;

namespace {

// One fixed date keeps bodies and lastSent comparable across tests.
constexpr const char* kDay = "2025-03-07";

class UsagePingTest : public ::testing::Test {
 protected:
  UsagePingTest() {
    usage::reset_for_tests();
    service.base_url = server.origin();
    service.ca_file = server.ca_file().string();
    service.timeout = 10s;
    // The default answer; tests replace it through reply() or handle().
    server.reply("POST", "/v1/usage", HttpReply::status_only(204));
  }
  ~UsagePingTest() override { usage::reset_for_tests(); }

  std::filesystem::path usage_file() const { return files::data_dir() / "usage.json"; }
  // A store on disk, as the program would find it at start.
  void store(const std::string& text) {
    write_file(usage_file(), text);
    // The reset after writing makes the next access load the file rather than keep earlier state.
    usage::reset_for_tests();
  }
  // Both helpers copy their values out while usage::lock() holds the store.
  std::map<std::string, std::uint32_t> counts() { return usage::lock()->counts; }
  std::optional<std::string> last_sent() { return usage::lock()->last_sent; }
  // arch_name() is asked for rather than fixed, so the expected body holds on any machine; os and
  // edition are fixed.
  std::string expected_body(const std::string& date, const std::string& counters) const {
    return std::string("{\"app\":\"vigilwright\",\"version\":\"0.3.0\",\"os\":\"linux\",\"arch\":\"") +
           std::string(insights::arch_name()) + "\",\"edition\":\"direct\",\"date\":\"" + date +
           "\",\"counters\":" + counters + "}";
  }

  test_support::ScopedHome home;
  HttpsServer server;
  insights::ServiceOptions service;
  insights_test::LogCapture log{"vigilwright_lib::usage"};
};

TEST_F(UsagePingTest, SendsTheCountersInByteOrderAndTakesThemOff) {
  // The file lists the counters out of order; the body must list them sorted by name.
  store(R"({"lastSent":"2025-03-06","counts":{"turned_on":5,"length_15m_or_less":1,"hotkey":3,"cli_command":2}})");

  EXPECT_EQ(insights::ping(service, kDay), PingResult::Sent);

  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/usage");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("User-Agent"), "Vigilwright/0.3.0");
  EXPECT_EQ(request.body,
            expected_body(kDay, R"({"cli_command":2,"hotkey":3,"length_15m_or_less":1,"turned_on":5})"));
  // After acceptance the sent counts are taken off and lastSent becomes the ping's date.
  EXPECT_EQ(read_file(usage_file()), R"({"lastSent":"2025-03-07","counts":{}})");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(UsagePingTest, CountsChangedDuringTheRequestKeepWhatWasNotSent) {
  store(R"({"lastSent":null,"counts":{"turned_on":5,"hotkey":5,"cli_command":1,"extended":4}})");
  // The handler runs while ping waits for the answer, so these changes land between sending and
  // taking the counts off.
  server.handle("POST", "/v1/usage", [](const test_support::HttpExchange&) {
    // While the ping is on its way: two more turn-ons, a new counter, hotkey lowered under what was
    // sent, and one counter gone altogether (sharing turned off and on, say).
    usage::record(true, "turned_on");
    usage::record(true, "turned_on");
    usage::record(true, "popover_opened");
    {
      auto store = usage::lock();
      store->counts["hotkey"] = 3;
      store->counts.erase("cli_command");
      usage::save(store);
    }
    return HttpReply::status_only(200, "thanks");
  });

  EXPECT_EQ(insights::ping(service, kDay), PingResult::Sent);

  EXPECT_EQ(server.requests().front().body,
            expected_body(kDay, R"({"cli_command":1,"extended":4,"hotkey":5,"turned_on":5})"));
  // What was sent is subtracted from what is there now: turned_on 7 − 5 = 2; popover_opened was
  // never sent, so it keeps 1. hotkey 3 is below the 5 sent and goes, with no negative count;
  // extended 4 − 4 = 0 goes. cli_command, already erased, stays gone.
  const std::map<std::string, std::uint32_t> left{{"popover_opened", 1}, {"turned_on", 2}};
  EXPECT_EQ(counts(), left);
  EXPECT_EQ(read_file(usage_file()), R"({"lastSent":"2025-03-07","counts":{"popover_opened":1,"turned_on":2}})");
}

TEST_F(UsagePingTest, AtMostOneAcceptedPingPerDate) {
  store(R"({"lastSent":null,"counts":{"turned_on":1}})");
  EXPECT_EQ(insights::ping(service, kDay), PingResult::Sent);
  usage::record(true, "turned_on");
  // The same date again: nothing is sent, and the turn-on recorded after the first ping stays
  // counted.
  EXPECT_EQ(insights::ping(service, kDay), PingResult::AlreadySent);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(counts().at("turned_on"), 1u);

  // A new date sends whatever has gathered since.
  EXPECT_EQ(insights::ping(service, "2025-03-08"), PingResult::Sent);
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].body, expected_body("2025-03-08", R"({"turned_on":1})"));
  EXPECT_EQ(last_sent(), "2025-03-08");
}

TEST_F(UsagePingTest, AnyOtherLastSentLetsTheCycleSend) {
  // Any lastSent other than exactly the ping's date lets it send: null, an earlier or later date,
  // text that is not a date, the unpadded form and an empty string.
  for (const char* last : {"null", "\"2025-03-06\"", "\"2031-01-01\"", "\"yesterday\"", "\"2025-3-7\"", "\"\""}) {
    SCOPED_TRACE(last);
    store(std::string("{\"lastSent\":") + last + ",\"counts\":{}}");
    const auto before = server.request_count();
    EXPECT_EQ(insights::ping(service, kDay), PingResult::Sent);
    EXPECT_EQ(server.request_count(), before + 1);
    // With no counts at all the ping still goes out, with an empty object.
    EXPECT_EQ(server.requests().back().body, expected_body(kDay, "{}"));
    EXPECT_EQ(last_sent(), kDay);
  }
}

TEST_F(UsagePingTest, EveryTwoHundredStatusIsAccepted) {
  // 299 is accepted as well as the usual codes, so any 2xx counts as success.
  for (int status : {200, 201, 202, 204, 299}) {
    SCOPED_TRACE(status);
    store(R"({"lastSent":null,"counts":{"hotkey":2}})");
    server.reply("POST", "/v1/usage", HttpReply::status_only(status));
    EXPECT_EQ(insights::ping(service, kDay), PingResult::Sent);
    EXPECT_EQ(read_file(usage_file()), R"({"lastSent":"2025-03-07","counts":{}})");
  }
}

TEST_F(UsagePingTest, RefusedPingLeavesTheStoreAsItWas) {
  struct Case {
    HttpReply reply;
    std::string logged;
  };
  // 599 has no reason phrase, so the log shows the unknown-status text.
  const std::vector<Case> cases = {
      {HttpReply::status_only(400, "bad"), "debug Usage ping not sent: the server answered 400 Bad Request"},
      {HttpReply::status_only(500), "debug Usage ping not sent: the server answered 500 Internal Server Error"},
      {HttpReply::status_only(503), "debug Usage ping not sent: the server answered 503 Service Unavailable"},
      // A 3xx that names no address to go to is not followed.
      {HttpReply::status_only(300), "debug Usage ping not sent: the server answered 300 Multiple Choices"},
      {HttpReply::status_only(599), "debug Usage ping not sent: the server answered 599 <unknown status code>"},
  };
  const std::string file = R"({"lastSent":"2025-03-06","counts":{"hotkey":2,"turned_on":7}})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    store(file);
    server.reply("POST", "/v1/usage", c.reply);
    EXPECT_EQ(insights::ping(service, kDay), PingResult::Failed);
    // A failure leaves the file byte-for-byte the same and lastSent at its old value.
    EXPECT_EQ(read_file(usage_file()), file);
    EXPECT_EQ(last_sent(), "2025-03-06");
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back(), c.logged);
  }
  // The next cycle sends again, with the counts of that moment.
  usage::record(true, "hotkey");
  server.reply("POST", "/v1/usage", HttpReply::status_only(204));
  EXPECT_EQ(insights::ping(service, kDay), PingResult::Sent);
  EXPECT_EQ(server.requests().back().body, expected_body(kDay, R"({"hotkey":3,"turned_on":7})"));
}

TEST_F(UsagePingTest, RedirectToPlainHttpIsRefused) {
  HttpsServer plain(HttpsServer::Transport::Plain);
  plain.reply("POST", "/v1/usage", HttpReply::status_only(204));
  // A 307 keeps the POST and points it at plain HTTP; the client refuses it, so nothing is counted
  // as sent.
  server.reply("POST", "/v1/usage", HttpReply::redirect(307, plain.url("/v1/usage")));
  store(R"({"lastSent":null,"counts":{"hotkey":1}})");
  EXPECT_EQ(insights::ping(service, kDay), PingResult::Failed);
  EXPECT_EQ(plain.request_count(), 0u);
  EXPECT_EQ(last_sent(), std::nullopt);
}

TEST_F(UsagePingTest, TransportFailuresAreLoggedWithTheClientsText) {
  store(R"({"lastSent":null,"counts":{"hotkey":1}})");
  server.reply("POST", "/v1/usage", HttpReply::hanging());
  service.timeout = 300ms;
  EXPECT_EQ(insights::ping(service, kDay), PingResult::Failed);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("debug Usage ping not sent: ", 0), 0u) << log.lines()[0];
  EXPECT_NE(log.lines()[0].find("timed out"), std::string::npos) << log.lines()[0];

  // A client that does not know the server's authority.
  service.ca_file.clear();
  service.timeout = 10s;
  server.reply("POST", "/v1/usage", HttpReply::status_only(204));
  EXPECT_EQ(insights::ping(service, kDay), PingResult::Failed);
  EXPECT_EQ(counts().at("hotkey"), 1u);
  EXPECT_EQ(last_sent(), std::nullopt);
}

TEST(UsagePingDate, LocalCalendarDate) {
  // tzset makes the C library read TZ again after each change.
  test_support::ScopedEnv zone("TZ", "UTC");
  tzset();
  EXPECT_EQ(insights::local_date(0), "1970-01-01");
  // 1741305600 is that day's midnight UTC; 1741391999 is 86399 seconds later, its last second;
  // 253402300799 is the last second of 9999.
  EXPECT_EQ(insights::local_date(1741305600), "2025-03-07");  // 2025-03-07 00:00 UTC
  EXPECT_EQ(insights::local_date(1741391999), "2025-03-07");
  EXPECT_EQ(insights::local_date(253402300799), "9999-12-31");
  {
    // The machine's zone decides the day: 23:30 UTC is already the next day in Tokyo.
    test_support::ScopedEnv tokyo("TZ", "JST-9");  // POSIX form: no zone database needed
    tzset();
    // 1741390200 is 84600 seconds after midnight, 23:30 UTC; nine hours ahead makes it 08:30 on
    // the next day.
    EXPECT_EQ(insights::local_date(1741390200), "2025-03-08");
  }
  // The Tokyo setting has ended and TZ is UTC again; today() is checked only for its YYYY-MM-DD
  // shape, since its value depends on the clock.
  tzset();
  const std::string today = insights::today();
  ASSERT_EQ(today.size(), 10u);
  EXPECT_EQ(today[4], '-');
  EXPECT_EQ(today[7], '-');
}

// ---- The loop ---------------------------------------------------------------------------------------

class UsageLoopTest : public UsagePingTest {
 protected:
  // Runs the loop over the given cycles: each one's date and sharing flag; the pause ends it after
  // the last. Returns the pauses it was asked for.
  std::vector<std::chrono::seconds> run_cycles(std::vector<std::pair<std::string, bool>> cycles) {
    // at is the current cycle; the callbacks capture it and cycles by reference.
    std::size_t at = 0;
    std::vector<std::chrono::seconds> pauses;
    insights::UsageLoop loop;
    loop.service = service;
    loop.sharing = [&] { return cycles[at].second; };
    loop.date = [&] { return cycles[at].first; };
    // Each cycle ends with one pause; it records the period asked for and returns false after the
    // last cycle, which ends the loop.
    loop.pause = [&](std::chrono::seconds period) {
      pauses.push_back(period);
      return ++at < cycles.size();
    };
    insights::ping_loop(loop);
    return pauses;
  }
};

TEST_F(UsageLoopTest, WithSharingOffNothingIsEverSent) {
  store(R"({"lastSent":null,"counts":{"turned_on":9}})");
  const auto pauses = run_cycles({{kDay, false}, {"2025-03-08", false}, {"2025-03-09", false}});
  // One hour per cycle, even when sharing is off.
  EXPECT_EQ(pauses, std::vector<std::chrono::seconds>(3, 3600s));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(counts().at("turned_on"), 9u);
}

TEST_F(UsageLoopTest, HourlyCyclesSendOncePerDayAndRetryAfterAFailure) {
  store(R"({"lastSent":null,"counts":{"turned_on":1}})");
  std::atomic<int> calls{0};
  server.handle("POST", "/v1/usage", [&](const test_support::HttpExchange&) {
    // The first attempt of the day is refused; every later one accepted.
    return HttpReply::status_only(++calls == 1 ? 503 : 204);
  });
  run_cycles({{kDay, true}, {kDay, true}, {kDay, true}, {kDay, false}, {"2025-03-08", false}, {"2025-03-08", true},
              {"2025-03-08", true}});
  // Cycle 1 refused, cycle 2 accepted, cycle 3 already sent, 4 and 5 not sharing, 6 the next day, 7 done.
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(last_sent(), "2025-03-08");
}

TEST_F(UsageLoopTest, TheApplicationsUsageThreadPingsAtOnce) {
  store(R"({"lastSent":null,"counts":{"hotkey":4}})");
  auto desktop = std::make_shared<test_support::RecordingDesktop>();
  auto application = std::make_shared<app::App>(desktop);
  // A new app shares usage by default, so start() sends without waiting.
  ASSERT_TRUE(application->usage_sharing());
  insights::start(application, service);
  // The first request comes without a pause first.
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests().front().body, expected_body(insights::today(), R"({"hotkey":4})"));
  // The thread takes the counts off once the answer is in; then it sleeps for an hour.
  for (int i = 0; i < 2000 && last_sent() != insights::today(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(last_sent(), insights::today());
  EXPECT_TRUE(counts().empty());
}

}  // namespace
