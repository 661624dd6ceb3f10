"""site_diagnostics and deploy_diagnostics through the real agent: the report
lines for fresh sites, a name nginx does not know, a managed runtime, and
deployment folders a tenant has shaped (an empty log, links planted where
the agent reads)."""

import re
import unittest

from sites_support import SITES, SiteHostCase, backend_port, public_dir, unit_name

SITE_LABELS = ("site diagnostics for", "site root", "public root", "runtime", "managed port",
               "nginx config test", "systemd service", "systemd service status", "nginx vhost match",
               "local nginx Host probe")
DEFAULT_PAGE = ("finding: local Host probe returned the nginx default page; check vhost routing and "
                "default_server precedence")
COMING_SOON = "finding: local Host probe returned the quillMere coming-soon page"
SIZE = r"\d+(\.\d)? [KMGTP]?B"
SHADOW_MARK = "qmdiagshadowmark"
SECRET_MARK = "qm-diag-secret-log"


def site_user(domain):
    return "qm_" + domain.replace(".", "_")


def blocks(report, labels):
    """The report cut at the label lines, which must come in this order:
    label -> its lines (the label line first)."""
    lines = report.split("\n")
    found, at = {}, None
    for label in labels:
        start = next((i for i in range(0 if at is None else at + 1, len(lines))
                      if lines[i] == label or lines[i].startswith(label + ":") or
                      (label.endswith(" for") and lines[i].startswith(label + " "))), None)
        if start is None:
            raise AssertionError(f"no line {label!r} after line {at} in:\n{report}")
        if at is not None:
            found[labels[labels.index(label) - 1]] = lines[at:start]
        at = start
    found[labels[-1]] = lines[at:]
    return found


def go_mode(mode):
    """Type letters (d D p S u g c t) and rwx for owner, group, others."""
    kind = mode & 0o170000
    letters = ""
    letters += "d" if kind == 0o040000 else ""
    letters += "D" if kind in (0o020000, 0o060000) else ""
    letters += "p" if kind == 0o010000 else ""
    letters += "S" if kind == 0o140000 else ""
    letters += "u" if mode & 0o4000 else ""
    letters += "g" if mode & 0o2000 else ""
    letters += "c" if kind == 0o020000 else ""
    letters += "t" if mode & 0o1000 else ""
    perms = "".join(ch if mode & (0o400 >> i) else "-" for i, ch in enumerate("rwxrwxrwx"))
    return (letters or "-") + perms


class DiagnosticsCase(SiteHostCase):
    def stat_line_pattern(self, label, path):
        """The stat line of an existing path, links followed; only the size is
        left to a pattern."""
        raw, _, mtime = self.sh(f"stat -L -c '%f %s %Y' {path}").split()
        when = self.sh(f"date -d @{mtime} +%Y-%m-%dT%H:%M:%S%:z").strip()
        when = when[:-6] + "Z" if when.endswith("+00:00") else when
        return (re.escape(f"{label}: exists mode={go_mode(int(raw, 16))} size=") + SIZE +
                re.escape(f" modified={when} path={path}"))

    def assert_stat_line(self, line, label, path):
        self.assertRegex(line, "^" + self.stat_line_pattern(label, path) + "$")

    def assert_missing(self, line, label, path):
        self.assertEqual(line, f"{label}: missing or inaccessible: stat {path}: no such file or directory")


