"""The agent SIGKILLed at random moments while capabilities rewrite host
files: every target is afterwards the whole old content or the whole new
(files with random parts: complete and of the same shape), no stray file is
picked up by a service's include glob, and the next run of the capability
succeeds with files the services accept.

The rounds go round the kinds of write; QM_KILL_ROUNDS sets how many (a
short round by default), QM_KILL_SEED replays the random kill moments of an
earlier run (the seed is printed)."""

import json
import os
import random
import sys
import unittest

from mail_support import ALIASES, META_DIR, USERS
from sites_support import POOLS, SITES, nginx_file, unit_file, unit_name
from testhost import AGENT_TIMEOUT, HostTestCase, wait_until

ROUNDS = int(os.environ.get("QM_KILL_ROUNDS") or 21)
SEED = int(os.environ.get("QM_KILL_SEED") or random.SystemRandom().randrange(1 << 32))

SSHD_DROPIN = "/etc/ssh/sshd_config.d/99-quillmere-sites.conf"
CREDENTIALS = "/etc/quillmere/database-credentials"

# What each service loads by glob(3): a leftover matching one of these
# would be loaded as configuration.
GLOBS = ("/etc/nginx/conf.d/*.conf", "/etc/nginx/sites-enabled/*", f"{POOLS}/*.conf",
         "/etc/ssh/sshd_config.d/*.conf", "/etc/systemd/system/*.service")


def mailbox_meta(address):
    return f"{META_DIR}/{address}.json"


def json_shape(data):
    """Keys and value types, and the length of every string: a complete
    credentials record of the same kind has the same shape."""
    value = json.loads(data)
    return sorted((k, type(v).__name__, len(v) if isinstance(v, str) else v) for k, v in value.items())


def meta_shape(data):
    value = json.loads(data)
    return sorted((k, type(v).__name__, v.split("$")[0] if k == "passwordHash" else None)
                  for k, v in value.items())


def users_shape(data):
    """Each passwd-file line: its user, field count and every field but the
    hash; the whole file ends with its newline."""
    text = data.decode()
    if not text.endswith("\n"):
        raise ValueError("no final newline")
    shape = []
    for line in text.splitlines():
        fields = line.split(":")
        shape.append((fields[0], len(fields), fields[1].split("$")[0], fields[2:]))
    return shape


class Kind:
    """One kind of write: the capabilities run in turn (each round one of
    them), the files they rewrite, and how the result is judged.

    exact: files whose content the capability fully decides; after a kill
    each is the content before or the content a completed run leaves.
    shaped: {path: shape function} for files with random parts; after a
    kill each has the shape it had before.
    plant: {path: comment prefix}; before a round the file gets a comment
    line, so that old and new content differ even when the capability
    writes the same text each time."""

    def __init__(self, name, ops, exact=(), shaped=None, plant=None, accept=None):
        self.name, self.ops, self.exact = name, ops, tuple(exact)
        self.shaped, self.plant, self.accept = shaped or {}, plant or {}, accept
        self.expected = {}     # op index -> {path: bytes} a completed run leaves
        self.duration = 0.0
        self.figures = {"kills": 0, "ended first": 0, "old": 0, "new": 0, "shaped": 0}

    @property
    def paths(self):
        return self.exact + tuple(self.shaped)


