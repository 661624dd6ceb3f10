"""file_write and file_delete on a live site: files land and are served,
nothing outside the public directory can be named or reached through links."""

import unittest

from sites_support import SENSITIVE, SiteHostCase, public_dir

DOMAIN = "files.example.com"
PUBLIC = public_dir(DOMAIN)


class SiteFiles(SiteHostCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        result = cls.host.capability("create_site", {"domain": DOMAIN, "runtime": "static"})
        assert result["exitCode"] == 0, result["stderr"]

    def write(self, path, content):
        return self.ok("file_write", {"domain": DOMAIN, "path": path, "content": content})

    def test_files_land_and_are_served(self):
        content = "body { color: #333; } /* é */\n"
        out = self.write("css/site.css", content)
        self.assertEqual(out, f"wrote {len(content.encode())} bytes to {PUBLIC}/css/site.css")
        self.assertEqual(self.read(f"{PUBLIC}/css/site.css"), content)
        self.assertEqual(self.sh(f"stat -c '%a %U' {PUBLIC}/css/site.css {PUBLIC}/css"),
                         "644 root\n755 root\n")
        status, _, body = self.get(DOMAIN, "/css/site.css")
        self.assertEqual((status, body.decode()), (200, content))

        self.assertEqual(self.write("/empty.txt", ""), f"wrote 0 bytes to {PUBLIC}/empty.txt")
        self.assertEqual(self.get(DOMAIN, "/empty.txt")[:3:2], (200, b""))

        # An existing file keeps owner and mode.
        self.sh(f"chown www-data {PUBLIC}/css/site.css && chmod 640 {PUBLIC}/css/site.css")
        self.write("css/site.css", "new")
        self.assertEqual(self.sh(f"stat -c '%a %U' {PUBLIC}/css/site.css"), "640 www-data\n")

        self.assertEqual(self.ok("file_delete", {"domain": DOMAIN, "path": "css/site.css"}),
                         f"deleted {PUBLIC}/css/site.css")
        self.assertFalse(self.host.exists(f"{PUBLIC}/css/site.css"))
        self.assertEqual(self.ok("file_delete", {"hostname": DOMAIN, "path": "css"}), f"deleted {PUBLIC}/css")

    def test_traversal_stays_inside_the_public_directory(self):
        # The hostile paths aim at /etc; only the public directory may change.
        with self.unchanged(paths=SENSITIVE + ("/etc/quillmere-new.conf",), trees=("/etc",), allowed=(PUBLIC,)):
            passwd = self.read("/etc/passwd")
            out = self.write("../../../etc/passwd", "not the system file")
            self.assertEqual(out, f"wrote 19 bytes to {PUBLIC}/etc/passwd")
            self.assertEqual(self.read("/etc/passwd"), passwd)
            self.assertEqual(self.read(f"{PUBLIC}/etc/passwd"), "not the system file")

            self.sh(f"ln -sfn /etc/hosts {PUBLIC}/hosts && ln -sfn /etc {PUBLIC}/conf && "
                    f"ln -sfn /nowhere {PUBLIC}/dangling && mkdir -p {PUBLIC}/inner && "
                    f"ln -sfn {PUBLIC}/inner {PUBLIC}/alias")
            hosts = self.read("/etc/hosts")
            for path in ("hosts", "conf/passwd", "conf/quillmere-new.conf", "dangling", "dangling/x"):
                with self.subTest(path=path):
                    self.fails("file_write", {"domain": DOMAIN, "path": path, "content": "x"},
                               "path traversal blocked")
            self.fails("file_delete", {"domain": DOMAIN, "path": "conf/hosts"}, "path traversal blocked")
            self.assertEqual(self.read("/etc/hosts"), hosts)
            self.assertFalse(self.host.exists("/etc/quillmere-new.conf"))

            # A link inside the public directory is followed.
            self.write("alias/page.html", "inner page")
            self.assertEqual(self.read(f"{PUBLIC}/inner/page.html"), "inner page")

            # Deleting a link removes the link only.
            self.ok("file_delete", {"domain": DOMAIN, "path": "hosts"})
            self.assertFalse(self.host.exists(f"{PUBLIC}/hosts"))
            self.assertEqual(self.read("/etc/hosts"), hosts)

    def test_errors(self):
        self.fails("file_write", {"domain": DOMAIN, "path": " ", "content": "x"}, "file path is required")
        self.fails("file_delete", {"domain": DOMAIN, "path": "/"}, "file path is required")
        self.sh(f"mkdir -p {PUBLIC}/full && touch {PUBLIC}/full/a")
        self.fails("file_delete", {"domain": DOMAIN, "path": "full"}, f"remove {PUBLIC}/full: directory not empty")
        self.assertTrue(self.host.exists(f"{PUBLIC}/full/a"))
        self.fails("file_delete", {"domain": DOMAIN, "path": "nope.txt"},
                   f"remove {PUBLIC}/nope.txt: no such file or directory")
        self.fails("file_write", {"domain": DOMAIN, "path": "full", "content": "x"},
                   f"open {PUBLIC}/full: is a directory")

    def test_size_limits(self):
        # The command's payload (64 KiB) is the tighter limit through the
        # agent; the 256 KiB edit limit itself is covered by the unit tests.
        big = "a" * 60000
        self.assertEqual(self.write("big.txt", big), f"wrote 60000 bytes to {PUBLIC}/big.txt")
        self.assertEqual(self.get(DOMAIN, "/big.txt")[2], big.encode())
        self.fails("file_write", {"domain": DOMAIN, "path": "huge.txt", "content": "a" * 262145},
                   "capability payload too large")
        self.assertFalse(self.host.exists(f"{PUBLIC}/huge.txt"))


if __name__ == "__main__":
    unittest.main()
