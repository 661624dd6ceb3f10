"""site_status, add_domain and site_runtime on live sites; repeated commands;
a broken nginx file elsewhere; bad input that must change nothing."""

import base64
import difflib
import json
import unittest

from sites_support import (ACME, CONF_D, SITES, SiteHostCase, backend_port, nginx_file, public_dir,
                           unit_file, unit_name)


class Suspension(SiteHostCase):
    def test_suspended_site_answers_503_but_serves_acme_challenges(self):
        domain = "example.com"
        self.ok("create_site", {"domain": domain, "runtime": "nginx-nodejs"})
        self.wait_for(domain, "/", contains="Runtime: Nginx + Node.js")
        self.host.write_file(f"{ACME}/.well-known/acme-challenge/token-1", "token-1.thumbprint")

        out = self.ok("site_status", {"domain": domain, "status": "suspended", "runtime": "nginx-nodejs"})
        self.assertEqual(out, "site example.com status applied as suspended")
        status, _, body = self.get(domain, "/")
        self.assertEqual((status, body), (503, b"Site suspended by quillMere\n"))
        status, _, body = self.get(domain, "/any/page.html")
        self.assertEqual(status, 503)
        status, headers, body = self.get(domain, "/.well-known/acme-challenge/token-1")
        self.assertEqual((status, body), (200, b"token-1.thumbprint"))
        self.assertEqual(headers.get("content-type"), "text/plain")
        # The managed service keeps running while suspended.
        self.assertEqual(self.sh(f"systemctl is-active {unit_name(domain)}").strip(), "active")

        # Only the exact word suspends; anything else lifts it.
        for status_text in ("Suspended", "active", ""):
            with self.subTest(status=status_text):
                self.ok("site_status", {"name": domain, "status": "suspended", "runtime": "nginx-nodejs"})
                self.assertEqual(self.get(domain)[0], 503)
                out = self.ok("site_status", {"hostname": domain, "status": status_text, "runtime": "nginx-nodejs"})
                self.assertEqual(out, f"site example.com status applied as {status_text}")
                status, _, body = self.get(domain)
                self.assertEqual(status, 200)
                self.assertIn(b"Runtime: Nginx + Node.js", body)

        # site_runtime lifts a suspension too; a PHP site is suspended the same way.
        self.ok("site_status", {"domain": domain, "status": "suspended", "runtime": "nginx-php-fpm"})
        self.assertEqual(self.get(domain)[0], 503)
        self.assertIn("fastcgi_pass unix:/run/php/quillmere-example.com.sock;", self.read(nginx_file(domain)))
        self.ok("site_runtime", {"domain": domain, "runtime": "nginx-php-fpm"})
        self.assertEqual(self.get(domain)[0], 200)


    def test_added_names_follow_the_site_into_a_suspension_and_out(self):
        domain, added = "held.example.org", "www.held.example.org"
        self.ok("create_site", {"domain": domain, "runtime": "static"})
        self.ok("file_write", {"domain": domain, "path": "index.html", "content": "held page\n"})
        self.ok("add_domain", {"hostname": added, "domain": domain, "runtime": "static"})
        self.assertEqual(self.get(added)[:3:2], (200, b"held page\n"))

        self.ok("site_status", {"domain": domain, "status": "suspended", "runtime": "static"})
        for name in (domain, added):
            with self.subTest(name=name):
                status, _, body = self.get(name, "/index.html")
                self.assertEqual((status, body), (503, b"Site suspended by quillMere\n"))
        self.ok("site_status", {"domain": domain, "status": "active", "runtime": "static"})
        for name in (domain, added):
            with self.subTest(name=name):
                self.assertEqual(self.get(name)[:3:2], (200, b"held page\n"))
        # A runtime switch lifts a suspension, for its added names too.
        self.ok("site_status", {"domain": domain, "status": "suspended", "runtime": "static"})
        self.ok("site_runtime", {"domain": domain, "runtime": "static"})
        for name in (domain, added):
            with self.subTest(name=name, lifted_by="site_runtime"):
                self.assertEqual(self.get(name)[:3:2], (200, b"held page\n"))
        # Only its own names: another site's stays as it was.
        self.ok("create_site", {"domain": "free.example.org", "runtime": "static"})
        self.ok("site_status", {"domain": domain, "status": "suspended", "runtime": "static"})
        self.assertEqual(self.get("free.example.org")[0], 200)


