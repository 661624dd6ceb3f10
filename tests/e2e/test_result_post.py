"""Result post: success answers, retries after failures, identical bodies."""

import json
import unittest

from harness import TOKEN, PlaneTestCase, header

RESULT_PATHS = "/api/agent/tasks/*"


class ResultPostTest(PlaneTestCase):

    def run_with_answers(self, *answers):
        task = self.plane.enqueue(["uptime"], intent="post")
        self.plane.script(*[{"method": "POST", "path": RESULT_PATHS, **a} for a in answers])
        run = self.run_agent()
        self.assertEqual(run.returncode, 0, run.describe())
        posts = self.plane.result_posts()
        for post in posts:
            self.assertEqual(post["path"], f"/api/agent/tasks/{task['id']}/result")
            self.assertEqual(header(post, "Authorization"), f"Bearer {TOKEN}")
            self.assertEqual(header(post, "Content-Type"), "application/json")
        return run, task, posts

    def test_already_finished_counts_as_success(self):
        cases = [
            ("the plane's own answer", '{"error":"task already finished"}'),
            ("text anywhere in the body", "sorry, this one is already finished."),
        ]
        for name, body in cases:
            with self.subTest(name):
                self.plane.reset()
                run, task, posts = self.run_with_answers({"status": 400, "body": body})
                self.assertEqual(len(posts), 1, run.describe())
                self.assertEqual(run.messages_starting("poll failed"), [], run.describe())
                # The scripted answer stood in for the plane, which never saw the results.
                self.assertEqual(self.plane.task(task["id"])["status"], "claimed")

    def test_server_error_is_retried(self):
        run, task, posts = self.run_with_answers({"status": 500, "body": "try again"})
        self.assertEqual(len(posts), 2, run.describe())
        self.assertEqual(posts[0]["body"], posts[1]["body"])
        self.assertEqual(run.messages_starting("poll failed"), [], run.describe())
        done = self.plane.task(task["id"])
        self.assertEqual(done["status"], "finished")
        self.assertEqual([r["command"] for r in done["results"]], ["uptime"])

    def test_bad_request_without_the_finished_text_is_retried(self):
        # Two refusals that are not "already finished" (the test is letter
        # case significant), then the plane's normal answer.
        run, task, posts = self.run_with_answers(
            {"status": 400, "body": '{"error":"results malformed"}'},
            {"status": 400, "body": '{"error":"task Already Finished"}'})
        self.assertEqual(len(posts), 3, run.describe())
        self.assertEqual(len({p["body"] for p in posts}), 1)
        self.assertEqual(run.messages_starting("poll failed"), [], run.describe())
        self.assertEqual(self.plane.task(task["id"])["status"], "finished")
        results = json.loads(posts[-1]["body"])["results"]
        self.assertEqual(results[0]["exitCode"], 0)


if __name__ == "__main__":
    unittest.main()
