"""issue_ssl through the real agent in the test host: names resolved by the
host's DNS responder (A records from /etc/hosts), the local HTTP check
through real nginx, real certbot against pebble with HTTP-01 validation, and
HTTPS then served with the issued certificate."""

import re

from sites_support import ACME, SITES, SiteHostCase, backend_port, nginx_file
from testhost import ADDRESS

LIVE = "/etc/letsencrypt/live"
CHALLENGES = f"{ACME}/.well-known/acme-challenge"
PEBBLE_ROOT = "/root/pebble-root.pem"
ELSEWHERE = "198.51.100.20"

# Names beyond example.com and www.example.com that the tests need.
HOSTS = {
    "partial.org": ADDRESS, "www.partial.org": ELSEWHERE,
    "onlywww.org": ELSEWHERE, "www.onlywww.org": ADDRESS,
    "deployed.org": ADDRESS,
    "catchall.org": ADDRESS, "www.catchall.org": ADDRESS,
    "www.nowhere.org": ELSEWHERE,
    "taken.org": ADDRESS, "www.taken.org": ADDRESS, "holder.org": ADDRESS,
    "shop.holder.org": ADDRESS,
}

# A server block that answers for a name before the site's own file does
# (conf.d is read in name order): every path gets a page, no challenge file.
SHADOW = """server {{
    listen 80;
    server_name {name};
    default_type "text/plain";
    return 200 "welcome\\n";
}}
"""
SHADOW_FILE = "/etc/nginx/conf.d/00-shadow.conf"

CERTBOT_TAIL = ["--non-interactive", "--agree-tos", "--register-unsafely-without-email"]


def certbot_argv(*names):
    argv = ["certbot", "certonly", "--webroot", "-w", ACME, "--expand"]
    for name in names:
        argv += ["-d", name]
    return argv + CERTBOT_TAIL


def add_hosts(host, entries):
    host.sh("cat >> /etc/hosts", input="".join(f"{ip} {name}\n" for name, ip in entries.items()),
            check=True)


