"""site_app_deploy through the real agent in the test host: archives built
there, real npm builds as the site user, the release's service under the
systemctl stand-in, nginx in front, the health check against the real
process, rollback to the live release, databases on real MariaDB and
PostgreSQL, and builds that plant links to make the agent reach outside the
site."""

import hashlib
import json
import posixpath
import re
import unittest

from host_watch import SENSITIVE
from sites_support import SITES, SiteHostCase, backend_port, nginx_file, unit_file, unit_name

UPLOADS = "/tmp/quillmere-deployments"
ENV_STORE = "/var/lib/quillmere/deploy-env"
LIVE_RECORDS = "/var/lib/quillmere/live-release"
STAMP = r"\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\] "

# Writes a tar.gz (or plain tar) from a JSON list of entries: [name, kind,
# content-or-target, mode]; names are stored exactly as given.
MAKE_ARCHIVE = r"""
import io, json, sys, tarfile
path, entries = sys.argv[1], json.loads(sys.argv[2])
with tarfile.open(path, "w" if path.endswith(".tar") else "w:gz", format=tarfile.GNU_FORMAT) as tar:
    for name, kind, data, mode in entries:
        info = tarfile.TarInfo(name)
        info.mode = mode
        if kind == "dir":
            info.type = tarfile.DIRTYPE
            tar.addfile(info)
        elif kind == "link":
            info.type = tarfile.SYMTYPE
            info.linkname = data
            tar.addfile(info)
        else:
            raw = data.encode()
            info.size = len(raw)
            tar.addfile(info, io.BytesIO(raw))
"""

NPMRC = "audit=false\nfund=false\nupdate-notifier=false\n"

# A server on PORT that says which release it is and what it was given.
SERVER = """
const http = require("http");
const fs = require("fs");
const { execFileSync } = require("child_process");
http.createServer((req, res) => {
  if (req.url === "/env") {
    res.end(JSON.stringify({uid: process.getuid(), NODE_ENV: process.env.NODE_ENV, PORT: process.env.PORT,
                            HOSTNAME: process.env.HOSTNAME, GREETING: process.env.GREETING,
                            PUBLIC_ROOT: process.env.PUBLIC_ROOT}));
    return;
  }
  if (req.url === "/db") {
    const url = new URL(process.env.DATABASE_URL);
    const user = decodeURIComponent(url.username), password = decodeURIComponent(url.password);
    const database = url.pathname.slice(1);
    let out;
    try {
      if (url.protocol === "postgresql:") {
        out = execFileSync("psql", [`host=${url.hostname} port=${url.port} user=${user} dbname=${database}`,
                                    "-Atc", "select current_user"], {env: {PGPASSWORD: password}});
      } else {
        out = execFileSync("mariadb", ["-h", url.hostname, "-P", url.port, "-u", user, "-N", "-B", database,
                                       "-e", "select current_user()"], {env: {MYSQL_PWD: password}});
      }
      res.end("db " + out.toString().trim());
    } catch (e) {
      res.statusCode = 500;
      res.end("db error " + e);
    }
    return;
  }
  res.end("%(label)s");
}).listen(Number(process.env.PORT), process.env.HOSTNAME);
"""

# The build, run as the site user: records who it ran as and with what.
BUILD = """
const fs = require("fs");
fs.writeFileSync("built.txt", JSON.stringify({uid: process.getuid(), gids: [process.getgid(), ...process.getgroups()],
  HOME: process.env.HOME,
  cache: process.env.npm_config_cache, CACHE: process.env.NPM_CONFIG_CACHE, cwd: process.cwd()}));
"""


def site_user(domain):
    return "qm_" + domain.replace(".", "_")


def node_app(label, build="node build.js", start="node server.js", extra=()):
    package = {"name": "app", "version": "1.0.0", "private": True,
               "scripts": {"build": build, "start": start}}
    return [("package.json", "file", json.dumps(package), 0o644),
            (".npmrc", "file", NPMRC, 0o644),
            ("build.js", "file", BUILD, 0o644),
            ("server.js", "file", SERVER % {"label": label}, 0o644),
            *extra]


class DeployCase(SiteHostCase):
    domain = None  # a Node.js site made for the whole class, when named

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if cls.domain:
            result = cls.host.capability("create_site", {"domain": cls.domain, "runtime": "nginx-nodejs"})
            assert result["exitCode"] == 0, result["stderr"]

    def archive(self, name, entries):
        path = f"{UPLOADS}/{name}"
        self.sh(f"mkdir -p {posixpath.dirname(path)}")
        self.host.run(["python3", "-c", MAKE_ARCHIVE, path, json.dumps([list(e) for e in entries])], check=True)
        return path

    def sha256(self, path):
        return hashlib.sha256(self.host.read_bytes(path)).hexdigest()

    def deploy(self, domain, archive, **payload):
        return self.host.capability("site_app_deploy", {"domain": domain, "archivePath": archive, **payload})

    def deployed(self, domain, archive, **payload):
        result = self.deploy(domain, archive, **payload)
        self.assertEqual(result["exitCode"], 0, f"{result['stderr']}\n--- agent ---\n{result.get('agentLog', '')}")
        return result["stdout"]

    def release(self, domain, release_id):
        return f"{SITES}/{domain}/.quillmere/deployments/{release_id}"

    def current(self, domain):
        return self.sh(f"readlink {SITES}/{domain}/.quillmere/current").strip()

    def unit_lines(self, domain):
        return dict(line.split("=", 1) for line in self.read(unit_file(domain)).splitlines() if "=" in line)


