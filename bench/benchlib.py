"""Shared bits of the benchmarks: where the agent and the bench programs are,
/proc readers, a local control plane, a counting TCP proxy, hyperfine, and
the table of figures every benchmark prints.

A benchmark prints its rows as they come and, with --json FILE, also writes
them as a JSON list for run_all.py."""

import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("QM_BENCH_BUILD") or ROOT / "build-bench")
sys.path.insert(0, str(ROOT / "tests" / "integration"))
sys.path.insert(0, str(ROOT / "tools" / "devplane"))

TOKEN = "bench-agent-token"
MB = 1000 * 1000
MIB = 1024 * 1024
CLK_TCK = os.sysconf("SC_CLK_TCK")


def agent_binary():
    """The agent under test: QM_AGENT_BINARY, else the release build in
    build-bench. The test host harness reads the same variable."""
    binary = os.environ.get("QM_AGENT_BINARY") or str(BUILD / "src" / "quillmere-agent")
    if not os.access(binary, os.X_OK):
        sys.exit(f"no agent binary at {binary}: build build-bench (Release) or set QM_AGENT_BINARY")
    os.environ["QM_AGENT_BINARY"] = binary
    return binary


def bench_program(name):
    path = BUILD / "bench" / name
    if not os.access(path, os.X_OK):
        sys.exit(f"no bench program at {path}: cmake --build {BUILD} --target {name}")
    return str(path)


def test_host():
    """A fresh isolated test host (tests/testhost), for benchmarks that need
    root-owned paths of their own or real services."""
    from testhost import TestHost
    return TestHost()


def require(*programs):
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        sys.exit(f"missing {' '.join(missing)}: run bench/setup.sh")


# -- /proc ------------------------------------------------------------------

