"""Small shared pieces of the programs that run inside a test host: paths,
the journal files read by the journalctl stand-in, process helpers and
detached daemon start."""

import os
import signal
import socket
import subprocess
import time

STATE = "/run/testhost"
UNITS_STATE = STATE + "/units"
JOURNAL_DIR = STATE + "/journal"
LOG_DIR = STATE + "/log"
LOCK_DIR = STATE + "/locks"
CACHE_DIR = STATE + "/cache"  # the machine's cache directory, shared by all hosts
LIB = "/usr/lib/quillmere-testhost"
PYTHON = "/usr/bin/python3"
PYCACHE = CACHE_DIR + "/pycache"


def python_call(module, function, args=()):
    """argv that runs module.function(argv) inside the host, with compiled
    modules from the machine-wide cache (a script run directly is compiled
    again every time)."""
    code = (f"import sys; sys.path.insert(0, {LIB!r}); sys.pycache_prefix = {PYCACHE!r}; "
            f"sys.dont_write_bytecode = False; import {module}; "
            f"sys.exit({module}.{function}(sys.argv[1:]))")
    return [PYTHON, "-I", "-S", "-c", code, *args]

# systemd's default PATH for services
SYSTEMD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

PRIORITIES = ("emerg", "alert", "crit", "err", "warning", "notice", "info", "debug")

# Programs that log through /dev/log, and the unit whose journal shows them.
SYSLOG_UNITS = {
    "sshd": "ssh.service",
    "nginx": "nginx.service",
    "mariadbd": "mariadb.service",
    "postgres": "postgresql.service",
}


def journal_path(unit):
    return os.path.join(JOURNAL_DIR, unit.replace("/", "_") + ".log")


def journal_append(unit, message, priority=6, identifier=None, pid=None, stamp=None):
    """Appends entries (one per line of message) to the unit's journal file."""
    stamp = time.time() if stamp is None else stamp
    identifier = identifier or unit.rsplit(".", 1)[0]
    lines = message.splitlines() or [""]
    text = "".join(f"{stamp:.6f}\t{priority}\t{identifier}\t{pid or 0}\t{line}\n"
                   for line in lines)
    os.makedirs(JOURNAL_DIR, exist_ok=True)
    with open(journal_path(unit), "a", encoding="utf-8", errors="replace") as f:
        f.write(text)


def record_syslog(packet):
    """Stores one datagram from /dev/log: in the journal (of the unit its
    program belongs to, else "syslog") and in /var/log/syslog, auth.log for
    the auth facilities, as rsyslog would."""
    packet = packet.rstrip("\n\0")
    priority, facility = 6, 1
    if packet.startswith("<") and ">" in packet[:5]:
        code, packet = packet[1:].split(">", 1)
        if code.isdigit():
            facility, priority = divmod(int(code), 8)
    stamp = time.time()
    body = packet
    if len(body) > 16 and body[3] == " " and body[6] == " " and body[15] == " ":
        body = body[16:]  # "Mmm dd hh:mm:ss " from the sender
    tag, sep, message = body.partition(": ")
    if not sep:
        tag, message = "", body
    identifier, pid = tag, 0
    if tag.endswith("]") and "[" in tag:
        identifier, pid_text = tag[:-1].split("[", 1)
        pid = int(pid_text) if pid_text.isdigit() else 0
    unit = SYSLOG_UNITS.get(identifier.split("/", 1)[0], "syslog")
    journal_append(unit, message, priority, identifier or "syslog", pid, stamp)
    line = f"{time.strftime('%b %d %H:%M:%S', time.localtime(stamp))} {socket.gethostname()} {body}\n"
    targets = ["/var/log/syslog"]
    if facility in (4, 10):
        targets.append("/var/log/auth.log")
    if facility == 2:
        targets.append("/var/log/mail.log")
    for target in targets:
        with open(target, "a", encoding="utf-8", errors="replace") as f:
            f.write(line)


def pid_alive(pid):
    """True for a running process (a zombie counts as ended)."""
    if not pid or pid <= 0:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def read_pid_file(path):
    try:
        with open(path) as f:
            text = f.read().split()
        return int(text[0]) if text else None
    except (OSError, ValueError):
        return None


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def wait_until(predicate, timeout, interval=0.01):
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)
        interval = min(interval * 1.5, 0.1)


def kill_and_wait(pid, sig=signal.SIGTERM, timeout=10):
    """Signals pid, waits for it to end, then kills it outright."""
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        return True
    if wait_until(lambda: not pid_alive(pid), timeout):
        return True
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return True
    return wait_until(lambda: not pid_alive(pid), 5)


def can_connect(address):
    """address: (host, port) for TCP or a path for a Unix stream socket."""
    family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(1)
        try:
            s.connect(address)
            return True
        except OSError:
            return False


def run_quiet(argv, timeout=60, env=None, **kwargs):
    """Runs a program with its output in a file rather than a pipe, so that a
    daemon it leaves behind cannot hold our caller's pipe open. Returns
    (exit status, output text)."""
    os.makedirs(LOG_DIR, exist_ok=True)
    with open(os.path.join(LOG_DIR, f"run-{os.getpid()}.out"), "w+b") as out:
        try:
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT, timeout=timeout,
                                  env=env or {"PATH": SYSTEMD_PATH, "LANG": "C.UTF-8"},
                                  **kwargs)
            status = done.returncode
        except FileNotFoundError as e:
            status, out_text = 127, f"{argv[0]}: {e.strerror}\n"
            os.unlink(out.name)
            return status, out_text
        except subprocess.TimeoutExpired:
            status = 124
        out.seek(0)
        text = out.read().decode("utf-8", "replace")
        os.unlink(out.name)
    return status, text


class Lock:
    """An exclusive flock on a file, held for a with block."""

    def __init__(self, path):
        self.path = path

    def __enter__(self):
        import fcntl
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        os.close(self.fd)