class NodeReleases(DeployCase):
    domain = "shop.example.com"

    def test_1_release_builds_as_the_site_user_and_goes_live(self):
        domain, user, port = self.domain, site_user(self.domain), backend_port(self.domain)
        archive = self.archive("one.tar.gz", node_app("release one"))
        out = self.deployed(domain, archive, deploymentId="r1", archiveSha256=self.sha256(archive).upper(),
                            env={"GREETING": "it's me", "lower": "dropped", "PORT": "1", "NODE_ENV": "dev"})
        app = self.release(domain, "r1")
        self.assertEqual(out, f"deployed {domain} from one.tar.gz, built in {app}, started runtime nginx-nodejs "
                              f"on port {port}; deploy log: {app}/deploy.log")

        # The build ran as the site user with its home and the site's npm cache.
        uid = int(self.sh(f"id -u {user}"))
        built = json.loads(self.read(f"{app}/built.txt"))
        self.assertEqual({str(g) for g in built.pop("gids")} & self.web_server_ids(), set())
        cache = f"{SITES}/{domain}/.npm"
        self.assertEqual(built, {"uid": uid, "HOME": f"{SITES}/{domain}", "cache": cache, "CACHE": cache,
                                 "cwd": app})
        self.assertEqual(self.sh(f"stat -c '%U:%G %a' {cache}").strip(), f"{user}:www-data 2750")

        self.assertEqual(self.read(f"{app}/.env.production"),
                         f"GREETING='it'\"'\"'s me'\nHOSTNAME='127.0.0.1'\nNODE_ENV='production'\nPORT='{port}'\n")
        self.assertEqual(self.sh(f"stat -c '%U %a' {app}/.env.production").strip(), "root 600")
        # systemd reads a copy in root's own tree.
        stored = f"{ENV_STORE}/{domain}/r1.env"
        self.assertEqual(self.read(stored), self.read(f"{app}/.env.production"))
        self.assertEqual(self.sh(f"stat -c '%U %a' {stored} {ENV_STORE}/{domain} {ENV_STORE} "
                                 "/var/lib/quillmere").split("\n")[:4],
                         ["root 600", "root 700", "root 700", "root 755"])
        unit = self.unit_lines(domain)
        self.assertEqual((unit["User"], unit["Group"], unit["WorkingDirectory"], unit["ExecStart"],
                          unit["EnvironmentFile"]),
                         (user, user, app, "/bin/bash -lc 'npm run start'", f"-{stored}"))
        self.assertEqual(self.sh(f"systemctl is-active {unit_name(domain)}").strip(), "active")
        self.assertIn("node server.js", self.processes_of(user))
        self.assertEqual(self.held_ids(user, "node server.js") & self.web_server_ids(), set())

        # nginx proxies to it, and the process got the environment.
        self.wait_for(domain, "/", contains="release one")
        env = json.loads(self.get(domain, "/env")[2])
        self.assertEqual(env, {"uid": uid, "NODE_ENV": "production", "PORT": str(port), "HOSTNAME": "127.0.0.1",
                               "GREETING": "it's me", "PUBLIC_ROOT": app})
        self.assertIn(f"proxy_pass http://127.0.0.1:{port};", self.read(nginx_file(domain)))
        self.assertEqual(self.current(domain), app)
        self.assertEqual(self.sh(f"stat -c '%U:%G %a' {SITES}/{domain}/.quillmere").strip(),
                         f"{user}:www-data 2750")

        log = self.read(f"{app}/deploy.log")
        self.assertRegex(log, f"^{STAMP}build\n(.|\n)*\n\n{STAMP}completed\nruntime=nginx-nodejs port={port} "
                              f"publicRoot={re.escape(app)}\n\n$")

    def test_2_crashing_release_gives_way_to_the_live_one(self):
        domain, port = self.domain, backend_port(self.domain)
        live = self.current(domain)
        self.assertTrue(live.endswith("/r1"), live)
        # As a release deployed before the root-only copies existed: the
        # rollback makes its copy from the release's own file.
        stored = f"{ENV_STORE}/{domain}/r1.env"
        self.sh(f"rm {stored}")
        archive = self.archive("two.tar.gz", node_app("release two", start="node crash.js",
                                                      extra=[("crash.js", "file", "process.exit(3)\n", 0o644)]))
        result = self.deploy(domain, archive, deploymentId="r2")
        self.assertEqual(result["exitCode"], 1, result["stdout"])
        error = result["stderr"]
        self.assertRegex(error, r"^deployment health check failed and previous release was restored when "
                                rf"available: runtime did not become healthy at http://127\.0\.0\.1:{port}/ "
                                r"after \d+ attempts: .+\n\ndeploy diagnostics for " + re.escape(domain) + "\n")
        self.assertIn("service journal:", error)

        # The first release is back: unit, nginx, current, and it answers.
        unit = self.unit_lines(domain)
        self.assertEqual((unit["WorkingDirectory"], unit["ExecStart"], unit["EnvironmentFile"]),
                         (live, "/bin/bash -lc 'npm run start'", f"-{ENV_STORE}/{domain}/r1.env"))
        self.assertEqual(self.current(domain), live)
        self.assertEqual(self.read(f"{LIVE_RECORDS}/{domain}"), "r1\n")
        self.wait_for(domain, "/", contains="release one")
        env = json.loads(self.get(domain, "/env")[2])
        self.assertEqual((env["NODE_ENV"], env["GREETING"], env["PORT"]), ("production", "it's me", str(port)))
        self.assertEqual(self.read(stored), self.read(f"{live}/.env.production"))
        self.assertEqual(self.sh(f"stat -c '%U %a' {stored}").strip(), "root 600")
        log = self.read(f"{self.release(domain, 'r2')}/deploy.log")
        self.assertRegex(log, f"^{STAMP}build\n(.|\n)*\n\n{STAMP}health-check\nruntime did not become healthy"
                              f"(.|\n)*\n\ndeploy diagnostics for {re.escape(domain)}\n")

    def test_3_refusals_leave_the_live_release_alone(self):
        domain = self.domain
        live = self.current(domain)
        good = self.archive("good.tar.gz", node_app("x"))
        outside = "deployment archive must live under an quillMere deployments directory"
        unavailable = "deployment archive unavailable: "
        # Upload places a tenant could have made or filled: /tmp is everyone's.
        user = site_user(domain)
        shared = self.archive("shared/app.tar.gz", node_app("from a shared directory"))
        self.sh(f"chmod 0777 {UPLOADS}/shared")
        theirs = self.archive("theirs/app.tar.gz", node_app("from the tenant's directory"))
        self.sh(f"chown {user} {UPLOADS}/theirs")
        owned = self.archive("owned.tar.gz", node_app("the tenant's file"))
        self.sh(f"chown {user} {owned}")
        self.sh(f"ln -s {good} {UPLOADS}/link.tar.gz")
        cases = [
            ({"archivePath": "/etc/passwd"}, outside),
            ({"archivePath": f"{UPLOADS}/a/../../../etc/shadow"}, outside),
            ({"archivePath": ""}, "archivePath is required"),
            ({"archivePath": good, "archiveSha256": "0" * 64}, "deployment archive checksum mismatch"),
            ({"archivePath": shared}, f"{unavailable}{UPLOADS}/shared is writable by group or others"),
            ({"archivePath": theirs}, f"{unavailable}{UPLOADS}/theirs is not owned by root"),
            ({"archivePath": owned}, f"{unavailable}{owned} is not owned by root"),
            ({"archivePath": f"{UPLOADS}/link.tar.gz"}, f"{unavailable}{UPLOADS}/link.tar.gz is a symbolic link"),
            ({"archivePath": f"{UPLOADS}/missing.tar.gz"},
             f"{unavailable}open {UPLOADS}/missing.tar.gz: no such file or directory"),
            ({"archivePath": self.archive("evil.tar.gz", [("../../escape.txt", "file", "x", 0o644)])},
             "extract deployment archive: blocked unsafe archive path: ../../escape.txt"),
            ({"archivePath": self.archive("evil2.tar.gz", [("a/../../b", "file", "x", 0o644)])},
             "extract deployment archive: blocked unsafe archive path: a/../../b"),
            ({"archivePath": good, "startCommand": "nohup node server.js"},
             "deployment start command must run in the foreground under systemd; remove nohup/background '&' "
             "wrappers from: nohup node server.js"),
            ({"archivePath": good, "startCommand": "node server.js &"},
             "deployment start command must run in the foreground under systemd; remove nohup/background '&' "
             "wrappers from: node server.js &"),
        ]
        for payload, error in cases:
            with self.subTest(payload=payload):
                result = self.host.capability("site_app_deploy", {"domain": domain, "deploymentId": "bad",
                                                                  **payload})
                self.assertEqual((result["exitCode"], result["stderr"]), (1, error))
        self.assertFalse(self.host.exists(f"{SITES}/{domain}/.quillmere/escape.txt"))
        self.assertFalse(self.host.exists(f"{SITES}/{domain}/escape.txt"))
        self.assertEqual(self.current(domain), live)
        self.assertEqual(self.unit_lines(domain)["WorkingDirectory"], live)
        self.wait_for(domain, "/", contains="release one")

    def test_4_release_name_planted_by_the_tenant_never_reaches_the_unit(self):
        domain, user = self.domain, site_user(self.domain)
        live = self.release(domain, "r1")
        metadata = f"{SITES}/{domain}/.quillmere"
        # The tenant's shell, in the folder it owns: a "release" whose name
        # carries unit lines, and current pointed at it.
        planted = f"{metadata}/deployments/x\nUser=root\nGroup=root"
        self.host.run(["runuser", "-u", user, "--", "sh", "-c", 'mkdir "$1" && ln -sfn "$1" "$2"', "sh",
                       planted, f"{metadata}/current"], check=True)
        # And, with the live release's root-only copy gone, its environment
        # file swapped for a link to a root-only file of variables.
        self.host.write_file("/root/secret.env", "STOLEN=yes\n", mode=0o600)
        stored = f"{ENV_STORE}/{domain}/r1.env"
        self.sh(f"rm -f {stored}")
        self.host.run(["runuser", "-u", user, "--", "ln", "-sf", "/root/secret.env", f"{live}/.env.production"],
                      check=True)
        archive = self.archive("three.tar.gz", node_app("release three", start="node crash.js",
                                                        extra=[("crash.js", "file", "process.exit(3)\n", 0o644)]))
        result = self.deploy(domain, archive, deploymentId="r3")
        self.assertEqual(result["exitCode"], 1, result["stdout"])

        # The rollback went to the release the agent knows was live.
        unit = self.read(unit_file(domain))
        self.assertNotIn("\nUser=root\n", unit)
        self.assertNotIn("\nGroup=root\n", unit)
        self.assertEqual((self.unit_lines(domain)["User"], self.unit_lines(domain)["WorkingDirectory"]), (user, live))
        self.wait_for(domain, "/", contains="release one")
        env = json.loads(self.get(domain, "/env")[2])
        self.assertEqual(env["uid"], int(self.sh(f"id -u {user}")))
        apps = [args for args in self.processes_of("root") if "server.js" in args or "http.server" in args]
        self.assertEqual(apps, [])
        self.assertEqual(self.current(domain), live)
        self.assertFalse(self.host.exists(stored))
        pid = self.sh(f"pgrep -u {user} -f 'node server.js'").split()[0]
        self.assertNotIn("STOLEN=yes", self.read(f"/proc/{pid}/environ"))


