"""The test host's stand-ins for systemctl and journalctl, and the supervisor
that runs a unit's processes (systemd itself does not run in a test host).

Units are either built in (the real services of services.py: nginx, PHP-FPM,
sshd, MariaDB, PostgreSQL, pebble) or unit files found under
/etc/systemd/system, /run/systemd/system and /lib/systemd/system. A unit file
is read when first used and again only on daemon-reload, as with systemd.

A started unit runs under a detached supervisor (`units.py supervise UNIT`):
it runs ExecStartPre and starts ExecStart as the unit's user with the unit's
environment, appends the output to the unit's journal file, restarts it
(ExecStartPre again first) when Restart= asks after RestartSec=, and stops
it on SIGTERM. Its state lives in /run/testhost/units/UNIT.state.

As with systemd, a command's output is a stream that JOURNAL_STREAM names
(device:inode), and a line that starts with "<N>" is filed under priority N.
Type=notify: the unit gets NOTIFY_SOCKET (a datagram socket of its own) and
is active once its main process sends READY=1, or is stopped with result
'timeout' after TimeoutStartSec=. With WatchdogSec= it also gets
WATCHDOG_USEC, and a main process that sends no WATCHDOG=1 within that time
gets SIGABRT (then SIGKILL) and result 'watchdog'. Only the main process may
notify (NotifyAccess=main). Restart= then decides as systemd does.
"""

import grp
import json
import os
import pwd
import re
import resource
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostlib  # noqa: E402
from hostlib import SYSTEMD_PATH, UNITS_STATE  # noqa: E402

UNIT_DIRS = ("/etc/systemd/system", "/run/systemd/system", "/lib/systemd/system")
UNIT_SUFFIXES = ("service", "timer", "socket", "target", "path", "mount", "slice", "scope")
LOADED_DIR = UNITS_STATE + "/loaded"
DEFAULT_STOP_TIMEOUT = 10.0
DEFAULT_START_TIMEOUT = 90.0
NOTIFY_DIR = UNITS_STATE + "/notify"


class UnitError(Exception):
    pass


def _services():
    import services
    return services


# -- names and unit files --------------------------------------------------

def unit_name(name):
    if name.rsplit(".", 1)[-1] in UNIT_SUFFIXES and "." in name:
        return name
    return name + ".service"


def builtin(unit):
    return _services().lookup(unit)


def canonical(unit):
    service = builtin(unit)
    return service.unit if service else unit


def find_unit_file(unit):
    for directory in UNIT_DIRS:
        path = os.path.join(directory, unit)
        if os.path.exists(path):
            if os.path.realpath(path) == "/dev/null":
                return None
            return path
    return None


# -- systemd's quoting -------------------------------------------------------

_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "a": "\a", "b": "\b", "f": "\f", "v": "\v",
            "s": " ", "\\": "\\", '"': '"', "'": "'"}


def _unescape(text, i):
    """C escape at text[i] == '\\'; returns (character(s), next index)."""
    if i + 1 >= len(text):
        return "\\", i + 1
    c = text[i + 1]
    if c in _ESCAPES:
        return _ESCAPES[c], i + 2
    if c == "x" and re.match(r"[0-9a-fA-F]{2}", text[i + 2:i + 4]):
        return chr(int(text[i + 2:i + 4], 16)), i + 4
    if re.match(r"[0-7]{3}", text[i + 1:i + 4]):
        return chr(int(text[i + 1:i + 4], 8)), i + 4
    return c, i + 2


def split_words(text):
    """Splits a command line or an Environment= value the way systemd does:
    words separated by blanks, single or double quotes, C escapes."""
    words, i, n = [], 0, len(text)
    while True:
        while i < n and text[i].isspace():
            i += 1
        if i >= n:
            return words
        word = []
        while i < n and not text[i].isspace():
            c = text[i]
            if c in "'\"":
                i += 1
                while i < n and text[i] != c:
                    if text[i] == "\\":
                        part, i = _unescape(text, i)
                        word.append(part)
                    else:
                        word.append(text[i])
                        i += 1
                i += 1
            elif c == "\\":
                part, i = _unescape(text, i)
                word.append(part)
            else:
                word.append(c)
                i += 1
        words.append("".join(word))


def parse_environment_file(text):
    """KEY=VALUE lines as systemd reads an EnvironmentFile: comments start
    with # or ;, values may be quoted (single quotes literal, double quotes
    with backslash escapes), quoted and unquoted parts join ('it'\\''s' is
    it's), a trailing backslash continues the line."""
    result, i, n = [], 0, len(text)
    while i < n:
        while i < n and text[i] in " \t\r\n":
            i += 1
        if i >= n:
            break
        if text[i] in "#;":
            while i < n and text[i] != "\n":
                i += 1
            continue
        start = i
        while i < n and text[i] not in "=\n":
            i += 1
        key = text[start:i].strip()
        if i >= n or text[i] == "\n" or not re.match(r"^[A-Za-z_][A-Za-z0-9_]*$", key):
            while i < n and text[i] != "\n":
                i += 1
            continue
        i += 1  # "="
        while i < n and text[i] in " \t":
            i += 1
        value, pending_blank = [], ""
        while i < n and text[i] != "\n":
            c = text[i]
            if c == "'":
                value.append(pending_blank)
                pending_blank = ""
                end = text.find("'", i + 1)
                end = n if end < 0 else end
                value.append(text[i + 1:end])
                i = end + 1
            elif c == '"':
                value.append(pending_blank)
                pending_blank = ""
                i += 1
                while i < n and text[i] != '"':
                    if text[i] == "\\" and i + 1 < n:
                        nxt = text[i + 1]
                        if nxt == "\n":
                            i += 2
                            continue
                        if nxt in '"\\`$':
                            value.append(nxt)
                            i += 2
                            continue
                    value.append(text[i])
                    i += 1
                i += 1
            elif c == "\\" and i + 1 < n:
                value.append(pending_blank)
                pending_blank = ""
                if text[i + 1] != "\n":
                    value.append(text[i + 1])
                i += 2
            elif c in " \t\r":
                pending_blank += c  # kept only when more text follows
                i += 1
            else:
                value.append(pending_blank)
                pending_blank = ""
                value.append(c)
                i += 1
        result.append((key, "".join(value)))
    return result


def parse_timespan(text, default=0.0):
    text = text.strip()
    if not text:
        return default
    if text == "infinity":
        return 1e9
    units = {"us": 1e-6, "usec": 1e-6, "ms": 1e-3, "msec": 1e-3, "s": 1, "sec": 1,
             "second": 1, "seconds": 1, "m": 60, "min": 60, "minute": 60, "minutes": 60,
             "h": 3600, "hr": 3600, "hour": 3600, "hours": 3600, "d": 86400, "day": 86400,
             "days": 86400}
    total, found = 0.0, False
    for number, unit in re.findall(r"([0-9.]+)\s*([a-z]*)", text):
        total += float(number) * units.get(unit or "s", 1)
        found = True
    return total if found else default


def _bool(text):
    return text.strip().lower() in ("1", "yes", "true", "on")


# -- unit files --------------------------------------------------------------

