"""The local control plane itself, so that agent test failures can be trusted."""

import base64
import http.client
import json
import os
import select
import subprocess
import unittest
import urllib.parse

from harness import DEVPLANE, PYTHON, TOKEN, DevPlane, agent_binary, run_agent

FOLLOW_TIMED_OUT = 3


def decoded_payload(command):
    encoded = command.rsplit(" ", 1)[1]
    return base64.urlsafe_b64decode(encoded + "=" * (-len(encoded) % 4)).decode()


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

    def devplane(self, *args, plane=True):
        argv = [PYTHON, str(DEVPLANE), *args] + (["--plane", self.plane.url] if plane else [])
        return subprocess.run(argv, capture_output=True, text=True, timeout=60)

    def test_enqueue_builds_the_capability_command_lines_in_order(self):
        done = self.devplane("enqueue", "--capability", "create_site", '{"domain":"é.example"}',
                             "--command", "uptime", "--capability", "site_status", "{}")
        self.assertEqual(done.returncode, 0, done.stderr)
        commands = self.plane.task("task-1")["commands"]
        self.assertEqual(commands[1:], ["uptime", "quillmere-agent capability site_status --payload e30"])
        self.assertTrue(commands[0].startswith("quillmere-agent capability create_site --payload "))
        self.assertNotIn("=", commands[0])
        self.assertEqual(decoded_payload(commands[0]), '{"domain":"é.example"}')
        self.assertEqual(done.stdout.splitlines()[1:], [f"  {c}" for c in commands])

        refused = self.devplane("enqueue", "--command", "uptime",
                                "--capability", "create_site", "{domain}")
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("capability create_site: payload is not JSON", refused.stderr)
        self.assertEqual(len(self.plane.tasks()), 1)

    def test_follow_prints_results_as_the_agent_posts_them(self):
        agent_binary()
        self.plane.enqueue(["uptime"], [("no_such_capability", {"a": 1})], intent="ops")
        follow = subprocess.Popen([PYTHON, str(DEVPLANE), "follow", "--plane", self.plane.url,
                                   "task-1", "--timeout", "120"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(follow.kill)
        # The task is seen queued before the agent claims it.
        ready, _, _ = select.select([follow.stdout], [], [], 60)
        self.assertTrue(ready, "follow printed nothing")
        self.assertTrue(follow.stdout.readline().startswith("task-1  queued  "))

        run = run_agent(url=self.plane.url)
        self.assertEqual(run.returncode, 0, run.describe())
        out, err = follow.communicate(timeout=60)

        # One command failed: the exit status says so.
        self.assertEqual(follow.returncode, 1, err)
        self.assertRegex(out, r"(?m)^task-1  finished  ")
        self.assertRegex(out, r"(?m)^  - uptime  exit=0  \d+ ms$")
        self.assertRegex(out, r"(?m)^  - quillmere-agent capability no_such_capability "
                              r"--payload \S+  exit=1  \d+ ms$")
        self.assertIn("stderr:", out)

    def test_follow_ends_at_its_time_out_or_with_nothing_to_follow(self):
        done = self.devplane("follow", "--timeout", "0")
        self.assertEqual((done.returncode, done.stdout), (0, "no unfinished tasks\n"), done.stderr)

        self.plane.enqueue(["uptime"])
        done = self.devplane("follow", "--timeout", "0")
        self.assertEqual(done.returncode, FOLLOW_TIMED_OUT, done.stderr)
        self.assertTrue(done.stdout.startswith("task-1  queued  "), done.stdout)
        self.assertEqual(done.stderr, "timed out after 0 s waiting for task-1\n")

        done = self.devplane("follow", "task-9", "--timeout", "0")
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("no task task-9", done.stderr)

    def test_capabilities_come_from_the_agent_binary(self):
        done = self.devplane("capabilities", "--agent", agent_binary(), plane=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        names = done.stdout.splitlines()
        self.assertEqual(names, sorted(set(names)))
        for name in ("create_site", "mailbox_create", "site_app_deploy", "system_updates_check"):
            self.assertIn(name, names)

        # The flag needs neither URL nor token.
        direct = subprocess.run([agent_binary(), "-list-capabilities"], capture_output=True,
                                text=True, timeout=30, env={"PATH": os.environ["PATH"]})
        self.assertEqual((direct.returncode, direct.stdout, direct.stderr), (0, done.stdout, ""))

        missing = self.devplane("capabilities", "--agent", "/nonexistent/quillmere-agent",
                                plane=False)
        self.assertNotEqual(missing.returncode, 0)
        self.assertIn("cannot ask /nonexistent/quillmere-agent", missing.stderr)


if __name__ == "__main__":
    unittest.main()