class Accounts(DeployCase):
    def assert_runs_as(self, domain, app, user):
        self.assertEqual(self.sh(f"getent passwd {user} | cut -d: -f6").strip(), f"{SITES}/{domain}")
        self.assertEqual(json.loads(self.read(f"{app}/built.txt"))["uid"], int(self.sh(f"id -u {user}")))
        unit = self.unit_lines(domain)
        self.assertEqual((unit["User"], unit["Group"]), (user, user))
        self.wait_for(domain, "/", contains=f"release of {domain}")
        self.assertEqual(self.held_ids(user, "node server.js") & self.web_server_ids(), set())

    def test_only_an_account_of_the_site_builds_and_runs_it(self):
        mine, other = "mine.example.com", "other.example.com"
        for domain in (mine, other):
            self.ok("create_site", {"domain": domain, "runtime": "nginx-nodejs"})
        archive = self.archive("mine.tar.gz", node_app(f"release of {mine}"))
        others = f"getent passwd {site_user(other)}; getent shadow {site_user(other)}; stat -c '%U:%G %a' " \
                 f"{SITES}/{other}/public"
        before = self.sh(others)
        refused = [
            ("another site's account", {"sshUser": site_user(other)},
             f"site user {site_user(other)} already belongs to site {other}"),
            ("another site's name", {"username": other}, f"site user {site_user(other)} already belongs to site {other}"),
        ]
        for number, (title, payload, error) in enumerate(refused):
            with self.subTest(title):
                result = self.deploy(mine, archive, deploymentId=f"r{number}", **payload)
                self.assertEqual((result["exitCode"], result["stderr"]), (1, error))
        cases = [
            ("an account of its own", {"sshUser": "mine-deployer"}, "qm_mine_deployer"),
            ("the site's own", {}, site_user(mine)),
        ]
        for number, (title, payload, user) in enumerate(cases):
            with self.subTest(title):
                self.deployed(mine, archive, deploymentId=f"a{number}", **payload)
                self.assert_runs_as(mine, self.release(mine, f"a{number}"), user)
        self.assertEqual(self.sh(others), before)

    def test_a_site_without_its_account_gets_it_made(self):
        domain = "lost.example.com"
        self.ok("create_site", {"domain": domain, "runtime": "nginx-nodejs"})
        self.sh(f"systemctl stop {unit_name(domain)} && userdel {site_user(domain)}")
        archive = self.archive("lost.tar.gz", node_app(f"release of {domain}"))
        self.deployed(domain, archive, deploymentId="r1")
        self.assert_runs_as(domain, self.release(domain, "r1"), site_user(domain))


