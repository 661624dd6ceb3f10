"""mail_queue_inspect, mail_queue_action and mail_spam_check through the real
agent against a running Postfix with real queued mail: mail to example.com
(203.0.113.7, nothing listens on its port 25) is deferred at once. The
anti-spam check reads Postfix's log through journalctl, Rspamd's state
through systemctl, and ClamAV is not installed on the test host."""

import re

from testhost import HostTestCase, wait_until

MAIL_LOG = "/var/log/mail.log"
ENTRY = re.compile(r"^([A-F0-9]{5,})([*!]?)\s+\d+\s+")
INVALID_ID = "valid Postfix queue ID is required"
SASL_LINES = ("warning: unknown[192.0.2.10]: SASL PLAIN authentication failed: ",
              "warning: unknown[192.0.2.11]: SASL LOGIN authentication failed: UGFzc3dvcmQ6",
              "warning: unknown[192.0.2.12]: SASL authentication failed; server said no")
REJECT_LINE = ("NOQUEUE: reject: RCPT from unknown[192.0.2.20]: 554 5.7.1 <x@example.net>: "
               "Relay access denied; from=<spam@example.org> to=<x@example.net> proto=ESMTP helo=<spam>")


MAIL_TOOLS = ("postqueue", "mailq", "postsuper", "systemctl", "journalctl")


def mail_programs(exec_trace):
    """The mail tools the agent ran, by program name; the heartbeat's own
    programs (telemetry) are left out."""
    found = []
    for argv in exec_trace:
        name = argv[0].rsplit("/", 1)[-1]
        if name in MAIL_TOOLS:
            found.append([name] + argv[1:])
    return found


