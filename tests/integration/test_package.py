"""The Debian package on a clean test host: installed with dpkg, configured
through /etc/quillmere/agent.env, started as the quillmere-agent unit, seen
heartbeating by the local control plane; removal stops it and keeps the
settings, purge takes them away. lintian accepts it. The agent the unit runs
is the package's copy, which a newer self-updated agent outlives and a newer
package replaces.

dpkg never asks anything: agent.env is the postinst's file, made from the
shipped example only when missing, also after an upgrade from the version
that shipped it as a conffile. The package alone is enough for
system_updates_apply, and its postinst waits for a self-update's lock."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from apt_repo import DEMO, publish_demo
from signed_release import ReleaseKeys, newer_version, publish_release, with_version
from testhost import AGENT_PATH, RELEASES_INSIDE, SOURCE_DIR, TOKEN, TestHost, wait_until

DEB_INSIDE = "/root/quillmere-agent.deb"
NEWER_DEB_INSIDE = "/root/quillmere-agent-newer.deb"
ENV_FILE = "/etc/quillmere/agent.env"
UNIT = "quillmere-agent.service"
PACKAGED_AGENT = "/usr/lib/quillmere-agent/quillmere-agent"
UPDATE_PENDING = "/var/lib/quillmere/agent-update/update-pending"
ENV_EXAMPLE = "/usr/share/quillmere-agent/agent.env.example"
UPDATE_LOCK = "/run/lock/quillmere-agent-update.lock"
SYSTEM_UPDATE_UNIT = "quillmere-system-update.service"
SYSTEM_UPDATE_STATUS = "/var/lib/quillmere/system-updates/status.json"
# The last version that shipped agent.env as a conffile.
CONFFILE_VERSION = "0.3.36"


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


def unattended(host, argv):
    """dpkg as an unattended upgrade runs it: no terminal, nothing on
    standard input, so that any question fails the run."""
    return host.run(["setsid", "--wait", "/bin/sh", "-c", '"$@" </dev/null', "sh"] + argv)


def repack(deb, out_dir, version, agent=None, files=None, conffiles=()):
    """The package `deb` as version `version` holding `agent` and `files`
    (path: bytes, mode 0600 when listed in `conffiles`): what a later, or
    earlier, build of the package would be."""
    tree = Path(out_dir) / f"tree-{version}"
    shutil.rmtree(tree, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-R", str(deb), str(tree)], check=True, timeout=60)
    if agent is not None:
        (tree / PACKAGED_AGENT.lstrip("/")).write_bytes(agent)
    for path, data in (files or {}).items():
        target = tree / path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        target.chmod(0o600 if path in conffiles else 0o644)
    if conffiles:
        (tree / "DEBIAN" / "conffiles").write_text("".join(f"{c}\n" for c in conffiles))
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
        fields = self.sh("dpkg-query -W -f '${Depends}\\n' quillmere-agent")
        self.assertRegex(fields, r"libcurl4 \(>= [^)]+\)")
        self.assertRegex(fields, r"libc6 \(>= [^)]+\)")
        # Nothing for dpkg to ask about at an upgrade.
        self.assertEqual(self.conffiles(), "")
        self.assertEqual(host.read_file(ENV_FILE), host.read_file(ENV_EXAMPLE))
        # The manual names this version and the start check's true window.
        self.assertIn(f"quillmere-agent {self.version}", manual)
        self.assertIn("within 600 seconds", " ".join(manual.split()))
        self.assertNotIn("120 seconds", " ".join(manual.split()))
        unit = host.read_file("/lib/systemd/system/quillmere-agent.service")
        for line in ("Restart=always", "After=network-online.target",
                     "EnvironmentFile=/etc/quillmere/agent.env",
                     "ExecStart=/usr/local/bin/quillmere-agent",
                     "ExecStopPost=/usr/lib/quillmere-agent/start-check stopped",
                     "RestartPreventExitStatus=1", "TimeoutStopSec=100s", "OOMPolicy=continue",
                     "ProtectKernelLogs=yes", "LockPersonality=yes", "RestrictRealtime=yes",
                     "SystemCallArchitectures=native", "ProtectHostname=yes",
                     "ProtectControlGroups=yes"):
            self.assertIn(line + "\n", unit)
        # What the agent's work needs stays open.
        for directive in ("ProtectSystem=", "ProtectHome=", "PrivateTmp=", "NoNewPrivileges=",
                          "PrivateDevices=", "RestrictNamespaces=", "MemoryDenyWriteExecute=",
                          "ProtectKernelTunables=", "ProtectKernelModules=", "ProtectClock="):
            self.assertNotRegex(unit, rf"(?m)^{directive}")
        self.verify_units()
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
                         ["uses-dpkg-database-directly"])

    def conffiles(self):
        return self.sh("dpkg-query -W -f '${Conffiles}' quillmere-agent").strip()

    def verify_units(self):
        """systemd-analyze verify accepts the installed units (the manual
        page look-up aside, which needs a running systemd's man path)."""
        if not self.host.exists("/usr/bin/systemd-analyze"):
            return
        for unit in (UNIT, SYSTEM_UPDATE_UNIT):
            done = self.host.run(["systemd-analyze", "verify", f"/lib/systemd/system/{unit}"])
            problems = [line for line in (done.stdout + done.stderr).splitlines()
                        if line.strip() and "man quillmere-agent(8)" not in line]
            self.assertEqual(problems, [], unit)

    def test_prewritten_settings_are_kept_and_started(self):
        host = self.host
        url = host._ensure_plane()
        settings = f"# mine\nQUILLMERE_URL={url}\nQUILLMERE_AGENT_TOKEN={TOKEN}\n"
        host.run(["install", "-d", "-m", "0700", "/etc/quillmere"], check=True)
        host.write_file(ENV_FILE, settings, mode=0o600)

        installed = unattended(host, ["dpkg", "-i", DEB_INSIDE])
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertEqual(host.read_file(ENV_FILE), settings)
        self.assertEqual(self.sh(f"stat -c '%a %U' {ENV_FILE}").strip(), "600 root")
        wait_until(self, "a heartbeat from the service",
                   lambda: host._admin("GET", "/admin/heartbeats")["heartbeats"], timeout=120)

        # A later package whose example reads otherwise asks nothing and
        # leaves the operator's file alone.
        example = host.read_bytes(ENV_EXAMPLE) + b"# a setting of a later version\n"
        later = repack(self.deb_path, self.out, newer_version(self.version),
                       files={ENV_EXAMPLE: example})
        host.write_file(NEWER_DEB_INSIDE, later.read_bytes())
        upgraded = unattended(host, ["dpkg", "-i", NEWER_DEB_INSIDE])
        self.assertEqual(upgraded.returncode, 0, upgraded.stdout + upgraded.stderr)
        self.assertEqual(host.read_bytes(ENV_EXAMPLE), example)
        self.assertEqual(host.read_file(ENV_FILE), settings)

        host.run(["dpkg", "-P", "quillmere-agent"], check=True)
        self.assertFalse(host.exists(ENV_FILE))

    def test_upgrade_from_the_conffile_version_asks_nothing(self):
        host = self.host
        tree = Path(self.out) / "example"
        subprocess.run(["dpkg-deb", "-x", str(self.deb_path), str(tree)], check=True, timeout=60)
        example = (tree / ENV_EXAMPLE.lstrip("/")).read_bytes()
        # The old package's template, which the new example no longer matches.
        old_template = b"".join(line for line in example.splitlines(keepends=True)
                                if b"SELF_UPDATE" not in line)
        self.assertNotEqual(old_template, example)
        previous = repack(self.deb_path, self.out, CONFFILE_VERSION,
                          files={ENV_FILE: old_template}, conffiles=[ENV_FILE])
        host.write_file("/root/previous.deb", previous.read_bytes())
        host.run(["dpkg", "-i", "/root/previous.deb"], check=True)
        self.assertIn(ENV_FILE, self.conffiles())
        settings = old_template.decode() + "QUILLMERE_URL=https://cp.invalid\nQUILLMERE_AGENT_TOKEN=edited\n"
        host.write_file(ENV_FILE, settings, mode=0o600)

        cases = [
            # (title, what comes before the upgrade)
            ("edited", None),
            # Removed but not purged: dpkg still knows the conffile.
            ("removed, then installed again", ["dpkg", "-r", "quillmere-agent"]),
        ]
        for title, before in cases:
            with self.subTest(title):
                if title != cases[0][0]:
                    host.run(["dpkg", "-P", "quillmere-agent"], check=True)
                    host.run(["dpkg", "-i", "/root/previous.deb"], check=True)
                    host.write_file(ENV_FILE, settings, mode=0o600)
                if before:
                    host.run(before, check=True)
                    self.assertEqual(host.read_file(ENV_FILE), settings)
                upgraded = unattended(host, ["dpkg", "-i", DEB_INSIDE])
                self.assertEqual(upgraded.returncode, 0, upgraded.stdout + upgraded.stderr)
                self.assertEqual(host.read_file(ENV_FILE), settings)
                self.assertEqual(self.sh(f"stat -c '%a %U' {ENV_FILE}").strip(), "600 root")
                for leftover in (".dpkg-bak", ".dpkg-old", ".dpkg-dist", ".dpkg-new",
                                 ".quillmere-kept"):
                    self.assertFalse(host.exists(ENV_FILE + leftover), leftover)
                # dpkg has forgotten the old conffile: nothing to ask about later.
                self.assertEqual(self.conffiles(), "")

        host.run(["dpkg", "-P", "quillmere-agent"], check=True)
        self.assertFalse(host.exists(ENV_FILE))

    def test_system_updates_apply_on_a_package_only_install(self):
        host = self.host
        publish_demo(host)
        self.assertEqual(self.demo_version(), "1.0")
        host.run(["dpkg", "-i", DEB_INSIDE], check=True)
        self.assertFalse(host.exists("/etc/systemd/system/" + SYSTEM_UPDATE_UNIT))
        # The agent the package put in place runs the capability.
        host._agent_copied = True
        check = host.run(["quillmere-agent", "-check"])
        self.assertIn(f"system updates: {SYSTEM_UPDATE_UNIT} installed "
                      f"(/lib/systemd/system/{SYSTEM_UPDATE_UNIT})", check.stdout.splitlines())

        result = host.capability("system_updates_apply", {})
        self.assertEqual((result["exitCode"], result["stderr"]), (0, ""), result)
        report, pending, reboot = result["stdout"].rsplit("\n", 2)
        self.assertEqual((pending, reboot), ("pending_updates=0", "reboot_required=false"))
        status = json.loads(report)
        self.assertEqual({k: status[k] for k in ("result", "packageManager", "exitCode",
                                                  "rebootRequired")},
                         {"result": "ok", "packageManager": "apt-get", "exitCode": 0,
                          "rebootRequired": False})
        self.assertEqual(json.loads(host.read_file(SYSTEM_UPDATE_STATUS)), status)
        self.assertEqual(self.demo_version(), "1.1")

        # Without the unit the capability refuses, and -check says so.
        host.run(["dpkg", "-P", "quillmere-agent"], check=True)
        host.run(["dpkg", "-i", DEB_INSIDE], check=True)
        host.run(["rm", f"/lib/systemd/system/{SYSTEM_UPDATE_UNIT}"], check=True)
        host.run(["systemctl", "daemon-reload"], check=True)
        check = host.run(["quillmere-agent", "-check"])
        self.assertIn(f"system updates: {SYSTEM_UPDATE_UNIT} not installed; "
                      "system_updates_apply will refuse", check.stdout.splitlines())
        refused = host.capability("system_updates_apply", {})
        self.assertEqual((refused["exitCode"], refused["stderr"]),
                         (1, f"{SYSTEM_UPDATE_UNIT} is not installed; "
                             "rerun the latest quillMere installer"))

    def demo_version(self):
        return self.host.run(["dpkg-query", "-W", "-f=${Version}", DEMO], check=True).stdout

    def test_postinst_waits_for_a_self_updates_lock(self):
        host = self.host
        host.run(["find", "/usr/local/bin", "-mindepth", "1", "-delete"], check=True)
        # A self-update in progress holds the lock until told to stop.
        host.run(["touch", "/tmp/hold-update-lock"], check=True)
        holder = host.spawn(["flock", UPDATE_LOCK, "/bin/sh", "-c",
                             "touch /tmp/update-lock-held; "
                             "while [ -e /tmp/hold-update-lock ]; do sleep 0.05; done"])
        wait_until(self, "the lock held", lambda: host.exists("/tmp/update-lock-held"))
        installing = host.spawn(["dpkg", "-i", DEB_INSIDE])

        def waiting():
            out = self.sh("ps -eo args")
            return any(line.startswith("flock -w 900 9") for line in out.splitlines())
        wait_until(self, "the postinst waiting for the lock", waiting, timeout=120)
        # Nothing replaced while the self-update holds the lock.
        self.assertFalse(host.exists(AGENT_PATH))
        self.assertIsNone(installing.poll())

        host.run(["rm", "/tmp/hold-update-lock"], check=True)
        self.assertEqual(holder.wait(timeout=60), 0)
        self.assertEqual(installing.wait(timeout=300), 0)
        self.assertEqual(host.read_bytes(AGENT_PATH), host.read_bytes(PACKAGED_AGENT))
        self.assertEqual(self.sh(f"stat -c '%U' {UPDATE_LOCK}").strip(), "root")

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
