"""Shared helpers of the end-to-end tests: a local control plane on a free
port, runs of the real agent binary with -once, and fake host programs.

Environment: QM_AGENT_BINARY (the agent executable) and QM_SOURCE_DIR (the
repository root, to find tools/devplane/devplane.py).
"""

import atexit
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

TOKEN = "e2e-token-5b1f0c"
SOURCE_DIR = Path(os.environ.get("QM_SOURCE_DIR") or Path(__file__).resolve().parents[2])
# The build takes the agent's version from the package's changelog.
AGENT_VERSION = re.match(r"quillmere-agent \(([^)]+)\)",
                         (SOURCE_DIR / "debian" / "changelog").read_text()).group(1)
DEVPLANE = SOURCE_DIR / "tools" / "devplane" / "devplane.py"
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

LOG_PREFIX = re.compile(r"^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (.*)$")
# What AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer print
# when a sanitized agent finds a fault; any of it fails the run.
SANITIZER_REPORT = re.compile(
    r"^==\d+==ERROR: \w+Sanitizer|^SUMMARY: \w+Sanitizer|^\S+:\d+:\d+: runtime error: ", re.MULTILINE)
AGENT_TIMEOUT = 90  # seconds; a run with every result-post retry needs ~35

# The agent's telemetry asks the package manager for pending updates on every
# heartbeat, which takes seconds with the real apt-get. Runs get this fast
# stand-in first on PATH; it reports three pending upgrades.
FAKE_APT_GET = """#!/bin/sh
echo "Reading package lists..."
echo "3 upgraded, 0 newly installed, 0 to remove and 0 not upgraded."
"""
FAKE_APT_PENDING = 3

_support_dir = None


def support_dir():
    """A temp directory for the whole test process, removed at exit."""
    global _support_dir
    if _support_dir is None:
        _support_dir = tempfile.mkdtemp(prefix="qm-e2e-")
        atexit.register(shutil.rmtree, _support_dir, True)
        write_program(Path(_support_dir) / "bin" / "apt-get", FAKE_APT_GET)
    return Path(_support_dir)


def write_program(path, text):
    """Writes an executable script (mode 0755), creating its directory."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)
    return path


def agent_binary():
    binary = os.environ.get("QM_AGENT_BINARY")
    if not binary:
        raise unittest.SkipTest("QM_AGENT_BINARY is not set (run through ctest)")
    if not os.access(binary, os.X_OK):
        raise AssertionError(f"QM_AGENT_BINARY {binary!r} is not an executable file")
    return binary


def free_port():
    """A port nobody listens on right now (for an unreachable control plane)."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DevPlane:
    """A devplane process in its own temp directory."""

    def __init__(self, token=TOKEN):
        self.token = token
        self.dir = Path(tempfile.mkdtemp(prefix="qm-plane-"))
        self.releases_dir = self.dir / "releases"
        self.releases_dir.mkdir()
        self.proc = None
        self.url = None

    def start(self):
        self.stderr_file = open(self.dir / "devplane.err", "wb")
        self.proc = subprocess.Popen(
            [PYTHON, str(DEVPLANE), "serve", "--listen", "127.0.0.1:0",
             "--token", self.token, "--releases-dir", str(self.releases_dir)],
            stdout=subprocess.PIPE, stderr=self.stderr_file)
        line = self._read_ready_line(deadline=time.monotonic() + 15)
        match = re.match(r"devplane listening on (http://\S+)$", line)
        if not match:
            self.stop()
            raise RuntimeError(f"devplane did not start: {line!r} {self._stderr_text()}")
        self.url = match.group(1)
        return self

    def _read_ready_line(self, deadline):
        data = b""
        fd = self.proc.stdout.fileno()
        while b"\n" not in data:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            ready, _, _ = select.select([fd], [], [], remaining)
            if not ready:
                break
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            data += chunk
        return data.decode("utf-8", errors="replace").strip()

    def _stderr_text(self):
        try:
            return (self.dir / "devplane.err").read_text(errors="replace")
        except OSError:
            return ""

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
            self.proc.stdout.close()
            self.stderr_file.close()
            self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- admin API -------------------------------------------------------

    def admin(self, method, path, value=None):
        data = None if value is None else json.dumps(value).encode("utf-8")
        request = urllib.request.Request(self.url + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=10) as response:
                return json.loads(response.read() or b"null")
        except urllib.error.HTTPError as e:
            raise AssertionError(f"devplane {method} {path}: {e.code} {e.read()!r}")

    def enqueue(self, commands=(), capabilities=(), intent="e2e", task_id=None):
        spec = {"intentName": intent, "commands": list(commands),
                "capabilities": [{"name": n, "payload": p} for n, p in capabilities]}
        if task_id is not None:
            spec["id"] = task_id
        return self.admin("POST", "/admin/tasks", spec)["task"]

    def tasks(self):
        return self.admin("GET", "/admin/tasks")["tasks"]

    def task(self, task_id):
        return next(t for t in self.tasks() if t["id"] == task_id)

    def heartbeats(self):
        return self.admin("GET", "/admin/heartbeats")["heartbeats"]

    def requests(self, method=None, path_prefix=None):
        found = self.admin("GET", "/admin/requests")["requests"]
        return [r for r in found
                if (method is None or r["method"] == method)
                and (path_prefix is None or r["path"].startswith(path_prefix))]

    def result_posts(self):
        return [r for r in self.requests("POST", "/api/agent/tasks/")
                if r["path"].endswith("/result")]

    def script(self, *answers):
        self.admin("POST", "/admin/script", list(answers))

    def reset(self):
        self.admin("POST", "/admin/reset", {})

    def publish(self, relative, data):
        path = self.releases_dir / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))
        return path

    def unpublish(self, relative):
        (self.releases_dir / relative).unlink(missing_ok=True)


