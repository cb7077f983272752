/*
 * Tests the sign-up path: trimming of form input, the JSON body built from a form, and
 * insights::sign_up against a local HTTPS server. The fixture points the service options at that
 * server's origin and CA file, resets the usage store before and after each test, gives each test
 * a fresh home so settings.json lives in a new data folder, and captures the library logger's
 * records. An accepted sign-up that also saves returns a status with signup Done, writes the
 * settings file, and emits one status event. A refusal, a timeout, a plain-HTTP service or a
 * failed save returns an error and changes neither the settings nor the desktop.
 */
#include "insights/sign_up.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/recording_desktop.h"
#include "controller/settings.h"
#include "insights/log_capture.h"
#include "files/data_dir.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "usage/store.h"

using namespace std::chrono_literals;
using test_support::HttpReply;
using test_support::HttpsServer;
using test_support::read_file;
using test_support::write_file;

namespace {

// Only leading and trailing runs are removed: inner spaces stay, a zero-width character does not
// count as white space, and an invalid byte is kept rather than dropped.
TEST(SignUpTrim, UnicodeWhiteSpaceIsRemovedAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"  Ada  ", "Ada"},
      {"Ada  Lovelace", "Ada  Lovelace"},
      {"\t\n\v\f\r Ada \r\n", "Ada"},
      {"\xC2\xA0" "Ada" "\xE3\x80\x80", "Ada"},                      // no-break space, ideographic space
      {"\xE2\x80\xA8" "a\xE2\x80\x83" "b" "\xE2\x80\xA9", "a\xE2\x80\x83" "b"},  // line/paragraph separators, em space inside
      {"\xC2\x85" "x" "\xE1\x9A\x80", "x"},                          // next line, ogham space mark
      {"\xE2\x80\x8B" "x" "\xE2\x80\x8B", "\xE2\x80\x8B" "x" "\xE2\x80\x8B"},  // zero-width space is no white space
      {"   ", ""},
      {"", ""},
      {"\xFF ", "\xFF"},                                             // a stray byte is kept
      {" \xC3\xA9 ", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(insights::trim_white_space(c.in), c.out);
  }
}

// Name and email are trimmed, while the consent text keeps its spaces and only has its quotes and
// backslash escaped. The keys come in a fixed order, with app and app_version added. Blank inputs
// still give every key, with empty values.
TEST(SignUpBody, KeysInOrderConsentTextUnchanged) {
  const auto body = insights::SignupRequest::from_form("  Ada Lovelace  ", "\tada@example.org\n",
                                                       "  I agree to \"news\" \\ e-mails.  ");
  EXPECT_EQ(body.to_json(),
            R"({"app":"vigilwright","name":"Ada Lovelace","email":"ada@example.org",)"
            R"("consent_text":"  I agree to \"news\" \\ e-mails.  ","app_version":"0.3.0"})");
  EXPECT_EQ(insights::SignupRequest::from_form("", " ", "").to_json(),
            R"({"app":"vigilwright","name":"","email":"","consent_text":"","app_version":"0.3.0"})");
}

class SignUpTest : public ::testing::Test {
 protected:
  // Resetting first ensures no store state from an earlier test reaches this one; the destructor
  // resets again for the next.
  SignUpTest() {
    usage::reset_for_tests();
    service.base_url = server.origin();
    service.ca_file = server.ca_file().string();
    service.timeout = 10s;
  }
  ~SignUpTest() override { usage::reset_for_tests(); }

  // Every app shares the one recording desktop, so the test can see the events an app emits.
  std::shared_ptr<app::App> make_app() { return std::make_shared<app::App>(desktop); }
  std::filesystem::path settings_file() const { return files::data_dir() / "settings.json"; }
  Result<controller::Status> sign_up(app::App& application) {
    // The padded inputs make trimming visible in the body; the consent text is sent as given.
    return insights::sign_up(application, service, "  Ada  ", " ada@example.org ", " I agree. ");
  }

  test_support::ScopedHome home;
  HttpsServer server;
  insights::ServiceOptions service;
  std::shared_ptr<test_support::RecordingDesktop> desktop = std::make_shared<test_support::RecordingDesktop>();
  // Captures the library logger's records; an empty list after a success shows a successful
  // sign-up logs nothing.
  insights_test::LogCapture log{"vigilwright_lib"};
};

