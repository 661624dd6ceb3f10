"""What a test may not change on the test host, checked exactly rather than
by modification times across the machine: services log and the agent's
heartbeat runs apt-get while a test runs, and a chown or chmod changes no
modification time.

Two looks, taken before and after:
- named paths (and every entry below named trees): type, owner, group, mode
  and the SHA-256 of a file's content or a link's target, compared exactly;
- the overlay upper layers of the host (tests/testhost/init.py), where every
  write, chown, chmod and delete of /etc /var /usr /root /home /srv /opt
  lands: any entry that appeared, went or changed (owner, mode, size, times)
  outside the allowed paths is reported.

    with HostWatch(host, trees=["/etc/nginx"], allowed=[public]) as watch:
        ...                          # the capability calls under test
    testcase.assertEqual(watch.changes(), [])

And what processes show: ProcessWatch samples /proc/*/cmdline and
/proc/*/environ of every process of the host while a block runs, and
files_holding finds the files written meanwhile that hold given texts.
"""

import json
import os
import subprocess

# Files an escape from a site would most likely aim at.
SENSITIVE = (
    "/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow", "/etc/sudoers", "/etc/hosts",
    "/etc/crontab", "/etc/ssh/sshd_config", "/etc/nginx/nginx.conf", "/etc/systemd/system",
    "/root/.bashrc", "/root/.profile", "/root/.ssh",
)

# Written while any test runs: the services' logs, and apt's package cache,
# which the agent's heartbeat (apt-get -s upgrade) may rebuild.
SERVICE_NOISE = ("/var/log", "/var/cache/apt")

UPPER = "/run/testhost/upper"

_FINGERPRINT = r"""
import hashlib, json, os, stat, sys

def kind(st):
    for test, name in ((stat.S_ISREG, "file"), (stat.S_ISDIR, "dir"), (stat.S_ISLNK, "link")):
        if test(st.st_mode):
            return name
    return "other"

def entry(path):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return "absent"
    what = kind(st)
    facts = f"{what} {st.st_uid}:{st.st_gid} {stat.S_IMODE(st.st_mode):04o}"
    if what == "file":
        digest = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
        facts += " sha256:" + digest.hexdigest()
    elif what == "link":
        facts += " -> " + os.readlink(path)
    elif what == "other":
        facts += f" rdev {st.st_rdev}"
    return facts

paths, trees = json.loads(sys.argv[1])
out = {p: entry(p) for p in paths}
for top in trees:
    out[top] = entry(top)
    for parent, dirs, files in os.walk(top):
        for name in dirs + files:
            out[os.path.join(parent, name)] = entry(os.path.join(parent, name))
print(json.dumps(out))
"""

_UPPERS = r"""
import json, os, stat, sys

top = sys.argv[1]
out = {}
for layer in sorted(os.listdir(top)):
    root = os.path.join(top, layer)
    for parent, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(parent, name)
            st = os.lstat(path)
            out["/" + layer + path[len(root):]] = [
                stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, st.st_size,
                st.st_mtime_ns, st.st_ctime_ns]
print(json.dumps(out))
"""


def _inside(path, prefixes):
    return any(path == p or path.startswith(p.rstrip("/") + "/") for p in prefixes)


def _ancestors(paths):
    found = set()
    for path in paths:
        parent = os.path.dirname(path.rstrip("/"))
        while parent not in ("", "/"):
            found.add(parent)
            parent = os.path.dirname(parent)
    return found


def fingerprint(host, paths=SENSITIVE, trees=()):
    """{path: "type uid:gid mode [sha256:... | -> target]"} of every named
    path (links not followed; "absent" when missing) and of every entry below
    each tree."""
    done = host.run(["python3", "-c", _FINGERPRINT, json.dumps([list(paths), list(trees)])], check=True)
    return json.loads(done.stdout)


def overlay_entries(host):
    """Every entry of the host's overlay upper layers by its merged path, with
    type, mode, owner, group, size, mtime and ctime."""
    done = host.run(["python3", "-c", _UPPERS, UPPER], check=True)
    return json.loads(done.stdout)


class HostWatch:
    """Fingerprints of paths and trees, and the overlay upper layers, taken when
    entered and again by changes(). Allowed paths (and what lies below them)
    may change in the upper layers; named paths and trees must stay exactly as
    they were."""

    def __init__(self, host, paths=SENSITIVE, trees=(), allowed=()):
        self.host = host
        self.allowed = tuple(allowed) + SERVICE_NOISE
        # Writing below an allowed path changes the times of its parents (and
        # may copy them up): their owner and mode are compared exactly instead.
        self.parents = _ancestors(self.allowed)
        self.paths, self.trees = tuple(paths) + tuple(sorted(self.parents)), tuple(trees)
        self.before = self.uppers = None

    def __enter__(self):
        self.before = fingerprint(self.host, self.paths, self.trees)
        self.uppers = overlay_entries(self.host)
        return self

    def __exit__(self, *exc):
        return False

    def changes(self):
        """Lines "path: before -> after" for fingerprints that differ, then
        "path: changed in the overlay" for upper-layer entries that appeared,
        went or changed outside the allowed paths; empty when nothing did."""
        after = fingerprint(self.host, self.paths, self.trees)
        lines = [f"{p}: {self.before.get(p, 'absent')} -> {after.get(p, 'absent')}"
                 for p in sorted(set(self.before) | set(after)) if self.before.get(p) != after.get(p)]
        uppers = overlay_entries(self.host)
        lines += [f"{p}: changed in the overlay" for p in sorted(set(self.uppers) | set(uppers))
                  if self.uppers.get(p) != uppers.get(p) and not _inside(p, self.allowed)
                  and p not in self.parents]
        return lines


