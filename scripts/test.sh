#!/usr/bin/env bash
# Installs what is needed, builds, and runs the tests: every test in build/,
# then the unit and end-to-end tests again in build-asan/, built by clang with
# AddressSanitizer and UndefinedBehaviorSanitizer, together with a short run
# of each libFuzzer target (scripts/fuzz.sh runs them long).
# Extra arguments go to ctest for the normal build only, e.g. "-L unit" for
# the quick unit run; the sanitizer build is then skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
cd "$root/build"
ctest --output-on-failure -j"$(nproc)" "$@"
if (($# == 0)); then
  cmake -S "$root" -B "$root/build-asan" -G "Unix Makefiles" -DCMAKE_CXX_COMPILER=clang++-19 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=ON -DQM_FUZZ=ON >/dev/null
  cmake --build "$root/build-asan" -j"$(nproc)"
  cd "$root/build-asan"
  ctest --output-on-failure -j"$(nproc)" -L 'unit|e2e|fuzz'
fi