class IssueThroughPebble(SiteHostCase):
    services = SiteHostCase.services + ("pebble",)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        add_hosts(cls.host, HOSTS)
        # The root pebble made at its start signs every certificate it issues.
        cls.host.run(["curl", "-sS", "--fail", "-o", PEBBLE_ROOT, "https://127.0.0.1:15000/roots/0"],
                     check=True)

    def https(self, name, path="/"):
        """(status, body) of an HTTPS request verified against pebble's root."""
        done = self.host.run(["curl", "-sS", "--max-time", "30", "--cacert", PEBBLE_ROOT,
                              "--resolve", f"{name}:443:{ADDRESS}", "-w", "\n%{http_code}",
                              f"https://{name}{path}"])
        self.assertEqual(done.returncode, 0, f"https://{name}{path}: {done.stderr}")
        body, _, status = done.stdout.rpartition("\n")
        return int(status), body

    def served_certificate(self, name):
        script = (f'openssl s_client -connect {ADDRESS}:443 -servername "$1" </dev/null 2>/dev/null'
                  ' | openssl x509 -noout -fingerprint -sha256')
        return self.host.run(["/bin/sh", "-c", script, "sh", name], check=True).stdout

    def live_certificate(self, live):
        return self.host.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                              f"{LIVE}/{live}/cert.pem"], check=True).stdout

    def live_names(self, prefix):
        return sorted(n for n in self.sh(f"ls -1 {LIVE}").split() if n.startswith(prefix))

    @staticmethod
    def certbot_runs(result):
        return [argv for argv in result["exec"] if argv[0] == "certbot"]

    def assert_https_site(self, domain, names, live, root):
        text = self.read(nginx_file(domain))
        self.assertEqual(text.count("server {"), 2, text)
        self.assertEqual(text.count("    listen 80;\n"), 1, text)
        self.assertEqual(text.count("    listen 443 ssl http2;\n"), 1, text)
        self.assertEqual(text.count(f"    server_name {' '.join(names)};\n"), 2, text)
        self.assertEqual(text.count(f"    root {root};\n"), 2, text)
        self.assertIn(f"    ssl_certificate {LIVE}/{live}/fullchain.pem;\n"
                      f"    ssl_certificate_key {LIVE}/{live}/privkey.pem;\n", text)
        self.assertEqual(self.sh(f"ls -A {CHALLENGES}"), "", "readiness token left behind")
        for name in names:
            self.assertEqual(self.served_certificate(name), self.live_certificate(live))
        return text

    def shadow(self, name):
        self.host.write_file(SHADOW_FILE, SHADOW.format(name=name))
        self.host.run(["systemctl", "reload", "nginx"], check=True)

    def unshadow(self):
        self.host.run(["rm", "-f", SHADOW_FILE], check=True)
        self.host.run(["systemctl", "reload", "nginx"], check=True)

    def test_both_names_then_the_same_again(self):
        domain = "example.com"
        self.ok("create_site", {"domain": domain, "runtime": "static"})
        result = self.host.capability("issue_ssl", {"domain": domain, "runtime": "static"}, trace_exec=True)
        self.assertEqual(result["exitCode"], 0, result["stderr"])
        self.assertTrue(result["stdout"].startswith(
            "SSL certificate issued for example.com, www.example.com. Readiness: "
            f"example.com: resolves to {ADDRESS}; www.example.com: resolves to {ADDRESS}\n"), result["stdout"])
        self.assertEqual(self.certbot_runs(result), [certbot_argv("example.com", "www.example.com")])
        self.assertEqual(self.live_names("example.com"), ["example.com"])
        text = self.assert_https_site(domain, ["example.com", "www.example.com"], "example.com",
                                      f"{SITES}/{domain}/public")
        self.host.write_file(f"{SITES}/{domain}/public/.env", "APP_KEY=dot-secret\n", mode=0o644)
        for name in ("example.com", "www.example.com"):
            status, body = self.https(name)
            self.assertEqual(status, 200)
            self.assertIn(f"<title>{domain} - Coming Soon</title>", body)
            # Hidden files stay hidden over HTTPS too.
            status, body = self.https(name, "/.env")
            self.assertEqual(status, 404)
            self.assertNotIn("dot-secret", body)

        # Again with the same names: certbot is asked again (its certificate
        # is not due, so it keeps it) and the file stays the same.
        result = self.host.capability("issue_ssl", {"domain": domain, "runtime": "static"}, trace_exec=True)
        self.assertEqual(result["exitCode"], 0, result["stderr"])
        self.assertEqual(self.certbot_runs(result), [certbot_argv("example.com", "www.example.com")])
        self.assertEqual(self.live_names("example.com"), ["example.com"])
        self.assertEqual(self.assert_https_site(domain, ["example.com", "www.example.com"], "example.com",
                                                f"{SITES}/{domain}/public"), text)


    def test_a_name_another_site_serves_is_never_taken(self):
        self.ok("create_site", {"domain": "holder.org", "runtime": "static"})
        self.ok("file_write", {"domain": "holder.org", "path": "index.html", "content": "holder's page\n"})
        for name in ("www.taken.org", "shop.holder.org"):
            self.ok("add_domain", {"hostname": name, "domain": "holder.org", "runtime": "static"})
        self.ok("create_site", {"domain": "taken.org", "runtime": "static"})
        held = self.read(nginx_file("www.taken.org"))

        # www.taken.org is holder.org's: the certificate covers taken.org only.
        result = self.host.capability("issue_ssl", {"domain": "taken.org", "runtime": "static"}, trace_exec=True)
        self.assertEqual(result["exitCode"], 0, result["stderr"])
        self.assertTrue(result["stdout"].startswith(
            f"SSL certificate issued for taken.org. Readiness: taken.org: resolves to {ADDRESS}; www.taken.org: "
            "left out, host name www.taken.org already belongs to site holder.org\n"), result["stdout"])
        self.assertEqual(self.certbot_runs(result), [certbot_argv("taken.org")])
        self.assertIn("    server_name taken.org;\n", self.read(nginx_file("taken.org")))
        self.assertEqual(self.read(nginx_file("www.taken.org")), held)
        self.assertEqual(self.get("www.taken.org")[:3:2], (200, b"holder's page\n"))

        # A domain that is another site's added name gets nothing at all.
        held = self.read(nginx_file("shop.holder.org"))
        result = self.host.capability("issue_ssl", {"domain": "shop.holder.org", "runtime": "static"},
                                      trace_exec=True)
        self.assertEqual((result["exitCode"], result["stderr"]),
                         (1, "host name shop.holder.org already belongs to site holder.org"))
        self.assertEqual(self.certbot_runs(result), [])
        self.assertEqual(self.read(nginx_file("shop.holder.org")), held)
        self.assertEqual(self.get("shop.holder.org")[:3:2], (200, b"holder's page\n"))

    def test_only_ready_names_go_to_certbot_and_expand_keeps_the_live_name(self):
        # The www name points elsewhere: the domain alone.
        self.ok("create_site", {"domain": "partial.org", "runtime": "static"})
        result = self.host.capability("issue_ssl", {"domain": "partial.org", "runtime": "static"},
                                      trace_exec=True)
        self.assertEqual(result["exitCode"], 0, result["stderr"])
        self.assertTrue(result["stdout"].startswith(
            f"SSL certificate issued for partial.org. Readiness: partial.org: resolves to {ADDRESS}; "
            f"www.partial.org: resolves to {ELSEWHERE}, expected {ADDRESS}\n"), result["stdout"])
        self.assertEqual(self.certbot_runs(result), [certbot_argv("partial.org")])
        self.assert_https_site("partial.org", ["partial.org"], "partial.org", f"{SITES}/partial.org/public")
        self.assertEqual(self.https("partial.org")[0], 200)

        # The www name points here too, but pebble's validation of it meets
        # another server block: certbot fails after the local check of
        # partial.org passed, and the site keeps its file and HTTPS.
        first = self.live_certificate("partial.org")
        text = self.read(nginx_file("partial.org"))
        self.sh(f"sed -i 's/^{ELSEWHERE} www.partial.org$/{ADDRESS} www.partial.org/' /etc/hosts")
        self.shadow("www.partial.org")
        try:
            error = self.fails("issue_ssl", {"domain": "partial.org", "runtime": "static"},
                               prefix="certbot failed: ")
            self.assertIn("www.partial.org", error)
            self.assertEqual(self.read(nginx_file("partial.org")), text)
            self.assertEqual(self.https("partial.org")[0], 200)
            self.assertEqual(self.sh(f"ls -A {CHALLENGES}"), "")
        finally:
            self.unshadow()

        # Then --expand grows the same certificate to both names.
        result = self.host.capability("issue_ssl", {"domain": "partial.org", "runtime": "static"},
                                      trace_exec=True)
        self.assertEqual(result["exitCode"], 0, result["stderr"])
        self.assertEqual(self.certbot_runs(result), [certbot_argv("partial.org", "www.partial.org")])
        self.assertEqual(self.live_names("partial.org"), ["partial.org"])
        self.assertNotEqual(self.live_certificate("partial.org"), first)
        self.assert_https_site("partial.org", ["partial.org", "www.partial.org"], "partial.org",
                               f"{SITES}/partial.org/public")
        self.assertEqual(self.https("www.partial.org")[0], 200)

        # Only the www name points here: its certificate, under its own live name.
        self.ok("create_site", {"domain": "onlywww.org", "runtime": "static"})
        result = self.host.capability("issue_ssl", {"domain": "onlywww.org", "runtime": "static"},
                                      trace_exec=True)
        self.assertEqual(result["exitCode"], 0, result["stderr"])
        self.assertTrue(result["stdout"].startswith(
            f"SSL certificate issued for www.onlywww.org. Readiness: onlywww.org: resolves to {ELSEWHERE}, "
            f"expected {ADDRESS}; www.onlywww.org: resolves to {ADDRESS}\n"), result["stdout"])
        self.assertEqual(self.certbot_runs(result), [certbot_argv("www.onlywww.org")])
        self.assertFalse(self.host.exists(f"{LIVE}/onlywww.org"))
        self.assert_https_site("onlywww.org", ["www.onlywww.org"], "www.onlywww.org",
                               f"{SITES}/onlywww.org/public")
        status, body = self.https("www.onlywww.org")
        self.assertEqual(status, 200)
        self.assertIn("<title>onlywww.org - Coming Soon</title>", body)

    def test_live_deployment_is_served_on_both_blocks_and_suspension_holds_on_https(self):
        domain = "deployed.org"
        self.ok("create_site", {"domain": domain, "runtime": "nginx-nodejs"})
        release = f"{SITES}/{domain}/.quillmere/deployments/d1"
        self.host.write_file(f"{release}/index.html", "release d1\n")
        self.host.run(["ln", "-sfn", "deployments/d1", f"{SITES}/{domain}/.quillmere/current"], check=True)
        port = backend_port(domain)
        # The release's application takes the port over from the starter unit
        # of create_site: a static server of the release directory.
        self.host.run(["systemctl", "stop", f"quillmere-site-{domain}.service"], check=True)
        app = self.host.spawn(["python3", "-m", "http.server", str(port), "--bind", "127.0.0.1",
                               "--directory", release])
        try:
            self.ok("issue_ssl", {"domain": domain, "runtime": "nginx-nodejs"})
            text = self.assert_https_site(domain, [domain], domain, release)
            self.assertEqual(text.count(f"        proxy_pass http://127.0.0.1:{port};\n"), 2, text)
            self.wait_for(domain, contains="release d1")
            self.assertEqual(self.https(domain), (200, "release d1\n"))

            self.ok("issue_ssl", {"domain": domain, "runtime": "nginx-nodejs", "status": "suspended"})
            self.assert_https_site(domain, [domain], domain, release)
            status, body = self.https(domain)
            self.assertEqual((status, body), (503, "Site suspended by quillMere\n"))
            self.assertEqual(self.get(domain)[0], 503)
        finally:
            app.terminate()

    def test_a_catch_all_answer_instead_of_the_token_keeps_the_previous_file(self):
        domain = "catchall.org"
        self.ok("create_site", {"domain": domain, "runtime": "static"})
        before = self.read(nginx_file(domain))
        self.shadow(domain)
        try:
            result = self.host.capability("issue_ssl", {"domain": domain, "runtime": "static"},
                                          trace_exec=True)
            self.assertEqual(result["exitCode"], 1, result["stdout"])
            self.assertEqual(result["stderr"], "SSL not ready for catchall.org: ACME challenge URL returned "
                                               "HTTP 200 instead of the readiness token")
            self.assertEqual(self.certbot_runs(result), [])
            self.assertEqual(self.read(nginx_file(domain)), before)
            self.assertEqual(self.sh(f"ls -A {CHALLENGES}"), "")
        finally:
            self.unshadow()
        self.assertFalse(self.host.exists(f"{LIVE}/{domain}"))
        self.wait_for(domain, contains=f"<title>{domain} - Coming Soon</title>")


