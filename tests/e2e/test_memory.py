"""Large tasks: the task body and the capability payload have limits that are
checked before anything large is held, a refused or failed task leaves the
loop going, and memory returns to its idle level afterwards.

The agent runs in its loop; its memory is read from /proc/PID/status while it
pauses between turns. The bounds are far from what a correct agent uses and
far below what holding or decoding the whole body costs.
"""

import os
import unittest

from harness import PlaneTestCase, RunningAgent, wait_for, write_program

MIB = 1 << 20
TASK_BODY_LIMIT = 16 * MIB
CAP = "quillmere-agent capability add_dns_record --payload "
SANITIZED = bool(os.environ.get("QM_SANITIZED"))


def task_body_parts(command_prefix, fill, count):
    """A task-poll answer whose one command is command_prefix + fill * count."""
    return [['{"task":{"id":"big","intentName":"big","commands":["' + command_prefix, 1],
            [fill, count], ['"]}}', 1]]


class MemoryTest(PlaneTestCase):

    def setUp(self):
        super().setUp()
        write_program(self.tmp / "bin" / "uptime", "#!/bin/sh\necho up\n")

    def start_agent(self):
        agent = RunningAgent(self.plane.url, poll_seconds=1, path_dirs=[self.tmp / "bin"])
        self.addCleanup(agent.stop)
        return agent

    def idle(self, agent):
        """Waits for a pause between turns; returns (RssAnon, VmRSS) in KiB."""
        wait_for(agent.sleeping_between_turns, "the agent to pause between turns")
        return agent.kib("RssAnon"), agent.kib("VmRSS")

    def check_memory(self, agent, idle_anon, idle_rss, peak_bound):
        peak = agent.kib("VmHWM")
        anon = agent.kib("RssAnon")
        if SANITIZED:
            return  # the sanitizer's allocator keeps freed memory on purpose
        self.assertLess(peak, idle_rss + peak_bound // 1024, f"peak {peak} KiB, idle {idle_rss} KiB")
        self.assertLess(anon, idle_anon + 6 * 1024,
                        f"private memory {anon} KiB after the task, {idle_anon} KiB idle")

    def test_oversized_task_bodies_are_refused_and_the_loop_goes_on(self):
        cases = [
            ("20 MB task body", task_body_parts("uptime ", "x", 20_000_000)),
            ("300 MB payload", task_body_parts(CAP, "A", 300_000_000)),
        ]
        for name, parts in cases:
            with self.subTest(name):
                self.plane.reset()
                agent = self.start_agent()
                wait_for(lambda: self.plane.requests("GET", "/api/agent/tasks"), "a first poll")
                idle_anon, idle_rss = self.idle(agent)
                self.plane.script({"method": "GET", "path": "/api/agent/tasks", "status": 200,
                                   "contentType": "application/json", "bodyParts": parts})
                after = self.plane.enqueue(["uptime"], intent="after")
                wait_for(lambda: self.plane.task(after["id"])["status"] == "finished",
                         "the next task to finish")
                self.idle(agent)
                self.check_memory(agent, idle_anon, idle_rss, 4 * TASK_BODY_LIMIT)
                log = agent.stop()
                self.assertIn("poll failed: task poll returned a body larger than 16777216 bytes",
                              log)
                self.assertEqual(self.plane.task(after["id"])["results"][0]["exitCode"], 0, log)

    def test_oversized_payload_within_the_body_limit_fails_its_command(self):
        agent = self.start_agent()
        wait_for(lambda: self.plane.requests("GET", "/api/agent/tasks"), "a first poll")
        idle_anon, idle_rss = self.idle(agent)
        big = self.plane.enqueue([CAP + "A" * (12 * MIB)], intent="big")
        after = self.plane.enqueue(["uptime"], intent="after")
        wait_for(lambda: self.plane.task(after["id"])["status"] == "finished",
                 "the next task to finish")
        self.idle(agent)
        # Reading a body through the JSON reader costs a few times its size
        # (the reader's buffers, the parsed value, the posted results).
        self.check_memory(agent, idle_anon, idle_rss, 8 * 12 * MIB)
        result = self.plane.task(big["id"])["results"][0]
        self.assertEqual((result["exitCode"], result["stdout"], result["stderr"]),
                         (1, "", "capability payload too large"))
        self.assertEqual(self.plane.task(after["id"])["results"][0]["exitCode"], 0)


if __name__ == "__main__":
    unittest.main()
