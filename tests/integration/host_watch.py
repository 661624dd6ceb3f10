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
"""

import json
import os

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
