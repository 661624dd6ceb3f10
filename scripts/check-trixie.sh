#!/usr/bin/env bash
# Builds the agent with Debian 13's toolchain and libraries and runs its unit
# and end-to-end tests there, in a cached Debian 13 root (scripts/debian-root.sh)
# with this tree mounted read-only at /src. The build folder stays in the
# root, so a second run builds only what changed. Extra arguments go to ctest.
#   scripts/check-trixie.sh            # unit and e2e
#   scripts/check-trixie.sh -L unit
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
root=$(bash "$src/scripts/debian-root.sh" trixie "$src/scripts/trixie-build-packages")
args=("$@")
((${#args[@]})) || args=(-L 'unit|e2e')
mkdir -p "$root/src" "$root/build"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# A mount namespace of its own: the mounts end with the run.
exec unshare --mount --propagation private bash -c '
  set -euo pipefail
  root=$1 src=$2; shift 2
  # The root a mount of its own, as / is: tests that unshare their mounts need it.
  mount --bind "$root" "$root"
  mount --bind "$src" "$root/src"
  mount -o remount,bind,ro "$root/src"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/tmp"
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root bash -c "
    set -euo pipefail
    cmake -S /src -B /build -G \"Unix Makefiles\" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build /build -j\$(nproc)
    cd /build && ctest --output-on-failure -j\$(nproc) \"\$@\"
  " bash "$@"
' bash "$root" "$src" "${args[@]}"