class MailQueue(HostTestCase):
    services = ("postfix", "dovecot")

    # -- helpers -----------------------------------------------------------------

    def listing(self):
        return self.host.run(["postqueue", "-p"], check=True).stdout.strip()

    def queue(self):
        """{queue ID: (flag, recipients, deferred)} from postqueue -p."""
        entries = {}
        for block in self.listing().split("\n\n"):
            # The first block starts with the column header.
            lines = [line for line in block.splitlines() if not line.startswith("-Queue ID-")]
            match = ENTRY.match(lines[0]) if lines else None
            if match:
                rest = [line.strip() for line in lines[1:]]
                entries[match.group(1)] = (match.group(2), [r for r in rest if not r.startswith("(")],
                                           any(r.startswith("(") for r in rest))
        return entries

    def empty_queue(self):
        self.host.run(["postsuper", "-d", "ALL"], check=True)
        wait_until(self, "an empty queue", lambda: not self.queue())

    def defer(self, recipient):
        """Queues a message that Postfix defers; returns its queue ID."""
        message = f"From: root@localhost\nTo: {recipient}\nSubject: queued\n\nhello\n"
        self.host.run(["sendmail", "-f", "root@localhost", recipient], input=message, check=True)

        def deferred():
            found = [qid for qid, (flag, rcpts, reason) in self.queue().items()
                     if rcpts == [recipient] and reason and flag == ""]
            return found[0] if found else None

        return wait_until(self, f"deferred mail to {recipient}", deferred)

    def run_capability(self, name, payload):
        return self.host.capability(name, payload, trace_exec=True)

    def ok(self, name, payload, stdout):
        result = self.run_capability(name, payload)
        self.assertEqual((result["exitCode"], result["stderr"]), (0, ""), result["stdout"])
        self.assertEqual(result["stdout"], stdout)
        return result

    def action(self, action, record_id, output):
        result = self.ok("mail_queue_action", {"action": action, "recordId": record_id},
                         f"Postfix queue action {action} applied to {record_id.strip()}. {output}")
        option = {"retry": "-r", "delete": "-d", "hold": "-h", "release": "-H"}[action]
        self.assertEqual(mail_programs(result["exec"]),
                         [["postsuper", option, record_id.strip()]])

    def feed_log(self, lines):
        # Syslog form with the host's current time, as Postfix writes it.
        stamp = self.host.run(["date", "+%b %e %H:%M:%S"], check=True).stdout.strip("\n")
        text = "".join(f"{stamp} qm-testhost postfix/smtpd[4242]: {line}\n" for line in lines)
        self.host.run(["/bin/sh", "-c", 'cat >> "$1"', "sh", MAIL_LOG], input=text, check=True)

    # -- tests ---------------------------------------------------------------------

    def test_inspect(self):
        self.empty_queue()
        expected = self.listing()
        result = self.ok("mail_queue_inspect", {}, expected or "Mail queue is empty")
        self.assertEqual(mail_programs(result["exec"]), [["postqueue", "-p"]])

        waiting = self.defer("waiting@example.com")
        held = self.defer("held@example.com")
        self.host.run(["postsuper", "-h", held], check=True)
        self.assertEqual(self.queue(), {waiting: ("", ["waiting@example.com"], True),
                                        held: ("!", ["held@example.com"], True)})
        self.ok("mail_queue_inspect", {"action": "ignored"}, self.listing())

    def test_actions_on_queued_mail(self):
        self.empty_queue()
        first = self.defer("first@example.com")
        second = self.defer("second@example.com")

        self.action("hold", first, f"postsuper: {first}: placed on hold\n"
                                   "postsuper: Placed on hold: 1 message")
        self.assertEqual(self.queue()[first][0], "!")
        # Trimmed before use; the ID reaches postsuper as sent.
        self.action("release", f"  {first}\t", f"postsuper: {first}: released from hold\n"
                                               "postsuper: Released from hold: 1 message")
        self.assertEqual(self.queue()[first][0], "")

        self.action("delete", second, f"postsuper: {second}: removed\npostsuper: Deleted: 1 message")
        self.assertNotIn(second, self.queue())

        # A lower-case ID passes the check and reaches postsuper unchanged.
        self.action("retry", first.lower(), "postsuper: Requeued: 0 messages")
        self.action("retry", first, f"postsuper: {first}: requeued\npostsuper: Requeued: 1 message")
        result = self.ok("mail_queue_action", {"action": " flush ", "recordId": ""},
                         "Postfix queue flush requested. ")
        self.assertEqual(mail_programs(result["exec"]), [["postqueue", "-f"]])

        # Requeued and flushed, the message is tried again under a new ID.
        def requeued():
            entries = self.queue()
            return (first not in entries and len(entries) == 1
                    and list(entries.values())[0][1:] == (["first@example.com"], True))

        wait_until(self, "the retried message deferred again under a new ID", requeued)

    def test_refused_before_any_program_runs(self):
        self.empty_queue()
        kept = self.defer("kept@example.com")
        cases = [("retry", "ABCD", INVALID_ID),
                 ("delete", "G1234567", INVALID_ID),
                 ("hold", "A" * 33, INVALID_ID),
                 ("release", "", INVALID_ID),
                 ("delete", "-d ALL", INVALID_ID),
                 ("delete", "ALL", INVALID_ID),
                 ("delete", f"{kept};rm", INVALID_ID),
                 ("hold", f"{kept} ALL", INVALID_ID),
                 ("Flush", "", "unsupported mail queue action: Flush"),
                 ("", kept, "unsupported mail queue action: "),
                 ("requeue", kept, "unsupported mail queue action: requeue"),
                 (" purge ", kept, "unsupported mail queue action: purge")]
        results = self.host.task([("mail_queue_action", {"action": action, "recordId": record_id})
                                  for action, record_id, _ in cases], trace_exec=True)
        for (action, record_id, error), result in zip(cases, results):
            with self.subTest(action=action, record_id=record_id):
                self.assertEqual((result["exitCode"], result["stdout"], result["stderr"]), (1, "", error))
        self.assertEqual(mail_programs(results.exec), [])
        self.assertEqual(list(self.queue()), [kept])

    def test_spam_check(self):
        self.empty_queue()
        self.defer("spam-check-waiting@example.com")
        held = self.defer("spam-check-held@example.com")
        self.host.run(["postsuper", "-h", held], check=True)
        # The reason lines of connection failures name neither "deferred" nor
        # "conversation with", so only the held entry counts as deferred.
        queue = "queue=2 deferred=1"

        def check():
            return self.run_capability("mail_spam_check", {})

        def summary(sasl, rejects, rspamd):
            return (f"daily anti-spam check: {queue} sasl_auth_failures={sasl} rejects={rejects} "
                    f"rspamd={rspamd} clamav=inactive")

        clamav = "- ClamAV daemon is not active; malware attachment scanning may be unavailable"
        rspamd_down = "- Rspamd is not active; outbound spam filtering may be unavailable"

        # At the thresholds: 20 failures (in all three forms) and 200 rejects.
        self.feed_log([SASL_LINES[i % 3] for i in range(20)] + [REJECT_LINE] * 200)
        journal = self.host.run(["journalctl", "-u", "postfix", "--since", "24 hours ago", "--no-pager"],
                                check=True).stdout
        self.assertEqual(journal.count("SASL PLAIN authentication failed"), 7)
        self.assertEqual(journal.count("NOQUEUE: reject: RCPT"), 200)

        result = check()
        self.assertEqual((result["exitCode"], result["stdout"]), (1, ""))
        self.assertEqual(result["stderr"], f"{summary(20, 200, 'inactive')}\nfindings:\n{rspamd_down}\n{clamav}")
        self.assertEqual(mail_programs(result["exec"]),
                         [["postqueue", "-p"],
                          ["systemctl", "is-active", "rspamd"],
                          ["systemctl", "is-active", "clamav-daemon"],
                          ["systemctl", "is-active", "clamd@scan"],
                          ["journalctl", "-u", "postfix", "--since", "24 hours ago", "--no-pager"]])

        # One more of each crosses the thresholds; Rspamd running clears its finding.
        self.feed_log([SASL_LINES[0], REJECT_LINE])
        self.host.start("rspamd")
        try:
            result = check()
        finally:
            self.host.run(["systemctl", "stop", "rspamd"], check=True)
        self.assertEqual((result["exitCode"], result["stdout"]), (1, ""))
        self.assertEqual(result["stderr"],
                         f"{summary(21, 201, 'active')}\nfindings:\n{clamav}\n"
                         "- Postfix logged 21 SASL authentication failures in the last 24 hours\n"
                         "- Postfix logged 201 rejected mail attempts in the last 24 hours")


if __name__ == "__main__":
    import unittest
    unittest.main()
