"""Harness of the integration tests: an isolated Debian test host with real
services, and the real agent run inside it against the local control plane.

    from testhost import TestHost

    with TestHost() as host:                 # up in about a second; down on exit
        host.start("nginx")                  # also "php8.2-fpm", "sshd", "mariadb",
                                             # "postgresql", "pebble"
        host.write_file("/var/www/x/index.html", "hi\\n")
        status, headers, body = host.http("http://203.0.113.7/", host_header="example.com")
        result = host.capability("create_site", {"domain": "example.com"})
        assert result["exitCode"] == 0, result["stderr"]

The host (tests/testhost) has private mount, network, PID, UTS and IPC
namespaces; /etc, /var, /usr, /root, /home, /srv and /opt are copy-on-write
overlays, /run, /tmp and /dev are private. Nothing written inside reaches the
machine, and deleting a program inside (remove_program) is safe. The work
tree is shared with the machine: do not write into it from inside.

Inside: address 203.0.113.7 on eth0 (no route out), host name
"qm-testhost"; /etc/hosts maps example.com and www.example.com to
203.0.113.7, and a DNS responder on 127.0.0.1:53 answers A queries from
/etc/hosts (read again on every query; unknown names get NXDOMAIN at once),
so adding a line to /etc/hosts makes a name resolve. /dev/log is collected
into /var/log/syslog (and auth.log). The machine's apt package lists are
hidden (apt-get sees no pending upgrade).

systemctl and journalctl inside are test stand-ins (systemd does not run):
the services above are built-in units ("systemctl reload nginx" returns once
the new workers serve); unit files under /etc/systemd/system run under a
small supervisor as their User= with their Environment/EnvironmentFile,
output in the unit's journal ("journalctl -u UNIT"). daemon-reload re-reads
changed unit files. See tests/testhost/units.py.

API of TestHost (all commands run as root with PATH
/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin, HOME=/root and
nothing else of the caller's environment):

    up() / down()                 what the with block does; down() also
                                  ends spawned processes
    pid                           the host's init PID on the machine
    start(service)                start a real service; raises with its
                                  journal when it does not come up
    run(argv, input=None, timeout=60, check=False, env=None)
                                  -> subprocess.CompletedProcess (text
                                  stdout/stderr); check=True raises
                                  CommandFailed on a non-zero exit
    sh(script, input=None, timeout=60, check=False, env=None)
                                  the same through /bin/sh -c
    spawn(argv, **popen_kwargs)   -> Popen running inside (default stdin
                                  DEVNULL, stdout/stderr PIPE, text); ended
                                  at teardown
    read_file(path) -> str, read_bytes(path) -> bytes (FileNotFoundError)
    write_file(path, text_or_bytes, mode=None)
                                  creates missing parent directories
    exists(path)                  True also for a dangling symlink
    remove_program(name)          deletes it from every PATH directory;
                                  returns the removed paths
    http(url, host_header=None, method="GET", data=None, headers=None,
         insecure=False)          -> (status, headers dict with lower-case
                                  names, body bytes), made with curl inside,
                                  redirects not followed; with host_header
                                  the request (and TLS name) uses that name
                                  while connecting to the URL's address
    capability(name, payload, trace_exec=False)
                                  -> the command result dict (command,
                                  exitCode, stdout, stderr, durationMs) of
                                  "quillmere-agent capability NAME --payload
                                  B64" run by the real agent
                                  (QM_AGENT_BINARY, copied to
                                  /usr/local/bin/quillmere-agent inside) with
                                  -once against tools/devplane/devplane.py
                                  inside; also "agentLog" (the agent's
                                  stderr) and, with trace_exec, "exec": the
                                  argv list of every program the agent
                                  started (strace), in order
    command(text, trace_exec=False)
                                  the same for a plain command text
    task(commands, trace_exec=False)
                                  several commands in one task; each item a
                                  command text or a (name, payload) pair;
                                  -> TaskResults, a list of result dicts with
                                  .exec (whole task) and .agent_log
    task_killed(commands, delay)  the agent on a new task, SIGKILLed delay
                                  seconds after its start unless it ended
                                  first; -> (True when killed, seconds it
                                  ran); the plane's tasks are forgotten
                                  afterwards
    task_stopped(commands, ready) the agent on a new task, sent SIGTERM
                                  twice once ready() is true; -> (its exit
                                  status, its stderr, TaskResults)

Several hosts can run side by side. Database servers start from templates
cached in /var/cache/quillmere-testhost on the machine (built on first use).
"""

