"""restore_readiness and restore_backup through the real agent on a real
site: an archive made by run_backup is inspected and restored with its
owners, a restored public directory is served by nginx again, and hostile
archives or planted links never write outside the site."""

import re
import unittest

from sites_support import SENSITIVE, SiteHostCase, public_dir

DOMAIN = "restore.example.com"
ROOT = f"/var/www/quillmere/{DOMAIN}"
PUBLIC = public_dir(DOMAIN)
BACKUPS = "/var/backups/quillmere"

MAKE_ARCHIVE = r"""
import io, sys, tarfile
path, *specs = sys.argv[1:]
with tarfile.open(path, "w:gz") as tar:
    for spec in specs:
        kind, name, value = spec.split(":", 2)
        info = tarfile.TarInfo(name)
        if kind == "file":
            info.size = len(value)
            tar.addfile(info, io.BytesIO(value.encode()))
        elif kind == "link":
            info.type, info.linkname = tarfile.SYMTYPE, value
            tar.addfile(info)
        elif kind == "dir":
            info.type, info.mode = tarfile.DIRTYPE, 0o755
            tar.addfile(info)
"""


class Restore(SiteHostCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        result = cls.host.capability("create_site", {"domain": DOMAIN, "runtime": "static"})
        assert result["exitCode"] == 0, result["stderr"]

    def archive(self, name, *specs):
        path = f"{BACKUPS}/{name}"
        self.host.run(["mkdir", "-p", BACKUPS], check=True)
        self.host.run(["python3", "-c", MAKE_ARCHIVE, path, *specs], check=True)
        return path

    def backup(self):
        out = self.ok("run_backup", {"domain": DOMAIN})
        match = re.match(r"created site backup archive (\S+) ", out)
        self.assertIsNotNone(match, out)
        return match.group(1)

    def test_backup_inspected_and_restored_one_level_down(self):
        self.sh(f"printf 'owned page' > {PUBLIC}/owned.html && chown www-data:www-data {PUBLIC}/owned.html "
                f"&& chmod 640 {PUBLIC}/owned.html")
        archive = self.backup()
        size = int(self.sh(f"stat -c %s {archive}"))
        entries = len(self.sh(f"tar -tzf {archive}").split())
        self.assertEqual(self.ok("restore_readiness", {"domain": DOMAIN, "archivePath": f" {archive} "}),
                         f"restore readiness verified for {DOMAIN}: archive={archive} size={size} bytes "
                         f"entries={entries} components=site files; no live files were changed")

        self.assertEqual(self.ok("restore_backup", {"hostname": DOMAIN.upper(), "archivePath": archive}),
                         f"restored {DOMAIN} from {archive}")
        # The archive holds the site root itself, so it comes back one level down.
        nested = f"{ROOT}/{DOMAIN}/public/owned.html"
        self.assertEqual(self.read(nested), "owned page")
        self.assertEqual(self.sh(f"stat -c '%a %U %G' {nested}"), "640 www-data www-data\n")
        self.assertEqual(self.sh(f"stat -c '%a %U' {ROOT}/{DOMAIN}"),
                         self.sh(f"stat -c '%a %U' {ROOT}"))

    def test_restored_public_directory_is_served(self):
        archive = self.archive("public-only.tar.gz", "dir:public:", "file:public/restored.html:from the archive")
        self.assertNotIn(b"from the archive", self.get(DOMAIN, "/restored.html")[2])
        self.ok("restore_backup", {"domain": DOMAIN, "archivePath": archive})
        self.wait_for(DOMAIN, "/restored.html", contains="from the archive")

    def test_hostile_archives_and_planted_links_stay_inside_the_site(self):
        climbing = self.archive("climb.tar.gz", "file:public/ok.txt:fine", "file:../../escaped.txt:x")
        absolute = self.archive("absolute.tar.gz", "file:/etc/restored-abs.txt:abs")
        linked = self.archive("linked.tar.gz", "link:public/etc-link:/etc", "file:public/plain.txt:plain")
        planted = self.archive("planted.tar.gz", "file:public/inner/passwd:overwritten")
        # The site user can write its public directory, so it can plant a link there.
        self.sh(f"ln -sfn /etc {PUBLIC}/inner")
        with self.unchanged(paths=SENSITIVE, trees=("/etc", "/var/www/quillmere-acme"), allowed=(ROOT,)):
            self.fails("restore_backup", {"domain": DOMAIN, "archivePath": climbing},
                       "restore failed: blocked unsafe archive path: ../../escaped.txt")
            self.assertFalse(self.host.exists("/var/www/escaped.txt"))

            self.ok("restore_backup", {"domain": DOMAIN, "archivePath": absolute})
            self.assertEqual(self.read(f"{ROOT}/etc/restored-abs.txt"), "abs")

            self.ok("restore_backup", {"domain": DOMAIN, "archivePath": linked})
            self.assertEqual(self.read(f"{PUBLIC}/plain.txt"), "plain")
            self.assertFalse(self.host.exists(f"{PUBLIC}/etc-link"))

            error = self.fails("restore_backup", {"domain": DOMAIN, "archivePath": planted})
            self.assertIn("symbolic link", error)

    def test_refusals(self):
        empty = f"{BACKUPS}/empty.tar.gz"
        self.sh(f"mkdir -p {BACKUPS} && tar -czf {empty} -T /dev/null && printf 'not gzip' > {BACKUPS}/text.tar.gz")
        good = self.archive("good.tar.gz", "file:public/a.txt:a")
        for name in ("restore_backup", "restore_readiness"):
            with self.subTest(name=name):
                self.fails(name, {"archivePath": good}, "domain is required")
                self.fails(name, {"domain": "bad_domain", "archivePath": good}, "invalid domain: bad_domain")
        cases = [
            ({"archivePath": ""}, "archivePath is required for restore",
             "archivePath is required for restore readiness verification"),
            ({"archivePath": f"{BACKUPS}/../../etc/shadow"}, "restore archive must live under /var/backups/quillmere",
             "restore readiness verification requires an archive under /var/backups/quillmere"),
            ({"archivePath": "/var/backups/quillmere-old/x.tar.gz"},
             "restore archive must live under /var/backups/quillmere",
             "restore readiness verification requires an archive under /var/backups/quillmere"),
            ({"archivePath": BACKUPS}, "restore archive must live under /var/backups/quillmere",
             "restore readiness verification requires an archive under /var/backups/quillmere"),
        ]
        for payload, restore_error, readiness_error in cases:
            with self.subTest(payload=payload):
                self.fails("restore_backup", {"domain": DOMAIN, **payload}, restore_error)
                self.fails("restore_readiness", {"domain": DOMAIN, **payload}, readiness_error)

        failed = "restore readiness verification failed: "
        self.fails("restore_readiness", {"domain": DOMAIN, "archivePath": empty}, failed + "archive contains no entries")
        self.fails("restore_readiness", {"domain": DOMAIN, "archivePath": f"{BACKUPS}/text.tar.gz"},
                   prefix=failed + "tar metadata could not be read: ")
        self.fails("restore_readiness", {"domain": DOMAIN, "archivePath": f"{BACKUPS}/missing.tar.gz"},
                   prefix=failed + "archive is not readable: ")
        self.fails("restore_readiness", {"domain": DOMAIN, "archivePath": BACKUPS + "/"},
                   "restore readiness verification requires an archive under /var/backups/quillmere")
        # The restore takes the path exactly as sent: a trailing space names no file.
        self.fails("restore_backup", {"domain": DOMAIN, "archivePath": good + " "}, prefix="restore failed: ")
        self.fails("restore_backup", {"domain": DOMAIN, "archivePath": f"{BACKUPS}/text.tar.gz"},
                   prefix="restore failed: ")


if __name__ == "__main__":
    unittest.main()