class AddDomain(SiteHostCase):
    def test_added_name_serves_the_parent_public_directory(self):
        self.ok("create_site", {"domain": "example.com", "runtime": "static"})
        self.ok("file_write", {"domain": "example.com", "path": "hello.txt", "content": "from the parent\n"})
        out = self.ok("add_domain", {"hostname": "www.example.com", "domain": "example.com", "runtime": "static"})
        self.assertEqual(out, "connected domain www.example.com to /var/www/quillmere/example.com/public")
        own = self.read(nginx_file("www.example.com"))
        self.assertIn("    server_name www.example.com;\n", own)
        self.assertIn("    root /var/www/quillmere/example.com/public;\n", own)
        self.assertIn("server_name example.com;", self.read(nginx_file("example.com")))
        status, _, body = self.get("www.example.com", "/hello.txt")
        self.assertEqual((status, body), (200, b"from the parent\n"))

    def test_added_name_with_a_managed_runtime_gets_its_own_port_and_unit(self):
        self.ok("create_site", {"domain": "shop.example.org", "runtime": "nginx-nodejs"})
        out = self.ok("add_domain", {"hostname": "WWW.Shop.Example.org", "domain": "shop.example.org",
                                     "runtime": "nginx-nodejs"})
        host = "www.shop.example.org"
        self.assertEqual(out, f"connected domain {host} to /var/www/quillmere/shop.example.org/public")
        port = backend_port(host)
        self.assertEqual(self.read(f"{SITES}/{host}/.quillmere/backend-port"), f"{port}\n")
        unit = self.read(unit_file(host))
        self.assertIn(f"Environment=PORT={port}\n", unit)
        self.assertIn("Environment=PUBLIC_ROOT=/var/www/quillmere/shop.example.org/public\n", unit)
        self.assertIn("ExecStart=/usr/bin/env node /var/www/quillmere/shop.example.org/server.js\n", unit)
        self.assertIn(f"proxy_pass http://127.0.0.1:{port};", self.read(nginx_file(host)))
        # The parent's starter page now names the added host.
        self.wait_for(host, "/", contains=f"<title>{host} - Coming Soon</title>")

    def test_another_sites_names_are_refused(self):
        self.ok("create_site", {"domain": "own.example.net", "runtime": "static"})
        self.ok("create_site", {"domain": "other.example.net", "runtime": "static"})
        self.ok("file_write", {"domain": "other.example.net", "path": "index.html", "content": "other's page\n"})
        self.ok("add_domain", {"hostname": "www.other.example.net", "domain": "other.example.net",
                               "runtime": "static"})
        for host in ("other.example.net", "www.other.example.net"):
            with self.subTest(host=host):
                self.fails("add_domain", {"hostname": host, "domain": "own.example.net", "runtime": "static"},
                           f"host name {host} already belongs to site other.example.net")
                status, _, body = self.get(host)
                self.assertEqual((status, body), (200, b"other's page\n"))
        # A name of its own is added again as often as asked.
        for _ in range(2):
            self.ok("add_domain", {"hostname": "www.own.example.net", "domain": "own.example.net",
                                   "runtime": "static"})

    def test_create_site_never_takes_a_name_another_site_added(self):
        self.ok("create_site", {"domain": "brand.example.net", "runtime": "static"})
        self.ok("file_write", {"domain": "brand.example.net", "path": "index.html", "content": "brand's page\n"})
        self.ok("add_domain", {"hostname": "shop.brand.example.net", "domain": "brand.example.net",
                               "runtime": "static"})
        before = self.read(nginx_file("shop.brand.example.net"))
        for runtime in ("static", "nginx-nodejs"):
            with self.subTest(runtime=runtime):
                self.fails("create_site", {"domain": "shop.brand.example.net", "runtime": runtime},
                           "host name shop.brand.example.net already belongs to site brand.example.net")
                self.assertEqual(self.get("shop.brand.example.net")[:3:2], (200, b"brand's page\n"))
        self.assertEqual(self.read(nginx_file("shop.brand.example.net")), before)
        self.assertFalse(self.host.exists(f"{SITES}/shop.brand.example.net/public"))
        self.assertEqual(self.sh("getent passwd qm_shop_brand_example_net || true"), "")
        # A name nobody serves yet is a site of its own.
        self.ok("create_site", {"domain": "blog.brand.example.net", "runtime": "static"})
        self.assertIn(b"blog.brand.example.net", self.get("blog.brand.example.net")[2])

    def test_the_parent_is_a_canonical_name_of_an_existing_site(self):
        self.ok("create_site", {"domain": "parent.example.net", "runtime": "static"})
        cases = [
            ({"hostname": "www.parent.example.net", "domain": "parent.example.net."},
             "invalid domain: parent.example.net."),
            ({"hostname": "www.parent.example.net", "domain": "Parent Example.net"},
             "invalid domain: Parent Example.net"),
            ({"hostname": "x.nosite.example.net", "domain": "nosite.example.net"},
             "site nosite.example.net does not exist"),
            ({"hostname": "x.nosite.example.net"}, "site x.nosite.example.net does not exist"),
        ]
        for payload, message in cases:
            with self.subTest(payload=payload):
                with self.unchanged(trees=(CONF_D, SITES)):
                    self.fails("add_domain", {**payload, "runtime": "static"}, message)
        # Written as the site's name is written, it is connected.
        out = self.ok("add_domain", {"hostname": "www.parent.example.net", "domain": " Parent.Example.NET ",
                                     "runtime": "static"})
        self.assertEqual(out, "connected domain www.parent.example.net to /var/www/quillmere/parent.example.net/public")

    def test_added_php_name_runs_as_the_site_it_serves(self):
        self.ok("create_site", {"domain": "blog.example.net", "runtime": "nginx-php-fpm"})
        self.ok("add_domain", {"hostname": "www.blog.example.net", "domain": "blog.example.net",
                               "runtime": "nginx-php-fpm"})
        pool = self.read("/etc/php/8.2/fpm/pool.d/quillmere-www.blog.example.net.conf")
        self.assertIn("user = qm_blog_example_net\ngroup = qm_blog_example_net\n", pool)
        self.assertEqual(self.sh("getent passwd qm_www_blog_example_net || true"), "")
        self.ok("file_write", {"domain": "blog.example.net", "path": "who.php",
                               "content": "<?php echo posix_getpwuid(posix_geteuid())['name'];\n"})
        status, _, body = self.get("www.blog.example.net", "/who.php")
        self.assertEqual((status, body), (200, b"qm_blog_example_net"))

    def test_errors(self):
        self.fails("add_domain", {"domain": "example.com"}, "domain is required")
        self.fails("add_domain", {"domain": "example.com", "hostname": "bad name"}, "invalid domain: bad name")


