"""Faults while self-update replaces the agent's executable: the agent
SIGKILLed at random moments, and a full disk under /usr/local/bin. The
installed file is always the whole old or the whole new program (by
checksum), and the next self-update succeeds.

Runs in the private mount namespace of test_self_update (a tmpfs over
/usr/local/bin); QM_KILL_ROUNDS and QM_KILL_SEED as in
tests/integration/test_kill_during_writes.py (this file takes its eighth of
the rounds)."""

import hashlib
import json
import math
import os
import random
import sys
import time
import unittest

import test_self_update as self_update
from harness import run_agent

ROUNDS = math.ceil(int(os.environ["QM_KILL_ROUNDS"]) / 8) if os.environ.get("QM_KILL_ROUNDS") else 8
SEED = int(os.environ.get("QM_KILL_SEED") or random.SystemRandom().randrange(1 << 32))
BINARY = "/usr/local/bin/quillmere-agent"

# Big enough that a kill can land while the program is written out.
OLD = b"#!/bin/sh\necho old\n" + bytes(range(256)) * 8192
NEW = b"#!/bin/sh\necho new\n" + os.urandom(4 << 20)

# Run inside the namespace script of test_self_update as its "$@": the agent
# started and SIGKILLed after a delay, what it left copied out, then the
# agent run again for the next self-update.
KILLED_THEN_AGAIN = r"""
out="$1"; delay="$2"; shift 2
"$@" & pid=$!
sleep "$delay"
kill -KILL "$pid" 2>/dev/null
wait "$pid"; echo $? > "$out/killed-status"
cat /usr/local/bin/quillmere-agent > "$out/after-kill"
"$@"
"""

# The same with the tmpfs shrunk to what it holds and filled; room is made
# again before the second run.
FULL_THEN_ROOM = r"""
out="$1"; shift
mount -o remount,size=$(( $(du -sk /usr/local/bin | cut -f1) + 64 ))k /usr/local/bin || exit 97
dd if=/dev/zero of=/usr/local/bin/.filler bs=4096 2>/dev/null
"$@"; echo $? > "$out/full-status"
cat /usr/local/bin/quillmere-agent > "$out/after-full"
ls -A /usr/local/bin > "$out/after-full-listing"
rm -f /usr/local/bin/.filler
mount -o remount,size=64m /usr/local/bin || exit 97
"$@"
"""

# One complete run, to time it.
ONCE = 'shift; "$@"'


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


class KillSelfUpdate(unittest.TestCase):
    # The keys, the plane and the release helpers of the self-update tests.
    setUpClass = classmethod(self_update.SelfUpdateTest.setUpClass.__func__)
    tearDownClass = classmethod(self_update.SelfUpdateTest.tearDownClass.__func__)
    fresh = self_update.SelfUpdateTest.fresh
    artifact = self_update.SelfUpdateTest.artifact
    stand_in_systemctl = self_update.SelfUpdateTest.stand_in_systemctl
    namespace_prefix = staticmethod(self_update.SelfUpdateTest.namespace_prefix)

    def setUp(self):
        self.fresh()
        self.publish_new()

    def publish_new(self):
        keys = self.keys
        (keys / "new.bin").write_bytes(NEW)
        self_update.openssl("dgst", "-sha256", "-sign", str(keys / "release.key"),
                            "-out", str(keys / "new.sig"), str(keys / "new.bin"))
        d = self_update.RELEASE_DIR
        self.plane.publish(f"{d}/latest.json", json.dumps({
            "version": "9.9.9", "publicKeyUrl": f"/releases/{d}/release-public.pem",
            "artifacts": [self.artifact(sha=hashlib.sha256(NEW).hexdigest())]}))
        self.plane.publish(f"{d}/release-public.pem", (keys / "release.pub").read_bytes())
        self.plane.publish(f"{d}/{self_update.ARTIFACT}", NEW)
        self.plane.publish(f"{d}/{self_update.ARTIFACT}.sig", (keys / "new.sig").read_bytes())

    def run_in_namespace(self, wrapper):
        """Two self-update tasks, the agent run under wrapper (a script given
        the out directory first) in the namespace; returns the out directory,
        the run, and the result the last run posted."""
        self.plane.reset()
        self.stand_in_systemctl()
        out = self.work / f"out-{time.monotonic_ns()}"
        out.mkdir()
        (out / "old").write_bytes(OLD)
        for _ in range(2):
            self.plane.enqueue([self_update.SELF_UPDATE], intent="self-update")
        run = run_agent(url=self.plane.url, path_dirs=[self.work / "bin"],
                        env={"QUILLMERE_RELEASE_PUBLIC_KEY": str(self.keys / "release.pub")},
                        prefix=[*self.namespace_prefix(out), "sh", "-c", wrapper[0], "sh", str(out), *wrapper[1:]])
        if run.returncode == self_update.MOUNT_FAILED:
            self.skipTest("mounting the tmpfs failed inside the namespace")
        finished = sorted((t for t in self.plane.tasks() if t["results"]), key=lambda t: t["finishedAt"])
        self.assertTrue(finished, run.describe())
        return out, run, finished[-1]["results"][0], finished

    def assert_next_update(self, out, run, last):
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(last["exitCode"], 0, last["stderr"])
        self.assertEqual(digest((out / "installed").read_bytes()), digest(NEW), "after the next self-update")

    def test_killed_at_random_moments(self):
        print(f"\nkill seed {SEED} (QM_KILL_SEED={SEED} replays it), {ROUNDS} rounds", file=sys.stderr)
        rng = random.Random(SEED)
        started = time.monotonic()
        out, run, last, _ = self.run_in_namespace([ONCE])
        self.assert_next_update(out, run, last)
        duration = time.monotonic() - started
        figures = {"kills": 0, "ended first": 0, "old": 0, "new": 0}
        for round_number in range(ROUNDS):
            delay = rng.uniform(0, duration)
            where = f"round {round_number}, killed after {delay:.3f} s (seed {SEED})"
            out, run, last, _ = self.run_in_namespace([KILLED_THEN_AGAIN, f"{delay:.4f}"])
            killed = (out / "killed-status").read_text().strip() == "137"
            figures["kills" if killed else "ended first"] += 1
            after = digest((out / "after-kill").read_bytes())
            self.assertIn(after, (digest(OLD), digest(NEW)), f"{where}: {BINARY} is neither whole program")
            figures["old" if after == digest(OLD) else "new"] += 1
            self.assert_next_update(out, run, last)
        print("agent binary: " + ", ".join(f"{k} {v}" for k, v in figures.items()), file=sys.stderr)

    def test_full_disk(self):
        out, run, last, finished = self.run_in_namespace([FULL_THEN_ROOM])
        self.assertEqual(len(finished), 2, run.describe())
        first = finished[0]["results"][0]
        self.assertEqual(first["exitCode"], 1, first["stdout"])
        self.assertIn(": no space left on device", first["stderr"])
        self.assertIn(f" {BINARY}", first["stderr"], "the error names the write")
        self.assertEqual(digest((out / "after-full").read_bytes()), digest(OLD))
        self.assert_next_update(out, run, last)


if __name__ == "__main__":
    unittest.main()
