"""Root-side work below a site's tree never leaves it: a public directory
replaced by a link, links planted for the ownership hand-over, a set-group-ID
program planted for it, a path through a regular file, a second (hard) name
of a root file, and a site file that nginx refuses after a large one."""

import unittest

from sites_support import SiteHostCase, nginx_file, public_dir, SITES

DOMAIN = "confined.example.com"
PUBLIC = public_dir(DOMAIN)
ROOT = f"{SITES}/{DOMAIN}"
USER = "qm_confined_example_com"

# Run as the tenant's planted program: which group it acts as, and whether
# it reads the file named in argv[1].
PROBE = """
import os, sys
try:
    open(sys.argv[1]).read()
    got = "read"
except PermissionError:
    got = "denied"
print(os.getegid(), got)
"""


class Confinement(SiteHostCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        result = cls.host.capability("create_site", {"domain": DOMAIN, "runtime": "static"})
        assert result["exitCode"] == 0, result["stderr"]

    def owner_mode(self, path):
        return self.sh(f"stat -c '%U:%G %a' {path}").strip()

    def test_public_directory_replaced_by_a_link(self):
        self.sh(f"mkdir -p /srv/elsewhere && mv {PUBLIC} {ROOT}/public.real && ln -s /srv/elsewhere {PUBLIC}")
        try:
            for name, payload in (("file_write", {"domain": DOMAIN, "path": "x.php", "content": "<?php ?>"}),
                                  ("file_delete", {"domain": DOMAIN, "path": "x.php"})):
                with self.subTest(name=name):
                    self.fails(name, payload, "path traversal blocked")
            self.assertEqual(self.sh("ls -A /srv/elsewhere"), "")
            # create_site again: the link is refused, nothing is handed over or written there.
            self.fails("create_site", {"domain": DOMAIN, "runtime": "static"},
                       f"create document root: {PUBLIC} is a symbolic link")
            self.assertEqual(self.sh("ls -A /srv/elsewhere"), "")
            self.assertEqual(self.owner_mode("/srv/elsewhere"), "root:root 755")
        finally:
            self.sh(f"rm {PUBLIC} && mv {ROOT}/public.real {PUBLIC}")

    def test_hand_over_changes_planted_links_not_their_targets(self):
        watched = ["/etc/shadow", "/etc/passwd", "/etc/nginx/nginx.conf", "/root"]
        before = {p: self.owner_mode(p) for p in watched}
        self.sh(f"ln -sfn /etc/shadow {PUBLIC}/shadow && ln -sfn /etc/nginx {PUBLIC}/nginx && "
                f"ln -sfn /root {PUBLIC}/root-home && mkdir -p {PUBLIC}/deep/er && "
                f"ln -sfn /etc/passwd {PUBLIC}/deep/er/passwd")
        self.ok("create_site", {"domain": DOMAIN, "runtime": "static"})
        self.assertEqual({p: self.owner_mode(p) for p in watched}, before)
        self.assertEqual(self.sh(f"stat -c '%U' {PUBLIC}/nginx/nginx.conf").strip(), "root")
        user = "qm_confined_example_com"
        for link in ("shadow", "nginx", "root-home", "deep/er/passwd"):
            self.assertEqual(self.sh(f"stat -c '%U:%G' {PUBLIC}/{link}").strip(), f"{user}:www-data", link)
        self.assertEqual(self.owner_mode(f"{PUBLIC}/deep/er"), f"{user}:www-data 2750")
        self.sh(f"rm -rf {PUBLIC}/shadow {PUBLIC}/nginx {PUBLIC}/root-home {PUBLIC}/deep")

    def test_hand_over_and_writes_leave_a_second_name_of_a_root_file_alone(self):
        # A tenant on a host without fs.protected_hardlinks can link any file
        # of its file system into its tree; root stands in for it here.
        secret = "/var/lib/qm-hard-secret"
        self.sh(f"printf secret > {secret} && chmod 600 {secret} && ln {secret} {PUBLIC}/hard && "
                f"printf mine > {PUBLIC}/own.txt && chown root:root {PUBLIC}/own.txt")
        try:
            self.ok("create_site", {"domain": DOMAIN, "runtime": "static"})
            # Refused, or the name replaced: either way the file behind it is untouched.
            self.host.capability("file_write", {"domain": DOMAIN, "path": "hard", "content": "overwritten"})
            self.assertEqual(self.owner_mode(secret), "root:root 600")
            self.assertEqual(self.sh(f"cat {secret}"), "secret")
            # The rest of the tree is still handed over.
            self.assertEqual(self.sh(f"stat -c '%U' {PUBLIC}/own.txt").strip(), "qm_confined_example_com")
        finally:
            self.sh(f"rm -f {PUBLIC}/hard {PUBLIC}/own.txt {secret}")

    def test_planted_set_group_id_program_never_becomes_a_web_server_program(self):
        # Another site's configuration, readable through the web server's group only.
        other = "confined-other.example.com"
        self.ok("create_site", {"domain": other, "runtime": "static"})
        secret = f"{public_dir(other)}/wp-config.php"
        self.sh(f"printf other-db-password > {secret} && chown qm_confined_other_example_com:www-data {secret} "
                f"&& chmod 640 {secret}")
        web_gid = self.sh("getent group www-data | cut -d: -f3").strip()
        self.assertEqual(self.host.run(["runuser", "-u", "www-data", "--", "cat", secret]).stdout,
                         "other-db-password")
        program = f"{PUBLIC}/x"
        hand_overs = [
            ("create_site again", "create_site", {"domain": DOMAIN, "runtime": "static"}),
            ("site_ssh_access", "site_ssh_access", {"domain": DOMAIN}),
        ]
        self.addCleanup(self.sh, f"rm -f {program}")
        for title, name, payload in hand_overs:
            with self.subTest(title):
                # The tenant's shell, in its own tree.
                self.host.run(["runuser", "-u", USER, "--", "sh", "-c",
                               'cp /usr/bin/python3 "$1" && chgrp "$(id -g)" "$1" && chmod 2700 "$1"',
                               "sh", program], check=True)
                self.ok(name, payload)
                # It still runs for the tenant, as the tenant's own group only.
                own_gid = self.sh(f"id -g {USER}").strip()
                ran = self.host.run(["runuser", "-u", USER, "--", program, "-c", PROBE, secret])
                self.assertEqual(ran.stdout.split(), [own_gid, "denied"], ran.stderr)
                self.assertNotEqual(own_gid, web_gid)
                self.assertEqual(self.owner_mode(program), f"{USER}:www-data 750")
                self.sh(f"rm -f {program}")

    def test_path_through_a_regular_file_is_a_file_system_error(self):
        self.ok("file_write", {"domain": DOMAIN, "path": "page.html", "content": "hi"})
        self.fails("file_write", {"domain": DOMAIN, "path": "page.html/x/y", "content": "x"},
                   f"mkdir {PUBLIC}/page.html: not a directory")
        err = self.fails("file_delete", {"domain": DOMAIN, "path": "page.html/x/y"})
        self.assertEqual(err, f"remove {PUBLIC}/page.html/x/y: not a directory")

    def test_refused_site_file_puts_a_large_previous_file_back(self):
        path = nginx_file(DOMAIN)
        original = self.read(path)
        # The operator's own additions make it larger than any in-memory copy limit.
        padded = original + "".join(f"# note {i:07d} {'.' * 80}\n" for i in range(14000))
        self.host.write_file(path, padded)
        self.sh("nginx -t")
        self.host.write_file("/etc/nginx/conf.d/zz-broken.conf", "this is not nginx syntax;\n")
        try:
            err = self.fails("site_status", {"domain": DOMAIN, "status": "suspended"})
            self.assertTrue(err.startswith("nginx validation failed: "), err)
            self.assertEqual(self.read(path), padded)
            self.assertEqual(self.sh("ls -A /etc/nginx/conf.d | grep -c qm- || true").strip(), "0")
        finally:
            self.sh("rm -f /etc/nginx/conf.d/zz-broken.conf")
        self.ok("site_status", {"domain": DOMAIN, "status": "active"})
        self.assertEqual(self.get(DOMAIN, "/")[0], 200)


if __name__ == "__main__":
    unittest.main()
