"""Bad input of every kind ends in an error value, never in a crash."""

import base64
import concurrent.futures
import json
import shutil
import tempfile
import unittest
from pathlib import Path

from harness import DevPlane, PlaneTestCase, agent_binary, run_agent, write_program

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

    def test_odd_task_ids_still_run_and_report_a_post_error(self):
        # Ids that cannot travel as one path segment: the result post fails
        # (up to five attempts with pauses, so the cases run side by side).
        ids = ["odd id", "a/b", "x?y", "", "line\nbreak"]
        binary = agent_binary()
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(ids)) as pool:
            outcomes = list(pool.map(lambda task_id: self.run_odd_id(binary, task_id), ids))
        for task_id, (run, ran, posts) in zip(ids, outcomes):
            with self.subTest(task_id=task_id):
                self.assertEqual(run.returncode, 0, run.describe())
                self.assertEqual(run.messages_starting("claimed task"),
                                 [f"claimed task {task_id} intent=odd commands=1"],
                                 run.describe())
                self.assertEqual(len(run.messages_starting("poll failed: ")), 1, run.describe())
                self.assertTrue(ran, "the task's command did not run")
                for post in posts:
                    results = json.loads(post["body"])["results"]
                    self.assertEqual([(r["command"], r["exitCode"]) for r in results],
                                     [("uptime", 0)])
                if task_id in ("a/b", "x?y"):
                    self.assertEqual(len(posts), 5, run.describe())

    def run_odd_id(self, binary, task_id):
        work = Path(tempfile.mkdtemp(prefix="qm-odd-"))
        try:
            marker = work / "ran"
            write_program(work / "bin" / "uptime", f"#!/bin/sh\necho ran > '{marker}'\necho up\n")
            with DevPlane() as plane:
                plane.enqueue(["uptime"], intent="odd", task_id=task_id)
                run = run_agent(url=plane.url, path_dirs=[work / "bin"])
                return run, marker.exists(), plane.result_posts()
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
