"""A self-update whose program cannot start comes back: the agent runs as the
quillmere-agent unit (start check before every start, Restart=always,
Type=notify with a watchdog) in the test host, installs a signed release that
exits at once, or hangs, or whose loop is stopped, and the start check puts
the previous program back after the new one failed several times.

The start check (packaging/start-check) is also driven directly, with
prepared markers, for its counting rules.
"""

import hashlib
import json
import os
import re
import select
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from signed_release import ReleaseKeys, newer_version, publish_release
from testhost import AGENT_PATH, DEVPLANE_INSIDE, SOURCE_DIR, TOKEN, HostTestCase, wait_until

UNIT = "quillmere-agent.service"
UNIT_FILE = "/etc/systemd/system/" + UNIT
PACKAGED_UNIT = SOURCE_DIR / "packaging" / "quillmere-agent.service"
START_CHECK = "/usr/lib/quillmere-agent/start-check"
PREVIOUS = AGENT_PATH + ".previous"
STATE_DIR = "/var/lib/quillmere/agent-update"
MARKER = STATE_DIR + "/update-pending"
FAILED = STATE_DIR + "/update-failed"
ENV_FILE = "/etc/quillmere/agent.env"
RELEASES = "/srv/releases"
VERSION = "9.9.9"
# The build takes the agent's version from the package's changelog.
AGENT_VERSION = re.match(r"quillmere-agent \(([^)]+)\)",
                         (SOURCE_DIR / "debian" / "changelog").read_text()).group(1)
# A working release under the next version text.
NEXT_VERSION = newer_version(AGENT_VERSION)

def broken(status):
    """A release that cannot start: it ends at once with this status."""
    return f"#!/bin/sh\necho 'quillmere-agent 9.9.9: cannot start' >&2\nexit {status}\n".encode()

# Says it is ready, as the agent does once its configuration is read, and
# then never gets to its first heartbeat.
HANGING = b"""#!/usr/bin/python3
import os, socket, sys, time
print("quillmere-agent 9.9.9: ready, then stuck", file=sys.stderr, flush=True)
name = os.environ["NOTIFY_SOCKET"]
address = "\\0" + name[1:] if name.startswith("@") else name
socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b"READY=1", address)
time.sleep(3600)
"""


def restored_line(version=VERSION):
    return f"heartbeat sent; self-update to {version} failed to start, previous version restored"


# Short, so that a hang costs seconds here; the packaged unit's is longer.
WATCHDOG_SEC = 5
WATCHDOG_FIRED = "Watchdog timeout"

# Used when the packaged unit is not there: the same start check and restart
# lines, a short pause between restarts.
OWN_UNIT = f"""[Unit]
Description=quillMere agent

[Service]
Type=notify
WatchdogSec=120
EnvironmentFile={ENV_FILE}
ExecStartPre={START_CHECK}
ExecStart={AGENT_PATH}
Restart=always
RestartSec=1

[Install]
WantedBy=multi-user.target
"""