import json
import os
import re
import select
import subprocess
import atexit
import sys
import threading
import time
import unittest
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("QM_SOURCE_DIR") or Path(__file__).resolve().parents[2])
sys.path.insert(0, str(SOURCE_DIR / "tests" / "testhost"))
sys.path.insert(0, str(SOURCE_DIR / "tools" / "devplane"))
import devplane  # noqa: E402
import hostctl  # noqa: E402

ADDRESS = "203.0.113.7"
HOSTNAME = "qm-testhost"
AGENT_PATH = "/usr/local/bin/quillmere-agent"
TOKEN = "testhost-agent-token"
DEVPLANE_INSIDE = "/usr/lib/quillmere-testhost/devplane.py"
# What the host's control plane serves under /releases/ (self-update tests).
RELEASES_INSIDE = "/srv/releases"
AGENT_TIMEOUT = 600
SERVICES = ("nginx", "php8.2-fpm", "sshd", "mariadb", "postgresql", "pebble")


_live = set()


@atexit.register
def _down_all():
    for host in list(_live):
        host.down()


class CommandFailed(AssertionError):
    def __init__(self, argv, done):
        self.argv, self.result = argv, done
        super().__init__(f"{argv!r} exited {done.returncode}\n--- stdout ---\n{done.stdout}"
                         f"\n--- stderr ---\n{done.stderr}")


class TaskResults(list):
    """Result dicts of one task, with .exec (argv lists of every program the
    agent started, when traced) and .agent_log (the agent's stderr)."""
    exec = None
    agent_log = ""


