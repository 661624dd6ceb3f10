#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build the agent and run its tests.
# With --build-only, only what builds the agent and runs scripts/demo.sh, not
# the services of the integration test host.
set -euo pipefail
build_only=false
[[ ${1:-} == --build-only ]] && build_only=true

packages=(
  g++ cmake make pkg-config
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libre2-dev zlib1g-dev libarchive-dev
  libgtest-dev libgmock-dev
  python3 openssl util-linux procps ca-certificates
)
# The sanitizer build and the package's tools.
$build_only || packages+=(clang-19 libclang-rt-19-dev debhelper dpkg-dev fakeroot lintian man-db)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

$build_only && exit 0
# What the integration test host runs (real services, tools of the tests).
bash "$(dirname "${BASH_SOURCE[0]}")/../tests/testhost/install-packages.sh"
