"""mail_alias_update and mail_alias_delete through the real agent against
Postfix and Dovecot as the installer leaves them: an alias forwards real
mail to several mailboxes, it takes the place of a mailbox's own line, and
bad input is refused before any map is touched."""

import unittest

from mail_support import ALIASES, DOMAINS, MailHostCase


class MailAliases(MailHostCase):
    def message_count(self, maildir):
        return int(self.host.sh(f"ls -1 {maildir}/new | wc -l", check=True).stdout)

    def test_alias_forwards_to_several_mailboxes(self):
        self.create("anna@example.com", "Anna-pass-1")
        self.create("bob@example.org", "Bob-pass-1")
        self.ok("mail_alias_update",
                {"mailbox": " Sales@Example.com ", "value": "Anna@Example.com; bob@example.org,anna@example.com"},
                "mail alias sales@example.com now forwards to anna@example.com, bob@example.org")
        self.assertEqual(self.lines_of(ALIASES, "sales@example.com"),
                         ["sales@example.com anna@example.com, bob@example.org"])

        self.deliver("sales@example.com", "/var/vmail/example.com/anna", "to-sales")
        self.deliver("sales@example.com", "/var/vmail/example.org/bob", "to-sales")
        self.assertFalse(self.host.exists("/var/vmail/example.com/sales"))

        # The source's domain is served here; a destination's domain is not.
        self.ok("mail_alias_update", {"mailbox": "desk@forward.example", "value": "help@elsewhere.example"},
                "mail alias desk@forward.example now forwards to help@elsewhere.example")
        domains = self.lines(DOMAINS)
        self.assertIn("/^forward\\.example$/ OK", domains)
        self.assertNotIn("/^elsewhere\\.example$/ OK", domains)
        self.assertEqual(self.stat(ALIASES), ["640", "root", "postfix"])

    def test_alias_replaces_and_delete_removes_a_mailbox_line(self):
        self.create("info@example.net", "Info-pass-1")
        self.create("team@example.net", "Team-pass-1")
        self.ok("mail_alias_update", {"mailbox": "info@example.net", "value": "team@example.net"},
                "mail alias info@example.net now forwards to team@example.net")
        self.assertEqual(self.lines_of(ALIASES, "info@example.net"), ["info@example.net team@example.net"])
        self.deliver("info@example.net", "/var/vmail/example.net/team", "forwarded-only")
        self.assertEqual(self.message_count("/var/vmail/example.net/info"), 0)

        self.ok("mail_alias_delete", {"mailbox": "Info@Example.net"},
                "mail alias info@example.net removed from Postfix virtual alias map")
        self.assertEqual(self.lines_of(ALIASES, "info@example.net"), [])
        self.assertEqual(self.lines_of(ALIASES, "team@example.net"), ["team@example.net team@example.net"])
        self.ok("mail_alias_delete", {"mailbox": "nobody@example.net"},
                "mail alias nobody@example.net removed from Postfix virtual alias map")

    def test_refusals_leave_the_map_alone(self):
        self.create("keep@example.info", "Keep-pass-1")
        before = self.host.read_file(ALIASES)
        eleven = " ".join(f"u{i}@example.info" for i in range(11))
        cases = [
            ("mail_alias_update", {"mailbox": "@example.info", "value": "keep@example.info"}, "invalid mailbox"),
            ("mail_alias_update", {"mailbox": "all", "value": "keep@example.info"}, "invalid mailbox"),
            ("mail_alias_update", {"mailbox": "x@example.info", "value": " ;, "},
             "at least one alias destination is required"),
            ("mail_alias_update", {"mailbox": "x@example.info", "value": eleven},
             "aliases can forward to at most 10 destinations"),
            ("mail_alias_update", {"mailbox": "x@example.info", "value": eleven + " anna@example"},
             "invalid alias destination: anna@example"),
            ("mail_alias_delete", {"mailbox": "@example.info"}, "invalid mailbox"),
        ]
        for name, payload, error in cases:
            with self.subTest(payload=payload):
                self.refused(name, payload, error)
        self.assertEqual(self.host.read_file(ALIASES), before)


if __name__ == "__main__":
    unittest.main()