class TestHost:
    def __init__(self):
        self.pid = None
        self._pinned = None
        self._proc = None
        self._spawned = []
        self._plane = None
        self._plane_url = None
        self._agent_copied = False
        self._traces = 0

    # -- life cycle ---------------------------------------------------------

    def up(self):
        # Tied to the main thread only: a worker thread may end before the test.
        main = threading.current_thread() is threading.main_thread()
        self._pinned, self._proc = hostctl.up(tie_to_caller=main)
        self.pid = self._pinned.pid
        _live.add(self)
        return self

    def down(self):
        for proc in self._spawned:
            if proc.poll() is None:
                proc.terminate()
        if self.pid is not None:
            hostctl.down(self._pinned)
            self.pid = self._pinned = None
        for proc in self._spawned:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            for stream in (proc.stdin, proc.stdout, proc.stderr):
                if stream is not None:
                    stream.close()
        self._spawned = []
        self._plane = None
        if self._proc is not None:
            self._proc.wait(timeout=30)
            self._proc = None
        _live.discard(self)

    def __enter__(self):
        return self.up()

    def __exit__(self, *exc):
        self.down()

    # -- running things inside -----------------------------------------------

    def _require_up(self):
        if self.pid is None:
            raise RuntimeError("the test host is not up")
        # nsenter goes by PID: once the init is gone, that PID may be anyone's.
        if not self._pinned.alive():
            raise RuntimeError(f"the test host (init {self.pid}) is gone")

    def run(self, argv, input=None, timeout=60, check=False, env=None):
        self._require_up()
        done = hostctl.run(self.pid, list(argv), input=input, timeout=timeout, env=env)
        if check and done.returncode != 0:
            raise CommandFailed(list(argv), done)
        return done

    def sh(self, script, input=None, timeout=60, check=False, env=None):
        return self.run(["/bin/sh", "-c", script], input=input, timeout=timeout, check=check,
                        env=env)

    def _run_bytes(self, argv, data=None, timeout=60):
        self._require_up()
        return subprocess.run(hostctl.enter_argv(self.pid, argv), input=data,
                              capture_output=True, timeout=timeout, env=hostctl.INSIDE_ENV,
                              stdin=None if data is not None else subprocess.DEVNULL)

    def spawn(self, argv, **popen_kwargs):
        self._require_up()
        options = {"stdin": subprocess.DEVNULL, "stdout": subprocess.PIPE,
                   "stderr": subprocess.PIPE, "text": True, "env": dict(hostctl.INSIDE_ENV)}
        options.update(popen_kwargs)
        proc = subprocess.Popen(hostctl.enter_argv(self.pid, list(argv)), **options)
        self._spawned.append(proc)
        return proc

    def start(self, service):
        self._require_up()
        hostctl.start_service(self.pid, service)

    # -- files -------------------------------------------------------------------

    def read_bytes(self, path):
        done = self._run_bytes(["/bin/cat", "--", path])
        if done.returncode != 0:
            raise FileNotFoundError(2, done.stderr.decode("utf-8", "replace").strip(), path)
        return done.stdout

    def read_file(self, path):
        return self.read_bytes(path).decode("utf-8", "replace")

    def write_file(self, path, text, mode=None):
        data = text.encode("utf-8") if isinstance(text, str) else text
        script = 'mkdir -p -- "$(dirname -- "$1")" && cat > "$1"'
        if mode is not None:
            script += f' && chmod {mode:o} -- "$1"'
        done = self._run_bytes(["/bin/sh", "-c", script, "sh", path], data)
        if done.returncode != 0:
            raise OSError(f"write {path}: {done.stderr.decode('utf-8', 'replace').strip()}")

    def exists(self, path):
        return self.run(["/bin/sh", "-c", 'test -e "$1" || test -L "$1"', "sh", path]).returncode == 0

    def remove_program(self, name):
        script = ('for d in $(echo "$PATH" | tr : " "); do '
                  'if [ -e "$d/$1" ] || [ -L "$d/$1" ]; then rm -f -- "$d/$1" && echo "$d/$1"; fi; '
                  'done')
        done = self.run(["/bin/sh", "-c", script, "sh", name], check=True)
        return done.stdout.split()

    # -- HTTP --------------------------------------------------------------------

    def http(self, url, host_header=None, method="GET", data=None, headers=None,
             insecure=False, timeout=30):
        argv = ["curl", "-sS", "-i", "--max-time", str(timeout), "-X", method]
        if host_header:
            match = re.match(r"^(https?)://([^/:]+|\[[^\]]+\])(?::(\d+))?(.*)$", url)
            if not match:
                raise ValueError(f"cannot use host_header with {url!r}")
            scheme, address, port, rest = match.groups()
            port = port or ("443" if scheme == "https" else "80")
            name = host_header.split(":")[0]
            argv += ["--connect-to", f"{name}:{port}:{address.strip('[]')}:{port}"]
            url = f"{scheme}://{host_header if ':' in host_header else name + ':' + port}{rest}"
        for key, value in (headers or {}).items():
            argv += ["-H", f"{key}: {value}"]
        if insecure:
            argv.append("-k")
        payload = None
        if data is not None:
            payload = data.encode("utf-8") if isinstance(data, str) else data
            argv += ["--data-binary", "@-"]
        argv.append(url)
        done = self._run_bytes(argv, payload, timeout=timeout + 10)
        if done.returncode != 0:
            raise OSError(f"http {method} {url}: curl exit {done.returncode}: "
                          f"{done.stderr.decode('utf-8', 'replace').strip()}")
        return _parse_http(done.stdout)

    # -- the agent ---------------------------------------------------------------

    def _ensure_plane(self):
        if self._plane is not None and self._plane.poll() is None:
            return self._plane_url
        previous = None if self._plane is None else self._plane.returncode
        try:
            return self._start_plane()
        except RuntimeError as first:
            # A plane that died once is started again; what it said and whether
            # the host still lives go into the error if that fails too.
            if not self._pinned.alive():
                raise RuntimeError(f"{first} (test host gone; previous plane exit {previous})") from None
            try:
                return self._start_plane()
            except RuntimeError as second:
                raise RuntimeError(f"{first}; again: {second} (previous plane exit {previous})") from None

    def _start_plane(self):
        proc = self.spawn(["/usr/bin/python3", DEVPLANE_INSIDE, "serve", "--listen",
                           "127.0.0.1:0", "--token", TOKEN, "--releases-dir", RELEASES_INSIDE],
                          text=False)
        line = b""
        deadline = time.monotonic() + 30
        while b"\n" not in line and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], deadline - time.monotonic())
            if not ready:
                break
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            line += chunk
        match = re.match(r"devplane listening on (http://\S+)", line.decode(errors="replace"))
        if not match:
            try:
                _, err = proc.communicate(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                _, err = proc.communicate()
            raise RuntimeError(f"devplane did not start inside the host: {line!r}, "
                               f"exit {proc.returncode}, stderr {err[-2000:]!r}")
        self._plane, self._plane_url = proc, match.group(1)
        return self._plane_url

    def _admin(self, method, path, value=None):
        url = self._ensure_plane() + path
        argv = ["curl", "-sS", "--fail-with-body", "--max-time", "30", "-X", method,
                "-H", "Content-Type: application/json"]
        data = None
        if value is not None:
            argv += ["--data-binary", "@-"]
            data = json.dumps(value).encode("utf-8")
        done = self._run_bytes(argv + [url], data)
        if done.returncode != 0:
            raise RuntimeError(f"devplane {method} {path}: {done.stdout!r} {done.stderr!r}")
        return json.loads(done.stdout or b"null")

    def _ensure_agent(self):
        if self._agent_copied:
            return
        binary = os.environ.get("QM_AGENT_BINARY")
        if not binary:
            raise unittest.SkipTest("QM_AGENT_BINARY is not set (run through ctest)")
        with open(binary, "rb") as f:
            self._run_bytes(["/bin/sh", "-c", f"mkdir -p /usr/local/bin && cat > {AGENT_PATH}.new"
                             f" && chmod 0755 {AGENT_PATH}.new && mv {AGENT_PATH}.new {AGENT_PATH}"],
                            f.read())
        self._agent_copied = True

    def task(self, commands, trace_exec=False, timeout=AGENT_TIMEOUT, wrapper=()):
        texts = [c if isinstance(c, str) else devplane.capability_command(c[0], c[1])
                 for c in commands]
        self._ensure_agent()
        queued = self._admin("POST", "/admin/tasks", {"intentName": "integration",
                                                       "commands": texts})["task"]
        # wrapper: a program that runs the agent (the benchmarks' /usr/bin/time).
        agent = [*wrapper, AGENT_PATH, "-url", self._plane_url, "-once"]
        trace = None
        if trace_exec:
            self._traces += 1
            trace = f"/tmp/.qm-exec-trace-{self._traces}"
            agent = ["strace", "-f", "-qq", "-e", "trace=execve", "-e", "signal=none",
                     "-s", "65535", "-o", trace] + agent
        run = self.run(agent, timeout=timeout, env={"QUILLMERE_AGENT_TOKEN": TOKEN})
        found = next((t for t in self._admin("GET", "/admin/tasks")["tasks"]
                      if t["id"] == queued["id"]), None)
        if found is None or found.get("results") is None:
            raise AssertionError(f"the agent posted no results (exit {run.returncode})\n"
                                 f"--- agent stderr ---\n{run.stderr}")
        results = TaskResults(found["results"])
        results.agent_log = run.stderr
        for result in results:
            result["agentLog"] = run.stderr
        if trace:
            results.exec = parse_exec_trace(self.read_file(trace))
            self.run(["rm", "-f", trace])
            for result in results:
                result["exec"] = results.exec
        return results

    def task_killed(self, commands, delay, timeout=AGENT_TIMEOUT):
        """Runs the agent on a new task of these commands and SIGKILLs it
        (the agent alone, as an operator or the OOM killer would) delay
        seconds after its start, unless it ended first. Returns once the
        programs it started have ended too: (True when it was killed, the
        seconds it ran). The plane's tasks are forgotten afterwards, so that
        a task the agent never claimed is not run by the next one."""
        texts = [c if isinstance(c, str) else devplane.capability_command(c[0], c[1])
                 for c in commands]
        self._ensure_agent()
        self._admin("POST", "/admin/tasks", {"intentName": "integration", "commands": texts})
        # A session of its own, so that its children can be waited for by group.
        script = ('start=$(date +%s%N)\n'
                  'setsid timeout --foreground -s KILL "$DELAY" "$@" </dev/null >/dev/null 2>&1 & pid=$!\n'
                  'wait "$pid"; status=$?\n'
                  'end=$(date +%s%N)\n'
                  'while pgrep -g "$pid" >/dev/null; do sleep 0.05; done\n'
                  'echo "$status $((end - start))"\n')
        run = self.run(["/bin/sh", "-c", script, "sh", AGENT_PATH, "-url", self._plane_url, "-once"],
                       timeout=timeout + 60, env={"QUILLMERE_AGENT_TOKEN": TOKEN, "DELAY": f"{delay:.4f}"})
        words = run.stdout.split()
        if run.returncode != 0 or len(words) != 2:
            raise AssertionError(f"killed run failed: exit {run.returncode}\n{run.stdout}\n{run.stderr}")
        self._admin("POST", "/admin/reset")
        return words[0] in ("124", "137"), int(words[1]) / 1e9

    def task_stopped(self, commands, ready, timeout=AGENT_TIMEOUT):
        """Runs the agent on a new task of these commands, waits until
        ready() is true (the command is under way), then sends it SIGTERM
        twice, as systemd would once and an impatient operator again: the
        second ends the grace at once. Returns (the agent's exit status, its
        stderr, the task's results)."""
        texts = [c if isinstance(c, str) else devplane.capability_command(c[0], c[1])
                 for c in commands]
        self._ensure_agent()
        queued = self._admin("POST", "/admin/tasks", {"intentName": "integration",
                                                       "commands": texts})["task"]
        env = dict(hostctl.INSIDE_ENV, QUILLMERE_AGENT_TOKEN=TOKEN)
        proc = self.spawn(["/bin/sh", "-c", 'exec "$@"', "sh", AGENT_PATH, "-url", self._plane_url, "-once"],
                          env=env)
        deadline = time.monotonic() + timeout
        while not ready():
            if proc.poll() is not None:
                raise AssertionError(f"the agent ended before the command was under way: exit "
                                     f"{proc.returncode}\n{proc.stderr.read()}")
            if time.monotonic() > deadline:
                raise AssertionError("the command never got under way")
            time.sleep(0.2)
        for _ in range(2):
            self.run(["pkill", "-TERM", "-x", "quillmere-agent"])
        _, err = proc.communicate(timeout=timeout)
        found = next((t for t in self._admin("GET", "/admin/tasks")["tasks"]
                      if t["id"] == queued["id"]), None)
        if found is None or found.get("results") is None:
            raise AssertionError(f"the agent posted no results (exit {proc.returncode})\n{err}")
        return proc.returncode, err, TaskResults(found["results"])

    def capability(self, name, payload, trace_exec=False):
        return self.task([(name, payload)], trace_exec)[0]

    def command(self, text, trace_exec=False):
        return self.task([text], trace_exec)[0]


def wait_until(test, what, predicate, timeout=30):
    """Polls predicate until it returns something true and returns that;
    fails the test when timeout seconds pass first."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            test.fail(f"{what}: not within {timeout} s")
        time.sleep(0.05)


class HostTestCase(unittest.TestCase):
    """One test host shared by the tests of a class, with the services named in
    `services` started; brought down after the class (or when a start fails)."""

    services = ()
    host = None

    @classmethod
    def setUpClass(cls):
        cls.host = TestHost().up()
        try:
            for service in cls.services:
                cls.host.start(service)
        except BaseException:
            cls.host.down()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.host.down()


def _parse_http(raw):

    status, headers, body = None, {}, raw
    # curl -i prints every response (100 Continue too); the last one counts.
    while body.startswith(b"HTTP/"):
        head, sep, body = body.partition(b"\r\n\r\n")
        if not sep:
            head, sep, body = head.partition(b"\n\n")
        lines = head.decode("iso-8859-1").split("\r\n" if "\r\n" in head.decode("iso-8859-1") else "\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            key, _, value = line.partition(":")
            headers[key.strip().lower()] = value.strip()
        if not (100 <= status < 200):
            break
    return status, headers, body


_EXECVE = re.compile(r'^(\d+)\s+execve\((.*)$')
_RESUMED = re.compile(r'^(\d+)\s+<\.\.\. execve resumed>.*= (-?\d+)')


def _strace_strings(text):
    """The C strings of strace's argv array at the start of text ('[...]')."""
    values, i = [], text.index("[") + 1
    while i < len(text):
        c = text[i]
        if c == "]":
            return values
        if c == '"':
            out, i = bytearray(), i + 1
            while text[i] != '"':
                if text[i] == "\\":
                    nxt = text[i + 1]
                    simple = {"n": 10, "t": 9, "r": 13, "v": 11, "f": 12, "\\": 92, '"': 34,
                              "a": 7, "b": 8}
                    if nxt in simple:
                        out.append(simple[nxt])
                        i += 2
                    elif nxt == "x":
                        out.append(int(text[i + 2:i + 4], 16))
                        i += 4
                    else:
                        digits = re.match(r"[0-7]{1,3}", text[i + 1:]).group(0)
                        out.append(int(digits, 8))
                        i += 1 + len(digits)
                else:
                    out.extend(text[i].encode("utf-8"))
                    i += 1
            values.append(out.decode("utf-8", "replace"))
            i += 1
            if text.startswith("...", i):
                i += 3
        else:
            i += 1
    return values


def parse_exec_trace(text):
    """argv lists of the successful execve calls in an strace -f log, except
    the first (the traced program itself)."""
    found, pending = [], {}
    for line in text.splitlines():
        match = _EXECVE.match(line)
        if match:
            pid, rest = match.groups()
            try:
                argv_text = rest.split(", ", 1)[1]
                argv = _strace_strings(argv_text)
            except (IndexError, ValueError, AttributeError):
                continue
            if rest.rstrip().endswith("<unfinished ...>"):
                pending[pid] = (len(found), argv)
                found.append(None)
            elif re.search(r"\) = 0$", rest.strip()):
                found.append(argv)
            continue
        match = _RESUMED.match(line)
        if match and match.group(1) in pending:
            index, argv = pending.pop(match.group(1))
            if match.group(2) == "0":
                found[index] = argv
    programs = [argv for argv in found if argv is not None]
    return programs[1:]
