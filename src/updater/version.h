// Semantic versions (semver.org 2.0.0) and their precedence, to tell whether a release that the
// update manifest names is newer than the running program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // the dot-separated pre-release identifiers; empty for a release
  std::string build;             // build metadata; it plays no part in the order
};

// MAJOR.MINOR.PATCH[-PRE][+BUILD]: numbers without leading zeros that fit in 64 bits, identifiers
// of [0-9A-Za-z-] (numeric pre-release identifiers without leading zeros). A leading "v" is taken
// ("v0.4.0"), as release tags are often written that way. Nothing for any other text.
std::optional<Version> parse_version(std::string_view text);

// Precedence: negative when a < b, 0 when equal (build metadata ignored), positive when a > b.
// Numbers compare numerically; a pre-release is below its release; pre-release identifiers compare
// one by one, numeric ones numerically and below alphanumeric ones, which compare in ASCII order,
// and a shorter list that is a prefix of a longer one is below it.
int compare_versions(const Version& a, const Version& b);

}  // namespace updater
