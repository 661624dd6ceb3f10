"""The site account and its jail through the real agent inside the test
host: running the account step again changes nothing but ownership and
modes, and hostile input (domains, user names, passwords, links planted in
or for the site root) is refused with its own error while nothing outside
the site root is touched."""

import unittest

from testhost import HostTestCase

SITES = "/var/www/quillmere"


class SiteAccountTest(HostTestCase):

    services = ("sshd",)

    def access(self, payload):
        return self.host.capability("site_ssh_access", payload)

    def stat(self, path, fmt="%U:%G %a"):
        return self.host.run(["stat", "-c", fmt, path], check=True).stdout.strip()

    def snapshot(self, *paths):
        """Owner, mode, modification time and checksum of each path."""
        done = self.host.sh("for p in \"$@\"; do stat -c '%n %U:%G %a %Y' \"$p\"; "
                            "[ -f \"$p\" ] && sha256sum \"$p\"; done; true", check=True)
        return done.stdout

    def test_second_run_changes_nothing_but_ownership_and_modes(self):
        host = self.host
        root = f"{SITES}/again.example"
        host.run(["mkdir", "-p", f"{root}/public/css"], check=True)
        host.write_file(f"{root}/public/css/site.css", "body{}\n")
        payload = {"domain": "again.example", "sshPassword": "Again-pass-1"}
        first = self.access(payload)
        self.assertEqual(first["exitCode"], 0, first["stderr"])
        accounts = host.read_file("/etc/passwd"), host.read_file("/etc/group")
        jail = host.run(["sh", "-c", f"cd {root} && find . -path ./public -prune -o -print | sort"],
                        check=True).stdout

        # Someone hands the site root and a file to the user and opens them up.
        host.run(["chown", "qm_again_example", root], check=True)
        host.run(["chmod", "0777", root], check=True)
        host.run(["chmod", "0666", f"{root}/public/css/site.css"], check=True)
        host.run(["chown", "root:root", f"{root}/public/css"], check=True)
        second = self.access(payload)
        self.assertEqual(second["exitCode"], 0, second["stderr"])
        self.assertEqual(second["stdout"], first["stdout"])
        self.assertEqual((host.read_file("/etc/passwd"), host.read_file("/etc/group")), accounts)
        self.assertEqual(host.run(["sh", "-c", f"cd {root} && find . -path ./public -prune -o -print | sort"],
                                  check=True).stdout, jail)
        self.assertEqual(self.stat(root), "root:root 755")
        self.assertEqual(self.stat(f"{root}/tmp"), "qm_again_example:root 700")
        self.assertEqual(self.stat(f"{root}/public"), "qm_again_example:www-data 2750")
        self.assertEqual(self.stat(f"{root}/public/css"), "qm_again_example:www-data 2750")
        # u+rwX,g+rX,o-rwx adds and removes; it does not take group write away.
        self.assertEqual(self.stat(f"{root}/public/css/site.css"), "qm_again_example:www-data 660")
        self.assertEqual(self.stat(f"{root}/dev/null", "%F %t,%T %a"), "character special file 1,3 666")
        self.assertEqual(host.read_file(f"{root}/etc/group"),
                         "root:x:0:\nquillmere-sites:x:%s:qm_again_example\n"
                         % host.run(["id", "-g", "qm_again_example"], check=True).stdout.strip())

    def test_invalid_domains_are_refused(self):
        host = self.host
        before = self.snapshot("/etc/passwd", "/etc/shadow", SITES)
        cases = [
            ({}, "domain is required"),
            ({"domain": "  "}, "domain is required"),
            ({"domain": "../../etc"}, "invalid domain: ../../etc"),
            ({"domain": "example.com:22"}, "invalid domain: example.com:22"),
            ({"domain": "-oProxyCommand=touch /tmp/pwned"}, "invalid domain: -oProxyCommand=touch /tmp/pwned"),
            ({"hostname": "a b.com"}, "invalid domain: a b.com"),
            ({"domain": "$(touch /tmp/pwned).com"}, "invalid domain: $(touch /tmp/pwned).com"),
        ]
        for payload, error in cases:
            for name in ("site_ssh_access", "site_ssh_disable"):
                result = host.capability(name, payload)
                self.assertEqual((result["exitCode"], result["stderr"]), (1, error), (name, payload))
        self.assertFalse(host.exists("/tmp/pwned"))
        self.assertEqual(self.snapshot("/etc/passwd", "/etc/shadow", SITES), before)

    def test_hostile_user_names_become_site_user_names(self):
        host = self.host
        root_entry = host.run(["getent", "shadow", "root"], check=True).stdout
        root_passwd = host.run(["getent", "passwd", "root"], check=True).stdout
        host.run(["mkdir", "-p", f"{SITES}/names.example"], check=True)
        # Each is made for the site under the name it normalises to, never
        # as root nor into another group.
        for field, value, user in [("sshUser", "root", "qm_root"),
                                   ("username", "../../-o root:x", "qm_o_root_x"),
                                   ("sshUser", "-G sudo,root", "qm_g_sudo_root")]:
            result = self.access({"domain": "names.example", field: value, "sshPassword": "Names-pass-1"})
            self.assertEqual((result["exitCode"], result["stdout"]),
                             (0, f"enabled jailed SFTP-only access for names.example as {user}"), result["stderr"])
            groups = host.run(["id", "-Gn", user], check=True).stdout.split()
            self.assertEqual(groups, ["quillmere-sftp"])
            home = host.run(["getent", "passwd", user], check=True).stdout.split(":")[5]
            self.assertEqual(home, f"{SITES}/names.example")
        self.assertEqual(host.run(["getent", "shadow", "root"], check=True).stdout, root_entry)
        self.assertEqual(host.run(["getent", "passwd", "root"], check=True).stdout, root_passwd)

    def test_password_with_a_line_break_is_refused(self):
        host = self.host
        host.run(["mkdir", "-p", f"{SITES}/inject.example"], check=True)
        before = self.snapshot("/etc/passwd", "/etc/shadow")
        result = self.access({"domain": "inject.example", "sshPassword": "x\nroot:owned"})
        self.assertEqual((result["exitCode"], result["stderr"]),
                         (1, "ssh password must not contain control characters"))
        self.assertNotIn("owned", result["stdout"] + result["stderr"] + result["agentLog"])
        self.assertEqual(self.snapshot("/etc/passwd", "/etc/shadow"), before)

    def test_links_for_or_in_the_site_root_lead_nowhere_outside(self):
        host = self.host
        watched = ["/etc", "/etc/passwd", "/usr/lib", "/usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/bin",
                   "/usr/bin/bash", "/srv", "/srv/victim"]
        host.write_file("/srv/victim/keep.txt", "keep\n")
        host.run(["chmod", "0755", "/srv/victim"], check=True)
        before = self.snapshot(*watched)

        # The site root itself is a link.
        host.run(["ln", "-s", "/srv/victim", f"{SITES}/linked.example"], check=True)
        result = self.access({"domain": "linked.example", "sshPassword": "Link-pass-1"})
        self.assertEqual((result["exitCode"], result["stderr"]),
                         (1, f"set site jail ownership: {SITES}/linked.example is a symbolic link"))

        # Links planted inside a site root that the user once owned.
        for entry, target, error in [
                ("bin", "/usr/bin", "create shell jail directory bin: {root}/bin is a symbolic link"),
                ("lib", "/usr/lib", "create shell jail directory lib: {root}/lib is a symbolic link"),
                ("etc", "/etc", "create shell jail directory etc: {root}/etc is a symbolic link"),
                ("public", "/srv/victim", "create shell jail directory public: {root}/public is a symbolic link")]:
            domain = f"planted-{entry}.example"
            root = f"{SITES}/{domain}"
            host.run(["mkdir", "-p", root], check=True)
            host.run(["ln", "-s", target, f"{root}/{entry}"], check=True)
            result = self.access({"domain": domain, "sshPassword": "Link-pass-1"})
            self.assertEqual((result["exitCode"], result["stderr"]), (1, error.format(root=root)), entry)
        self.assertEqual(self.snapshot(*watched), before)
        self.assertEqual(host.read_file("/srv/victim/keep.txt"), "keep\n")
        self.assertEqual(host.run(["ls", "-A", "/srv/victim"]).stdout, "keep.txt\n")


