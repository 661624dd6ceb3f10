"""Every capability that handles a password or a token, run through the real
agent (started with QUILLMERE_AGENT_TOKEN) while a watcher inside the test
host samples /proc/*/cmdline and /proc/*/environ of every process as fast as
it can: no secret shows in any process, in the command's outputs, in the
agent's log, or in any file written during the run except the one place each
secret belongs."""

import json
import sys
import unittest

from drive_standin import DriveStandIn
from host_watch import ProcessWatch, files_holding, overlay_entries
from testhost import AGENT_PATH, TOKEN, HostTestCase

import devplane

CREDENTIALS_DIR = "/etc/quillmere/database-credentials"
IMPORTS = "/var/backups/quillmere/imports"
STAGING = "/var/backups/quillmere/imported"
CPANEL_DOMAIN = "import.secrets.example"

# Distinctive, and without characters any layer would escape, so that a plain
# byte search finds every copy.
SSH_PASSWORD = "qmS3cret-ssh-Vx81Lq"
MYSQL_PASSWORD = "qmS3cret-mysql-Kd42Pw"
PG_PASSWORD = "qmS3cret-pg-Zt63Hn"
MAIL_PASSWORD = "qmS3cret-mail-Rb27Yc"
MAIL_RESET = "qmS3cret-reset-Gu59Ae"
DRIVE_ACCESS = "ya29.qmS3cret-access-Wm14"
DRIVE_REFRESH = "1//qmS3cret-refresh-Np88"
DRIVE_CLIENT_SECRET = "GOCSPX-qmS3cret-client-Ej30"
WP_PASSWORD = "qmS3cret-wordpress-Hs75Ty"

# A small cPanel account whose wp-config.php makes the import create a
# database user with the WordPress password.
FIXTURE = r"""
import io, sys, tarfile
out, domain, password = sys.argv[1], sys.argv[2], sys.stdin.read()
files = {
    "userdata/main": f"user: sec\nmain_domain: {domain}\n",
    "homedir/public_html/index.php": "<?php echo 'imported';\n",
    "homedir/public_html/wp-config.php":
        f"<?php\ndefine( 'DB_NAME', 'sec_wp' );\ndefine( 'DB_USER', 'sec_wpuser' );\n"
        f"define( 'DB_PASSWORD', '{password}' );\ndefine( 'DB_HOST', 'localhost' );\n",
    "mysql/sec_wp.sql": "CREATE TABLE posts (id INT);\nINSERT INTO posts VALUES (1);\n",
}
with tarfile.open(out, "w:gz") as tar:
    for name, text in files.items():
        data = text.encode()
        info = tarfile.TarInfo(f"cpmove-sec/{name}")
        info.size, info.mode = len(data), 0o600
        tar.addfile(info, io.BytesIO(data))
"""


def ms(ns):
    return f"{ns / 1e6:.1f} ms"