class UpdateRollback(HostTestCase):

    @classmethod
    def setUpClass(cls):
        binary = os.environ.get("QM_AGENT_BINARY")
        if not binary:
            raise unittest.SkipTest("QM_AGENT_BINARY is not set (run through ctest)")
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("the openssl command is not installed")
        cls.agent = Path(binary).read_bytes()
        cls.keys = Path(tempfile.mkdtemp(prefix="qm-rollback-keys-"))
        cls.signer = ReleaseKeys(cls.keys)
        super().setUpClass()
        cls.host.write_file(START_CHECK, (SOURCE_DIR / "packaging" / "start-check").read_bytes(),
                            mode=0o755)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def setUp(self):
        self.since = time.time()
        self.host.run(["systemctl", "stop", UNIT])
        self.host.run(["rm", "-rf", STATE_DIR, PREVIOUS])
        self.host.write_file(AGENT_PATH, self.agent, mode=0o755)

    # -- helpers ---------------------------------------------------------

    def start_plane(self):
        """A control plane inside the host serving the releases directory;
        returns its URL."""
        proc = self.host.spawn(["/usr/bin/python3", DEVPLANE_INSIDE, "serve", "--listen",
                                "127.0.0.1:0", "--token", TOKEN, "--releases-dir", RELEASES],
                               text=False)
        line = b""
        deadline = time.monotonic() + 60
        while b"\n" not in line and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], deadline - time.monotonic())
            chunk = os.read(proc.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                break
            line += chunk
        match = re.match(rb"devplane listening on (http://\S+)", line)
        self.assertIsNotNone(match, f"the control plane did not start: {line!r}")
        return match.group(1).decode()

    def admin(self, url, method, path, value=None):
        status, _, body = self.host.http(url + path, method=method,
                                         data=None if value is None else json.dumps(value),
                                         headers={"Content-Type": "application/json"})
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def publish_release(self, binary, version=VERSION):
        publish_release(self.host, RELEASES, self.signer, binary, version)

    def update_through_the_unit(self, binary, version, url=None):
        """Publishes a release, queues a self-update, starts the unit and
        waits for the update's result; returns (plane URL, finished task)."""
        url = url or self.start_plane()
        self.publish_release(binary, version)
        self.install_unit(url)
        task = self.admin(url, "POST", "/admin/tasks",
                          {"intentName": "self-update",
                           "commands": ["quillmere-agent self-update"]})["task"]

        self.host.run(["systemctl", "start", UNIT], check=True)

        def finished():
            tasks = self.admin(url, "GET", "/admin/tasks")["tasks"]
            found = [t for t in tasks if t["id"] == task["id"] and t["status"] == "finished"]
            return found[0] if found else None
        done = wait_until(self, "the self-update result", finished, timeout=120)
        result = done["results"][0]
        self.assertEqual((result["exitCode"], result["stdout"]),
                         (0, f"quillmere-agent updated from {AGENT_VERSION} to {version}; "
                             "systemd restart will pick up the new binary"), result)
        return url, done

    def heartbeats_after(self, url, stamp):
        return [b for b in self.admin(url, "GET", "/admin/heartbeats")["heartbeats"]
                if b["time"] > stamp]

    def install_unit(self, plane_url):
        """The packaged unit when there is one (its environment file gets the
        URL and token), else a unit of this test's own."""
        env_file = ENV_FILE
        if PACKAGED_UNIT.exists():
            text = PACKAGED_UNIT.read_text()
            self.assertIn(f"ExecStartPre={START_CHECK}", text)
            self.assertRegex(text, r"(?m)^Restart=always$")
            self.assertRegex(text, r"(?m)^Type=notify$")
            files = re.findall(r"(?m)^EnvironmentFile=-?(\S+)$", text)
            self.assertTrue(files, "the packaged unit names no EnvironmentFile")
            env_file = files[0]
        else:
            text = OWN_UNIT
        text, watchdogs = re.subn(r"(?m)^WatchdogSec=.*$", f"WatchdogSec={WATCHDOG_SEC}", text)
        self.assertEqual(watchdogs, 1, "the unit sets no WatchdogSec")
        self.host.write_file(UNIT_FILE, text)
        self.host.write_file(env_file, f"QUILLMERE_URL={plane_url}\n"
                                       f"QUILLMERE_AGENT_TOKEN={TOKEN}\n", mode=0o600)
        self.host.run(["systemctl", "daemon-reload"], check=True)

    def journal(self, priority=None):
        """The unit's journal since this test began, down to a priority."""
        return self.host.run(["journalctl", "-u", UNIT, "-o", "cat", "-n", "all",
                              "--since", f"@{self.since}"]
                             + (["-p", priority] if priority else [])).stdout

    def assert_rolled_back(self, url, done, version=VERSION):
        """The previous program is back in place, active and heartbeating, and
        said so once; the journal's errors name the rollback and routine
        lines stay below warnings."""
        restored = restored_line(version)
        wait_until(self, "the start check to restore the previous binary",
                   lambda: "previous binary restored" in self.journal(), timeout=240)
        wait_until(self, "the restored agent's report", lambda: restored in self.journal(),
                   timeout=120)
        self.assertEqual(self.journal().count(restored), 1, self.journal())
        self.assertEqual(self.host.read_bytes(AGENT_PATH), self.agent)
        self.assertFalse(self.host.exists(PREVIOUS))
        self.assertFalse(self.host.exists(MARKER))
        self.assertFalse(self.host.exists(FAILED))
        self.assertEqual(self.host.run(["systemctl", "is-active", UNIT]).stdout.strip(), "active")
        later = self.heartbeats_after(url, done["finishedAt"])
        self.assertTrue(later, "no heartbeat after the update")
        self.assertEqual({b["json"]["agentVersion"] for b in later}, {AGENT_VERSION})

        errors = self.journal("err").splitlines()
        self.assertIn(restored, errors)
        self.assertTrue([e for e in errors if e.startswith("quillmere-agent start check: ")
                         and e.endswith("previous binary restored")], errors)
        warnings = self.journal("warning")
        self.assertNotIn(f"quillMere agent {AGENT_VERSION} polling", warnings)
        self.assertNotIn("claimed task", warnings)
        # Under the journal the agent's lines carry no time of their own.
        self.assertIn(f"quillMere agent {AGENT_VERSION} polling {url}", self.journal().splitlines())

    # -- cases -----------------------------------------------------------

    def test_release_that_cannot_start_is_rolled_back(self):
        cases = [
            # (exit status, runs of the broken program at least, the start check's line)
            # Restarted until the start check gives up on it.
            (3, 3, "failed to start 3 times within 600 s"),
            # Status 1 is never restarted (RestartPreventExitStatus=1): the
            # check after its end puts the previous program back at once.
            (1, 1, "ended with status 1 before its first heartbeat"),
        ]
        for status, runs, line in cases:
            with self.subTest(status=status):
                if status != cases[0][0]:
                    self.setUp()
                url, done = self.update_through_the_unit(broken(status), VERSION)

                self.assert_rolled_back(url, done)
                journal = self.journal()
                self.assertGreaterEqual(journal.count("quillmere-agent 9.9.9: cannot start"), runs,
                                        journal)
                self.assertIn(f"quillmere-agent start check: self-update to {VERSION} {line}; "
                              "previous binary restored", journal)

    def test_release_that_hangs_before_its_first_heartbeat_is_rolled_back(self):
        url, done = self.update_through_the_unit(HANGING, VERSION)

        # Ready, then silent: the watchdog ends each start until the start
        # check gives up on the release.
        self.assert_rolled_back(url, done)
        journal = self.journal()
        self.assertGreaterEqual(journal.count("quillmere-agent 9.9.9: ready, then stuck"), 3, journal)
        self.assertGreaterEqual(journal.count(WATCHDOG_FIRED), 3, journal)
        self.assertIn(f"quillmere-agent start check: self-update to {VERSION} failed to start "
                      "3 times within 600 s; previous binary restored", journal)

    def test_release_whose_loop_stops_is_rolled_back(self):
        # A working release that cannot confirm itself (the control plane
        # refuses heartbeats for now) and whose loop then stops, as a
        # deadlock would: SIGSTOP on each of its starts.
        release = self.stripped_release()
        url = self.start_plane()
        self.admin(url, "POST", "/admin/script",
                   {"method": "POST", "path": "/api/agent/heartbeat", "status": 503,
                    "body": "maintenance", "times": 100000})
        done = self.update_through_the_unit(release.read_bytes(), NEXT_VERSION, url=url)[1]
        release_sum = hashlib.sha256(release.read_bytes()).hexdigest()

        stopped = set()

        def stop_release_or_see_restore():
            if "previous binary restored" in self.journal():
                return True
            shown = self.host.run(["systemctl", "show", "-p", "MainPID", "-p", "ActiveState",
                                   "--value", UNIT]).stdout.split()
            # Stopped once ready, when its watchdog is watching.
            if len(shown) != 2 or shown[1] != "active" or shown[0] == "0" or shown[0] in stopped:
                return False
            pid = shown[0]
            running = self.host.run(["sha256sum", f"/proc/{pid}/exe"]).stdout.split()
            if running and running[0] == release_sum:
                self.host.run(["kill", "-STOP", pid], check=True)
                stopped.add(pid)
            return False
        wait_until(self, "the release to be stopped until the start check restores the previous",
                   stop_release_or_see_restore, timeout=240)
        self.admin(url, "DELETE", "/admin/script")

        self.assert_rolled_back(url, done, NEXT_VERSION)
        self.assertGreaterEqual(len(stopped), 3, stopped)
        self.assertGreaterEqual(self.journal().count(WATCHDOG_FIRED), 3, self.journal())

    def stripped_release(self):
        """The same program, to be published under another version text.
        Without debug information it fits the download limit."""
        if shutil.which("strip") is None:
            self.skipTest("the strip command is not installed")
        release = self.keys / "agent-release"
        subprocess.run(["strip", "--strip-debug", "-o", str(release), os.environ["QM_AGENT_BINARY"]],
                       check=True, capture_output=True, timeout=120)
        return release

    def test_release_that_starts_confirms_itself(self):
        # It starts, heartbeats, and its pings keep the watchdog quiet.
        release = self.stripped_release()
        url, done = self.update_through_the_unit(release.read_bytes(), NEXT_VERSION)

        wait_until(self, "a heartbeat of the new program",
                   lambda: self.heartbeats_after(url, done["finishedAt"]), timeout=120)
        wait_until(self, "the new program to remove the marker",
                   lambda: not self.host.exists(MARKER), timeout=60)
        journal = self.journal()
        self.assertNotIn("start check", journal)
        self.assertNotIn("previous version restored", journal)
        self.assertNotIn(WATCHDOG_FIRED, journal)
        self.assertEqual(self.host.read_bytes(PREVIOUS), self.agent)
        self.assertFalse(self.host.exists(FAILED))
        self.assertEqual(self.host.run(["systemctl", "is-active", UNIT]).stdout.strip(), "active")

    def test_start_check_counts_starts_within_the_window(self):
        self.host.write_file(PREVIOUS, b"previous program\n", mode=0o755)
        now = int(self.host.run(["date", "+%s"], check=True).stdout)
        old = now - 700
        cases = [
            # (name, marker starts, starts then, restored)
            ("first start", [], 1, False),
            ("third start", [now - 2, now - 1], 3, False),
            ("old starts are dropped", [old, old, old, now - 1], 2, False),
            ("garbage start lines are skipped", ["x", "", now - 1], 2, False),
            ("fourth start restores", [now - 3, now - 2, now - 1], None, True),
        ]
        for name, starts, counted, restored in cases:
            with self.subTest(name):
                self.host.run(["rm", "-rf", STATE_DIR], check=True)
                self.host.write_file(AGENT_PATH, b"new program\n", mode=0o755)
                self.host.write_file(PREVIOUS, b"previous program\n", mode=0o755)
                lines = [f"version {VERSION}", f"previous {AGENT_VERSION}"]
                lines += [f"start {s}".rstrip() for s in starts]
                self.host.write_file(MARKER, "\n".join(lines) + "\n", mode=0o600)

                run = self.host.run([START_CHECK], check=True)

                if restored:
                    self.assertEqual(self.host.read_bytes(AGENT_PATH), b"previous program\n")
                    self.assertFalse(self.host.exists(PREVIOUS))
                    self.assertFalse(self.host.exists(MARKER))
                    self.assertEqual(self.host.read_file(FAILED),
                                     f"version {VERSION}\nprevious {AGENT_VERSION}\n")
                    self.assertIn("previous binary restored", run.stderr)
                else:
                    self.assertEqual(self.host.read_bytes(AGENT_PATH), b"new program\n")
                    marker = self.host.read_file(MARKER).splitlines()
                    self.assertEqual(marker[:2], lines[:2])
                    self.assertEqual(len([m for m in marker if m.startswith("start ")]), counted)
                    self.assertFalse(self.host.exists(FAILED))
                    self.assertEqual(run.stderr, "")

    def test_start_check_without_marker_or_previous(self):
        self.host.write_file(AGENT_PATH, b"new program\n", mode=0o755)
        run = self.host.run([START_CHECK], check=True)
        self.assertEqual((run.stdout, run.stderr), ("", ""))
        self.assertFalse(self.host.exists(STATE_DIR))

        # Nothing to go back to: the check stops counting and says so, and the
        # agent is not told of a restore that did not happen.
        now = int(self.host.run(["date", "+%s"], check=True).stdout)
        self.host.write_file(MARKER, f"version {VERSION}\nstart {now}\nstart {now}\nstart {now}\n")
        run = self.host.run([START_CHECK], check=True)
        self.assertIn("no previous binary to restore", run.stderr)
        self.assertEqual(self.host.read_bytes(AGENT_PATH), b"new program\n")
        self.assertFalse(self.host.exists(MARKER))
        self.assertFalse(self.host.exists(FAILED))


if __name__ == "__main__":
    unittest.main()
