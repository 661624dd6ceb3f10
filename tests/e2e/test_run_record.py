"""The agent at run time: the record of what a task ran, a clean stop on
SIGTERM, the back-off from a failing control plane, the health view and the
lock that keeps one agent loop per host."""

import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from harness import (AGENT_VERSION, PlaneTestCase, TOKEN, agent_command, check_sanitizer_report,
                     runtime_dir, wait_for, write_program)

PRIORITY = re.compile(r"^<(\d)>(.*)$")


def capability(name, payload):
    raw = json.dumps(payload, separators=(",", ":")).encode()
    return f"quillmere-agent capability {name} --payload " + \
        base64.urlsafe_b64encode(raw).decode().rstrip("=")


class JournalAgent:
    """The agent with standard error in a file that JOURNAL_STREAM names, so
    that every line carries its priority as "<N>"; started, not waited for."""

    def __init__(self, url, args=("-once",), env=None, path_dirs=(), notify=None):
        self.log_path = Path(tempfile.mkstemp(prefix="qm-journal-")[1])
        self.log = open(self.log_path, "wb")
        self.final = None
        st = os.fstat(self.log.fileno())
        extra = {"JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}", **(env or {})}
        if notify is not None:
            extra["NOTIFY_SOCKET"] = notify
        command, environment = agent_command(url, args=list(args), env=extra, path_dirs=path_dirs,
                                             once=False)
        self.proc = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.log)

    def text(self):
        if self.final is not None:
            return self.final
        return self.log_path.read_text(errors="replace")

    def lines(self):
        """(priority, message) of every line so far."""
        found = []
        for line in self.text().splitlines():
            match = PRIORITY.match(line)
            found.append((int(match.group(1)), match.group(2)) if match else (None, line))
        return found

    def wait(self, timeout=120):
        try:
            self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.log.close()
        text = self.log_path.read_text(errors="replace")
        self.log_path.unlink(missing_ok=True)
        check_sanitizer_report(text)
        self.final = text
        return self.proc.returncode


