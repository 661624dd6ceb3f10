#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (unit and end-to-end).
# Extra arguments go to ctest, e.g. "-L unit" for the quick unit run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
cd "$root/build"
ctest --output-on-failure -j"$(nproc)" "$@"
