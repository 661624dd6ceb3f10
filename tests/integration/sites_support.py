"""Shared helpers of the site integration tests: one test host per test class
with nginx and PHP-FPM running, capability calls that must succeed or fail
with a given text, HTTP requests to a site by name, the files a site owns,
and a check that nothing else on the host changed."""

import contextlib
import time
import zlib

from host_watch import SENSITIVE, HostWatch
from testhost import ADDRESS, HostTestCase, wait_until

SITES = "/var/www/quillmere"
CONF_D = "/etc/nginx/conf.d"
POOLS = "/etc/php/8.2/fpm/pool.d"
ACME = "/var/www/quillmere-acme"


# A tenant's listener on someone else's port: binds 127.0.0.1:PORT as soon
# as nothing listens there (trying every 20 ms), writes its pid file once it listens and
# answers every request with "squatted by <user>".
SQUATTER = r"""
import http.server, os, pwd, sys, time
port, pidfile = int(sys.argv[1]), sys.argv[2]
body = ("squatted by " + pwd.getpwuid(os.getuid()).pw_name).encode()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
class Server(http.server.HTTPServer):
    allow_reuse_address = True  # past the site's closed connections in TIME_WAIT
while True:
    try:
        server = Server(("127.0.0.1", port), Handler)
        break
    except OSError:
        time.sleep(0.02)
with open(pidfile + ".tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(pidfile + ".tmp", pidfile)
server.serve_forever()
"""


def backend_port(domain):
    return zlib.crc32(domain.encode()) % 20000 + 30000


def public_dir(domain):
    return f"{SITES}/{domain}/public"


def nginx_file(domain):
    return f"{CONF_D}/quillmere-{domain}.conf"


def unit_name(domain):
    return f"quillmere-site-{domain}.service"


def unit_file(domain):
    return f"/etc/systemd/system/{unit_name(domain)}"


class SiteHostCase(HostTestCase):
    """A test host shared by the tests of a class, with nginx, PHP-FPM and sshd
    (which every site user's jail preparation reloads) started."""

    services = ("nginx", "php8.2-fpm", "sshd")

    # -- capabilities ----------------------------------------------------------

    def ok(self, name, payload):
        result = self.host.capability(name, payload)
        self.assertEqual(result["exitCode"], 0,
                         f"{name} {payload!r} failed:\n{result['stderr']}\n--- agent ---\n"
                         f"{result.get('agentLog', '')}")
        return result["stdout"]

    def fails(self, name, payload, message=None, prefix=None):
        result = self.host.capability(name, payload)
        self.assertEqual(result["exitCode"], 1, f"{name} {payload!r} did not fail: {result['stdout']}")
        if message is not None:
            self.assertEqual(result["stderr"], message)
        if prefix is not None:
            self.assertTrue(result["stderr"].startswith(prefix), result["stderr"])
        return result["stderr"]

    # -- HTTP ----------------------------------------------------------------

    def get(self, domain, path="/", method="GET"):
        return self.host.http(f"http://{ADDRESS}{path}", host_header=domain, method=method)

    def wait_for(self, domain, path="/", status=200, contains=None, timeout=20):
        """Polls until the site answers with status (and body text); the
        managed services take a moment to listen after their start."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            try:
                last = self.get(domain, path)
                if last[0] == status and (contains is None or contains.encode() in last[2]):
                    return last
            except OSError as e:
                last = e
            if time.monotonic() > deadline:
                self.fail(f"{domain}{path}: wanted {status} {contains!r}, last answer {last!r}\n"
                          f"{self.host.sh('journalctl -n 30 --no-pager -u ' + unit_name(domain)).stdout}")
            time.sleep(0.25)

    # -- tenants --------------------------------------------------------------

    def squat(self, user, port, wait=True):
        """Starts SQUATTER as user on port (ended at the test's end); with wait,
        returns once it listens. Returns its pid file."""
        script, pidfile = "/tmp/qm-squatter.py", f"/tmp/qm-squatter-{port}/pid"
        self.host.write_file(script, SQUATTER, mode=0o644)
        self.sh(f"rm -rf /tmp/qm-squatter-{port} && install -d -o {user} -m 700 /tmp/qm-squatter-{port}")
        self.host.spawn(["runuser", "-u", user, "--", "/usr/bin/python3", script, str(port), pidfile])
        self.addCleanup(self.sh, f"[ ! -s {pidfile} ] || kill $(cat {pidfile})", check=False)
        if wait:
            wait_until(self, f"a listener of {user} on port {port}", lambda: self.host.exists(pidfile))
        return pidfile

    # -- host state ------------------------------------------------------------

    def read(self, path):
        return self.host.read_file(path)

    def sh(self, script, check=True):
        return self.host.sh(script, check=check).stdout

    def processes_of(self, user):
        """Command lines of the processes running as user."""
        done = self.host.run(["ps", "-u", user, "-o", "args="])
        return [line.strip() for line in done.stdout.splitlines() if line.strip()]

    def web_server_ids(self):
        """www-data's user and group ids."""
        return set(self.sh("id -u www-data; getent group www-data | cut -d: -f3").split())

    def held_ids(self, user, pattern):
        """Every user and group id (real, effective, saved, supplementary) held
        by the processes of user whose command line matches pattern."""
        pids = self.sh(f"pgrep -u {user} -f '{pattern}' || true").split()
        self.assertTrue(pids, f"no process of {user} matches {pattern}")
        ids = set()
        for pid in pids:
            for line in self.read(f"/proc/{pid}/status").splitlines():
                if line.startswith(("Uid:", "Gid:", "Groups:")):
                    ids.update(line.split()[1:])
        return ids

    @contextlib.contextmanager
    def unchanged(self, paths=SENSITIVE, trees=(), allowed=()):
        """Fails when the block changes owner, group, mode or content of the
        named paths or of anything below the trees, or writes anywhere on the
        host outside the allowed paths (host_watch.HostWatch)."""
        with HostWatch(self.host, paths, trees, allowed) as watch:
            yield watch
        self.assertEqual(watch.changes(), [], "changed on the host")

    def snapshot(self, *paths):
        """Name, type, mode, owner and content digest of every entry below paths."""
        script = ('for p in "$@"; do [ -e "$p" ] || continue; find "$p" -xdev -printf "%p %y %m %u %s\\n"; '
                  'find "$p" -xdev -type f -exec md5sum {} +; done | sort')
        return self.host.run(["/bin/sh", "-c", script, "sh", *paths]).stdout