# -- processes -----------------------------------------------------------------

# Samples /proc/*/cmdline and /proc/*/environ of every process in a tight loop
# until its standard input closes, then writes each distinct (pid, cmdline,
# environ) it saw with the monotonic times of its first and last sight. C, so
# that a sweep takes well under a millisecond and short-lived children (a
# chpasswd, a mysql client) are caught.
_PROC_WATCH_C = r"""
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define SLOTS (1 << 16)
#define CAP (1 << 20)

struct obs { int pid; uint64_t key; char *cmd, *env; size_t cmdlen, envlen; long long first, last; unsigned long n; };
static struct obs *table[SLOTS];
static unsigned long kept, dropped;

static uint64_t fnv(const char *p, size_t n, uint64_t h) {
  for (size_t i = 0; i < n; i++) h = (h ^ (unsigned char)p[i]) * 1099511628211ULL;
  return h;
}

static size_t slurp(const char *path, char *buf) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t got = 0;
  for (;;) {
    ssize_t n = read(fd, buf + got, CAP - got);
    if (n <= 0 || (got += (size_t)n) == CAP) break;
  }
  close(fd);
  return got;
}

static long long now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void note(int pid, const char *cmd, size_t cmdlen, const char *env, size_t envlen, long long t) {
  uint64_t key = fnv(env, envlen, fnv(cmd, cmdlen, 14695981039346656037ULL ^ (uint64_t)pid)) ^ cmdlen ^ (envlen << 20);
  for (uint64_t i = key % SLOTS, probe = 0; probe < SLOTS; i = (i + 1) % SLOTS, probe++) {
    struct obs *o = table[i];
    if (o == NULL) {
      if (kept > SLOTS * 3 / 4) { dropped++; return; }
      o = calloc(1, sizeof *o);
      o->pid = pid; o->key = key; o->cmdlen = cmdlen; o->envlen = envlen;
      o->cmd = malloc(cmdlen + 1); memcpy(o->cmd, cmd, cmdlen);
      o->env = malloc(envlen + 1); memcpy(o->env, env, envlen);
      o->first = t;
      table[i] = o;
      kept++;
    }
    if (o->key == key && o->pid == pid && o->cmdlen == cmdlen && o->envlen == envlen &&
        memcmp(o->cmd, cmd, cmdlen) == 0 && memcmp(o->env, env, envlen) == 0) {
      o->last = t; o->n++;
      return;
    }
  }
  dropped++;
}

int main(int argc, char **argv) {
  static char cmd[CAP], env[CAP];
  char path[64];
  unsigned long sweeps = 0, samples = 0;
  int self = getpid();
  struct pollfd in = {0, POLLIN, 0};
  for (;;) {
    long long t = now();
    DIR *proc = opendir("/proc");
    struct dirent *d;
    while (proc && (d = readdir(proc)) != NULL) {
      int pid = atoi(d->d_name);
      if (pid <= 0 || pid == self) continue;
      snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
      size_t cmdlen = slurp(path, cmd);
      snprintf(path, sizeof path, "/proc/%d/environ", pid);
      size_t envlen = slurp(path, env);
      note(pid, cmd, cmdlen, env, envlen, t);
      samples++;
    }
    if (proc) closedir(proc);
    if (sweeps++ == 0) { puts("ready"); fflush(stdout); }
    if (poll(&in, 1, 0) > 0) break;  /* the test closed our stdin */
  }
  FILE *out = fopen(argv[1], "w");
  if (out == NULL) return 1;
  for (unsigned long i = 0; i < SLOTS; i++) {
    struct obs *o = table[i];
    if (o == NULL) continue;
    fprintf(out, "%d %lld %lld %lu %zu %zu\n", o->pid, o->first, o->last, o->n, o->cmdlen, o->envlen);
    fwrite(o->cmd, 1, o->cmdlen, out);
    fwrite(o->env, 1, o->envlen, out);
  }
  fclose(out);
  printf("%lu %lu %lu\n", sweeps, samples, dropped);
  return 0;
}
"""

_PROC_WATCH_DIR = "/tmp/.qm-proc-watch"