def parse_unit_file(path, unit):
    sections = {}
    section = None
    with open(path, encoding="utf-8", errors="replace") as f:
        raw = f.read().split("\n")
    lines, pending = [], ""
    for line in raw:
        if line.endswith("\\") and not line.lstrip().startswith(("#", ";")):
            pending += line[:-1] + " "
            continue
        lines.append(pending + line)
        pending = ""
    if pending:
        lines.append(pending)
    for line in lines:
        stripped = line.strip()
        if not stripped or stripped[0] in "#;":
            continue
        if stripped.startswith("[") and stripped.endswith("]"):
            section = stripped[1:-1]
            sections.setdefault(section, [])
            continue
        if section is None or "=" not in stripped:
            continue
        key, value = stripped.split("=", 1)
        sections[section].append((key.strip(), value.strip()))
    return build_spec(unit, path, sections)


def expand_specifiers(text, unit):
    prefix = unit.rsplit(".", 1)[0]
    instance = prefix.split("@", 1)[1] if "@" in prefix else ""

    def one(match):
        c = match.group(1)
        return {"%": "%", "n": unit, "N": prefix, "p": prefix.split("@", 1)[0],
                "i": instance, "I": instance, "H": os.uname().nodename, "t": "/run",
                "h": "/root", "u": "root"}.get(c, match.group(0))
    return re.sub(r"%(.)", one, text)


def _exec_entry(value, unit):
    flags = ""
    while value and value[0] in "-@:+!":
        flags += value[0]
        value = value[1:]
    argv = split_words(expand_specifiers(value, unit))
    return {"argv": argv, "ignoreFailure": "-" in flags, "argv0": "@" in flags,
            "noExpand": ":" in flags, "privileged": "+" in flags}


def build_spec(unit, path, sections):
    spec = {
        "name": unit, "path": path, "description": unit, "type": "simple",
        "user": None, "group": None, "workingDirectory": None,
        "environment": [], "environmentFiles": [],
        "execStartPre": [], "execStart": [], "execStartPost": [],
        "execReload": [], "execStop": [], "execStopPost": [], "restartPreventExitStatus": [],
        "restart": "no", "restartSec": 0.1, "remainAfterExit": False,
        "pidFile": None, "timeoutStopSec": DEFAULT_STOP_TIMEOUT, "killSignal": "SIGTERM",
        "timeoutStartSec": DEFAULT_START_TIMEOUT, "watchdogSec": 0.0,
        "wantedBy": [], "hasInstall": False, "builtin": None, "loadedAt": time.time(),
    }
    for key, value in sections.get("Unit", []):
        if key == "Description":
            spec["description"] = value
    service = dict(sections.get("Service", []))
    multi = {}
    for key, value in sections.get("Service", []):
        multi.setdefault(key, []).append(value)
    for key in ("execStartPre", "execStart", "execStartPost", "execReload", "execStop",
                "execStopPost"):
        entries = []
        for value in multi.get(key[0].upper() + key[1:], []):
            if not value:
                entries = []  # an empty assignment resets the list
            else:
                entries.append(_exec_entry(value, unit))
        spec[key] = entries
    for value in multi.get("Environment", []):
        if not value:
            spec["environment"] = []
            continue
        for word in split_words(expand_specifiers(value, unit)):
            if "=" in word:
                spec["environment"].append(word)
    for value in multi.get("EnvironmentFile", []):
        if not value:
            spec["environmentFiles"] = []
            continue
        optional = value.startswith("-")
        spec["environmentFiles"].append([expand_specifiers(value.lstrip("-"), unit), optional])
    if "Type" in service:
        spec["type"] = service["Type"].strip() or "simple"
    spec["user"] = expand_specifiers(service["User"], unit) if service.get("User") else None
    spec["group"] = expand_specifiers(service["Group"], unit) if service.get("Group") else None
    if service.get("WorkingDirectory"):
        spec["workingDirectory"] = expand_specifiers(service["WorkingDirectory"], unit)
    if "Restart" in service:
        spec["restart"] = service["Restart"].strip() or "no"
    for value in multi.get("RestartPreventExitStatus", []):
        if not value:
            spec["restartPreventExitStatus"] = []
        else:
            spec["restartPreventExitStatus"] += [int(w) for w in value.split() if w.isdigit()]
    if "RestartSec" in service:
        spec["restartSec"] = parse_timespan(service["RestartSec"], 0.1)
    if "RemainAfterExit" in service:
        spec["remainAfterExit"] = _bool(service["RemainAfterExit"])
    if service.get("PIDFile"):
        spec["pidFile"] = service["PIDFile"]
    for key in ("TimeoutStopSec", "TimeoutSec"):
        if key in service:
            spec["timeoutStopSec"] = min(parse_timespan(service[key], DEFAULT_STOP_TIMEOUT),
                                         DEFAULT_STOP_TIMEOUT)
    for key in ("TimeoutStartSec", "TimeoutSec"):
        if key in service:
            spec["timeoutStartSec"] = parse_timespan(service[key], DEFAULT_START_TIMEOUT)
            break
    if "WatchdogSec" in service:
        spec["watchdogSec"] = parse_timespan(service["WatchdogSec"], 0.0)
    if service.get("KillSignal"):
        spec["killSignal"] = service["KillSignal"]
    if "Install" in sections:
        spec["hasInstall"] = True
        for key, value in sections["Install"]:
            if key in ("WantedBy", "RequiredBy"):
                spec["wantedBy"] += value.split()
    return spec


def _snapshot_path(unit):
    return os.path.join(LOADED_DIR, unit + ".json")


def load(unit):
    """The unit's definition as loaded, or None for an unknown unit."""
    service = builtin(unit)
    if service is not None:
        return service.spec()
    path = _snapshot_path(unit)
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        pass
    source = find_unit_file(unit)
    if source is None:
        return None
    spec = parse_unit_file(source, unit)
    _save_json(path, spec)
    return spec


def daemon_reload():
    try:
        names = [n[:-5] for n in os.listdir(LOADED_DIR) if n.endswith(".json")]
    except OSError:
        names = []
    for unit in names:
        source = find_unit_file(unit)
        if source is None:
            os.unlink(_snapshot_path(unit))
        else:
            _save_json(_snapshot_path(unit), parse_unit_file(source, unit))


# -- state -------------------------------------------------------------------

def _save_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, path)


def _state_path(unit):
    return os.path.join(UNITS_STATE, unit + ".state")


def read_state(unit):
    try:
        with open(_state_path(unit)) as f:
            state = json.load(f)
    except (OSError, ValueError):
        return {"state": "inactive", "sub": "dead"}
    supervisor = state.get("supervisorPid")
    if state["state"] in ("active", "activating", "deactivating") and supervisor \
            and not hostlib.pid_alive(supervisor):
        # The supervisor was killed from outside.
        state.update(state="failed", sub="failed", result="signal")
    return state


def write_state(unit, **fields):
    state = read_state(unit)
    state.update(fields)
    _save_json(_state_path(unit), state)
    return state


def journal(unit, message, priority=6):
    hostlib.journal_append(unit, message, priority, identifier="systemd", pid=1)


# -- running a unit's commands -----------------------------------------------