class Layouts(DeployCase):
    def test_static_site_is_served_by_the_fallback_server(self):
        domain = "static.example.com"
        self.ok("create_site", {"domain": domain, "runtime": "nginx-nodejs"})
        archive = self.archive("static.tar.gz", [("dist/index.html", "file", "<h1>static build</h1>\n", 0o644),
                                                 ("src/main.js", "file", "// sources\n", 0o644)])
        self.deployed(domain, archive, deploymentId="s1")
        app = self.release(domain, "s1")
        unit = self.unit_lines(domain)
        self.assertEqual(unit["ExecStart"], "/bin/bash -lc 'python3 -m http.server $${PORT:-3000} --bind 127.0.0.1 "
                                            f"--directory '\"'\"'{app}/dist'\"'\"''")
        self.assertIn(f"\nEnvironment=PUBLIC_ROOT={app}/dist\n", self.read(unit_file(domain)))
        # No package.json: no build, so the log holds only the completion.
        self.assertRegex(self.read(f"{app}/deploy.log"), f"^{STAMP}completed\n[^\n]+\n\n$")
        self.wait_for(domain, "/", contains="static build")

    def test_static_release_folder_keeps_its_dot_files_to_itself(self):
        # No package.json and no build folder: the fallback server serves the
        # release folder itself, with the deployment's environment file and
        # whatever hidden files the archive brought.
        domain = "dotfiles.example.com"
        self.ok("create_site", {"domain": domain, "runtime": "nginx-nodejs"})
        archive = self.archive("dotfiles.tar.gz", [("index.html", "file", "<h1>plain release</h1>\n", 0o644),
                                                   (".env", "file", "API_TOKEN=archive-secret\n", 0o644),
                                                   (".git/config", "file", "[core]\n# archive-secret\n", 0o644)])
        self.deployed(domain, archive, deploymentId="h1", env={"API_TOKEN": "deploy-secret"})
        self.wait_for(domain, "/", contains="plain release")
        # The files are there, and the fallback server would hand them out ...
        direct = self.sh(f"curl -s http://127.0.0.1:{backend_port(domain)}/.env")
        self.assertIn("archive-secret", direct)
        # ... but no request through nginx reaches them.
        for path in ("/.env", "/.git/config", "/.env.production"):
            status, _, body = self.get(domain, path)
            self.assertEqual(status, 404, path)
            self.assertNotIn(b"secret", body, path)
        self.assertEqual(self.get(domain, "/index.html")[:3:2], (200, b"<h1>plain release</h1>\n"))

    def test_a_deploy_stopped_by_sigterm_is_reported_interrupted_and_its_build_ended(self):
        # systemctl stop or a package upgrade in the middle of a long build.
        domain = "stopped.example.com"
        user = site_user(domain)
        self.ok("create_site", {"domain": domain, "runtime": "nginx-nodejs"})
        archive = self.archive("stopped.tar.gz", node_app("never live", build="node build.js && sleep 600"))
        payload = {"domain": domain, "archivePath": archive, "deploymentId": "st1"}
        status, log, results = self.host.task_stopped(
            [("site_app_deploy", payload), "uptime"],
            ready=lambda: "sleep 600" in self.processes_of(user))
        self.assertEqual(status, 0, log)
        deploy, after = results
        self.assertEqual((deploy["exitCode"], deploy["stdout"], deploy["stderr"]),
                         (1, "", "interrupted: the agent is stopping"))
        self.assertEqual((after["exitCode"], after["stderr"]), (1, "not run: the agent is stopping"))
        self.assertRegex(log, r"command 1/2 capability site_app_deploy: interrupted, the agent is stopping")
        self.assertIn("quillMere agent stopped (terminated)", log)
        # The build's whole group is gone (the site's starter app runs on), and
        # nothing of the release went live.
        self.assertEqual([p for p in self.processes_of(user) if "sleep" in p or "/deployments/" in p or "npm" in p],
                         [])
        self.assertFalse(self.host.exists(f"{SITES}/{domain}/.quillmere/current"))
        # The control: the same site deploys once nothing stops it.
        archive = self.archive("resumed.tar.gz", node_app("live after all"))
        self.deployed(domain, archive, deploymentId="st2")
        self.wait_for(domain, "/", contains="live after all")

    def test_next_standalone_gets_fresh_assets(self):
        domain = "next.example.com"
        self.ok("create_site", {"domain": domain, "runtime": "nginx-nodejs"})
        server = 'require("http").createServer((q, s) => s.end("next standalone"))' \
                 '.listen(Number(process.env.PORT), process.env.HOSTNAME);\n'
        archive = self.archive("next.tar.gz", [
            ("web/.next/standalone/server.js", "file", server, 0o644),
            ("web/.next/standalone/.next/static/stale.js", "file", "stale", 0o644),
            ("web/.next/static/chunks/app.js", "file", "fresh chunk", 0o755),
            ("web/public/logo.txt", "file", "logo", 0o640),
            ("web/index.txt", "file", "not an index.html", 0o644),
            (".github/workflow.yml", "file", "ci", 0o644),
        ])
        self.deployed(domain, archive, deploymentId="n1", startCommand=" npm  run   start ")
        app = f"{self.release(domain, 'n1')}/web"
        standalone = f"{app}/.next/standalone"
        unit = self.unit_lines(domain)
        self.assertEqual((unit["WorkingDirectory"], unit["ExecStart"]),
                         (app, "/bin/bash -lc 'node .next/standalone/server.js'"))
        self.assertFalse(self.host.exists(f"{standalone}/.next/static/stale.js"))
        self.assertEqual(self.read(f"{standalone}/.next/static/chunks/app.js"), "fresh chunk")
        self.assertEqual(self.sh(f"stat -c '%U %a' {standalone}/.next/static/chunks/app.js "
                                 f"{standalone}/public/logo.txt").split("\n")[:2], ["root 640", "root 640"])
        self.assertIn(f"root {standalone}/public;", self.read(nginx_file(domain)))
        self.wait_for(domain, "/", contains="next standalone")

    def test_extraction_stops_short_of_a_full_disk(self):
        domain = "big.example.com"
        self.ok("create_site", {"domain": domain, "runtime": "nginx-nodejs"})
        deployments = f"{SITES}/{domain}/.quillmere/deployments"
        self.sh(f"mkdir -p {deployments} && mount -t tmpfs -o size=16m,mode=0750 tmpfs {deployments}")
        self.addCleanup(self.sh, f"umount {deployments}", check=False)
        # 24 MiB of zeros: a small archive, a large file.
        archive = f"{UPLOADS}/big.tar.gz"
        self.sh(f"mkdir -p {UPLOADS} /tmp/big && head -c 25165824 /dev/zero > /tmp/big/blob.bin "
                f"&& echo hi > /tmp/big/index.html && tar -C /tmp/big -czf {archive} index.html blob.bin")
        result = self.deploy(domain, archive, deploymentId="b1")
        self.assertEqual(result["exitCode"], 1, result["stdout"])
        self.assertRegex(result["stderr"], r"^extract deployment archive: .*blob\.bin.*free space")
        # It stopped before the file system filled up.
        free = int(self.sh(f"df --output=avail -B1 {deployments} | tail -1"))
        self.assertGreater(free, 800 * 1024)

    def test_domains_with_the_same_formula_port_each_reach_their_own_app(self):
        first, second = "site21.example", "site86.example"
        self.assertEqual(backend_port(first), backend_port(second))
        port = backend_port(first)
        created = [self.ok("create_site", {"domain": domain, "runtime": "nginx-nodejs"}) for domain in (first, second)]
        self.wait_for(first, "/", contains=f"{first} - Coming Soon")
        self.wait_for(second, "/", contains=f"{second} - Coming Soon")
        # The first keeps its port, the second has the next.
        self.assertIn(f" on port {port}, ", created[0])
        self.assertIn(f" on port {port + 1}, ", created[1])

        # A release of the second site keeps to its own port as well.
        archive = self.archive("second.tar.gz", [("index.html", "file", "<h1>second app</h1>\n", 0o644)])
        out = self.deployed(second, archive, deploymentId="c1")
        self.assertIn(f" on port {port + 1}; ", out)
        self.wait_for(second, "/", contains="second app")
        self.wait_for(first, "/", contains=f"{first} - Coming Soon")
        report = self.ok("site_diagnostics", {"domain": second, "runtime": "nginx-nodejs"})
        self.assertIn(f"\nmanaged port: {port + 1}\n", report)
        self.assertIn("<h1>second app</h1>", report)

    def test_a_port_another_tenant_listens_on_first_is_not_given_to_the_site(self):
        tenant, domain = "early.example.com", "late.example.com"
        self.ok("create_site", {"domain": tenant})
        port = backend_port(domain)
        self.squat(site_user(tenant), port)

        # The site gets another port and nginx reaches its own app there.
        created = self.ok("create_site", {"domain": domain, "runtime": "nginx-nodejs"})
        given = int(re.search(r" on port (\d+), ", created).group(1))
        self.assertNotEqual(given, port)
        self.wait_for(domain, "/", contains=f"{domain} - Coming Soon")
        self.assertIn(f"proxy_pass http://127.0.0.1:{given};", self.read(nginx_file(domain)))

        # A release keeps to it, and the health check met the release itself.
        archive = self.archive("late.tar.gz", [("index.html", "file", "<h1>late release</h1>\n", 0o644)])
        out = self.deployed(domain, archive, deploymentId="l1")
        self.assertIn(f" on port {given}; ", out)
        self.wait_for(domain, "/", contains="late release")

    def test_a_tenant_on_the_port_at_the_health_check_fails_it_and_the_next_deploy_moves(self):
        tenant, domain = "grabber.example.com", "held.example.com"
        self.ok("create_site", {"domain": tenant})
        created = self.ok("create_site", {"domain": domain, "runtime": "nginx-nodejs"})
        port = int(re.search(r" on port (\d+), ", created).group(1))
        self.wait_for(domain, "/", contains=f"{domain} - Coming Soon")
        # The tenant waits for the port to come free. The release listens
        # only 3 s after its start, so the tenant gets the port at the restart.
        self.squat(site_user(tenant), port, wait=False)
        slow = ('setTimeout(() => require("http").createServer((q, s) => s.end("slow release"))'
                '.listen(Number(process.env.PORT), process.env.HOSTNAME), 3000);\n')
        archive = self.archive("held.tar.gz", [("server.js", "file", slow, 0o644)])
        result = self.deploy(domain, archive, deploymentId="h1", startCommand="node server.js")
        self.assertEqual(result["exitCode"], 1, f"the tenant's answer passed the health check: {result['stdout']}")
        uid = self.sh(f"id -u {site_user(tenant)}").strip()
        held = f"port {port} is held by a process of uid {uid} ({site_user(tenant)}), not of "
        self.assertTrue(result["stderr"].startswith(
            "deployment health check failed and previous release was restored when available: " + held +
            site_user(domain) + "\n"), result["stderr"])
        self.assertIn(f"\nbackend listener: failed: {held}an account of site {domain}\n", result["stderr"])

        # The next deploy leaves the port to the tenant and takes a free one.
        archive = self.archive("held2.tar.gz", [("index.html", "file", "<h1>held release</h1>\n", 0o644)])
        out = self.deployed(domain, archive, deploymentId="h2")
        given = int(re.search(r" on port (\d+); ", out).group(1))
        self.assertNotEqual(given, port)
        self.wait_for(domain, "/", contains="held release")
        self.assertIn(f"proxy_pass http://127.0.0.1:{given};", self.read(nginx_file(domain)))

    def test_hand_over_of_older_releases_keeps_them_private_to_the_run_user(self):
        domain, user = "older.example.com", site_user("older.example.com")
        self.ok("create_site", {"domain": domain, "runtime": "nginx-nodejs"})
        first = self.archive("older1.tar.gz", [("index.html", "file", "<h1>first</h1>\n", 0o644)])
        self.deployed(domain, first, deploymentId="o1", env={"API_KEY": "first-secret"})
        old = self.release(domain, "o1")
        # The tenant plants a set-group-ID program of its own group in the
        # release it owns, for the next deployment's hand-over.
        program = f"{old}/x"
        self.host.run(["runuser", "-u", user, "--", "sh", "-c",
                       'cp /usr/bin/python3 "$1" && chgrp "$(id -g)" "$1" && chmod 2700 "$1"', "sh", program],
                      check=True)
        second = self.archive("older2.tar.gz", [("index.html", "file", "<h1>second</h1>\n", 0o644)])
        self.deployed(domain, second, deploymentId="o2")
        self.wait_for(domain, "/", contains="second")

        env = f"{old}/.env.production"
        # The run user reads its own values; the web server's group does not.
        self.assertIn("API_KEY='first-secret'", self.host.run(["runuser", "-u", user, "--", "cat", env]).stdout)
        self.assertEqual(self.host.run(["runuser", "-u", "www-data", "--", "cat", env]).stdout, "")
        # The planted program runs as the tenant's own group, never as www-data.
        web_gid = self.sh("getent group www-data | cut -d: -f3").strip()
        ran = self.host.run(["runuser", "-u", user, "--", program, "-c", "import os; print(os.getegid())"])
        self.assertEqual(ran.stdout.strip(), self.sh(f"id -g {user}").strip(), ran.stderr)
        self.assertNotEqual(ran.stdout.strip(), web_gid)
        self.assertEqual(self.sh(f"stat -c '%U:%G %a' {env} {program}").split("\n")[:2],
                         [f"{user}:www-data 600", f"{user}:www-data 750"])

    def test_a_release_whose_record_cannot_be_written_never_goes_live(self):
        domain = "record.example.com"
        record = f"{LIVE_RECORDS}/{domain}"
        self.ok("create_site", {"domain": domain, "runtime": "nginx-nodejs"})
        first = self.archive("record1.tar.gz", [("index.html", "file", "<h1>first</h1>\n", 0o644)])
        self.deployed(domain, first, deploymentId="v1")
        live = self.release(domain, "v1")
        self.assertEqual(self.read(record), "v1\n")
        # A directory where the record goes: it cannot be replaced.
        self.sh(f"rm {record} && mkdir -p {record}/held")
        second = self.archive("record2.tar.gz", [("index.html", "file", "<h1>second</h1>\n", 0o644)])
        result = self.deploy(domain, second, deploymentId="v2")
        self.assertEqual(result["exitCode"], 1, result["stdout"])
        self.assertTrue(result["stderr"].startswith("record live release: "), result["stderr"])
        # Nothing switched: the first release still serves.
        self.assertEqual(self.unit_lines(domain)["WorkingDirectory"], live)
        self.assertIn(live, self.read(nginx_file(domain)))
        self.assertEqual(self.current(domain), live)
        self.wait_for(domain, "/", contains="first")
        # Control: with the record writable again the same release goes live.
        self.sh(f"rm -r {record}")
        self.deployed(domain, second, deploymentId="v2")
        self.wait_for(domain, "/", contains="second")
        self.assertEqual(self.read(record), "v2\n")
        self.assertEqual(self.current(domain), self.release(domain, "v2"))

    def test_unsafe_app_directory_name_is_refused(self):
        domain = "odd.example.com"
        self.ok("create_site", {"domain": domain, "runtime": "nginx-nodejs"})
        archive = self.archive("odd.tar.gz", [("my app/index.html", "file", "x", 0o644)])
        result = self.deploy(domain, archive, deploymentId="o1")
        self.assertEqual(result["exitCode"], 1)
        self.assertIn("my app", result["stderr"])
        self.assertTrue(result["stderr"].startswith("deployment app directory name is not safe"), result["stderr"])


