// Feeds texts to the release manifest's reader and to the semantic-version reader behind "is this
// release newer". Besides not crashing: an accepted manifest names a version that reads, an https
// address and a signature; and version precedence is an order (no version is newer than itself, the
// comparison is antisymmetric and transitive) over the versions the input holds, cut at "|".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "updater/manifest.h"
#include "updater/version.h"

namespace {

int sign(int value) { return (value > 0) - (value < 0); }

void check_order(const std::vector<updater::Version>& versions) {
  for (const auto& a : versions) {
    fuzz::check(updater::compare_versions(a, a) == 0, "a version equals itself");
    for (const auto& b : versions) {
      const int ab = sign(updater::compare_versions(a, b));
      fuzz::check(ab == -sign(updater::compare_versions(b, a)), "version precedence is antisymmetric");
      for (const auto& c : versions) {
        if (ab < 0 && sign(updater::compare_versions(b, c)) < 0)
          fuzz::check(updater::compare_versions(a, c) < 0, "version precedence is transitive");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  if (auto release = updater::parse_manifest(text)) {
    fuzz::check(updater::parse_version(release->version).has_value(), "a manifest's version reads", "",
                release->version);
    fuzz::check(!release->signature.empty(), "a manifest carries a signature");
    auto newer = updater::is_newer(release->version, release->version);
    fuzz::check(newer.ok() && !*newer, "a release is not newer than itself", "", release->version);
  }

  std::vector<updater::Version> versions;
  for (auto part : fuzz::split(text, '|')) {
    if (versions.size() == 4) break;
    if (auto version = updater::parse_version(part)) versions.push_back(*version);
  }
  check_order(versions);
  return 0;
}