class SecretsWatched(HostTestCase):
    services = ("nginx", "php8.2-fpm", "sshd", "mariadb", "postgresql", "postfix", "dovecot")
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.drive = DriveStandIn(cls.host)
        cls.host.run(["mkdir", "-p", IMPORTS, "/var/www/quillmere/ssh.secrets.example",
                      "/var/www/quillmere/backup.secrets.example/public"], check=True)
        cls.host.write_file("/var/www/quillmere/backup.secrets.example/public/index.html", "kept\n")
        cls.host.run(["python3", "-c", FIXTURE, f"{IMPORTS}/cpmove-sec.tar.gz", CPANEL_DOMAIN],
                     input=WP_PASSWORD, check=True)

    def watched(self, name, payload, children, secrets, belongs=None, in_argv=dict):
        """Runs the capability under the process watch and searches everything
        for each secret (and for the payload's encoded text). belongs:
        {secret: [paths]} of the files where that secret is stored by design;
        each must hold it. in_argv: {secret: program} where a program takes
        that secret only as an argument; how long it was seen holding it is
        reported. secrets, belongs and in_argv may be functions called after
        the run, for a secret that only exists then. Returns the result and
        the watch."""
        host = self.host
        uppers = overlay_entries(host)
        since = float(host.run(["date", "+%s.%N"], check=True).stdout)
        with ProcessWatch(host) as watch:
            result = host.capability(name, payload)
        self.assertEqual(result["exitCode"], 0, f"{name} failed:\n{result['stderr']}\n{result['agentLog']}")

        # The watch saw the agent and the programs that carry the secrets.
        seen = watch.programs()
        for program in ("quillmere-agent", *children):
            self.assertIn(program, seen, f"the watch never saw {program}; it saw {sorted(seen)}")

        if callable(secrets):
            secrets, belongs = secrets(), belongs()
        if callable(in_argv):
            in_argv = in_argv()
        encoded = devplane.encode_payload(payload)
        needles = {**{s: s for s in secrets}, TOKEN: TOKEN, "the payload's encoded text": encoded}

        # Processes. The control plane stand-in holds the agent token by
        # nature; the agent's process is handed it in its environment (by
        # nsenter here, before the exec) and clears it there once read,
        # before it starts any child.
        agent, scrubbed, exposure = self.agent_token_window(watch)

        def allowed(sight, where, needle):
            if where == "cmdline" and sight.program == in_argv.get(needle):
                return True
            if needle != TOKEN:
                return False
            if where == "cmdline":
                return "devplane.py" in " ".join(sight.argv)
            return sight.pid == agent and sight.last < scrubbed

        for label, needle in needles.items():
            found = [(s, where) for s, where in watch.holding(needle) if not allowed(s, where, needle)]
            self.assertEqual(found, [], f"{label} seen in a process")

        # The command's outputs and the agent's log; the command text is the
        # control plane's own and carries the payload.
        for label, needle in needles.items():
            for key in ("stdout", "stderr", "agentLog", *(() if needle == encoded else ("command",))):
                self.assertNotIn(needle, result[key], f"{label} in {key}")

        # Files written during the run.
        belongs = belongs or {}
        hits = files_holding(host, list(needles.values()), uppers, since)
        for label, needle in needles.items():
            holding = sorted(p for p, found in hits.items() if needle in found
                             and not p.startswith("/tmp/.qm-proc-watch/"))
            self.assertEqual(holding, sorted(belongs.get(needle, [])), f"files holding {label}")

        lives = {}
        for sight in watch.sights:
            if sight.program in children:
                first, last, _ = lives.get(sight.pid, (sight.first, sight.last, None))
                lives[sight.pid] = (min(first, sight.first), max(last, sight.last), sight.program)
        shown = ", ".join(f"{p} {ms(last - first)}" for first, last, p in sorted(lives.values(), key=lambda v: v[2]))
        span = max(s.last for s in watch.sights) - min(s.first for s in watch.sights)
        token = "never seen" if exposure is None else f"seen up to {ms(exposure)} after the exec"
        for needle, program in in_argv.items():
            holding = [sight for sight, where in watch.holding(needle) if where == "cmdline"]
            window = max((s.last for s in holding), default=0) - min((s.first for s in holding), default=0)
            token += f"; {program} held its secret argument for {ms(window)} ({len(holding)} looks)"
        print(f"\n{name}: {watch.sweeps} sweeps ({ms(span / max(watch.sweeps - 1, 1))} each), {watch.samples} "
              f"process samples, {len(watch.pids)} processes, {len(watch.sights)} distinct looks; children "
              f"seen for {shown}; token in the agent's environment {token}", file=sys.stderr)
        return result, watch

    def agent_token_window(self, watch):
        """The agent's pid, the time of the first look at it without the token
        in its environment, and how long after its exec the token was still
        seen there (None when never)."""
        runs = [s for s in watch.sights if s.argv[:1] == [AGENT_PATH]]
        self.assertTrue(runs, "the watch never saw the agent")
        # Sights come in order of their first look; children fork later.
        agent = runs[0].pid
        own = [s for s in runs if s.pid == agent]
        clean = [s for s in own if TOKEN.encode() not in s.environ]
        self.assertTrue(clean, "the agent's environment held its token for as long as it ran")
        held = [s for s in own if TOKEN.encode() in s.environ]
        exposure = max(s.last for s in held) - own[0].first if held else None
        return agent, clean[0].first, exposure

    def test_site_ssh_access(self):
        self.watched("site_ssh_access", {"domain": "ssh.secrets.example", "accessMode": "shell",
                                         "sshPassword": SSH_PASSWORD},
                     children=("chpasswd",), secrets=(SSH_PASSWORD,))

    def test_site_ssh_access_fallback_puts_only_the_hash_in_an_argument(self):
        # Without a working chpasswd the password is hashed by openssl from
        # standard input and set with usermod -p, which takes the hash (never
        # the password) only as an argument.
        host, user = self.host, "qm_fallback_secrets_example"
        host.run(["mkdir", "-p", "/var/www/quillmere/fallback.secrets.example"], check=True)
        host.run(["cp", "-p", "/usr/sbin/chpasswd", "/root/chpasswd.saved"], check=True)
        removed = host.remove_program("chpasswd")
        try:
            def shadow_hash():
                return host.run(["getent", "shadow", user], check=True).stdout.split(":")[1]

            self.watched("site_ssh_access", {"domain": "fallback.secrets.example", "sshPassword": SSH_PASSWORD},
                         children=("openssl", "usermod"),
                         secrets=lambda: (SSH_PASSWORD, shadow_hash()),
                         # The shadow tools keep their previous copy in shadow-.
                         belongs=lambda: {shadow_hash(): ["/etc/shadow", "/etc/shadow-"]},
                         in_argv=lambda: {shadow_hash(): "usermod"})
        finally:
            for path in removed:
                host.run(["cp", "-p", "/root/chpasswd.saved", path], check=True)

    def test_create_database(self):
        cases = (
            ("given password, MariaDB", {"databaseId": "sec_my", "username": "sec_my", "password": MYSQL_PASSWORD},
             ("mysql",)),
            ("given password, PostgreSQL", {"databaseId": "sec_pg", "username": "sec_pg", "password": PG_PASSWORD,
                                            "engine": "postgresql"}, ("psql",)),
        )
        for label, payload, children in cases:
            with self.subTest(label):
                stored = f"{CREDENTIALS_DIR}/{payload['databaseId']}.json"
                self.watched("create_database", payload, children, (payload["password"],),
                             belongs={payload["password"]: [stored]})

    def test_create_database_generated_password(self):
        # Known only after the run, from the credentials file.
        stored = f"{CREDENTIALS_DIR}/sec_gen.json"

        def password():
            return json.loads(self.host.read_file(stored))["password"]

        self.watched("create_database", {"databaseId": "sec_gen", "username": "sec_gen"}, ("mysql",),
                     secrets=lambda: (password(),), belongs=lambda: {password(): [stored]})
        self.assertEqual(len(password()), 24)

    def test_mailbox_create_and_update(self):
        address = "owner@secrets.example"
        self.watched("mailbox_create", {"mailbox": address, "password": MAIL_PASSWORD, "quotaGb": 1},
                     children=("doveadm",), secrets=(MAIL_PASSWORD,))
        self.watched("mailbox_update", {"mailbox": address, "action": "reset_password", "password": MAIL_RESET},
                     children=("doveadm",), secrets=(MAIL_RESET, MAIL_PASSWORD))

    def test_backup_to_google_drive(self):
        self.drive.clear()
        self.drive.answer(200, {"id": "1SecretsFileId"})
        config = {"accessToken": DRIVE_ACCESS, "folderId": "folder-secrets", "refreshToken": DRIVE_REFRESH,
                  "clientSecret": DRIVE_CLIENT_SECRET, "clientId": "client-id.apps.example"}
        result, _ = self.watched(
            "run_backup", {"domain": "backup.secrets.example", "storageTarget": "gdrive://x", "backupConfig": config},
            children=("tar",), secrets=(DRIVE_ACCESS, DRIVE_REFRESH, DRIVE_CLIENT_SECRET),
            # The stand-in's record of the request: the bearer header is where the token goes.
            belongs={DRIVE_ACCESS: ["/tmp/drive-standin/request-1.head"]})
        self.assertTrue(result["stdout"].endswith("uploaded it to Google Drive file 1SecretsFileId"), result["stdout"])

    def test_cpanel_import(self):
        # The account's own files hold its WordPress password: the site's
        # wp-config.php only, as the staged copy is gone when the import ends.
        public = f"/var/www/quillmere/{CPANEL_DOMAIN}/public/wp-config.php"
        result, _ = self.watched("cpanel_import", {"archivePath": f"{IMPORTS}/cpmove-sec.tar.gz"},
                                 children=("mysql",), secrets=(WP_PASSWORD,),
                                 belongs={WP_PASSWORD: [public]})
        self.assertFalse(self.host.exists(f"{STAGING}/cpmove-sec.tar.gz"))
        components = [(c["component"], c["status"]) for c in json.loads(result["stdout"])["components"]]
        self.assertIn(("wordpress", "imported"), components)


if __name__ == "__main__":
    unittest.main()