class SiteRuntime(SiteHostCase):
    def test_switching_runtimes_follows_on_the_starter_page(self):
        domain = "switch.example.com"
        index = f"{public_dir(domain)}/index.html"
        record = f"{SITES}/{domain}/.quillmere/runtime"
        self.ok("create_site", {"domain": domain, "runtime": "nginx-php-fpm"})
        self.assertIn("Runtime: Nginx + PHP-FPM", self.read(index))

        out = self.ok("site_runtime", {"domain": domain, "runtime": "nginx-gunicorn"})
        port = backend_port(domain)
        self.assertEqual(out, f"recorded runtime nginx-gunicorn for {domain}, started managed service on port "
                              f"{port}, and refreshed nginx template")
        self.assertEqual(self.read(record), "nginx-gunicorn\n")
        self.assertIn("Runtime: Nginx + Gunicorn", self.read(index))
        self.assertNotIn("PHP-FPM", self.read(index))
        self.wait_for(domain, "/", contains="Runtime: Gunicorn")

        out = self.ok("site_runtime", {"domain": domain, "runtime": "static"})
        self.assertEqual(out, f"recorded runtime static for {domain} and refreshed nginx template")
        self.assertIn("Runtime: Nginx standalone", self.read(index))
        status, _, body = self.get(domain)
        self.assertIn(b"Runtime: Nginx standalone", body)
        # The unit of the earlier managed runtime is left running.
        self.assertEqual(self.sh(f"systemctl is-active {unit_name(domain)}").strip(), "active")

        out = self.ok("site_runtime", {"domain": domain, "runtime": "  "})
        self.assertEqual(out, f"recorded runtime    for {domain} and refreshed nginx template")
        self.assertEqual(self.read(record), "  \n")
        self.assertIn("index index.php index.html index.htm;", self.read(nginx_file(domain)))
        self.assertIn("Runtime: Nginx + PHP-FPM", self.read(index))

    def test_an_owners_index_is_never_touched(self):
        domain = "owned.example.com"
        self.ok("create_site", {"domain": domain, "runtime": "static"})
        self.ok("file_write", {"domain": domain, "path": "index.html", "content": "<h1>Mine</h1>\n"})
        for runtime in ("nginx-nodejs", "nginx-fastapi", "static"):
            self.ok("site_runtime", {"domain": domain, "runtime": runtime})
            self.assertEqual(self.read(f"{public_dir(domain)}/index.html"), "<h1>Mine</h1>\n")
        self.ok("create_site", {"domain": domain, "runtime": "nginx-docker"})
        self.assertEqual(self.read(f"{public_dir(domain)}/index.html"), "<h1>Mine</h1>\n")
        status, _, body = self.get(domain)
        self.assertEqual((status, body), (200, b"<h1>Mine</h1>\n"))

    def test_errors(self):
        self.fails("site_runtime", {"domain": "example.com"}, "runtime is required")
        self.fails("site_runtime", {"domain": "bad domain"}, "invalid domain: bad domain")
        self.fails("site_runtime", {}, "domain is required")


