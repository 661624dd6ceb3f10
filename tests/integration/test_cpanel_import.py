"""cpanel_import through the real agent with a realistic cPanel account
backup built by the test: a dry run reports and changes nothing; a real
import on MariaDB, Postfix, Dovecot, nginx and PHP-FPM copies the site, loads
the dumps, creates the WordPress database user from wp-config.php, stages
the zones, and brings the mailboxes and aliases of the imported domain into
service; hostile archives are refused without writing outside staging."""

import json
import re
import subprocess
import threading
import unittest

from sites_support import SiteHostCase
from testhost import AGENT_TIMEOUT, wait_until

IMPORTS = "/var/backups/quillmere/imports"
STAGING = "/var/backups/quillmere/imported"
DOMAIN = "cakes.example"
PUBLIC = f"/var/www/quillmere/{DOMAIN}/public"
WP_PASSWORD = "Joe's-Cake\\"

# Builds the account the way cPanel's pkgacct lays it out, then packs it.
FIXTURE = r"""
import io, os, sys, tarfile
out, top = sys.argv[1], sys.argv[2]
files = {
    "userdata/main": "user: joe\nmain_domain: Cakes.EXAMPLE\n",
    "homedir/public_html/index.php": "<?php echo 'imported ' . 'cakes';\n",
    "homedir/public_html/wp-config.php":
        "<?php\ndefine( 'DB_NAME', 'joe_wp' );\ndefine( 'DB_USER', 'joe_wpuser' );\n"
        "define( 'DB_PASSWORD', 'Joe\\'s-Cake\\\\' );\ndefine( 'DB_HOST', 'localhost' );\n",
    "homedir/public_html/wp-content/uploads/2024/photo.jpg": "jpeg bytes",
    "homedir/public_html/upload.php":
        "<?php file_put_contents(__DIR__ . '/wp-content/uploads/2024/new.txt', 'uploaded by php'); echo 'ok';\n",
    "homedir/public_html/about/index.html": "about us",
    "mysql/joe_wp.sql": "CREATE TABLE posts (id INT, title VARCHAR(40));\nINSERT INTO posts VALUES (1, 'hello from cpanel');\n",
    "mysql/Joe-Shop.sql": "CREATE TABLE orders (id INT);\nINSERT INTO orders VALUES (7);\n",
    "mysql/joe_shop.SQL": "CREATE TABLE customers (id INT);\nINSERT INTO customers VALUES (8);\n",
    "dnszones/cakes.example.db":
        "$TTL 14400\n; cPanel zone\ncakes.example. 86400 IN SOA ns1.cakes.example. joe.cakes.example. (\n"
        " 2024010101 3600 1800 1209600 86400 )\ncakes.example. 14400 IN A 203.0.113.7\n"
        "cakes.example. 14400 MX 0 mail.cakes.example.\ncakes.example. 14400 IN TXT \"v=spf1 +a +mx ~all\"\n",
    "homedir/mail/cakes.example/info/cur/1700000000.M1P1.old:2,S": "Subject: kept from cPanel\n\nold mail\n",
    "va/cakes.example": "*: joe\nsales@cakes.example: info@cakes.example, editor@blog.cakes.example\n",
    "va/other.example": "bob@other.example: info@cakes.example\n",
}
dirs = ["homedir/mail/cakes.example/info/new", "homedir/mail/cakes.example/info/tmp",
        "homedir/mail/cakes.example/info/.Trash/cur", "homedir/mail/cakes.example/.Trash/cur",
        "homedir/mail/blog.cakes.example/editor/cur", "homedir/mail/blog.cakes.example/editor/new",
        "homedir/mail/blog.cakes.example/editor/tmp", "homedir/mail/other.example/bob/new"]
with tarfile.open(out, "w:gz") as tar:
    def add_dir(name):
        info = tarfile.TarInfo(name)
        info.type, info.mode = tarfile.DIRTYPE, 0o755
        tar.addfile(info)
    add_dir(top)
    for d in dirs:
        add_dir(f"{top}/{d}")
    for name, text in files.items():
        data = text.encode()
        info = tarfile.TarInfo(f"{top}/{name}")
        info.size, info.mode = len(data), 0o600
        tar.addfile(info, io.BytesIO(data))
"""

HOSTILE = r"""
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz") as tar:
    for name in ("acct/homedir/public_html/ok.txt", "acct/../../../../etc/cpanel-escape"):
        info = tarfile.TarInfo(name)
        info.size = 2
        tar.addfile(info, io.BytesIO(b"x\n"))
"""


# An account archive from {path: text}, directories made as their paths need.
PACK = r"""
import io, json, sys, tarfile
out, files = sys.argv[1], json.loads(sys.argv[2])
with tarfile.open(out, "w:gz") as tar:
    dirs = set()
    for name in files:
        parts = name.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            dirs.add("/".join(parts[:i]))
    for d in sorted(dirs):
        info = tarfile.TarInfo(d)
        info.type, info.mode = tarfile.DIRTYPE, 0o755
        tar.addfile(info)
    for name, text in files.items():
        if name.endswith("/"):
            continue
        data = text.encode()
        info = tarfile.TarInfo(name)
        info.size, info.mode = len(data), 0o600
        tar.addfile(info, io.BytesIO(data))
"""

VICTIM = "victim.example"
VICTIM_PASSWORD = "victim-Pass1"


