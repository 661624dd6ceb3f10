#!/usr/bin/env bash
# Makes (or reuses) a Debian root of the given suite holding the packages
# listed in a file (one per line, "#" comments), and prints its path.
# Roots are cached under /var/cache/quillmere-roots by suite and package
# list, so a changed list makes a new root and an unchanged one is reused.
#   scripts/debian-root.sh trixie tests/testhost/trixie-packages
set -euo pipefail
suite=$1
list=$2
mirror=${QM_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=${QM_ROOT_CACHE:-/var/cache/quillmere-roots}
command -v mmdebstrap >/dev/null || apt-get install -y -q mmdebstrap >&2
packages=$(sed -e 's/#.*//' "$list" | tr -s ' \t\n' '\n' | sed '/^$/d' | sort -u | paste -sd, -)
key=$(printf '%s\n%s\n%s\n' "$suite" "$mirror" "$packages" | sha256sum | cut -c1-16)
root="$cache/$suite-$key"
if [[ ! -f "$root/.complete" ]]; then
  mkdir -p "$cache"
  rm -rf "$root.tmp"
  mmdebstrap --variant=apt --include="$packages" "$suite" "$root.tmp" "$mirror" >&2
  touch "$root.tmp/.complete"
  rm -rf "$root"
  mv "$root.tmp" "$root"
fi
echo "$root"
