"""A hostile control plane: every kind of bad answer, a few hundred turns
without a pause, and the agent neither ends nor stops polling, logs each
failure as its rules say, delivers every task's results under the retry rules,
never shows its token, and keeps its memory and descriptors flat.

The plane and the soak driver live in tools/devplane (hostile.py, soak.py);
the long soak is the same driver with 10,000 turns.
"""

import os
import sys
import unittest

from harness import SOURCE_DIR, agent_binary

sys.path.insert(0, str(SOURCE_DIR / "tools" / "devplane"))
import hostile  # noqa: E402
import soak  # noqa: E402

SANITIZED = bool(os.environ.get("QM_SANITIZED"))
MIB = 1 << 20


class HostilePlaneTest(unittest.TestCase):

    def test_short_soak_through_every_hostile_answer(self):
        # Cheap answers rotate; the three that cost pauses (a result post
        # refused with 500, one whose connection drops, and a poll left
        # hanging past the 30-second limit) come once each after the first
        # round.
        # Every hostile answer is followed by a good turn (see Schedule), so a
        # round of the rotation takes about twice its length in turns.
        schedule = hostile.Schedule(soak.TOKEN, rare_every=0, slow_answers=1)
        rotation = 2 * len(schedule.cheap)
        turns = 4 * rotation
        report = soak.Soak(agent_binary(), turns, schedule, sample_every=2,
                           warmup=2 * rotation).run()
        summary = {k: report[k] for k in ("turns", "outcomes", "memory", "peakKib",
                                          "logMessages", "failures")}
        self.assertEqual(report["failures"], [], summary)
        self.assertEqual(report["crashes"], 0)
        self.assertGreaterEqual(report["turns"], turns)

        names = {make().name for make in schedule.cheap + schedule.expensive}
        self.assertEqual(set(report["scenarios"]), names)
        self.assertEqual(set(report["outcomes"]), {
            "accepted at post 1", "accepted at post 2", "already finished on the first post"})
        self.assertEqual(report["outcomes"]["accepted at post 2"], 2)
        # The redirected heartbeats reached the other port (without the token:
        # the plane reports that as a failure).
        self.assertGreater(report["redirectedElsewhere"], 0)

        if not SANITIZED:
            # A body just under the cap that only opens arrays once cost
            # over a gigabyte to parse.
            idle = report["memory"]["firstWindowMax"]["rssKib"]
            self.assertLess(report["peakKib"], idle + 4 * 16 * MIB // 1024, summary)


if __name__ == "__main__":
    unittest.main()
