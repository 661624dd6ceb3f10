"""Bad input of every kind ends in an error value, never in a crash."""

import base64
import concurrent.futures
import json
import shutil
import tempfile
import unittest
from pathlib import Path

from harness import (LOG_PREFIX as LOG_LINE, DevPlane, PlaneTestCase, agent_binary, run_agent,
                     write_program)

CAP = "quillmere-agent capability "
DNS_MESSAGE = ("DNS record accepted by control plane; external DNS providers apply records "
               "outside the server agent.")
PAYLOAD_LIMIT = 65536


def encode(document):
    data = document.encode("utf-8") if isinstance(document, str) else document
    return base64.urlsafe_b64encode(data).decode("ascii").rstrip("=")


def dns_output(record="", site=""):
    """The acknowledgement as the agent writes it; record and site are given
    already JSON-escaped."""
    return '{"message":"%s","record":"%s","siteId":"%s"}' % (DNS_MESSAGE, record, site)


class BadInputTest(PlaneTestCase):

    def setUp(self):
        super().setUp()
        self.marker = self.tmp / "uptime-ran"
        self.bin = self.tmp / "bin"
        write_program(self.bin / "uptime", f"#!/bin/sh\necho ran >> '{self.marker}'\necho up\n")

    def test_malformed_flags_exit_two(self):
        cases = [
            ["-poll-seconds=abc"],
            ["-poll-seconds="],
            ["-poll-seconds", "99999999999999999999999"],
            ["-once=maybe"],
            ["-url"],
            ["-token", "t", "-url"],
            ["-unknown-flag"],
            ["---url=x"],
            ["-=x"],
        ]
        for argv in cases:
            with self.subTest(argv=argv):
                run = run_agent(argv=argv, env={"QUILLMERE_URL": self.plane.url,
                                                "QUILLMERE_AGENT_TOKEN": "t"})
                self.assertEqual(run.returncode, 2, run.describe())
                self.assertIn("poll once then exit", run.stderr)
        self.assertEqual(self.plane.requests(), [])

    def test_malformed_task_bodies_run_nothing(self):
        bodies = [
            '{"task":{"id":"task-1","intentName":"x","commands":"uptime"}}',
            '{"task":{"id":"task-1","intentName":"x","commands":["uptime",5]}}',
            '{"task":{"id":"task-1","intentName":"x","commands":[["uptime"]]}}',
            '{"task":{"id":"task-1","intentName":"x","commands":{"0":"uptime"}}}',
            '{"task":{"id":7,"intentName":"x","commands":["uptime"]}}',
            '{"task":{"id":"task-1","intentName":true,"commands":["uptime"]}}',
            '{"task":{"id":"task-1","riskLevel":"high","commands":["uptime"]}}',
            '{"task":{"id":"task-1","riskLevel":1.5,"commands":["uptime"]}}',
            '{"task":["uptime"]}',
            '{"task":"task-1"}',
            '["uptime"]',
            '{"task":{"id":"task-1","commands":["uptime"]}',
        ]
        for body in bodies:
            with self.subTest(body=body):
                self.plane.reset()
                self.marker.unlink(missing_ok=True)
                self.plane.enqueue([], task_id="task-1")
                self.plane.script({"method": "GET", "path": "/api/agent/tasks", "status": 200,
                                   "body": body, "contentType": "application/json"})
                run = self.run_agent(path_dirs=[self.bin])
                self.assertEqual(run.returncode, 0, run.describe())
                self.assertEqual(run.messages_starting("claimed task"), [], run.describe())
                self.assertEqual(len(run.messages_starting("poll failed: ")), 1, run.describe())
                self.assertFalse(self.marker.exists(), "a command ran")
                self.assertEqual(self.plane.result_posts(), [])

    def test_capability_payloads(self):
        fill = PAYLOAD_LIMIT - len('{"recordId":""}')
        at_limit = '{"recordId":"%s"}' % ("a" * fill)
        over_limit = '{"recordId":"%s"}' % ("a" * (fill + 1))
        self.assertEqual(len(at_limit), PAYLOAD_LIMIT)
        # A small document whose URL-safe encoding holds "-".
        dashed = "eyJyZWNvcmRJZCI6Ij8-fiJ9"
        self.assertEqual(base64.urlsafe_b64decode(dashed + "="), b'{"recordId":"?>~"}')

        def starts(prefix):
            return lambda text: text.startswith(prefix) and len(text) > len(prefix)

        cases = [
            # (payload text, exit code, stdout, stderr)
            (encode(at_limit), 0, dns_output("a" * fill), ""),
            (encode(over_limit), 1, "", "capability payload too large"),
            (encode(" " * (PAYLOAD_LIMIT - 2) + "{}"), 0, dns_output(), ""),
            (encode(" " * (PAYLOAD_LIMIT - 1) + "{}"), 1, "", "capability payload too large"),
            (dashed, 0, dns_output("?\\u003e~"), ""),
            (dashed.replace("-", "+"), 1, "", starts("decode capability payload: ")),
            ("e30=", 1, "", starts("decode capability payload: ")),
            ("e30ab", 1, "", starts("decode capability payload: ")),
            ("e3\r\n0", 0, dns_output(), ""),
            (encode("null"), 0, dns_output(), ""),
            (encode(' \n{"recordId":"ws"}\t\n'), 0, dns_output("ws"), ""),
            (encode('{"RECORDID":"r1","siteid":"s1","unlisted":[1,{"a":2}],"ttl":300}'), 0,
             dns_output("r1", "s1"), ""),
            ("", 1, "", starts("parse capability payload: ")),
            (encode('{"quotaGb":"5"}'), 1, "", starts("parse capability payload: ")),
            (encode('{"dryRun":"yes"}'), 1, "", starts("parse capability payload: ")),
            (encode('{"env":{"A":1}}'), 1, "", starts("parse capability payload: ")),
            (encode('{} x'), 1, "", starts("parse capability payload: ")),
            (encode('{"recordId":"r1"'), 1, "", starts("parse capability payload: ")),
            (encode(b'\xff\xfe\x00'), 1, "", starts("parse capability payload: ")),
        ]
        commands = [f"{CAP}add_dns_record --payload {payload}" for payload, *_ in cases]
        run, task = self.run_task(commands, intent="payloads")
        results = task["results"]
        self.assertEqual([r["command"] for r in results], commands)
        for (payload, code, stdout, stderr), result in zip(cases, results):
            with self.subTest(payload=payload[:40]):
                self.assertEqual(result["exitCode"], code, result["stderr"][:300])
                self.assertEqual(result["stdout"], stdout)
                if callable(stderr):
                    self.assertTrue(stderr(result["stderr"]), result["stderr"][:300])
                else:
                    self.assertEqual(result["stderr"], stderr)

    def test_odd_task_ids_travel_percent_encoded(self):
        # The id is one path segment: everything but the unreserved characters
        # of RFC 3986 is percent-encoded, and the plane decodes it back.
        cases = [
            # (id, path segment the plane receives, how the log shows the id)
            ("odd id", "odd%20id", "odd id"),
            ("a/b", "a%2Fb", "a/b"),
            ("x?y#z", "x%3Fy%23z", "x?y#z"),
            ("100%", "100%25", "100%"),
            ("line\nbreak", "line%0Abreak", "line\\nbreak"),
            ("..", "%2E%2E", ".."),
            ("Az09-._~", "Az09-._~", "Az09-._~"),
            ("caf\u00e9", "caf%C3%A9", "caf\u00e9"),
        ]
        binary = agent_binary()
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            outcomes = list(pool.map(lambda case: self.run_odd_id(binary, case[0]), cases))
        for (task_id, segment, logged), (run, ran, posts, task) in zip(cases, outcomes):
            with self.subTest(task_id=task_id):
                self.assertEqual(run.returncode, 0, run.describe())
                self.assertEqual(run.messages_starting("claimed task"),
                                 [f"claimed task {logged} intent=odd commands=1"], run.describe())
                self.assertEqual(run.messages_starting("poll failed: "), [], run.describe())
                self.assertTrue(ran, "the task's command did not run")
                self.assertEqual([p["path"] for p in posts],
                                 [f"/api/agent/tasks/{segment}/result"])
                self.assertEqual(task["status"], "finished")
                self.assertEqual([(r["command"], r["exitCode"]) for r in task["results"]],
                                 [("uptime", 0)])

    def test_empty_task_id_reports_a_post_error(self):
        run, ran, posts, task = self.run_odd_id(agent_binary(), "")
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(run.messages_starting("claimed task"),
                         ["claimed task  intent=odd commands=1"], run.describe())
        self.assertEqual(len(run.messages_starting("poll failed: ")), 1, run.describe())
        self.assertTrue(ran, "the task's command did not run")
        self.assertEqual([p["path"] for p in posts], ["/api/agent/tasks//result"] * 5)

    def test_control_characters_from_the_plane_stay_on_one_log_line(self):
        self.plane.enqueue(["uptime"], intent="evil\n2024/01/01 00:00:00 forged\r\x1b[2J\x07")
        self.plane.script({"method": "POST", "path": "/api/agent/heartbeat", "status": 500,
                           "body": "down\nforged line"})
        run = self.run_agent(path_dirs=[self.bin])
        self.assertEqual(run.returncode, 0, run.describe())
        lines = run.lines
        self.assertTrue(all(LOG_LINE.match(line) for line in lines), run.describe())
        self.assertIn("heartbeat failed: heartbeat returned 500 Internal Server Error: "
                      "down\\nforged line", run.messages)
        claimed = run.messages_starting("claimed task")
        self.assertEqual(len(claimed), 1, run.describe())
        self.assertTrue(claimed[0].endswith(
            "intent=evil\\n2024/01/01 00:00:00 forged\\r\\x1b[2J\\x07 commands=1"), claimed)

    def run_odd_id(self, binary, task_id):
        work = Path(tempfile.mkdtemp(prefix="qm-odd-"))
        try:
            marker = work / "ran"
            write_program(work / "bin" / "uptime", f"#!/bin/sh\necho ran > '{marker}'\necho up\n")
            with DevPlane() as plane:
                plane.enqueue(["uptime"], intent="odd", task_id=task_id)
                run = run_agent(url=plane.url, path_dirs=[work / "bin"])
                return run, marker.exists(), plane.result_posts(), plane.task(task_id)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
