#!/usr/bin/python3
"""devplane: a small local control plane for developing and testing the agent.

Server:

    devplane.py serve --listen 127.0.0.1:PORT --token TOKEN
                      [--releases-dir DIR] [--state-file FILE]

PORT 0 picks a free port. Once listening, one line is printed and flushed:
"devplane listening on http://HOST:PORT".

Agent API (every request needs "Authorization: Bearer TOKEN", else 401):

    POST /api/agent/heartbeat           record headers and body; 204
    GET  /api/agent/tasks               204 when nothing is queued, else 200
                                        {"task": {...}} and the task is "claimed"
    POST /api/agent/tasks/<id>/result   record results; 200 {"ok":true};
                                        finished task: 400 {"error":"task already
                                        finished"}; unknown id: 404

Releases (no token): GET /releases/<path> serves <path> from --releases-dir.

Admin API, accepted from loopback addresses only and without a token:

    POST /admin/tasks       {"intentName", "commands": [...],
                             "capabilities": [{"name", "payload"}],
                             optional "id", "serverId", "riskLevel"}
                            capability entries become the command texts
                            "quillmere-agent capability NAME --payload B64"
                            (compact JSON, URL-safe base64 without "=");
                            answers the new task
    GET  /admin/tasks       every task with its status and results
    GET  /admin/heartbeats  recorded heartbeats
    GET  /admin/requests    every non-admin request: method, path, headers,
                            body, time
    POST /admin/reset       forget tasks, heartbeats, requests and scripts
    POST /admin/script      queue scripted answers (one object, a list, or
                            {"answers": [...]}); GET shows what is left,
                            DELETE drops them

A scripted answer is {"method", "path", "status", "body", "bodyParts",
"contentType", "headers", "delay", "times"}. "path" is an exact path or a
prefix ending in "*"; a missing "method" matches any. Before its normal
handling every non-admin request (after being logged) looks for the first
queued answer that matches it; a match is consumed ("times", default 1),
waits "delay" seconds, and answers "status" with "body" verbatim. An answer
without "status" only delays and then lets the request through to the normal
handling. "bodyParts" ([[text, count], ...]) replaces "body" with each text
repeated count times, streamed with its length stated up front, for bodies too
large to pass through the admin API (a client that stops reading early is
not an error).

The result path carries the task id percent-encoded as one segment; the plane
decodes it before looking the task up.

Task status goes "queued" -> "claimed" -> "finished".

Operator commands:

    devplane.py enqueue --plane URL [--intent NAME] [--command TEXT]...
                        [--capability NAME JSON]... [--id ID] [--follow]
        Queues one task; prints its id and command texts. --command adds a
        command text as it stands ("uptime", "quillmere-agent self-update");
        --capability adds a capability with a JSON payload, which becomes
        "quillmere-agent capability NAME --payload B64" (the payload as
        compact JSON, URL-safe base64 without "="). Commands keep the order
        of the options. --follow goes on as follow does for this task.
    devplane.py follow --plane URL [TASK_ID]... [--timeout SECONDS]
        Prints each task's status changes and then its results as they
        arrive, until every followed task is finished or the time-out
        passes (default 600 s). Without ids it follows the tasks not
        finished yet. Exit status 0 when all finished with exit code 0, 1
        when a command failed, 3 on the time-out.
    devplane.py capabilities [--agent PATH]
        Lists the capabilities the agent binary supports, one per line
        (asks the binary: quillmere-agent -list-capabilities; default PATH
        quillmere-agent on PATH, else /usr/local/bin/quillmere-agent).
    devplane.py show --plane URL [--heartbeats]
        Prints every task with its results.
"""

import argparse
import base64
import copy
import ipaddress
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CAPABILITY_PREFIX = "quillmere-agent capability "
RESULT_SUFFIX = "/result"
TASKS_PATH = "/api/agent/tasks"
TASK_PREFIX = "/api/agent/tasks/"
MAX_BODY = 64 * 1024 * 1024


