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
        elif kind == "hard":
            info.type, info.linkname = tarfile.LNKTYPE, value
            tar.addfile(info)
        elif kind == "fifo":
            info.type = tarfile.FIFOTYPE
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

    stamp = 1700000000

    def archive_name(self, domain=DOMAIN, scope="site"):
        """A name as run_backup gives its archives; restore takes no other."""
        Restore.stamp += 1
        return f"{scope}-{domain}-{Restore.stamp}.tar.gz"

    def archive(self, *specs, name=None):
        path = f"{BACKUPS}/{name or self.archive_name()}"
        self.host.run(["mkdir", "-p", BACKUPS], check=True)
        self.host.run(["python3", "-c", MAKE_ARCHIVE, path, *specs], check=True)
        return path

    def restore_site_backup(self, archive):
        """Restores run_backup's archive; the jail's device nodes in it are named as skipped."""
        out = self.ok("restore_backup", {"domain": DOMAIN, "archivePath": archive})
        devices = self.sh(f"find {ROOT}/dev -maxdepth 1 -type c -printf '{DOMAIN}/dev/%f (character device)\\n'")
        head = f"restored {DOMAIN} from {archive}"
        skipped = sorted(devices.split("\n")[:-1])
        if not skipped:
            self.assertEqual(out, head)
            return
        prefix = f"{head}; skipped {len(skipped)} entries: "
        self.assertTrue(out.startswith(prefix), out)
        self.assertEqual(sorted(out[len(prefix):].split(", ")), skipped)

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

        self.restore_site_backup(archive)
        # The archive holds the site root itself, so it comes back one level down.
        nested = f"{ROOT}/{DOMAIN}/public/owned.html"
        self.assertEqual(self.read(nested), "owned page")
        self.assertEqual(self.sh(f"stat -c '%a %U %G' {nested}"), "640 www-data www-data\n")
        self.assertEqual(self.sh(f"stat -c '%a %U' {ROOT}/{DOMAIN}"),
                         self.sh(f"stat -c '%a %U' {ROOT}"))

    def test_restored_public_directory_is_served(self):
        # public/new is not listed: it is made as the tree around it is, so nginx reads it.
        archive = self.archive("dir:public:", "file:public/restored.html:from the archive",
                               "file:public/new/page.html:in a folder not listed")
        self.assertNotIn(b"from the archive", self.get(DOMAIN, "/restored.html")[2])
        self.ok("restore_backup", {"domain": DOMAIN, "archivePath": archive})
        self.wait_for(DOMAIN, "/restored.html", contains="from the archive")
        self.wait_for(DOMAIN, "/new/page.html", contains="in a folder not listed")
        self.assertEqual(self.sh(f"stat -c '%a %U %G' {PUBLIC}/new"), self.sh(f"stat -c '%a %U %G' {PUBLIC}"))

    def test_links_come_back_as_links(self):
        whole = f"{PUBLIC}/whole"
        user = self.sh(f"stat -c %U {PUBLIC}").strip()
        self.sh(f"mkdir -p {whole} && printf 'whole page' > {whole}/page.html && cd {whole} "
                f"&& ln -sfn page.html rel-link.html && ln -sfn {whole}/page.html abs-link.html "
                f"&& ln -f page.html hard.html && chown -hR {user} {whole}")
        # run_backup's archive comes back one level down, links as links.
        out = self.ok("run_backup", {"domain": DOMAIN})
        archive = re.match(r"created site backup archive (\S+) ", out).group(1)
        self.restore_site_backup(archive)
        nested = f"{ROOT}/{DOMAIN}/public/whole"
        self.assertEqual(self.sh(f"readlink {nested}/rel-link.html {nested}/abs-link.html"),
                         f"page.html\n{whole}/page.html\n")
        self.assertEqual(self.sh(f"stat -c '%i %h %U' {nested}/hard.html"),
                         self.sh(f"stat -c '%i %h %U' {nested}/page.html"))
        self.assertEqual(self.sh(f"stat -c '%h %U' {nested}/page.html"), f"2 {user}\n")
        self.assertEqual(self.sh(f"stat -c %U {nested}/rel-link.html"), f"{user}\n")

        # The same tree archived as the public directory, removed, restored and served.
        archive = f"{BACKUPS}/{self.archive_name()}"
        self.sh(f"tar -czf {archive} -C {ROOT} public/whole && rm -rf {whole}")
        self.ok("restore_backup", {"domain": DOMAIN, "archivePath": archive})
        for page in ("page.html", "rel-link.html", "abs-link.html", "hard.html"):
            with self.subTest(page=page):
                self.wait_for(DOMAIN, f"/whole/{page}", contains="whole page")
        self.assertEqual(self.sh(f"readlink {whole}/rel-link.html"), "page.html\n")

        # What the restore cannot make is named.
        fifo = self.archive("file:public/kept.txt:kept", "fifo:public/pipe:")
        self.assertEqual(self.ok("restore_backup", {"domain": DOMAIN, "archivePath": fifo}),
                         f"restored {DOMAIN} from {fifo}; skipped 1 entries: public/pipe (FIFO)")
        self.assertFalse(self.host.exists(f"{PUBLIC}/pipe"))

    def test_hostile_archives_and_planted_links_stay_inside_the_site(self):
        climbing = self.archive("file:public/ok.txt:fine", "file:../../escaped.txt:x")
        absolute = self.archive("file:/etc/restored-abs.txt:abs")
        linked = self.archive("link:public/etc-link:/etc", "file:public/plain.txt:plain")
        # A link, then entries through it: the link comes last and goes nowhere.
        through = self.archive("link:public/through:/etc", "file:public/through/passwd:overwritten",
                               "hard:public/hard-passwd:/etc/passwd", "hard:public/hard-up:../../../etc/passwd")
        planted = self.archive("file:public/inner/passwd:overwritten")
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
            self.assertEqual(self.sh(f"readlink {PUBLIC}/etc-link"), "/etc\n")

            self.assertEqual(
                self.ok("restore_backup", {"domain": DOMAIN, "archivePath": through}),
                f"restored {DOMAIN} from {through}; skipped 3 entries: "
                "public/hard-passwd (hard link to /etc/passwd, which this archive did not restore), "
                "public/hard-up (hard link to a name outside the target), "
                "public/through (symbolic link where a directory is)")
            self.assertEqual(self.read(f"{PUBLIC}/through/passwd"), "overwritten")
            self.assertFalse(self.host.exists(f"{PUBLIC}/hard-passwd"))

            error = self.fails("restore_backup", {"domain": DOMAIN, "archivePath": planted})
            self.assertIn("symbolic link", error)

    def test_refusals(self):
        empty = f"{BACKUPS}/{self.archive_name()}"
        text = f"{BACKUPS}/{self.archive_name()}"
        plain = f"{BACKUPS}/{self.archive_name()}"
        self.sh(f"mkdir -p {BACKUPS} && tar -czf {empty} -T /dev/null && printf 'not gzip' > {text} "
                f"&& printf 'plain' > /tmp/plain.txt && tar -cf {plain} -C /tmp plain.txt")
        good = self.archive("file:public/a.txt:a")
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
            # Checked as one text, opened as another: refused.
            ({"archivePath": good + "\0/../../../../etc/shadow"}, "restore archive path must not hold a NUL byte",
             "restore archive path must not hold a NUL byte"),
        ]
        for payload, restore_error, readiness_error in cases:
            with self.subTest(payload=payload):
                self.fails("restore_backup", {"domain": DOMAIN, **payload}, restore_error)
                self.fails("restore_readiness", {"domain": DOMAIN, **payload}, readiness_error)

        failed = "restore readiness verification failed: "
        self.fails("restore_readiness", {"domain": DOMAIN, "archivePath": empty}, failed + "archive contains no entries")
        self.fails("restore_readiness", {"domain": DOMAIN, "archivePath": f"{BACKUPS}/missing.tar.gz"},
                   prefix=failed + "archive is not readable: ")
        self.fails("restore_readiness", {"domain": DOMAIN, "archivePath": BACKUPS + "/"},
                   "restore readiness verification requires an archive under /var/backups/quillmere")
        # Neither a text nor a plain tar under a gzip name passes, as tar -z would not.
        for archive in (text, plain):
            with self.subTest(archive=archive):
                self.fails("restore_readiness", {"domain": DOMAIN, "archivePath": archive},
                           f"{failed}tar metadata could not be read: {archive}: not in gzip format")
                self.fails("restore_backup", {"domain": DOMAIN, "archivePath": archive},
                           f"restore failed: {archive}: not in gzip format")
        self.assertFalse(self.host.exists(f"{ROOT}/plain.txt"))

    def test_only_archives_of_this_site(self):
        other = "other-restore.example.com"
        self.ok("create_site", {"domain": other, "runtime": "static"})
        self.sh(f"printf 'other secret' > /var/www/quillmere/{other}/public/secret.txt")
        out = self.ok("run_backup", {"domain": other})
        other_archive = re.match(r"created site backup archive (\S+) ", out).group(1)
        upload = self.archive("file:public/upload.txt:cpanel", name="cpanel-backup-tenant.tar.gz")
        server_of_other = self.archive("file:public/s.txt:server", name=self.archive_name(other, "server"))
        good_name = self.archive_name()
        trailing = f"{BACKUPS}/{good_name} "
        cases = [(other_archive, other_archive), (upload, upload), (server_of_other, server_of_other),
                 (trailing, trailing)]
        with self.unchanged(paths=(), trees=(ROOT,)):
            for sent, shown in cases:
                with self.subTest(archive=sent):
                    self.fails("restore_backup", {"domain": DOMAIN, "archivePath": sent},
                               f"restore archive {shown} is not a backup of {DOMAIN}")
        # Its own archives, by a path that cleans to one, and server archives
        # of the whole web tree restore.
        self.archive("file:public/own.txt:own", name=good_name)
        self.ok("restore_backup", {"domain": DOMAIN, "archivePath": f"{BACKUPS}/account-backups/../{good_name}"})
        self.assertEqual(self.read(f"{PUBLIC}/own.txt"), "own")
        for scope in ("server", "agency-server"):
            with self.subTest(scope=scope):
                whole = self.archive(f"file:public/{scope}.txt:{scope}", name=self.archive_name(scope, scope))
                self.ok("restore_backup", {"domain": DOMAIN, "archivePath": whole})
                self.assertEqual(self.read(f"{PUBLIC}/{scope}.txt"), scope)


if __name__ == "__main__":
    unittest.main()