class RunRecordTest(PlaneTestCase):

    def setUp(self):
        super().setUp()
        self.bin = self.tmp / "bin"

    def journal_agent(self, **kwargs):
        agent = JournalAgent(self.plane.url, path_dirs=[self.bin], **kwargs)
        self.addCleanup(lambda: agent.proc.poll() is None and agent.proc.kill())
        return agent

    def task_lines(self, lines, task_id):
        return [(p, m) for p, m in lines if m.startswith(f"task {task_id} ")]

    def test_one_line_per_command_and_one_when_the_task_ends(self):
        write_program(self.bin / "uptime", "#!/bin/sh\necho up\n")
        secret = "pw-8d1e4f0a"
        task = self.plane.enqueue(["uptime", "cat /etc/shadow",
                                   capability("create_database", {"password": secret,
                                                                  "engine": "nosuch"})])
        agent = self.journal_agent()
        self.assertEqual(agent.wait(), 0, agent.final)
        lines = agent.lines()
        tid = task["id"]
        records = self.task_lines(lines, tid)
        self.assertEqual(records[:3], [
            (6, f'task {tid} command 1/3 allowlisted "uptime": exit 0 in '
                + records[0][1].rsplit(" in ", 1)[1]),
            (4, f'task {tid} command 2/3 refused "cat /etc/shadow": not in the local allowlist'),
            (6, f"task {tid} command 3/3 capability create_database: exit 1 in "
                + records[2][1].rsplit(" in ", 1)[1]),
        ], agent.final)
        self.assertRegex(records[0][1], r" in \d+ ms$")
        self.assertEqual(len(records), 4, agent.final)
        self.assertEqual(records[3][0], 6)
        self.assertRegex(records[3][1], rf"^task {tid} done in \d+ ms: 3 commands, 1 ok, 1 failed, "
                                        r"1 refused; results posted$")
        # The payload, and so the password in it, never reaches the log.
        payload = capability("create_database", {"password": secret, "engine": "nosuch"}).split()[-1]
        self.assertNotIn(secret, agent.final)
        self.assertNotIn(payload, agent.final)
        results = self.plane.task(tid)["results"]
        self.assertEqual([r["exitCode"] for r in results], [0, 126, 1])

    def test_lost_results_are_an_error(self):
        write_program(self.bin / "uptime", "#!/bin/sh\necho up\n")
        task = self.plane.enqueue(["uptime"])
        self.plane.script({"method": "POST", "path": "/api/agent/tasks/*", "status": 500,
                           "body": "store down", "times": 5})
        agent = self.journal_agent()
        self.assertEqual(agent.wait(), 0, agent.final)
        records = self.task_lines(agent.lines(), task["id"])
        self.assertEqual(records[-1][0], 3, agent.final)
        self.assertRegex(records[-1][1], rf"^task {task['id']} done in \d+ ms: 1 command, 1 ok, 0 failed, "
                                         r"0 refused; results lost: result post returned 500 Internal "
                                         r"Server Error: store down$")

    def sleeper(self, seconds):
        """A postqueue that marks its start, leaves a second process in its
        group, and sleeps."""
        started = self.tmp / "postqueue-started"
        helper = self.tmp / "helper-pid"
        write_program(self.bin / "postqueue",
                      f"#!/bin/sh\nsleep {seconds} &\necho $! > '{helper}'\n"
                      f"echo go > '{started}'\nsleep {seconds}\necho 'Mail queue is empty'\n")
        write_program(self.bin / "uptime", f"#!/bin/sh\necho ran >> '{self.tmp}/uptime-ran'\n")
        return started, helper

    def test_sigterm_lets_the_running_command_finish_and_runs_no_other(self):
        started, _ = self.sleeper(2)
        inspect = capability("mail_queue_inspect", {})
        task = self.plane.enqueue([inspect, "uptime"])
        agent = self.journal_agent(args=["-poll-seconds", "1"])
        wait_for(started.exists, "the queue listing to start", timeout=60)
        agent.proc.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait(), 0, agent.final)
        results = self.plane.task(task["id"])["results"]
        self.assertEqual(results[0]["exitCode"], 0, results)
        self.assertEqual(results[1], {**results[1], "exitCode": 1,
                                      "stderr": "not run: the agent is stopping"})
        self.assertFalse((self.tmp / "uptime-ran").exists())
        lines = agent.lines()
        records = self.task_lines(lines, task["id"])
        self.assertIn((4, f'task {task["id"]} command 2/2 allowlisted "uptime": not run, the agent is '
                          "stopping"), records, agent.final)
        self.assertEqual(lines[-1], (5, "quillMere agent stopped (terminated)"), agent.final)
        # No task is claimed after the stop.
        self.assertEqual(len(self.plane.requests("GET", "/api/agent/tasks")), 1)

    def test_a_second_sigterm_ends_the_command_and_reports_it_interrupted(self):
        started, helper = self.sleeper(600)
        task = self.plane.enqueue([capability("mail_queue_inspect", {})])
        agent = self.journal_agent(args=["-poll-seconds", "1"])
        wait_for(started.exists, "the queue listing to start", timeout=60)
        begin = time.monotonic()
        agent.proc.send_signal(signal.SIGTERM)
        agent.proc.send_signal(signal.SIGINT)
        self.assertEqual(agent.wait(timeout=60), 0, agent.final)
        self.assertLess(time.monotonic() - begin, 30)
        result = self.plane.task(task["id"])["results"][0]
        self.assertEqual((result["exitCode"], result["stdout"], result["stderr"]),
                         (1, "", "interrupted: the agent is stopping"))
        records = self.task_lines(agent.lines(), task["id"])
        self.assertEqual(records[0][0], 4, agent.final)
        self.assertRegex(records[0][1], rf"^task {task['id']} command 1/1 capability mail_queue_inspect: "
                                        r"interrupted, the agent is stopping \(exit 1 in \d+ ms\)$")
        self.assertRegex(records[1][1], r"1 command, 0 ok, 0 failed, 0 refused, 1 interrupted; "
                                        r"results posted$")
        # The whole group went, the sleeper left beside the command too.
        pid = int(helper.read_text())
        wait_for(lambda: not Path(f"/proc/{pid}").exists()
                 or "State:\tZ" in Path(f"/proc/{pid}/status").read_text(), "the helper to end",
                 timeout=20)

    def test_a_failing_control_plane_is_said_once_and_backed_off(self):
        self.plane.script({"path": "/api/agent/*", "status": 503, "body": "maintenance",
                           "times": 100000})
        agent = self.journal_agent(args=["-poll-seconds", "1"])
        beats = lambda: len(self.plane.requests("POST", "/api/agent/heartbeat"))  # noqa: E731
        wait_for(lambda: beats() >= 1, "the first heartbeat", timeout=60)
        first = time.monotonic()
        wait_for(lambda: beats() >= 5, "the fifth heartbeat", timeout=120)
        # One-second turns would send five heartbeats in about four seconds;
        # the pauses after failed turns 1-4 are at least 1, 1, 2 and 4 s.
        self.assertGreaterEqual(time.monotonic() - first, 7.5)
        self.plane.admin("DELETE", "/admin/script")
        wait_for(lambda: any("answers again" in m for _, m in agent.lines()), "the recovery",
                 timeout=120)
        agent.proc.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait(), 0, agent.final)
        lines = agent.lines()
        warnings = [m for p, m in lines if p == 4]
        self.assertEqual(warnings, [
            "heartbeat failed: heartbeat returned 503 Service Unavailable: maintenance",
            "poll failed: task poll returned 503 Service Unavailable: maintenance",
            "control plane keeps failing: backing off up to 300 s between turns, quiet until it "
            "answers (last: task poll returned 503 Service Unavailable: maintenance)"], agent.final)
        notices = [m for p, m in lines if p == 5]
        self.assertTrue(any(re.fullmatch(r"control plane answers again after \d+ failed turns \(\d+ s\)", m)
                            for m in notices), agent.final)

    def test_a_refused_token_is_an_error(self):
        self.plane.script({"path": "/api/agent/*", "status": 401, "body": "bad token", "times": 2})
        agent = self.journal_agent()
        self.assertEqual(agent.wait(), 0, agent.final)
        errors = [m for p, m in agent.lines() if p == 3]
        self.assertEqual(errors, ["control plane refuses the agent token; check QUILLMERE_AGENT_TOKEN "
                                  "(task poll returned 401 Unauthorized: bad token)"], agent.final)

    def test_status_for_systemd_and_the_status_file(self):
        write_program(self.bin / "uptime", "#!/bin/sh\necho up\n")
        task = self.plane.enqueue(["uptime"])
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        path = str(self.tmp / "notify")
        sock.bind(path)
        self.addCleanup(sock.close)
        run_dir = runtime_dir()
        agent = self.journal_agent(env={"RUNTIME_DIRECTORY": str(run_dir)}, notify=path)
        self.assertEqual(agent.wait(), 0, agent.final)
        messages = []
        sock.setblocking(False)
        while True:
            try:
                messages.append(sock.recv(4096).decode())
            except BlockingIOError:
                break
        statuses = [m for m in messages if m.startswith("STATUS=")]
        self.assertTrue(statuses, messages)
        self.assertRegex(statuses[-1], rf"^STATUS=polling; heartbeat accepted \d+ s ago \([^)]+\); "
                                       rf"last task {task['id']} done in \d+ ms: 1 command, 1 ok, "
                                       r"0 failed, 0 refused; results posted$")
        status = run_dir / "status"
        st = status.stat()
        self.assertEqual((st.st_mode & 0o777, st.st_uid), (0o644, os.getuid()))
        fields = dict(line.split("=", 1) for line in status.read_text().splitlines())
        self.assertEqual(fields["version"], AGENT_VERSION)
        self.assertEqual(fields["state"], "polling")
        self.assertEqual(fields["last_task"], task["id"])
        self.assertRegex(fields["last_heartbeat"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")
        self.assertEqual(fields["failed_turns"], "0")
        self.assertNotIn(TOKEN, status.read_text())

    def test_one_agent_loop_per_host(self):
        shared = runtime_dir()
        env = {"RUNTIME_DIRECTORY": str(shared)}
        first = self.journal_agent(args=["-poll-seconds", "3600"], env=env)
        wait_for(lambda: (shared / "status").exists(), "the first agent's status file", timeout=60)
        second = self.journal_agent(env=env)
        self.assertEqual(second.wait(), 3, second.final)
        self.assertEqual(second.lines(), [
            (3, f"another agent loop runs on this host ({shared}/agent.lock is held by pid "
                f"{first.proc.pid})")])
        # Elsewhere, and once the first has stopped, an agent runs.
        other = self.journal_agent()
        self.assertEqual(other.wait(), 0, other.final)
        first.proc.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait(), 0, first.final)
        third = self.journal_agent(env=env)
        self.assertEqual(third.wait(), 0, third.final)

    def test_self_update_turned_off(self):
        for value in ("off", "No", "FALSE", "0"):
            with self.subTest(value=value):
                self.plane.reset()
                task = self.plane.enqueue(["quillmere-agent self-update"])
                agent = self.journal_agent(env={"QUILLMERE_SELF_UPDATE": value})
                self.assertEqual(agent.wait(), 0, agent.final)
                result = self.plane.task(task["id"])["results"][0]
                self.assertEqual((result["exitCode"], result["stderr"]),
                                 (1, "self-update is turned off on this host "
                                     "(QUILLMERE_SELF_UPDATE=off)"))
                self.assertEqual(self.plane.requests(path_prefix="/releases"), [])


class TrialAfterUpdateTest(PlaneTestCase):
    """A configuration error of a program that a self-update just put in place
    must not keep the unit from restarting it (RestartPreventExitStatus=1):
    the restarts are what lets the start check bring the previous one back."""

    SCRIPT = ('mount -t tmpfs tmpfs /var/lib && mkdir -p /var/lib/quillmere/agent-update && '
              '{marker}exec "$@"')

    def run_in_namespace(self, marker):
        if shutil.which("unshare") is None:
            self.skipTest("the unshare command is not installed")
        touch = ": > /var/lib/quillmere/agent-update/update-pending && " if marker else ""
        prefix = ["unshare", "--mount", "--propagation", "private", "--",
                  "sh", "-c", self.SCRIPT.format(marker=touch), "sh"]
        return self.run_agent(url=None, argv=["-url", "panel.example.com", "-once"], prefix=prefix,
                              env={"QUILLMERE_AGENT_TOKEN": TOKEN})

    def test_status_four_on_trial_and_one_otherwise(self):
        line = 'control plane url "panel.example.com" has no scheme: want http:// or https://'
        for marker, status in ((True, 4), (False, 1)):
            with self.subTest(marker=marker):
                run = self.run_in_namespace(marker)
                self.assertEqual((run.returncode, run.messages), (status, [line]), run.describe())
        self.assertEqual(self.plane.requests(), [])


if __name__ == "__main__":
    unittest.main()