def header(record, name):
    """Case-insensitive header lookup in a recorded request."""
    for key, value in record["headers"].items():
        if key.lower() == name.lower():
            return value
    return None


class AgentRun:
    def __init__(self, argv, returncode, stdout, stderr):
        self.argv = argv
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr

    @property
    def lines(self):
        return self.stderr.splitlines()

    @property
    def messages(self):
        """Log messages without their time stamp; a line without the stamp
        continues the message before it."""
        found = []
        for line in self.lines:
            match = LOG_PREFIX.match(line)
            if match:
                found.append(match.group(2))
            elif found:
                found[-1] += "\n" + line
            else:
                found.append(line)
        return found

    def messages_starting(self, prefix):
        return [m for m in self.messages if m.startswith(prefix)]

    def describe(self):
        return (f"argv={self.argv!r}\nexit={self.returncode}\n"
                f"--- stdout ---\n{self.stdout}\n--- stderr ---\n{self.stderr}")


def check_sanitizer_report(stderr, what="agent"):
    """Fails when the agent's standard error holds a sanitizer report."""
    match = SANITIZER_REPORT.search(stderr)
    if match:
        raise AssertionError(f"sanitizer report from the {what}:\n{stderr[match.start():][:20000]}")


def runtime_dir():
    """A fresh directory for one agent's lock and status file, in place of
    /run/quillmere-agent (which the machine's own agents would share)."""
    return Path(tempfile.mkdtemp(prefix="run-", dir=support_dir()))