class PlantedLinks(DeployCase):
    """Builds run the tenant's own scripts as the site user; what they plant
    must not make the agent (root) write or read outside the site."""

    domain = "links.example.com"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The agent's state directory, as an earlier deployment leaves it.
        cls.host.run(["mkdir", "-p", "-m", "0755", "/var/lib/quillmere"], check=True)

    def allowed(self):
        return (f"{SITES}/{self.domain}", unit_file(self.domain), "/etc/systemd/system/multi-user.target.wants",
                "/etc/nginx/conf.d", "/etc/ssh/sshd_config.d", "/run", "/var/lib/sudo", "/tmp", "/root/.npm",
                ENV_STORE, "/var/lib/quillmere/live-release", "/var/lib/quillmere/backend-ports")

    def test_build_links_are_never_followed(self):
        domain = self.domain
        self.sh("mkdir -p /srv/outside && echo keep > /srv/outside/file.txt")
        # A root-only file of variables (another site's environment, say).
        self.host.write_file("/root/secret.env", "STOLEN=yes\n", mode=0o600)
        build = ("ln -sf /etc/shadow deploy.log && rm -rf .next/static && ln -s /srv/outside .next/static "
                 "&& ln -s /srv/outside public/escape && ln -sf /root/secret.env .env.production")
        archive = self.archive("links.tar.gz", node_app("links", build=build, extra=[
            (".next/standalone/server.js", "file",
             'require("http").createServer((q, s) => s.end("stolen=" + process.env.STOLEN))'
             '.listen(Number(process.env.PORT));\n', 0o644),
            (".next/static/a.js", "file", "a", 0o644),
            ("public/p.txt", "file", "p", 0o644),
        ]))
        with self.unchanged(paths=SENSITIVE, trees=("/srv/outside",), allowed=self.allowed()):
            self.deployed(domain, archive, deploymentId="l1")
        app = self.release(domain, "l1")
        standalone = f"{app}/.next/standalone"
        # Nothing came in from outside either.
        self.assertFalse(self.host.exists(f"{standalone}/.next/static/file.txt"))
        self.assertFalse(self.host.exists(f"{standalone}/.next/static"))
        self.assertEqual(self.sh(f"ls {standalone}/public").split(), ["p.txt"])
        self.wait_for(domain, "/", contains="stolen=undefined")
        report = self.ok("deploy_diagnostics", {"domain": domain})
        self.assertIn(f"\ndeploy log tail: unavailable: {app}/deploy.log is a symbolic link\n", report)
        for line in self.read("/etc/shadow").splitlines():
            self.assertNotIn(line, report)

    def test_deploy_log_made_a_fifo_never_blocks_the_agent(self):
        domain = self.domain
        release = self.release(domain, "l3")
        fifo = f"{release}/deploy.log"
        # Should the agent hang on it, a reader lets it go on after the test.
        self.addCleanup(self.sh, f"[ -p {fifo} ] && timeout 5 cat {fifo} >/dev/null; true", check=False)
        archive = self.archive("fifo.tar.gz", node_app("fifo release", build="mkfifo deploy.log"))
        result = self.host.task([("site_app_deploy", {"domain": domain, "archivePath": archive,
                                                      "deploymentId": "l3"})], timeout=120)[0]
        self.assertEqual(result["exitCode"], 0, result["stderr"])
        self.assertEqual(self.current(domain), release)
        self.wait_for(domain, "/", contains="fifo release")
        # Left as the build made it: nothing was written into it or put in its place.
        self.assertEqual(self.sh(f"stat -c %F {fifo}").strip(), "fifo")
        report = self.ok("deploy_diagnostics", {"domain": domain})
        self.assertIn(f"\ndeploy log tail: unavailable: ", report)

    def test_release_swapped_for_a_link_fails_the_deployment(self):
        domain = self.domain
        self.sh("mkdir -p /srv/elsewhere && echo keep > /srv/elsewhere/file.txt")
        release = self.release(domain, "l2")
        build = f"mv {release} {release}.moved && ln -s /srv/elsewhere {release}"
        archive = self.archive("swap.tar.gz", node_app("swap", build=build))
        live = self.current(domain)
        with self.unchanged(paths=SENSITIVE, trees=("/srv/elsewhere",), allowed=self.allowed()):
            result = self.deploy(domain, archive, deploymentId="l2")
        self.assertEqual(result["exitCode"], 1, result["stdout"])
        self.assertRegex(result["stderr"], "^open app directory: .*symbolic link")
        self.assertEqual(self.current(domain), live)