class KillDuringWrites(HostTestCase):
    services = ("nginx", "php8.2-fpm", "sshd", "postfix", "dovecot", "mariadb")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.host.run(["mkdir", "-p", f"{SITES}/kill-ssh.example"], check=True)

    # -- helpers -------------------------------------------------------------

    def ok(self, name, payload):
        result = self.host.capability(name, payload)
        self.assertEqual(result["exitCode"], 0, f"{name} {payload!r}: {result['stderr']}\n"
                         f"--- agent ---\n{result.get('agentLog', '')}")
        return result

    def read(self, path):
        try:
            return self.host.read_bytes(path)
        except FileNotFoundError:
            return None

    def glob_matches(self):
        script = 'for g in "$@"; do for f in $g; do [ -e "$f" ] && echo "$f"; done; done; true'
        return sorted(self.host.run(["/bin/sh", "-c", script, "sh", *GLOBS], check=True).stdout.split())

    def leftovers(self):
        """Hidden temporary and kept-previous names beside the targets."""
        dirs = sorted({os.path.dirname(g) for g in GLOBS} | {"/etc/quillmere", CREDENTIALS, META_DIR})
        done = self.host.run(["find", *dirs, "-maxdepth", "1", "-name", ".*.qm-*"])
        return done.stdout.split()

    def kinds(self):
        php, static = ({"domain": "kill-site.example", "runtime": r} for r in ("php", "static"))
        node = {"domain": "kill-unit.example", "runtime": "nginx-nodejs"}
        alias = "desk@kill.example"
        return [
            Kind("nginx site file", [("site_runtime", php), ("site_runtime", static)],
                 exact=[nginx_file("kill-site.example")], accept=self.accept_nginx),
            Kind("php-fpm pool", [("site_runtime", {"domain": "kill-pool.example", "runtime": "php"})],
                 exact=[f"{POOLS}/quillmere-kill-pool.example.conf"],
                 plant={f"{POOLS}/quillmere-kill-pool.example.conf": "; "}, accept=self.accept_pool),
            Kind("sshd drop-in", [("site_ssh_access", {"domain": "kill-ssh.example"})], exact=[SSHD_DROPIN],
                 plant={SSHD_DROPIN: "# "}, accept=self.accept_sshd),
            Kind("unit file", [("site_runtime", node)], exact=[unit_file("kill-unit.example")],
                 plant={unit_file("kill-unit.example"): "# "}, accept=self.accept_unit),
            Kind("mail map", [("mail_alias_update", {"mailbox": alias, "value": "team@kill.example"}),
                              ("mail_alias_delete", {"mailbox": alias})],
                 exact=[ALIASES], accept=self.accept_aliases),
            Kind("mailbox credentials",
                 [("mailbox_update", {"mailbox": "box@kill.example", "action": "reset_password",
                                      "password": p}) for p in ("Kill-pass-1", "Kill-pass-2")],
                 shaped={USERS: users_shape, mailbox_meta("box@kill.example"): meta_shape},
                 accept=self.accept_mailbox),
            Kind("database credentials", [("create_database", {"databaseId": "killdb", "username": "killuser"})],
                 shaped={f"{CREDENTIALS}/killdb.json": json_shape}, accept=self.accept_database),
        ]

    # -- what the services say about the files ---------------------------------

    def accept_nginx(self, op):
        self.host.run(["nginx", "-t", "-q"], check=True)

    def accept_pool(self, op):
        self.host.run(["php-fpm8.2", "-t"], check=True)

    def accept_sshd(self, op):
        self.host.run(["sshd", "-t"], check=True)

    def accept_unit(self, op):
        wait_until(self, "the site unit active", lambda: self.host.run(
            ["systemctl", "is-active", unit_name("kill-unit.example")]).stdout.strip() == "active")

    def accept_aliases(self, op):
        name, payload = op
        done = self.host.run(["postmap", "-q", payload["mailbox"], f"hash:{ALIASES}"])
        found = done.stdout.strip() if done.returncode == 0 else None
        self.assertEqual(found, payload.get("value"), f"postmap -q after {name}")

    def accept_mailbox(self, op):
        done = self.host.run(["doveadm", "auth", "test", "box@kill.example", op[1]["password"]])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def accept_database(self, op):
        stored = json.loads(self.host.read_file(f"{CREDENTIALS}/killdb.json"))
        done = self.host.run(["mariadb", "-u", stored["username"], "-N", "-B", stored["database"],
                              "-e", "SELECT 1"], env={"MYSQL_PWD": stored["password"]})
        self.assertEqual(done.returncode, 0, done.stderr)

    # -- the rounds --------------------------------------------------------------

    def prepare(self, kinds):
        self.ok("create_site", {"domain": "kill-site.example", "runtime": "php"})
        self.ok("create_site", {"domain": "kill-pool.example", "runtime": "php"})
        self.ok("create_site", {"domain": "kill-unit.example", "runtime": "nginx-nodejs"})
        self.ok("mailbox_create", {"mailbox": "box@kill.example", "password": "Kill-pass-2"})
        self.ok("mailbox_create", {"mailbox": "team@kill.example", "password": "Team-pass-1"})
        for kind in kinds:
            # Each op once, timed; what it leaves is the content a completed run writes.
            for index, op in enumerate(kind.ops):
                killed, seconds = self.host.task_killed([op], AGENT_TIMEOUT)
                self.assertFalse(killed, f"{kind.name}: {op[0]} did not end")
                kind.duration = max(kind.duration, seconds)
                kind.expected[index] = {path: self.read(path) for path in kind.paths}
                for path in kind.paths:
                    self.assertIsNotNone(kind.expected[index][path], f"{kind.name}: {path} not written")

    def test_kill_at_random_moments(self):
        print(f"\nkill seed {SEED} (QM_KILL_SEED={SEED} replays it), {ROUNDS} rounds", file=sys.stderr)
        rng = random.Random(SEED)
        kinds = self.kinds()
        self.prepare(kinds)
        globbed = self.glob_matches()
        for round_number in range(ROUNDS):
            kind = kinds[round_number % len(kinds)]
            turn = round_number // len(kinds)
            index = turn % len(kind.ops)
            op = kind.ops[index]
            for path, comment in kind.plant.items():
                self.host.write_file(path, kind.expected[index][path] + f"{comment}round {round_number}\n".encode())
            before = {path: self.read(path) for path in kind.paths}
            delay = rng.uniform(0, kind.duration)
            where = f"{kind.name}, round {round_number}, {op[0]} killed after {delay:.3f} s (seed {SEED})"

            killed, _ = self.host.task_killed([op], delay)
            kind.figures["kills" if killed else "ended first"] += 1
            for path in kind.exact:
                now = self.read(path)
                self.assertIsNotNone(now, f"{where}: {path} is gone")
                self.assertIn(now, (before[path], kind.expected[index][path]),
                              f"{where}: {path} is neither the old nor the new content")
                kind.figures["old" if now == before[path] else "new"] += 1
            for path, shape in kind.shaped.items():
                now = self.read(path)
                self.assertIsNotNone(now, f"{where}: {path} is gone")
                try:
                    self.assertEqual(shape(now), shape(before[path]), f"{where}: {path} changed shape")
                except ValueError as e:
                    self.fail(f"{where}: {path} is not complete: {e}: {now!r}")
                kind.figures["shaped"] += 1
            self.assertEqual(self.glob_matches(), globbed, f"{where}: files a service loads by glob")

            # The next run completes the work, and the services take its files.
            self.ok(*op)
            for path in kind.exact:
                self.assertEqual(self.read(path), kind.expected[index][path], f"{where}: next run")
            kind.accept(op)

        for kind in kinds:
            print(f"{kind.name}: " + ", ".join(f"{k} {v}" for k, v in kind.figures.items()), file=sys.stderr)
        print(f"hidden leftovers of killed writes: {len(self.leftovers())}", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
