#!/usr/bin/env bash
# Downloads (never installs) the Debian packages of the security tools and
# their missing dependencies into a cache directory, for the test host's
# local APT repository. Nothing is fetched when the cache already holds them.
# Usage: fetch-security-debs.sh DIR
set -euo pipefail

dir=${1:?cache directory}
packages=(ufw fail2ban auditd audispd-plugins unattended-upgrades lynis)

# The marker names the list it was fetched for, so a changed list fetches again.
done_for() { [[ -f $dir/.complete && $(cat "$dir/.complete") == "${packages[*]}" ]]; }

done_for && exit 0
mkdir -p "$dir/partial"
exec 9>"$dir/.lock"
flock 9
done_for && exit 0
fetch() {
  apt-get install --download-only -y -qq --no-install-recommends \
    -o Dir::Cache::archives="$dir" "${packages[@]}" >/dev/null
}
# Stale or missing package lists on the machine: refresh once and retry.
fetch || { apt-get update -qq && fetch; }
echo "${packages[*]}" > "$dir/.complete"