def _user_identity(spec):
    if not spec.get("user"):
        gid = grp.getgrnam(spec["group"]).gr_gid if spec.get("group") else None
        return None, gid, None, None
    entry = pwd.getpwnam(spec["user"]) if not spec["user"].isdigit() \
        else pwd.getpwuid(int(spec["user"]))
    gid = grp.getgrnam(spec["group"]).gr_gid if spec.get("group") else entry.pw_gid
    groups = os.getgrouplist(entry.pw_name, gid)
    return entry.pw_uid, gid, groups, entry


def unit_environment(spec, extra=None):
    env = {"PATH": SYSTEMD_PATH}
    _, _, _, entry = _user_identity(spec)
    if entry is not None:
        env.update(HOME=entry.pw_dir, USER=entry.pw_name, LOGNAME=entry.pw_name,
                   SHELL=entry.pw_shell)
    env["INVOCATION_ID"] = os.urandom(16).hex()
    for word in spec.get("environment", []):
        key, value = word.split("=", 1)
        env[key] = value
    for path, optional in spec.get("environmentFiles", []):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                pairs = parse_environment_file(f.read())
        except OSError as e:
            if optional:
                continue
            raise UnitError(f"failed to load environment files: {path}: {e.strerror}")
        env.update(pairs)
    env.update(extra or {})
    return env


def expand_variables(argv, env):
    out = []
    for word in argv:
        match = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if match:
            out.extend(env.get(match.group(1), "").split())
            continue
        # "$$" is a literal dollar sign, as in systemd.
        out.append(re.sub(r"\$\$|\$\{([A-Za-z_][A-Za-z0-9_]*)\}",
                          lambda m: "$" if m.group(0) == "$$" else env.get(m.group(1), ""), word))
    return out


def _resolve(program, env):
    if "/" in program:
        return program
    for directory in SYSTEMD_PATH.split(":"):
        candidate = os.path.join(directory, program)
        if os.access(candidate, os.X_OK):
            return candidate
    raise FileNotFoundError(2, "No such file or directory", program)


def spawn(spec, entry, extra_env=None):
    """Starts one command of the unit; its output goes into a pipe whose read
    end is returned as the Popen's stdout."""
    env = unit_environment(spec, extra_env)
    argv = entry["argv"] if entry.get("noExpand") else expand_variables(entry["argv"], env)
    if not argv:
        raise UnitError("empty command")
    executable = _resolve(argv[0], env)
    if entry.get("argv0"):
        argv = argv[1:]
    uid, gid, groups, user_entry = (None, None, None, None) if entry.get("privileged") \
        else _user_identity(spec)
    cwd = spec.get("workingDirectory")
    optional_cwd = False
    if cwd:
        optional_cwd = cwd.startswith("-")
        cwd = cwd.lstrip("-")
        if cwd == "~":
            cwd = user_entry.pw_dir if user_entry else "/root"
        if optional_cwd and not os.path.isdir(cwd):
            cwd = None
    # The output stream and the JOURNAL_STREAM that names it, as systemd
    # gives a service whose output goes to the journal.
    read_end, write_end = os.pipe()
    stream = os.fstat(write_end)
    env["JOURNAL_STREAM"] = f"{stream.st_dev}:{stream.st_ino}"
    try:
        proc = subprocess.Popen(
            argv, executable=executable, env=env, cwd=cwd or "/",
            stdin=subprocess.DEVNULL, stdout=write_end, stderr=write_end,
            user=uid, group=gid, extra_groups=groups, start_new_session=True,
            umask=0o022, close_fds=True)
    except BaseException:
        os.close(read_end)
        raise
    finally:
        os.close(write_end)
    proc.stdout = os.fdopen(read_end, "rb")
    return proc


_LEVEL_PREFIX = re.compile(r"<([0-9]{1,3})>")


def stream_line_priority(line):
    """journald's reading of a stream line: a "<N>" prefix is the line's
    priority (its facility bits ignored) and is dropped; else info."""
    match = _LEVEL_PREFIX.match(line)
    if match and int(match.group(1)) <= 191:
        return int(match.group(1)) & 7, line[match.end():]
    return 6, line


def _pump(unit, proc, identifier):
    for raw in iter(proc.stdout.readline, b""):
        priority, line = stream_line_priority(raw.decode("utf-8", "replace").rstrip("\n"))
        hostlib.journal_append(unit, line, priority, identifier, proc.pid)
    proc.stdout.close()


def _status_text(status):
    if status < 0:
        return f"code=killed, status={-status}/{signal.Signals(-status).name[3:]}"
    return f"code=exited, status={status}/{'SUCCESS' if status == 0 else 'FAILURE'}"


def run_to_end(unit, spec, entries, extra_env=None):
    """Runs commands one after another; returns the first failing exit status
    (0 when all succeed or failures are ignored)."""
    for entry in entries:
        try:
            proc = spawn(spec, entry, extra_env)
        except (OSError, UnitError, KeyError) as e:
            journal(unit, f"{unit}: Failed to execute {entry['argv'][:1]}: {e}", 3)
            if not entry["ignoreFailure"]:
                return 203
            continue
        identifier = os.path.basename(entry["argv"][0]) if entry["argv"] else unit
        pump = threading.Thread(target=_pump, args=(unit, proc, identifier), daemon=True)
        pump.start()
        status = proc.wait()
        pump.join(2)
        if status != 0 and not entry["ignoreFailure"]:
            journal(unit, f"{unit}: Control process exited, {_status_text(status)}", 5)
            return status
    return 0


# -- the supervisor ----------------------------------------------------------

class _Stop(Exception):
    pass


class _NotifySocket:
    """The unit's notification socket; datagrams carry the sender's
    credentials, so only the main process is listened to."""

    def __init__(self, unit):
        os.makedirs(NOTIFY_DIR, exist_ok=True)
        self.path = os.path.join(NOTIFY_DIR, unit)
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)

    def receive(self, timeout):
        """(sender pid, message lines) of each datagram within timeout."""
        found = []
        ready, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        while ready:
            data, ancillary, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(12))
            pid = None
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                    pid = struct.unpack("iII", value[:12])[0]
            found.append((pid, data.decode("utf-8", "replace").split("\n")))
            ready, _, _ = select.select([self.sock], [], [], 0)
        return found

    def close(self):
        self.sock.close()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


def _timespan_text(seconds):
    return f"{seconds:g}s" if seconds < 60 else f"{seconds / 60:g}min"


def _end_main(main, sig, spec):
    """Sends sig and SIGCONT (a stopped process must see it), as systemd
    does; SIGKILL after TimeoutStopSec. Returns the exit status."""
    for number in (sig, signal.SIGCONT):
        try:
            os.kill(main.pid, number)
        except ProcessLookupError:
            pass
    try:
        return main.wait(spec.get("timeoutStopSec") or DEFAULT_STOP_TIMEOUT)
    except subprocess.TimeoutExpired:
        main.kill()
        return main.wait()


