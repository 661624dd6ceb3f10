"""A full disk under each kind of host file the agent rewrites: a small
tmpfs, filled, over the file's directory. The capability fails with an
error naming the write, every file there is left byte for byte as it was,
and once there is room again the same capability succeeds."""

import json
import unittest

from mail_support import ALIASES, META_DIR, USERS
from sites_support import POOLS, SITES, nginx_file, unit_file
from test_deploy import ENV_STORE, MAKE_ARCHIVE, UPLOADS, node_app
from testhost import HostTestCase

CREDENTIALS = "/etc/quillmere/database-credentials"
FILLER = ".qm-test-filler"

# Puts a tmpfs with its own copy of the directory's entries (and the
# directory's owner and mode) over it, then fills the tmpfs.
FILL = r"""
set -e
d="$1"
keep=$(mktemp -d)
cp -a "$d/." "$keep/"
kib=$(( $(du -sk "$keep" | cut -f1) + 256 ))
mount -t tmpfs -o "size=${kib}k,mode=$(stat -c %a "$d"),uid=$(stat -c %u "$d"),gid=$(stat -c %g "$d")" tmpfs "$d"
cp -a "$keep/." "$d/"
rm -rf "$keep"
dd if=/dev/zero of="$d/$2" bs=4096 2>/dev/null || true
"""

# Name, type, mode, owner and content digest of every entry of a directory.
SNAPSHOT = r"""
cd "$1" && find . -path "./$2" -prune -o -printf "%p %y %m %u %l\n" | sort
find . -path "./$2" -prune -o -type f -print0 | sort -z | xargs -0 -r sha256sum
"""


