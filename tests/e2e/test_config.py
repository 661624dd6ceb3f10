"""Configuration: flags, environment defaults, fatal errors and usage."""

import unittest

from harness import AGENT_VERSION, TOKEN, PlaneTestCase, RunningAgent, free_port, header, wait_for

HELP_TEXTS = ["quillMere control plane URL", "quillMere agent token", "poll once then exit",
              "poll interval in seconds"]
REQUIRED = "QUILLMERE_URL and QUILLMERE_AGENT_TOKEN are required"


class ConfigTest(PlaneTestCase):

    def test_missing_url_or_token_is_fatal(self):
        cases = [
            ("url in env only", [], {"QUILLMERE_URL": "URL"}),
            ("url flag only", ["-url", "URL"], {}),
            ("token in env only", [], {"QUILLMERE_AGENT_TOKEN": TOKEN}),
            ("empty token flag beats env", ["-url", "URL", "-token", ""],
             {"QUILLMERE_AGENT_TOKEN": TOKEN}),
            ("nothing", [], {}),
        ]
        for name, argv, env in cases:
            with self.subTest(name):
                self.plane.reset()
                argv = [a.replace("URL", self.plane.url) for a in argv] + ["-once"]
                env = {k: v.replace("URL", self.plane.url) for k, v in env.items()}
                run = self.run_agent(argv=argv, env=env)
                self.assertEqual(run.returncode, 1, run.describe())
                self.assertEqual(run.messages, [REQUIRED], run.describe())
                self.assertEqual(self.plane.requests(), [])

    def test_help_exits_zero_without_showing_the_token(self):
        secret = "very-secret-token-9c2e"
        for flag in ("-h", "--help", "-help"):
            with self.subTest(flag=flag):
                run = self.run_agent(argv=[flag], env={"QUILLMERE_AGENT_TOKEN": secret,
                                                       "QUILLMERE_URL": self.plane.url})
                self.assertEqual(run.returncode, 0, run.describe())
                output = run.stdout + run.stderr
                for text in HELP_TEXTS:
                    self.assertIn(text, output)
                for name in ("url", "token", "once", "poll-seconds"):
                    self.assertIn(f"-{name}", output)
                self.assertNotIn(secret, output)
        self.assertEqual(self.plane.requests(), [])

    def test_version_prints_the_packaged_version(self):
        cases = [
            ("one dash, nothing configured", ["-version"], {}),
            ("two dashes, a configured agent", ["--version"],
             {"QUILLMERE_URL": self.plane.url, "QUILLMERE_AGENT_TOKEN": TOKEN}),
            ("before flags that would run the agent",
             ["-version", "-url", self.plane.url, "-token", TOKEN, "-once"], {}),
        ]
        for name, argv, env in cases:
            with self.subTest(name):
                run = self.run_agent(argv=argv, env=env)
                self.assertEqual((run.returncode, run.stdout, run.stderr),
                                 (0, f"quillmere-agent {AGENT_VERSION}\n", ""), run.describe())
        self.assertEqual(self.plane.requests(), [])

    def test_bad_flag_exits_two_with_problem_and_usage(self):
        secret = "very-secret-token-9c2e"
        cases = [
            (["-nosuchflag"], "nosuchflag"),
            (["--url=x", "-frobnicate=1"], "frobnicate"),
            (["-poll-seconds", "soon"], "soon"),
            # No subcommands: a stray argument is refused, never ignored.
            (["check"], "unexpected argument: check"),
            (["-url", "URL", "-once", "extra", "-nosuchflag"], "unexpected argument: extra"),
            (["-url", "URL", "-once", "--", "-nosuchflag"], "unexpected argument: -nosuchflag"),
        ]
        for argv, problem in cases:
            with self.subTest(argv=argv):
                argv = [a.replace("URL", self.plane.url) for a in argv]
                run = self.run_agent(argv=argv, env={"QUILLMERE_AGENT_TOKEN": secret})
                self.assertEqual(run.returncode, 2, run.describe())
                self.assertIn(problem, run.stderr)
                for text in HELP_TEXTS:
                    self.assertIn(text, run.stderr)
                self.assertNotIn(secret, run.stdout + run.stderr)
        self.assertEqual(self.plane.requests(), [])

    def test_bad_settings_exit_one_before_any_request(self):
        port = free_port()
        cases = [
            # (name, argv, env, the one fatal log line)
            ("url without a scheme", ["-url", f"127.0.0.1:{port}"], {},
             f'control plane url "127.0.0.1:{port}" has no scheme: want http:// or https://'),
            ("url with another scheme", ["-url", "ftp://panel.example.com"], {},
             'control plane url scheme "ftp" is not http or https'),
            ("url without a host", [], {"QUILLMERE_URL": "https:///api"},
             "control plane url has no host"),
            ("poll interval zero", ["-url", "URL", "-poll-seconds", "0"], {},
             "poll interval 0 s is too short: at least 1 s"),
            ("unknown self-update setting", ["-url", "URL"], {"QUILLMERE_SELF_UPDATE": "later"},
             'QUILLMERE_SELF_UPDATE "later" is neither on nor off'),
        ]
        for name, argv, env, line in cases:
            with self.subTest(name):
                argv = [a.replace("URL", self.plane.url) for a in argv] + ["-once"]
                run = self.run_agent(argv=argv, env={"QUILLMERE_AGENT_TOKEN": TOKEN, **env})
                self.assertEqual(run.returncode, 1, run.describe())
                self.assertEqual(run.messages, [line], run.describe())
        self.assertEqual(self.plane.requests(), [])

    def test_plain_http_beyond_this_machine_is_warned_about(self):
        # 192.0.2.1 (TEST-NET-1) never answers; the warning comes at start,
        # and the stop drops the heartbeat that waits for it.
        agent = RunningAgent("http://192.0.2.1:9", poll_seconds=1)
        try:
            wait_for(lambda: "plain http" in agent.log_text(), "the plain http warning", timeout=30)
        finally:
            log = agent.stop()
        self.assertEqual(agent.proc.returncode, 0, log)
        self.assertIn("control plane url uses plain http to 192.0.2.1: the agent token and every "
                      "task travel unencrypted; use https", log)
        local = self.run_agent()
        self.assertEqual(local.returncode, 0, local.describe())
        self.assertEqual([m for m in local.messages if "plain http" in m], [])

    def test_user_agent_names_the_version(self):
        run = self.run_agent()
        self.assertEqual(run.returncode, 0, run.describe())
        agents = {header(r, "User-Agent") for r in self.plane.requests()}
        self.assertEqual(agents, {f"quillmere-agent/{AGENT_VERSION}"})

    def test_trailing_slashes_are_removed_from_the_url(self):
        for suffix in ("/", "//", "///"):
            with self.subTest(suffix=suffix):
                self.plane.reset()
                run = self.run_agent(url=self.plane.url + suffix)
                self.assertEqual(run.returncode, 0, run.describe())
                self.assertEqual(run.messages[0],
                                 f"quillMere agent {AGENT_VERSION} polling {self.plane.url}")
                paths = [r["path"] for r in self.plane.requests()]
                self.assertEqual(paths, ["/api/agent/heartbeat", "/api/agent/tasks"])
                self.assertEqual(run.messages_starting("heartbeat failed"), [], run.describe())

    def test_flag_and_environment_sources(self):
        url = "URL"
        cases = [
            # (name, argv, env, token the plane must see)
            ("environment only", ["-once"], {"QUILLMERE_URL": url, "QUILLMERE_AGENT_TOKEN": TOKEN},
             TOKEN),
            ("flag token wins over env", ["-token", TOKEN, "-once"],
             {"QUILLMERE_URL": url, "QUILLMERE_AGENT_TOKEN": "stale-env-token"}, TOKEN),
            ("flag url wins over env", ["-url", url, "-once"],
             {"QUILLMERE_URL": "http://127.0.0.1:1", "QUILLMERE_AGENT_TOKEN": TOKEN}, TOKEN),
            ("double dashes and =", [f"--url={url}", f"--token={TOKEN}", "--once"], {}, TOKEN),
            ("once=true", ["-url", url, "-token", TOKEN, "-once=true"], {}, TOKEN),
            ("-- ends the flags", ["-url", url, "-token", TOKEN, "-once", "--"], {}, TOKEN),
            ("poll-seconds accepted", ["-url", url, "-token", TOKEN, "-poll-seconds", "1",
                                       "-once"], {}, TOKEN),
        ]
        for name, argv, env, token in cases:
            with self.subTest(name):
                self.plane.reset()
                argv = [a.replace("URL", self.plane.url) for a in argv]
                env = {k: v.replace("URL", self.plane.url) for k, v in env.items()}
                run = self.run_agent(argv=argv, env=env)
                self.assertEqual(run.returncode, 0, run.describe())
                beats = self.plane.heartbeats()
                self.assertEqual(len(beats), 1, run.describe())
                self.assertEqual(header(beats[0], "Authorization"), f"Bearer {token}")

    def test_unreachable_control_plane_with_once(self):
        url = f"http://127.0.0.1:{free_port()}"
        run = self.run_agent(url=url)
        self.assertEqual(run.returncode, 0, run.describe())
        messages = run.messages
        self.assertEqual(len(messages), 3, run.describe())
        self.assertEqual(messages[0], f"quillMere agent {AGENT_VERSION} polling {url}")
        self.assertTrue(messages[1].startswith("heartbeat failed: "), run.describe())
        self.assertTrue(messages[2].startswith("poll failed: "), run.describe())
        self.assertGreater(len(messages[1]), len("heartbeat failed: "))
        self.assertGreater(len(messages[2]), len("poll failed: "))


if __name__ == "__main__":
    unittest.main()