class ProcessSight:
    """One distinct look at a process: its pid, argv and environment entries
    (bytes), and the monotonic times in ns of its first and last sight."""

    def __init__(self, pid, first, last, count, cmdline, environ):
        self.pid, self.first, self.last, self.count = pid, first, last, count
        self.cmdline, self.environ = cmdline, environ
        self.argv = [a.decode("utf-8", "replace") for a in cmdline.split(b"\0")[:-1]] if cmdline else []

    @property
    def program(self):
        return self.argv[0].rsplit("/", 1)[-1] if self.argv else ""

    def __repr__(self):
        return f"<pid {self.pid} {self.argv!r}>"


class ProcessWatch:
    """Samples the command line and environment of every process of the test
    host as fast as it can while the block runs (a separate process inside the
    host), so that what the agent and its children expose can be searched.

        with ProcessWatch(host) as watch:
            host.capability(...)
        watch.sights          # [ProcessSight], every distinct look
        watch.sweeps, watch.samples, watch.pids
    """

    def __init__(self, host):
        self.host = host
        self.sights, self.sweeps, self.samples, self.dropped = [], 0, 0, 0
        self._proc = None

    def __enter__(self):
        binary = f"{_PROC_WATCH_DIR}/watch"
        if not self.host.exists(binary):
            self.host.write_file(f"{_PROC_WATCH_DIR}/watch.c", _PROC_WATCH_C)
            self.host.run(["cc", "-O2", "-o", binary, f"{_PROC_WATCH_DIR}/watch.c"], check=True)
        self._proc = self.host.spawn([binary, f"{_PROC_WATCH_DIR}/sights"], stdin=subprocess.PIPE)
        line = self._proc.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError(f"process watch did not start: {line!r} {self._proc.stderr.read()}")
        return self

    def __exit__(self, *exc):
        out, err = self._proc.communicate(input="stop\n", timeout=120)
        if self._proc.returncode != 0:
            raise RuntimeError(f"process watch failed: exit {self._proc.returncode} {err}")
        self.sweeps, self.samples, self.dropped = (int(n) for n in out.split())
        self.sights = _parse_sights(self.host.read_bytes(f"{_PROC_WATCH_DIR}/sights"))
        return False

    @property
    def pids(self):
        return {s.pid for s in self.sights}

    def programs(self):
        """{program name: [sights]} of everything the watch saw run."""
        found = {}
        for sight in self.sights:
            found.setdefault(sight.program, []).append(sight)
        return found

    def holding(self, secret):
        """Sights whose command line or environment holds secret (bytes or
        text), with "cmdline" or "environ" saying where."""
        needle = secret.encode("utf-8") if isinstance(secret, str) else secret
        return [(s, where) for s in self.sights
                for where, data in (("cmdline", s.cmdline), ("environ", s.environ)) if needle in data]


def _parse_sights(data):
    sights, at = [], 0
    while at < len(data):
        end = data.index(b"\n", at)
        pid, first, last, count, cmdlen, envlen = (int(n) for n in data[at:end].split())
        at = end + 1
        cmdline, environ = data[at:at + cmdlen], data[at + cmdlen:at + cmdlen + envlen]
        at += cmdlen + envlen
        sights.append(ProcessSight(pid, first, last, count, cmdline, environ))
    sights.sort(key=lambda s: (s.first, s.pid))
    return sights


# -- files holding a text ---------------------------------------------------------

# Reads the needles from standard input (so they are in no argument list),
# then every regular file among the given paths and below the given
# directories changed since the given time, and prints the paths holding any.
_FILES_HOLDING = r"""
import json, mmap, os, sys

request = json.loads(sys.stdin.read())
needles = [n.encode("utf-8") for n in request["needles"]]
since, hits = request["since"], {}

def look(path):
    try:
        st = os.lstat(path)
        if not os.path.isfile(path) or os.path.islink(path) or st.st_size == 0:
            return
        with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
            found = [n.decode() for n in needles if m.find(n) >= 0]
    except (OSError, ValueError):
        return
    if found:
        hits[path] = found

for path in request["paths"]:
    look(path)
for top in request["trees"]:
    for parent, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if os.path.join(parent, d) not in request["skip"]]
        for name in files:
            path = os.path.join(parent, name)
            try:
                if max(os.lstat(path).st_mtime, os.lstat(path).st_ctime) >= since:
                    look(path)
            except OSError:
                pass
print(json.dumps(hits))
"""

# Private to the test host and not overlays: walked whole, by time.
PRIVATE_TREES = ("/tmp", "/run", "/dev/shm")


def files_holding(host, needles, uppers_before, since):
    """{path: [needles it holds]} over the files that were written since:
    every overlay entry that appeared or changed after the uppers_before look
    (overlay_entries), and the files of the private /tmp, /run and /dev/shm
    changed since the host's time since (seconds since the epoch); the
    upper layers themselves are looked at by their merged paths only."""
    uppers = overlay_entries(host)
    changed = [p for p, facts in uppers.items() if uppers_before.get(p) != facts]
    request = {"needles": list(needles), "since": since, "paths": changed, "trees": list(PRIVATE_TREES),
               "skip": [UPPER]}
    done = host.run(["python3", "-c", _FILES_HOLDING], input=json.dumps(request), check=True, timeout=300)
    return json.loads(done.stdout)