class SiteDiagnostics(DiagnosticsCase):
    def test_fresh_php_site_shows_the_coming_soon_page_and_no_runtime_probe(self):
        domain = "fresh.example.com"
        root = f"{SITES}/{domain}"
        self.ok("create_site", {"domain": domain})
        report = self.ok("site_diagnostics", {"domain": domain})
        got = blocks(report, SITE_LABELS)

        self.assertEqual(got["site diagnostics for"], [f"site diagnostics for {domain}"])
        self.assert_stat_line(got["site root"][0], "site root", root)
        self.assertEqual(len(got["site root"]), 1)
        self.assert_stat_line(got["public root"][0], "public root", public_dir(domain))
        self.assertEqual(got["runtime"], ["runtime: nginx-php-fpm"])
        self.assertEqual(got["managed port"], [f"managed port: {backend_port(domain)}"])
        self.assertEqual(got["nginx config test"][0], "nginx config test: ok")
        self.assertIn("syntax is ok", "\n".join(got["nginx config test"]))
        self.assertTrue(got["systemd service"][0].startswith(
            f"systemd service: failed: systemctl is-active {unit_name(domain)} failed: exit status "),
            got["systemd service"])
        self.assertTrue(got["systemd service status"][0].startswith("systemd service status: "))
        self.assertEqual(got["nginx vhost match"][0], "nginx vhost match: ok")
        self.assertIn(f"    server_name {domain};", got["nginx vhost match"])
        self.assertEqual(got["local nginx Host probe"], ["local nginx Host probe: HTTP 200", COMING_SOON])
        self.assertNotIn("managed runtime probe", report)

    def test_name_without_a_site_meets_the_nginx_default_page(self):
        domain = "nowhere.example.com"
        report = self.ok("site_diagnostics", {"hostname": f"  {domain.upper()} "})
        got = blocks(report, SITE_LABELS)
        self.assertEqual(got["site diagnostics for"], [f"site diagnostics for {domain}"])
        self.assert_missing(got["site root"][0], "site root", f"{SITES}/{domain}")
        self.assert_missing(got["public root"][0], "public root", public_dir(domain))
        self.assertEqual(got["runtime"], ["runtime: nginx-php-fpm"])
        self.assertEqual(got["nginx vhost match"], ["nginx vhost match: ok", "(no output)"])
        self.assertIn("Welcome to nginx", self.get(domain)[2].decode())
        self.assertEqual(got["local nginx Host probe"], ["local nginx Host probe: HTTP 200", DEFAULT_PAGE])

    def test_managed_runtime_answer_is_quoted_on_one_line(self):
        domain = "node.example.com"
        port = backend_port(domain)
        self.ok("create_site", {"domain": domain})
        # The runtime comes from the record site_runtime keeps.
        self.ok("site_runtime", {"domain": domain, "runtime": "nginx-nodejs"})
        self.ok("file_write", {"domain": domain, "path": "index.html", "content": "ok\n\"quoted\" \\ line\n"})
        self.wait_for(domain, "/", contains='"quoted"')

        report = self.ok("site_diagnostics", {"name": domain})
        got = blocks(report, SITE_LABELS + ("backend listener", "managed runtime probe"))
        self.assertEqual(got["runtime"], ["runtime: nginx-nodejs"])
        self.assertEqual(got["systemd service"], ["systemd service: ok", "active"])
        self.assertEqual(got["local nginx Host probe"], ["local nginx Host probe: HTTP 200"])
        self.assertEqual(got["managed runtime probe"],
                         ['managed runtime probe: HTTP 200 body="ok\\n\\"quoted\\" \\\\ line"'])

        # The payload's runtime comes first; a runtime without a service of its
        # own gets no runtime probe.
        report = self.ok("site_diagnostics", {"domain": domain, "runtime": "static"})
        self.assertEqual(blocks(report, SITE_LABELS)["runtime"], ["runtime: nginx-standalone"])
        self.assertNotIn("managed runtime probe", report)

        # A runtime whose service is gone reports the failed probe.
        self.sh(f"systemctl stop {unit_name(domain)}")
        report = self.ok("site_diagnostics", {"domain": domain})
        got = blocks(report, SITE_LABELS + ("backend listener", "managed runtime probe"))
        self.assertEqual(got["backend listener"], [f"backend listener: failed: nothing listens on port {port}"])
        probe = got["managed runtime probe"]
        self.assertEqual(len(probe), 1, probe)
        self.assertTrue(probe[0].startswith(f'managed runtime probe: failed: Get "http://127.0.0.1:{port}/": '),
                        probe)

    def test_a_listener_of_another_tenant_on_the_sites_port_is_named(self):
        tenant, domain = "lodger.example.com", "owner.example.com"
        user, other = site_user(domain), site_user(tenant)
        self.ok("create_site", {"domain": tenant})
        created = self.ok("create_site", {"domain": domain, "runtime": "nginx-nodejs"})
        port = int(re.search(r" on port (\d+), ", created).group(1))
        self.wait_for(domain, "/", contains=f"{domain} - Coming Soon")
        labels = SITE_LABELS + ("backend listener", "managed runtime probe")
        # create_site keeps no runtime record: the report is told.
        uid, other_uid = (self.sh(f"id -u {name}").strip() for name in (user, other))
        got = blocks(self.ok("site_diagnostics", {"domain": domain, "runtime": "nginx-nodejs"}), labels)
        self.assertEqual(got["backend listener"], [f"backend listener: port {port} held by uid {uid} ({user})"])

        # While the site's app is down the tenant takes its port: both reports say so.
        self.sh(f"systemctl stop {unit_name(domain)}")
        self.squat(other, port)
        self.assertIn(b"squatted", self.get(domain)[2])
        held = (f"backend listener: failed: port {port} is held by a process of uid {other_uid} ({other}), "
                f"not of an account of site {domain}")
        got = blocks(self.ok("site_diagnostics", {"domain": domain, "runtime": "nginx-nodejs"}), labels)
        self.assertEqual(got["backend listener"], [held])
        self.assertIn(f"\n{held}\n", self.ok("deploy_diagnostics", {"domain": domain}))

        # The next runtime write moves the site to a free port and its own app.
        recorded = self.ok("site_runtime", {"domain": domain, "runtime": "nginx-nodejs"})
        given = int(re.search(r" on port (\d+), ", recorded).group(1))
        self.assertNotEqual(given, port)
        self.wait_for(domain, "/", contains=f"{domain} - Coming Soon")
        got = blocks(self.ok("site_diagnostics", {"domain": domain, "runtime": "nginx-nodejs"}), labels)
        self.assertEqual(got["managed port"], [f"managed port: {given}"])
        self.assertEqual(got["backend listener"], [f"backend listener: port {given} held by uid {uid} ({user})"])

    def test_no_valid_domain_fails(self):
        self.fails("site_diagnostics", {"domain": " ", "hostname": ""}, "domain is required")
        self.fails("deploy_diagnostics", {"domain": "not a domain"}, "invalid domain: not a domain")


