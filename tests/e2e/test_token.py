"""The agent token stays with the agent: no program it starts can read it,
and no log line shows it."""

import unittest

from harness import TOKEN, PlaneTestCase, header, support_dir, write_program

TOKEN_VARIABLE = "QUILLMERE_AGENT_TOKEN"


def environ_dump_program(dump, then):
    """A stand-in that saves its whole environment, then does `then`."""
    return f"#!/bin/sh\ncat /proc/self/environ > '{dump}'\n{then}\n"


class TokenTest(PlaneTestCase):

    def setUp(self):
        super().setUp()
        self.bin = self.tmp / "bin"
        # uptime runs through the allowlist's shell; apt-get through the
        # command runner (telemetry asks it on every heartbeat).
        write_program(self.bin / "uptime", environ_dump_program(self.tmp / "uptime.env", "echo up"))
        fake_apt = (support_dir() / "bin" / "apt-get").read_text()
        write_program(self.bin / "apt-get",
                      fake_apt.replace("#!/bin/sh\n",
                                       environ_dump_program(self.tmp / "apt-get.env", ""), 1))

    def environ_of(self, name):
        data = (self.tmp / f"{name}.env").read_bytes()
        return dict(entry.split(b"=", 1) for entry in data.split(b"\0") if b"=" in entry)

    def test_children_never_get_the_token(self):
        cases = [
            # (name, token argument of run_agent, extra environment, token the plane sees)
            ("environment variable", TOKEN, {}, TOKEN),
            ("flag beats a stale variable", None, {TOKEN_VARIABLE: "stale-token-41"}, TOKEN),
        ]
        for name, token, env, seen in cases:
            with self.subTest(name):
                self.plane.reset()
                for dump in self.tmp.glob("*.env"):
                    dump.unlink()
                args = ["-token", TOKEN] if token is None else []
                task = self.plane.enqueue(["uptime"], intent="token")
                run = self.run_agent(token=token, args=args, env=env, path_dirs=[self.bin])
                self.assertEqual(run.returncode, 0, run.describe())
                self.assertEqual(self.plane.task(task["id"])["status"], "finished", run.describe())
                self.assertEqual(header(self.plane.heartbeats()[0], "Authorization"),
                                 f"Bearer {seen}")
                for program in ("uptime", "apt-get"):
                    environ = self.environ_of(program)
                    self.assertIn(b"PATH", environ, program)
                    self.assertNotIn(TOKEN_VARIABLE.encode(), list(environ), program)
                    for secret in (TOKEN, "stale-token-41"):
                        self.assertNotIn(secret.encode(), b"".join(environ.values()), program)

    def test_no_log_line_shows_the_token(self):
        # A control plane that echoes the token back in its error answers.
        echo = f"no access for Bearer {TOKEN}"
        self.plane.script(
            {"method": "POST", "path": "/api/agent/heartbeat", "status": 401, "body": echo},
            {"method": "GET", "path": "/api/agent/tasks", "status": 403, "body": echo})
        run = self.run_agent(path_dirs=[self.bin])
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertNotIn(TOKEN, run.stderr)
        self.assertEqual(run.messages[1:], [
            "heartbeat failed: heartbeat returned 401 Unauthorized: no access for Bearer [redacted]",
            "poll failed: task poll returned 403 Forbidden: no access for Bearer [redacted]",
            "control plane refuses the agent token; check QUILLMERE_AGENT_TOKEN (task poll returned "
            "403 Forbidden: no access for Bearer [redacted])"])


if __name__ == "__main__":
    unittest.main()