class Repetition(SiteHostCase):
    FILES = "/var/www/quillmere /etc/nginx/conf.d /etc/systemd/system /etc/php/8.2/fpm/pool.d"

    def state(self):
        return self.snapshot(*self.FILES.split())

    def test_every_capability_twice_leaves_identical_files_and_a_running_service(self):
        domain = "twice.example.com"
        calls = [
            ("create_site", {"domain": domain, "runtime": "nginx-nodejs"}),
            ("add_domain", {"hostname": "www.twice.example.com", "domain": domain, "runtime": "nginx-nodejs"}),
            ("site_status", {"domain": domain, "status": "suspended", "runtime": "nginx-nodejs"}),
            ("site_status", {"domain": domain, "status": "active", "runtime": "nginx-nodejs"}),
            ("site_runtime", {"domain": domain, "runtime": "nginx-nodejs"}),
            ("file_write", {"domain": domain, "path": "a/b.txt", "content": "same"}),
            ("create_site", {"domain": "twice-php.example.com", "runtime": ""}),
        ]
        for name, payload in calls:
            with self.subTest(capability=name, payload=payload):
                first = self.ok(name, payload)
                before = self.state()
                pids = self.sh("pgrep -u qm_twice_example_com -f server.js || true")
                second = self.ok(name, payload)
                self.assertEqual(first, second)
                after = self.state()
                self.assertEqual(before, after, "\n".join(difflib.unified_diff(
                    before.splitlines(), after.splitlines(), lineterm="", n=0)))
                self.assertEqual(self.sh(f"systemctl is-active {unit_name(domain)}").strip(), "active")
                self.assertEqual(pids, self.sh("pgrep -u qm_twice_example_com -f server.js || true"))
        self.wait_for(domain, "/a/b.txt", contains="same")
        self.ok("file_delete", {"domain": domain, "path": "a/b.txt"})
        self.fails("file_delete", {"domain": domain, "path": "a/b.txt"},
                   f"remove {public_dir(domain)}/a/b.txt: no such file or directory")


class BrokenNginxFile(SiteHostCase):
    def test_validation_failure_keeps_nginx_serving_the_previous_configuration(self):
        self.ok("create_site", {"domain": "example.com", "runtime": "static"})
        self.host.write_file(f"{CONF_D}/zz-broken.conf", "server { this is not nginx }\n")
        before = self.read(nginx_file("example.com"))
        err = self.fails("site_status", {"domain": "example.com", "status": "suspended", "runtime": "static"},
                         prefix="nginx validation failed: nginx -t failed: exit status 1\n")
        self.assertIn("zz-broken.conf", err)
        # The running configuration stays; the rejected site file is taken back.
        self.assertEqual(self.get("example.com")[0], 200)
        self.assertEqual(self.read(nginx_file("example.com")), before)
        self.fails("create_site", {"domain": "new.example.com", "runtime": "static"},
                   prefix="nginx validation failed: ")
        self.assertFalse(self.host.exists(nginx_file("new.example.com")))

        self.sh(f"rm {CONF_D}/zz-broken.conf")
        self.ok("site_status", {"domain": "example.com", "status": "suspended", "runtime": "static"})
        self.assertEqual(self.get("example.com")[0], 503)


class NamedAccount(SiteHostCase):
    def test_php_runs_as_the_account_that_holds_the_files_in_any_order(self):
        domain = "named.example.org"
        self.ok("create_site", {"domain": domain, "runtime": "nginx-php-fpm"})
        self.ok("file_write", {"domain": domain, "path": "who.php",
                               "content": "<?php echo posix_getpwuid(posix_geteuid())['name'];\n"})
        self.wait_for(domain, "/who.php", contains="qm_named_example_org")
        grant = {"domain": domain, "sshUser": "webdev1", "sshPassword": "Web-pass-1"}
        steps = [
            ("site_ssh_access", grant, "qm_webdev1"),
            ("site_ssh_disable", {"domain": domain}, "qm_webdev1"),
            ("create_site", {"domain": domain, "runtime": "nginx-php-fpm"}, "qm_named_example_org"),
            ("site_ssh_access", grant, "qm_webdev1"),
            ("site_status", {"domain": domain, "status": "active", "runtime": "nginx-php-fpm"}, "qm_webdev1"),
        ]
        for name, payload, user in steps:
            with self.subTest(capability=name):
                self.ok(name, payload)
                status, _, body = self.wait_for(domain, "/who.php", contains=user)
                self.assertEqual((status, body), (200, user.encode()))


