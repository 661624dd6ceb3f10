"""The Debian package on a clean test host: installed with dpkg, configured
through /etc/quillmere/agent.env, started as the quillmere-agent unit, seen
heartbeating by the local control plane; removal stops it and keeps the
settings, purge takes them away."""

import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

from testhost import SOURCE_DIR, TOKEN, TestHost, wait_until

DEB_INSIDE = "/root/quillmere-agent.deb"
ENV_FILE = "/etc/quillmere/agent.env"
UNIT = "quillmere-agent.service"


def build_deb(out_dir):
    """The package of the agent under test (scripts/build-deb.sh with it
    prebuilt); returns the .deb's bytes."""
    binary = os.environ.get("QM_AGENT_BINARY")
    if not binary:
        raise unittest.SkipTest("QM_AGENT_BINARY is not set (run through ctest)")
    done = subprocess.run([str(SOURCE_DIR / "scripts" / "build-deb.sh"), out_dir],
                          env={**os.environ, "QM_PREBUILT_AGENT": binary},
                          capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise AssertionError(f"build-deb.sh failed:\n{done.stdout}\n{done.stderr}")
    return Path(done.stdout.strip().splitlines()[-1]).read_bytes()


class PackageTest(unittest.TestCase):

    def setUp(self):
        out = tempfile.mkdtemp(prefix="qm-deb-")
        self.addCleanup(subprocess.run, ["rm", "-rf", "--", out])
        self.deb = build_deb(out)
        self.host = TestHost().up()
        self.addCleanup(self.host.down)
        # The systemctl stand-in plays systemd; maintainer scripts look for
        # this directory before they ask it to start or stop anything.
        self.host.run(["mkdir", "-p", "/run/systemd/system"], check=True)
        self.host.write_file(DEB_INSIDE, self.deb)

    def sh(self, script):
        return self.host.sh(script, check=True).stdout

    def agent_cmdlines(self):
        """Command lines of running quillmere-agent processes, NUL-separated
        arguments joined with spaces."""
        out = self.sh('for f in /proc/[0-9]*/cmdline; do tr "\\0" " " < "$f" 2>/dev/null; '
                      'echo; done')
        return [line for line in out.splitlines() if "/usr/local/bin/quillmere-agent" in line]

    def active(self):
        return self.host.run(["systemctl", "is-active", UNIT]).stdout.strip()

    def test_install_configure_start_remove_purge(self):
        host = self.host
        self.assertFalse(host.exists("/etc/quillmere"))
        # As on a fresh server: the agent is the only program there.
        host.run(["find", "/usr/local/bin", "-mindepth", "1", "-delete"], check=True)
        installed = host.run(["dpkg", "-i", DEB_INSIDE], check=True)
        self.assertIn("set QUILLMERE_URL and QUILLMERE_AGENT_TOKEN in /etc/quillmere/agent.env",
                      installed.stdout + installed.stderr)
        # Not filled in: neither enabled nor started.
        self.assertNotEqual(host.run(["systemctl", "is-enabled", UNIT]).stdout.strip(), "enabled")
        self.assertNotEqual(self.active(), "active")

        modes = self.sh("stat -c '%a %U %n' /etc/quillmere /etc/quillmere/agent.env "
                        "/usr/local/bin/quillmere-agent /lib/systemd/system/quillmere-agent.service")
        self.assertEqual(modes.split("\n")[:4], [
            "700 root /etc/quillmere", "600 root /etc/quillmere/agent.env",
            "755 root /usr/local/bin/quillmere-agent",
            "644 root /lib/systemd/system/quillmere-agent.service"])
        fields = self.sh("dpkg-query -W -f '${Depends}\\n${Conffiles}\\n' quillmere-agent")
        self.assertRegex(fields, r"libcurl4 \(>= [^)]+\)")
        self.assertRegex(fields, r"libc6 \(>= [^)]+\)")
        self.assertIn(f" {ENV_FILE} ", fields)
        unit = host.read_file("/lib/systemd/system/quillmere-agent.service")
        for line in ("Restart=always", "After=network-online.target",
                     "EnvironmentFile=/etc/quillmere/agent.env",
                     "ExecStart=/usr/local/bin/quillmere-agent"):
            self.assertIn(line + "\n", unit)
        if (SOURCE_DIR / "packaging" / "start-check").exists():
            self.assertIn("ExecStartPre=/usr/lib/quillmere-agent/start-check\n", unit)
            self.assertTrue(host.exists("/usr/lib/quillmere-agent/start-check"))

        # Filled in (cat keeps the file's mode), checked as an operator would.
        url = host._ensure_plane()
        host.write_file(ENV_FILE, host.read_file(ENV_FILE) +
                        f"QUILLMERE_URL={url}\nQUILLMERE_AGENT_TOKEN={TOKEN}\n")
        check = host.run(["quillmere-agent", "-check"])
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertIn(f"url: {url} (from {ENV_FILE})", check.stdout.splitlines())
        self.assertIn(f"token: set (from {ENV_FILE})", check.stdout.splitlines())
        self.assertIn(f"environment file: {ENV_FILE} (mode 0600)", check.stdout.splitlines())
        self.assertNotIn(TOKEN, check.stdout + check.stderr)

        # Installed again (as an upgrade would): the filled-in file stays, and
        # now the postinst enables and starts the unit.
        filled = host.read_file(ENV_FILE)
        host._admin("POST", "/admin/reset")
        host.run(["dpkg", "-i", DEB_INSIDE], check=True)
        self.assertEqual(host.read_file(ENV_FILE), filled)
        self.assertEqual(host.run(["systemctl", "is-enabled", UNIT]).stdout.strip(), "enabled")
        wait_until(self, "a heartbeat from the service",
                   lambda: host._admin("GET", "/admin/heartbeats")["heartbeats"], timeout=120)
        self.assertEqual(self.active(), "active")
        cmdlines = self.agent_cmdlines()
        self.assertTrue(cmdlines, "no running agent found")
        for line in cmdlines:
            self.assertNotIn(TOKEN, line)

        # An administrator's disable outlasts an upgrade.
        host.run(["systemctl", "disable", UNIT], check=True)
        upgraded = host.run(["dpkg", "-i", DEB_INSIDE], check=True)
        self.assertIn("quillmere-agent: the unit is disabled", upgraded.stdout + upgraded.stderr)
        self.assertEqual(host.run(["systemctl", "is-enabled", UNIT]).stdout.strip(), "disabled")
        host.run(["systemctl", "enable", UNIT], check=True)

        host.write_file("/etc/quillmere/virtual_mailboxes", "kept\n")
        host.run(["dpkg", "-r", "quillmere-agent"], check=True)
        self.assertNotEqual(self.active(), "active")
        wait_until(self, "no agent process left", lambda: not self.agent_cmdlines(), timeout=30)
        self.assertFalse(host.exists("/usr/local/bin/quillmere-agent"))
        self.assertTrue(host.exists("/usr/local/bin"))
        self.assertEqual(host.read_file(ENV_FILE), filled)

        host.run(["dpkg", "-P", "quillmere-agent"], check=True)
        self.assertFalse(host.exists(ENV_FILE))
        self.assertFalse(host.exists("/etc/systemd/system/multi-user.target.wants/" + UNIT))
        # What other parts of the system keep there stays.
        self.assertEqual(host.read_file("/etc/quillmere/virtual_mailboxes"), "kept\n")
        host.run(["rm", "/etc/quillmere/virtual_mailboxes"], check=True)
        host.run(["dpkg", "-i", DEB_INSIDE], check=True)
        host.run(["dpkg", "-P", "quillmere-agent"], check=True)
        self.assertFalse(host.exists("/etc/quillmere"))


if __name__ == "__main__":
    unittest.main()
