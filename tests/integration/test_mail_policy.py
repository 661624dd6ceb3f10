"""mail_security_policy_apply through the real agent against Postfix, Dovecot
and Rspamd set up as the server installer leaves them: the sender access
table rejects suspended senders over SMTP with the policy's reason, the
Postfix settings and Rspamd files are in force, mail still flows through the
Rspamd milter, and applying again changes nothing."""

import json
import time
import unittest

from testhost import HostTestCase, wait_until

ACCESS = "/etc/quillmere/postfix-sender-access"
ACTIONS = "/etc/rspamd/local.d/actions.conf"
MILTER_HEADERS = "/etc/rspamd/local.d/milter_headers.conf"
RSPAMD_LOG = "/var/log/rspamd/rspamd.log"
DEFAULT_REASON = "Outbound mail temporarily paused by quillMere reputation policy"

OWNER = "owner@example.com"
OWNER_MAILDIR = "/var/vmail/example.com/owner"
# Both sender domains are hosted here, so Postfix is their final destination
# and reject_unknown_sender_domain (no DNS inside the test host) passes them
# on to the sender access table.
BLOCKED = "blocked@example.com"
PAUSED_DOMAIN_MAILBOX = "info@paused.example"

POLICY = {
    "mailboxHourlyLimit": 75,
    "domainDailyLimit": 900,
    "suspendedSenders": [
        {"mailbox": " Blocked@Example.COM ", "domain": "ignored.example", "reason": "Paused\nfor review"},
        {"domain": "Paused.Example"},
        {"mailbox": "not-an-address"},
    ],
}
ACCESS_TEXT = ("@paused.example REJECT " + DEFAULT_REASON + "\n"
               "blocked@example.com REJECT Paused for review\n"
               "paused.example REJECT " + DEFAULT_REASON + "\n")
SETTINGS = [
    ("smtpd_relay_restrictions", "permit_mynetworks permit_sasl_authenticated defer_unauth_destination"),
    ("smtpd_sender_restrictions", "reject_non_fqdn_sender reject_unknown_sender_domain check_sender_access "
                                  "hash:/etc/quillmere/postfix-sender-access permit"),
    ("smtpd_client_message_rate_limit", "75"),
    ("smtpd_client_recipient_rate_limit", "150"),
    ("smtpd_client_connection_rate_limit", "30"),
    ("anvil_rate_time_unit", "60s"),
    ("smtpd_recipient_limit", "50"),
    ("default_destination_concurrency_limit", "10"),
    ("default_destination_rate_delay", "1s"),
    ("smtp_destination_concurrency_limit", "5"),
    ("smtp_destination_rate_delay", "1s"),
    ("smtpd_milters", "inet:127.0.0.1:11332"),
    ("non_smtpd_milters", "inet:127.0.0.1:11332"),
    ("milter_protocol", "6"),
    ("milter_default_action", "tempfail"),
]

# MAIL FROM and RCPT TO over SMTP, then RSET: the replies as JSON.
SMTP_PROBE = r"""
import json, smtplib, sys
smtp = smtplib.SMTP("127.0.0.1", 25, timeout=60)
smtp.ehlo("probe.example.com")
replies = [smtp.mail(sys.argv[1]), smtp.rcpt(sys.argv[2])]
smtp.rset()
smtp.quit()
print(json.dumps([[code, text.decode("utf-8", "replace")] for code, text in replies]))
"""


