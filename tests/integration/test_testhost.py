"""Self-check of the test host: its services answer, the systemctl and
journalctl stand-ins behave as the agent relies on, nothing leaks to the
machine, hosts run side by side, and the agent runs inside against the
local control plane."""

import os
import shutil
import signal
import tempfile
import threading
import time
import unittest

from testhost import ADDRESS, TestHost, hostctl, wait_until

SITE = """server {
    listen 80;
    server_name example.com www.example.com;
    root /var/www/example;
    index index.html index.php;
    location /.well-known/acme-challenge/ { root /var/www/acme; }
    location ~ \\.php$ {
        include snippets/fastcgi-php.conf;
        fastcgi_pass unix:/run/php/php8.2-fpm.sock;
    }
}
"""

# A DNS query for NAME (type A) sent to the host's responder; prints the
# answer code and the addresses.
DNS_QUERY = r"""
import socket, struct, sys
name = sys.argv[1]
query = struct.pack("!HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0)
query += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
query += struct.pack("!HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
s.sendto(query, ("127.0.0.1", 53))
answer = s.recv(512)
rcode = struct.unpack("!H", answer[2:4])[0] & 0xF
count = struct.unpack("!H", answer[6:8])[0]
addresses = [socket.inet_ntoa(answer[i - 4:i]) for i in
             [len(answer) - 16 * k for k in range(count)]]
print(rcode, " ".join(sorted(addresses)))
"""

DEMO_UNIT = """[Unit]
Description=Testhost demo

[Service]
Type=simple
User=www-data
WorkingDirectory=/srv/demo
Environment="PLAIN=a b" 'QUOTED=x"y'
EnvironmentFile=-/etc/demo/missing.env
EnvironmentFile=/etc/demo/app.env
ExecStart=/usr/bin/python3 -u /srv/demo/app.py {tag}
Restart=always
RestartSec=0.3

[Install]
WantedBy=multi-user.target
"""

DEMO_APP = """import os, sys, time
print("tag=%s user=%s cwd=%s greeting=%s plain=%s quoted=%s path=%s" % (
    sys.argv[1], os.getlogin() if False else __import__("pwd").getpwuid(os.getuid()).pw_name,
    os.getcwd(), os.environ.get("GREETING"), os.environ.get("PLAIN"),
    os.environ.get("QUOTED"), os.environ.get("PATH")))
while True:
    time.sleep(60)
"""


