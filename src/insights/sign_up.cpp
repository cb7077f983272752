/*
 * Turns the page's sign-up form into a JSON request and records the sign-up once the service
 * accepts it. trim_white_space walks the text as UTF-8 through decode_at and drops white-space
 * code points at both ends. from_form applies it to name and e-mail, and to_json writes the body.
 * sign_up posts that body to /v1/signup and, only on success, applies a Set of signup to done
 * through the application.
 */
#include "insights/sign_up.h"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <optional>

#include "common/module_logger.h"
#include "ipc/application.h"
#include "ipc/request.h"
#include "json/json.h"

namespace insights {
namespace {

// Compares decoded code points, so a multi-byte space such as U+3000 matches only after decode_at
// has assembled it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `at` and its length in bytes; none for a byte that does not start
// a well-formed sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return std::pair<char32_t, std::size_t>{lead, 1};
  std::size_t length;
  char32_t value;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is treated as invalid. For a complete one, bytes C3
  // A9 give (0x03 << 6) | 0x29 = 0xE9 with length 2.
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  return std::pair<char32_t, std::size_t>{value, length};
}

// The logger of the application's own records ("vigilwright_lib"): the program's default logger.
std::shared_ptr<spdlog::logger> app_logger() { return module_logger("vigilwright_lib"); }

}  // namespace

std::string trim_white_space(std::string_view text) {
  // From the front: skip white space code points.
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto decoded = decode_at(text, begin);
    if (!decoded || !is_white_space(decoded->first)) break;
    begin += decoded->second;
  }
  // From the back: find the end of the last code point that is not white space.
  std::size_t end = begin;
  // Scans forward because UTF-8 cannot be decoded reliably from the end. end marks the end of the
  // last non-white code point. Invalid bytes advance by one and count as non-white, so they are
  // kept. If only white space follows begin, end stays at begin and the result is empty.
  for (std::size_t at = begin; at < text.size();) {
    auto decoded = decode_at(text, at);
    const std::size_t length = decoded ? decoded->second : 1;
    if (!decoded || !is_white_space(decoded->first)) end = at + length;
    at += length;
  }
  return std::string(text.substr(begin, end - begin));
}

SignupRequest SignupRequest::from_form(std::string_view name, std::string_view email, std::string_view consent_text) {
  return SignupRequest{trim_white_space(name), trim_white_space(email), std::string(consent_text)};
}

std::string SignupRequest::to_json() const {
  json::Writer writer;
  writer.begin_object()
      .key("app").string("vigilwright")
      .key("name").string(name)
      .key("email").string(email)
      .key("consent_text").string(consent_text)
      .key("app_version").string(version())
      .end_object();
  return std::move(writer).text();
}

Result<controller::Status> sign_up(ipc::Application& app, const ServiceOptions& service, std::string_view name,
                                   std::string_view email, std::string_view consent_text) {
  const auto request = SignupRequest::from_form(name, email, consent_text);
  // The service's detail goes only to the log; the page always gets the fixed sentence.
  if (auto sent = post(service, "/v1/signup", request.to_json()); !sent) {
    app_logger()->info("Sign-up failed: {}", sent.error());
    return fail(std::string(kSignUpFailed));
  }
  auto recorded = app.apply_command(ipc::Request::Set{"signup", "done"});
  if (!recorded) return std::move(recorded).failure();
  return std::move(recorded->status);
}

}  // namespace insights