class MailPolicy(HostTestCase):
    services = ("postfix", "dovecot", "rspamd")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            for address in (OWNER, PAUSED_DOMAIN_MAILBOX):
                result = cls.host.capability("mailbox_create", {"mailbox": address, "password": "Policy-pass-1"})
                if result["exitCode"] != 0:
                    raise AssertionError(f"mailbox_create {address}: {result['stderr']}")
        except BaseException:
            cls.host.down()
            raise

    # -- helpers -----------------------------------------------------------------

    def apply(self, policy, senders):
        result = self.host.capability("mail_security_policy_apply", {"value": json.dumps(policy)},
                                      trace_exec=True)
        self.assertEqual((result["exitCode"], result["stderr"]), (0, ""), result["stdout"])
        limit = policy.get("mailboxHourlyLimit", 60)
        self.assertEqual(result["stdout"],
                         f"Applied quillMere mail reputation policy: hourly client limit={limit}, domain daily "
                         f"limit={policy.get('domainDailyLimit', 500)}, suspended senders={senders}, Rspamd "
                         "outbound filtering required")
        return result

    def stat(self, path):
        return self.host.run(["stat", "-c", "%a %U %G", path], check=True).stdout.split()

    def postconf_n(self):
        out = self.host.run(["postconf", "-n"], check=True).stdout
        return dict(line.split(" = ", 1) for line in out.splitlines() if " = " in line)

    def smtp(self, sender, recipient=OWNER):
        done = self.host.run(["python3", "-c", SMTP_PROBE, sender, recipient], check=True)
        return json.loads(done.stdout)

    def snapshot(self):
        files = {path: (self.host.read_bytes(path), self.stat(path)) for path in (ACCESS, ACTIONS, MILTER_HEADERS)}
        # A Berkeley DB file differs byte for byte between two builds of the
        # same table: compare its entries instead.
        entries = self.host.run(["postmap", "-s", "hash:" + ACCESS], check=True).stdout
        files[ACCESS + ".db"] = (sorted(entries.splitlines()), self.stat(ACCESS + ".db"))
        return files, self.postconf_n()

    def assert_rejected(self, sender, reason):
        (mail_code, _), (rcpt_code, rcpt_text) = self.smtp(sender)
        self.assertEqual(mail_code, 250)
        self.assertEqual(rcpt_code, 554, rcpt_text)
        self.assertIn(f"<{sender}>: Sender address rejected: {reason}", rcpt_text)

    def assert_accepted(self, sender):
        replies = self.smtp(sender)
        self.assertEqual([code for code, _ in replies], [250, 250], replies)

    # -- tests ---------------------------------------------------------------------

    def test_policy_in_force_and_reapplied(self):
        result = self.apply(POLICY, 3)
        # Postfix's own scripts run postconf too, never with -e.
        postconfs = [argv[1:] for argv in result["exec"] if argv[0].endswith("postconf") and "-e" in argv]
        self.assertEqual(postconfs, [["-e", f"{name} = {value}"] for name, value in SETTINGS])
        self.assertIn(["configtest"], [argv[1:] for argv in result["exec"] if argv[0].endswith("rspamadm")])

        self.assertEqual(self.host.read_file(ACCESS), ACCESS_TEXT)
        for path in (ACCESS, ACCESS + ".db"):
            with self.subTest(path=path):
                self.assertEqual(self.stat(path), ["640", "root", "postfix"])
        self.assertEqual(self.host.run(["postmap", "-q", BLOCKED, "hash:" + ACCESS]).stdout.strip(),
                         "REJECT Paused for review")
        settings = self.postconf_n()
        for name, value in SETTINGS:
            with self.subTest(setting=name):
                self.assertEqual(settings.get(name), value)
        self.assertEqual(self.host.read_file(ACTIONS), "reject = 15;\nadd_header = 6;\ngreylist = 4;\n")
        self.assertEqual(self.host.read_file(MILTER_HEADERS),
                         'extended_spam_headers = true;\n'
                         'use = ["x-spamd-result", "x-rspamd-server", "authentication-results"];\n')
        for path in (ACTIONS, MILTER_HEADERS):
            self.assertEqual(self.stat(path), ["644", "root", "root"])
        check = self.host.run(["postfix", "check"])
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
        self.assertEqual(self.host.run(["rspamadm", "configtest"]).returncode, 0)

        # Over SMTP: the suspended mailbox and domain get the policy's reason;
        # another sender of the same domain is accepted.
        self.assert_rejected(BLOCKED, "Paused for review")
        self.assert_rejected("anyone@paused.example", DEFAULT_REASON)
        self.assert_accepted("someone@example.com")

        before = self.snapshot()
        self.apply(POLICY, 3)
        self.assertEqual(self.snapshot(), before)

        # A sender left out of the next policy is no longer rejected.
        self.apply({"suspendedSenders": [{"domain": "paused.example"}]}, 2)
        self.assertEqual(self.host.read_file(ACCESS),
                         f"@paused.example REJECT {DEFAULT_REASON}\npaused.example REJECT {DEFAULT_REASON}\n")
        self.assertEqual(self.postconf_n()["smtpd_client_message_rate_limit"], "60")
        self.assert_accepted(BLOCKED)
        self.assert_rejected("anyone@paused.example", DEFAULT_REASON)

    def test_unhosted_domain_needs_dns_before_the_table(self):
        # reject_unknown_sender_domain comes first: a suspended domain that
        # does not resolve gets Postfix's temporary "Domain not found".
        self.apply({"suspendedSenders": [{"domain": "elsewhere.test", "reason": "Elsewhere paused"}]}, 2)
        (_, _), (code, text) = self.smtp("anyone@elsewhere.test")
        self.assertEqual(code, 450, text)
        self.assertIn("Domain not found", text)

        # Once the domain resolves (the test host's DNS answers from
        # /etc/hosts), the table's reason is what the client sees.
        hosts = self.host.read_file("/etc/hosts")
        self.addCleanup(self.host.write_file, "/etc/hosts", hosts)
        self.host.write_file("/etc/hosts", hosts + "203.0.113.50 elsewhere.test\n")
        self.assert_rejected("anyone@elsewhere.test", "Elsewhere paused")

    def test_local_mail_passes_the_milter(self):
        self.apply({"suspendedSenders": [{"mailbox": BLOCKED}]}, 1)
        message_id = f"<policy-{time.time_ns()}@example.com>"
        date = self.host.run(["date", "-R"], check=True).stdout.strip()
        message = (f"From: {OWNER}\nTo: {OWNER}\nDate: {date}\nMessage-ID: {message_id}\n"
                   "Subject: through the milter\n\nhello\n")
        # The sendmail path is not subject to the sender restrictions, but it
        # is to non_smtpd_milters.
        self.host.run(["sendmail", "-f", "someone@example.com", OWNER], input=message, check=True)

        def delivered():
            done = self.host.run(["grep", "-rl", "--", f"Message-ID: {message_id}", OWNER_MAILDIR + "/new"])
            return done.returncode == 0
        wait_until(self, "message in the Maildir", delivered)

        def scanned():
            line = f"rspamd_task_write_log: id: {message_id}"
            return self.host.run(["grep", "-F", "--", line, RSPAMD_LOG]).returncode == 0
        wait_until(self, "Rspamd's log line of the message", scanned)

    def test_without_rspamadm_no_validation_runs(self):
        kept = "/usr/lib/rspamadm.aside"
        self.host.run(["mv", "/usr/bin/rspamadm", kept], check=True)

        def restore():
            self.host.run(["mv", kept, "/usr/bin/rspamadm"], check=True)
            # The test host's Rspamd reload checks its configuration with
            # rspamadm, so the agent's reload failed and its restart left
            # Rspamd stopped.
            self.host.start("rspamd")
        self.addCleanup(restore)
        self.host.write_file(ACTIONS, "reject = 99;\n")

        result = self.apply({}, 0)
        self.assertEqual([argv for argv in result["exec"] if "rspamadm" in " ".join(argv)], [])
        self.assertIn(["reload", "rspamd"], [argv[1:] for argv in result["exec"] if argv[0].endswith("systemctl")])
        self.assertEqual(self.host.read_file(ACTIONS), "reject = 15;\nadd_header = 6;\ngreylist = 4;\n")
        self.assertEqual(self.host.read_file(ACCESS), "\n")


if __name__ == "__main__":
    unittest.main()
