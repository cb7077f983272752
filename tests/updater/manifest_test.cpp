// The release manifest as the endpoint serves it, and the order that decides whether its release is
// newer than the running program.
#include <gtest/gtest.h>

#include <string>

#include "updater/manifest.h"
#include "updater/version.h"

namespace {

// ---- Version order ------------------------------------------------------------------------------

TEST(VersionOrder, FollowsSemanticVersionPrecedence) {
  // Each is below the next (semver.org's own example list, plus numbers that a text order gets wrong).
  const char* ascending[] = {"0.2.9",       "0.3.0-alpha",  "0.3.0-alpha.1", "0.3.0-alpha.beta", "0.3.0-beta",
                             "0.3.0-beta.2", "0.3.0-beta.11", "0.3.0-rc.1",   "0.3.0",            "0.3.1",
                             "0.3.10",      "0.10.0",        "1.0.0",        "2.0.0",            "10.0.0"};
  // Every ordered pair is compared, including each entry with itself, so the test checks both the
  // strict order and that only equal indices compare equal. For example, i=5 "0.3.0-beta.2"
  // against j=6 "0.3.0-beta.11" must give order < 0, which a plain text order reverses because '1'
  // sorts before '2'.
  for (std::size_t i = 0; i < std::size(ascending); ++i) {
    for (std::size_t j = 0; j < std::size(ascending); ++j) {
      const auto a = updater::parse_version(ascending[i]);
      const auto b = updater::parse_version(ascending[j]);
      // ASSERT ends the whole test at the first entry the parser refuses, so the dereferences
      // below never see an empty result.
      ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
      const int order = updater::compare_versions(*a, *b);
      // Only the sign of compare_versions is checked, never its size.
      EXPECT_EQ(order < 0, i < j) << ascending[i] << " vs " << ascending[j];
      EXPECT_EQ(order == 0, i == j) << ascending[i] << " vs " << ascending[j];
    }
  }
}

// Build metadata after '+' plays no part in the order, and a lowercase leading 'v' is read as if
// absent.
TEST(VersionOrder, IgnoresBuildMetadataAndTakesALeadingV) {
  EXPECT_EQ(updater::compare_versions(*updater::parse_version("0.4.0+build.7"), *updater::parse_version("0.4.0")), 0);
  EXPECT_EQ(updater::compare_versions(*updater::parse_version("v0.4.0"), *updater::parse_version("0.4.0")), 0);
  // Hyphens may appear inside prerelease and build identifiers, and both parts may hold several
  // dot-separated identifiers.
  EXPECT_TRUE(updater::parse_version("1.0.0-x-y.z--1+meta-1.2"));
  // The largest 64-bit unsigned value is a valid major number. The refused list below holds the
  // same text plus one, so the parser must detect the overflow rather than wrap.
  EXPECT_TRUE(updater::parse_version("18446744073709551615.0.0"));
}

TEST(VersionOrder, RefusesWhatIsNotASemanticVersion) {
  // The refused texts cover fewer or more than three numbers, leading zeros in numeric parts and
  // in a numeric prerelease identifier, empty identifiers, surrounding white space, an uppercase
  // or doubled v, a non-digit part, a leading minus and a non-ASCII identifier.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01",
                           "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", " 1.2.3", "1.2.3 ", "V1.2.3", "vv1.2.3", "1.2.x",
                           "-1.2.3", "18446744073709551616.0.0", "1.2.3-é"}) {
    EXPECT_FALSE(updater::parse_version(text)) << "'" << text << "'";
  }
}

