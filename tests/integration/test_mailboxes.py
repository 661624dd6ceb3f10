"""mailbox_create, mailbox_update and mailbox_delete through the real agent
against Postfix and Dovecot set up as the server installer leaves them: mail
is delivered into the new Maildir, Dovecot checks the password over its
auth socket and IMAP, suspension and password resets take effect, and the
password never reaches an argument list, an output or the log."""

import json
import re
import unittest

from mail_support import ALIASES, DOMAINS, FOLDERS, MAILBOXES, META_DIR, USERS, MailHostCase

SMOKE_PASSED = "mailbox {} passed Maildir, Postfix map, Dovecot credential, and local delivery checks"


def safe_file_part(text):
    """The file-name rule earlier versions named Maildirs and records by."""
    return re.sub(r"[^a-z0-9._-]+", "-", text.strip().lower()).strip(".-")


class Mailboxes(MailHostCase):
    def test_create_delivers_and_logs_in(self):
        address, password = "info@example.com", "Create-pass-1 with 'quotes' $x"
        maildir = "/var/vmail/example.com/info"
        result = self.ok("mailbox_create", {"mailbox": " Info@Example.COM ", "password": password, "quotaGb": 0},
                         f"mailbox {address} provisioned with Maildir storage and Postfix/Dovecot maps",
                         secrets=(password,))
        hashers = [argv for argv in result["exec"] if argv and argv[0].endswith("doveadm")]
        self.assertEqual(hashers[0][1:], ["pw", "-s", "ARGON2ID"])

        self.deliver(address, maildir, "first-delivery")
        self.assertEqual(self.auth(address, password), 0)
        self.assertEqual(self.imap_login(address, password), 0)

        meta = self.meta(address)
        self.assertEqual(list(meta), ["mailbox", "maildir", "passwordHash", "quotaGb", "status",
                                      "createdAt", "updatedAt"])
        self.assertEqual((meta["mailbox"], meta["maildir"], meta["quotaGb"], meta["status"]),
                         (address, maildir, 15, "active"))
        self.assertTrue(meta["passwordHash"].startswith("{ARGON2ID}"), meta["passwordHash"])
        self.assertRegex(meta["createdAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertRegex(meta["updatedAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertFalse(self.host.read_file(f"{META_DIR}/info@example.com.json").endswith("\n"))

        self.assertEqual(self.lines_of(MAILBOXES, address), [f"{address} example.com/info/"])
        self.assertEqual(self.lines_of(ALIASES, address), [f"{address} {address}"])
        self.assertEqual(self.lines(DOMAINS).count("/^example\\.com$/ OK"), 1)
        self.assertEqual(self.lines_of(USERS, address),
                         [f"{address}:{meta['passwordHash']}:5000:5000::{maildir}::userdb_mail=maildir:"
                          f"{maildir} userdb_quota_rule=*:storage=15G"])

        table = [(META_DIR, ["700", "root", "root"]), (f"{META_DIR}/info@example.com.json", ["600", "root", "root"]),
                 ("/var/vmail/example.com", ["700", "vmail", "vmail"])]
        for folder in FOLDERS:
            base = f"{maildir}/{folder}" if folder else maildir
            table.append((base, ["700", "vmail", "vmail"]))
            table += [(f"{base}/{sub}", ["700", "vmail", "vmail"]) for sub in ("cur", "new", "tmp")]
        # The installer's files keep their owner, group and mode.
        table += [(MAILBOXES, ["640", "root", "postfix"]), (ALIASES, ["640", "root", "postfix"]),
                  (DOMAINS, ["640", "root", "postfix"]), (USERS, ["640", "root", "dovecot"])]
        for path, expected in table:
            with self.subTest(path=path):
                self.assertEqual(self.stat(path), expected)
        subdirs = self.host.run(["find", maildir, "-mindepth", "1", "-type", "d"], check=True).stdout.split()
        self.assertEqual(sorted(subdirs), sorted(p for p, _ in table if p.startswith(maildir + "/")))

    def test_large_quota(self):
        address = "big@example.org"
        self.create(address, "Big-pass-2", quota=50000)
        self.assertTrue(self.lines_of(USERS, address)[0].endswith(
            ":/var/vmail/example.org/big::userdb_mail=maildir:/var/vmail/example.org/big "
            "userdb_quota_rule=*:storage=50000G"))
        self.assertEqual(self.meta(address)["quotaGb"], 50000)

    def test_addresses_never_share_a_maildir_or_a_record(self):
        victim, victim_pass, attacker_pass = "info@victim.example", "Victim-pass-1", "Attacker-pass-1"
        self.create(victim, victim_pass)
        self.deliver(victim, "/var/vmail/victim.example/info", "victim-mail")
        # Each of these would have been given another address's Maildir, or
        # reached a program as an option.
        for address in ("info@-victim.example", "-info@victim.example", "a+b@victim.example"):
            for name in ("mailbox_create", "mailbox_update"):
                with self.subTest(address=address, name=name):
                    result = self.run_capability(name, {"mailbox": address, "password": attacker_pass,
                                                        "action": "reset_password"}, secrets=(attacker_pass,))
                    self.assertEqual(result["exitCode"], 1, result["stdout"])
                    self.assertTrue(result["stderr"].startswith(f"invalid mailbox: {address}: "), result["stderr"])
        self.assertNotEqual(self.auth(victim, attacker_pass), 0)
        self.assertEqual(self.auth(victim, victim_pass), 0)
        self.assertFalse(self.host.exists("/var/vmail/-victim.example"))

        # Two addresses that once shared one record keep their own.
        first, second = ("a-b@rec.example", "First-pass-1"), ("a@b-rec.example", "Second-pass-1")
        self.create(*first, quota=3)
        self.create(*second, quota=4)
        self.update(first[0], "update_quota", quotaGb=5)
        for (address, password), quota in ((first, 5), (second, 4)):
            with self.subTest(address=address):
                self.assertEqual(self.auth(address, password), 0)
                self.assertEqual((self.meta(address)["mailbox"], self.meta(address)["quotaGb"]), (address, quota))
        self.assertNotEqual(self.auth(first[0], second[1]), 0)

        # A record under the older shared name serves only the address it names.
        old = f"{META_DIR}/old-x-rec.example.json"
        self.host.write_file(old, json.dumps({"mailbox": "old-x@rec.example", "passwordHash": "{SHA256}planted",
                                              "quotaGb": 9, "status": "active"}))
        self.update("old@x-rec.example", "update_quota", quotaGb=2)
        self.assertNotIn("{SHA256}planted", self.lines_of(USERS, "old@x-rec.example")[0])
        self.assertEqual(self.meta("old@x-rec.example")["quotaGb"], 2)
        self.update("old-x@rec.example", "update_quota", quotaGb=6)
        self.assertTrue(self.lines_of(USERS, "old-x@rec.example")[0].startswith("old-x@rec.example:{SHA256}planted:"))
        self.assertFalse(self.host.exists(old))

    def plant_old_mailbox(self, address, password, record=None):
        """A mailbox as an earlier version made it: the Maildir named by the
        file-name rule, its map lines, and its record under the older name."""
        local, domain = address.split("@")
        maildir = f"/var/vmail/{domain}/{safe_file_part(local)}"
        hashed = self.host.run(["doveadm", "pw", "-s", "SHA512-CRYPT", "-p", password], check=True).stdout.strip()
        dirs = [f"/var/vmail/{domain}"]
        for folder in FOLDERS:
            base = f"{maildir}/{folder}" if folder else maildir
            dirs += [base] + [f"{base}/{sub}" for sub in ("cur", "new", "tmp")]
        self.host.run(["install", "-d", "-o", "vmail", "-g", "vmail", "-m", "700", *dirs], check=True)
        users = f"{hashed}:5000:5000::{maildir}::userdb_mail=maildir:{maildir} userdb_quota_rule=*:storage=15G"
        for path, line in ((MAILBOXES, f"{address} {domain}/{safe_file_part(local)}/"),
                           (ALIASES, f"{address} {address}"),
                           (DOMAINS, "/^" + re.escape(domain).replace("\\-", "-") + "$/ OK"),
                           (USERS, f"{address}:{users}")):
            if line not in self.lines(path):
                self.host.sh(f"cat >> {path}", input=line + "\n", check=True)
        record = record or {"mailbox": address, "maildir": maildir, "passwordHash": hashed, "quotaGb": 15,
                            "status": "active", "createdAt": "2026-01-02T03:04:05Z",
                            "updatedAt": "2026-01-02T03:04:05Z"}
        self.host.write_file(f"{META_DIR}/{safe_file_part(address)}.json", json.dumps(record, indent=2))
        for path in (MAILBOXES, ALIASES):
            self.host.run(["postmap", path], check=True)
        self.host.run(["postfix", "reload"], check=True)
        return maildir, hashed

    def test_mailboxes_of_earlier_versions_still_work(self):
        # A server that served such names had Dovecot take them: its default
        # name characters leave out "+" and "%".
        conf = self.host.read_file("/etc/dovecot/local.conf")
        if "auth_username_chars" not in conf:
            self.host.write_file("/etc/dovecot/local.conf", conf + "auth_username_chars = "
                                 "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01234567890.-_@+%\n")
            self.host.run(["systemctl", "reload", "dovecot"], check=True)
        cases = [
            ("a plus sign", "a+b@old.example"),
            ("a percent sign", "x%y@old.example"),
            ("a leading dot", ".lead@old.example"),
            ("a trailing hyphen", "trail-@old.example"),
        ]
        for title, address in cases:
            with self.subTest(title):
                first, second = "Old-pass-1", "Old-pass-2"
                maildir, hashed = self.plant_old_mailbox(address, first)
                self.assertEqual(self.auth(address, first), 0)

                self.update(address, "suspend")
                self.assertEqual(self.lines_of(MAILBOXES, address), [])
                self.assertEqual(self.lines_of(USERS, address),
                                 [f"{address}:!{hashed}:5000:5000::{maildir}::userdb_mail=maildir:{maildir} "
                                  "userdb_quota_rule=*:storage=15G"])
                self.assertNotEqual(self.auth(address, first), 0)
                self.update(address, "update_quota", quotaGb=7)
                self.update(address, "reset_password", password=second)
                self.assertEqual(self.auth(address, second), 0)
                self.assertNotEqual(self.auth(address, first), 0)
                relative = maildir.removeprefix("/var/vmail/")
                self.assertEqual(self.lines_of(MAILBOXES, address), [f"{address} {relative}/"])
                meta = self.meta(address)
                self.assertEqual((meta["mailbox"], meta["maildir"], meta["quotaGb"], meta["status"]),
                                 (address, maildir, 7, "active"))
                self.assertFalse(self.host.exists(f"{META_DIR}/{safe_file_part(address)}.json"))

                result = self.run_capability("mailbox_smoke_test", {"mailbox": address})
                self.assertEqual((result["exitCode"], result["stderr"]), (0, ""), result["stdout"])
                self.assertEqual(result["stdout"], SMOKE_PASSED.format(address))
                delivered = self.host.run(["grep", "-rl", "X-QuillMereCP-Smoke-Test", maildir + "/new"])
                self.assertEqual(delivered.returncode, 0, f"no test message in {maildir}/new")

                self.ok("mailbox_delete", {"mailbox": address},
                        f"mailbox {address} removed from Postfix/Dovecot maps; Maildir data retained")
                for path in (MAILBOXES, ALIASES, USERS):
                    self.assertEqual(self.lines_of(path, address), [], path)
                self.assertFalse(self.host.exists(f"{META_DIR}/{address}.json"))
                self.assertTrue(self.host.exists(maildir + "/new"))

                # Control: such an address is still refused where nothing says
                # it is a mailbox: created, or changed once it is gone.
                for name in ("mailbox_create", "mailbox_update", "mailbox_smoke_test"):
                    result = self.run_capability(name, {"mailbox": address, "password": second,
                                                        "action": "reset_password"}, secrets=(second,))
                    self.assertEqual(result["exitCode"], 1, (name, result["stdout"]))
                    self.assertTrue(result["stderr"].startswith(f"invalid mailbox: {address}: "),
                                    (name, result["stderr"]))
                self.assertEqual(self.lines_of(USERS, address), [])

    def test_an_old_record_is_held_to_its_own_domain_folder(self):
        victim, victim_pass = "info@held.example", "Held-pass-1"
        self.create(victim, victim_pass)
        # A record of an old address that names another mailbox's Maildir.
        address = "a+b@old-held.example"
        self.host.write_file(f"{META_DIR}/{safe_file_part(address)}.json", json.dumps(
            {"mailbox": address, "maildir": "/var/vmail/held.example/info", "quotaGb": 15, "status": "active"}))
        error = (f"invalid mailbox: {address}: recorded Maildir /var/vmail/held.example/info is not a Maildir "
                 "of old-held.example below /var/vmail")
        self.refused("mailbox_update", {"mailbox": address, "action": "reset_password", "password": "x-Pass-1"},
                     error)
        self.refused("mailbox_smoke_test", {"mailbox": address}, error)
        self.assertEqual(self.lines_of(USERS, address), [])
        self.assertEqual(self.auth(victim, victim_pass), 0)

    def test_update_actions(self):
        address, first, second = "upd@example.net", "Update-pass-1", "Update-pass-2"
        maildir = "/var/vmail/example.net/upd"
        self.create(address, first, quota=3)
        hashed = self.meta(address)["passwordHash"]

        self.update(address, "suspend")
        self.assertEqual(self.lines_of(MAILBOXES, address), [])
        self.assertEqual(self.lines_of(ALIASES, address), [])
        self.assertEqual(self.lines_of(USERS, address),
                         [f"{address}:!{hashed}:5000:5000::{maildir}::userdb_mail=maildir:{maildir} "
                          "userdb_quota_rule=*:storage=3G"])
        meta = self.meta(address)
        self.assertEqual((meta["status"], meta["passwordHash"]), ("suspended", hashed))
        self.assertNotEqual(self.auth(address, first), 0)
        self.assertNotEqual(self.imap_login(address, first), 0)

        for quota in (0, 10241):
            with self.subTest(quota=quota):
                self.refused("mailbox_update", {"mailbox": address, "action": "update_quota", "quotaGb": quota},
                             "quotaGb must be between 1 and 10240")
        self.update(address, "", quotaGb=10240)
        self.update(address, "update_quota", quotaGb=1)
        meta = self.meta(address)
        self.assertEqual((meta["status"], meta["quotaGb"]), ("suspended", 1))

        self.host.write_file(ALIASES, self.host.read_file(ALIASES) + f"{address} elsewhere@example.com\n")
        self.update(address, "unsuspend")
        self.assertEqual(self.lines_of(ALIASES, address), [f"{address} {address}"])
        self.assertEqual(self.lines_of(MAILBOXES, address), [f"{address} example.net/upd/"])
        self.assertEqual(self.meta(address)["status"], "active")
        self.assertEqual(self.auth(address, first), 0)
        self.deliver(address, maildir, "after-unsuspend")

        self.update(address, "suspend")
        self.update(address, "reset_password", password=second)
        self.assertEqual(self.meta(address)["status"], "active")
        self.assertEqual(self.auth(address, second), 0)
        self.assertEqual(self.imap_login(address, second), 0)
        self.assertNotEqual(self.auth(address, first), 0)

        self.refused("mailbox_update", {"mailbox": address, "action": " Suspend "},
                     "unsupported mailbox update action: Suspend")
        self.assertEqual(self.meta(address)["status"], "active")

    def test_delete_keeps_maildir_and_domain(self):
        address, maildir = "del@example.info", "/var/vmail/example.info/del"
        self.create(address, "Delete-pass-1")
        self.ok("mailbox_delete", {"mailbox": address},
                f"mailbox {address} removed from Postfix/Dovecot maps; Maildir data retained")
        for path in (MAILBOXES, ALIASES, USERS):
            self.assertEqual(self.lines_of(path, address), [], path)
        self.assertFalse(self.host.exists(f"{META_DIR}/del@example.info.json"))
        self.assertTrue(self.host.exists(maildir + "/new"))
        self.assertIn("/^example\\.info$/ OK", self.lines(DOMAINS))
        self.ok("mailbox_delete", {"mailbox": "never@example.info"},
                "mailbox never@example.info removed from Postfix/Dovecot maps; Maildir data retained")

    def test_invalid_mailbox(self):
        for name in ("mailbox_create", "mailbox_update", "mailbox_delete"):
            for address in ("info@example", "a@b@example.com", ""):
                with self.subTest(name=name, address=address):
                    self.refused(name, {"mailbox": address, "action": "suspend"}, "invalid mailbox")

    def test_link_in_the_domain_directory_is_not_followed(self):
        # vmail owns /var/vmail/<domain>, so it can plant a link there.
        self.create("first@linked.example", "Link-pass-1")
        self.host.run(["su", "-s", "/bin/sh", "vmail", "-c", "ln -s /etc /var/vmail/linked.example/victim"],
                      check=True)
        result = self.run_capability("mailbox_create", {"mailbox": "victim@linked.example", "password": "x1"})
        self.assertEqual(result["exitCode"], 1, result["stdout"])
        self.assertIn("symbolic link", result["stderr"])
        self.assertFalse(self.host.exists("/etc/cur"))
        self.assertEqual(self.stat("/etc"), ["755", "root", "root"])

    def test_missing_storage_root_is_made_for_vmail(self):
        # Put aside for this test only; the other tests use the installer's.
        self.host.run(["mv", "/var/vmail", "/var/vmail.aside"], check=True)
        self.addCleanup(self.host.run, ["sh", "-c", "rm -rf /var/vmail && mv /var/vmail.aside /var/vmail"],
                        check=True)
        self.create("root@fresh.example", "Fresh-pass-1")
        self.assertEqual(self.stat("/var/vmail"), ["700", "vmail", "vmail"])
        self.assertEqual(self.stat("/var/vmail/fresh.example/root/new"), ["700", "vmail", "vmail"])


if __name__ == "__main__":
    unittest.main()
