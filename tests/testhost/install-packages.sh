#!/usr/bin/env bash
# Installs the Debian 12 packages that the integration test host runs: the
# real services it starts on demand and the tools the tests drive. Package
# scripts must not start daemons on the machine itself, so a policy-rc.d that
# forbids it is in place for the duration when the image has none.
set -euo pipefail

packages=(
  util-linux iproute2 procps psmisc tar sudo strace curl openssl ca-certificates python3
  nginx php8.2-fpm php8.2-cli
  openssh-server openssh-client sshpass
  mariadb-server mariadb-client
  postgresql-15 postgresql-client-15
  pebble certbot
  nodejs python3-uvicorn uvicorn gunicorn
  postfix dovecot-core dovecot-imapd rspamd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

policy=/usr/sbin/policy-rc.d
temporary_policy=false
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 0755 "$policy"
  temporary_policy=true
fi
cleanup() { if $temporary_policy; then rm -f "$policy"; fi; }
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
# The test host writes Postfix's configuration itself.
if ! dpkg-query -W -f='${Status}' postfix 2>/dev/null | grep -q "install ok installed"; then
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
