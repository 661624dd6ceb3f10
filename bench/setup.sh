#!/bin/sh
# Tools the benchmarks compare the agent with, and the ones that time them.
# Benchmarks only: CI does not run them, so scripts/install-deps.sh does not
# install these. The node exporter is run by the benchmark itself on a
# loopback port; the packaged service is stopped and kept from starting.
set -e
export DEBIAN_FRONTEND=noninteractive
if ! dpkg -s prometheus-node-exporter hyperfine time curl openssl >/dev/null 2>&1; then
  # Keep the package's service from starting during the install.
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 0755 /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends prometheus-node-exporter hyperfine time curl openssl >/dev/null
fi
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  systemctl disable --now prometheus-node-exporter.service >/dev/null 2>&1 || true
fi
exit 0