TEST(VersionOrder, OnlyANewerReleaseCounts) {
  struct Case {
    const char* candidate;
    bool newer;
  };
  // A prerelease of the running version ("0.3.0-rc.9") sorts below it, and "0.3.0+other" equals
  // it, so neither counts. "1.0.0-rc.1" counts because its numbers are higher.
  for (const Case& c : {Case{"0.3.1", true}, Case{"0.4.0", true}, Case{"1.0.0-rc.1", true}, Case{"v0.3.1", true},
                        Case{"0.3.0", false}, Case{"0.3.0+other", false}, Case{"0.3.0-rc.9", false},
                        Case{"0.2.99", false}}) {
    // is_newer takes the candidate first and the running version second.
    auto newer = updater::is_newer(c.candidate, "0.3.0");
    ASSERT_TRUE(newer.ok()) << c.candidate;
    EXPECT_EQ(*newer, c.newer) << c.candidate;
  }
  // A candidate that does not parse gives an error, not false.
  EXPECT_FALSE(updater::is_newer("latest", "0.3.0").ok());
}

// ---- Manifest -----------------------------------------------------------------------------------

const std::string kSignature = "untrusted comment: x\nRUQ=\ntrusted comment: y\nAA==\n";

TEST(Manifest, ReadsTheReleaseAndSkipsOtherKeys) {
  // Keys that the release does not hold, such as pub_date and platforms, are skipped without
  // error.
  auto release = updater::parse_manifest(R"({"version":"0.4.0","notes":" New: a thing.\n","pub_date":"2025-05-01",
      "url":"https://releases.example/vigilwright-0.4.0","signature":"untrusted comment: x\nRUQ=\ntrusted comment: y\nAA==\n",
      "platforms":{"linux-x86_64":{}}})");
  ASSERT_TRUE(release.ok()) << release.error();
  EXPECT_EQ(release->version, "0.4.0");
  EXPECT_EQ(release->notes, " New: a thing.\n");  // unchanged: the page decides what white space means
  EXPECT_EQ(release->url, "https://releases.example/vigilwright-0.4.0");
  EXPECT_EQ(release->signature, kSignature);

  // A null notes value is read as absent, and the https check does not depend on the letter case
  // of the scheme.
  auto bare = updater::parse_manifest(R"({"version":"v1.0.0","notes":null,"url":"HTTPS://h/x","signature":"s"})");
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(bare->version, "v1.0.0");  // kept as written: versions are compared as text elsewhere
  EXPECT_FALSE(bare->notes.has_value());
}

TEST(Manifest, RefusesAnIncompleteOrMalformedManifestWithItsReason) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each expected text is searched for inside the full message, so a case names only its
  // distinctive part. The first two cases also show the prefix that a failure of the JSON reading
  // carries. Field errors name the field, and value checks quote the offending value.
  const Case cases[] = {
      {"", "The update manifest is not valid: EOF while parsing"},
      {"[]", "The update manifest is not valid: invalid type: sequence"},
      {R"({"url":"https://h/x","signature":"s"})", "missing field `version`"},
      {R"({"version":"0.4.0","signature":"s"})", "missing field `url`"},
      {R"({"version":"0.4.0","url":"https://h/x"})", "missing field `signature`"},
      {R"({"version":"0.4.0","version":"0.5.0","url":"https://h/x","signature":"s"})", "duplicate field `version`"},
      {R"({"version":4,"url":"https://h/x","signature":"s"})", "invalid type: integer `4`"},
      {R"({"version":"0.4.0","notes":7,"url":"https://h/x","signature":"s"})", "invalid type: integer `7`"},
      {R"({"version":"0.4","url":"https://h/x","signature":"s"})", "the version '0.4' is not a semantic version"},
      {R"({"version":"0.4.0","url":"http://h/x","signature":"s"})", "the address 'http://h/x' is not an https://"},
      {R"({"version":"0.4.0","url":"https://","signature":"s"})", "is not an https://"},
      {R"({"version":"0.4.0","url":"https://h/x","signature":""})", "the signature is empty"},
      {R"({"version":"0.4.0","url":"https://h/x","signature":"s"} x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto release = updater::parse_manifest(c.text);
    ASSERT_FALSE(release.ok()) << c.text;
    // find gives npos when the expected text is absent, so the check fails and prints the whole
    // message.
    EXPECT_NE(release.error().find(c.error), std::string::npos) << c.text << " -> " << release.error();
  }
}

}  // namespace
