"""Self-update end to end: manifest, download, checksum, signature, install
and the service restart.

The agent replaces /usr/local/bin/quillmere-agent, so every run happens in a
private mount namespace with a tmpfs over /usr/local/bin; a stand-in
systemctl first on PATH records what it is asked to do.
"""

import hashlib
import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import (AGENT_VERSION, TOKEN, DevPlane, RunningAgent, agent_binary, header, run_agent,
                     wait_for, write_program)

SELF_UPDATE = "quillmere-agent self-update"
RELEASE_DIR = "quillmere-agent"
ARTIFACT = "quillmere-agent-linux-amd64"
OLD_BINARY = b"old agent executable\n"
RELEASE = b"#!/bin/sh\necho 'quillmere-agent 9.9.9 (test build)'\n"
RESTART = "restart quillmere-agent"
MOUNT_FAILED = 97

# Runs "$@" (the agent) with a tmpfs over /usr/local/bin holding a stand-in
# old executable and /var/lib seen through an overlay whose upper layer is a
# tmpfs (the update marker goes there), then copies out what is installed
# when the agent is done.
NAMESPACE_SCRIPT = r"""
out="$1"; shift
mount -t tmpfs tmpfs /usr/local/bin || exit 97
mkdir "$out/lib" && mount -t tmpfs tmpfs "$out/lib" && mkdir "$out/lib/upper" "$out/lib/work" &&
  mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$out/lib/upper,workdir=$out/lib/work" \
    /var/lib || exit 97
cat "$out/old" > /usr/local/bin/quillmere-agent && chmod 0755 /usr/local/bin/quillmere-agent
"$@"
rc=$?
cp /usr/local/bin/quillmere-agent "$out/installed" 2>/dev/null
cp /usr/local/bin/quillmere-agent.previous "$out/previous" 2>/dev/null
stat -c %a /usr/local/bin/quillmere-agent > "$out/mode" 2>/dev/null
ls -A /usr/local/bin > "$out/listing"
state="$out/lib/upper/quillmere/agent-update"
if [ -d "$state" ]; then
  stat -c %a "$state" > "$out/state-mode"
  cp "$state/update-pending" "$out/marker" 2>/dev/null
  stat -c %a "$state/update-pending" > "$out/marker-mode" 2>/dev/null
fi
exit $rc
"""


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


class SelfUpdateTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        agent_binary()
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("the openssl command is not installed")
        if shutil.which("unshare") is None:
            raise unittest.SkipTest("the unshare command is not installed")
        probe = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "--",
             "sh", "-c", "mount -t tmpfs tmpfs /usr/local/bin"],
            capture_output=True, text=True, timeout=30)
        if probe.returncode != 0:
            raise unittest.SkipTest("cannot mount a tmpfs over /usr/local/bin in a private "
                                    f"mount namespace (needs root): {probe.stderr.strip()}")
        cls.keys = Path(tempfile.mkdtemp(prefix="qm-keys-"))
        k = cls.keys
        for name in ("release", "other"):
            openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                    "-out", str(k / f"{name}.key"))
            openssl("pkey", "-in", str(k / f"{name}.key"), "-pubout", "-out", str(k / f"{name}.pub"))
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-out", str(k / "ec.key"))
        openssl("pkey", "-in", str(k / "ec.key"), "-pubout", "-out", str(k / "ec.pub"))
        (k / "not-pem.pub").write_text("this is not a key\n")
        (k / "release.bin").write_bytes(RELEASE)
        for name in ("release", "other"):
            openssl("dgst", "-sha256", "-sign", str(k / f"{name}.key"),
                    "-out", str(k / f"{name}.sig"), str(k / "release.bin"))
        cls.plane = DevPlane().start()

    @classmethod
    def tearDownClass(cls):
        cls.plane.stop()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def setUp(self):
        self.fresh()

    def fresh(self):
        """A clean plane, no releases and a new work directory."""
        self.plane.reset()
        shutil.rmtree(self.plane.releases_dir, ignore_errors=True)
        self.plane.releases_dir.mkdir()
        self.work = Path(tempfile.mkdtemp(prefix="qm-update-"))
        self.addCleanup(shutil.rmtree, self.work, True)

    # -- helpers ---------------------------------------------------------

    def artifact(self, os_name="linux", arch="amd64", name=ARTIFACT, sha=None):
        return {"os": os_name, "arch": arch, "url": f"/releases/{RELEASE_DIR}/{name}",
                "signatureUrl": f"/releases/{RELEASE_DIR}/{name}.sig",
                "sha256": sha if sha is not None else sha256_hex(RELEASE)}

    def publish(self, version="9.9.9", artifacts=None, manifest=None, signed_by="release",
                remove=()):
        """Publishes a release; `manifest` (text) replaces the generated one
        and the files named in `remove` are left out."""
        if manifest is None:
            manifest = json.dumps({
                "version": version,
                "publicKeyUrl": f"/releases/{RELEASE_DIR}/release-public.pem",
                "artifacts": artifacts if artifacts is not None else [self.artifact()],
            })
        self.plane.publish(f"{RELEASE_DIR}/latest.json", manifest)
        self.plane.publish(f"{RELEASE_DIR}/release-public.pem",
                           (self.keys / "release.pub").read_bytes())
        self.plane.publish(f"{RELEASE_DIR}/{ARTIFACT}", RELEASE)
        self.plane.publish(f"{RELEASE_DIR}/{ARTIFACT}.sig",
                           (self.keys / f"{signed_by}.sig").read_bytes())
        for name in remove:
            self.plane.unpublish(f"{RELEASE_DIR}/{name}")

    def run_update(self, key="release.pub", answers=()):
        """Queues a self-update task and runs the agent in the namespace.
        Returns (run, result, outcome) where outcome tells what happened on
        the host."""
        out = self.work / "out"
        out.mkdir()
        (out / "old").write_bytes(OLD_BINARY)
        calls = self.stand_in_systemctl()

        task = self.plane.enqueue([SELF_UPDATE], intent="self-update")
        if answers:
            self.plane.script(*answers)
        # Every process the agent starts inherits the write end of this pipe;
        # its end of file says that all of them, the detached restart
        # included, have finished.
        done_read, done_write = os.pipe()
        try:
            run = run_agent(
                url=self.plane.url, path_dirs=[self.work / "bin"],
                env={"QUILLMERE_RELEASE_PUBLIC_KEY": str(self.keys / key)},
                prefix=self.namespace_prefix(out), pass_fds=[done_write])
            os.close(done_write)
            done_write = None
            ready, _, _ = select.select([done_read], [], [], 60)
            self.assertTrue(ready and os.read(done_read, 1) == b"", "the agent's programs did not end")
        finally:
            os.close(done_read)
            if done_write is not None:
                os.close(done_write)
        if run.returncode == MOUNT_FAILED:
            self.skipTest("mounting the tmpfs failed inside the namespace")
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(run.messages_starting("claimed task"),
                         [f"claimed task {task['id']} intent=self-update commands=1"])

        posts = self.plane.result_posts()
        result = json.loads(posts[-1]["body"])["results"][0] if posts else None
        def optional(name, read=Path.read_text):
            return read(out / name) if (out / name).exists() else None

        outcome = {
            "installed": (out / "installed").read_bytes(),
            "mode": (out / "mode").read_text().strip(),
            "listing": (out / "listing").read_text().split(),
            "previous": optional("previous", Path.read_bytes),
            "marker": optional("marker"),
            "modes": [(optional(n) or "").strip() for n in ("state-mode", "marker-mode")],
            "calls_file": calls,
        }
        return run, result, outcome

    def stand_in_systemctl(self):
        """A systemctl first on PATH that records its arguments, its
        environment and its process id."""
        calls = self.work / "systemctl-calls"
        write_program(self.work / "bin" / "systemctl",
                      f"#!/bin/sh\ncat /proc/self/environ > '{self.work}/systemctl-env'\n"
                      f"echo $$ > '{self.work}/systemctl-pid'\n"
                      f'echo "$*" >> \'{calls}\'\n')
        return calls

    @staticmethod
    def namespace_prefix(out):
        return ["unshare", "--mount", "--propagation", "private", "--",
                "sh", "-c", NAMESPACE_SCRIPT, "sh", str(out)]

    def restarts(self, calls_file):
        """The stand-in systemctl calls; every program the agent started has
        ended by now."""
        calls = calls_file.read_text().splitlines() if calls_file.exists() else []
        if calls:
            environ = (self.work / "systemctl-env").read_bytes().split(b"\0")
            self.assertFalse([e for e in environ if e.startswith(b"QUILLMERE_AGENT_TOKEN=")])
            self.assertNotIn(TOKEN.encode(), b"\0".join(environ))
        return calls

    def assert_untouched(self, outcome):
        self.assertEqual(outcome["installed"], OLD_BINARY)
        self.assertEqual(outcome["listing"], ["quillmere-agent"])
        self.assertIsNone(outcome["marker"])
        self.assertEqual(self.restarts(outcome["calls_file"]), [])

    # -- cases -----------------------------------------------------------

    def test_installs_a_verified_release(self):
        for version in ("9.9.9", "0.1.0"):
            with self.subTest(version=version):
                self.fresh()
                self.publish(version=version)
                run, result, outcome = self.run_update()
                self.assertEqual(result, {
                    "command": SELF_UPDATE, "exitCode": 0,
                    "stdout": f"quillmere-agent updated from {AGENT_VERSION} to {version}; "
                              "systemd restart will pick up the new binary",
                    "stderr": "", "durationMs": result["durationMs"]})
                self.assertEqual(outcome["installed"], RELEASE)
                self.assertEqual(outcome["mode"], "755")
                # The way back: the program that was installed, byte for
                # byte, and the marker the unit's start check counts under.
                self.assertEqual(outcome["listing"],
                                 ["quillmere-agent", "quillmere-agent.previous"])
                self.assertEqual(outcome["previous"], OLD_BINARY)
                self.assertEqual(outcome["marker"],
                                 f"version {version}\nprevious {AGENT_VERSION}\n")
                self.assertEqual(outcome["modes"], ["700", "600"])
                self.assertEqual(self.restarts(outcome["calls_file"]), [RESTART])
                self.assertEqual(run.messages_starting("poll failed"), [])

                downloads = self.plane.requests("GET", "/releases/")
                self.assertEqual([d["path"] for d in downloads], [
                    f"/releases/{RELEASE_DIR}/latest.json",
                    f"/releases/{RELEASE_DIR}/{ARTIFACT}",
                    f"/releases/{RELEASE_DIR}/{ARTIFACT}.sig"])
                for download in downloads:
                    self.assertIsNone(header(download, "Authorization"), download["path"])
                post = self.plane.result_posts()[-1]
                self.assertEqual(header(post, "Authorization"), f"Bearer {TOKEN}")

    def test_first_matching_artifact_is_used(self):
        self.publish(artifacts=[
            self.artifact(arch="arm64", name="quillmere-agent-linux-arm64"),
            self.artifact(),
            self.artifact(name="quillmere-agent-linux-amd64-other", sha="0" * 64),
        ])
        run, result, outcome = self.run_update()
        self.assertEqual(result["exitCode"], 0, result)
        self.assertEqual(outcome["installed"], RELEASE)

    def test_already_at_latest_version_still_restarts(self):
        self.publish(version=AGENT_VERSION)
        run, result, outcome = self.run_update()
        self.assertEqual((result["exitCode"], result["stdout"], result["stderr"]),
                         (0, f"quillmere-agent already at latest version {AGENT_VERSION}", ""))
        self.assertEqual(outcome["installed"], OLD_BINARY)
        self.assertEqual((outcome["listing"], outcome["marker"]), (["quillmere-agent"], None))
        self.assertEqual(self.restarts(outcome["calls_file"]), [RESTART])
        self.assertEqual([d["path"] for d in self.plane.requests("GET", "/releases/")],
                         [f"/releases/{RELEASE_DIR}/latest.json"])

    def test_refused_releases_change_nothing(self):
        def starts(prefix):
            return lambda text: text.startswith(prefix) and len(text) > len(prefix)

        cases = [
            # (name, publish arguments, configured key, expected stderr)
            ("checksum mismatch", {"artifacts": [self.artifact(sha=sha256_hex(b"other bytes"))]},
             "release.pub", "downloaded artifact checksum mismatch"),
            ("upper-case checksum", {"artifacts": [self.artifact(sha=sha256_hex(RELEASE).upper())]},
             "release.pub", "downloaded artifact checksum mismatch"),
            ("signed with another key", {"signed_by": "other"}, "release.pub",
             starts("release signature verification failed: ")),
            ("configured key is EC", {}, "ec.pub", "release public key is not RSA"),
            ("configured key is not PEM", {}, "not-pem.pub",
             "release public key is not PEM encoded"),
            ("configured key is missing", {}, "missing.pub",
             f"read release public key {self.keys / 'missing.pub'}: no such file or directory"),
            ("manifest missing", {"remove": ["latest.json"]}, "release.pub",
             "download release manifest: 404 Not Found: not found"),
            ("manifest not JSON", {"manifest": "<html>"}, "release.pub",
             starts("parse release manifest: ")),
            ("empty version", {"version": ""}, "release.pub",
             "release manifest is missing version"),
            ("no artifact for this platform",
             {"artifacts": [self.artifact(arch="arm64"), self.artifact(os_name="Linux"),
                            self.artifact(arch="AMD64")]},
             "release.pub", "no release artifact for linux/amd64"),
            ("artifact missing", {"remove": [ARTIFACT]}, "release.pub",
             "download artifact: 404 Not Found: not found"),
            ("signature missing", {"remove": [ARTIFACT + ".sig"]}, "release.pub",
             "download signature: 404 Not Found: not found"),
            ("artifact on another host",
             {"artifacts": [dict(self.artifact(), url="@other.host/x")]}, "release.pub",
             'download artifact: release path "@other.host/x" leaves the control plane\'s host'),
            ("signature on another host",
             {"artifacts": [dict(self.artifact(), signatureUrl="@other.host/x.sig")]},
             "release.pub",
             'download signature: release path "@other.host/x.sig" leaves the control '
             "plane's host"),
        ]
        for name, publish_args, key, stderr in cases:
            with self.subTest(name):
                self.fresh()
                self.publish(**publish_args)
                run, result, outcome = self.run_update(key=key)
                self.assertEqual((result["exitCode"], result["stdout"]), (1, ""), result)
                if callable(stderr):
                    self.assertTrue(stderr(result["stderr"]), result["stderr"])
                else:
                    self.assertEqual(result["stderr"], stderr)
                self.assert_untouched(outcome)

    def test_no_restart_when_the_results_cannot_be_posted(self):
        self.publish()
        failing = {"method": "POST", "path": "/api/agent/tasks/*", "status": 500,
                   "body": "unavailable", "times": 5}
        run, result, outcome = self.run_update(answers=[failing])
        self.assertEqual(result["exitCode"], 0, result)
        self.assertEqual(len(self.plane.result_posts()), 5)
        self.assertEqual(run.messages_starting("poll failed: "),
                         ["poll failed: result post returned 500 Internal Server Error: unavailable"])
        self.assertEqual(outcome["installed"], RELEASE)
        self.assertEqual(self.restarts(outcome["calls_file"]), [])


    def test_restart_leaves_no_zombie_behind(self):
        self.publish()
        out = self.work / "out"
        out.mkdir()
        (out / "old").write_bytes(OLD_BINARY)
        calls = self.stand_in_systemctl()
        task = self.plane.enqueue([SELF_UPDATE], intent="self-update")
        agent = RunningAgent(self.plane.url, poll_seconds=3600, path_dirs=[self.work / "bin"],
                             env={"QUILLMERE_RELEASE_PUBLIC_KEY": str(self.keys / "release.pub")},
                             prefix=self.namespace_prefix(out))
        self.addCleanup(agent.stop)
        # The namespace script's shell runs the agent as its child.
        shell = agent.pid
        agent.pid = wait_for(lambda: agent_child(shell), "the agent to start")
        # By pidfd: the PID of an agent that ended first may be anyone's by then.
        pidfd = os.pidfd_open(agent.pid)
        self.addCleanup(os.close, pidfd)
        self.addCleanup(end_process, pidfd)

        wait_for(lambda: self.plane.task(task["id"])["status"] == "finished", "the result post")
        wait_for(lambda: calls.exists() and calls.read_text().endswith("\n"), "the restart call")
        stand_in = int((self.work / "systemctl-pid").read_text())
        wait_for(lambda: process_state(stand_in) in (None, "Z"), "the restart call to end")
        wait_for(agent.sleeping_between_turns, "the agent to pause")
        self.assertEqual(calls.read_text().splitlines(), [RESTART])
        zombies = [pid for pid in children(agent.pid) if process_state(int(pid)) == "Z"]
        self.assertEqual(zombies, [], "the agent left a zombie child")


def end_process(pidfd):
    try:
        signal.pidfd_send_signal(pidfd, signal.SIGTERM)
    except ProcessLookupError:
        pass


def children(pid):
    try:
        return Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    except OSError:
        return []


def agent_child(pid):
    """The agent among the children of pid, or None."""
    for child in children(pid):
        try:
            argv0 = Path(f"/proc/{child}/cmdline").read_bytes().split(b"\0")[0]
        except OSError:
            continue
        if argv0 == agent_binary().encode():
            return int(child)
    return None


def process_state(pid):
    """The one-letter state of a process, None when it is gone."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return stat[stat.rindex(")") + 2]


if __name__ == "__main__":
    unittest.main()
