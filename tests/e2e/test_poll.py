"""Task poll: the answers of the control plane and what the agent makes of them."""

import json
import unittest

from harness import PlaneTestCase, write_program

TASKS = "/api/agent/tasks"


class PollTest(PlaneTestCase):

    def setUp(self):
        super().setUp()
        # Any run of "uptime" leaves a mark, so "nothing runs" can be checked.
        self.marker = self.tmp / "uptime-ran"
        self.bin = self.tmp / "bin"
        write_program(self.bin / "uptime", f"#!/bin/sh\necho ran >> '{self.marker}'\necho up\n")

    def run_agent(self, **kwargs):
        kwargs.setdefault("path_dirs", [self.bin])
        return super().run_agent(**kwargs)

    def test_answers_without_a_task(self):
        any_error = object()
        cases = [
            # (name, scripted answer or None for the plane's own 204,
            #  expected poll failure: None, any_error, or the exact message)
            ("204 from an empty queue", None, None),
            ("null task", {"status": 200, "body": '{"task":null}'}, None),
            ("empty object", {"status": 200, "body": "{}"}, None),
            ("unknown keys only", {"status": 200, "body": '{"next":"later","count":3}'}, None),
            ("null task then trailing text", {"status": 200, "body": '{"task":null} trailing'},
             None),
            ("empty body", {"status": 200, "body": ""}, any_error),
            ("body not json", {"status": 200, "body": "<html>oops</html>"}, any_error),
            ("202 is not a poll answer", {"status": 202, "body": "  come back later \n"},
             "poll failed: task poll returned 202 Accepted: come back later"),
            ("server error", {"status": 500, "body": "database down"},
             "poll failed: task poll returned 500 Internal Server Error: database down"),
            ("not found with empty body", {"status": 404, "body": ""},
             "poll failed: task poll returned 404 Not Found: "),
        ]
        for name, answer, failure in cases:
            with self.subTest(name):
                self.plane.reset()
                self.marker.unlink(missing_ok=True)
                if answer is not None:
                    # A queued task stays hidden behind the scripted answer.
                    self.plane.enqueue(["uptime"])
                    self.plane.script({"method": "GET", "path": TASKS,
                                       "contentType": "application/json", **answer})
                run = self.run_agent()
                self.assertEqual(run.returncode, 0, run.describe())
                self.assertEqual(run.messages_starting("claimed task"), [])
                polls = run.messages_starting("poll failed: ")
                if failure is None:
                    self.assertEqual(len(run.messages), 1, run.describe())
                elif failure is any_error:
                    self.assertEqual(len(polls), 1, run.describe())
                    self.assertGreater(len(polls[0]), len("poll failed: "), run.describe())
                else:
                    self.assertEqual(polls, [failure], run.describe())
                self.assertEqual(self.plane.result_posts(), [])
                self.assertFalse(self.marker.exists(), "a command ran")

    def test_claimed_task_is_logged_and_run(self):
        task = self.plane.enqueue(["uptime", "df -h"], intent="disk-check")
        run = self.run_agent()
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(run.messages_starting("claimed task"),
                         [f"claimed task {task['id']} intent=disk-check commands=2"])
        self.assertEqual(run.messages_starting("poll failed"), [])
        self.assertEqual(self.marker.read_text(), "ran\n")
        posts = self.plane.result_posts()
        self.assertEqual([p["path"] for p in posts], [f"/api/agent/tasks/{task['id']}/result"])
        done = self.plane.task(task["id"])
        self.assertEqual(done["status"], "finished")
        self.assertEqual([r["command"] for r in done["results"]], ["uptime", "df -h"])

    def test_task_without_commands_posts_empty_results(self):
        cases = [
            ("empty list", '"commands":[]'),
            ("null", '"commands":null'),
            ("absent", '"riskLevel":2'),
        ]
        for name, commands in cases:
            with self.subTest(name):
                self.plane.reset()
                task = self.plane.enqueue([], intent="noop")
                self.plane.script({
                    "method": "GET", "path": TASKS, "status": 200,
                    "body": f'{{"task":{{"id":"{task["id"]}","serverId":"s1",'
                            f'"intentName":"noop",{commands},"status":"queued"}}}}'})
                run = self.run_agent()
                self.assertEqual(run.returncode, 0, run.describe())
                self.assertEqual(run.messages_starting("claimed task"),
                                 [f"claimed task {task['id']} intent=noop commands=0"])
                posts = self.plane.result_posts()
                self.assertEqual(len(posts), 1, run.describe())
                self.assertEqual(posts[0]["body"], '{"results":[]}')
                self.assertEqual(self.plane.task(task["id"])["results"], [])

    def test_task_keys_match_without_letter_case(self):
        task = self.plane.enqueue([], intent="ignored")
        body = {"TASK": {"ID": task["id"], "IntentName": "case-blind", "COMMANDS": ["uptime"],
                         "riskLEVEL": 1, "unknownKey": {"nested": [1, 2]}}}
        self.plane.script({"method": "GET", "path": TASKS, "status": 200,
                           "body": json.dumps(body)})
        run = self.run_agent()
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(run.messages_starting("claimed task"),
                         [f"claimed task {task['id']} intent=case-blind commands=1"])
        results = self.plane.task(task["id"])["results"]
        self.assertEqual([(r["command"], r["exitCode"]) for r in results], [("uptime", 0)])


if __name__ == "__main__":
    unittest.main()
