"""The harness itself: a sanitizer report on the agent's standard error fails
the run whatever the exit status."""

import unittest
import unittest.mock

from harness import RunningAgent, check_sanitizer_report, run_agent, support_dir, wait_for, write_program

REPORTS = [
    "==4711==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010",
    "==4711==ERROR: LeakSanitizer: detected memory leaks",
    "src/core/http_client.cc:42:7: runtime error: signed integer overflow",
    "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior src/x.cc:1:1",
]


class HarnessTest(unittest.TestCase):

    def test_sanitizer_reports_fail_a_run(self):
        for report in REPORTS:
            with self.subTest(report=report):
                with self.assertRaises(AssertionError):
                    check_sanitizer_report(f"2024/01/01 00:00:00 start\n{report}\n")
        check_sanitizer_report("2024/01/01 00:00:00 poll failed: no runtime error: here\n")

    def test_a_reporting_agent_fails_run_agent_and_a_running_agent(self):
        # Stand-ins for a sanitized agent that found a fault: one ends with
        # status 0 anyway, one keeps running.
        ending = write_program(support_dir() / "fake-agent" / "ends",
                               f"#!/bin/sh\necho '{REPORTS[0]}' >&2\nexit 0\n")
        running = write_program(support_dir() / "fake-agent" / "runs",
                                f"#!/bin/sh\necho '{REPORTS[2]}' >&2\nexec sleep 600\n")
        with unittest.mock.patch.dict("os.environ", {"QM_AGENT_BINARY": str(ending)}):
            with self.assertRaisesRegex(AssertionError, "sanitizer report"):
                run_agent(url="http://127.0.0.1:1")
        with unittest.mock.patch.dict("os.environ", {"QM_AGENT_BINARY": str(running)}):
            agent = RunningAgent("http://127.0.0.1:1", poll_seconds=1)
            wait_for(lambda: "runtime error" in agent.log_text(), "the report")
            with self.assertRaisesRegex(AssertionError, "sanitizer report"):
                agent.stop()


if __name__ == "__main__":
    unittest.main()