DEPLOY_LABELS = ("deploy diagnostics for", "site root", "metadata root", "npm cache", "deployment root")
COMMAND_LABELS = ("service active", "service status", "service journal", "backend listener",
                  "ownership summary", "node/npm availability")


class DeployDiagnostics(DiagnosticsCase):
    def create(self, domain):
        self.ok("create_site", {"domain": domain, "runtime": "static"})
        return f"{SITES}/{domain}"

    def release(self, root, name, log=None, age_minutes=0):
        path = f"{root}/.quillmere/deployments/{name}"
        self.sh(f"mkdir -p {path}")
        if log is not None:
            self.host.write_file(f"{path}/deploy.log", log)
        self.sh(f"touch -d '-{age_minutes} minutes' {path}")
        return path

    def report(self, domain, with_tail=True):
        report = self.ok("deploy_diagnostics", {"domain": domain})
        labels = DEPLOY_LABELS + (("deploy log tail",) if with_tail else ()) + COMMAND_LABELS
        return report, blocks(report, labels)

    def test_site_without_deployments(self):
        domain = "plain.example.com"
        root = self.create(domain)
        report, got = self.report(domain, with_tail=False)
        self.assertEqual(got["deploy diagnostics for"], [f"deploy diagnostics for {domain}"])
        self.assert_stat_line(got["site root"][0], "site root", root)
        self.assert_missing(got["metadata root"][0], "metadata root", f"{root}/.quillmere")
        self.assert_missing(got["npm cache"][0], "npm cache", f"{root}/.npm")
        self.assertEqual(got["deployment root"], ["deployment root: not found"])
        self.assertNotIn("deploy log tail", report)
        unit = unit_name(domain)
        self.assertTrue(got["service active"][0].startswith(
            f"service active: failed: systemctl is-active {unit} failed: exit status "), got["service active"])
        self.assertTrue(got["service status"][0].startswith("service status: "))
        self.assertTrue(got["service journal"][0].startswith("service journal: "))
        self.assertEqual(got["backend listener"],
                         [f"backend listener: failed: nothing listens on port {backend_port(domain)}"])
        # stat names the site root and reports the two folders that are missing.
        owner = self.sh(f"stat -c '%U:%G %a %n' {root}").strip()
        self.assertTrue(got["ownership summary"][0].startswith(
            f"ownership summary: failed: bash -lc stat -c '%U:%G %a %n' '{root}' '{root}/.quillmere' "
            f"'{root}/.npm' 2>&1 failed: exit status 1"), got["ownership summary"])
        self.assertEqual(got["ownership summary"][1], owner)
        self.assertEqual(len(got["ownership summary"]), 4, got["ownership summary"])
        node = self.sh("command -v node", check=False).strip()
        self.assertTrue(got["node/npm availability"][0].startswith("node/npm availability: "))
        if node:
            self.assertIn(node, got["node/npm availability"])

    def test_blank_log_and_the_release_current_names(self):
        domain = "blank.example.com"
        root = self.create(domain)
        old = self.release(root, "deploy-1", log="[2026-01-01T00:00:00Z] build\nfrom the old release\n\n",
                           age_minutes=30)
        new = self.release(root, "deploy-2", log="\n   \n\t\n", age_minutes=5)
        # A link among the releases is not a release, however new.
        self.sh(f"mkdir -p /srv/elsewhere && ln -s /srv/elsewhere {root}/.quillmere/deployments/deploy-3")

        report, got = self.report(domain)
        self.assert_stat_line(got["metadata root"][0], "metadata root", f"{root}/.quillmere")
        self.assert_stat_line(got["deployment root"][0], "deployment root", new)
        self.assertEqual(got["deploy log tail"], ["deploy log tail:", "(empty)"])

        # current names the live release, whatever the times.
        self.sh(f"ln -sfn {old} {root}/.quillmere/current")
        report, got = self.report(domain)
        self.assert_stat_line(got["deployment root"][0], "deployment root", old)
        self.assertEqual(got["deploy log tail"],
                         ["deploy log tail:", "[2026-01-01T00:00:00Z] build", "from the old release"])

    def test_links_planted_by_the_tenant_are_not_read_through(self):
        self.sh(f"echo '{SHADOW_MARK}:$6$notarealhash:19000:0:99999:7:::' >> /etc/shadow")
        self.host.write_file("/root/outside/deploy.log", f"{SECRET_MARK}\n")
        self.sh(f"mkdir -p /root/outside/deployments/deploy-1 && "
                f"cp /root/outside/deploy.log /root/outside/deployments/deploy-1/deploy.log")

        # deploy.log itself a link to /etc/shadow.
        domain = "planted.example.com"
        root = self.create(domain)
        release = self.release(root, "deploy-1")
        self.sh(f"ln -s /etc/shadow {release}/deploy.log")
        report, got = self.report(domain)
        self.assert_stat_line(got["deployment root"][0], "deployment root", release)
        self.assertEqual(len(got["deploy log tail"]), 1, got["deploy log tail"])
        self.assertTrue(got["deploy log tail"][0].startswith("deploy log tail: unavailable: "),
                        got["deploy log tail"])
        for line in self.read("/etc/shadow").splitlines():
            self.assertNotIn(line, report)

        # The release that current names swapped for a link out of the site.
        domain = "swapped.example.com"
        root = self.create(domain)
        self.release(root, "deploy-1")
        self.sh(f"rm -r {root}/.quillmere/deployments/deploy-1 && "
                f"ln -s /root/outside {root}/.quillmere/deployments/deploy-1 && "
                f"ln -s {root}/.quillmere/deployments/deploy-1 {root}/.quillmere/current")
        report, got = self.report(domain, with_tail=False)
        self.assertEqual(got["deployment root"], ["deployment root: not found"])
        self.assertNotIn(SECRET_MARK, report)

        # The whole metadata folder a link out of the site.
        domain = "moved.example.com"
        root = self.create(domain)
        self.sh(f"ln -s /root/outside {root}/.quillmere && "
                f"ln -s /root/outside/deployments/deploy-1 /root/outside/current")
        report, got = self.report(domain, with_tail=False)
        self.assertEqual(got["deployment root"], ["deployment root: not found"])
        self.assertNotIn(SECRET_MARK, report)


if __name__ == "__main__":
    unittest.main()
