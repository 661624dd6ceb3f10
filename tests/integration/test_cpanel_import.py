"""cpanel_import through the real agent with a realistic cPanel account
backup built by the test: a dry run reports and changes nothing; a real
import on MariaDB, Postfix, Dovecot, nginx and PHP-FPM copies the site, loads
the dumps, creates the WordPress database user from wp-config.php, stages
the zones, and brings the mailboxes and aliases of the imported domain into
service; hostile archives are refused without writing outside staging."""

import json
import unittest

from sites_support import SiteHostCase
from testhost import wait_until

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
        account = f"{STAGING}/cpmove-joe.tar.gz/cpmove-joe"
        self.assertEqual(list(report), ["archive", "extractedTo", "accountRoot", "domain", "dryRun", "filesRoot",
                                        "databases", "dnsRecords", "mailboxes", "aliases", "components", "nextSteps"])
        self.assertEqual((report["accountRoot"], report["domain"], report["dryRun"], report["filesRoot"]),
                         (account, DOMAIN, True, f"{account}/homedir/public_html"))
        # Walk order is byte order: "Joe-Shop.sql", "joe_shop.SQL", "joe_wp.sql".
        self.assertEqual(report["databases"], ["joe_shop", "joe_shop", "joe_wp"])
        self.assertEqual(report["dnsRecords"], 3)
        self.assertEqual(report["mailboxes"], ["editor@blog.cakes.example", "info@cakes.example"])
        self.assertEqual(report["aliases"], ["sales@cakes.example -> info@cakes.example, editor@blog.cakes.example"])
        self.assertIn('"sales@cakes.example -\\u003e info@cakes.example, editor@blog.cakes.example"', out)
        self.assertEqual(self.components(report), [("files", "ready")] + [("database", "ready")] * 3 +
                         [("dns", "ready"), ("mail", "ready"), ("webserver", "ready")])
        sizes = self.sh(f"find {account}/homedir/public_html -type f -printf '%s\\n'").split()
        self.assertEqual(report["components"][0]["detail"],
                         f"Found {len(sizes)} files ({sum(map(int, sizes))} B) ready for /var/www/quillmere/{DOMAIN}.")
        self.assertEqual(report["components"][4]["detail"], "Found 3 DNS records across 1 zone files.")
        self.assertEqual(report["components"][5]["detail"], "Found 2 mailbox folders and 1 aliases/forwarders.")
        self.assertEqual(len(report["nextSteps"]), 3)

    def test_2_real_import_brings_everything_into_service(self):
        _, report = self.import_()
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
        self.assertIn("sales@cakes.example info@cakes.example, editor@blog.cakes.example", aliases)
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
        with self.unchanged(trees=("/etc", "/var/www", "/var/vmail"), allowed=(STAGING,)):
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

    def test_4_target_domain_from_the_payload(self):
        _, report = self.import_(dryRun=True, domain=" Shop.Example.ORG ")
        self.assertEqual(report["domain"], "shop.example.org")
        # Mail of the archive's own domain is not the target's.
        self.assertNotIn("mailboxes", report)


if __name__ == "__main__":
    unittest.main()