class IssueRefused(SiteHostCase):
    """Cases that end before certbot; no services needed."""

    services = ()
    TREES = ("/etc/nginx", "/etc/letsencrypt", "/var/www")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        add_hosts(cls.host, {"www.nowhere.org": ELSEWHERE, "v6only.org": "2001:db8::7"})

    def issue(self, domain):
        return self.host.capability("issue_ssl", {"domain": domain}, trace_exec=True)

    def assert_nothing_written(self, domain):
        self.assertFalse(self.host.exists(nginx_file(domain)))
        self.assertFalse(self.host.exists(f"{LIVE}/{domain}"))

    @staticmethod
    def site_programs(result):
        return [argv for argv in result["exec"] if argv[0] in ("certbot", "nginx")]

    def test_no_ready_name_lists_every_note(self):
        result = self.issue("nowhere.org")
        self.assertEqual(result["exitCode"], 1, result["stdout"])
        self.assertEqual(result["stderr"],
                         "SSL not ready for nowhere.org: no candidate domain resolves to this server. "
                         "nowhere.org: DNS lookup failed: Name or service not known; "
                         f"www.nowhere.org: resolves to {ELSEWHERE}, expected {ADDRESS}")
        self.assertEqual(self.site_programs(result), [])
        self.assert_nothing_written("nowhere.org")

    def test_a_name_with_only_ipv6_addresses_is_named_with_them(self):
        result = self.issue("v6only.org")
        self.assertEqual(result["exitCode"], 1, result["stdout"])
        self.assertEqual(result["stderr"],
                         "SSL not ready for v6only.org: no candidate domain resolves to this server. "
                         f"v6only.org: resolves to 2001:db8::7, expected {ADDRESS}; "
                         "www.v6only.org: DNS lookup failed: Name or service not known")
        self.assertEqual(self.site_programs(result), [])
        self.assert_nothing_written("v6only.org")

    def test_only_private_addresses_fail_before_any_lookup(self):
        host = self.host
        host.run(["ip", "addr", "flush", "dev", "eth0"], check=True)
        host.run(["ip", "addr", "add", "10.0.0.7/24", "dev", "eth0"], check=True)
        try:
            result = self.issue("nowhere.org")
        finally:
            host.run(["ip", "addr", "flush", "dev", "eth0"], check=True)
            host.run(["ip", "addr", "add", f"{ADDRESS}/24", "dev", "eth0"], check=True)
        self.assertEqual(result["exitCode"], 1, result["stdout"])
        self.assertEqual(result["stderr"], "server public IP could not be detected for SSL readiness")
        self.assert_nothing_written("nowhere.org")

    def test_without_certbot_nothing_happens(self):
        host = self.host
        kept = host.run(["/bin/sh", "-c", "command -v certbot"], check=True).stdout.strip()
        host.run(["cp", "-a", kept, "/root/certbot.kept"], check=True)
        self.assertEqual(host.remove_program("certbot"), [kept])
        try:
            with self.unchanged(trees=self.TREES):
                result = self.issue("example.com")
        finally:
            host.run(["mv", "/root/certbot.kept", kept], check=True)
        self.assertEqual(result["exitCode"], 0, result["stderr"])
        self.assertEqual(result["stdout"], "certbot is not installed; SSL issuance for example.com requires "
                                           "package installation first")
        self.assertEqual(self.site_programs(result), [])
        self.assert_nothing_written("example.com")


if __name__ == "__main__":
    import unittest
    unittest.main()
