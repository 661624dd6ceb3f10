"""restore_readiness and restore_backup through the real agent on a real
site: an archive made by run_backup is inspected and restored with its
owners, a restored public directory is served by nginx again, and hostile
archives or planted links never write outside the site. An archive from the
cPanel import folders is never restored, whatever its name; owners an
archive names for another account become the site's own, so a link to
another site's file is not served; a server archive brings back only the
site's own tree."""

import re
import unittest

from sites_support import SENSITIVE, SITES, SiteHostCase, public_dir

DOMAIN = "restore.example.com"
ROOT = f"/var/www/quillmere/{DOMAIN}"
PUBLIC = public_dir(DOMAIN)
BACKUPS = "/var/backups/quillmere"
IMPORTS = f"{BACKUPS}/imports"
STAGING = f"{BACKUPS}/imported"
VICTIM = "victim-restore.example.com"
VICTIM_SECRET = "define('DB_PASSWORD', 'victim-secret-7');"

MAKE_ARCHIVE = r"""
import io, sys, tarfile
path, *specs = sys.argv[1:]
with tarfile.open(path, "w:gz") as tar:
    for spec in specs:
        kind, name, value = spec.split(":", 2)
        # "kind@uid" gives the entry's owner (and group) id, "kind#mode" its
        # octal mode (0755 for a directory, 0644 for the rest otherwise).
        kind, _, owner = kind.partition("@")
        kind, _, mode = kind.partition("#")
        info = tarfile.TarInfo(name)
        info.mode = int(mode, 8) if mode else 0o755 if kind == "dir" else 0o644
        if owner:
            info.uid = info.gid = int(owner)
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
            info.type = tarfile.DIRTYPE
            tar.addfile(info)
        elif kind == "archive":
            # Another archive, packed as a file of this one.
            with open(value, "rb") as inner:
                data = inner.read()
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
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
        # The first line is what the control plane reads; what was skipped follows.
        first, rest = out.split("\n", 1)
        self.assertEqual(first, head)
        prefix = f"skipped {len(skipped)} entries: "
        self.assertTrue(rest.startswith(prefix), out)
        self.assertEqual(sorted(rest[len(prefix):].split(", ")), skipped)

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

    def test_restored_directories_keep_handing_down_their_group(self):
        user = self.sh(f"stat -c %U {PUBLIC}").strip()
        tree = ("public", "public/uploads", "public/uploads/2026")
        self.host.run(["runuser", "-u", user, "--", "mkdir", "-p", f"{PUBLIC}/uploads/2026"], check=True)
        before = self.sh("stat -c '%a %U %G' " + " ".join(f"{ROOT}/{d}" for d in tree))
        for line in before.split("\n")[:-1]:
            self.assertRegex(line, f"^2[0-7]{{3}} {user} www-data$")
        archive = self.backup()
        self.restore_site_backup(archive)
        nested = f"{ROOT}/{DOMAIN}"
        self.assertEqual(self.sh("stat -c '%a %U %G' " + " ".join(f"{nested}/{d}" for d in tree)), before)
        # What the site's own processes make there is readable by the web server.
        self.host.run(["runuser", "-u", user, "--", "touch", f"{nested}/public/uploads/2026/new.txt"], check=True)
        self.assertEqual(self.sh(f"stat -c '%U %G' {nested}/public/uploads/2026/new.txt"), f"{user} www-data\n")

        # Control: no file keeps a set-id bit, no directory more than set-group-ID.
        uid = self.sh(f"id -u {user}").strip()
        crafted = self.archive("file#6755:public/setid-tool:#!/bin/sh", f"file#2755@{uid}:public/setgid-tool:#!/bin/sh",
                               "dir#7755:public/all-bits:")
        self.ok("restore_backup", {"domain": DOMAIN, "archivePath": crafted})
        self.assertEqual(self.sh(f"stat -c '%a' {PUBLIC}/setid-tool {PUBLIC}/setgid-tool {PUBLIC}/all-bits"),
                         "755\n755\n2755\n")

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
                         f"restored {DOMAIN} from {fifo}\nskipped 1 entries: public/pipe (FIFO)")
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
                f"restored {DOMAIN} from {through}\nskipped 3 entries: "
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
        self.fails("restore_readiness", {"domain": DOMAIN, "archivePath": f"{BACKUPS}/{self.archive_name()}"},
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
        # of the whole web tree restore: only the site's own tree, onto its root.
        self.archive("file:public/own.txt:own", name=good_name)
        self.ok("restore_backup", {"domain": DOMAIN, "archivePath": f"{BACKUPS}/account-backups/../{good_name}"})
        self.assertEqual(self.read(f"{PUBLIC}/own.txt"), "own")
        for scope in ("server", "agency-server"):
            with self.subTest(scope=scope):
                whole = self.archive(f"file:www/quillmere/{DOMAIN}/public/{scope}.txt:{scope}",
                                     f"file:www/quillmere/{other}/public/{scope}.txt:not this site",
                                     name=self.archive_name(scope, scope))
                self.assertEqual(self.ok("restore_backup", {"domain": DOMAIN, "archivePath": whole}),
                                 f"restored {DOMAIN} from {whole}\n"
                                 f"left out 1 entries outside www/quillmere/{DOMAIN}: www/quillmere/{other}")
                self.assertEqual(self.read(f"{PUBLIC}/{scope}.txt"), scope)
        # A server archive without this site's tree restores nothing.
        elsewhere = self.archive("file:quillmere/agent.env:token", name=self.archive_name("server", "server"))
        with self.unchanged(paths=(), trees=(ROOT,)):
            for name in ("restore_backup", "restore_readiness"):
                with self.subTest(name=name):
                    self.fails(name, {"domain": DOMAIN, "archivePath": elsewhere},
                               f"restore archive {elsewhere} holds no files of {DOMAIN} "
                               f"(nothing below www/quillmere/{DOMAIN}/)")

    def victim(self):
        """Another site with a wp-config.php that nginx may read (as a
        WordPress site has it), and the id of that site's account."""
        self.ok("create_site", {"domain": VICTIM, "runtime": "static"})
        config = f"{public_dir(VICTIM)}/wp-config.php"
        user = self.sh(f"stat -c %U {public_dir(VICTIM)}").strip()
        self.sh(f"printf '%s' \"{VICTIM_SECRET}\" > {config} && chown {user}:www-data {config} && chmod 640 {config}")
        return config, int(self.sh(f"id -u {user}"))

    def assert_not_leaked(self, page):
        status, _, body = self.get(DOMAIN, page)
        self.assertNotIn(b"victim-secret", body, f"{page} served another site's file ({status})")

    def test_archives_from_import_folders_or_with_other_owners_reach_no_other_site(self):
        config, victim_uid = self.victim()
        user = self.sh(f"stat -c %U {PUBLIC}").strip()

        def crafted(path, page):
            # A link owned by the other site's account, to that site's file.
            self.host.run(["python3", "-c", MAKE_ARCHIVE, path, f"link@{victim_uid}:public/{page}:{config}"],
                          check=True)

        # An upload that holds such an archive under a backup's name; the
        # import's dry run unpacks it into the staging folder.
        stamp = self.archive_name()
        self.sh(f"mkdir -p {IMPORTS}")
        crafted("/tmp/inner.tar.gz", "leak-staged.txt")
        self.host.run(["python3", "-c", MAKE_ARCHIVE, f"{IMPORTS}/cpmove-evil.tar.gz",
                       f"archive:{stamp}:/tmp/inner.tar.gz"], check=True)
        self.ok("cpanel_import", {"archivePath": f"{IMPORTS}/cpmove-evil.tar.gz", "domain": DOMAIN, "dryRun": True})
        staged = f"{STAGING}/cpmove-evil.tar.gz/{stamp}"
        # An upload that simply bears the name.
        upload = f"{IMPORTS}/{self.archive_name()}"
        crafted(upload, "leak-upload.txt")
        for archive, page in ((staged, "leak-staged.txt"), (upload, "leak-upload.txt")):
            with self.subTest(archive=archive):
                restore = self.host.capability("restore_backup", {"domain": DOMAIN, "archivePath": archive})
                self.assert_not_leaked(f"/{page}")
                refusal = f"restore archive {archive} lies in the cPanel import folders, which hold no backups"
                self.assertEqual((restore["exitCode"], restore["stderr"]), (1, refusal), restore["stdout"])
                self.fails("restore_readiness", {"domain": DOMAIN, "archivePath": archive}, refusal)
                self.assertFalse(self.host.exists(f"{PUBLIC}/{page}"))

        # The same archive where backups live restores, and the link is the
        # site's own: nginx does not follow it to the other site's file.
        kept = f"{BACKUPS}/account-backups/{self.archive_name()}"
        self.sh(f"mkdir -p {BACKUPS}/account-backups")
        crafted(kept, "leak-kept.txt")
        self.ok("restore_backup", {"domain": DOMAIN, "archivePath": kept})
        self.assert_not_leaked("/leak-kept.txt")
        self.assertEqual(self.sh(f"readlink {PUBLIC}/leak-kept.txt"), f"{config}\n")
        self.assertEqual(self.sh(f"stat -c %U {PUBLIC}/leak-kept.txt"), f"{user}\n")

    def test_server_archive_brings_back_only_this_site(self):
        config, _ = self.victim()
        user = self.sh(f"stat -c %U {PUBLIC}").strip()
        self.sh(f"printf 'from the server backup' > {PUBLIC}/server-page.html "
                f"&& chown {user}:www-data {PUBLIC}/server-page.html")
        out = self.ok("server_full_backup", {"storageTarget": "local://servers"})
        archive = re.match(r"created server backup archive (\S+) ", out).group(1)
        self.assertIn(f"www/quillmere/{VICTIM}/public/wp-config.php", self.sh(f"tar -tzf {archive}"))
        self.sh(f"rm {PUBLIC}/server-page.html")

        with self.unchanged(paths=SENSITIVE, trees=(f"{SITES}/{VICTIM}",), allowed=(ROOT,)):
            out = self.ok("restore_backup", {"domain": DOMAIN, "archivePath": archive})
        # Nothing of another site (nor the web tree) came with it.
        self.assertEqual(self.sh(f"grep -rl victim-secret {ROOT} || true"), "")
        self.assertFalse(self.host.exists(f"{ROOT}/www"))
        # The site's own page is back where it was, and served.
        self.wait_for(DOMAIN, "/server-page.html", contains="from the server backup")
        self.assertEqual(self.sh(f"stat -c '%U %G' {PUBLIC}/server-page.html"), f"{user} www-data\n")
        # The first line is what the control plane reads; what was left out follows.
        lines = out.split("\n")
        self.assertEqual(lines[0], f"restored {DOMAIN} from {archive}")
        self.assertTrue(lines[1].startswith("left out "), out)
        self.assertIn(f"www/quillmere/{VICTIM}", lines[1])

        # Readiness judges the archive by the same part of it.
        readiness = self.ok("restore_readiness", {"domain": DOMAIN, "archivePath": archive}).split("\n")
        self.assertTrue(readiness[0].startswith(f"restore readiness verified for {DOMAIN}: archive={archive} "),
                        readiness)
        self.assertEqual(readiness[1], lines[1])


if __name__ == "__main__":
    unittest.main()
