"""Command results: policy, capability parsing, plain commands and output cuts."""

import os
import unittest

from harness import PlaneTestCase, json_ordered, write_program

RESULT_KEYS = ["command", "exitCode", "stdout", "stderr", "durationMs"]
LIMIT = 131072
MARKER = "\n[TRUNCATED]"
DNS_MESSAGE = ("DNS record accepted by control plane; external DNS providers apply records "
               "outside the server agent.")
DNS_DELETE_MESSAGE = ("DNS record deletion accepted by control plane; external DNS providers "
                      "apply records outside the server agent.")
CAP = "quillmere-agent capability "


def refused(command):
    return (command, 126, "", f"command is not in local allowlist: {command}")


def shell_outcome(command, condition, stdout):
    return (command, 0, stdout, "") if condition else (command, 1, "", "")


class ResultsTest(PlaneTestCase):

    def posted_results(self, task_id):
        """The results as the agent wrote them, with key order kept."""
        posts = [p for p in self.plane.result_posts()
                 if p["path"] == f"/api/agent/tasks/{task_id}/result"]
        self.assertEqual(len(posts), 1)
        body = json_ordered(posts[0]["body"])
        self.assertEqual([k for k, _ in body], ["results"])
        return dict(body)["results"]

    def check_results(self, task, expected):
        posted = self.posted_results(task["id"])
        self.assertEqual(len(posted), len(expected))
        for pairs, (command, code, stdout, stderr) in zip(posted, expected):
            with self.subTest(command=command):
                self.assertEqual([k for k, _ in pairs], RESULT_KEYS)
                result = dict(pairs)
                self.assertEqual(result["command"], command)
                self.assertEqual(result["exitCode"], code, result)
                if callable(stdout):
                    self.assertTrue(stdout(result["stdout"]), result)
                else:
                    self.assertEqual(result["stdout"], stdout)
                if callable(stderr):
                    self.assertTrue(stderr(result["stderr"]), result)
                else:
                    self.assertEqual(result["stderr"], stderr)
                self.assertIsInstance(result["durationMs"], int)
                self.assertGreaterEqual(result["durationMs"], 0)

    def test_policy_and_capability_outcomes_in_task_order(self):
        expected = [
            ("uptime", 0, lambda out: "load average" in out and out.endswith("\n"), ""),
            refused("uptime "),
            refused(" uptime"),
            refused("UPTIME"),
            refused("quillmere-agent self-update "),
            refused("quillmere-agent capability"),
            refused("rm -rf /"),
            refused("uptime; id"),
            (CAP + "foo", 1, "", "invalid capability command format"),
            (CAP + " add_dns_record --payload e30", 1, "", "invalid capability command format"),
            (CAP + "add_dns_record --payload e30 ", 1, "", "invalid capability command format"),
            (CAP + "add_dns_record -payload e30", 1, "", "invalid capability command format"),
            (CAP + "Add_dns_record --payload e30", 1, "", "invalid capability name"),
            (CAP + "add_dns_record --payload e30", 0,
             '{"message":"%s","record":"","siteId":""}' % DNS_MESSAGE, ""),
            (CAP + "no_such_capability --payload e30", 1, "",
             "unsupported capability: no_such_capability"),
            (CAP + "dns:add --payload e30", 1, "", "unsupported capability: dns:add"),
            shell_outcome("test -d /var/backups/quillmere/imports && echo imports-ready",
                          os.path.isdir("/var/backups/quillmere/imports"), "imports-ready\n"),
            # As root, -w holds for any existing directory.
            shell_outcome("test -w /var/www/quillmere && echo writable",
                          os.path.isdir("/var/www/quillmere"), "writable\n"),
        ]
        commands = [row[0] for row in expected]
        # One more through the plane's own payload encoding, with values to echo.
        capabilities = [("delete_dns_record", {"recordId": "rec-7", "siteId": "site<&>"})]
        expected.append((CAP + "delete_dns_record --payload "
                         "eyJyZWNvcmRJZCI6InJlYy03Iiwic2l0ZUlkIjoic2l0ZTwmPiJ9", 0,
                         '{"message":"%s","record":"rec-7","siteId":"site\\u003c\\u0026\\u003e"}'
                         % DNS_DELETE_MESSAGE, ""))

        run, task = self.run_task(commands, capabilities, intent="policy")
        self.assertEqual(run.messages_starting("claimed task"),
                         [f"claimed task {task['id']} intent=policy commands={len(expected)}"])
        self.assertEqual(task["commands"][-1], expected[-1][0])
        self.check_results(task, expected)
        self.assertEqual(task["status"], "finished")

    def test_plain_command_outputs_exit_codes_and_cuts(self):
        bin_dir = self.tmp / "bin"
        data = self.tmp / "data"
        data.mkdir()

        def pattern(size, tag):
            line_count = size // 8 + 1
            return "".join(f"{tag}{i:06d}\n" for i in range(line_count))[:size]

        outputs = {
            # program: (stdout, stderr)
            "uptime": (pattern(200000, "o"), pattern(150000, "e")),
            "free": (pattern(LIMIT, "f"), ""),
            "df": (pattern(LIMIT + 1, "d"), "note\n"),
        }
        for program, (out, err) in outputs.items():
            (data / f"{program}.out").write_text(out)
            (data / f"{program}.err").write_text(err)
            write_program(bin_dir / program,
                          f"#!/bin/sh\ncat '{data}/{program}.out'\ncat '{data}/{program}.err' >&2\n")
        write_program(bin_dir / "last", "#!/bin/sh\necho partial\necho warn >&2\nexit 3\n")
        # Kill the shell that runs us, so that it ends by a signal.
        write_program(bin_dir / "ss", "#!/bin/sh\n"
                      "case \"$(cat /proc/$PPID/comm)\" in sh|dash|bash) kill -9 $PPID;; "
                      "*) echo 'parent is not a shell' >&2; exit 99;; esac\n")

        def cut(text):
            return text[:LIMIT] + MARKER if len(text.encode()) > LIMIT else text

        expected = [
            ("uptime", 0, cut(outputs["uptime"][0]), cut(outputs["uptime"][1])),
            ("free -m", 0, outputs["free"][0], ""),
            ("df -h", 0, cut(outputs["df"][0]), "note\n"),
            ("last -n 20", 3, "partial\n", "warn\n"),
            ("ss -tulpn", -1, "", ""),
            ("uptime", 0, cut(outputs["uptime"][0]), cut(outputs["uptime"][1])),
        ]
        run, task = self.run_task([row[0] for row in expected], path_dirs=[bin_dir])
        self.assertEqual(len(expected[0][2]), LIMIT + len(MARKER))
        self.check_results(task, expected)


if __name__ == "__main__":
    unittest.main()
