"""A local APT repository inside a test host, the host's only package source:
a tiny package "mfdemo" installed at 1.0 with 1.1 published, plus the
security tools' packages downloaded beforehand on the machine
(tests/testhost/fetch-security-debs.sh). apt fails at once instead of
retrying when the repository is gone."""

import os
import subprocess
from pathlib import Path

from testhost import SOURCE_DIR

REPO = "/srv/qm-apt/repo"
DEMO = "mfdemo"
CACHE = Path(os.environ.get("QM_TESTHOST_CACHE") or "/var/cache/quillmere-testhost")
DEBS = CACHE / "security-debs"
FETCH = SOURCE_DIR / "tests/testhost/fetch-security-debs.sh"

# Builds package $1 at 1.0 (installed) and 1.1 (put in the repository).
_BUILD = r"""
set -e
name=$1
work=/srv/qm-apt/build
mkdir -p "$work" /srv/qm-apt/repo
chmod 0755 /srv/qm-apt /srv/qm-apt/repo
for v in 1.0 1.1; do
  root="$work/$name-$v"
  mkdir -p "$root/DEBIAN" "$root/usr/share/$name"
  printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: tests <tests@localhost>\nDescription: demo package\n' "$name" "$v" > "$root/DEBIAN/control"
  echo "$v" > "$root/usr/share/$name/version"
  dpkg-deb --root-owner-group --build "$root" "$work/${name}_${v}_all.deb" >/dev/null
done
dpkg -i "$work/${name}_1.0_all.deb" >/dev/null
cp "$work/${name}_1.1_all.deb" /srv/qm-apt/repo/
"""

_INDEX = r"""
set -e
cd /srv/qm-apt/repo
chmod 0644 ./*.deb
dpkg-scanpackages --multiversion . /dev/null > Packages 2>/dev/null
gzip -9kf Packages
"""

_PUBLISH = r"""
set -e
for f in /etc/apt/sources.list.d/*; do [ -e "$f" ] && mv "$f" /srv/qm-apt/; done
if [ -e /etc/apt/sources.list ]; then mv /etc/apt/sources.list /srv/qm-apt/; fi
echo 'deb [trusted=yes] file:/srv/qm-apt/repo ./' > /etc/apt/sources.list.d/qm-local.list
printf 'Acquire::Retries "0";\nAPT::Update::Error-Mode "any";\n' > /etc/apt/apt.conf.d/99qm-offline
rm -f /var/run/reboot-required
"""


def fetch_security_debs():
    subprocess.run([str(FETCH), str(DEBS)], check=True, timeout=900)


def publish(host):
    """Builds the repository inside host and makes it the only source."""
    fetch_security_debs()
    host.run(["/bin/sh", "-c", _BUILD, "sh", DEMO], check=True)
    for deb in sorted(DEBS.glob("*.deb")):
        host.write_file(f"{REPO}/{deb.name}", deb.read_bytes())
    host.sh(_INDEX, check=True)
    host.sh(_PUBLISH, check=True)
    host.run(["apt-get", "update", "-qq"], check=True)


def publish_demo(host):
    """The repository with the demo package alone (no security tools): what
    a system update needs."""
    host.run(["/bin/sh", "-c", _BUILD, "sh", DEMO], check=True)
    host.sh(_INDEX, check=True)
    host.sh(_PUBLISH, check=True)
    host.run(["apt-get", "update", "-qq"], check=True)


def add_upgrade(host, name):
    """Installs package name at 1.0 and publishes 1.1; the package lists are
    not refreshed (apt-get update is the caller's step)."""
    host.run(["/bin/sh", "-c", _BUILD, "sh", name], check=True)
    host.sh(_INDEX, check=True)


def set_reachable(host, reachable):
    """Moves the repository out of the way (or back)."""
    away = REPO + ".away"
    src, dst = (away, REPO) if reachable else (REPO, away)
    host.run(["mv", "-T", src, dst], check=True)
