"""The Debian package on a clean test host: installed with dpkg, configured
through /etc/quillmere/agent.env, started as the quillmere-agent unit, seen
heartbeating by the local control plane; removal stops it and keeps the
settings, purge takes them away. lintian accepts it. The agent the unit runs
is the package's copy, which a newer self-updated agent outlives and a newer
package replaces."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from signed_release import ReleaseKeys, newer_version, publish_release, with_version
from testhost import AGENT_PATH, RELEASES_INSIDE, SOURCE_DIR, TOKEN, TestHost, wait_until

DEB_INSIDE = "/root/quillmere-agent.deb"
NEWER_DEB_INSIDE = "/root/quillmere-agent-newer.deb"
ENV_FILE = "/etc/quillmere/agent.env"
UNIT = "quillmere-agent.service"
PACKAGED_AGENT = "/usr/lib/quillmere-agent/quillmere-agent"
UPDATE_PENDING = "/var/lib/quillmere/agent-update/update-pending"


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
    return Path(done.stdout.strip().splitlines()[-1])


def repack(deb, out_dir, version, agent):
    """The package `deb` as version `version` holding `agent`: what a later
    build of the package would be."""
    tree = Path(out_dir) / f"tree-{version}"
    subprocess.run(["dpkg-deb", "-R", str(deb), str(tree)], check=True, timeout=60)
    (tree / PACKAGED_AGENT.lstrip("/")).write_bytes(agent)
    control = tree / "DEBIAN" / "control"
    control.write_text(re.sub(r"(?m)^Version: .*$", f"Version: {version}", control.read_text()))
    sums = subprocess.run(["find", ".", "-path", "./DEBIAN", "-prune", "-o", "-type", "f",
                           "-printf", "%P\\0"], cwd=tree, check=True, capture_output=True)
    md5 = subprocess.run(["xargs", "-0", "md5sum", "--"], cwd=tree, input=sums.stdout,
                         check=True, capture_output=True)
    (tree / "DEBIAN" / "md5sums").write_bytes(md5.stdout)
    out = Path(out_dir) / f"quillmere-agent_{version}_amd64.deb"
    subprocess.run(["dpkg-deb", "-Zgzip", "--root-owner-group", "-b", str(tree), str(out)],
                   check=True, capture_output=True, timeout=120)
    return out


def deb_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", str(deb), field], check=True, capture_output=True,
                          text=True).stdout.strip()


class PackageTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="qm-deb-")
        try:
            cls.deb_path = build_deb(cls.out)
            cls.deb = cls.deb_path.read_bytes()
            cls.version = deb_field(cls.deb_path, "Version")
            cls.host = TestHost().up()
        except BaseException:
            shutil.rmtree(cls.out, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.host.down()
        shutil.rmtree(cls.out, ignore_errors=True)

    def setUp(self):
        host = self.host
        # Each case starts without the package, as on a fresh server.
        host.run(["dpkg", "-P", "quillmere-agent"])
        host.run(["rm", "-rf", "/etc/quillmere", "/var/lib/quillmere", RELEASES_INSIDE])
        # The systemctl stand-in plays systemd; maintainer scripts look for
        # this directory before they ask it to start or stop anything.
        host.run(["mkdir", "-p", "/run/systemd/system"], check=True)
        # A server starts what its packages start; an image's policy-rc.d
        # that forbids it (Docker's answers 101) would keep the unit down.
        host.run(["rm", "-f", "/usr/sbin/policy-rc.d"], check=True)
        host.write_file(DEB_INSIDE, self.deb)
        host._admin("POST", "/admin/reset")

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
                        f"{AGENT_PATH} {PACKAGED_AGENT} /lib/systemd/system/quillmere-agent.service")
        self.assertEqual(modes.split("\n")[:5], [
            "700 root /etc/quillmere", "600 root /etc/quillmere/agent.env",
            f"755 root {AGENT_PATH}", f"755 root {PACKAGED_AGENT}",
            "644 root /lib/systemd/system/quillmere-agent.service"])
        # The unit's agent is the package's copy, outside dpkg's files.
        self.assertEqual(host.read_bytes(AGENT_PATH), host.read_bytes(PACKAGED_AGENT))
        self.assertEqual(self.sh(f"dpkg -S {AGENT_PATH} 2>&1 || true").strip(),
                         f"dpkg-query: no path found matching pattern {AGENT_PATH}")
        self.assertEqual(host.run(["quillmere-agent", "--version"], check=True).stdout,
                         f"quillmere-agent {self.version}\n")
        manual = host.run(["man", "-P", "cat", "quillmere-agent"], check=True,
                          env={"MANWIDTH": "80", "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}).stdout
        for text in ("quillmere-agent - server agent", "-list-capabilities", "-check", "-version",
                     "QUILLMERE_AGENT_TOKEN", "/etc/quillmere/agent.env", "EXIT STATUS",
                     "EXAMPLES"):
            self.assertIn(text, manual)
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
        self.assertEqual(self.changed_files(), [])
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

    def test_lintian_accepts_the_package(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed (scripts/install-deps.sh installs it)")
        done = subprocess.run(["lintian", "--fail-on", "error,warning", str(self.deb_path)],
                              capture_output=True, text=True, timeout=600)
        self.assertEqual([line for line in done.stdout.splitlines() if re.match(r"^[EW]: ", line)],
                         [], done.stdout + done.stderr)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # Overridden only where the package means it.
        overrides = (SOURCE_DIR / "debian" / "quillmere-agent.lintian-overrides").read_text()
        self.assertEqual(sorted(re.findall(r"(?m)^quillmere-agent: (\S+)", overrides)),
                         ["non-standard-dir-perm", "non-standard-file-perm",
                          "uses-dpkg-database-directly"])

    def configured_service(self, url):
        """Installs the package, fills in agent.env and installs it again,
        which enables and starts the unit; returns the dpkg output."""
        host = self.host
        host.run(["dpkg", "-i", DEB_INSIDE], check=True)
        host.write_file(ENV_FILE, host.read_file(ENV_FILE) +
                        f"QUILLMERE_URL={url}\nQUILLMERE_AGENT_TOKEN={TOKEN}\n")
        return host.run(["dpkg", "-i", DEB_INSIDE], check=True)

    def changed_files(self):
        """What dpkg --verify finds changed, conffiles (agent.env, filled
        in) left aside."""
        done = self.host.run(["dpkg", "--verify", "quillmere-agent"])
        return [line for line in done.stdout.splitlines() if line.split()[1:2] != ["c"]]

    def main_pid(self):
        return self.sh(f"systemctl show -p MainPID --value {UNIT}").strip()

    def running_version(self, after_pid):
        """The version in the heartbeats of the unit's agent once it runs as
        a process other than after_pid."""
        def started():
            pid = self.main_pid()
            return pid if pid not in ("", "0", after_pid) else None
        pid = wait_until(self, "the unit's agent restarted", started, timeout=120)
        since = time.time()

        def beats():
            return [b for b in self.host._admin("GET", "/admin/heartbeats")["heartbeats"]
                    if b["time"] > since]
        latest = wait_until(self, "a heartbeat of the restarted agent", beats, timeout=120)
        self.assertEqual(self.main_pid(), pid, "the agent restarted again")
        return latest[-1]["json"]["agentVersion"]

    def test_self_updated_agent_outlives_an_older_package_until_a_newer_one(self):
        host = self.host
        url = host._ensure_plane()
        self.configured_service(url)
        wait_until(self, "a heartbeat from the service",
                   lambda: host._admin("GET", "/admin/heartbeats")["heartbeats"], timeout=120)
        packaged = host.read_bytes(PACKAGED_AGENT)
        self.assertEqual(host.read_bytes(AGENT_PATH), packaged)

        # A self-update to a newer signed release, through the running unit.
        updated_version = newer_version(self.version)
        release = with_version(packaged, self.version, updated_version)
        keys = ReleaseKeys()
        self.addCleanup(keys.remove)
        publish_release(host, RELEASES_INSIDE, keys, release, updated_version)
        before = self.main_pid()
        task = host._admin("POST", "/admin/tasks", {"intentName": "self-update",
                                                    "commands": ["quillmere-agent self-update"]})
        self.assertEqual(self.running_version(before), updated_version)
        done = [t for t in host._admin("GET", "/admin/tasks")["tasks"]
                if t["id"] == task["task"]["id"]][0]
        self.assertEqual(done["results"][0]["exitCode"], 0, done)
        wait_until(self, "the new agent to confirm itself",
                   lambda: not host.exists(UPDATE_PENDING), timeout=60)

        # The older package again: its agent does not replace the newer one,
        # and dpkg finds none of its own files changed.
        before = self.main_pid()
        reinstalled = host.run(["dpkg", "-i", DEB_INSIDE], check=True)
        self.assertIn(f"keeping {AGENT_PATH} {updated_version} (the package has {self.version})",
                      reinstalled.stdout)
        self.assertEqual(host.read_bytes(AGENT_PATH), release)
        self.assertEqual(host.read_bytes(PACKAGED_AGENT), packaged)
        self.assertEqual(self.running_version(before), updated_version)
        self.assertEqual(self.changed_files(), [])

        # A newer package: its agent wins.
        newer_version_text = newer_version(self.version, 2)
        newer_agent = with_version(packaged, self.version, newer_version_text)
        newer_deb = repack(self.deb_path, self.out, newer_version_text, newer_agent)
        host.write_file(NEWER_DEB_INSIDE, newer_deb.read_bytes())
        before = self.main_pid()
        host.run(["dpkg", "-i", NEWER_DEB_INSIDE], check=True)
        self.assertEqual(host.read_bytes(AGENT_PATH), newer_agent)
        self.assertEqual(host.run([AGENT_PATH, "-version"], check=True).stdout,
                         f"quillmere-agent {newer_version_text}\n")
        self.assertEqual(self.running_version(before), newer_version_text)

        # Purge leaves no agent behind, nor the self-update's files.
        host.run(["dpkg", "-P", "quillmere-agent"], check=True)
        wait_until(self, "no agent process left", lambda: not self.agent_cmdlines(), timeout=30)
        for leftover in (AGENT_PATH, AGENT_PATH + ".previous", AGENT_PATH + ".new",
                         PACKAGED_AGENT, "/var/lib/quillmere"):
            self.assertFalse(host.exists(leftover), leftover)
        self.assertTrue(host.exists("/usr/local/bin"))


if __name__ == "__main__":
    unittest.main()
