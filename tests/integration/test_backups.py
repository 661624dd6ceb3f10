"""run_backup, server_full_backup and agency_server_backup through the real
agent: archives of a live site and of the web tree, local retention, targets
that are refused, a full backup disk, and the upload to a Google Drive
stand-in. A site backup takes the site the payload names (domain, hostname
or name) and nothing else; a server backup on a host without a web tree
keeps the agent's own token and release key out."""

import json
import re
import unittest

from drive_standin import DriveStandIn
from sites_support import SiteHostCase
from testhost import HostTestCase

DOMAIN = "backup.example.com"
ROOT = "/var/backups/quillmere"
LOCAL_OUTPUT = re.compile(
    r"^created (?P<scope>[a-z-]+) backup archive (?P<path>\S+) \((?P<size>[0-9.]+ [KMGTP]?B)\) "
    r"in (?P<duration>\d+s); local retention pruned (?P<pruned>\d+) older archives$")


def human_bytes(n):
    if n < 1024:
        return f"{n} B"
    value = float(n)
    for unit in ("KB", "MB", "GB", "TB"):
        value /= 1024
        if value < 1024:
            return f"{value:.1f} {unit}"
    return f"{value / 1024:.1f} PB"


class Backups(SiteHostCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        result = cls.host.capability("create_site", {"domain": DOMAIN, "runtime": "static"})
        assert result["exitCode"] == 0, result["stderr"]
        cls.drive = DriveStandIn(cls.host)

    def backup(self, name, payload):
        out = self.ok(name, payload)
        match = LOCAL_OUTPUT.match(out)
        self.assertIsNotNone(match, out)
        path = match["path"]
        size = int(self.sh(f"stat -c %s {path}"))
        self.assertEqual(match["size"], human_bytes(size))
        return match, path

    def listing(self, path):
        return self.sh(f"tar -tzf {path}").split()

    def names_in(self, directory):
        return sorted(self.sh(f"ls -A {directory}").split())

    def test_site_backup_of_a_live_site(self):
        self.host.write_file(f"/var/www/quillmere/{DOMAIN}/public/page.html", "<p>kept</p>\n")
        match, path = self.backup("run_backup", {"domain": DOMAIN})
        self.assertEqual(match["scope"], "site")
        self.assertRegex(path, rf"^{ROOT}/account-backups/site-{re.escape(DOMAIN)}-\d+\.tar\.gz$")
        self.assertEqual(match["pruned"], "0")
        entries = self.listing(path)
        self.assertTrue(all(e.startswith(f"{DOMAIN}/") for e in entries), entries)
        self.assertIn(f"{DOMAIN}/public/page.html", entries)
        self.assertEqual(self.sh(f"tar -xzOf {path} {DOMAIN}/public/page.html"), "<p>kept</p>\n")
        self.assertEqual(self.sh(f"stat -c %a {ROOT} {ROOT}/account-backups"), "750\n750\n")

    def test_server_backups_of_the_web_tree(self):
        for name, scope in (("server_full_backup", "server"), ("agency_server_backup", "agency-server")):
            with self.subTest(name=name):
                match, path = self.backup(name, {"storageTarget": "local://servers"})
                self.assertEqual(match["scope"], scope)
                self.assertRegex(path, rf"^{ROOT}/servers/{scope}-{scope}-\d+\.tar\.gz$")
                entries = self.listing(path)
                self.assertTrue(all(e.startswith("www/") for e in entries), entries[:5])
                self.assertIn(f"www/quillmere/{DOMAIN}/public/index.html", entries)

        # The label comes from the first of hostname, siteId and serverId given.
        _, path = self.backup("server_full_backup", {"storageTarget": "local://servers", "serverId": "Srv 7"})
        self.assertRegex(path, rf"^{ROOT}/servers/server-srv-7-\d+\.tar\.gz$")

    def test_a_named_site_without_a_site_root_is_not_backed_up(self):
        # Neither a missing site nor a name that only cleans into another
        # site's name may archive something else (the agent's configuration
        # holds every site's credentials).
        cases = [
            ("absent.example.com", "site absent.example.com has no site root at "
                                   "/var/www/quillmere/absent.example.com: nothing to back up"),
            (f"-{DOMAIN}", f"invalid domain: -{DOMAIN}"),
        ]
        for domain, error in cases:
            with self.subTest(domain=domain):
                before = self.snapshot("/var/backups")
                self.fails("run_backup", {"domain": domain, "storageTarget": "local://absent"}, error)
                self.assertEqual(self.snapshot("/var/backups"), before)

    def test_site_backup_takes_only_the_site_the_payload_names(self):
        other = "other-backup.example.com"
        self.ok("create_site", {"domain": other, "runtime": "static"})
        self.host.write_file(f"/var/www/quillmere/{other}/public/other-secret.txt", "not this site's\n")
        for payload in ({"hostname": DOMAIN}, {"name": DOMAIN}, {"domain": " ", "hostname": DOMAIN.upper()}):
            with self.subTest(payload=payload):
                _, path = self.backup("run_backup", {**payload, "storageTarget": "local://named"})
                self.assertRegex(path, rf"^{ROOT}/named/site-{re.escape(DOMAIN)}-\d+\.tar\.gz$")
                entries = self.listing(path)
                self.assertIn(f"{DOMAIN}/public/index.html", entries)
                self.assertEqual([e for e in entries if not e.startswith(f"{DOMAIN}/")], [])
                self.assertEqual(self.sh(f"tar -xzOf {path} | grep -ac 'not this site' || true"), "0\n")

        # No site named: nothing is archived under any label.
        for payload in ({}, {"siteId": "42"}, {"serverId": "srv"}):
            with self.subTest(payload=payload):
                before = self.snapshot("/var/backups")
                self.fails("run_backup", {**payload, "storageTarget": "local://named"}, "domain is required")
                self.assertEqual(self.snapshot("/var/backups"), before)

    def test_retention_keeps_the_ten_newest(self):
        directory = f"{ROOT}/retention"
        old = [f"site-{DOMAIN}-{1700000000 + i}.tar.gz" for i in range(10)]
        # Other sites' archives, one of them a site whose name begins with this one's.
        others = [f"site-other.example.com-{1700000000 + i}.tar.gz" for i in range(11)]
        others += [f"site-{DOMAIN}-staging.io-{1600000000 + i}.tar.gz" for i in range(2)]
        script = f"mkdir -p {directory} && cd {directory}"
        for i, name in enumerate(old + others):
            script += f" && touch -d '@{1700000000 + i % 11}' {name}"
        self.sh(script)

        match, path = self.backup("run_backup", {"domain": DOMAIN, "storageTarget": "local://retention"})
        self.assertEqual(match["pruned"], "1")
        left = self.names_in(directory)
        self.assertNotIn(old[0], left)
        self.assertEqual(left, sorted(old[1:] + others + [path.rsplit("/", 1)[1]]))

        # Ten or fewer archives of the label: nothing goes.
        self.sh(f"rm {directory}/{old[1]} {directory}/{old[2]}")
        match, _ = self.backup("run_backup", {"domain": DOMAIN, "storageTarget": "local://retention"})
        self.assertEqual(match["pruned"], "0")

    def test_other_targets_land_in_the_backup_root_without_retention(self):
        old = [f"site-{DOMAIN}-{1600000000 + i}.tar.gz" for i in range(11)]
        self.sh(f"mkdir -p {ROOT} && cd {ROOT} && touch " + " ".join(old))
        match, path = self.backup("run_backup", {"domain": DOMAIN, "storageTarget": "s3://bucket"})
        self.assertRegex(path, rf"^{ROOT}/site-{re.escape(DOMAIN)}-\d+\.tar\.gz$")
        self.assertEqual(match["pruned"], "0")
        self.assertTrue(set(old) <= set(self.names_in(ROOT)))

        # A relative climb that stays inside the backup root is fine.
        _, path = self.backup("run_backup", {"domain": DOMAIN, "storageTarget": "local://a/../b"})
        self.assertTrue(path.startswith(f"{ROOT}/b/"), path)

    def test_targets_leaving_the_backup_root_are_refused(self):
        for target in ("local://../../../etc/cron.d", "local://x/../../quillmere-other"):
            with self.subTest(target=target):
                before = self.snapshot("/etc/cron.d", "/var/backups")
                self.fails("run_backup", {"domain": DOMAIN, "storageTarget": target},
                           f"create backup target: {target} leads outside {ROOT}")
                self.assertEqual(self.snapshot("/etc/cron.d", "/var/backups"), before)

    def test_full_backup_disk_fails_clearly_and_leaves_nothing(self):
        directory = f"{ROOT}/small"
        self.sh(f"mkdir -p {directory} && mount -t tmpfs -o size=256k tmpfs {directory}")
        try:
            # Random bytes do not compress: the archive cannot fit.
            self.sh(f"head -c 2M /dev/urandom > /var/www/quillmere/{DOMAIN}/public/noise.bin")
            error = self.fails("run_backup", {"domain": DOMAIN, "storageTarget": "local://small"})
            self.assertEqual(self.names_in(directory), [])
            self.assertRegex(error, rf"^backup disk is full in {directory}: tar -czf {directory}/"
                                    rf"\.site-{re.escape(DOMAIN)}-\d+\.tar\.gz\.partial -C /var/www/quillmere "
                                    rf"{re.escape(DOMAIN)} failed: exit status \d+$")
        finally:
            self.sh(f"rm -f /var/www/quillmere/{DOMAIN}/public/noise.bin; umount {directory}")

    def test_failed_tar_leaves_no_archive(self):
        directory = f"{ROOT}/failing"
        # A tar that writes part of its archive, then fails or is killed.
        endings = (("exit 2", "exit status 2"), ("kill -KILL $$", "signal: killed"))
        try:
            for ending, cause in endings:
                with self.subTest(cause=cause):
                    self.host.write_file("/usr/local/bin/tar", f'#!/bin/sh\nprintf half > "$2"\n{ending}\n', mode=0o755)
                    error = self.fails("run_backup", {"domain": DOMAIN, "storageTarget": "local://failing"})
                    self.assertEqual(self.names_in(directory), [])
                    self.assertRegex(error, rf"^tar -czf {directory}/\.site-{re.escape(DOMAIN)}-\d+\.tar\.gz\.partial "
                                            rf"-C /var/www/quillmere {re.escape(DOMAIN)} failed: {cause}$")
        finally:
            self.sh("rm -f /usr/local/bin/tar")

    def test_google_drive_target_without_credentials_keeps_the_archive(self):
        self.sh(f"mkdir -p {ROOT} && rm -f {ROOT}/server-gd-*.tar.gz")
        self.drive.clear()
        for config in ({}, {"accessToken": "tok"}, {"accessToken": " ", "folderId": "abc"}):
            with self.subTest(config=config):
                self.fails("server_full_backup", {"serverId": "gd", "storageTarget": "gdrive://x",
                                                  "backupConfig": config},
                           "Google Drive backup credentials were not provided to the server agent")
                self.assertNotEqual(self.sh(f"ls {ROOT}/server-gd-*.tar.gz").split(), [])
        self.assertEqual(self.drive.requests(), [])

    def test_google_drive_upload(self):
        token = "ya29.drive-test-token"
        payload = {"domain": DOMAIN, "storageTarget": "gdrive://ignored",
                   "backupConfig": {"accessToken": f"  {token}\n", "folderId": " folder-abc "}}
        self.drive.clear()
        self.drive.answer(200, {"id": "1DriveFileId", "name": "ignored"})
        result = self.host.capability("run_backup", payload, trace_exec=True)
        self.assertEqual(result["exitCode"], 0, result["stderr"])
        match = re.match(r"^created site backup archive (\S+) \(([0-9.]+ [KMGTP]?B)\) in \d+s "
                         r"and uploaded it to Google Drive file 1DriveFileId$", result["stdout"])
        self.assertIsNotNone(match, result["stdout"])
        path = match[1]
        self.assertRegex(path, rf"^{ROOT}/site-{re.escape(DOMAIN)}-\d+\.tar\.gz$")
        archive = self.host.read_bytes(path)
        self.assertEqual(match[2], human_bytes(len(archive)))

        [(line, headers, body)] = self.drive.requests()
        self.assertEqual(line, "POST /upload/drive/v3/files?uploadType=multipart&fields=id,name HTTP/1.1")
        sent = {name.lower(): value for name, value in headers}
        self.assertEqual(sent["authorization"], f"Bearer {token}")
        self.assertEqual(sent["host"], "www.googleapis.com")
        content_type = sent["content-type"]
        self.assertTrue(content_type.startswith("multipart/form-data; boundary="), content_type)
        boundary = content_type.split("boundary=", 1)[1]
        self.assertRegex(boundary, r"^[0-9A-Za-z'()+_,./:=?-]{1,70}$")
        self.assertNotIn(boundary.encode(), archive)
        name = path.rsplit("/", 1)[1]
        metadata = json.dumps({"name": name, "parents": ["folder-abc"]}, separators=(",", ":"))
        expected = (f"--{boundary}\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{metadata}\r\n"
                    f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
                    f"Content-Type: application/gzip\r\n\r\n").encode() + archive + f"\r\n--{boundary}--\r\n".encode()
        self.assertEqual(body, expected)
        self.assertEqual(int(sent["content-length"]), len(expected))
        # The token goes only into the request header.
        for text in (result["stdout"], result["stderr"], result["agentLog"], json.dumps(result["exec"])):
            self.assertNotIn(token, text)

        # The Drive's refusals, verbatim; the local archive stays.
        refusal = '{"error": {"code": 401, "message": "Invalid Credentials"}}'
        cases = ((401, refusal + "\n", f"Google Drive upload failed with HTTP 401: {refusal}"),
                 (200, {"name": name}, "Google Drive upload did not return a file id"))
        for status, answer, message in cases:
            with self.subTest(status=status, answer=answer):
                self.drive.clear()
                self.drive.answer(status, answer)
                result = self.host.capability("run_backup", payload)
                self.assertEqual((result["exitCode"], result["stderr"]), (1, message))
                self.assertNotIn(token, result["agentLog"])
                [(_, again, _)] = self.drive.requests()
                self.assertNotEqual(dict(again)["Content-Type"], content_type)  # a new boundary each time
        self.assertTrue(self.host.exists(path))

        # Without the test CA in the system's trust bundle the stand-in is not believed.
        self.drive.distrust()
        try:
            self.drive.clear()
            error = self.fails("run_backup", payload,
                               prefix='Post "https://www.googleapis.com/upload/drive/v3/files?uploadType=multipart'
                                      '&fields=id,name": ')
            self.assertIn("certificate", error)
            self.assertNotIn(token, error)
            self.assertEqual(self.drive.requests(), [])
        finally:
            self.drive.trust()


class ServerBackupWithoutWebTree(HostTestCase):
    """A host without /var/www: the server backup's fallback archive."""

    def test_agent_token_and_release_key_stay_out(self):
        token = "qm-agent-token-never-archived"
        self.host.sh("rm -rf /var/www", check=True)
        self.host.write_file("/etc/quillmere/agent.env", f"QUILLMERE_AGENT_TOKEN={token}\n", mode=0o600)
        self.host.sh("test -e /etc/quillmere/release-public.pem || printf 'release key\\n' > "
                     "/etc/quillmere/release-public.pem", check=True)
        self.host.write_file("/etc/quillmere/mailboxes/info.json", "{}\n")
        result = self.host.capability("server_full_backup", {"storageTarget": "local://fallback"})
        self.assertEqual(result["exitCode"], 0, result["stderr"])
        first, note = result["stdout"].split("\n")
        match = LOCAL_OUTPUT.match(first)
        self.assertIsNotNone(match, first)
        self.assertEqual(note, "no /var/www on this server: the archive holds /etc/quillmere without agent.env "
                               "and release-public.pem")
        entries = self.host.run(["tar", "-tzf", match["path"]], check=True).stdout.split()
        self.assertIn("quillmere/mailboxes/info.json", entries)
        self.assertNotIn("quillmere/agent.env", entries)
        self.assertNotIn("quillmere/release-public.pem", entries)
        found = self.host.sh(f"tar -xzOf {match['path']} | grep -ac {token} || true").stdout
        self.assertEqual(found, "0\n")


if __name__ == "__main__":
    unittest.main()
