/*
 * Parses the release manifest's JSON into a Release and compares semantic versions. Each known key
 * has a handler in a json::Fields table that fills the Release and sets a presence flag. After the
 * read, presence, version syntax, the https scheme and a non-empty signature are checked in that
 * order, and the first failure becomes the error.
 */
#include "updater/manifest.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "json/json.h"
#include "updater/version.h"

namespace updater {
namespace {

Result<Release> invalid(const std::string& why) { return fail(fmt::format("The update manifest is not valid: {}", why)); }

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
  }
  return true;
}

}  // namespace

Result<Release> parse_manifest(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return invalid(value.error());

  Release release;
  bool has_version = false, has_url = false, has_signature = false;
  // Builds a handler that stores the string and records that the key was present, so an absent key
  // can be told apart from an empty one.
  auto text_field = [](std::string& into, bool& seen) {
    return [&into, &seen](const json::Value& v) -> Result<void> {
      auto read = json::read_string(v);
      if (!read) return read.failure();
      into = std::move(*read);
      seen = true;
      return success();
    };
  };
  json::Fields fields;
  fields.on("version", text_field(release.version, has_version))
      .on("notes",
          [&](const json::Value& v) -> Result<void> {
            // A null notes value leaves notes unset.
            if (v.is_null()) return success();
            auto read = json::read_string(v);
            if (!read) return read.failure();
            release.notes = std::move(*read);
            return success();
          })
      .on("url", text_field(release.url, has_url))
      .on("signature", text_field(release.signature, has_signature));
  if (auto read = fields.read(*value, "an update manifest"); !read) return invalid(read.error());
  if (!has_version) return invalid(json::missing_field("version"));
  if (!has_url) return invalid(json::missing_field("url"));
  if (!has_signature) return invalid(json::missing_field("signature"));
  if (!parse_version(release.version))
    return invalid(fmt::format("the version '{}' is not a semantic version", release.version));
  if (!is_https(release.url)) return invalid(fmt::format("the address '{}' is not an https:// address", release.url));
  if (release.signature.empty()) return invalid("the signature is empty");
  return release;
}

Result<bool> is_newer(std::string_view candidate, std::string_view running) {
  const auto theirs = parse_version(candidate);
  if (!theirs) return fail(fmt::format("The release version '{}' is not a semantic version.", candidate));
  const auto ours = parse_version(running);
  if (!ours) return fail(fmt::format("The running version '{}' is not a semantic version.", running));
  // Only a strictly greater precedence counts, so an equal version is not newer.
  return compare_versions(*theirs, *ours) > 0;
}

}  // namespace updater
