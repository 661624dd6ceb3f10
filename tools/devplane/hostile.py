#!/usr/bin/python3
"""hostile: a control plane that misbehaves on purpose, turn after turn.

    hostile.py serve --listen 127.0.0.1:PORT --token TOKEN [--expensive]

Once listening it prints "hostile plane listening on http://HOST:PORT". Each
heartbeat starts a turn, and the turn takes the next scenario of a rotating
schedule: which answer the heartbeat gets, which answer the task poll gets
(no task, an error, broken JSON, a body above the agent's cap, a task of 1000
commands, a task with an odd id, ...) and how the task's result posts are
answered (accepted, refused a few times then accepted, refused for good,
"already finished"). A few scenarios are not answers at all: the listening
port closes for a while (connection refused), or a request is left hanging
past the agent's 30-second time limit.

Everything the agent sends is checked and counted here; `report()` (and
GET /hostile/report, without a token, in the command-line mode; the report
is also printed when the plane ends) says whether each task's results
arrived as the agent's retry rules require.

The soak driver (tools/devplane/soak.py) and tests/e2e/test_hostile_plane.py
use the HostilePlane class directly.
"""

import argparse
import base64
import json
import re
import select
import signal
import socket
import sys
import threading
import time
import urllib.parse

CAP = "quillmere-agent capability "
TASKS_PATH = "/api/agent/tasks"
TASK_PREFIX = "/api/agent/tasks/"
HEARTBEAT_PATH = "/api/agent/heartbeat"
BODY_CAP = 16 * 1024 * 1024  # the agent's limit on a task-poll answer
CLIENT_TIMEOUT = 30  # the agent's limit per request
# The agent's pauses after failed result-post attempts 1 to 4.
RETRY_PAUSES = (3, 6, 9, 12)
REASONS = {200: "OK", 202: "Accepted", 204: "No Content", 400: "Bad Request",
           401: "Unauthorized", 404: "Not Found", 429: "Too Many Requests",
           500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable"}


def encode_payload(document):
    raw = json.dumps(document, separators=(",", ":")).encode("utf-8")
    return base64.urlsafe_b64encode(raw).decode("ascii").rstrip("=")


def dns_command(record):
    return f"{CAP}add_dns_record --payload {encode_payload({'recordId': record})}"


# Commands that need no host program and whose outcome is known:
# (text, exit code). add_dns_record only acknowledges, plain texts outside the
# allowlist are refused by the command policy, and an unknown capability fails
# before anything runs.
def cheap_command(n):
    kind = n % 4
    if kind == 0:
        return dns_command(f"r{n}"), 0
    if kind == 1:
        return f"echo not-allowed {n}", 126
    if kind == 2:
        return "rm -rf / --no-preserve-root", 126
    return f"{CAP}no_such_capability_{n} --payload e30", 1


ODD_IDS = ["a/b", "..", ".", "x?y#z", "100%", "%2F..%2F", "line\nbreak", "caf\u00e9",
           "\u2028<&>\"'", " ", "", "\U0001F600", "tab\there", "id" * 1500, "../../etc/passwd",
           "\\windows\\", "null", "NaN"]

WRONG_TYPES = [
    b'{"task":{"id":"t","intentName":"x","commands":"uptime"}}',
    b'{"task":{"id":"t","intentName":"x","commands":["uptime",5]}}',
    b'{"task":{"id":7,"intentName":"x","commands":["uptime"]}}',
    b'{"task":{"id":"t","riskLevel":"high","commands":["uptime"]}}',
    b'{"task":{"id":"t","riskLevel":1e400,"commands":["uptime"]}}',
    b'{"task":{"id":"t","riskLevel":99999999999999999999999,"commands":["uptime"]}}',
    b'{"task":["uptime"]}',
    b'{"task":"t"}',
    b'{"task":true}',
    b'["uptime"]',
    b'"task"',
    b'12',
]
INVALID_UTF8 = [
    b'{"task":{"id":"t\xff","intentName":"x","commands":["uptime"]}}',
    b'{"task":{"id":"t","intentName":"\xc3\x28","commands":["uptime"]}}',
    b'{"task":{"id":"t","commands":["upt\xed\xa0\x80ime"]}}',
    b'{"task":{"id":"t","commands":["\xf8\x88\x80\x80\x80"]}}',
    b'\xef\xbb\xbf\xfe{"task":null}',
    b'{"task":{"id":"t","commands":["\\ud800"]}}',
]
TRUNCATED_JSON = [b'{"task":{"id":"t","intentName":"x","comm', b'{"task":', b'{', b'{"task":{"id":"t\\']


def deep_bodies():
    yield b'[' * (BODY_CAP - 1)
    yield b'{"task":' + b'[' * 100000 + b']' * 100000 + b'}'
    yield b'{"task":{"commands":' + b'[' * 200000
    yield b'{"a":' * 100000 + b'null' + b'}' * 100000


class Answer:
    """One way of answering a request."""

    def __init__(self, kind, status=200, body=b"", close=False, location=None):
        self.kind = kind  # "status", "drop", "truncate", "hang", "big"
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.close = close
        self.location = location  # a path, or a callable of the plane giving a URL

    def __repr__(self):
        return f"Answer({self.kind}, {self.status}, {self.body[:40]!r})"


def status(code, body=b"", close=False):
    return Answer("status", code, body, close)


OK_EMPTY = status(204)


class Scenario:
    """What one turn gets. `task` is a callable building a task (or None);
    `refusals` lists how result posts are refused before acceptance: each
    item is "500", "400" or "drop"; five items means the results are lost.
    `finished` answers the first post with 400 "already finished"."""

    def __init__(self, name, heartbeat=OK_EMPTY, poll=OK_EMPTY, task=None, refusals=(),
                 finished=False, refuse_seconds=0.0, log=None, cost=0.0):
        self.name = name
        self.heartbeat = heartbeat
        self.poll = poll
        self.task = task
        self.refusals = list(refusals)
        self.finished = finished
        self.refuse_seconds = refuse_seconds
        # The start of a log message (a text or a pattern) this scenario must cause.
        self.log = log
        self.cost = cost  # seconds the scenario costs beyond a plain turn


class Delivery:
    """One handed-out task and every result post made for it."""

    def __init__(self, turn, scenario, task, expected):
        self.turn = turn
        self.scenario = scenario.name
        self.task = task
        self.expected = expected  # [(command, exit code)]
        self.refusals = list(scenario.refusals)
        self.finished = scenario.finished
        self.posts = []  # (time, answer text)
        self.accepted = None  # the accepted results
        self.first_body = None
        self.problems = []


class HostilePlane:
    def __init__(self, token, schedule, listen=("127.0.0.1", 0), on_heartbeat=None):
        self.token = token
        self.schedule = schedule  # callable turn -> Scenario
        self.on_heartbeat = on_heartbeat
        self.lock = threading.Lock()
        self.turn = 0
        self.scenario = None
        self.deliveries = []
        self.current = None
        self.counts = {}  # scenario name -> turns
        self.requests = 0
        self.heartbeats = 0
        self.polls = 0
        self.problems = []
        self.refuse_until = 0.0
        self.refusal_windows = 0
        self.redrop = None
        self.request_line = None
        self.stopping = threading.Event()
        self.listener = self._listen(listen)
        self.address = self.listener.getsockname()[:2]
        self.url = f"http://{self.address[0]}:{self.address[1]}"
        self.thread = threading.Thread(target=self._accept_loop, daemon=True)
        # Another port to redirect to: what reaches it must not carry the token.
        self.catcher = self._listen((self.address[0], 0))
        self.catcher_url = f"http://{self.address[0]}:{self.catcher.getsockname()[1]}/elsewhere"
        self.caught = 0
        threading.Thread(target=self._catch_loop, daemon=True).start()

    # -- sockets -----------------------------------------------------------

    def _listen(self, address):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(address)
        s.listen(16)
        return s

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        if self.listener is not None:
            self.listener.close()
        self.catcher.close()

    def _catch_loop(self):
        while not self.stopping.is_set():
            try:
                ready, _, _ = select.select([self.catcher], [], [], 0.1)
                if not ready:
                    continue
                conn, _ = self.catcher.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(10)
                data = b""
                try:
                    while b"\r\n\r\n" not in data:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                    with self.lock:
                        self.caught += 1
                        if self.token.encode() in data:
                            self.problems.append("the token went along to another port on a redirect")
                    conn.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
                except OSError:
                    pass

    def _accept_loop(self):
        while not self.stopping.is_set():
            wait = self.refuse_until - time.monotonic()
            if wait > 0:
                # Nobody listens: connections are refused until it reopens.
                self.listener.close()
                self.stopping.wait(wait)
                self.listener = self._listen(self.address)
                continue
            try:
                ready, _, _ = select.select([self.listener], [], [], 0.05)
                if not ready:
                    continue
                conn, _ = self.listener.accept()
            except OSError:
                continue
            threading.Thread(target=self._serve_connection, args=(conn,), daemon=True).start()

    def _serve_connection(self, conn):
        conn.settimeout(CLIENT_TIMEOUT + 30)
        buffer = b""
        try:
            while not self.stopping.is_set():
                while b"\r\n\r\n" not in buffer:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buffer += chunk
                    if len(buffer) > 1 << 20:
                        return
                head, _, buffer = buffer.partition(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = (lines[0].split(" ", 2) + ["", ""])[:3]
                headers = {}
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    headers[name.strip().lower()] = value.strip()
                if headers.get("expect", "").lower() == "100-continue":
                    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                length = int(headers.get("content-length") or 0)
                while len(buffer) < length:
                    chunk = conn.recv(1 << 20)
                    if not chunk:
                        return
                    buffer += chunk
                body, buffer = buffer[:length], buffer[length:]
                self.request_line = (method, target)
                if not self._handle(conn, method, target, headers, body):
                    return
        except OSError:
            pass
        finally:
            conn.close()

    def _send(self, conn, answer):
        """Writes an answer; returns False when the connection must close."""
        if answer.kind == "drop":
            with self.lock:
                self.redrop = ((self.request_line), time.monotonic() + 0.15)
            return False
        if answer.kind == "hang":
            # Neither answer nor close: the agent's own time limit must end it.
            conn.settimeout(1)
            deadline = time.monotonic() + CLIENT_TIMEOUT + 20
            while time.monotonic() < deadline and not self.stopping.is_set():
                try:
                    if not conn.recv(4096):
                        break
                except socket.timeout:
                    continue
            return False
        reason = REASONS.get(answer.status, "Whatever")
        head = f"HTTP/1.1 {answer.status} {reason}\r\n"
        if answer.kind == "truncate":
            # States more than it sends, then hangs up.
            head += f"Content-Type: application/json\r\nContent-Length: {len(answer.body) + 1000}\r\n\r\n"
            conn.sendall(head.encode() + answer.body)
            return False
        if answer.status == 204:
            head += "\r\n"
            data = head.encode()
        else:
            head += f"Content-Type: application/json\r\nContent-Length: {len(answer.body)}\r\n"
            if answer.close:
                head += "Connection: close\r\n"
            if answer.location:
                where = answer.location
                head += f"Location: {where(self) if callable(where) else where}\r\n"
            data = head.encode() + b"\r\n" + answer.body
        try:
            conn.sendall(data)
        except OSError:
            return False
        return not answer.close

    # -- the agent API -------------------------------------------------------

    def _handle(self, conn, method, target, headers, body):
        with self.lock:
            self.requests += 1
            redrop, self.redrop = self.redrop, None
        # libcurl sends a request again at once, on a fresh connection, when a
        # reused one closed without a byte of answer; drop that one too so
        # that the agent itself sees the failure.
        if redrop and redrop[0] == (method, target) and time.monotonic() < redrop[1]:
            return False
        if target.startswith("/hostile/report") and method == "GET":
            return self._send(conn, status(200, json.dumps(self.report(), indent=1)))
        if headers.get("authorization") != f"Bearer {self.token}":
            with self.lock:
                self.problems.append(f"request without the token: {method} {target}")
            return self._send(conn, status(401, b"unauthorized", close=True))
        if method == "POST" and target == HEARTBEAT_PATH:
            return self._heartbeat(conn, body)
        if method == "GET" and target == TASKS_PATH:
            return self._poll(conn)
        if method == "POST" and target.startswith(TASK_PREFIX) and target.endswith("/result"):
            return self._result(conn, target[len(TASK_PREFIX):-len("/result")], body)
        with self.lock:
            self.problems.append(f"unexpected request: {method} {target[:200]!r}")
        return self._send(conn, status(404, b"not found"))

    def _heartbeat(self, conn, body):
        with self.lock:
            if self.current is not None:
                self._close_delivery_locked(self.current)
                self.current = None
            self.turn += 1
            self.heartbeats += 1
            turn = self.turn
            scenario = self.schedule(turn)
            self.scenario = scenario
            self.counts[scenario.name] = self.counts.get(scenario.name, 0) + 1
            try:
                beat = json.loads(body)
                ok = beat.get("status") == "healthy" and isinstance(beat.get("telemetry"), dict)
            except ValueError:
                ok = False
            if not ok:
                self.problems.append(f"turn {turn}: bad heartbeat body {body[:200]!r}")
        if self.on_heartbeat is not None:
            self.on_heartbeat(turn, scenario)
        if scenario.refuse_seconds:
            with self.lock:
                self.refusal_windows += 1
            self.refuse_until = time.monotonic() + scenario.refuse_seconds
            try:
                # Refuses at once, before the agent's poll can connect; the
                # accept loop closes and later reopens the port.
                self.listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._send(conn, status(200, b"", close=True))
            return False
        return self._send(conn, scenario.heartbeat)

    def _poll(self, conn):
        with self.lock:
            self.polls += 1
            scenario = self.scenario
            turn = self.turn
            if scenario is None:
                return self._send(conn, OK_EMPTY)
            if scenario.task is None:
                answer = scenario.poll
            else:
                task, expected = scenario.task(turn)
                delivery = Delivery(turn, scenario, task, expected)
                self.deliveries.append(delivery)
                self.current = delivery
                answer = status(200, json.dumps({"task": task}).encode())
        if answer.kind == "big":
            return self._send_big(conn)
        return self._send(conn, answer)

    def _send_big(self, conn):
        """A task-poll answer one byte above the agent's cap."""
        prefix = b'{"task":{"id":"big","commands":["'
        total = BODY_CAP + 1
        head = f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {total}\r\n\r\n"
        try:
            conn.sendall(head.encode() + prefix)
            left = total - len(prefix)
            piece = b"x" * (1 << 20)
            while left > 0:
                n = min(left, len(piece))
                conn.sendall(piece[:n])
                left -= n
        except OSError:
            return False
        return True

    def _result(self, conn, segment, body):
        task_id = urllib.parse.unquote(segment, errors="replace") if segment else ""
        now = time.monotonic()
        with self.lock:
            delivery = self.current
            if delivery is None or delivery.task["id"] != task_id:
                self.problems.append(f"turn {self.turn}: result post for an unknown task {task_id[:80]!r}")
                return self._send(conn, status(404, b'{"error":"task not found"}'))
            n = len(delivery.posts) + 1
            if delivery.accepted is not None:
                delivery.problems.append(f"post {n} after the results were accepted")
                answer, text = status(400, b'{"error":"task already finished"}'), "duplicate"
            elif delivery.finished:
                answer, text = status(400, b'{"error":"task already finished"}'), "finished"
                delivery.accepted = self._check_results(delivery, body)
            elif n <= len(delivery.refusals):
                kind = delivery.refusals[n - 1]
                if kind == "drop":
                    answer = Answer("drop")
                elif kind == "400":
                    answer = status(400, b'{"error":"try again later"}')
                else:
                    answer = status(500, b"refused, attempt %d" % n)
                text = "refused " + kind
            else:
                answer, text = status(200, b'{"ok":true}'), "accepted"
                delivery.accepted = self._check_results(delivery, body)
            if n > 1:
                pause = now - delivery.posts[-1][0]
                want = RETRY_PAUSES[n - 2]
                if pause < want - 0.05:
                    delivery.problems.append(f"post {n} came {pause:.2f}s after the one before, not {want}s")
            if delivery.posts and body != delivery.first_body:
                delivery.problems.append(f"post {n} sent other bytes than the first post")
            elif not delivery.posts:
                delivery.first_body = body
            delivery.posts.append((now, text))
        return self._send(conn, answer)

    def _check_results(self, delivery, body):
        try:
            results = json.loads(body)["results"]
        except (ValueError, KeyError, TypeError):
            delivery.problems.append(f"results body is not a results object: {body[:200]!r}")
            return []
        got = [(r.get("command"), r.get("exitCode")) for r in results]
        if got != delivery.expected:
            bad = next((i for i, (a, b) in enumerate(zip(got, delivery.expected)) if a != b), None)
            delivery.problems.append(
                f"{len(got)} results, {len(delivery.expected)} expected; first difference at "
                f"{bad}: {got[bad] if bad is not None else None} vs "
                f"{delivery.expected[bad] if bad is not None else None}")
        if any(self.token in (r.get("stdout", "") + r.get("stderr", "")) for r in results):
            delivery.problems.append("a result shows the token")
        return results

    def _close_delivery_locked(self, delivery):
        """A new turn began: the task's posts are over; judge them."""
        posts = len(delivery.posts)
        refusals = len(delivery.refusals)
        if delivery.finished:
            want = 1
        elif refusals >= 5:
            want = 5
        else:
            want = refusals + 1
        if posts != want:
            delivery.problems.append(f"{posts} result posts, {want} expected")
        if refusals < 5 and delivery.accepted is None:
            delivery.problems.append("results lost")
        if refusals >= 5 and delivery.accepted is not None:
            delivery.problems.append("results accepted although every post was refused")
        delivery.closed = True
        # Keep only what the report needs: a long soak hands out thousands.
        delivery.command_count = len(delivery.expected)
        delivery.expected = None
        delivery.first_body = None
        delivery.task = {"id": delivery.task["id"]}
        delivery.accepted = delivery.accepted is not None

    def finish(self):
        """Judges the task of the last turn (call once the agent stopped)."""
        with self.lock:
            if self.current is not None:
                self._close_delivery_locked(self.current)
                self.current = None

    def report(self):
        with self.lock:
            closed = [d for d in self.deliveries if getattr(d, "closed", False)]
            outcomes = {}
            for d in closed:
                if d.finished:
                    key = "already finished on the first post"
                elif len(d.refusals) >= 5:
                    key = "refused five times, lost as the rules say"
                else:
                    key = f"accepted at post {len(d.refusals) + 1}"
                outcomes[key] = outcomes.get(key, 0) + 1
            problems = list(self.problems)
            for d in closed:
                problems += [f"task {d.task['id'][:60]!r} (turn {d.turn}, {d.scenario}): {p}"
                             for p in d.problems]
            return {
                "turns": self.turn,
                "heartbeats": self.heartbeats,
                "polls": self.polls,
                "requests": self.requests,
                "refusalWindows": self.refusal_windows,
                "redirectedElsewhere": self.caught,
                "tasks": len(closed),
                "commands": sum(d.command_count for d in closed),
                "outcomes": outcomes,
                "scenarios": dict(sorted(self.counts.items())),
                "problems": problems,
            }


# -- the schedule -------------------------------------------------------------

def small_task(prefix, size=3):
    def build(turn):
        expected = [cheap_command(turn * 7 + i) for i in range(size)]
        task = {"id": f"{prefix}-{turn}", "serverId": "s", "intentName": prefix,
                "commands": [c for c, _ in expected], "riskLevel": 1, "status": "claimed"}
        return task, expected
    return build


def big_task(turn):
    expected = [cheap_command(turn + i) for i in range(1000)]
    return {"id": f"big-{turn}", "intentName": "thousand", "commands": [c for c, _ in expected]}, expected


def odd_task(turn):
    task_id = ODD_IDS[turn % len(ODD_IDS)]
    expected = [cheap_command(turn)]
    return {"id": task_id, "intentName": "odd\nid", "commands": [c for c, _ in expected]}, expected


def rotating(bodies):
    """One scenario answer per turn, cycling through the given bodies."""
    state = {"i": 0}

    def pick():
        body = bodies[state["i"] % len(bodies)]
        state["i"] += 1
        return body
    return pick


def transport(what, method, path, *causes):
    """The log line of a request that failed on the wire; libcurl words some
    causes differently from release to release, so any of causes will do."""
    either = "|".join(re.escape(cause) for cause in causes)
    return re.compile(rf'{what} failed: {method} "http://[^"]+{re.escape(path)}": (?:{either})')


# A body cut short, as libcurl 7.88 (Debian 12) and 8.x (Debian 13) say it.
CUT_SHORT = ("transfer closed with 1000 bytes remaining", "end of response with 1000 bytes missing")


def cheap_scenarios(token):
    """Scenarios that cost no more than a plain turn (or a second or so)."""
    wrong = rotating(WRONG_TYPES)
    utf8 = rotating(INVALID_UTF8)
    truncated = rotating(TRUNCATED_JSON)
    deep = rotating(list(deep_bodies()))
    long_error = ("e" * 5000 + " token Bearer " + token).encode()
    L = []

    def add(name, **kw):
        L.append(lambda name=name, kw=kw: Scenario(name, **{k: (v() if callable(v) and k in
                                                                 ("poll", "heartbeat") else v)
                                                             for k, v in kw.items()}))

    add("idle")
    add("task", task=small_task("task"))
    add("heartbeat 500", heartbeat=status(500, b"database down\n"),
        log="heartbeat failed: heartbeat returned 500 Internal Server Error: database down")
    add("heartbeat 503 with the token echoed",
        heartbeat=status(503, f"no access for Bearer {token}".encode()),
        log="heartbeat failed: heartbeat returned 503 Service Unavailable: no access for Bearer [redacted]")
    cut = "x" * (4096 - len(token) // 2 - 2)  # the 4096-byte cut lands inside the token
    add("heartbeat 500 cutting the echoed token", heartbeat=status(500, (cut + token).encode()),
        log="heartbeat failed: heartbeat returned 500 Internal Server Error: " + cut + "[redacted]")
    add("heartbeat dropped", heartbeat=Answer("drop"),
        log=transport("heartbeat", "Post", HEARTBEAT_PATH, "Empty reply from server"))
    add("heartbeat truncated", heartbeat=Answer("truncate", 200, b"{"),
        log=transport("heartbeat", "Post", HEARTBEAT_PATH, *CUT_SHORT))
    add("poll 500 long body", poll=status(500, long_error),
        log="poll failed: task poll returned 500 Internal Server Error: " + "e" * 4096)
    add("poll 502", poll=status(502, b"<html>bad gateway</html>"),
        log="poll failed: task poll returned 502 Bad Gateway: <html>bad gateway</html>")
    add("poll 202", poll=status(202, b'{"task":null}'),
        log='poll failed: task poll returned 202 Accepted: {"task":null}')
    add("poll 429", poll=status(429, b"slow down"),
        log="poll failed: task poll returned 429 Too Many Requests: slow down")
    # nlohmann-json 3.11 (Debian 13) names an empty input as such.
    add("poll empty 200", poll=status(200, b""),
        log=re.compile(r"poll failed: parse error at line 1, column 1: (syntax error while parsing value - "
                       r"unexpected end of input|attempting to parse an empty input)"))
    add("poll truncated JSON", poll=lambda: status(200, truncated()),
        log=re.compile(r"poll failed: parse error at line 1, column \d+: syntax error"))
    add("poll truncated transfer", poll=Answer("truncate", 200, b'{"task":{"id":"t",'),
        log=transport("poll", "Get", TASKS_PATH, *CUT_SHORT))
    add("poll dropped", poll=Answer("drop"),
        log=transport("poll", "Get", TASKS_PATH, "Empty reply from server"))
    add("poll wrong types", poll=lambda: status(200, wrong()),
        log=re.compile(r"poll failed: (cannot read \w+|number overflow)"))
    add("poll invalid UTF-8", poll=lambda: status(200, utf8()),
        log=re.compile(r"poll failed: parse error at line 1, column \d+: syntax error while "
                       r"parsing value - invalid (string|literal)"))
    add("poll deeply nested", poll=lambda: status(200, deep()),
        log="poll failed: parse error: nested deeper than 256 levels")
    add("poll above the cap", poll=Answer("big"),
        log=f"poll failed: task poll returned a body larger than {BODY_CAP} bytes")
    add("heartbeat redirected to another port",
        heartbeat=Answer("status", 307, location=lambda plane: plane.catcher_url))
    add("poll redirected in a loop", poll=Answer("status", 302, location=TASKS_PATH),
        log=transport("poll", "Get", TASKS_PATH, "Maximum (10) redirects followed"))
    add("poll null task", poll=status(200, b'{"task":null} trailing garbage'))
    add("poll empty object", poll=status(200, b'{"TASK":null,"extra":[1,2,{"x":"\xc3\xa9"}]}'))
    add("task of 1000 commands", task=big_task)
    add("odd id", task=odd_task)
    add("results already finished", task=small_task("fin", 1), finished=True)
    add("connection refused", refuse_seconds=0.3,
        log=transport("poll", "Get", TASKS_PATH, "Failed to connect to"))
    return L


def expensive_scenarios(long_soak):
    """Scenarios that cost retry pauses or a full client time-out."""
    L = [
        lambda: Scenario("results refused once (500)", task=small_task("r500", 2), refusals=["500"],
                         cost=3),
        lambda: Scenario("results dropped once", task=small_task("rdrop", 1), refusals=["drop"],
                         cost=3),
        lambda: Scenario("poll slower than the time-out", poll=Answer("hang"),
                         log=transport("poll", "Get", TASKS_PATH, "Operation timed out after"),
                         cost=30),
    ]
    if long_soak:
        L += [
            lambda: Scenario("results refused twice (400)", task=small_task("r400", 2),
                             refusals=["400", "500"], cost=9),
            lambda: Scenario("results refused four times", task=small_task("r4", 1),
                             refusals=["500", "drop", "400", "500"], cost=30),
            lambda: Scenario("results refused five times", task=small_task("r5", 1),
                             refusals=["500"] * 5, cost=30,
                             log="poll failed: result post returned 500 Internal Server Error: "
                                 "refused, attempt 5"),
            lambda: Scenario("heartbeat slower than the time-out", heartbeat=Answer("hang"),
                             log=transport("heartbeat", "Post", HEARTBEAT_PATH,
                                           "Operation timed out after"), cost=30),
        ]
    return L


class Schedule:
    """Cheap scenarios in rotation; each expensive one placed `rare_every`
    scenarios apart (0: every expensive scenario right after the first round).

    With recover_between (the default) every scenario but "idle" is followed
    by an idle turn: the agent backs off from a control plane that fails
    turn after turn and stays quiet about it, so each hostile answer has to
    come after a good turn to be met, and logged, as a first failure."""

    def __init__(self, token, long_soak=False, rare_every=0, slow_answers=None,
                 recover_between=True):
        self.cheap = cheap_scenarios(token)
        self.expensive = expensive_scenarios(long_soak)
        self.rare_every = rare_every
        self.slow_answers = slow_answers  # at most this many 30-second scenarios
        self.slow_used = 0
        self.rare_index = 0
        self.cheap_index = 0
        self.recover_between = recover_between
        self.served = 0  # scenarios of the rotation, recovery turns not counted
        self.recover_next = False

    def __call__(self, turn):
        if self.recover_next:
            self.recover_next = False
            return Scenario("idle")
        self.served += 1
        scenario = self._next(self.served)
        self.recover_next = self.recover_between and scenario.name != "idle"
        return scenario

    def _next(self, turn):
        want_rare = False
        if self.rare_every:
            want_rare = turn % self.rare_every == 0
        else:
            want_rare = (turn > len(self.cheap) and self.rare_index < len(self.expensive)
                         and turn % 2 == 0)
        if want_rare:
            for _ in range(len(self.expensive)):
                scenario = self.expensive[self.rare_index % len(self.expensive)]()
                self.rare_index += 1
                if scenario.cost >= CLIENT_TIMEOUT and self.slow_answers is not None:
                    if self.slow_used >= self.slow_answers:
                        continue
                    self.slow_used += 1
                return scenario
        scenario = self.cheap[self.cheap_index % len(self.cheap)]()
        self.cheap_index += 1
        return scenario


def main(argv=None):
    parser = argparse.ArgumentParser(prog="hostile.py", description="a hostile control plane")
    sub = parser.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("serve")
    p.add_argument("--listen", default="127.0.0.1:0", metavar="HOST:PORT")
    p.add_argument("--token", required=True)
    p.add_argument("--expensive", action="store_true",
                   help="also the scenarios that cost 30 seconds each")
    p.add_argument("--rare-every", type=int, default=200, metavar="TURNS")
    args = parser.parse_args(argv)
    host, _, port = args.listen.rpartition(":")
    schedule = Schedule(args.token, long_soak=args.expensive, rare_every=args.rare_every)
    plane = HostilePlane(args.token, schedule, listen=(host or "127.0.0.1", int(port))).start()
    print(f"hostile plane listening on {plane.url}", flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        while True:
            time.sleep(3600)
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        plane.stop()
        plane.finish()
        print(json.dumps(plane.report(), indent=1), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