class DuplicateKeys(SiteHostCase):
    def raw(self, name, document):
        encoded = base64.urlsafe_b64encode(document.encode()).decode().rstrip("=")
        return self.host.command(f"quillmere-agent capability {name} --payload {encoded}")

    def test_a_payload_that_names_a_field_twice_acts_on_no_site(self):
        for domain in ("first.example.org", "second.example.org"):
            self.ok("create_site", {"domain": domain, "runtime": "static"})
        cases = [
            ('{"domain":"first.example.org","DOMAIN":"second.example.org","status":"suspended"}',
             'parse capability payload: keys "domain" and "DOMAIN" both set field "domain"'),
            ('{"domain":"first.example.org","status":"suspended","domain":"second.example.org"}',
             'parse capability payload: duplicate key "domain"'),
        ]
        for document, message in cases:
            with self.subTest(document=document):
                result = self.raw("site_status", document)
                self.assertEqual((result["exitCode"], result["stderr"]), (1, message))
                for domain in ("first.example.org", "second.example.org"):
                    self.assertEqual(self.get(domain)[0], 200, domain)
        # The same request, each field once, acts on the site it names.
        result = self.raw("site_status", json.dumps({"domain": "second.example.org", "status": "suspended",
                                                     "runtime": "static"}))
        self.assertEqual(result["exitCode"], 0, result["stderr"])
        self.assertEqual((self.get("first.example.org")[0], self.get("second.example.org")[0]), (200, 503))


class BadInput(SiteHostCase):
    # What the hostile names below aim at, besides the usual sensitive files.
    TARGETS = ("/etc/nginx", "/etc/systemd/system", "/etc/php/8.2/fpm/pool.d", SITES, ACME)

    def test_bad_domains_are_refused_before_anything_is_written(self):
        cases = [
            ("create_site", {"domain": "", "hostname": "example.com"}, "domain is required"),
            ("create_site", {"domain": "example.com;\n    root /etc"}, "invalid domain: example.com;\n    root /etc"),
            ("create_site", {"domain": "../../etc"}, "invalid domain: ../../etc"),
            ("create_site", {"domain": "Example.com:81"}, "invalid domain: Example.com:81"),
            ("site_status", {"domain": "a b.com", "status": "suspended"}, "invalid domain: a b.com"),
            ("site_runtime", {"domain": "x", "runtime": ""}, "invalid domain: x"),
            ("add_domain", {"hostname": "www.example.com\nExecStart=/bin/sh", "domain": "example.com"},
             "invalid domain: www.example.com\nExecStart=/bin/sh"),
            ("file_write", {"domain": "", "path": "x", "content": "x"}, "domain is required"),
            ("file_delete", {"name": "bücher.de", "path": "x"}, "invalid domain: bücher.de"),
        ]
        self.fails("file_write", {})  # puts the agent in place before the watch
        with self.unchanged(trees=self.TARGETS):
            for name, payload, message in cases:
                with self.subTest(capability=name, payload=payload):
                    self.fails(name, payload, message)

    def test_payload_runtimes_cannot_reach_unit_or_nginx_files(self):
        domain = "inject.example.com"
        runtime = "nginx-nodejs\nExecStartPre=/bin/touch /tmp/pwned"
        out = self.ok("create_site", {"domain": domain, "runtime": runtime})
        self.assertTrue(out.endswith("and installed nginx vhost"))
        self.assertNotIn("started managed", out)  # not a known runtime: the PHP runtime
        self.assertFalse(self.host.exists(unit_file(domain)))
        out = self.ok("site_runtime", {"domain": domain, "runtime": runtime})
        self.assertEqual(self.read(f"{SITES}/{domain}/.quillmere/runtime"), runtime + "\n")
        self.assertNotIn("pwned", self.read(nginx_file(domain)))
        self.assertFalse(self.host.exists("/tmp/pwned"))


if __name__ == "__main__":
    unittest.main()