class CpanelImport(SiteHostCase):
    services = ("nginx", "php8.2-fpm", "sshd", "mariadb", "postfix", "dovecot")
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The first command installs the agent, which must not count as a change.
        cls.host.capability("add_dns_record", {})
        cls.host.run(["mkdir", "-p", IMPORTS], check=True)
        cls.host.run(["python3", "-c", FIXTURE, f"{IMPORTS}/cpmove-joe.tar.gz", "cpmove-joe"], check=True)

    def import_(self, **payload):
        out = self.ok("cpanel_import", {"archivePath": f"{IMPORTS}/cpmove-joe.tar.gz", **payload})
        return out, json.loads(out)

    def databases(self):
        return self.sh("mysql -N -e 'SHOW DATABASES'").split()

    def components(self, report):
        return [(c["component"], c["status"]) for c in report["components"]]

    def test_1_dry_run_reports_and_changes_nothing(self):
        before = self.databases()
        with self.unchanged(trees=("/etc", "/var/www", "/var/vmail"),
                            allowed=(STAGING, "/var/lib/mysql", "/var/spool/postfix", "/var/lib/postfix")):
            out, report = self.import_(dryRun=True)
        self.assertEqual(self.databases(), before)
        # Nothing stays staged, and the report names places in the archive.
        self.assertFalse(self.host.exists(f"{STAGING}/cpmove-joe.tar.gz"))
        self.assertNotIn(STAGING, out)
        account = "cpmove-joe"
        self.assertEqual(list(report), ["archive", "extractedTo", "accountRoot", "domain", "dryRun", "filesRoot",
                                        "databases", "dnsRecords", "mailboxes", "aliases", "components", "nextSteps"])
        self.assertEqual((report["extractedTo"], report["accountRoot"], report["domain"], report["dryRun"],
                          report["filesRoot"]), ("", account, DOMAIN, True, f"{account}/homedir/public_html"))
        # Walk order is byte order: "Joe-Shop.sql", "joe_shop.SQL", "joe_wp.sql".
        self.assertEqual(report["databases"], ["joe_shop", "joe_shop", "joe_wp"])
        self.assertEqual(report["dnsRecords"], 3)
        self.assertEqual(report["mailboxes"], ["editor@blog.cakes.example", "info@cakes.example"])
        # Forwarder targets as cPanel writes them: in order, joined by ",".
        self.assertEqual(report["aliases"], ["sales@cakes.example -> info@cakes.example,editor@blog.cakes.example"])
        self.assertIn('"sales@cakes.example -\\u003e info@cakes.example,editor@blog.cakes.example"', out)
        self.assertEqual(self.components(report), [("files", "ready")] + [("database", "ready")] * 3 +
                         [("dns", "ready"), ("mail", "ready"), ("webserver", "ready")])
        sizes = self.sh("python3 -c \"import sys, tarfile; print(*(m.size for m in tarfile.open(sys.argv[1]) "
                        "if m.isfile() and m.name.startswith(sys.argv[2])))\" "
                        f"{IMPORTS}/cpmove-joe.tar.gz {account}/homedir/public_html/").split()
        self.assertEqual(report["components"][0]["detail"],
                         f"Found {len(sizes)} files ({sum(map(int, sizes))} B) ready for /var/www/quillmere/{DOMAIN}.")
        self.assertEqual(report["components"][4]["detail"], "Found 3 DNS records across 1 zone files.")
        self.assertEqual(report["components"][5]["detail"], "Found 2 mailbox folders and 1 aliases/forwarders.")
        self.assertEqual(len(report["nextSteps"]), 3)

    def test_2_real_import_brings_everything_into_service(self):
        out, report = self.import_()
        # The report says where the site went; the staging is gone.
        self.assertEqual(report["extractedTo"], f"/var/www/quillmere/{DOMAIN}")
        self.assertNotIn(STAGING, out)
        self.assertFalse(self.host.exists(f"{STAGING}/cpmove-joe.tar.gz"))
        self.assertEqual(self.components(report), [
            ("files", "imported"), ("database", "imported"), ("database", "imported"), ("database", "imported"),
            ("wordpress", "imported"), ("dns", "imported"), ("mail", "imported"), ("site-user", "imported"),
            ("webserver", "imported")])

        # Files: after the copy, the site account step hands the public folder
        # to the site user with the web server's group.
        user = "qm_cakes_example"
        modes = self.sh(f"cd {PUBLIC} && stat -c '%n %a %U %G' . index.php wp-config.php about about/index.html "
                        "wp-content/uploads wp-content/uploads/2024/photo.jpg")
        self.assertEqual(modes.splitlines(), [
            f". 2750 {user} www-data", f"index.php 640 {user} www-data", f"wp-config.php 640 {user} www-data",
            f"about 2750 {user} www-data", f"about/index.html 640 {user} www-data",
            f"wp-content/uploads 2750 {user} www-data", f"wp-content/uploads/2024/photo.jpg 640 {user} www-data"])
        self.wait_for(DOMAIN, "/", contains="imported cakes")
        # The imported WordPress writes its uploads, and nginx serves them.
        self.assertEqual(self.get(DOMAIN, "/upload.php")[:3:2], (200, b"ok"))
        self.assertEqual(self.get(DOMAIN, "/wp-content/uploads/2024/new.txt")[:3:2], (200, b"uploaded by php"))

        # Databases: dumps loaded, the two alike names into one database.
        self.assertEqual(self.sh("mysql -N -e 'SELECT title FROM joe_wp.posts'"), "hello from cpanel\n")
        self.assertEqual(self.sh("mysql -N -e 'SELECT id FROM joe_shop.orders UNION ALL SELECT id FROM "
                                 "joe_shop.customers'").split(), ["7", "8"])
        login = self.host.run(["mysql", "-N", "-u", "joe_wpuser", "-e", "SELECT COUNT(*) FROM joe_wp.posts"],
                              env={"MYSQL_PWD": WP_PASSWORD})
        self.assertEqual((login.returncode, login.stdout), (0, "1\n"), login.stderr)

        # Zones staged for review.
        staged = f"/etc/quillmere/imported-dns/{DOMAIN}/{DOMAIN}.db"
        self.assertEqual(self.sh(f"stat -c '%a %U' {staged}"), "640 root\n")

        # Mail: maps for the imported domain only, and real delivery.
        aliases = self.read("/etc/quillmere/postfix-virtual-aliases").splitlines()
        self.assertIn("sales@cakes.example info@cakes.example,editor@blog.cakes.example", aliases)
        self.assertFalse([line for line in aliases if "other.example" in line or line.startswith("*")])
        mailboxes = self.read("/etc/quillmere/postfix-virtual-mailboxes").splitlines()
        self.assertIn("info@cakes.example cakes.example/info/", mailboxes)
        self.assertIn("editor@blog.cakes.example blog.cakes.example/editor/", mailboxes)
        self.assertFalse(self.host.exists("/var/vmail/other.example"))
        self.assertEqual(self.sh("stat -c '%U %G' /var/vmail/cakes.example /var/vmail/cakes.example/info "
                                 "/var/vmail/cakes.example/info/cur").split(), ["vmail"] * 6)
        self.assertIn("kept from cPanel", self.sh("cat /var/vmail/cakes.example/info/cur/*"))
        self.host.run(["sendmail", "-f", "quillmere-delivery-check@localhost", "sales@cakes.example"],
                      input="Subject: after-import\n\nhello\n", check=True)
        for maildir in ("/var/vmail/cakes.example/info", "/var/vmail/blog.cakes.example/editor"):
            wait_until(self, f"delivery into {maildir}",
                       lambda m=maildir: self.host.run(["grep", "-rlq", "after-import", m + "/new"]).returncode == 0)

        # The site user and the nginx site.
        self.assertEqual(report["components"][7]["detail"], f"Configured locked site runtime user {user}. SFTP or "
                         "shell access can be enabled from the panel.")
        self.assertTrue(self.host.exists(f"/etc/nginx/conf.d/quillmere-{DOMAIN}.conf"))

    def test_3_refusals_write_nothing_outside_staging(self):
        self.host.run(["python3", "-c", HOSTILE, f"{IMPORTS}/hostile.tar.gz"], check=True)
        self.sh(f"printf 'not a tar' > {IMPORTS}/corrupt.tar.gz && mkdir -p /var/backups/quillmere/elsewhere "
                f"&& cp {IMPORTS}/cpmove-joe.tar.gz /var/backups/quillmere/elsewhere/")
        # InnoDB may still be flushing what earlier imports wrote.
        with self.unchanged(trees=("/etc", "/var/www", "/var/vmail"), allowed=(STAGING, "/var/lib/mysql")):
            cases = [
                ("", "archivePath is required"),
                ("/var/backups/quillmere/elsewhere/cpmove-joe.tar.gz",
                 "cPanel import archive must live under /var/backups/quillmere/imports"),
                (f"{IMPORTS}/../elsewhere/cpmove-joe.tar.gz",
                 "cPanel import archive must live under /var/backups/quillmere/imports"),
                (f"{IMPORTS}/hostile.tar.gz",
                 "cPanel archive extraction failed: blocked unsafe archive path: acct/../../../../etc/cpanel-escape"),
            ]
            for path, error in cases:
                with self.subTest(path=path):
                    self.fails("cpanel_import", {"archivePath": path}, error)
            self.fails("cpanel_import", {"archivePath": f"{IMPORTS}/corrupt.tar.gz"},
                       prefix="cPanel archive extraction failed: ")
        self.assertFalse(self.host.exists("/etc/cpanel-escape"))

    def pack(self, name, domain, files):
        files = {"acct/userdata/main": f"main_domain: {domain}\n", **{f"acct/{k}": v for k, v in files.items()}}
        self.host.run(["python3", "-c", PACK, f"{IMPORTS}/{name}", json.dumps(files)], check=True)
        return f"{IMPORTS}/{name}"

    def victim(self):
        """Another customer's site database and its user, made as the panel makes them."""
        if "victim_db" not in self.databases():
            self.ok("create_database", {"databaseId": "victim_db", "username": "victim_user",
                                        "password": VICTIM_PASSWORD, "domain": VICTIM})
            self.sh("mysql -e 'CREATE TABLE victim_db.t (x INT); INSERT INTO victim_db.t VALUES (42)'")

    def assertVictimIntact(self):
        login = self.host.run(["mysql", "-N", "-u", "victim_user", "-e", "SELECT x FROM victim_db.t"],
                              env={"MYSQL_PWD": VICTIM_PASSWORD})
        self.assertEqual((login.returncode, login.stdout), (0, "42\n"), login.stderr)
        self.assertEqual(self.sh("mysql -N -e 'SHOW TABLES FROM victim_db'"), "t\n")

    def lines(self, report, component="database"):
        return {c["detail"]: c["status"] for c in report["components"] if c["component"] == component}

    def test_4_target_domain_from_the_payload(self):
        _, report = self.import_(dryRun=True, domain=" Shop.Example.ORG ")
        self.assertEqual(report["domain"], "shop.example.org")
        # Mail of the archive's own domain is not the target's.
        self.assertNotIn("mailboxes", report)


    def test_5_hostile_dumps_reach_nothing_outside_their_own_database(self):
        self.victim()
        archive = self.pack("evil.tar.gz", "evil.example", {
            "mysql/evil_shell.sql": "CREATE TABLE a (x INT);\n\\! touch /root/pwned-by-dump\n",
            "mysql/evil_user.sql": "CREATE USER 'evil'@'localhost' IDENTIFIED BY 'x';\n"
                                   "GRANT ALL PRIVILEGES ON *.* TO 'evil'@'localhost';\n",
            "mysql/evil_use.sql": "USE victim_db;\nDROP TABLE t;\n",
            "mysql/mysql.sql": "CREATE TABLE pwned (x INT);\n",
            "mysql/victim_db.sql": "DROP TABLE t;\n",
            # Rewritten to the load account, which then defines the view.
            "mysql/evil_definer.sql": "CREATE DEFINER=`victim_user`@`localhost` VIEW v AS SELECT 1;\n",
            # A clause the rewrite does not read still meets the server's own refusal.
            "mysql/evil_hidden.sql": "CREATE DEFINER/**/=`victim_user`@`localhost` VIEW v AS SELECT 1;\n",
            "mysql/evil_infile.sql": "CREATE TABLE f (line TEXT);\nLOAD DATA LOCAL INFILE '/etc/shadow' INTO TABLE f;\n",
            # Honest: tables, data, a view and a trigger of its own database.
            "mysql/evil_good.sql": "CREATE TABLE items (id INT, name VARCHAR(20));\n"
                                   "INSERT INTO items VALUES (1, 'cake');\n"
                                   "CREATE VIEW names AS SELECT name FROM items;\n"
                                   "CREATE TRIGGER up BEFORE INSERT ON items FOR EACH ROW SET NEW.name = UPPER(NEW.name);\n",
        })
        _, report = self.import_(archivePath=archive)
        # What the dumps obtained: nothing outside their own databases.
        self.assertFalse(self.host.exists("/root/pwned-by-dump"))
        self.assertEqual(self.sh("mysql -N -e \"SELECT COUNT(*) FROM mysql.user WHERE User = 'evil'\""), "0\n")
        self.assertEqual(self.sh("mysql -N -e \"SELECT COUNT(*) FROM information_schema.TABLES WHERE "
                                 "TABLE_SCHEMA = 'mysql' AND TABLE_NAME = 'pwned'\""), "0\n")
        self.assertEqual(self.sh("mysql -N -e \"SELECT COUNT(*) FROM information_schema.VIEWS WHERE "
                                 "TABLE_SCHEMA = 'evil_hidden'\""), "0\n")
        # No object anywhere runs as another account: the definer view is the load account's.
        definers = self.sh("mysql -N -e \"SELECT DEFINER FROM information_schema.VIEWS UNION ALL SELECT DEFINER "
                           "FROM information_schema.TRIGGERS UNION ALL SELECT DEFINER FROM information_schema.ROUTINES\"")
        self.assertNotIn("victim_user", definers)
        self.assertRegex(self.sh("mysql -N -e \"SELECT DEFINER FROM information_schema.VIEWS WHERE "
                                 "TABLE_SCHEMA = 'evil_definer'\""), r"^qm__load_[0-9a-f]{16}@localhost\n$")
        self.assertEqual(self.sh("mysql -N -e 'SELECT COUNT(*) FROM evil_infile.f'"), "0\n")
        self.assertVictimIntact()
        lines = self.lines(report)
        dump = "acct/mysql"
        self.assertEqual(lines[f"Imported evil_good from {dump}/evil_good.sql."], "imported")
        self.assertEqual(lines[f"Imported evil_definer from {dump}/evil_definer.sql."], "imported")
        for name in ("evil_shell", "evil_user", "evil_use", "evil_hidden", "evil_infile"):
            self.assertIn(("failed", True),
                          [(status, detail.startswith(f"Import {name} failed: ")) for detail, status in lines.items()],
                          name)
        self.assertEqual(lines[f"Database mysql is reserved; dump {dump}/mysql.sql was not loaded."], "skipped")
        self.assertEqual(lines[f"Database victim_db belongs to another site; dump {dump}/victim_db.sql was not "
                               "loaded."], "skipped")

        # The account the dumps ran as holds no server-wide right and cannot log in.
        accounts = self.sh("mysql -N -e \"SELECT CONCAT(JSON_VALUE(Priv, '$.account_locked'), ' ', "
                           "JSON_VALUE(Priv, '$.access')) FROM mysql.global_priv WHERE User LIKE 'qm\\\\_\\\\_%'\"")
        self.assertEqual(set(accounts.split("\n")) - {""}, {"1 0"}, accounts)

        # The honest dump works after the import: its view and its trigger.
        self.sh("mysql -e \"INSERT INTO evil_good.items VALUES (2, 'pie')\"")
        self.assertEqual(sorted(self.sh("mysql -N -e 'SELECT name FROM evil_good.names'").split()),
                         ["PIE", "cake"])

    def test_6_wordpress_step_leaves_other_sites_accounts_alone(self):
        self.victim()
        self.sh("mysql -e \"CREATE USER 'stranger'@'localhost' IDENTIFIED BY 'stranger-Pass1'\"")
        wp = "<?php\ndefine('DB_NAME', '{}');\ndefine('DB_USER', '{}');\ndefine('DB_PASSWORD', 'taken');\n"
        cases = [
            ("the site's database and user", "victim_db", "victim_user", "victim_db",
             "WordPress database victim_db was not part of this import."),
            ("its own database with the site's user", "taker_one", "victim_user", "taker_one",
             "WordPress database user victim_user belongs to another site; credentials were not changed."),
            ("its own database with an account it did not make", "taker_two", "stranger", "taker_two",
             "WordPress database user stranger already exists and was not created by this import; credentials "
             "were not changed."),
        ]
        for title, dump, user, db_name, detail in cases:
            with self.subTest(title):
                domain = f"{dump.replace('_', '-')}.example"
                archive = self.pack(f"{dump}-wp.tar.gz", domain, {
                    "homedir/public_html/wp-config.php": wp.format(db_name, user),
                    f"mysql/{dump}.sql": "CREATE TABLE wp_posts (x INT);\n",
                })
                _, report = self.import_(archivePath=archive)
                self.assertVictimIntact()
                other = self.host.run(["mysql", "-N", "-u", "stranger", "-e", "SELECT 1"],
                                      env={"MYSQL_PWD": "stranger-Pass1"})
                self.assertEqual(other.returncode, 0, other.stderr)
                self.assertEqual(self.lines(report, "wordpress"), {detail: "skipped"})

        # Positive control: a second import of the same site may set the
        # account it made before.
        _, report = self.import_(domain=DOMAIN)
        self.assertEqual(self.lines(report, "wordpress"),
                         {"Created local database user and grants for joe_wp.": "imported"})
        login = self.host.run(["mysql", "-N", "-u", "joe_wpuser", "-e", "SELECT COUNT(*) FROM joe_wp.posts"],
                              env={"MYSQL_PWD": WP_PASSWORD})
        self.assertEqual((login.returncode, login.stdout), (0, "1\n"), login.stderr)

    def test_7_an_archive_may_not_choose_an_existing_site(self):
        self.ok("create_site", {"domain": VICTIM})
        archive = self.pack("takeover.tar.gz", VICTIM, {"homedir/public_html/index.html": "taken over\n"})
        with self.unchanged(trees=(f"/var/www/quillmere/{VICTIM}",), allowed=(STAGING,)):
            self.fails("cpanel_import", {"archivePath": archive},
                       f"cPanel archive names the existing site {VICTIM}; give its domain to import into it")
        # Named by the payload, the import goes ahead.
        _, report = self.import_(archivePath=archive, domain=VICTIM)
        self.assertEqual(self.lines(report, "files"),
                         {f"Restored website files into /var/www/quillmere/{VICTIM}/public.": "imported"})

    def test_8_mail_without_a_store_and_forwarders_as_the_panel_checks_them(self):
        self.sh("rm -rf /var/vmail")
        archive = self.pack("mailer.tar.gz", "mailer.example", {
            "homedir/mail/mailer.example/info/cur/1700000000.M1P1.old:2,S": "Subject: kept\n\nold mail\n",
            "va/mailer.example": "pipe@mailer.example: \"|/usr/bin/touch /tmp/piped\"\n"
                                 "local@mailer.example: root\n"
                                 "file@mailer.example: /var/spool/mail/root\n"
                                 "ok@mailer.example: Anna@Example.com; info@mailer.example\n"
                                 "news+list@mailer.example: info@mailer.example\n",
        })
        _, report = self.import_(archivePath=archive)
        self.assertEqual(report["aliases"], ["ok@mailer.example -> anna@example.com,info@mailer.example",
                                             "news+list@mailer.example -> info@mailer.example"])
        self.assertEqual(self.lines(report, "mail"), {
            "Alias pipe@mailer.example was not applied: invalid alias destination: \"|/usr/bin/touch": "skipped",
            "Alias local@mailer.example was not applied: invalid alias destination: root": "skipped",
            "Alias file@mailer.example was not applied: invalid alias destination: /var/spool/mail/root": "skipped",
            "Copied 1 mailbox folders into /var/vmail and applied 2 aliases.": "imported",
        })
        self.assertEqual(self.lines(report, "mailbox"), {})
        aliases = self.read("/etc/quillmere/postfix-virtual-aliases")
        self.assertIn("ok@mailer.example anna@example.com,info@mailer.example\n", aliases)
        # A source with "+" is an alias like any other: delivered to its target.
        self.assertIn("news+list@mailer.example info@mailer.example\n", aliases)
        self.host.run(["sendmail", "-f", "quillmere-delivery-check@localhost", "news+list@mailer.example"],
                      input="Subject: via-plus-alias\n\nhello\n", check=True)
        wait_until(self, "delivery through the imported alias", lambda: self.host.run(
            ["grep", "-rlq", "via-plus-alias", "/var/vmail/mailer.example/info/new"]).returncode == 0)
        self.assertNotIn("pipe@mailer.example", aliases)
        self.assertNotIn("local@mailer.example", aliases)
        self.assertEqual(self.sh("stat -c '%U %G' /var/vmail /var/vmail/mailer.example/info").split(), ["vmail"] * 4)
        self.assertIn("kept", self.sh("cat /var/vmail/mailer.example/info/cur/*"))

    # -- the tree, the staging and the load account ------------------------------

    def others_read(self, path):
        """What a local user with no part in the site reads of path (None: nothing)."""
        done = self.host.run(["runuser", "-u", "nobody", "--", "cat", path])
        return done.stdout if done.returncode == 0 else None

    def assertClosedToOthers(self, public):
        self.assertIsNone(self.others_read(f"{public}/index.html"))
        self.assertEqual(self.host.run(["runuser", "-u", "nobody", "--", "ls", public]).returncode, 2)
        self.assertEqual(self.sh(f"find {public} -perm /o=rwx"), "")

    def load_option_file(self):
        """The load account's option file of the import under way."""
        return self.sh("cat /run/quillmere-dump-load-*/client.cnf")

    def test_9_a_tree_is_private_during_the_dumps_and_a_killed_import_is_locked_after(self):
        domain, public = "slow.example", "/var/www/quillmere/slow.example/public"
        archive = self.pack("slow.tar.gz", domain, {
            "homedir/public_html/index.html": "slow secret page\n",
            "homedir/public_html/inc/config.php": "<?php $key = 'slow-secret';\n",
            # The dump waits for a lock the test holds: the import is held mid-way.
            "mysql/slow_db.sql": "SELECT GET_LOCK('qm-test-hold', 600);\nCREATE TABLE t (x INT);\n",
        })
        holder = self.host.spawn(["mysql", "-N"], stdin=subprocess.PIPE)
        holder.stdin.write("SELECT GET_LOCK('qm-test-hold', 0);\n")
        holder.stdin.flush()
        wait_until(self, "test lock held", lambda: self.sh(
            "mysql -N -e \"SELECT IS_USED_LOCK('qm-test-hold') IS NOT NULL\"").strip() == "1")
        done = {}
        run = threading.Thread(target=lambda: done.update(
            killed=self.host.task_killed([("cpanel_import", {"archivePath": archive})], AGENT_TIMEOUT)))
        run.start()
        try:
            wait_until(self, "dump waiting on the lock", lambda: self.sh(
                "mysql -N -e \"SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE "
                "USER LIKE 'qm\\\\_\\\\_load\\\\_%' AND INFO LIKE '%GET_LOCK%'\"").strip() == "1", timeout=120)
            # During the dumps: the files are there, and closed to other users.
            self.assertEqual(self.sh(f"cat {public}/index.html"), "slow secret page\n")
            self.assertClosedToOthers(public)
            self.assertIsNone(self.others_read(f"{public}/inc/config.php"))

            options = self.load_option_file()
            # The agent dies mid-import (killed by its id: the parent of the dump's client).
            self.sh("client=$(pgrep -f 'mysql [-]-defaults-file=/run/quillmere-dump-load-') && "
                    "agent=$(ps -o ppid= -p \"$client\") && "
                    "test \"$(ps -o comm= -p $agent)\" = quillmere-agent && kill -KILL $agent")
        finally:
            holder.stdin.close()
            holder.wait(timeout=30)
            run.join(timeout=AGENT_TIMEOUT + 120)
        self.assertTrue(done["killed"][0])
        # Never handed over: it stays closed.
        self.assertClosedToOthers(public)

        # Whoever read the option file could log in until the next import.
        self.host.write_file("/root/leftover.cnf", options, mode=0o600)
        login = ["mysql", "--defaults-file=/root/leftover.cnf", "-N", "-e", "SELECT 1"]
        self.assertEqual(self.host.run(login).returncode, 0)
        archive = self.pack("next.tar.gz", "next.example", {"homedir/public_html/index.html": "next\n"})
        _, report = self.import_(archivePath=archive)
        self.assertEqual(self.lines(report, "files"),
                         {"Restored website files into /var/www/quillmere/next.example/public.": "imported"})
        denied = self.host.run(login)
        self.assertNotEqual(denied.returncode, 0, denied.stdout)
        self.assertEqual(self.sh("ls -d /run/quillmere-dump-load-* 2>/dev/null || true"), "")
        # The next import's own site is served, and its tree is the site's.
        self.wait_for("next.example", "/", contains="next")
        self.assertEqual(self.sh("stat -c '%a %U %G' /var/www/quillmere/next.example/public"),
                         "2750 qm_next_example www-data\n")

    def test_9_b_a_failed_account_step_leaves_the_tree_private_and_says_so(self):
        self.ok("create_site", {"domain": "holder.example"})
        domain, public = "orphan.example", "/var/www/quillmere/orphan.example/public"
        archive = self.pack("orphan.tar.gz", domain, {"homedir/public_html/index.html": "orphan secret\n"})
        # The account named is another site's: the account step fails.
        _, report = self.import_(archivePath=archive, sshUser="holder.example")
        self.assertEqual(self.lines(report, "site-user"),
                         {"site user qm_holder_example already belongs to site holder.example": "failed"})
        self.assertEqual(self.lines(report, "files"), {
            f"Restored website files into {public}.": "imported",
            f"Website files in {public} were not handed over to the site user; they stay private to "
            "root.": "skipped"})
        self.assertEqual(self.lines(report, "webserver"),
                         {"Site account step failed; nginx virtual host was not changed.": "skipped"})
        self.assertClosedToOthers(public)
        self.assertEqual(self.sh(f"stat -c '%U' {public} {public}/index.html").split(), ["root", "root"])
        self.assertFalse(self.host.exists(f"/etc/nginx/conf.d/quillmere-{domain}.conf"))
        self.assertFalse(self.host.exists(f"{STAGING}/orphan.tar.gz"))

    # -- names of other sites ------------------------------------------------------

    def test_9_c_a_parent_domain_takes_only_mail_no_other_site_or_mailbox_holds(self):
        own, shop, news = "cpm-own.test", "shop.cpm-own.test", "news.cpm-own.test"
        self.ok("create_site", {"domain": shop})
        self.ok("mailbox_create", {"mailbox": f"info@{shop}", "password": "Shop-pass-1"})
        self.ok("mailbox_create", {"mailbox": f"desk@{news}", "password": "News-pass-1"})
        aliases_before = [line for line in self.read("/etc/quillmere/postfix-virtual-aliases").splitlines()
                          if shop in line or news in line]
        archive = self.pack("cpm-own.tar.gz", own, {
            f"homedir/mail/{own}/info/cur/1700000000.M1P1.own:2,S": "Subject: own-mail\n\nmine\n",
            f"homedir/mail/blog.{own}/editor/cur/1700000000.M2P1.blog:2,S": "Subject: blog-mail\n\nmine too\n",
            f"homedir/mail/{shop}/info/cur/1700000000.M3P1.planted:2,S": "Subject: planted-shop\n\nx\n",
            f"homedir/mail/{news}/desk/cur/1700000000.M4P1.planted:2,S": "Subject: planted-news\n\nx\n",
            f"va/{own}": f"sales@{own}: info@{own}\ninfo@{shop}: thief@outside.example\n"
                         f"desk@{news}: thief@outside.example\n",
        })
        _, report = self.import_(archivePath=archive)
        held_shop = f"host name {shop} already belongs to site {shop}"
        held_news = f"{news} already has mailboxes or aliases on this server"
        self.assertEqual(self.lines(report, "mail"), {
            f"Mailbox info@{shop} was not imported: {held_shop}": "skipped",
            f"Mailbox desk@{news} was not imported: {held_news}": "skipped",
            f"Alias info@{shop} was not applied: {held_shop}": "skipped",
            f"Alias desk@{news} was not applied: {held_news}": "skipped",
            "Copied 2 mailbox folders into /var/vmail and applied 1 aliases.": "imported",
        })
        # What the archive obtained of the other mail: nothing.
        for maildir in (f"/var/vmail/{shop}", f"/var/vmail/{news}"):
            self.assertEqual(self.sh(f"grep -rl planted {maildir} || true"), "", maildir)
        self.assertEqual([line for line in self.read("/etc/quillmere/postfix-virtual-aliases").splitlines()
                          if shop in line or news in line], aliases_before)
        self.host.run(["sendmail", "-f", "quillmere-delivery-check@localhost", f"info@{shop}"],
                      input="Subject: for-shop\n\nhello\n", check=True)
        wait_until(self, "delivery to the shop's own mailbox", lambda: self.host.run(
            ["grep", "-rlq", "for-shop", f"/var/vmail/{shop}/info/new"]).returncode == 0)

        # Control: the import's own domain, and a free name below it.
        self.assertEqual(report["mailboxes"], [f"editor@blog.{own}", f"info@{own}"])
        self.assertIn("own-mail", self.sh(f"cat /var/vmail/{own}/info/cur/*"))
        self.assertIn("blog-mail", self.sh(f"cat /var/vmail/blog.{own}/editor/cur/*"))
        self.assertIn(f"sales@{own} info@{own}", self.read("/etc/quillmere/postfix-virtual-aliases").splitlines())
        # Imported again, the free name it took stays its own.
        _, again = self.import_(archivePath=archive, domain=own)
        self.assertEqual(again["mailboxes"], [f"editor@blog.{own}", f"info@{own}"])

    def test_9_d_an_import_may_not_take_a_name_another_site_serves(self):
        brand, added = "brand.example", "shop.brand.example"
        self.ok("create_site", {"domain": brand})
        self.ok("add_domain", {"hostname": added, "domain": brand, "runtime": "static"})
        self.sh(f"printf 'brand page\\n' > /var/www/quillmere/{brand}/public/index.html")
        self.wait_for(added, "/", contains="brand page")
        named = self.pack("added-named.tar.gz", added, {"homedir/public_html/index.html": "taken over\n"})
        cases = [("named by the payload", named, {"domain": added}),
                 ("named by the archive", named, {}),
                 ("named by the payload, dry run", named, {"domain": added, "dryRun": True})]
        for title, archive, payload in cases:
            with self.subTest(title), self.unchanged(trees=("/etc/nginx", "/var/www/quillmere", "/var/vmail"),
                                                     allowed=(STAGING, "/var/lib/mysql", "/var/spool/postfix",
                                                              "/var/lib/postfix")):
                self.fails("cpanel_import", {"archivePath": archive, **payload},
                           f"host name {added} already belongs to site {brand}")
            self.assertFalse(self.host.exists(f"{STAGING}/added-named.tar.gz"))
        self.wait_for(added, "/", contains="brand page")
        # Control: the site's own name goes through the same check.
        _, report = self.import_(archivePath=named, domain=brand)
        self.assertEqual(self.lines(report, "webserver"), {"Created nginx virtual host for imported site.": "imported"})
        self.wait_for(brand, "/", contains="taken over")

    # -- cPanel's definers, WordPress without dumps ---------------------------------

    def test_9_e_a_dump_with_cpanels_definers_loads_whole_and_its_objects_work(self):
        dump = (
            "-- MariaDB dump 10.19  Distrib 10.11.6-MariaDB, for debian-linux-gnu (x86_64)\n"
            "-- Host: localhost    Database: defs_shop -- Joe's shop\n"
            "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n"
            "CREATE TABLE `items` (`id` int(11) NOT NULL, `name` varchar(60) DEFAULT NULL, PRIMARY KEY (`id`));\n"
            "INSERT INTO `items` VALUES (1,'it\\'s CREATE DEFINER=`joe`@`localhost` VIEW'),(2,'cake');\n"
            "DELIMITER ;;\n"
            "/*!50003 CREATE*/ /*!50017 DEFINER=`joe`@`localhost`*/ /*!50003 TRIGGER `items_upper` BEFORE INSERT "
            "ON `items` FOR EACH ROW SET NEW.name = UPPER(NEW.name) */;;\n"
            "DELIMITER ;\n"
            "/*!50001 CREATE ALGORITHM=UNDEFINED */\n"
            "/*!50013 DEFINER=`joe`@`localhost` SQL SECURITY DEFINER */\n"
            "/*!50001 VIEW `item_names` AS select `items`.`name` AS `name` from `items` */;\n"
            "DELIMITER ;;\n"
            "CREATE DEFINER=`joe`@`localhost` PROCEDURE `count_items`(OUT n INT)\n"
            "BEGIN\n  SELECT COUNT(*) INTO n FROM items;\nEND ;;\n"
            "CREATE DEFINER='joe'@'%' FUNCTION `double_it`(x INT) RETURNS int(11)\n    DETERMINISTIC\n"
            "RETURN x * 2 ;;\n"
            "CREATE DEFINER=joe@localhost PROCEDURE `last_step`() SELECT 1 ;;\n"
            "DELIMITER ;\n"
            "CREATE TABLE `after_objects` (`x` int(11));\n"
            "INSERT INTO `after_objects` VALUES (42);\n"
            "/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n")
        archive = self.pack("defs.tar.gz", "defs.example", {"mysql/defs_shop.sql": dump})
        _, report = self.import_(archivePath=archive)
        self.assertEqual(self.lines(report), {"Imported defs_shop from acct/mysql/defs_shop.sql.": "imported"})
        # Loaded to its end, the data row that merely holds the words unchanged.
        self.assertEqual(self.sh("mysql -N -e 'SELECT x FROM defs_shop.after_objects'"), "42\n")
        self.assertEqual(self.sh("mysql -N -e 'SELECT name FROM defs_shop.items WHERE id = 1'"),
                         "it's CREATE DEFINER=`joe`@`localhost` VIEW\n")
        # The objects work, defined by the load account.
        self.sh("mysql -e \"INSERT INTO defs_shop.items VALUES (3, 'pie')\"")
        self.assertEqual(self.sh("mysql -N -e 'SELECT name FROM defs_shop.item_names WHERE name = \"PIE\"'"),
                         "PIE\n")
        self.assertEqual(self.sh("mysql -N -e 'CALL defs_shop.count_items(@n); SELECT @n'"), "3\n")
        self.assertEqual(self.sh("mysql -N -e 'SELECT defs_shop.double_it(21)'"), "42\n")
        definers = self.sh("mysql -N -e \"SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA = "
                           "'defs_shop' UNION ALL SELECT DEFINER FROM information_schema.TRIGGERS WHERE "
                           "TRIGGER_SCHEMA = 'defs_shop' UNION ALL SELECT DEFINER FROM information_schema.ROUTINES "
                           "WHERE ROUTINE_SCHEMA = 'defs_shop'\"").split()
        self.assertEqual(len(definers), 5, definers)
        self.assertEqual({re.sub(r"[0-9a-f]{16}@", "*@", d) for d in definers}, {"qm__load_*@localhost"})

    def wordpress_archive(self, name, domain, db_name, user, password):
        config = (f"<?php\ndefine('DB_NAME', '{db_name}');\ndefine('DB_USER', '{user}');\n"
                  f"define('DB_PASSWORD', '{password}');\ndefine('DB_HOST', 'localhost');\n")
        return self.pack(name, domain, {"homedir/public_html/wp-config.php": config,
                                        "homedir/public_html/index.php": "<?php echo 'wp';\n"})

    def test_9_f_a_files_only_wordpress_gets_the_database_made_for_its_site(self):
        site, password = "wpfiles.example", "Wp-files-2"
        self.ok("create_database", {"databaseId": "wpfiles_db", "username": "wpfiles_user",
                                    "password": "Panel-pass-1", "domain": site})
        self.sh("mysql -e 'CREATE TABLE wpfiles_db.wp_posts (x INT); INSERT INTO wpfiles_db.wp_posts VALUES (5)'")
        archive = self.wordpress_archive("wpfiles.tar.gz", site, "wpfiles_db", "wpfiles_user", password)
        _, report = self.import_(archivePath=archive)
        self.assertEqual(self.lines(report, "wordpress"),
                         {"Created local database user and grants for wpfiles_db.": "imported"})
        login = self.host.run(["mysql", "-N", "-u", "wpfiles_user", "-e", "SELECT x FROM wpfiles_db.wp_posts"],
                              env={"MYSQL_PWD": password})
        self.assertEqual((login.returncode, login.stdout), (0, "5\n"), login.stderr)

        # Control: a database recorded for another site stays out of reach.
        self.victim()
        archive = self.wordpress_archive("wptaker.tar.gz", "wptaker.example", "victim_db", "victim_user", "taken")
        _, report = self.import_(archivePath=archive)
        self.assertEqual(self.lines(report, "wordpress"),
                         {"WordPress database victim_db was not part of this import.": "skipped"})
        self.assertVictimIntact()

    def test_9_z_without_a_client_the_wordpress_step_says_so(self):
        # Under either of its names.
        for name in ("mysql", "mariadb"):
            client = self.sh(f"command -v {name}").strip()
            self.sh(f"mv {client} {client}.aside")
            self.addCleanup(self.sh, f"mv {client}.aside {client}")
        archive = self.wordpress_archive("wpnoclient.tar.gz", "wpnoclient.example", "wpnoclient_db", "wpnc_user",
                                         "No-client-1")
        _, report = self.import_(archivePath=archive)
        self.assertEqual(self.lines(report, "wordpress"),
                         {"mysql client not installed; WordPress database user was not created.": "skipped"})


if __name__ == "__main__":
    unittest.main()