def _comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def _watch_notify(unit, spec, main, notify, on_ready):
    """Type=notify: waits for the main process to end while reading its
    notifications; ends it at the start timeout or when its watchdog runs
    out (it watches from READY=1 on). Returns (exit status, "timeout" |
    "watchdog" | None)."""
    ready = False
    watchdog = spec.get("watchdogSec") or 0
    start_deadline = time.monotonic() + (spec.get("timeoutStartSec") or DEFAULT_START_TIMEOUT)
    last_ping = time.monotonic()
    while True:
        status = main.poll()
        if status is not None:
            return status, None
        now = time.monotonic()
        if not ready and now >= start_deadline:
            journal(unit, f"{unit}: start operation timed out. Terminating.", 3)
            return _end_main(main, signal.SIGTERM, spec), "timeout"
        if ready and watchdog and now >= last_ping + watchdog:
            journal(unit, f"{unit}: Watchdog timeout (limit {_timespan_text(watchdog)})!", 2)
            journal(unit, f"{unit}: Killing process {main.pid} ({_comm(main.pid)}) "
                          "with signal SIGABRT.", 5)
            return _end_main(main, signal.SIGABRT, spec), "watchdog"
        deadlines = [last_ping + watchdog] if ready and watchdog else [start_deadline]
        wait = min([0.2] + [d - now for d in deadlines])
        for pid, lines in notify.receive(wait):
            if pid != main.pid:
                journal(unit, f"{unit}: Got notification message from PID {pid}, but "
                              f"reception only permitted for main PID {main.pid}", 4)
                continue
            if "READY=1" in lines and not ready:
                # The watchdog runs from here on, as in systemd.
                ready = True
                last_ping = time.monotonic()
                on_ready()
            if "WATCHDOG=1" in lines:
                last_ping = time.monotonic()
            if "WATCHDOG=trigger" in lines:
                last_ping = -float("inf")


def _restarts(restart, status, result):
    """Restart= as systemd reads it, for a main process that ended with
    status (negative: a signal) and result ("timeout", "watchdog" or None)."""
    unclean = status != 0
    signalled = status < 0 and -status not in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM,
                                                 signal.SIGPIPE)
    return {
        "always": True,
        "on-success": status == 0 and result is None,
        "on-failure": unclean or result is not None,
        "on-abnormal": signalled or result is not None,
        "on-watchdog": result == "watchdog",
        "on-abort": signalled and result is None,
    }.get(restart, False)


def supervise(unit):
    """Runs in its own session with no terminal and no inherited output."""
    stopping = {"flag": False}

    def on_term(signum, frame):
        if not stopping["flag"]:
            stopping["flag"] = True
            raise _Stop()

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    # A process ended by the watchdog's SIGABRT leaves no core file behind.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    spec = load(unit)
    if spec is None:
        return 1
    notify = _NotifySocket(unit) if spec["type"] == "notify" else None
    description = spec["description"]
    write_state(unit, state="activating", sub="start", supervisorPid=os.getpid(),
                mainPid=None, since=time.time(), result="success", exitStatus=None)
    journal(unit, f"Starting {description}...")
    starts = []
    main = None
    try:
        if spec["type"] == "oneshot":
            status = run_to_end(unit, spec, spec["execStartPre"])
            if status:
                return _failed(unit, spec, "exit-code", status, "pre")
            status = run_to_end(unit, spec, spec["execStart"])
            if status:
                return _failed(unit, spec, "exit-code", status)
            run_to_end(unit, spec, spec["execStartPost"])
            journal(unit, f"Finished {description}.")
            if spec["remainAfterExit"]:
                write_state(unit, state="active", sub="exited", mainPid=None, exitStatus=0,
                            supervisorPid=None, since=time.time())
            else:
                write_state(unit, state="inactive", sub="dead", mainPid=None, exitStatus=0,
                            supervisorPid=None, since=time.time())
            return 0
        while True:
            if not spec["execStart"]:
                return _failed(unit, spec, "resources", 1)
            starts = [t for t in starts if t > time.monotonic() - 10] + [time.monotonic()]
            if len(starts) > 5:
                journal(unit, f"{unit}: Start request repeated too quickly.", 4)
                return _failed(unit, spec, "start-limit-hit", None)
            # As systemd does, every start runs ExecStartPre again, automatic
            # restarts included.
            status = run_to_end(unit, spec, spec["execStartPre"])
            if status:
                return _failed(unit, spec, "exit-code", status, "pre")
            entry = spec["execStart"][0]
            extra = {}
            if notify is not None:
                extra["NOTIFY_SOCKET"] = notify.path
                if spec.get("watchdogSec"):
                    extra["WATCHDOG_USEC"] = str(int(spec["watchdogSec"] * 1e6))
            try:
                main = spawn(spec, entry, extra)
            except (OSError, UnitError, KeyError) as e:
                journal(unit, f"{unit}: Failed to execute {entry['argv'][:1]}: {e}", 3)
                return _failed(unit, spec, "exit-code", 203, "spawn")
            identifier = os.path.basename(entry["argv"][0])
            threading.Thread(target=_pump, args=(unit, main, identifier), daemon=True).start()
            main_pid = main.pid
            if spec["type"] == "forking":
                status = main.wait()
                if status != 0:
                    return _failed(unit, spec, "exit-code", status, "pre")
                main_pid = hostlib.read_pid_file(spec["pidFile"]) if spec.get("pidFile") else None
                main = None
            def running(spec=spec, main_pid=main_pid, first=len(starts) == 1):
                write_state(unit, state="active", sub="running", mainPid=main_pid,
                            since=time.time(), failedAt=None)
                run_to_end(unit, spec, spec["execStartPost"], {"MAINPID": str(main_pid or "")})
                if first:
                    journal(unit, f"Started {description}.")
            result = None
            if notify is not None:
                write_state(unit, state="activating", sub="start", mainPid=main_pid)
                status, result = _watch_notify(unit, spec, main, notify, running)
            else:
                running()
                if main is not None:
                    status = main.wait()
                else:
                    while hostlib.pid_alive(main_pid):
                        time.sleep(0.2)
                    status = 0
            _kill_group(main_pid, signal.SIGKILL)
            failed = status != 0 or result is not None
            journal(unit, f"{unit}: Main process exited, {_status_text(status)}",
                    5 if not failed else 4)
            # As systemd does, ExecStopPost= runs after every end of the main
            # process, told how it ended; a start asked for meanwhile
            # (systemctl --no-block start) is carried out once it is done.
            pending = False
            if spec["execStopPost"]:
                write_state(unit, state="deactivating", sub="stop-post", mainPid=None,
                            pendingStart=False)
                run_to_end(unit, spec, spec["execStopPost"], _end_environment(status, result))
                pending = read_state(unit).get("pendingStart")
                write_state(unit, pendingStart=False)
            restart = spec["restart"]
            prevented = status in spec["restartPreventExitStatus"] and result is None
            if pending or (_restarts(restart, status, result) and not prevented):
                if result is not None:
                    journal(unit, f"{unit}: Failed with result '{result}'.", 4)
                write_state(unit, state="activating", sub="auto-restart", mainPid=None,
                            exitStatus=status)
                time.sleep(spec["restartSec"])
                journal(unit, f"{unit}: Scheduled restart job, restart counter is at "
                              f"{len(starts)}.")
                spec = load(unit) or spec
                continue
            if failed:
                return _failed(unit, spec, result or "exit-code", status, "main")
            write_state(unit, state="inactive", sub="dead", mainPid=None, exitStatus=status,
                        supervisorPid=None, since=time.time())
            journal(unit, f"{unit}: Deactivated successfully.")
            return 0
    except _Stop:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        _stop_main(unit, spec, main)
        if spec["execStopPost"]:
            ended = main.returncode if main is not None and main.returncode is not None else 0
            run_to_end(unit, spec, spec["execStopPost"], _end_environment(ended, None))
        if notify is not None:
            notify.close()
        write_state(unit, state="inactive", sub="dead", mainPid=None, supervisorPid=None,
                    since=time.time(), result="success")
        journal(unit, f"Stopped {description}.")
        return 0


