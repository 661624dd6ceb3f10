#!/usr/bin/env bash
# Builds the Debian package from this tree and prints the .deb's path.
#
#   scripts/build-deb.sh [OUTDIR]      (default: build-deb/ in the tree)
#
# The tree is copied to OUTDIR/src first, so the build leaves nothing in the
# checkout (a fixed place, so that a compiler cache finds earlier builds).
# QM_PREBUILT_AGENT=PATH packages an agent built elsewhere instead of
# compiling one (see debian/rules).
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(realpath -m "${1:-$src/build-deb}")
mkdir -p "$out"
exec 9>"$out/.lock"
flock 9
work="$out/src"
rm -rf "$work"
mkdir -p "$work/quillmere-agent"

# Tracked and new files, not build trees or caches.
(cd "$src" && git ls-files -z -c -o --exclude-standard) |
  (cd "$src" && xargs -0 cp -P --parents -t "$work/quillmere-agent" 2>/dev/null || true)
[ -x "$work/quillmere-agent/debian/rules" ] || { echo "build-deb: no debian/rules in $src" >&2; exit 1; }

if ! (cd "$work/quillmere-agent" &&
  DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=2 nocheck}" \
    dpkg-buildpackage -b -us -uc --no-pre-clean >"$work/build.log" 2>&1); then
  tail -n 60 "$work/build.log" >&2
  echo "build-deb: dpkg-buildpackage failed (log: $work/build.log)" >&2
  exit 1
fi
debs=("$work"/quillmere-agent_*.deb)
mv -f "${debs[0]}" "$out/"
rm -f "$work"/quillmere-agent_*.buildinfo "$work"/quillmere-agent_*.changes
echo "$out/$(basename "${debs[0]}")"