class Databases(DeployCase):
    services = SiteHostCase.services + ("mariadb", "postgresql")

    def test_engines_create_a_database_the_app_reaches(self):
        for engine, domain in (("postgresql", "pg.example.com"), ("mariadb", "maria.example.com")):
            with self.subTest(engine=engine):
                self.ok("create_site", {"domain": domain, "runtime": "nginx-nodejs"})
                archive = self.archive(f"{engine}.tar.gz", node_app(engine))
                name = "qm_" + domain.replace(".", "_")
                out = self.deployed(domain, archive, deploymentId="d1", engine=f" {engine.upper()} ",
                                    env={"DATABASE_URL": "overridden"})
                self.assertIn(f" on port {backend_port(domain)}\ncreated {engine} database {name} and injected "
                              f"DATABASE_URL; deploy log: ", out)
                env = self.read(f"{self.release(domain, 'd1')}/.env.production")
                self.assertRegex(env, rf"\nDATABASE_URL='{'postgresql' if engine == 'postgresql' else 'mysql'}"
                                      rf"://{name}:[A-Za-z0-9_-]{{24}}@127\.0\.0\.1:\d+/{name}'\n")
                self.wait_for(domain, "/", contains=engine)
                status, _, body = self.get(domain, "/db")
                self.assertEqual((status, body.decode()[:3]), (200, "db "), body)
                self.assertIn(name, body.decode())

    def query(self, engine, name, password, sql):
        """Runs sql in database name as the user of that name, over TCP as the app connects."""
        if engine == "postgresql":
            done = self.host.run(["psql", f"host=127.0.0.1 user={name} dbname={name}", "-v", "ON_ERROR_STOP=1",
                                  "-At", "-c", sql], env={"PGPASSWORD": password})
        else:
            done = self.host.run(["mariadb", "-h", "127.0.0.1", "-u", name, "-N", "-B", name, "-e", sql],
                                 env={"MYSQL_PWD": password})
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.strip()

    def test_a_long_named_site_keeps_the_database_an_earlier_release_made(self):
        # Identifier parts past 32 bytes: the database carries the cut name,
        # made as earlier releases made it, with a record of no site or of the site.
        cases = [("mariadb", "legacy-application-with-long-name.example.com", False),
                 ("postgresql", "bound-application-with-long-name.example.com", True)]
        for engine, domain, bound in cases:
            with self.subTest(engine=engine, bound=bound):
                name = "qm_" + re.sub("[^a-z0-9_]+", "_", domain).strip("_")[:32]
                self.ok("create_site", {"domain": domain, "runtime": "nginx-nodejs"})
                self.ok("create_database", {"databaseId": name, "username": name, "password": "older-Pass-1",
                                            "engine": engine, **({"domain": domain} if bound else {})})
                credentials = "/etc/quillmere/database-credentials"
                record = json.loads(self.read(f"{credentials}/{name}.json"))
                self.assertEqual(record.get("site"), domain if bound else None)
                if not bound:
                    # Those releases kept no record of the account itself.
                    family = "postgresql" if engine == "postgresql" else "mysql"
                    self.sh(f"rm -f {credentials}/accounts/{family}/{name}.json")
                self.query(engine, name, "older-Pass-1", "CREATE TABLE kept (v TEXT); "
                                                         "INSERT INTO kept VALUES ('older data')")

                archive = self.archive(f"long-{engine}.tar.gz", node_app(f"long {engine}"))
                out = self.deployed(domain, archive, deploymentId="k1", engine=engine)
                self.assertIn(f"\ncreated {engine} database {name} and injected DATABASE_URL; ", out)
                env = self.read(f"{self.release(domain, 'k1')}/.env.production")
                password = re.search(r"\nDATABASE_PASSWORD='([^']+)'\n", env).group(1)
                self.assertRegex(env, rf"\nDATABASE_URL='{'postgresql' if engine == 'postgresql' else 'mysql'}"
                                      rf"://{name}:{re.escape(password)}@127\.0\.0\.1:\d+/{name}'\n")
                self.assertEqual(self.query(engine, name, password, "SELECT v FROM kept"), "older data")
                # Control: the app reaches it with what it was given.
                self.wait_for(domain, "/", contains=f"long {engine}")
                status, _, body = self.get(domain, "/db")
                self.assertEqual((status, body.decode()[:3]), (200, "db "), body)

    def test_a_postgresql_deploy_database_admits_its_own_role_only(self):
        domain = "pgonly.example.com"
        name = "qm_pgonly_example_com"
        self.ok("create_site", {"domain": domain, "runtime": "nginx-nodejs"})
        self.host.run(["sudo", "-n", "-u", "postgres", "psql", "-v", "ON_ERROR_STOP=1", "-c",
                       "CREATE ROLE stranger WITH LOGIN PASSWORD 'stranger-Pass1'"], check=True)

        def stranger_connects():
            done = self.host.run(["psql", f"host=127.0.0.1 user=stranger dbname={name}", "-At", "-c", "SELECT 1"],
                                 env={"PGPASSWORD": "stranger-Pass1"})
            if done.returncode != 0:
                self.assertIn("permission denied for database", done.stderr)
            return done.returncode == 0

        # The second deploy reuses the database, and closes it again after
        # it was left open as the agent's older releases left it.
        for release in ("p1", "p2"):
            with self.subTest(release=release):
                archive = self.archive(f"{release}.tar.gz", node_app(release))
                self.deployed(domain, archive, deploymentId=release, engine="postgresql")
                self.assertFalse(stranger_connects())
                # Control: the app reaches its own database.
                self.wait_for(domain, "/", contains=release)
                status, _, body = self.get(domain, "/db")
                self.assertEqual((status, body.decode()[:3]), (200, "db "), body)
                self.host.run(["sudo", "-n", "-u", "postgres", "psql", "-v", "ON_ERROR_STOP=1", "-c",
                               f"GRANT CONNECT, TEMPORARY ON DATABASE {name} TO PUBLIC"], check=True)
                self.assertTrue(stranger_connects())


if __name__ == "__main__":
    unittest.main()