class CreateSiteAccountTest(HostTestCase):
    """The account step as create_site runs it: a locked runtime user, the
    same on every run, and access withdrawn when the site is created again."""

    services = ("nginx", "sshd")

    def create(self, domain, **extra):
        result = self.host.capability("create_site", {"domain": domain, "runtime": "static", **extra})
        self.assertEqual(result["exitCode"], 0, result["stderr"])

    def accounts(self):
        return [self.host.read_file(f) for f in ("/etc/passwd", "/etc/shadow", "/etc/group")]

    def account(self, user):
        entry = self.host.run(["getent", "passwd", user], check=True).stdout.strip().split(":")
        shadow = self.host.run(["getent", "shadow", user], check=True).stdout.split(":")[1]
        groups = self.host.run(["id", "-Gn", user], check=True).stdout.split()
        return entry[5], entry[6], groups, shadow.startswith("!")

    def test_runtime_user_is_locked_and_a_second_run_changes_nothing(self):
        host, root = self.host, f"{SITES}/runtime.example"
        self.create("runtime.example")
        self.assertEqual(self.account("qm_runtime_example"),
                         (root, "/usr/sbin/nologin", ["quillmere-sftp"], True))
        before = self.accounts()
        listing = host.run(["sh", "-c", f"cd {root} && find . -path ./public -prune -o -print | sort"],
                           check=True).stdout
        self.create("runtime.example")
        self.assertEqual(self.accounts(), before)
        self.assertEqual(host.run(["sh", "-c", f"cd {root} && find . -path ./public -prune -o -print | sort"],
                                  check=True).stdout, listing)
        stat = host.run(["stat", "-c", "%U:%G %a", root, f"{root}/public"], check=True).stdout.split("\n")
        self.assertEqual(stat[:2], ["root:root 755", "qm_runtime_example:www-data 2750"])

    def test_site_user_is_no_member_of_the_web_servers_group(self):
        self.create("member.example")
        self.host.run(["usermod", "-aG", "www-data", "qm_member_example"], check=True)
        self.create("member.example")
        self.assertEqual(self.account("qm_member_example")[2], ["quillmere-sftp"])
        self.assertNotIn("qm_member_example", self.host.run(["getent", "group", "www-data"]).stdout)
        # Its own group, the group its processes run with, exists.
        self.assertEqual(self.host.run(["getent", "group", "qm_member_example"]).returncode, 0)

    def test_create_site_again_withdraws_shell_access(self):
        host, root, password = self.host, f"{SITES}/withdrawn.example", "Withdrawn-pass-4"
        self.create("withdrawn.example")
        granted = host.capability("site_ssh_access", {"domain": "withdrawn.example", "accessMode": "shell",
                                                      "sshPassword": password})
        self.assertEqual(granted["exitCode"], 0, granted["stderr"])
        self.assertEqual(self.account("qm_withdrawn_example"), (root, "/bin/bash", ["quillmere-sites"], False))
        login = ["sshpass", "-p", password, "ssh", "-o", "StrictHostKeyChecking=no", "-o",
                 "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "qm_withdrawn_example@127.0.0.1",
                 "echo in"]
        self.assertEqual(host.run(login, timeout=60).stdout.strip(), "in")

        self.create("withdrawn.example")
        self.assertEqual(self.account("qm_withdrawn_example"),
                         (root, "/usr/sbin/nologin", ["quillmere-sftp"], True))
        refused = host.run(login, timeout=60)
        self.assertNotEqual(refused.returncode, 0)
        self.assertNotIn("in", refused.stdout.split())

    def own_account(self, domain):
        """The account a site's record names, and that its public tree belongs to."""
        user = self.host.read_file(f"/var/lib/quillmere/site-accounts/{domain}").strip()
        self.assertEqual(self.account(user)[0], f"{SITES}/{domain}")
        self.assertEqual(self.host.run(["stat", "-c", "%U:%G", f"{SITES}/{domain}/public"], check=True).stdout,
                         f"{user}:www-data\n")
        return user

    def test_two_domains_that_give_one_name_each_get_an_account(self):
        host = self.host
        # "a-b.com" and "a.b.com" both give qm_a_b_com.
        self.create("a-b.com")
        held = self.account("qm_a_b_com")
        self.create("a.b.com")
        user = self.own_account("a.b.com")
        self.assertRegex(user, r"^qm_a_b_com_[0-9a-f]{6}$")
        self.assertEqual(self.account("qm_a_b_com"), held)
        # A request that names the domain acts as its own account, and the
        # account of the other site stays untouched.
        for payload in ({"domain": "a.b.com", "accessMode": "shell", "sshPassword": "Own-pass-2"},
                        {"domain": "a.b.com", "sshUser": "A_B_com", "sshPassword": "Own-pass-2"}):
            result = host.capability("site_ssh_access", payload)
            self.assertEqual(result["exitCode"], 0, result["stderr"])
            self.assertTrue(result["stdout"].endswith(f"for a.b.com as {user}"), result["stdout"])
        self.assertEqual(self.account("qm_a_b_com"), held)
        granted = host.capability("site_ssh_access", {"domain": "a-b.com", "sshPassword": "Held-pass-3"})
        self.assertEqual((granted["exitCode"], granted["stdout"]),
                         (0, "enabled jailed SFTP-only access for a-b.com as qm_a_b_com"), granted["stderr"])

    def test_a_name_taken_first_never_blocks_a_site_to_come(self):
        host = self.host
        self.create("early.example")
        # "late.example" gives qm_late_example; another site's request makes
        # that account first, as the account's name of its own choosing.
        granted = host.capability("site_ssh_access", {"domain": "early.example", "sshUser": "late.example",
                                                      "sshPassword": "Squat-pass-1"})
        self.assertEqual((granted["exitCode"], granted["stdout"]),
                         (0, "enabled jailed SFTP-only access for early.example as qm_late_example"),
                         granted["stderr"])
        self.assertEqual(self.account("qm_late_example")[0], f"{SITES}/early.example")

        # The site to come is made all the same, with an account of its own
        # that early.example's account cannot act as.
        result = host.capability("create_site", {"domain": "late.example", "runtime": "static"})
        self.assertEqual(result["exitCode"], 0, result["stderr"])
        user = self.own_account("late.example")
        self.assertRegex(user, r"^qm_late_example_[0-9a-f]{6}$")
        refused = host.capability("site_ssh_access", {"domain": "early.example", "sshUser": user,
                                                      "sshPassword": "Squat-pass-2"})
        self.assertEqual((refused["exitCode"], refused["stderr"]),
                         (1, f"site user {user} already belongs to site late.example"))
        # Its later requests act as that account, named or not.
        for payload in ({"domain": "late.example", "sshPassword": "Late-pass-3"},
                        {"domain": "late.example", "username": "late.example", "sshPassword": "Late-pass-3"}):
            result = host.capability("site_ssh_access", payload)
            self.assertEqual((result["exitCode"], result["stdout"]),
                             (0, f"enabled jailed SFTP-only access for late.example as {user}"), result["stderr"])
        self.assertEqual(self.account("qm_late_example")[0], f"{SITES}/early.example")
        record = "/var/lib/quillmere/site-accounts"
        self.assertEqual(host.read_file(f"{record}/early.example"), "qm_early_example\n")
        self.assertEqual(host.run(["stat", "-c", "%U:%G %a", record, f"{record}/early.example"], check=True).stdout,
                         "root:root 700\nroot:root 600\n")
        self.create("early.example")
        self.assertEqual(host.read_file(f"{record}/early.example"), "qm_early_example\n")
        self.assertEqual(host.run(["stat", "-c", "%U", f"{SITES}/early.example/public"], check=True).stdout,
                         "qm_early_example\n")


if __name__ == "__main__":
    unittest.main()
