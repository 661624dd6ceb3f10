"""The local control plane itself, so that agent test failures can be trusted."""

import base64
import http.client
import json
import subprocess
import unittest
import urllib.parse

from harness import DEVPLANE, PYTHON, TOKEN, DevPlane


class DevPlaneTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.plane = DevPlane().start()
        parts = urllib.parse.urlsplit(cls.plane.url)
        cls.address = (parts.hostname, parts.port)

    @classmethod
    def tearDownClass(cls):
        cls.plane.stop()

    def setUp(self):
        self.plane.reset()

    def call(self, method, path, body=None, token=TOKEN):
        connection = http.client.HTTPConnection(*self.address, timeout=10)
        headers = {"Authorization": f"Bearer {token}"} if token else {}
        if body is not None:
            headers["Content-Type"] = "application/json"
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        answer = (response.status, response.read().decode())
        connection.close()
        return answer

    def test_agent_endpoints_need_the_token(self):
        for token in (None, "wrong"):
            for method, path in (("POST", "/api/agent/heartbeat"), ("GET", "/api/agent/tasks"),
                                 ("POST", "/api/agent/tasks/task-1/result")):
                with self.subTest(token=token, path=path):
                    status, _ = self.call(method, path, "{}" if method == "POST" else None, token)
                    self.assertEqual(status, 401)
        self.assertEqual(self.plane.heartbeats(), [])
        self.assertEqual(len(self.plane.requests()), 6)

    def test_task_life_cycle(self):
        first = self.plane.enqueue(["uptime"], [("add_dns_record", {})], intent="one")
        second = self.plane.enqueue([], [("create_site", {"domain": "é.example"})], intent="two")
        self.assertEqual((first["id"], second["id"]), ("task-1", "task-2"))
        self.assertEqual(first["commands"], ["uptime",
                                             "quillmere-agent capability add_dns_record --payload e30"])
        encoded = second["commands"][0].rsplit(" ", 1)[1]
        self.assertNotIn("=", encoded)
        decoded = base64.urlsafe_b64decode(encoded + "=" * (-len(encoded) % 4))
        self.assertEqual(decoded, '{"domain":"é.example"}'.encode())

        status, body = self.call("GET", "/api/agent/tasks")
        self.assertEqual(status, 200)
        self.assertEqual(list(json.loads(body)["task"]),
                         ["id", "serverId", "intentName", "commands", "riskLevel", "status"])
        self.assertEqual(json.loads(body)["task"]["status"], "claimed")
        self.assertEqual(json.loads(self.call("GET", "/api/agent/tasks")[1])["task"]["id"], "task-2")
        self.assertEqual(self.call("GET", "/api/agent/tasks"), (204, ""))

        results = '{"results":[{"command":"uptime","exitCode":0}]}'
        self.assertEqual(self.call("POST", "/api/agent/tasks/task-1/result", results),
                         (200, '{"ok":true}'))
        self.assertEqual(self.call("POST", "/api/agent/tasks/task-1/result", results),
                         (400, '{"error":"task already finished"}'))
        self.assertEqual(self.call("POST", "/api/agent/tasks/task-9/result", results)[0], 404)
        self.assertEqual(self.call("POST", "/api/agent/tasks/task-2?x/result", results)[0], 404)
        self.assertEqual(self.call("POST", "/api/agent/tasks/task-2/result", "[")[0], 400)
        statuses = {t["id"]: (t["status"], t["results"]) for t in self.plane.tasks()}
        self.assertEqual(statuses, {"task-1": ("finished", [{"command": "uptime", "exitCode": 0}]),
                                    "task-2": ("claimed", None)})

    def test_scripted_answers_are_consumed_in_order(self):
        self.plane.enqueue(["uptime"])
        self.plane.script(
            {"method": "GET", "path": "/api/agent/tasks", "status": 202, "body": "wait", "times": 2},
            {"path": "/api/agent/t*", "status": 200, "body": ""},
            {"method": "POST", "path": "/api/agent/heartbeat", "status": 500, "body": "x"})
        answers = [self.call("GET", "/api/agent/tasks", token=None) for _ in range(4)]
        self.assertEqual([a[0] for a in answers], [202, 202, 200, 401])
        self.assertEqual(answers[2][1], "")
        self.assertEqual(self.call("POST", "/api/agent/heartbeat", "{}"), (500, "x"))
        self.assertEqual(self.call("POST", "/api/agent/heartbeat", "{}")[0], 204)
        self.assertEqual(len(self.plane.requests("GET", "/api/agent/tasks")), 4)

    def test_releases_are_served_from_the_directory_only(self):
        self.plane.publish("quillmere-agent/latest.json", '{"version":"1"}')
        (self.plane.dir / "secret").write_text("no")
        self.assertEqual(self.call("GET", "/releases/quillmere-agent/latest.json", token=None),
                         (200, '{"version":"1"}'))
        for path in ("/releases/../secret", "/releases/%2e%2e/secret", "/releases/none"):
            with self.subTest(path=path):
                self.assertEqual(self.call("GET", path, token=None)[0], 404)

    def test_operator_commands(self):
        def cli(*args):
            done = subprocess.run([PYTHON, str(DEVPLANE), *args, "--plane", self.plane.url],
                                  capture_output=True, text=True, timeout=30)
            self.assertEqual(done.returncode, 0, done.stderr)
            return done.stdout

        out = cli("enqueue", "--intent", "ops", "--command", "uptime",
                  "--capability", "add_dns_record", '{"recordId":"r"}')
        self.assertIn("queued task-1 intent=ops commands=2", out)
        self.call("GET", "/api/agent/tasks")
        self.call("POST", "/api/agent/tasks/task-1/result",
                  '{"results":[{"command":"uptime","exitCode":3,"stdout":"line one\\n",'
                  '"stderr":"","durationMs":5}]}')
        out = cli("show")
        self.assertIn("task-1  finished  intent=ops", out)
        self.assertIn("uptime  exit=3  5 ms", out)
        self.assertIn("line one", out)


if __name__ == "__main__":
    unittest.main()