def agent_env(extra=None, path_dirs=()):
    """The agent's environment: ours without QUILLMERE_* settings, the given
    directories and the fake apt-get first on PATH, a runtime directory of its
    own (RUNTIME_DIRECTORY, as systemd gives it), then `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLMERE_")}
    dirs = [str(d) for d in path_dirs] + [str(support_dir() / "bin")]
    env["PATH"] = os.pathsep.join(dirs + [env.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")])
    env["RUNTIME_DIRECTORY"] = str(runtime_dir())
    env.update(extra or {})
    return env


def agent_command(url=None, token=TOKEN, args=(), argv=None, env=None, path_dirs=(),
                  prefix=(), once=True):
    """The command line and environment of one agent run.

    By default the command line is `-url URL -once` plus `args`, and the token
    travels in QUILLMERE_AGENT_TOKEN (a flag would show in the process list);
    `argv` replaces the command line entirely. `prefix` goes before the
    binary (a wrapper such as unshare)."""
    binary = agent_binary()
    extra = {}
    if argv is None:
        argv = []
        if url is not None:
            argv += ["-url", url]
        if once:
            argv += ["-once"]
        argv += list(args)
        if token is not None:
            extra["QUILLMERE_AGENT_TOKEN"] = token
    extra.update(env or {})
    return [*prefix, binary, *argv], agent_env(extra, path_dirs)


def run_agent(url=None, token=TOKEN, args=(), argv=None, env=None, path_dirs=(),
              prefix=(), timeout=AGENT_TIMEOUT, pass_fds=()):
    """Runs the agent once and returns an AgentRun (see agent_command)."""
    command, environment = agent_command(url, token, args, argv, env, path_dirs, prefix)
    try:
        done = subprocess.run(command, env=environment, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout, pass_fds=pass_fds)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(
            f"agent did not finish within {timeout}s: {command!r}\n"
            f"stderr so far: {(e.stderr or b'').decode(errors='replace')}") from None
    run = AgentRun(command, done.returncode, done.stdout.decode("utf-8", errors="replace"),
                   done.stderr.decode("utf-8", errors="replace"))
    check_sanitizer_report(run.stderr)
    return run


class RunningAgent:
    """An agent left running in the loop (no -once), to be looked at from
    outside while it works; its log goes to a file."""

    def __init__(self, url, poll_seconds, token=TOKEN, env=None, path_dirs=(), prefix=()):
        self.log_path = Path(tempfile.mkstemp(prefix="qm-agent-log-")[1])
        command, environment = agent_command(
            url, token, args=["-poll-seconds", str(poll_seconds)], env=env,
            path_dirs=path_dirs, prefix=prefix, once=False)
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        self.pid = self.proc.pid

    def status(self):
        """/proc/PID/status as a dict of its fields."""
        fields = {}
        for line in Path(f"/proc/{self.pid}/status").read_text().splitlines():
            key, _, value = line.partition(":")
            fields[key] = value.strip()
        return fields

    def kib(self, field):
        return int(self.status()[field].split()[0])

    def sleeping_between_turns(self):
        """True while the loop pauses (the main thread in nanosleep or
        clock_nanosleep), so nothing of a turn is in flight."""
        try:
            number = Path(f"/proc/{self.pid}/syscall").read_text().split()[0]
        except (OSError, IndexError):
            return False
        return number in ("35", "230")

    def log_text(self):
        return self.log_path.read_text(errors="replace")

    def stop(self):
        """Ends the agent and returns its log; a sanitizer report fails."""
        if self.log.closed:
            return self.final_log
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.log.close()
        self.final_log = self.log_text()
        self.log_path.unlink(missing_ok=True)
        check_sanitizer_report(self.final_log)
        return self.final_log


def wait_for(condition, what, timeout=60, step=0.05):
    """Polls condition() until it returns something true; fails after timeout
    seconds (a bound for a broken agent, not a pause)."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


def json_ordered(text):
    """Parses JSON keeping every object as a list of (key, value) pairs, so
    tests can check key order."""
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)


class PlaneTestCase(unittest.TestCase):
    """One control plane per test class, reset before every test."""

    plane = None

    @classmethod
    def setUpClass(cls):
        agent_binary()
        cls.plane = DevPlane().start()

    @classmethod
    def tearDownClass(cls):
        if cls.plane is not None:
            cls.plane.stop()
            cls.plane = None

    def setUp(self):
        self.plane.reset()
        self.tmp = Path(tempfile.mkdtemp(prefix="qm-case-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def run_agent(self, **kwargs):
        kwargs.setdefault("url", self.plane.url)
        return run_agent(**kwargs)

    def run_task(self, commands=(), capabilities=(), intent="e2e", **kwargs):
        """Queues one task, runs the agent once, and returns (run, task)."""
        task = self.plane.enqueue(commands, capabilities, intent)
        run = self.run_agent(**kwargs)
        self.assertEqual(run.returncode, 0, run.describe())
        return run, self.plane.task(task["id"])

    def assertNoCrash(self, run):
        self.assertGreaterEqual(run.returncode, 0, "agent ended by a signal\n" + run.describe())