def _end_environment(status, result):
    """SERVICE_RESULT, EXIT_CODE and EXIT_STATUS as systemd gives them to
    ExecStopPost= for a main process that ended with status (negative: a
    signal) and result ("timeout", "watchdog" or None)."""
    if status is not None and status < 0:
        code, value = "killed", signal.Signals(-status).name[3:]
    else:
        code, value = "exited", str(status or 0)
    service_result = result or ("success" if not status or (status < 0 and -status == signal.SIGTERM)
                                else "signal" if status < 0 else "exit-code")
    return {"SERVICE_RESULT": service_result, "EXIT_CODE": code, "EXIT_STATUS": value}


def _failed(unit, spec, result, status, failed_at="pre"):
    write_state(unit, state="failed", sub="failed", mainPid=None, supervisorPid=None,
                result=result, exitStatus=status, since=time.time(), failedAt=failed_at)
    journal(unit, f"{unit}: Failed with result '{result}'.", 4)
    journal(unit, f"Failed to start {spec['description']}.", 3)
    return 1


def _kill_group(pid, sig):
    if not pid:
        return
    try:
        os.killpg(pid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def _stop_main(unit, spec, main):
    journal(unit, f"Stopping {spec['description']}...")
    state = read_state(unit)
    pid = state.get("mainPid")
    if spec["execStop"] and pid:
        run_to_end(unit, spec, spec["execStop"], {"MAINPID": str(pid)})
    if not pid:
        return
    sig = getattr(signal, spec.get("killSignal") or "SIGTERM", signal.SIGTERM)
    for number in (sig, signal.SIGCONT):  # a stopped process must see it
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            pass
        _kill_group(pid, number)

    def ended():
        if main is not None:
            return main.poll() is not None
        return not hostlib.pid_alive(pid)
    if not hostlib.wait_until(ended, spec.get("timeoutStopSec") or DEFAULT_STOP_TIMEOUT):
        journal(unit, f"{unit}: State 'stop-sigterm' timed out. Killing.", 4)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        hostlib.wait_until(ended, 5)
    _kill_group(pid, signal.SIGKILL)


# -- operations behind systemctl's verbs ------------------------------------

def _lock(unit):
    return hostlib.Lock(os.path.join(hostlib.LOCK_DIR, unit + ".lock"))


def is_running(unit):
    return read_state(unit)["state"] == "active"


def start(unit, wait_timeout=6000, no_block=False):
    """Returns (exit status, message for stderr)."""
    spec = load(unit)
    if spec is None:
        return 5, f"Failed to start {unit}: Unit {unit} not found."
    unit = spec["name"]
    if unit.endswith(".timer"):
        write_state(unit, state="active", sub="waiting", since=time.time(), mainPid=None,
                    supervisorPid=None)
        return 0, ""
    state = read_state(unit)
    if no_block and state["state"] == "deactivating" and state.get("supervisorPid") \
            and hostlib.pid_alive(state["supervisorPid"]):
        # The job waits for the unit's stop to end; its supervisor starts it.
        write_state(unit, pendingStart=True)
        return 0, ""
    with _lock(unit):
        state = read_state(unit)
        if state["state"] in ("active", "activating") and (
                state.get("supervisorPid") or state.get("sub") == "exited"):
            return 0, ""
        service = builtin(unit)
        if service is not None:
            try:
                service.prepare()
            except Exception as e:  # set-up of a real service failed
                journal(unit, f"{unit}: {e}", 3)
                _failed(unit, spec, "exit-code", 1)
                return 1, _job_failed(unit, "the control process exited with error code") \
                    + f"\n{e}"
        write_state(unit, state="activating", sub="start", supervisorPid=None, mainPid=None,
                    result="success", failedAt=None)
        launcher = subprocess.Popen(
            hostlib.python_call("units", "supervise_main", [unit]),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, close_fds=True, env={"PATH": SYSTEMD_PATH})
        oneshot = spec["type"] == "oneshot"

        def settled():
            state = read_state(unit)
            if launcher.poll() is not None and state["state"] == "activating" \
                    and state.get("sub") != "auto-restart":
                return True  # the supervisor is gone: it cannot have started anything
            if oneshot:
                return state["state"] in ("inactive", "failed") or state.get("sub") == "exited"
            return state["state"] != "activating" or state.get("sub") == "auto-restart"
        limit = wait_timeout if oneshot else 30
        if spec["type"] == "notify":
            limit = (spec.get("timeoutStartSec") or DEFAULT_START_TIMEOUT) + 30
        if not hostlib.wait_until(settled, limit, 0.005):
            return 1, _job_failed(unit, "a timeout was exceeded")
        state = read_state(unit)
        if state["state"] in ("failed", "activating") and state.get("sub") != "auto-restart":
            failed_at = state.get("failedAt")
            # Type=simple returns once the process is forked, whatever it does
            # next; Type=notify waits for READY=1.
            if service is None and not oneshot and spec["type"] != "notify" and (
                    failed_at == "main" or (failed_at == "spawn" and spec["type"] == "simple")):
                return 0, ""
            return 1, _job_failed(unit, "the control process exited with error code")
        if service is not None and not oneshot:
            problem = _wait_ready(unit, service)
            if problem:
                stop(unit)
                _failed(unit, spec, "timeout", None)
                return 1, _job_failed(unit, problem)
            service.started(read_state(unit).get("mainPid"))
        return 0, ""


def _wait_ready(unit, service):
    def ready():
        state = read_state(unit)
        if state["state"] != "active":
            raise UnitError("the service exited during start-up")
        return service.ready(state.get("mainPid"))
    try:
        if hostlib.wait_until(ready, service.start_timeout):
            return None
        return "a timeout was exceeded"
    except UnitError as e:
        return str(e)


def _job_failed(unit, why):
    return (f"Job for {unit} failed because {why}.\n"
            f"See \"systemctl status {unit}\" and \"journalctl -xeu {unit}\" for details.")


def stop(unit):
    spec = load(unit)
    if spec is None:
        return 5, f"Failed to stop {unit}: Unit {unit} not loaded."
    unit = spec["name"]
    state = read_state(unit)
    supervisor = state.get("supervisorPid")
    if supervisor and hostlib.pid_alive(supervisor):
        os.kill(supervisor, signal.SIGTERM)
        hostlib.wait_until(lambda: not hostlib.pid_alive(supervisor),
                           (spec.get("timeoutStopSec") or DEFAULT_STOP_TIMEOUT) + 10)
    if state["state"] != "inactive" or state.get("sub") != "dead":
        write_state(unit, state="inactive", sub="dead", mainPid=None, supervisorPid=None,
                    since=time.time())
    return 0, ""


def restart(unit):
    spec = load(unit)
    if spec is None:
        return 5, f"Failed to restart {unit}: Unit {unit} not found."
    stop(unit)
    return start(unit)


def reload(unit):
    spec = load(unit)
    if spec is None:
        return 5, f"Failed to reload {unit}: Unit {unit} not found."
    unit = spec["name"]
    state = read_state(unit)
    if state["state"] != "active":
        return 1, f"{unit} is not active, cannot reload."
    service = builtin(unit)
    if service is not None:
        status, output = service.reload(state.get("mainPid"))
        if status != 0:
            journal(unit, output.rstrip() or f"{unit}: reload failed", 3)
            return 1, (f"Job for {unit} failed.\nSee \"systemctl status {unit}\" and "
                       f"\"journalctl -xeu {unit}\" for details.\n{output}").rstrip()
        journal(unit, f"Reloaded {spec['description']}.")
        return 0, ""
    if not spec["execReload"]:
        return 1, f"Failed to reload {unit}: Job type reload is not applicable for unit {unit}."
    status = run_to_end(unit, spec, spec["execReload"], {"MAINPID": str(state.get("mainPid") or "")})
    if status:
        return 1, _job_failed(unit, "the control process exited with error code")
    journal(unit, f"Reloaded {spec['description']}.")
    return 0, ""


def active_word(unit):
    if load(unit) is None:
        return "inactive"
    return read_state(canonical(unit))["state"]


# -- enable and disable ------------------------------------------------------

def _install_targets(spec):
    if spec.get("wantedBy"):
        return spec["wantedBy"]
    return []


def enable(unit):
    spec = load(unit)
    path = find_unit_file(unit) or (spec or {}).get("path")
    if spec is None or not path:
        return 1, f"Failed to enable unit: Unit file {unit} does not exist."
    if spec.get("builtin") and not spec.get("wantedBy"):
        file_spec = parse_unit_file(path, unit) if os.path.exists(path) else {}
        spec = dict(spec, wantedBy=file_spec.get("wantedBy", ["multi-user.target"]),
                    hasInstall=True)
    if not spec.get("hasInstall"):
        return 0, (f"The unit files have no installation config (WantedBy=, RequiredBy=, "
                   f"Also=, Alias= settings in the [Install] section, and DefaultInstance= "
                   f"for template units). This means they are not meant to be enabled or "
                   f"disabled using systemctl.")
    messages = []
    for target in _install_targets(spec):
        directory = f"/etc/systemd/system/{target}.wants"
        link = os.path.join(directory, os.path.basename(path) if spec.get("builtin") else unit)
        if os.path.lexists(link):
            continue
        os.makedirs(directory, exist_ok=True)
        os.symlink(path, link)
        messages.append(f"Created symlink {link} \u2192 {path}.")
    return 0, "\n".join(messages)


def _enable_links(unit):
    names = {unit}
    spec = load(unit)
    if spec and spec.get("path"):
        names.add(os.path.basename(spec["path"]))
    found = []
    base = "/etc/systemd/system"
    try:
        entries = os.listdir(base)
    except OSError:
        return found
    for entry in entries:
        if entry.endswith(".wants") or entry.endswith(".requires"):
            for name in names:
                link = os.path.join(base, entry, name)
                if os.path.lexists(link):
                    found.append(link)
    return found


def disable(unit):
    if load(unit) is None:
        return 1, f"Failed to disable unit: Unit file {unit} does not exist."
    messages = []
    for link in _enable_links(unit):
        os.unlink(link)
        messages.append(f"Removed \"{link}\".")
    return 0, "\n".join(messages)


def enabled_word(unit):
    spec = load(unit)
    if spec is None:
        return None
    if _enable_links(unit):
        return "enabled"
    if not spec.get("hasInstall") and not spec.get("builtin"):
        return "static"
    return "disabled"


# -- status ------------------------------------------------------------------

def _format_time(stamp):
    return time.strftime("%a %Y-%m-%d %H:%M:%S %Z", time.localtime(stamp))


def _ago(stamp):
    seconds = max(0, int(time.time() - stamp))
    if seconds < 60:
        return f"{seconds}s ago"
    if seconds < 3600:
        return f"{seconds // 60}min {seconds % 60}s ago"
    return f"{seconds // 3600}h {seconds % 3600 // 60}min ago"


def status_text(unit, lines):
    spec = load(unit)
    unit = spec["name"]
    state = read_state(unit)
    active = state["state"]
    dot = {"active": "\u25cf", "failed": "\u00d7"}.get(active, "\u25cb")
    enabled = enabled_word(unit) or "disabled"
    path = spec.get("path") or "/dev/null"
    out = [f"{dot} {unit} - {spec['description']}",
           f"     Loaded: loaded ({path}; {enabled}; preset: enabled)"]
    since = state.get("since")
    when = f" since {_format_time(since)}; {_ago(since)}" if since else ""
    if active == "failed":
        out.append(f"     Active: failed (Result: {state.get('result', 'exit-code')}){when}")
    else:
        out.append(f"     Active: {active} ({state.get('sub', 'dead')}){when}")
    pid = state.get("mainPid")
    if active == "active" and pid:
        try:
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
        except OSError:
            comm = "?"
        out.append(f"   Main PID: {pid} ({comm})")
    elif state.get("exitStatus") is not None and active != "active":
        out.append(f"    Process: (code=exited, status={state['exitStatus']})")
    entries = read_journal([unit])[-lines:] if lines > 0 else []
    if entries:
        out.append("")
        out.extend(format_entry(e) for e in entries)
    return "\n".join(out)


# -- the journal -------------------------------------------------------------

def read_journal(units=None):
    """Entries (stamp, priority, identifier, pid, message) of the given units,
    or of every journal file, oldest first. A built-in service's own log
    files (Service.log_files) count as part of its journal."""
    files, logs = [], []
    if units is None:
        try:
            files = [os.path.join(hostlib.JOURNAL_DIR, n) for n in os.listdir(hostlib.JOURNAL_DIR)]
        except OSError:
            files = []
        units = [s.unit for s in _services().available() if s.log_files]
    else:
        files = [hostlib.journal_path(u) for u in units]
    for unit in units:
        service = builtin(unit)
        if service is not None:
            logs += list(service.log_files)
    entries = []
    for path in files:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    parts = line.rstrip("\n").split("\t", 4)
                    if len(parts) == 5:
                        entries.append((float(parts[0]), int(parts[1]), parts[2],
                                        int(parts[3]), parts[4]))
        except (OSError, ValueError):
            continue
    for path in logs:
        entries += _log_file_entries(path)
    entries.sort(key=lambda e: e[0])
    return entries


_SYSLOG_LINE = re.compile(r"^([A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d) (\S+) ([^:\[]+)(?:\[(\d+)\])?: (.*)$")


def _log_file_entries(path):
    """Lines of a syslog-format log file ("Mmm dd hh:mm:ss host tag[pid]: text")."""
    entries = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return entries
    year = time.localtime().tm_year
    for line in lines:
        match = _SYSLOG_LINE.match(line)
        if not match:
            continue
        when, _, tag, pid, message = match.groups()
        try:
            stamp = time.mktime(time.strptime(f"{year} {when}", "%Y %b %d %H:%M:%S"))
        except ValueError:
            continue
        priority = 3 if re.search(r"\b(error|fatal|panic)\b", message, re.I) else 6
        entries.append((stamp, priority, tag, int(pid or 0), message))
    return entries


def format_entry(entry, output="short"):
    stamp, priority, identifier, pid, message = entry
    if output == "cat":
        return message
    when = time.strftime("%b %d %H:%M:%S", time.localtime(stamp))
    if output == "short-iso":
        when = time.strftime("%Y-%m-%dT%H:%M:%S%z", time.localtime(stamp))
    tag = f"{identifier}[{pid}]" if pid else identifier
    return f"{when} {os.uname().nodename} {tag}: {message}"


def parse_since(text):
    text = text.strip()
    now = time.time()
    if text == "now":
        return now
    if text in ("today", "yesterday", "tomorrow"):
        midnight = time.mktime(time.localtime(now)[:3] + (0, 0, 0, 0, 0, -1))
        return midnight + {"today": 0, "yesterday": -86400, "tomorrow": 86400}[text]
    if text.startswith("@"):
        return float(text[1:])
    match = re.fullmatch(r"-?\s*(.+?)\s*(ago)?", text)
    if (text.startswith("-") or text.endswith("ago")) and match:
        return now - parse_timespan(match.group(1).replace("ago", ""))
    if text.startswith("+"):
        return now + parse_timespan(text[1:])
    for fmt in ("%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d", "%H:%M:%S", "%H:%M"):
        try:
            parsed = time.strptime(text, fmt)
        except ValueError:
            continue
        if fmt.startswith("%H"):
            today = time.localtime(now)
            parsed = today[:3] + parsed[3:6] + today[6:]
        return time.mktime(tuple(parsed[:8]) + (-1,))
    raise UnitError(f"Failed to parse timestamp: {text}")


def parse_priority(text):
    text = text.split("..")[-1].strip().lower()
    if text.isdigit():
        return int(text)
    aliases = {"error": "err", "warn": "warning", "panic": "emerg"}
    text = aliases.get(text, text)
    if text in hostlib.PRIORITIES:
        return hostlib.PRIORITIES.index(text)
    raise UnitError(f"Unknown log level {text}")


# -- command lines -------------------------------------------------------------

def _parse_args(args, with_value, long_with_value):
    """A small getopt: returns (options list of (name, value), positional)."""
    options, positional, i = [], [], 0
    while i < len(args):
        arg = args[i]
        if arg == "--":
            positional += args[i + 1:]
            break
        if arg.startswith("--"):
            name, eq, value = arg[2:].partition("=")
            if name in long_with_value and not eq:
                i += 1
                value = args[i] if i < len(args) else ""
            options.append((name, value))
        elif arg.startswith("-") and len(arg) > 1:
            j = 1
            while j < len(arg):
                c = arg[j]
                if c in with_value:
                    value = arg[j + 1:]
                    if not value:
                        i += 1
                        value = args[i] if i < len(args) else ""
                    options.append((c, value))
                    break
                options.append((c, ""))
                j += 1
        else:
            positional.append(arg)
        i += 1
    return options, positional


def systemctl_main(args):
    try:
        return _systemctl(args)
    except UnitError as e:
        print(str(e), file=sys.stderr)
        return 1


def _emit(status, message):
    if message:
        print(message, file=sys.stderr)
    return status


def _systemctl(args):
    options, positional = _parse_args(args, with_value="nptPs",
                                      long_with_value={"lines", "type", "state", "property",
                                                       "signal", "output", "kill-whom"})
    opts = {}
    for name, value in options:
        opts.setdefault(name, []).append(value)
    if "user" in opts:
        return _emit(1, "Failed to connect to bus: No medium found")
    if not positional:
        positional = ["list-units"]
    verb, names = positional[0], positional[1:]
    quiet = "q" in opts or "quiet" in opts
    lines = int((opts.get("n") or opts.get("lines") or ["10"])[-1] or "10")
    units = [unit_name(n) for n in names]
    now = "now" in opts

    if verb in ("daemon-reload", "daemon-reexec"):
        daemon_reload()
        return 0
    if verb in ("start", "stop", "restart", "reload", "try-restart", "reload-or-restart",
                "try-reload-or-restart", "condrestart", "force-reload"):
        if not units:
            return _emit(1, f"Too few arguments.")
        # systemd carries out the job in PID 1, so it survives a caller that
        # the job itself stops (a service restarting itself); here the job
        # runs in this process, which leaves the caller's process group.
        try:
            os.setsid()
        except OSError:
            pass  # already a group leader: started on its own
        worst = 0
        for unit in units:
            if verb == "start":
                status, message = start(unit, no_block="no-block" in opts)
            elif verb == "stop":
                status, message = stop(unit)
            elif verb == "restart":
                status, message = restart(unit)
            elif verb == "reload":
                status, message = reload(unit)
            elif verb in ("try-restart", "condrestart"):
                status, message = restart(unit) if active_word(unit) == "active" else (0, "")
            else:  # reload-or-restart and friends
                if active_word(unit) == "active":
                    status, message = reload(unit)
                    if status == 1 and "not applicable" in message:
                        status, message = restart(unit)
                else:
                    status, message = (0, "") if verb.startswith("try") else start(unit)
            _emit(status, message)
            worst = worst or status
        return worst
    if verb in ("enable", "disable", "reenable"):
        worst = 0
        for unit in units:
            if verb in ("disable", "reenable"):
                status, message = disable(unit)
                if not quiet:
                    _emit(status, message)
                worst = worst or status
                if now and verb == "disable" and status == 0:
                    worst = worst or _emit(*stop(unit))
            if verb in ("enable", "reenable"):
                status, message = enable(unit)
                if not quiet:
                    _emit(status, message)
                elif status:
                    _emit(status, message)
                worst = worst or status
                if now and status == 0:
                    worst = worst or _emit(*(restart(unit) if verb == "reenable" else start(unit)))
        return worst
    if verb == "is-active":
        words = [active_word(u) for u in units]
        if not quiet:
            print("\n".join(words))
        return 0 if words and all(w == "active" for w in words) else 3
    if verb == "is-failed":
        words = [active_word(u) for u in units]
        if not quiet:
            print("\n".join(words))
        return 0 if any(w == "failed" for w in words) else 1
    if verb == "is-enabled":
        worst = 0
        for unit in units:
            word = enabled_word(unit)
            if word is None:
                _emit(1, f"Failed to get unit file state for {unit}: No such file or directory")
                worst = 1
                continue
            if not quiet:
                print(word)
            if word not in ("enabled", "static", "alias"):
                worst = worst or 1
        return worst
    if verb == "status":
        if not units:
            print(f"\u25cf {os.uname().nodename}\n    State: running")
            return 0
        worst, texts = 0, []
        for unit in units:
            if load(unit) is None:
                _emit(4, f"Unit {unit} could not be found.")
                worst = max(worst, 4)
                continue
            texts.append(status_text(unit, lines))
            if active_word(unit) != "active":
                worst = max(worst, 3)
        if texts:
            print("\n\n".join(texts))
        return worst
    if verb == "show":
        return _show(units, opts)
    if verb == "cat":
        for unit in units:
            spec = load(unit)
            if spec is None or not spec.get("path") or not os.path.exists(spec["path"]):
                return _emit(1, f"No files found for {unit}.")
            with open(spec["path"]) as f:
                print(f"# {spec['path']}\n{f.read()}", end="")
        return 0
    if verb == "kill":
        sig = (opts.get("s") or opts.get("signal") or ["SIGTERM"])[-1]
        sig = sig if sig.startswith("SIG") or sig.isdigit() else "SIG" + sig
        number = int(sig) if sig.isdigit() else getattr(signal, sig)
        for unit in units:
            pid = read_state(canonical(unit)).get("mainPid")
            if pid:
                _kill_group(pid, number)
                try:
                    os.kill(pid, number)
                except ProcessLookupError:
                    pass
        return 0
    if verb == "reset-failed":
        for unit in units or _all_known():
            if read_state(canonical(unit))["state"] == "failed":
                write_state(canonical(unit), state="inactive", sub="dead")
        return 0
    if verb == "list-units":
        return _list_units(opts, names)
    if verb == "list-unit-files":
        return _list_unit_files(opts)
    if verb == "list-timers":
        return _list_timers(opts)
    if verb == "preset":
        # Debian's preset policy enables every unit with an [Install] section
        # (deb-systemd-helper enables a package's unit this way).
        worst = 0
        for unit in units:
            status, message = enable(unit)
            if status:
                _emit(status, message)
            worst = worst or status
        return worst
    if verb in ("mask", "unmask", "link", "set-property", "daemon-reexec"):
        return 0
    return _emit(1, f"Unknown command verb {verb}.")


def _all_known():
    names = set(s.unit for s in _services().available())
    aliases = {a for s in _services().available() for a in s.aliases}
    try:
        names |= {n[:-5] for n in os.listdir(LOADED_DIR) if n.endswith(".json")}
    except OSError:
        pass
    for directory in UNIT_DIRS:
        try:
            names |= {n for n in os.listdir(directory)
                      if n.endswith((".service", ".timer")) and "@." not in n
                      and not os.path.islink(os.path.join(directory, n))}
        except OSError:
            pass
    return sorted(names - aliases)


def _show(units, opts):
    wanted = []
    for value in opts.get("p", []) + opts.get("property", []):
        wanted += [p for p in value.split(",") if p]
    blocks = []
    for unit in units:
        spec = load(unit)
        state = read_state(canonical(unit)) if spec else {"state": "inactive", "sub": "dead"}
        props = {
            "Id": spec["name"] if spec else unit,
            "Description": spec["description"] if spec else unit,
            "LoadState": "loaded" if spec else "not-found",
            "ActiveState": state["state"],
            "SubState": state.get("sub", "dead"),
            "MainPID": str(state.get("mainPid") or 0),
            "ExecMainStatus": str(state.get("exitStatus") or 0),
            "Result": state.get("result", "success"),
            "UnitFileState": (enabled_word(unit) or "") if spec else "",
            "FragmentPath": (spec or {}).get("path") or "",
            "User": (spec or {}).get("user") or "",
            "Type": (spec or {}).get("type") or "",
        }
        keys = wanted or list(props)
        if "value" in opts:
            blocks.append("\n".join(props.get(k, "") for k in keys))
        else:
            blocks.append("\n".join(f"{k}={props.get(k, '')}" for k in keys))
    print("\n\n".join(blocks))
    return 0


def _list_units(opts, patterns):
    import fnmatch
    types = []
    for value in opts.get("t", []) + opts.get("type", []):
        types += value.split(",")
    states = []
    for value in opts.get("state", []):
        states += value.split(",")
    show_all = "a" in opts or "all" in opts
    rows = []
    for unit in _all_known():
        if types and unit.rsplit(".", 1)[-1] not in types:
            continue
        if patterns and not any(fnmatch.fnmatch(unit, p) for p in patterns):
            continue
        spec = load(unit)
        if spec is None:
            continue
        state = read_state(spec["name"])
        if states and state["state"] not in states and state.get("sub") not in states:
            continue
        if not show_all and not states and state["state"] == "inactive":
            continue
        rows.append((unit, "loaded", state["state"], state.get("sub", "dead"),
                     spec["description"]))
    legend = "no-legend" not in opts
    width = max([len(r[0]) for r in rows] + [4])
    lines = []
    if legend:
        lines.append(f"  {'UNIT':<{width}} LOAD   ACTIVE   SUB     DESCRIPTION")
    for row in rows:
        dot = "\u25cf" if row[2] == "failed" else " "
        lines.append(f"{dot} {row[0]:<{width}} {row[1]:<6} {row[2]:<8} {row[3]:<7} {row[4]}")
    if legend:
        lines.append("")
        lines.append(f"{len(rows)} loaded units listed.")
    print("\n".join(lines))
    return 0


def _list_unit_files(opts):
    rows = []
    for unit in _all_known():
        rows.append((unit, enabled_word(unit) or "disabled"))
    for unit, word in rows:
        print(f"{unit:<40} {word}")
    if "no-legend" not in opts:
        print(f"\n{len(rows)} unit files listed.")
    return 0


def _list_timers(opts):
    show_all = "a" in opts or "all" in opts
    rows = []
    for unit in _all_known():
        if not unit.endswith(".timer"):
            continue
        active = read_state(unit)["state"] == "active" or bool(_enable_links(unit))
        if not active and not show_all:
            continue
        rows.append((unit, unit[:-6] + ".service"))
    lines = []
    if "no-legend" not in opts:
        lines.append("NEXT LEFT LAST PASSED UNIT                         ACTIVATES")
    for timer, service in rows:
        lines.append(f"-    -    -    -      {timer:<28} {service}")
    if "no-legend" not in opts:
        lines.append("")
        lines.append(f"{len(rows)} timers listed.")
    print("\n".join(lines))
    return 0


def journalctl_main(args):
    try:
        options, positional = _parse_args(
            args, with_value="nupSUotbD",
            long_with_value={"lines", "unit", "priority", "since", "until", "output",
                             "identifier", "boot", "directory"})
        units, identifiers, lines, since, until, level, output = [], [], None, None, None, None, "short"
        reverse = False
        for name, value in options:
            if name in ("u", "unit"):
                units.append(canonical(unit_name(value)))
            elif name in ("t", "identifier"):
                identifiers.append(value)
            elif name in ("n", "lines"):
                lines = None if value in ("all", "") else int(value.lstrip("+"))
            elif name in ("S", "since"):
                since = parse_since(value)
            elif name in ("U", "until"):
                until = parse_since(value)
            elif name in ("p", "priority"):
                level = parse_priority(value)
            elif name in ("o", "output"):
                output = value
            elif name in ("r", "reverse"):
                reverse = True
        entries = read_journal(units or None)
        if identifiers:
            entries = [e for e in entries if e[2] in identifiers]
        if since is not None:
            entries = [e for e in entries if e[0] >= since]
        if until is not None:
            entries = [e for e in entries if e[0] <= until]
        if level is not None:
            entries = [e for e in entries if e[1] <= level]
        if lines is not None:
            entries = entries[-lines:] if lines > 0 else []
        if reverse:
            entries.reverse()
        if not entries:
            if "q" not in dict(options) and "quiet" not in dict(options):
                print("-- No entries --")
            return 0
        print("\n".join(format_entry(e, output) for e in entries))
        return 0
    except (UnitError, ValueError) as e:
        print(str(e), file=sys.stderr)
        return 1


def supervise_main(args):
    if len(args) != 1:
        print("usage: supervise UNIT", file=sys.stderr)
        return 2
    return supervise(args[0])