def encode_payload(payload):
    """Compact JSON in URL-safe base64 without padding, as the agent reads it."""
    raw = json.dumps(payload, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    return base64.urlsafe_b64encode(raw).decode("ascii").rstrip("=")


def capability_command(name, payload):
    return f"{CAPABILITY_PREFIX}{name} --payload {encode_payload(payload)}"


class BadRequest(Exception):
    pass


class PlaneState:
    """Everything the plane knows; one lock guards all of it."""

    def __init__(self, state_file=None):
        self.lock = threading.Lock()
        self.state_file = state_file
        self.reset_locked()
        if state_file and os.path.exists(state_file):
            with open(state_file, encoding="utf-8") as f:
                saved = json.load(f)
            self.tasks = saved.get("tasks", [])
            self.next_id = saved.get("nextId", len(self.tasks) + 1)

    def reset_locked(self):
        self.tasks = []
        self.next_id = 1
        self.heartbeats = []
        self.requests = []
        self.scripts = []

    def save_locked(self):
        if not self.state_file:
            return
        directory = os.path.dirname(os.path.abspath(self.state_file))
        fd, tmp = tempfile.mkstemp(dir=directory, prefix=".devplane-state-")
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump({"nextId": self.next_id, "tasks": self.tasks}, f, indent=2)
        os.replace(tmp, self.state_file)

    def find_task_locked(self, task_id):
        for task in self.tasks:
            if task["id"] == task_id:
                return task
        return None

    def add_task(self, spec):
        if not isinstance(spec, dict):
            raise BadRequest("task must be a JSON object")
        commands = spec.get("commands", [])
        if not isinstance(commands, list) or not all(isinstance(c, str) for c in commands):
            raise BadRequest("commands must be an array of strings")
        commands = list(commands)
        capabilities = spec.get("capabilities", [])
        if not isinstance(capabilities, list):
            raise BadRequest("capabilities must be an array")
        for cap in capabilities:
            if not isinstance(cap, dict) or not isinstance(cap.get("name"), str):
                raise BadRequest("each capability needs a name")
            commands.append(capability_command(cap["name"], cap.get("payload", {})))
        risk = spec.get("riskLevel", 0)
        if not isinstance(risk, int) or isinstance(risk, bool):
            raise BadRequest("riskLevel must be an integer")
        with self.lock:
            task_id = spec.get("id")
            if task_id is None:
                task_id = f"task-{self.next_id}"
                self.next_id += 1
            elif not isinstance(task_id, str) or self.find_task_locked(task_id):
                raise BadRequest("id must be a new string")
            task = {
                "id": task_id,
                "serverId": str(spec.get("serverId", "devplane-server")),
                "intentName": str(spec.get("intentName", "manual")),
                "commands": commands,
                "riskLevel": risk,
                "status": "queued",
                "createdAt": time.time(),
                "claimedAt": None,
                "finishedAt": None,
                "results": None,
                "resultPosts": 0,
            }
            self.tasks.append(task)
            self.save_locked()
            return copy.deepcopy(task)

    def claim(self):
        with self.lock:
            for task in self.tasks:
                if task["status"] == "queued":
                    task["status"] = "claimed"
                    task["claimedAt"] = time.time()
                    self.save_locked()
                    return {key: copy.deepcopy(task[key]) for key in
                            ("id", "serverId", "intentName", "commands", "riskLevel", "status")}
        return None

    def finish(self, task_id, results):
        """Returns (status, answer) for a result post."""
        with self.lock:
            task = self.find_task_locked(task_id)
            if task is None:
                return 404, {"error": "task not found"}
            task["resultPosts"] += 1
            if task["status"] == "finished":
                return 400, {"error": "task already finished"}
            task["status"] = "finished"
            task["finishedAt"] = time.time()
            task["results"] = results
            self.save_locked()
            return 200, {"ok": True}

    def take_script(self, method, path):
        with self.lock:
            for i, entry in enumerate(self.scripts):
                want_method = entry.get("method")
                if want_method and want_method.upper() != method:
                    continue
                want_path = entry.get("path", "*")
                if want_path.endswith("*"):
                    if not path.startswith(want_path[:-1]):
                        continue
                elif want_path != path:
                    continue
                entry["times"] = entry.get("times", 1) - 1
                if entry["times"] <= 0:
                    del self.scripts[i]
                return dict(entry)
        return None

    def add_scripts(self, body):
        if isinstance(body, dict) and "answers" in body:
            body = body["answers"]
        entries = body if isinstance(body, list) else [body]
        for entry in entries:
            if not isinstance(entry, dict):
                raise BadRequest("a scripted answer must be a JSON object")
            times = entry.get("times", 1)
            if not isinstance(times, int) or times < 1:
                raise BadRequest("times must be a positive integer")
            if "status" in entry and not isinstance(entry["status"], int):
                raise BadRequest("status must be an integer")
            if not isinstance(entry.get("body", ""), str):
                raise BadRequest("body must be a string")
            parts = entry.get("bodyParts", [])
            if not isinstance(parts, list) or not all(
                    isinstance(p, list) and len(p) == 2 and isinstance(p[0], str)
                    and isinstance(p[1], int) and p[1] >= 0 for p in parts):
                raise BadRequest("bodyParts must be a list of [text, count] pairs")
        with self.lock:
            self.scripts.extend(copy.deepcopy(entries))
            return len(self.scripts)


def is_loopback(host):
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return False
    if address.version == 6 and address.ipv4_mapped:
        address = address.ipv4_mapped
    return address.is_loopback


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "devplane/1"

    # Quiet: tests read the request log through the admin API instead.
    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("devplane: " + (fmt % args) + "\n")

    @property
    def state(self):
        return self.server.state

    # -- plumbing --------------------------------------------------------

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            total = 0
            while True:
                size_line = self.rfile.readline(1024)
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                total += size
                if total > MAX_BODY:
                    raise BadRequest("body too large")
                chunks.append(self.rfile.read(size))
                self.rfile.readline(1024)
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            raise BadRequest("body too large")
        return self.rfile.read(length) if length > 0 else b""

    def answer(self, status, body=b"", content_type="text/plain; charset=utf-8", headers=None):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, str(value))
        if status != 204 and status >= 200:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and status != 204 and body:
            self.wfile.write(body)

    def answer_parts(self, status, parts, content_type):
        """Streams each text repeated count times, in pieces of about 1 MiB."""
        encoded = [(text.encode("utf-8"), count) for text, count in parts]
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(sum(len(t) * n for t, n in encoded)))
        self.end_headers()
        try:
            for data, count in encoded:
                per_piece = max(1, (1 << 20) // max(1, len(data)))
                while count > 0:
                    n = min(count, per_piece)
                    self.wfile.write(data * n)
                    count -= n
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def answer_json(self, status, value):
        text = json.dumps(value, separators=(",", ":")) if status != 204 else ""
        self.answer(status, text, "application/json")

    # -- dispatch --------------------------------------------------------

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def dispatch(self):
        try:
            body = self.read_body()
        except (BadRequest, ValueError) as e:
            self.close_connection = True
            self.answer(400, f"bad request body: {e}\n")
            return
        path = self.path
        if path == "/admin" or path.startswith("/admin/"):
            self.handle_admin(path, body)
            return
        self.log_request_record(path, body)
        script = self.state.take_script(self.command, path)
        if script is not None:
            delay = script.get("delay") or 0
            if delay > 0:
                time.sleep(delay)
            if "status" in script and "bodyParts" in script:
                self.answer_parts(script["status"], script["bodyParts"],
                                  script.get("contentType", "text/plain; charset=utf-8"))
                return
            if "status" in script:
                self.answer(script["status"], script.get("body", ""),
                            script.get("contentType", "text/plain; charset=utf-8"),
                            script.get("headers"))
                return
        if path.startswith("/releases/"):
            self.handle_release(path)
        elif path.startswith("/api/agent/"):
            self.handle_agent(path, body)
        else:
            self.answer(404, "not found\n")

    def log_request_record(self, path, body):
        record = {
            "method": self.command,
            "path": path,
            "headers": {name: value for name, value in self.headers.items()},
            "headerList": [[name, value] for name, value in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
            "bodyBytes": len(body),
            "time": time.time(),
        }
        with self.state.lock:
            self.state.requests.append(record)

    # -- agent API -------------------------------------------------------

    def authorized(self):
        return self.headers.get("Authorization") == f"Bearer {self.server.token}"

    def handle_agent(self, raw_path, body):
        if not self.authorized():
            self.answer(401, "unauthorized\n")
            return
        # Route like a real web framework would: the query is not part of the
        # path, and a task id is one path segment.
        path = urllib.parse.urlsplit(raw_path).path
        if path == "/api/agent/heartbeat" and self.command == "POST":
            self.record_heartbeat(body)
            self.answer(204)
        elif path == TASKS_PATH and self.command == "GET":
            task = self.state.claim()
            if task is None:
                self.answer(204)
            else:
                self.answer_json(200, {"task": task})
        elif (path.startswith(TASK_PREFIX) and path.endswith(RESULT_SUFFIX)
              and len(path) > len(TASK_PREFIX) + len(RESULT_SUFFIX)
              and "/" not in path[len(TASK_PREFIX):-len(RESULT_SUFFIX)]
              and self.command == "POST"):
            self.record_result(path[len(TASK_PREFIX):-len(RESULT_SUFFIX)], body)
        else:
            self.answer(404, "not found\n")

    def record_heartbeat(self, body):
        text = body.decode("utf-8", errors="replace")
        try:
            parsed = json.loads(text)
        except ValueError:
            parsed = None
        record = {
            "time": time.time(),
            "headers": {name: value for name, value in self.headers.items()},
            "body": text,
            "json": parsed,
        }
        with self.state.lock:
            self.state.heartbeats.append(record)

    def record_result(self, raw_id, body):
        # The agent percent-encodes the id into one path segment; decode it
        # as a web framework would.
        task_id = urllib.parse.unquote(raw_id)
        with self.state.lock:
            found = self.state.find_task_locked(task_id) is not None
        if not found:
            self.answer_json(404, {"error": "task not found"})
            return
        try:
            parsed = json.loads(body.decode("utf-8"))
        except ValueError as e:
            self.answer_json(400, {"error": f"invalid json: {e}"})
            return
        results = parsed.get("results") if isinstance(parsed, dict) else None
        if not isinstance(results, list):
            self.answer_json(400, {"error": "results must be an array"})
            return
        status, answer = self.state.finish(task_id, results)
        self.answer_json(status, answer)

    # -- releases --------------------------------------------------------

    def handle_release(self, path):
        root = self.server.releases_dir
        relative = urllib.parse.unquote(urllib.parse.urlsplit(path).path)[len("/releases/"):]
        if not root or self.command not in ("GET", "HEAD"):
            self.answer(404, "not found\n")
            return
        full = os.path.realpath(os.path.join(root, relative))
        base = os.path.realpath(root)
        if not full.startswith(base + os.sep) or not os.path.isfile(full):
            self.answer(404, "not found\n")
            return
        with open(full, "rb") as f:
            data = f.read()
        kind = "application/json" if full.endswith(".json") else "application/octet-stream"
        self.answer(200, data, kind)

    # -- admin API -------------------------------------------------------

    def handle_admin(self, path, body):
        if not is_loopback(self.client_address[0]):
            self.answer(403, "admin API is loopback only\n")
            return
        try:
            value = json.loads(body.decode("utf-8")) if body.strip() else None
        except ValueError as e:
            self.answer_json(400, {"error": f"invalid json: {e}"})
            return
        route = (self.command, urllib.parse.urlsplit(path).path.rstrip("/"))
        state = self.state
        try:
            if route == ("POST", "/admin/tasks"):
                self.answer_json(200, {"task": state.add_task(value or {})})
            elif route == ("GET", "/admin/tasks"):
                with state.lock:
                    self.answer_json(200, {"tasks": copy.deepcopy(state.tasks)})
            elif route == ("GET", "/admin/heartbeats"):
                with state.lock:
                    self.answer_json(200, {"heartbeats": list(state.heartbeats)})
            elif route == ("GET", "/admin/requests"):
                with state.lock:
                    self.answer_json(200, {"requests": list(state.requests)})
            elif route == ("POST", "/admin/reset"):
                with state.lock:
                    state.reset_locked()
                    state.save_locked()
                self.answer_json(200, {"ok": True})
            elif route == ("POST", "/admin/script"):
                pending = state.add_scripts(value if value is not None else [])
                self.answer_json(200, {"ok": True, "pending": pending})
            elif route == ("GET", "/admin/script"):
                with state.lock:
                    self.answer_json(200, {"answers": copy.deepcopy(state.scripts)})
            elif route == ("DELETE", "/admin/script"):
                with state.lock:
                    state.scripts = []
                self.answer_json(200, {"ok": True})
            else:
                self.answer_json(404, {"error": "no such admin endpoint"})
        except BadRequest as e:
            self.answer_json(400, {"error": str(e)})


class PlaneServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def parse_listen(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit():
        raise argparse.ArgumentTypeError(f"expected HOST:PORT, got {text!r}")
    return host.strip("[]") or "127.0.0.1", int(port)


def serve(args):
    host, port = args.listen
    server = PlaneServer((host, port), Handler)
    server.state = PlaneState(args.state_file)
    server.token = args.token
    server.releases_dir = os.path.abspath(args.releases_dir) if args.releases_dir else None
    server.verbose = args.verbose

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    bound_host, bound_port = server.server_address[:2]
    shown = f"[{bound_host}]" if ":" in bound_host else bound_host
    print(f"devplane listening on http://{shown}:{bound_port}", flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


# -- operator commands ---------------------------------------------------

def admin_call(plane, method, path, value=None):
    data = None if value is None else json.dumps(value).encode("utf-8")
    request = urllib.request.Request(plane.rstrip("/") + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.loads(response.read() or b"null")
    except urllib.error.HTTPError as e:
        detail = e.read().decode("utf-8", errors="replace").strip()
        raise SystemExit(f"devplane: {method} {path}: {e.code} {detail}")
    except urllib.error.URLError as e:
        raise SystemExit(f"devplane: cannot reach {plane}: {e.reason}")


class CommandAction(argparse.Action):
    """--command and --capability append to one list, so that the task runs
    them in the order given."""

    def __call__(self, parser, namespace, values, option_string=None):
        items = getattr(namespace, self.dest, None) or []
        items.append((option_string, values))
        setattr(namespace, self.dest, items)


def enqueue(args):
    commands = []
    for option, value in args.items or []:
        if option == "--command":
            commands.append(value)
            continue
        name, payload_text = value
        try:
            payload = json.loads(payload_text)
        except ValueError as e:
            raise SystemExit(f"devplane: capability {name}: payload is not JSON: {e}")
        # Built here, in order with the plain commands; the plane takes texts.
        commands.append(capability_command(name, payload))
    spec = {"intentName": args.intent, "commands": commands}
    if args.id is not None:
        spec["id"] = args.id
    task = admin_call(args.plane, "POST", "/admin/tasks", spec)["task"]
    print(f"queued {task['id']} intent={task['intentName']} commands={len(task['commands'])}")
    for command in task["commands"]:
        print(f"  {command}")
    if args.follow:
        sys.stdout.flush()
        return follow_tasks(args.plane, [task["id"]], args.timeout)
    return 0


def print_result(result):
    if not isinstance(result, dict):
        print(f"  ? {result!r}")
        return
    print(f"  - {result.get('command')}  exit={result.get('exitCode')}  "
          f"{result.get('durationMs')} ms")
    if result.get("stdout"):
        print("    stdout:")
        print(indent(result["stdout"]))
    if result.get("stderr"):
        print("    stderr:")
        print(indent(result["stderr"]))


FOLLOW_POLL_SECONDS = 0.5
FOLLOW_TIMED_OUT = 3


def follow_tasks(plane, task_ids, timeout):
    """Prints status changes and results until the tasks are finished."""
    deadline = time.monotonic() + timeout
    wanted = list(task_ids)
    seen = {}
    failed = False
    while True:
        tasks = {t["id"]: t for t in admin_call(plane, "GET", "/admin/tasks")["tasks"]}
        if not wanted:
            wanted = [i for i, t in tasks.items() if t["status"] != "finished"]
            if not wanted:
                print("no unfinished tasks")
                return 0
        for task_id in wanted:
            task = tasks.get(task_id)
            if task is None:
                raise SystemExit(f"devplane: no task {task_id}")
            if seen.get(task_id) == task["status"]:
                continue
            seen[task_id] = task["status"]
            print(f"{task_id}  {task['status']}  {format_time(time.time())}")
            for result in task.get("results") or []:
                print_result(result)
                failed = failed or not isinstance(result, dict) or result.get("exitCode") != 0
        sys.stdout.flush()
        if all(seen.get(i) == "finished" for i in wanted):
            return 1 if failed else 0
        if time.monotonic() >= deadline:
            unfinished = " ".join(i for i in wanted if seen.get(i) != "finished")
            print(f"timed out after {timeout:g} s waiting for {unfinished}", file=sys.stderr)
            return FOLLOW_TIMED_OUT
        time.sleep(FOLLOW_POLL_SECONDS)


def follow(args):
    return follow_tasks(args.plane, args.task_ids, args.timeout)


def agent_program(path):
    if path:
        return path
    return shutil.which("quillmere-agent") or "/usr/local/bin/quillmere-agent"


def capabilities(args):
    program = agent_program(args.agent)
    try:
        done = subprocess.run([program, "-list-capabilities"], capture_output=True, text=True,
                              timeout=30, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
    except (OSError, subprocess.TimeoutExpired) as e:
        raise SystemExit(f"devplane: cannot ask {program}: {e}")
    if done.returncode != 0:
        detail = (done.stderr.strip().splitlines() or [""])[0]
        raise SystemExit(f"devplane: {program} -list-capabilities exited {done.returncode}: {detail}")
    sys.stdout.write(done.stdout)
    return 0


def format_time(stamp):
    return time.strftime("%Y/%m/%d %H:%M:%S", time.localtime(stamp)) if stamp else "-"


def indent(text, prefix="      "):
    return "\n".join(prefix + line for line in text.splitlines()) if text else prefix + "(empty)"


def show(args):
    tasks = admin_call(args.plane, "GET", "/admin/tasks")["tasks"]
    if not tasks:
        print("no tasks")
    for task in tasks:
        print(f"{task['id']}  {task['status']}  intent={task['intentName']}  "
              f"created {format_time(task.get('createdAt'))}  "
              f"finished {format_time(task.get('finishedAt'))}")
        results = task.get("results")
        if results is None:
            for command in task["commands"]:
                print(f"  - {command}")
            continue
        for result in results:
            print_result(result)
    if args.heartbeats:
        beats = admin_call(args.plane, "GET", "/admin/heartbeats")["heartbeats"]
        print(f"{len(beats)} heartbeat(s)")
        if beats:
            last = beats[-1]
            print(f"last at {format_time(last['time'])}:")
            print(indent(json.dumps(last["json"], indent=2) if last["json"] is not None
                         else last["body"], "  "))
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="devplane.py", description="local control plane")
    sub = parser.add_subparsers(dest="cmd", required=True)

    p = sub.add_parser("serve", help="run the control plane")
    p.add_argument("--listen", type=parse_listen, default=("127.0.0.1", 0), metavar="HOST:PORT")
    p.add_argument("--token", required=True)
    p.add_argument("--releases-dir")
    p.add_argument("--state-file")
    p.add_argument("--verbose", action="store_true", help="log each request to stderr")
    p.set_defaults(func=serve)

    p = sub.add_parser("enqueue", help="queue a task")
    p.add_argument("--plane", required=True, metavar="URL")
    p.add_argument("--intent", default="manual")
    p.add_argument("--command", dest="items", action=CommandAction, metavar="TEXT",
                   help="a command text, as it stands")
    p.add_argument("--capability", dest="items", action=CommandAction, nargs=2,
                   metavar=("NAME", "JSON"),
                   help="a capability and its JSON payload (sent base64-encoded)")
    p.add_argument("--id")
    p.add_argument("--follow", action="store_true", help="then follow the task")
    p.add_argument("--timeout", type=float, default=600, help="time-out of --follow, seconds")
    p.set_defaults(func=enqueue)

    p = sub.add_parser("follow", help="print results as they arrive")
    p.add_argument("--plane", required=True, metavar="URL")
    p.add_argument("task_ids", nargs="*", metavar="TASK_ID")
    p.add_argument("--timeout", type=float, default=600, metavar="SECONDS")
    p.set_defaults(func=follow)

    p = sub.add_parser("capabilities", help="list the capabilities the agent supports")
    p.add_argument("--agent", metavar="PATH", help="the agent binary to ask")
    p.set_defaults(func=capabilities)

    p = sub.add_parser("show", help="print tasks and their results")
    p.add_argument("--plane", required=True, metavar="URL")
    p.add_argument("--heartbeats", action="store_true", help="also show the last heartbeat")
    p.set_defaults(func=show)

    args = parser.parse_args(argv)
    return args.func(args)


if __name__ == "__main__":
    sys.exit(main())