class ServicesTest(unittest.TestCase):
    """One host for the class: each test starts what it needs."""

    @classmethod
    def setUpClass(cls):
        cls.host = TestHost().up()
        cls.host.write_file("/etc/nginx/sites-enabled/example.com", SITE)
        cls.host.write_file("/var/www/example/index.html", "example site\n")

    @classmethod
    def tearDownClass(cls):
        cls.host.down()

    def test_nginx_serves_the_site_and_reload_takes_effect_at_once(self):
        host = self.host
        host.start("nginx")
        status, headers, body = host.http(f"http://{ADDRESS}/", host_header="example.com")
        self.assertEqual((status, body), (200, b"example site\n"))
        self.assertIn("nginx", headers.get("server", ""))
        host.write_file("/var/www/other/index.html", "after reload\n")
        host.write_file("/etc/nginx/sites-enabled/example.com",
                        SITE.replace("/var/www/example;", "/var/www/other;"))
        host.run(["systemctl", "reload", "nginx"], check=True)
        status, _, body = host.http(f"http://{ADDRESS}/", host_header="example.com")
        self.assertEqual(body, b"after reload\n")
        host.write_file("/etc/nginx/sites-enabled/example.com", SITE)
        host.write_file("/etc/nginx/sites-enabled/broken", "server { nonsense; }\n")
        self.assertNotEqual(host.run(["systemctl", "reload", "nginx"]).returncode, 0)
        host.run(["rm", "/etc/nginx/sites-enabled/broken"], check=True)
        self.assertEqual(host.run(["systemctl", "is-active", "nginx"]).stdout, "active\n")
        host.run(["systemctl", "reload", "nginx"], check=True)

    def test_php_fpm_runs_php_behind_nginx(self):
        host = self.host
        host.write_file("/var/www/example/version.php", "<?php echo 'php ' . PHP_VERSION;")
        host.start("php8.2-fpm")
        host.start("nginx")
        host.run(["systemctl", "reload", "nginx"], check=True)
        status, _, body = host.http(f"http://{ADDRESS}/version.php", host_header="example.com")
        self.assertEqual(status, 200, body)
        self.assertTrue(body.startswith(b"php 8.2."), body)
        # A pool that does not validate is refused and PHP-FPM keeps running.
        host.write_file("/etc/php/8.2/fpm/pool.d/broken.conf", "[broken]\nlisten =\n")
        self.assertNotEqual(host.run(["systemctl", "reload", "php8.2-fpm"]).returncode, 0)
        host.run(["rm", "/etc/php/8.2/fpm/pool.d/broken.conf"], check=True)
        self.assertEqual(host.run(["systemctl", "reload", "php8.2-fpm"]).returncode, 0)
        status, _, body = host.http(f"http://{ADDRESS}/version.php", host_header="example.com")
        self.assertEqual(status, 200, body)

    def test_sshd_accepts_a_password_login(self):
        host = self.host
        host.start("sshd")
        host.run(["useradd", "-m", "-s", "/bin/bash", "alice"], check=True)
        host.run(["chpasswd"], input="alice:Secret-pass-1\n", check=True)
        done = host.run(["sshpass", "-p", "Secret-pass-1", "ssh", "-o", "StrictHostKeyChecking=no",
                         "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                         "alice@127.0.0.1", "id", "-un"], timeout=30)
        self.assertEqual((done.returncode, done.stdout), (0, "alice\n"), done.stderr)
        self.assertEqual(host.run(["systemctl", "reload", "ssh"]).returncode, 0)
        self.assertEqual(host.run(["systemctl", "is-active", "sshd"]).stdout, "active\n")

    def test_mariadb_answers_a_query(self):
        self.host.start("mariadb")
        done = self.host.run(["mariadb", "-N", "-B", "-e", "SELECT 40 + 2"], check=True)
        self.assertEqual(done.stdout.strip(), "42")

    def test_postgresql_answers_a_query(self):
        self.host.start("postgresql")
        done = self.host.run(["sudo", "-n", "-u", "postgres", "psql", "-v", "ON_ERROR_STOP=1",
                              "-tA"], input="SELECT 40 + 2;\n", check=True)
        self.assertEqual(done.stdout.strip(), "42")

    def test_certbot_issues_through_pebble_with_http_validation(self):
        host = self.host
        host.start("nginx")
        host.start("pebble")
        directory = host.run(["curl", "-sS", "https://127.0.0.1:14000/dir"], check=True)
        self.assertIn("newAccount", directory.stdout)
        host.run(["mkdir", "-p", "/var/www/acme"], check=True)
        done = host.run(["certbot", "certonly", "--webroot", "-w", "/var/www/acme",
                         "-d", "example.com", "--non-interactive", "--agree-tos",
                         "--register-unsafely-without-email"], timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertTrue(host.exists("/etc/letsencrypt/live/example.com/fullchain.pem"))

    def test_dns_responder_answers_from_etc_hosts(self):
        host = self.host
        ask = lambda name: host.run(["python3", "-c", DNS_QUERY, name], check=True).stdout.split()
        self.assertEqual(ask("example.com"), ["0", ADDRESS])
        self.assertEqual(ask("nothing.invalid"), ["3"])
        host.sh("echo '203.0.113.9 late.example.net' >> /etc/hosts", check=True)
        self.assertEqual(ask("late.example.net"), ["0", "203.0.113.9"])

    def test_unit_file_runs_as_its_user_with_its_environment(self):
        host = self.host
        host.write_file("/srv/demo/app.py", DEMO_APP)
        host.write_file("/etc/demo/app.env",
                        "# comment\nGREETING='it'\\''s'\nexport_not=1\n")
        host.write_file("/etc/systemd/system/qm-demo.service", DEMO_UNIT.format(tag="one"))
        host.run(["systemctl", "daemon-reload"], check=True)
        host.run(["systemctl", "enable", "--now", "qm-demo.service"], check=True)
        active = host.run(["systemctl", "is-active", "qm-demo"])
        self.assertEqual((active.returncode, active.stdout), (0, "active\n"))
        self.assertEqual(host.run(["systemctl", "is-enabled", "qm-demo"]).stdout, "enabled\n")
        line = self._journal_line(host, "tag=one")
        self.assertIn("user=www-data cwd=/srv/demo greeting=it's plain=a b quoted=x\"y", line)
        self.assertIn("path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", line)
        status = host.run(["systemctl", "status", "qm-demo", "--no-pager", "-n", "5"])
        self.assertEqual(status.returncode, 0)
        self.assertIn("tag=one", status.stdout)
        # A changed unit file counts only after daemon-reload.
        host.write_file("/etc/systemd/system/qm-demo.service", DEMO_UNIT.format(tag="two"))
        host.run(["systemctl", "restart", "qm-demo"], check=True)
        self._journal_line(host, "tag=one", count=2)
        host.run(["systemctl", "daemon-reload"], check=True)
        host.run(["systemctl", "restart", "qm-demo"], check=True)
        self._journal_line(host, "tag=two")
        # Restart=always: a killed main process comes back.
        host.run(["pkill", "-KILL", "-f", "/srv/demo/app.py"], check=True)
        self._journal_line(host, "tag=two", count=2)
        self.assertEqual(host.run(["systemctl", "is-active", "qm-demo"]).stdout, "active\n")
        host.run(["systemctl", "stop", "qm-demo"], check=True)
        stopped = host.run(["systemctl", "is-active", "qm-demo"])
        self.assertEqual((stopped.returncode, stopped.stdout), (3, "inactive\n"))
        self.assertEqual(host.run(["pgrep", "-f", "/srv/demo/app.py"]).returncode, 1)
        self.assertEqual(host.run(["systemctl", "status", "qm-demo", "--no-pager"]).returncode, 3)

    def _journal_line(self, host, needle, count=1):
        def seen():
            out = host.run(["journalctl", "-u", "qm-demo", "-n", "50", "--no-pager"]).stdout
            lines = [l for l in out.splitlines() if needle in l]
            return lines[-1] if len(lines) >= count else None
        for _ in range(100):
            line = seen()
            if line:
                return line
            time.sleep(0.05)
        self.fail(f"{needle!r} not in the journal:\n"
                  + host.run(["journalctl", "-u", "qm-demo", "--no-pager"]).stdout)

    def test_oneshot_start_waits_and_reports_failure(self):
        host = self.host
        for name, command in (("qm-ok", "/bin/sh -c 'sleep 0.3; echo done > /run/qm-ok'"),
                              ("qm-bad", "/bin/sh -c 'exit 7'")):
            host.write_file(f"/etc/systemd/system/{name}.service",
                            f"[Service]\nType=oneshot\nExecStart={command}\n")
        ok = host.run(["systemctl", "start", "qm-ok.service"])
        self.assertEqual(ok.returncode, 0, ok.stderr)
        self.assertEqual(host.read_file("/run/qm-ok"), "done\n")
        bad = host.run(["systemctl", "start", "qm-bad.service"])
        self.assertNotEqual(bad.returncode, 0)
        self.assertEqual(host.run(["systemctl", "is-active", "qm-bad"]).stdout, "failed\n")

    def test_journal_stream_priorities_and_notify_start_timeout(self):
        host = self.host
        # A line with "<N>" is filed under N; JOURNAL_STREAM names the output.
        script = ("import os, sys; st = os.fstat(2); "
                  "print('<3>broken', file=sys.stderr); print('<4>odd'); print('plain'); "
                  "print('stream', os.environ['JOURNAL_STREAM'] == f'{st.st_dev}:{st.st_ino}')")
        host.write_file("/etc/systemd/system/qm-levels.service",
                        f"[Service]\nType=oneshot\nExecStart=/usr/bin/python3 -c \"{script}\"\n")
        self.assertEqual(host.run(["systemctl", "start", "qm-levels"]).returncode, 0)
        shown = lambda *p: host.run(["journalctl", "-u", "qm-levels", "-o", "cat", *p]).stdout
        self.assertEqual(shown("-p", "err").splitlines(), ["broken"])
        self.assertEqual(shown("-p", "warning").splitlines(), ["broken", "odd"])
        self.assertIn("plain\nstream True\n", shown())
        # A notify unit that never says READY=1 fails its start at the limit.
        host.write_file("/etc/systemd/system/qm-silent.service",
                        "[Service]\nType=notify\nTimeoutStartSec=1\nExecStart=/bin/sleep 60\n")
        start = host.run(["systemctl", "start", "qm-silent"])
        self.assertNotEqual(start.returncode, 0)
        silent = host.run(["journalctl", "-u", "qm-silent", "-o", "cat"]).stdout
        self.assertIn("qm-silent.service: start operation timed out. Terminating.", silent)
        self.assertEqual(host.run(["systemctl", "is-active", "qm-silent"]).stdout, "failed\n")

    def test_unknown_units(self):
        host = self.host
        active = host.run(["systemctl", "is-active", "no-such-unit"])
        self.assertEqual((active.returncode, active.stdout), (3, "inactive\n"))
        self.assertEqual(host.run(["systemctl", "status", "no-such-unit", "--no-pager"]).returncode, 4)
        self.assertNotEqual(host.run(["systemctl", "start", "no-such-unit"]).returncode, 0)

    def test_agent_runs_inside_against_the_control_plane(self):
        host = self.host
        result = host.command("uptime")
        self.assertEqual(result["exitCode"], 0, result)
        self.assertIn("load average", result["stdout"])
        result = host.capability("add_dns_record", {})
        self.assertEqual(result["exitCode"], 0, result)
        traced = host.command("systemctl is-active apache2", trace_exec=True)
        self.assertEqual((traced["exitCode"], traced["stdout"]), (3, "inactive\n"))
        self.assertIn(["systemctl", "is-active", "apache2"], traced["exec"])



# An IMAP session as the mailbox owner (password on standard input): prints
# the subjects of the messages in INBOX, one a line.
IMAP_SUBJECTS = r"""
import imaplib, sys
imap = imaplib.IMAP4("127.0.0.1", 143)
imap.login(sys.argv[1], sys.stdin.read().strip())
imap.select("INBOX", readonly=True)
_, found = imap.search(None, "ALL")
for number in found[0].split():
    _, data = imap.fetch(number, "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
    print(data[0][1].decode().strip())
imap.logout()
"""

# The first status line of an SMTP server: its banner.
SMTP_BANNER = r"""
import socket
with socket.create_connection(("127.0.0.1", 25), timeout=10) as s:
    print(s.makefile().readline().strip())
"""


class MailServicesTest(unittest.TestCase):
    """Postfix, Dovecot and Rspamd set up as the server installer leaves them,
    with one mailbox written by hand into the map files."""

    ADDRESS = "info@example.com"
    MAILDIR = "/var/vmail/example.com/info"
    PASSWORD = "Mail-pass-7"

    @classmethod
    def setUpClass(cls):
        cls.host = TestHost().up()
        try:
            for service in ("postfix", "dovecot", "rspamd"):
                cls.host.start(service)
            cls.add_mailbox()
        except Exception:
            cls.host.down()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.host.down()

    @classmethod
    def add_mailbox(cls):
        host, address, maildir = cls.host, cls.ADDRESS, cls.MAILDIR
        # Rewritten in place (cat >), as the agent must: owner and mode stay.
        host.write_file("/etc/quillmere/postfix-virtual-mailboxes",
                        f"{address} example.com/info/\n")
        host.write_file("/etc/quillmere/postfix-virtual-aliases", f"{address} {address}\n")
        host.write_file("/etc/quillmere/postfix-virtual-domains.regexp",
                        "/^example\\.com$/ OK\n")
        for name in ("postfix-virtual-mailboxes", "postfix-virtual-aliases"):
            host.run(["postmap", f"hash:/etc/quillmere/{name}"], check=True)
        hashed = host.run(["doveadm", "pw", "-s", "ARGON2ID"],
                          input=f"{cls.PASSWORD}\n{cls.PASSWORD}\n", check=True).stdout.strip()
        host.write_file("/etc/quillmere/dovecot-users",
                        f"{address}:{hashed}:5000:5000::{maildir}::userdb_mail=maildir:{maildir} "
                        "userdb_quota_rule=*:storage=15G\n")

    def send(self, subject):
        message = f"From: root@localhost\nTo: {self.ADDRESS}\nSubject: {subject}\n\nhello\n"
        self.host.run(["sendmail", "-f", "quillmere-delivery-check@localhost", self.ADDRESS],
                      input=message, check=True)

    def delivered(self, subject):
        """The path in new/ of the message with that subject, once it is there."""
        found = self.host.run(["grep", "-rl", "--", f"Subject: {subject}", self.MAILDIR + "/new"])
        return found.stdout.split()[0] if found.returncode == 0 else None

    def test_installer_layout(self):
        table = (
            # path, mode, owner, group
            ("/var/vmail", "755", "vmail", "vmail"),
            ("/etc/quillmere", "755", "root", "root"),
            ("/etc/quillmere/postfix-virtual-mailboxes", "640", "root", "postfix"),
            ("/etc/quillmere/postfix-virtual-mailboxes.db", "640", "root", "postfix"),
            ("/etc/quillmere/postfix-virtual-aliases", "640", "root", "postfix"),
            ("/etc/quillmere/postfix-virtual-aliases.db", "640", "root", "postfix"),
            ("/etc/quillmere/postfix-virtual-domains.regexp", "640", "root", "postfix"),
            ("/etc/quillmere/dovecot-users", "640", "root", "dovecot"),
        )
        for path, mode, owner, group in table:
            with self.subTest(path=path):
                done = self.host.run(["stat", "-c", "%a %U %G", path], check=True)
                self.assertEqual(done.stdout.split(), [mode, owner, group])
        self.assertEqual(self.host.run(["getent", "passwd", "vmail"]).stdout.strip(),
                         "vmail:x:5000:5000::/var/vmail:/usr/sbin/nologin")
        self.assertEqual(self.host.run(["getent", "group", "vmail"]).stdout.strip(),
                         "vmail:x:5000:")
        settings = self.host.run(["postconf", "-h", "virtual_mailbox_maps", "smtpd_sasl_path",
                                  "maillog_file"], check=True).stdout.split("\n")
        self.assertEqual(settings[:3], ["hash:/etc/quillmere/postfix-virtual-mailboxes",
                                        "private/auth", "/var/log/mail.log"])
        for argv in (["postmap", "-q", self.ADDRESS, "hash:/etc/quillmere/postfix-virtual-mailboxes"],
                     ["doveadm", "user", self.ADDRESS]):
            with self.subTest(argv=argv):
                done = self.host.run(argv)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_sendmail_delivers_into_the_maildir_and_imap_shows_it(self):
        subject = f"delivery {time.time_ns()}"
        self.send(subject)
        path = wait_until(self, "the message in new/", lambda: self.delivered(subject))
        self.assertEqual(self.host.run(["stat", "-c", "%U %G", path]).stdout.split(),
                         ["vmail", "vmail"])
        imap = self.host.run(["python3", "-c", IMAP_SUBJECTS, self.ADDRESS],
                             input=self.PASSWORD + "\n")
        self.assertEqual(imap.returncode, 0, imap.stderr)
        self.assertIn(f"Subject: {subject}", imap.stdout.splitlines())
        log = wait_until(self, "the delivery line in the journal", lambda: [
            line for line in self.host.run(["journalctl", "-u", "postfix", "--since",
                                            "24 hours ago", "--no-pager"]).stdout.splitlines()
            if f"to=<{self.ADDRESS}>" in line and "status=sent (delivered to maildir)" in line])
        self.assertIn("postfix/virtual", log[-1])

    def test_dovecot_checks_the_password(self):
        host = self.host
        good = host.run(["doveadm", "auth", "test", self.ADDRESS, self.PASSWORD])
        self.assertEqual(good.returncode, 0, good.stdout + good.stderr)
        self.assertEqual(host.run(["doveadm", "auth", "test", self.ADDRESS, "wrong"]).returncode, 77)
        host.run(["systemctl", "reload", "dovecot"], check=True)
        imap = host.run(["python3", "-c", IMAP_SUBJECTS, self.ADDRESS], input=self.PASSWORD + "\n")
        self.assertEqual(imap.returncode, 0, imap.stderr)

    def test_postfix_reload_takes_effect(self):
        host = self.host
        banner = lambda: host.run(["python3", "-c", SMTP_BANNER], check=True).stdout.strip()
        self.assertTrue(banner().startswith("220 qm-testhost.localdomain ESMTP"), banner())
        host.run(["postconf", "-e", "smtpd_banner = $myhostname ESMTP reloaded"], check=True)
        host.run(["systemctl", "reload", "postfix"], check=True)
        self.assertEqual(banner(), "220 qm-testhost.localdomain ESMTP reloaded")
        # A restart ends the old master (it has left the unit's process group).
        master = lambda: host.read_file("/var/spool/postfix/pid/master.pid").strip()
        before = master()
        host.run(["systemctl", "restart", "postfix"], check=True)
        self.assertNotEqual(master(), before)
        self.assertEqual(host.run(["pgrep", "-cx", "master"]).stdout, "1\n")
        self.assertEqual(host.run(["systemctl", "is-active", "postfix"]).stdout, "active\n")
        self.assertEqual(banner(), "220 qm-testhost.localdomain ESMTP reloaded")

    def test_rspamd_scans_with_dns_refused(self):
        host = self.host
        stat = host.run(["rspamc", "stat"])
        self.assertEqual(stat.returncode, 0, stat.stdout + stat.stderr)
        self.assertIn("Messages scanned", stat.stdout)
        query = DNS_QUERY.replace('("127.0.0.1", 53)', '("127.0.0.1", 5353)')
        self.assertEqual(host.run(["python3", "-c", query, "zen.spamhaus.org"],
                                  check=True).stdout.split(), ["5"])
        scan = host.run(["rspamc"], input="From: a@example.net\nTo: b@example.com\n"
                                          "Subject: scan\n\nhello\n")
        self.assertEqual(scan.returncode, 0, scan.stdout + scan.stderr)
        self.assertRegex(scan.stdout, r"(?m)^Action: ")
        host.run(["systemctl", "reload", "rspamd"], check=True)
        self.assertEqual(host.run(["rspamc", "stat"]).returncode, 0)

class IsolationTest(unittest.TestCase):
    def test_nothing_written_inside_reaches_the_machine(self):
        probes = ["/etc/qm-testhost-probe", "/var/www/qm-testhost-probe/index.html",
                  "/usr/local/bin/qm-testhost-probe"]
        for path in probes:
            self.assertFalse(os.path.exists(path), f"{path} exists before the test")
        certbot = shutil.which("certbot", path="/usr/bin")
        with TestHost() as host:
            for path in probes:
                host.write_file(path, "probe\n", mode=0o755)
                self.assertTrue(host.exists(path))
            self.assertIn("/usr/bin/certbot", host.remove_program("certbot"))
            self.assertFalse(host.exists("/usr/bin/certbot"))
            host.start("nginx")
            holder = host.spawn(["sleep", "600"])
            # Held open, the namespace keeps its name: a host that another
            # test starts meanwhile cannot take it over.
            pin = os.open(f"/proc/{host.pid}/ns/pid", os.O_RDONLY | os.O_CLOEXEC)
            self.addCleanup(os.close, pin)
            namespace = os.readlink(f"/proc/self/fd/{pin}")
            self.assertGreater(len(hostctl.members(namespace)), 2)
            for path in probes:
                self.assertFalse(os.path.exists(path), f"{path} leaked while up")
        self.assertEqual(hostctl.members(namespace), [])
        self.assertIsNotNone(holder.poll())
        for path in probes:
            self.assertFalse(os.path.exists(path), f"{path} leaked after teardown")
        self.assertEqual(shutil.which("certbot", path="/usr/bin"), certbot)
        self.assertTrue(os.path.exists("/usr/bin/certbot"))

    def test_a_host_that_ended_on_its_own_never_takes_a_newer_one_down(self):
        # The kernel gives a freed namespace's name to the next namespace
        # made: the teardown of an ended host, still waiting for its last
        # processes, must not see a host started meanwhile as its own.
        ended = TestHost().up()
        self.addCleanup(ended.down)
        namespace = hostctl.pid_namespace(ended.pid)
        os.kill(ended.pid, signal.SIGTERM)
        wait_until(self, "the ended host's processes to go", lambda: not hostctl.members(namespace))
        with TestHost() as newer:
            self.assertNotEqual(hostctl.pid_namespace(newer.pid), namespace)
            with self.assertRaisesRegex(RuntimeError, "is gone"):
                ended.run(["true"])
            ended.down()
            self.assertEqual(newer.run(["true"]).returncode, 0)

    def test_two_hosts_side_by_side_share_a_cache_built_once(self):
        cache = tempfile.mkdtemp(prefix="qm-testhost-cache-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, cache, True)
        os.environ["QM_TESTHOST_CACHE"] = cache
        self.addCleanup(os.environ.pop, "QM_TESTHOST_CACHE", None)
        with TestHost() as first, TestHost() as second:
            errors = []

            def prepare(host, text):
                try:
                    host.write_file("/var/www/html/index.html", text)
                    host.start("nginx")
                    host.start("mariadb")
                except Exception as e:  # reported below
                    errors.append(e)
            threads = [threading.Thread(target=prepare, args=(h, t))
                       for h, t in ((first, "first\n"), (second, "second\n"))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(errors, [])
            for host, text in ((first, b"first\n"), (second, b"second\n")):
                self.assertEqual(host.http(f"http://{ADDRESS}/")[2], text)
                done = host.run(["mariadb", "-N", "-e", "SELECT 1"], check=True)
                self.assertEqual(done.stdout.strip(), "1")
        templates = [n for n in os.listdir(cache) if n.startswith("mariadb-") and n.endswith(".tar")]
        self.assertEqual(len(templates), 1, os.listdir(cache))


if __name__ == "__main__":
    unittest.main()
