"""Shared pieces of the mail integration tests: the map paths, running a mail
capability through the real agent with the secrets kept out of every
argument list, output and log, and delivering a message with sendmail."""

import json

from testhost import HostTestCase, wait_until

META_DIR = "/etc/quillmere/mailboxes"
MAILBOXES = "/etc/quillmere/postfix-virtual-mailboxes"
ALIASES = "/etc/quillmere/postfix-virtual-aliases"
DOMAINS = "/etc/quillmere/postfix-virtual-domains.regexp"
USERS = "/etc/quillmere/dovecot-users"
FOLDERS = ("", ".Sent", ".Drafts", ".Archive", ".Junk", ".Trash", ".Snoozed")

IMAP_LOGIN = r"""
import imaplib, sys
imap = imaplib.IMAP4("127.0.0.1", 143)
imap.login(sys.argv[1], sys.stdin.read().strip())
imap.select("INBOX", readonly=True)
imap.logout()
"""


class MailHostCase(HostTestCase):
    services = ("postfix", "dovecot")

    def run_capability(self, name, payload, secrets=()):
        result = self.host.capability(name, payload, trace_exec=True)
        for secret in secrets:
            for argv in result["exec"]:
                for arg in argv:
                    self.assertNotIn(secret, arg, argv)
            for key in ("stdout", "stderr", "agentLog", "command"):
                self.assertNotIn(secret, result[key], key)
        return result

    def ok(self, name, payload, stdout, secrets=()):
        result = self.run_capability(name, payload, secrets)
        self.assertEqual((result["exitCode"], result["stderr"]), (0, ""), result["stdout"])
        self.assertEqual(result["stdout"], stdout)
        return result

    def refused(self, name, payload, error):
        result = self.run_capability(name, payload)
        self.assertEqual(result["exitCode"], 1, result["stdout"])
        self.assertEqual(result["stderr"], error)

    def create(self, address, password, quota=0):
        return self.ok("mailbox_create", {"mailbox": address, "password": password, "quotaGb": quota},
                       f"mailbox {address} provisioned with Maildir storage and Postfix/Dovecot maps",
                       secrets=(password,))

    def update(self, address, action, **extra):
        secrets = (extra["password"],) if extra.get("password") else ()
        shown = action or "update_quota"
        return self.ok("mailbox_update", {"mailbox": address, "action": action, **extra},
                       f"mailbox {address} {shown} applied", secrets)

    def lines(self, path):
        return self.host.read_file(path).splitlines()

    def lines_of(self, path, address):
        return [line for line in self.lines(path)
                if line.startswith(address + " ") or line.startswith(address + ":")]

    def meta(self, address):
        return json.loads(self.host.read_file(f"{META_DIR}/{address}.json"))

    def stat(self, path):
        return self.host.run(["stat", "-c", "%a %U %G", path], check=True).stdout.split()

    def auth(self, address, password):
        return self.host.run(["doveadm", "auth", "test", address, password]).returncode

    def imap_login(self, address, password):
        return self.host.run(["python3", "-c", IMAP_LOGIN, address], input=password + "\n").returncode

    def deliver(self, address, maildir, subject):
        message = f"From: root@localhost\nTo: {address}\nSubject: {subject}\n\nhello\n"
        self.host.run(["sendmail", "-f", "quillmere-delivery-check@localhost", address],
                      input=message, check=True)

        def found():
            done = self.host.run(["grep", "-rl", "--", f"Subject: {subject}", maildir + "/new"])
            return done.returncode == 0

        wait_until(self, f"message {subject} in {maildir}/new", found)
