#!/usr/bin/env bash
# The Debian package from end to end: built and checked by scripts/package, then installed, started
# and removed by install_check.sh in a fresh Debian 12 and a fresh Debian 13 root (scripts/fresh-root),
# the two at the same time. CI runs this after scripts/test.
#
# Usage: tests/package/fresh_roots.sh [RELEASE...]     (default: bookworm trixie)
# Each root's output goes to build-package/install-RELEASE.log and is shown when it fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
releases=("$@")
((${#releases[@]})) || releases=(bookworm trixie)

"$root/scripts/package"
version=$(cd "$root" && dpkg-parsechangelog -S Version)
deb="build-package/vigilwright_${version}_$(dpkg --print-architecture).deb"
[[ -f "$root/$deb" ]] || { echo "fresh_roots: scripts/package made no $deb" >&2; exit 1; }

# The tree is mounted into each root (--bind) so that the package is there; the check writes
# nothing into it.
declare -A jobs=()
for release in "${releases[@]}"; do
  "$root/scripts/fresh-root" --bind "$release" -- tests/package/install_check.sh "$deb" \
    >"$root/build-package/install-$release.log" 2>&1 &
  jobs[$release]=$!
done
failed=()
for release in "${releases[@]}"; do
  if wait "${jobs[$release]}"; then
    grep '^== ' "$root/build-package/install-$release.log"
  else
    failed+=("$release")
    echo "--- $release: build-package/install-$release.log" >&2
    tail -n 60 "$root/build-package/install-$release.log" >&2
  fi
done
if ((${#failed[@]})); then
  echo "fresh_roots: the package failed its install check on ${failed[*]}" >&2
  exit 1
fi
echo "fresh_roots: $deb installs, runs and is removed cleanly on ${releases[*]}"
