"""mailbox_smoke_test through the real agent against Postfix and Dovecot: a
good mailbox gets a real test message in its inbox, and each broken mailbox
fails at the check that finds the fault."""

import re
import unittest

from mail_support import ALIASES, MailHostCase

FAILED = "mailbox delivery verification failed: "
PASSED = "mailbox {} passed Maildir, Postfix map, Dovecot credential, and local delivery checks"


class MailboxSmokeTest(MailHostCase):
    def smoke(self, address):
        return self.run_capability("mailbox_smoke_test", {"mailbox": address})

    def passes(self, address):
        result = self.smoke(address)
        self.assertEqual((result["exitCode"], result["stderr"]), (0, ""), result["stdout"])
        self.assertEqual(result["stdout"], PASSED.format(address.strip().lower()))
        return result

    def fails(self, address, error):
        result = self.smoke(address)
        self.assertEqual(result["exitCode"], 1, result["stdout"])
        self.assertEqual(result["stderr"], FAILED + error)
        return result

    def test_good_mailbox_receives_the_test_message(self):
        address, maildir = "good@example.com", "/var/vmail/example.com/good"
        self.create(address, "Good-pass-1")
        # Only the inbox and the five named folders are checked.
        self.host.run(["rm", "-r", maildir + "/.Snoozed"], check=True)
        result = self.passes(" Good@Example.com ")

        sendmail = [argv for argv in result["exec"] if argv and argv[0].endswith("sendmail")]
        # "--" ends the options: no address is ever read as one.
        self.assertEqual(sendmail, [["/usr/sbin/sendmail", "-f", "quillmere-delivery-check@localhost", "--", address]])
        lookups = [argv[1:] for argv in result["exec"] if argv and argv[0].endswith("doveadm") and "user" in argv]
        self.assertEqual(lookups, [["user", "--", address]])
        names = self.host.run(["ls", maildir + "/new"], check=True).stdout.split()
        self.assertEqual(len(names), 1, names)
        message = self.host.read_file(f"{maildir}/new/{names[0]}")
        token = re.search(r"^X-QuillMereCP-Smoke-Test: (quillmere-delivery-check-[0-9a-f]{20})$", message,
                          re.MULTILINE)
        self.assertIsNotNone(token, message)
        self.assertIn("\n" + token.group(1) + "\n", message.replace("\r\n", "\n"))
        self.assertIn(f"Message-ID: <{token.group(1)}@", message)

        # A second run sends a new message with a new token.
        self.passes(address)
        self.assertEqual(len(self.host.run(["ls", maildir + "/new"], check=True).stdout.split()), 2)

    def test_each_broken_mailbox_fails_at_its_check(self):
        self.create("notrash@example.org", "Trash-pass-1")
        self.host.run(["rm", "-r", "/var/vmail/example.org/notrash/.Trash"], check=True)
        self.fails("notrash@example.org", "missing Maildir path /var/vmail/example.org/notrash/.Trash/cur")

        self.create("filecur@example.org", "File-pass-1")
        self.host.sh("rmdir /var/vmail/example.org/filecur/cur && touch /var/vmail/example.org/filecur/cur",
                     check=True)
        self.fails("filecur@example.org", "/var/vmail/example.org/filecur/cur is not a directory")

        self.create("paused@example.org", "Paused-pass-1")
        self.ok("mailbox_update", {"mailbox": "paused@example.org", "action": "suspend"},
                "mailbox paused@example.org suspend applied")
        self.fails("paused@example.org", "Postfix virtual mailbox map is missing paused@example.org")

        self.create("noalias@example.org", "Alias-pass-1")
        self.host.write_file(ALIASES, "".join(
            line + "\n" for line in self.lines(ALIASES) if not line.startswith("noalias@example.org ")))
        self.fails("noalias@example.org", "Postfix virtual alias map is missing noalias@example.org")

        self.fails("never@example.org", "missing Maildir path /var/vmail/example.org/never/cur")
        result = self.smoke("bad@address")
        self.assertEqual((result["exitCode"], result["stderr"]), (1, "invalid mailbox"))

    def test_forwarded_mailbox_never_sees_its_message(self):
        self.create("moved@example.net", "Moved-pass-1")
        self.create("other@example.net", "Other-pass-1")
        self.ok("mail_alias_update", {"mailbox": "moved@example.net", "value": "other@example.net"},
                "mail alias moved@example.net now forwards to other@example.net")
        self.fails("moved@example.net", "test message was accepted but did not appear in Maildir within 20 seconds")
        # It went where the alias sends it.
        self.assertEqual(len(self.host.run(["ls", "/var/vmail/example.net/other/new"], check=True).stdout.split()), 1)

    def test_without_doveadm_and_with_an_unusable_sendmail(self):
        address = "tools@example.info"
        self.create(address, "Tools-pass-1")
        self.host.run(["mv", "/usr/bin/doveadm", "/usr/bin/doveadm.aside"], check=True)
        self.addCleanup(self.host.run, ["mv", "/usr/bin/doveadm.aside", "/usr/bin/doveadm"], check=True)
        result = self.passes(address)
        self.assertFalse([argv for argv in result["exec"] if argv and argv[0].endswith("doveadm")])

        # /usr/lib/sendmail leads to the same program, so with it not
        # executable no candidate is left.
        self.host.run(["chmod", "0644", "/usr/sbin/sendmail"], check=True)
        self.addCleanup(self.host.run, ["chmod", "0755", "/usr/sbin/sendmail"], check=True)
        self.fails(address, "sendmail command is not available")


if __name__ == "__main__":
    unittest.main()
