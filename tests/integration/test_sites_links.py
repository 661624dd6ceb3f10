"""Symbolic links below a site's document root, served by real nginx: a tenant's
link to another site's files or to system files is not followed, links to the
tenant's own files are, and a document root reached through the root-owned
link to the live release serves."""

import unittest

from sites_support import SITES, SiteHostCase, nginx_file, public_dir

WORDPRESS = "wordpress.example.net"  # the tenant whose secrets are at stake
TENANT = "tenant.example.net"  # the tenant who places links
SECRET = "define('DB_PASSWORD', 'a-very-secret-password');"


def site_user(domain):
    return "qm_" + domain.replace(".", "_")


class TenantLinks(SiteHostCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for domain, runtime in ((WORDPRESS, "nginx-php-fpm"), (TENANT, "static")):
            result = cls.host.capability("create_site", {"domain": domain, "runtime": runtime})
            assert result["exitCode"] == 0, result["stderr"]

    def own(self, domain, path):
        """Hands path (a link itself, not its target) to the site's user, as an
        upload over SFTP would leave it."""
        self.sh(f"chown -h {site_user(domain)}:www-data {path}")

    def link(self, domain, target, name):
        path = f"{public_dir(domain)}/{name}"
        self.sh(f"ln -sfn {target} {path}")
        self.own(domain, path)

    def missing_like(self, path):
        """What the tenant's site answers for a path of the same shape (a .php
        name ends in PHP's location on PHP sites) where nothing is."""
        return self.get(TENANT, "/not-there" + path)

    def test_links_to_other_tenants_and_system_files_are_not_followed(self):
        config = f"{public_dir(WORDPRESS)}/wp-config.php"
        self.host.write_file(config, f"<?php\n{SECRET}\n")
        self.sh(f"chmod 640 {config}")
        self.own(WORDPRESS, config)

        own_page = f"{public_dir(TENANT)}/own.html"
        self.host.write_file(own_page, "tenant's own page\n")
        self.sh(f"chmod 640 {own_page}")
        self.own(TENANT, own_page)
        self.link(TENANT, own_page, "alias.html")
        self.link(TENANT, "own.html", "relative.html")
        self.link(TENANT, config, "wp-config.php")
        self.link(TENANT, config, "config.txt")
        self.link(TENANT, "/etc/passwd", "passwd")
        self.link(TENANT, public_dir(WORDPRESS), "neighbour")

        for runtime in ("static", "nginx-php-fpm"):
            self.ok("site_runtime", {"domain": TENANT, "runtime": runtime})
            for path in ("/own.html", "/alias.html", "/relative.html"):
                with self.subTest(runtime=runtime, path=path):
                    status, _, body = self.get(TENANT, path)
                    self.assertEqual((status, body), (200, b"tenant's own page\n"))
            for path in ("/wp-config.php", "/config.txt", "/passwd", "/neighbour/wp-config.php"):
                with self.subTest(runtime=runtime, path=path):
                    status, _, body = self.get(TENANT, path)
                    self.assertNotIn(b"a-very-secret-password", body)
                    self.assertNotIn(b"root:x:0:0", body)
                    # Answered as if nothing were there: the site's fallback
                    # page, or 404 where there is none.
                    self.assertEqual((status, body), self.missing_like(path)[::2])

        # nginx can read the file itself: only the links to it are refused.
        self.ok("site_runtime", {"domain": WORDPRESS, "runtime": "static"})
        status, _, body = self.get(WORDPRESS, "/wp-config.php")
        self.assertEqual(status, 200)
        self.assertIn(SECRET.encode(), body)


class ReleaseLink(SiteHostCase):
    """The document root of a deployed site runs through .quillmere/current, a
    link owned by root into the release directory the site user owns."""

    DOMAIN = "release.example.net"

    def test_document_root_through_the_release_link_serves(self):
        domain, user = self.DOMAIN, site_user(self.DOMAIN)
        self.ok("create_site", {"domain": domain, "runtime": "static"})
        meta = f"{SITES}/{domain}/.quillmere"
        release = f"{meta}/deployments/r1"
        self.sh(f"install -d -o root -g www-data -m 0750 {meta} {meta}/deployments && "
                f"install -d -o {user} -g www-data -m 0750 {release} {release}/public && "
                f"printf 'release r1\\n' > {release}/public/index.html && "
                f"chown {user}:www-data {release}/public/index.html && "
                f"chmod 640 {release}/public/index.html && "
                f"ln -sfn deployments/r1 {meta}/current && "
                f"ln -sfn index.html {release}/public/home.html && "
                f"chown -h {user}:www-data {release}/public/home.html && "
                f"ln -sfn /etc/passwd {release}/public/passwd && "
                f"chown -h {user}:www-data {release}/public/passwd")
        self.assertEqual(self.sh(f"stat -c %U {meta}/current"), "root\n")

        # The file the agent wrote, switched to the release as a deployment
        # switches it; nothing else in it changes.
        site = self.read(nginx_file(domain))
        root = f"    root {public_dir(domain)};\n"
        self.assertEqual(site.count(root), 1, site)
        self.assertIn(root + "    disable_symlinks if_not_owner from=$document_root;\n", site)
        self.host.write_file(nginx_file(domain), site.replace(root, f"    root {meta}/current/public;\n"))
        self.sh("nginx -t 2>&1 && systemctl reload nginx")

        for path in ("/", "/index.html", "/home.html"):
            with self.subTest(path=path):
                status, _, body = self.get(domain, path)
                self.assertEqual((status, body), (200, b"release r1\n"))
        status, _, body = self.get(domain, "/passwd")
        self.assertNotIn(b"root:x:0:0", body)
        self.assertEqual((status, body), (200, b"release r1\n"))  # the fallback page


if __name__ == "__main__":
    unittest.main()