class FullDisk(HostTestCase):
    services = ("nginx", "php8.2-fpm", "sshd", "postfix", "dovecot", "mariadb")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.host.run(["mkdir", "-p", f"{SITES}/full-ssh.example"], check=True)

    def ok(self, name, payload):
        result = self.host.capability(name, payload)
        self.assertEqual(result["exitCode"], 0, f"{name} {payload!r}: {result['stderr']}\n"
                         f"--- agent ---\n{result.get('agentLog', '')}")
        return result

    def snapshot(self, directory):
        return self.host.run(["/bin/sh", "-c", SNAPSHOT, "sh", directory, FILLER], check=True).stdout

    def fill(self, directory):
        self.host.run(["/bin/sh", "-c", FILL, "sh", directory, FILLER], check=True)

    # What must work after the failed run and after the next one: the
    # services take their files, the stored credentials log in.
    def service_check(self, *argv):
        return lambda: self.host.run(list(argv), check=True)

    def mailbox_login(self):
        meta = json.loads(self.host.read_file(f"{META_DIR}/box@full.example.json"))
        users = [line for line in self.host.read_file(USERS).splitlines() if line.startswith("box@full.example:")]
        self.assertEqual([line.split(":")[1] for line in users], [meta["passwordHash"]])

    def database_login(self):
        stored = json.loads(self.host.read_file(f"{CREDENTIALS}/fulldb.json"))
        done = self.host.run(["mariadb", "-u", stored["username"], "-N", "-B", stored["database"],
                              "-e", "SELECT 1"], env={"MYSQL_PWD": stored["password"]})
        self.assertEqual(done.returncode, 0, f"the stored credentials do not log in: {done.stderr}")

    def test_each_kind_of_write(self):
        self.ok("create_site", {"domain": "full-site.example", "runtime": "php"})
        self.ok("create_site", {"domain": "full-unit.example", "runtime": "nginx-nodejs"})
        self.ok("site_ssh_access", {"domain": "full-ssh.example"})
        self.ok("mailbox_create", {"mailbox": "box@full.example", "password": "Full-pass-1"})
        self.ok("create_database", {"databaseId": "fulldb", "username": "fulluser", "password": "Full-db-1"})
        # The directory filled, the capability that rewrites a file in it,
        # that file, a comment for files the capability always writes the
        # same (planted first, so that the rewrite shows), and what must
        # work after the failure and after the next run.
        table = [
            ("nginx site file", "/etc/nginx/conf.d",
             ("site_runtime", {"domain": "full-site.example", "runtime": "static"}), nginx_file("full-site.example"),
             None, self.service_check("nginx", "-t", "-q")),
            ("php-fpm pool", POOLS, ("site_runtime", {"domain": "full-site.example", "runtime": "php"}),
             f"{POOLS}/quillmere-full-site.example.conf", "; ",
             self.service_check("php-fpm8.2", "-t")),
            ("sshd drop-in", "/etc/ssh/sshd_config.d", ("site_ssh_access", {"domain": "full-ssh.example"}),
             "/etc/ssh/sshd_config.d/99-quillmere-sites.conf", "# ",
             self.service_check("sshd", "-t")),
            ("unit file", "/etc/systemd/system",
             ("site_runtime", {"domain": "full-unit.example", "runtime": "nginx-fastapi"}),
             unit_file("full-unit.example"), None, None),
            ("mail map", "/etc/quillmere",
             ("mail_alias_update", {"mailbox": "desk@full.example", "value": "box@full.example"}), ALIASES, None, None),
            ("mailbox credentials", "/etc/quillmere",
             ("mailbox_update", {"mailbox": "box@full.example", "action": "reset_password",
                                 "password": "Full-pass-2"}), USERS, None, self.mailbox_login),
            ("mailbox record", META_DIR,
             ("mailbox_update", {"mailbox": "box@full.example", "action": "reset_password",
                                 "password": "Full-pass-3"}), f"{META_DIR}/box@full.example.json", None, None),
            ("database credentials", CREDENTIALS,
             ("create_database", {"databaseId": "fulldb", "username": "fulluser", "password": "Full-db-2"}),
             f"{CREDENTIALS}/fulldb.json", None, self.database_login),
        ]
        for kind, directory, (name, payload), target, comment, works in table:
            with self.subTest(kind):
                if comment:
                    self.host.write_file(target, self.host.read_bytes(target) + f"{comment}planted\n".encode())
                previous = self.host.read_bytes(target)
                before = self.snapshot(directory)
                self.fill(directory)
                try:
                    result = self.host.capability(name, payload)
                    self.assertEqual(result["exitCode"], 1, result["stdout"])
                    self.assertIn(": no space left on device", result["stderr"])
                    self.assertIn(f" {directory}/", result["stderr"], "the error names the write")
                    self.assertEqual(self.host.read_bytes(target), previous)
                    self.assertEqual(self.snapshot(directory), before)
                    # The database's password has changed by now; the file
                    # follows only on the next run.
                    if works and works != self.database_login:
                        works()

                    self.host.run(["rm", "-f", f"{directory}/{FILLER}"], check=True)
                    self.ok(name, payload)
                    self.assertNotEqual(self.host.read_bytes(target), previous)
                    if works:
                        works()
                finally:
                    self.host.run(["umount", "-l", directory])

    def test_deployment_env_file(self):
        domain = "full-app.example"
        store = f"{ENV_STORE}/{domain}"
        self.ok("create_site", {"domain": domain, "runtime": "nginx-nodejs"})
        archive = f"{UPLOADS}/full-app.tar.gz"
        self.host.run(["mkdir", "-p", UPLOADS], check=True)
        self.host.run(["python3", "-c", MAKE_ARCHIVE, archive, json.dumps([list(e) for e in node_app("full")])],
                      check=True)

        def deploy(greeting):
            return ("site_app_deploy", {"domain": domain, "archivePath": archive, "deploymentId": "r1",
                                        "env": {"GREETING": greeting}})

        self.ok(*deploy("one"))
        previous = self.host.read_bytes(f"{store}/r1.env")
        before = self.snapshot(store)
        self.fill(store)
        try:
            result = self.host.capability(*deploy("two"))
            self.assertEqual(result["exitCode"], 1, result["stdout"])
            self.assertIn(": no space left on device", result["stderr"])
            self.assertIn(f" {store}/", result["stderr"], "the error names the write")
            self.assertEqual(self.host.read_bytes(f"{store}/r1.env"), previous)
            self.assertEqual(self.snapshot(store), before)

            self.host.run(["rm", "-f", f"{store}/{FILLER}"], check=True)
            self.ok(*deploy("two"))
            self.assertIn(b"GREETING='two'", self.host.read_bytes(f"{store}/r1.env"))
        finally:
            self.host.run(["umount", "-l", store])


if __name__ == "__main__":
    unittest.main()