def proc_status(pid):
    """The kB fields of /proc/PID/status (VmRSS, RssAnon, RssFile, VmHWM...) in bytes."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            parts = value.split()
            if len(parts) == 2 and parts[1] == "kB":
                out[key] = int(parts[0]) * 1024
    return out


def pss_bytes(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1]) * 1024
    return 0


def mappings(pid):
    """{mapping: [Rss, Pss, Anonymous]} in bytes from /proc/PID/smaps, keyed
    by the mapped file, "[heap]", "[stack]" or "[anon]"; largest Rss first.
    Anonymous pages of a file mapping are its copied-on-write pages
    (relocations, writable data), which count as RssAnon."""
    sizes, name = {}, None
    fields = {"Rss:": 0, "Pss:": 1, "Anonymous:": 2}
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if not head:
                continue
            if not head[0].endswith(":"):
                name = head[5] if len(head) >= 6 else "[anon]"
                sizes.setdefault(name, [0, 0, 0])
            elif head[0] in fields:
                sizes[name][fields[head[0]]] += int(head[1]) * 1024
    return dict(sorted(sizes.items(), key=lambda kv: -kv[1][0]))


def cpu_seconds(pid):
    """(own user+system, waited-for children's user+system) of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is the state (field 3); utime is field 14.
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return (utime + stime) / CLK_TCK, (cutime + cstime) / CLK_TCK


def load_note():
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    return f"load {' '.join(load)} on {os.cpu_count()} CPUs"


# -- processes ----------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, predicate, timeout=60, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(step)


class LocalPlane:
    """tools/devplane/devplane.py on a loopback port, for agents run on the
    machine itself."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, str(ROOT / "tools" / "devplane" / "devplane.py"), "serve",
                                      "--listen", "127.0.0.1:0", "--token", TOKEN],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("devplane listening on "):
            self.proc.kill()
            raise RuntimeError(f"devplane did not start: {line!r}")
        self.url = line.split()[-1]

    def admin(self, method, path, value=None):
        import urllib.request
        data = None if value is None else json.dumps(value).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read() or b"null")

    def heartbeats(self):
        return len(self.admin("GET", "/admin/heartbeats")["heartbeats"])

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class CountingProxy:
    """A TCP relay on a loopback port in front of target (host, port) that
    counts accepted connections and the bytes each way."""

    def __init__(self, target):
        self.target = target
        self.connects = 0
        self.sent = 0       # client to server
        self.received = 0   # server to client
        self._lock = threading.Lock()
        self._server = socket.create_server(("127.0.0.1", 0))
        self.port = self._server.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def counters(self):
        with self._lock:
            return self.connects, self.sent, self.received

    def _accept(self):
        while True:
            try:
                client, _ = self._server.accept()
            except OSError:
                return
            upstream = socket.create_connection(self.target)
            with self._lock:
                self.connects += 1
            threading.Thread(target=self._pump, args=(client, upstream, "sent"), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, "received"), daemon=True).start()

    def _pump(self, src, dst, counter):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                with self._lock:
                    setattr(self, counter, getattr(self, counter) + len(data))
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self._server.close()


def hyperfine(commands, runs=5, prepare=None, warmup=1):
    """{name: (mean wall s, stddev s, mean user+system s)} of hyperfine's runs; commands is
    {name: shell command}, run one after the other in one hyperfine call
    (through sh, whose start hyperfine subtracts)."""
    require("hyperfine")
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        argv = ["hyperfine", "--runs", str(runs), "--warmup", str(warmup), "--export-json", out.name,
                "--style", "basic"]
        for name, command in commands.items():
            if prepare is not None:
                argv += ["--prepare", prepare]
            argv += ["-n", name, command]
        subprocess.run(argv, check=True, stdout=sys.stderr)
        data = json.load(open(out.name))
    return {r["command"]: (r["mean"], r["stddev"] or 0.0, r["user"] + r["system"]) for r in data["results"]}


def median(values):
    return statistics.median(values)


# -- figures ----------------------------------------------------------------

class Figure(dict):
    """One row: what, the agent's value, the peer's (None when there is
    none), their ratio, the aim and whether it is met."""

    def __init__(self, what, agent, peer=None, unit="", aim="", met=None, peer_name="", note=""):
        ratio = agent / peer if peer else None
        super().__init__(what=what, agent=agent, peer=peer, unit=unit, ratio=ratio, aim=aim, met=met,
                         peer_name=peer_name, note=note)


def fmt(value, unit):
    if value is None:
        return "-"
    if unit == "MB":
        return f"{value / MB:.2f} MB"
    if unit == "ms":
        return f"{value * 1000:.2f} ms"
    if unit == "s":
        return f"{value:.2f} s"
    if unit == "MB/s":
        return f"{value / MB:.0f} MB/s"
    if unit == "B":
        return f"{value:.0f} B"
    return f"{value:g}{(' ' + unit) if unit else ''}"


def table(figures):
    lines = ["| Figure | Agent | Peer | Ratio | Aim | Met |", "|---|---|---|---|---|---|"]
    for f in figures:
        peer = fmt(f["peer"], f["unit"]) + (f" ({f['peer_name']})" if f["peer_name"] and f["peer"] is not None else "")
        ratio = "-" if f["ratio"] is None else f"{f['ratio']:.2f}" if f["ratio"] >= 0.1 else f"{f['ratio']:.3f}"
        met = "-" if f["met"] is None else ("yes" if f["met"] else "no")
        lines.append(f"| {f['what']} | {fmt(f['agent'], f['unit'])} | {peer} | {ratio} | {f['aim'] or '-'} | {met} |")
    return "\n".join(lines)


def report(figures, notes=()):
    """Prints the rows (and notes) and, with --json FILE among the
    arguments, writes them for run_all.py."""
    print(table(figures))
    for note in notes:
        print(f"- {note}")
    if "--json" in sys.argv:
        path = sys.argv[sys.argv.index("--json") + 1]
        with open(path, "w") as f:
            json.dump({"figures": figures, "notes": list(notes)}, f)


def arg_int(name, default):
    """--name N from the command line."""
    flag = f"--{name}"
    return int(sys.argv[sys.argv.index(flag) + 1]) if flag in sys.argv else default


# A wrapper for a program run inside a test host: runs it and writes its
# own peak resident set (VmHWM, kB) to the file named first. /usr/bin/time's
# maximum would be that of the largest process in the tree, and the agent's
# telemetry starts apt-get, which is larger than the agent.
HWM_WRAPPER = r"""
out="$1"; shift
"$@" & pid=$!
hwm=0
while :; do
  v=$(awk '/^VmHWM:/ {print $2}' /proc/$pid/status 2>/dev/null)
  [ -n "$v" ] || break
  hwm=$v
  sleep 0.05
done
wait $pid; rc=$?
echo "$hwm" > "$out"
exit $rc
"""


def hwm_wrapper(out):
    return ["/bin/sh", "-c", HWM_WRAPPER, "sh", out]
