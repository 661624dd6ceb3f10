#!/usr/bin/env bash
# Downloads (never installs) the Debian packages of the security tools and
# their missing dependencies into a cache directory, for the test host's
# local APT repository. Nothing is fetched when the cache already holds them.
# Usage: fetch-security-debs.sh DIR
set -euo pipefail

dir=${1:?cache directory}
packages=(ufw fail2ban auditd audispd-plugins unattended-upgrades lynis)

if [[ -f $dir/.complete ]]; then exit 0; fi
mkdir -p "$dir/partial"
exec 9>"$dir/.lock"
flock 9
[[ -f $dir/.complete ]] && exit 0
apt-get install --download-only -y -qq --no-install-recommends \
  -o Dir::Cache::archives="$dir" "${packages[@]}" >/dev/null
touch "$dir/.complete"
