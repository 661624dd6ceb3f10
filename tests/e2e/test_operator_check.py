"""quillmere-agent -check against the local control plane: the token accepted,
refused, or nobody answering; the exit status says whether the agent can run,
and the token never shows."""

import os
import unittest

from harness import TOKEN, PlaneTestCase, free_port, header, run_agent, write_program

ENV_FILE = "/etc/quillmere/agent.env"


class OperatorCheckTest(PlaneTestCase):

    def check(self, url, token, env=None, path_dirs=()):
        """-check with the settings in the environment, as a shell with them
        exported would run it."""
        return run_agent(argv=["-check"], path_dirs=path_dirs,
                         env={"QUILLMERE_URL": url, "QUILLMERE_AGENT_TOKEN": token, **(env or {})})

    def test_plane_answers(self):
        down = f"http://127.0.0.1:{free_port()}"
        cases = [
            # (name, url, token, exit status, lines)
            ("accepted", self.plane.url, TOKEN, 0,
             [f"url: {self.plane.url} (from environment QUILLMERE_URL)",
              "token: set (from environment QUILLMERE_AGENT_TOKEN)",
              "control plane: answers and accepts the token (one heartbeat sent, 204 No Content)",
              "result: the agent can run"]),
            ("refused", self.plane.url, "wrong-token-7c1d", 1,
             ["control plane: answers but refuses the token (401 Unauthorized)",
              "result: the agent cannot run: the token is refused"]),
            ("plane down", down, TOKEN, 1,
             ["result: the agent cannot run: the control plane does not answer"]),
        ]
        for name, url, token, status, lines in cases:
            with self.subTest(name):
                self.plane.reset()
                run = self.check(url, token)
                self.assertEqual(run.returncode, status, run.describe())
                shown = run.stdout.splitlines()
                for line in lines:
                    self.assertIn(line, shown, run.describe())
                self.assertNotIn(token, run.stdout + run.stderr)
                if name == "plane down":
                    self.assertTrue(any(s.startswith("control plane: no answer: ") for s in shown),
                                    run.describe())
        # Exactly one request per asking run, a heartbeat: nothing claimed.
        self.plane.reset()
        self.check(self.plane.url, TOKEN)
        requests = self.plane.requests()
        self.assertEqual([(r["method"], r["path"]) for r in requests],
                         [("POST", "/api/agent/heartbeat")])
        self.assertEqual(header(requests[0], "Authorization"), f"Bearer {TOKEN}")

    def test_flag_token_and_missing_settings(self):
        if os.path.exists(ENV_FILE):
            self.skipTest(f"{ENV_FILE} exists on this machine and would supply settings")
        run = run_agent(url=None, token=None, argv=["-check"])
        self.assertEqual(run.returncode, 1, run.describe())
        for line in ["url: not set (QUILLMERE_URL in /etc/quillmere/agent.env, or -url)",
                     "token: not set (QUILLMERE_AGENT_TOKEN in /etc/quillmere/agent.env)",
                     "control plane: not asked (needs the url and the token)",
                     "result: the agent cannot run: no url, no token"]:
            self.assertIn(line, run.stdout.splitlines(), run.describe())
        self.assertEqual(self.plane.requests(), [])

        run = run_agent(url=None, token=None,
                        argv=["-url", self.plane.url + "/", "-token", TOKEN, "-check"])
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertIn(f"url: {self.plane.url} (from flag -url)", run.stdout.splitlines())
        self.assertIn("token: set (from flag -token)", run.stdout.splitlines())
        self.assertNotIn(TOKEN, run.stdout + run.stderr)

    def test_release_key_and_programs(self):
        key = self.tmp / "release.pem"
        key.write_text("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")
        bin_dir = self.tmp / "bin"
        for program in ("nginx", "certbot"):
            write_program(bin_dir / program, "#!/bin/sh\nexit 0\n")
        cases = [
            (str(key), f"release key: {key} (environment QUILLMERE_RELEASE_PUBLIC_KEY): "
                       "present and readable"),
            (str(self.tmp / "none.pem"),
             f"release key: {self.tmp / 'none.pem'} (environment QUILLMERE_RELEASE_PUBLIC_KEY): "
             "missing; self-update cannot verify releases"),
        ]
        for path, line in cases:
            with self.subTest(path):
                run = self.check(self.plane.url, TOKEN, env={"QUILLMERE_RELEASE_PUBLIC_KEY": path},
                                 path_dirs=[bin_dir])
                # A missing key leaves the agent able to run, without updates.
                self.assertEqual(run.returncode, 0, run.describe())
                self.assertIn(line, run.stdout.splitlines(), run.describe())
                groups = {s.split(":")[0].strip(): s for s in run.stdout.splitlines()
                          if s.startswith("  ")}
                self.assertIn("nginx present", groups["sites"])
                self.assertIn("certbot present", groups["certificates"])
                self.assertEqual(set(groups), {"sites", "ssh access", "certificates", "databases",
                                               "mail", "system updates"})


if __name__ == "__main__":
    unittest.main()