TEST_F(SignUpTest, AcceptedSignUpRecordsDoneAndPublishes) {
  for (int status : {200, 201, 204}) {
    SCOPED_TRACE(status);
    // Removing the file and clearing the desktop let each status start with no settings and no
    // recorded calls.
    std::filesystem::remove(settings_file());
    desktop->clear();
    server.reply("POST", "/v1/signup", HttpReply::status_only(status));
    auto application = make_app();
    // The server's count grows across iterations, so the new request is checked against this
    // baseline.
    const auto before = server.request_count();

    auto status_after = sign_up(*application);
    ASSERT_TRUE(status_after) << status_after.error();
    EXPECT_EQ(status_after->settings.signup, controller::SignupState::Done);

    ASSERT_EQ(server.request_count(), before + 1);
    const auto request = server.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "Vigilwright/0.3.0");
    EXPECT_EQ(request.body, R"({"app":"vigilwright","name":"Ada","email":"ada@example.org",)"
                            R"("consent_text":" I agree. ","app_version":"0.3.0"})");

    // The file is written with a space after the colon; the event payload below is compact.
    EXPECT_NE(read_file(settings_file()).find("\"signup\": \"done\""), std::string::npos) << read_file(settings_file());
    // The page learns of it by the event as well as by the reply; the next snapshot says the same.
    const auto events = desktop->calls("emit");
    // Exactly one emit: the new status is published once.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "status");
    EXPECT_NE(events[0].payload.find("\"signup\":\"done\""), std::string::npos);
    EXPECT_EQ(application->status().settings.signup, controller::SignupState::Done);
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST_F(SignUpTest, RefusedSignUpGivesTheFixedSentenceAndChangesNothing) {
  struct Case {
    int status;
    std::string logged;
  };
  // A 302 with no Location header is treated as a final status, not followed.
  const std::vector<Case> cases = {
      {400, "info Sign-up failed: the server answered 400 Bad Request"},
      {500, "info Sign-up failed: the server answered 500 Internal Server Error"},
      {302, "info Sign-up failed: the server answered 302 Found"},  // a redirect without an address
  };
  // Starting from Skipped shows a refusal does not overwrite an existing choice.
  write_file(settings_file(), R"({"signup":"skipped"})");
  auto application = make_app();
  const std::string settings_before = read_file(settings_file());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.reply("POST", "/v1/signup", HttpReply::status_only(c.status, "no"));
    auto answer = sign_up(*application);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Could not sign up. Check your connection and try again.");
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back(), c.logged);
  }
  // After all three refusals the file is byte-for-byte the same.
  EXPECT_EQ(read_file(settings_file()), settings_before);
  EXPECT_EQ(application->status().settings.signup, controller::SignupState::Skipped);
  // No desktop call of any kind was made.
  EXPECT_TRUE(desktop->calls().empty());
}

TEST_F(SignUpTest, ServiceThatNeverAnswersEndsWithTheTimeOut) {
  server.reply("POST", "/v1/signup", HttpReply::hanging());
  service.timeout = 300ms;
  auto application = make_app();
  auto answer = sign_up(*application);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Could not sign up. Check your connection and try again.");
  ASSERT_EQ(log.lines().size(), 1u);
  // rfind at position 0 tests for a prefix; the client's own text, which says "timed out", follows
  // it.
  EXPECT_EQ(log.lines()[0].rfind("info Sign-up failed: ", 0), 0u);
  EXPECT_NE(log.lines()[0].find("timed out"), std::string::npos) << log.lines()[0];
  // With no settings file, the state stays at its default, Ask.
  EXPECT_EQ(application->status().settings.signup, controller::SignupState::Ask);
}

TEST_F(SignUpTest, PlainHttpServiceIsNeverContacted) {
  HttpsServer plain(HttpsServer::Transport::Plain);
  plain.reply("POST", "/v1/signup", HttpReply::status_only(204));
  service.base_url = plain.origin();
  auto application = make_app();
  auto answer = sign_up(*application);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Could not sign up. Check your connection and try again.");
  // The service is refused by address, so the plain server never sees a request.
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST_F(SignUpTest, AcceptedButUnsavedSettingsAnswerWithTheSaveError) {
  // A file where the data folder should be: the settings cannot be written.
  std::filesystem::create_directories(files::data_dir().parent_path());
  // A regular file where the data folder should be makes saving fail after the server has already
  // accepted.
  write_file(files::data_dir(), "not a folder");
  server.reply("POST", "/v1/signup", HttpReply::status_only(204));
  auto application = make_app();
  auto answer = sign_up(*application);
  ASSERT_FALSE(answer);
  // The save error is returned instead of the fixed connection sentence; one request shows the
  // server did accept it.
  EXPECT_EQ(answer.error().rfind("Could not create settings folder: ", 0), 0u) << answer.error();
  EXPECT_EQ(server.request_count(), 1u);
  // Refused whole: the settings stay as the file has them; nothing published.
  EXPECT_EQ(application->status().settings.signup, controller::SignupState::Ask);
  EXPECT_TRUE(desktop->calls("emit").empty());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
