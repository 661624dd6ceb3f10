#!/usr/bin/python3
"""The real services of a test host, started on demand by name.

Each service is a unit built into the systemctl stand-in: the supervisor of
units.py runs its daemon in the foreground (so its output lands in the
unit's journal), and the class below adds what systemd and the package's
unit file would do around it: preparation (runtime directories, data
directories from the machine-wide cache, configuration checks), a readiness
check, and a reload that returns only once it has taken effect.

Adding a service: subclass Service, set `unit`, `aliases`, `description` and
`exec_start` (a foreground command), override prepare/ready/reload where
needed, and add an instance to SERVICES.

    services.py start|stop|restart|reload|status NAME
    services.py list
"""

import glob
import json
import os
import shutil
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostlib  # noqa: E402
from hostlib import CACHE_DIR, STATE, can_connect, read_pid_file, run_quiet  # noqa: E402

CACHE_VERSION = "1"  # bump when a cached template is built differently


class ServiceError(Exception):
    pass


def _check(argv, what, timeout=60, **kwargs):
    status, output = run_quiet(argv, timeout=timeout, **kwargs)
    if status != 0:
        raise ServiceError(f"{what} failed (exit {status}):\n{output.rstrip()}")
    return output


def _stamp(path):
    info = os.stat(path)
    return f"{info.st_size}-{int(info.st_mtime)}"


def cached_tar(name, key, build):
    """Path of the cached tar NAME-KEY.tar in the machine-wide cache, built
    with build(tmp_path) under a lock when missing (hosts may start at once)."""
    path = os.path.join(CACHE_DIR, f"{name}-{key}-v{CACHE_VERSION}.tar")
    if os.path.exists(path):
        return path
    with hostlib.Lock(os.path.join(CACHE_DIR, f"{name}.lock")):
        if os.path.exists(path):
            return path
        for stale in glob.glob(os.path.join(CACHE_DIR, f"{name}-*")):
            os.unlink(stale)  # older versions and interrupted builds
        tmp = f"{path}.{os.getpid()}.tmp"
        build(tmp)
        os.replace(tmp, path)
    return path


def _clear_dir(path):
    for entry in os.listdir(path):
        full = os.path.join(path, entry)
        if os.path.isdir(full) and not os.path.islink(full):
            shutil.rmtree(full)
        else:
            os.unlink(full)


def _done_once(name):
    """True when the one-time set-up NAME already ran in this host."""
    marker = os.path.join(STATE, f"prepared-{name}")
    if os.path.exists(marker):
        return True
    return False


def _mark_done(name):
    open(os.path.join(STATE, f"prepared-{name}"), "w").close()


def _write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def _append_once(path, text):
    try:
        with open(path) as f:
            if text in f.read():
                return
    except FileNotFoundError:
        pass
    with open(path, "a") as f:
        f.write(text)


def _run_dir(path, mode, user="root", group="root"):
    import grp
    import pwd
    os.makedirs(path, exist_ok=True)
    os.chown(path, pwd.getpwnam(user).pw_uid, grp.getgrnam(group).gr_gid)
    os.chmod(path, mode)


class Service:
    unit = None            # canonical unit name, e.g. "nginx.service"
    aliases = ()           # other names it answers to
    description = ""
    exec_start = ()        # the daemon in the foreground
    user = None
    environment = ()       # "KEY=VALUE" words
    kill_signal = "SIGTERM"
    start_timeout = 30     # seconds until ready()
    binary = None          # the service counts as installed when this exists
    log_files = ()         # own log files (syslog format) shown by journalctl -u

    def names(self):
        return (self.unit, *self.aliases)

    def installed(self):
        return self.binary is None or os.path.exists(self.binary)

    def spec(self):
        path = f"/lib/systemd/system/{self.unit}"
        return {
            "name": self.unit, "path": path if os.path.exists(path) else None,
            "description": self.description, "type": "simple",
            "user": self.user, "group": None, "workingDirectory": None,
            "environment": list(self.environment), "environmentFiles": [],
            "execStartPre": [], "execStart": [{"argv": list(self.exec_start),
                                                "ignoreFailure": False}],
            "execStartPost": [], "execReload": [], "execStop": [],
            "restart": "no", "restartSec": 0.1, "remainAfterExit": False, "pidFile": None,
            "timeoutStopSec": 20.0, "killSignal": self.kill_signal,
            "wantedBy": ["multi-user.target"], "hasInstall": True, "builtin": self.unit,
        }

    def prepare(self):
        """Runs before the daemon starts; raises ServiceError to refuse."""

    def ready(self, main_pid):
        return True

    def started(self, main_pid):
        """Runs once ready() holds (what ExecStartPost= would do)."""

    def reload(self, main_pid):
        """Returns (exit status, output) once the reload has taken effect."""
        os.kill(main_pid, signal.SIGHUP)
        return 0, ""


class Nginx(Service):
    unit = "nginx.service"
    description = "A high performance web server and a reverse proxy server"
    binary = "/usr/sbin/nginx"
    exec_start = (binary, "-g", "daemon off; master_process on;")
    kill_signal = "SIGQUIT"
    pid_file = "/run/nginx.pid"

    def prepare(self):
        _check([self.binary, "-t", "-q", "-g", "daemon on; master_process on;"],
               "nginx configuration test")

    def ready(self, main_pid):
        return read_pid_file(self.pid_file) == main_pid and bool(hostlib.children(main_pid))

    def reload(self, main_pid):
        old = set(hostlib.children(main_pid))
        status, output = run_quiet([self.binary, "-g", "daemon on; master_process on;",
                                    "-s", "reload"])
        if status != 0:
            return status, output
        # The reload is asynchronous: it has taken effect once new workers
        # serve and the old ones are gone.

        def replaced():
            now = set(hostlib.children(main_pid))
            return bool(now) and not (now & old)
        if not hostlib.wait_until(replaced, 10):
            return 1, "nginx: workers were not replaced within 10 s\n" + output
        return 0, output


class PhpFpm(Service):
    def __init__(self, version):
        self.version = version
        self.unit = f"php{version}-fpm.service"
        self.description = f"The PHP {version} FastCGI Process Manager"
        self.binary = f"/usr/sbin/php-fpm{version}"
        self.config = f"/etc/php/{version}/fpm/php-fpm.conf"
        self.exec_start = (self.binary, "--nodaemonize", "--fpm-config", self.config)
        self.pid_file = f"/run/php/php{version}-fpm.pid"

    def sockets(self):
        found = []
        for path in sorted(glob.glob(f"/etc/php/{self.version}/fpm/pool.d/*.conf")):
            pool = None
            try:
                with open(path) as f:
                    lines = f.read().splitlines()
            except OSError:
                continue
            for line in lines:
                line = line.split(";", 1)[0].strip()
                if line.startswith("[") and line.endswith("]"):
                    pool = line[1:-1]
                elif line.startswith("listen") and "=" in line:
                    key, value = (part.strip() for part in line.split("=", 1))
                    if key == "listen" and value.startswith("/"):
                        found.append(value.replace("$pool", pool or ""))
        return found

    def test_config(self):
        return run_quiet([self.binary, "-t", "--fpm-config", self.config])

    def prepare(self):
        _run_dir("/run/php", 0o755)
        status, output = self.test_config()
        if status != 0:
            raise ServiceError(f"php-fpm configuration test failed:\n{output.rstrip()}")

    def ready(self, main_pid):
        return read_pid_file(self.pid_file) == main_pid and \
            all(os.path.exists(s) for s in self.sockets())

    def started(self, main_pid):
        # Debian's php-fpm-socket-helper: the version-less socket name.
        link, target = "/run/php/php-fpm.sock", f"/run/php/php{self.version}-fpm.sock"
        if os.path.exists(target) and not os.path.lexists(link):
            os.symlink(target, link)

    def reload(self, main_pid):
        # USR2 with an invalid pool ends the whole PHP-FPM: test first.
        status, output = self.test_config()
        if status != 0:
            return status, output
        try:
            before = os.stat(self.pid_file)
            before = (before.st_ino, before.st_mtime_ns)
        except OSError:
            before = None
        os.kill(main_pid, signal.SIGUSR2)

        def done():
            try:
                info = os.stat(self.pid_file)
            except OSError:
                return False
            return (info.st_ino, info.st_mtime_ns) != before and self.ready(main_pid)
        if not hostlib.wait_until(done, 10):
            return 1, "php-fpm did not come back within 10 s after USR2"
        return 0, ""


class Sshd(Service):
    unit = "ssh.service"
    aliases = ("sshd.service",)
    description = "OpenBSD Secure Shell server"
    binary = "/usr/sbin/sshd"
    exec_start = (binary, "-D")
    pid_file = "/run/sshd.pid"

    def prepare(self):
        _run_dir("/run/sshd", 0o755)
        if not glob.glob("/etc/ssh/ssh_host_*_key"):
            _check(["/usr/bin/ssh-keygen", "-A"], "ssh-keygen -A")
        _check([self.binary, "-t"], "sshd -t")

    def ready(self, main_pid):
        return read_pid_file(self.pid_file) == main_pid

    def reload(self, main_pid):
        status, output = run_quiet([self.binary, "-t"])
        if status != 0:
            return status, output
        try:
            before = os.stat(self.pid_file).st_mtime_ns
        except OSError:
            before = None
        os.kill(main_pid, signal.SIGHUP)

        # sshd re-executes itself and writes its pid file again once listening.
        def done():
            try:
                return os.stat(self.pid_file).st_mtime_ns != before
            except OSError:
                return False
        hostlib.wait_until(done, 5)
        return 0, ""


class MariaDB(Service):
    unit = "mariadb.service"
    aliases = ("mysql.service", "mysqld.service")
    description = "MariaDB database server"
    binary = "/usr/sbin/mariadbd"
    exec_start = (binary,)
    user = "mysql"
    start_timeout = 60
    datadir = "/var/lib/mysql"
    socket = "/run/mysqld/mysqld.sock"
    # Small and fast: the data lives in memory and is thrown away.
    settings = ("[mysqld]\n"
                "innodb_buffer_pool_size = 32M\n"
                "innodb_log_file_size = 8M\n"
                "performance_schema = OFF\n")

    def prepare(self):
        _run_dir("/run/mysqld", 0o755, "mysql", "mysql")
        if _done_once("mariadb"):
            return
        _write("/etc/mysql/mariadb.conf.d/90-testhost.cnf", self.settings)
        tar = cached_tar("mariadb", _stamp(self.binary), self.build)
        _run_dir(self.datadir, 0o755, "mysql", "mysql")
        _clear_dir(self.datadir)
        _check(["/usr/bin/tar", "-C", self.datadir, "-xpf", tar], "unpack mariadb data")
        _mark_done("mariadb")

    def build(self, tar):
        _run_dir(self.datadir, 0o755, "mysql", "mysql")
        _clear_dir(self.datadir)
        _check(["/usr/bin/mariadb-install-db", "--user=mysql", f"--datadir={self.datadir}",
                "--skip-test-db", "--auth-root-authentication-method=socket"],
               "mariadb-install-db", timeout=120)
        _check(["/usr/bin/tar", "-C", self.datadir, "-cf", tar, "."], "pack mariadb data")

    def ready(self, main_pid):
        return can_connect(self.socket)


class PostgreSQL(Service):
    version = "15"
    unit = "postgresql.service"
    aliases = (f"postgresql@{version}-main.service",)
    description = "PostgreSQL RDBMS"
    binary = f"/usr/lib/postgresql/{version}/bin/postgres"
    confdir = f"/etc/postgresql/{version}/main"
    datadir = f"/var/lib/postgresql/{version}/main"
    exec_start = (binary, "-D", datadir, "-c", f"config_file={confdir}/postgresql.conf")
    user = "postgres"
    kill_signal = "SIGINT"  # fast shutdown, as pg_ctlcluster stop does
    socket = f"/run/postgresql/.s.PGSQL.5432"

    def prepare(self):
        _run_dir("/run/postgresql", 0o2775, "postgres", "postgres")
        if _done_once("postgresql"):
            return
        tar = cached_tar("postgresql", _stamp(self.binary), self.build)
        self.remove_cluster()
        _check(["/usr/bin/tar", "-C", "/", "-xpf", tar], "unpack postgresql cluster")
        _mark_done("postgresql")

    def remove_cluster(self):
        for path in (self.confdir, self.datadir):
            shutil.rmtree(path, ignore_errors=True)

    def build(self, tar):
        self.remove_cluster()
        _check(["/usr/bin/pg_createcluster", self.version, "main",
                "-o", "fsync=off", "-o", "synchronous_commit=off",
                "-o", "full_page_writes=off", "--", "--no-sync"],
               "pg_createcluster", timeout=120)
        _check(["/usr/bin/tar", "-C", "/", "-cf", tar, self.confdir[1:], self.datadir[1:]],
               "pack postgresql cluster")

    def ready(self, main_pid):
        return can_connect(self.socket)


class Pebble(Service):
    """A local ACME server. certbot reaches it through /etc/letsencrypt/cli.ini
    and trusts its listener through the system CA bundle; its HTTP-01
    validation fetches from port 80 of the names' addresses (DNS: the host's
    responder, which answers from /etc/hosts)."""

    unit = "pebble.service"
    description = "Pebble ACME test server"
    binary = "/usr/bin/pebble"
    directory = "/etc/pebble-testhost"
    config = directory + "/pebble-config.json"
    exec_start = (binary, "-config", config, "-dnsserver", "127.0.0.1:53")
    environment = ("PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=0", "PEBBLE_AUTHZREUSE=0")
    url = "https://127.0.0.1:14000/dir"

    def prepare(self):
        d = self.directory
        if not os.path.exists(f"{d}/cert.pem"):
            os.makedirs(d, exist_ok=True)
            tar = cached_tar("pebble-listener", "1", self.build_certificates)
            _check(["/usr/bin/tar", "-C", d, "-xf", tar], "unpack pebble listener certificate")
        _write(self.config, json.dumps({"pebble": {
            "listenAddress": "127.0.0.1:14000",
            "managementListenAddress": "127.0.0.1:15000",
            "certificate": f"{d}/cert.pem", "privateKey": f"{d}/key.pem",
            "httpPort": 80, "tlsPort": 443, "ocspResponderURL": "",
            "externalAccountBindingRequired": False}}, indent=2) + "\n")
        with open(f"{d}/ca.pem") as f:
            _append_once("/etc/ssl/certs/ca-certificates.crt", f.read())
        os.makedirs("/etc/letsencrypt", exist_ok=True)
        _append_once("/etc/letsencrypt/cli.ini", f"\nserver = {self.url}\n")

    def build_certificates(self, tar):
        # A CA of our own and a certificate for its listener (127.0.0.1).
        work = os.path.join(STATE, "pebble-certificates")
        os.makedirs(work, exist_ok=True)
        script = (
            "set -e\n"
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout ca.key -out ca.pem -days 3650 -subj '/CN=testhost pebble listener CA'\n"
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout key.pem -out cert.csr -subj /CN=localhost\n"
            "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n"
            "extendedKeyUsage=serverAuth\\n' > ext.cnf\n"
            "openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-days 3650 -extfile ext.cnf -out cert.pem\n")
        _check(["/bin/sh", "-c", script], "pebble listener certificate", cwd=work)
        _check(["/usr/bin/tar", "-C", work, "-cf", tar, "ca.pem", "cert.pem", "key.pem"],
               "pack pebble listener certificate")
        shutil.rmtree(work, ignore_errors=True)

    def ready(self, main_pid):
        return can_connect(("127.0.0.1", 14000))


def _php_services():
    found = []
    for binary in sorted(glob.glob("/usr/sbin/php-fpm[0-9]*")):
        found.append(PhpFpm(binary[len("/usr/sbin/php-fpm"):]))
    return found or [PhpFpm("8.2")]


def all_services():
    return [Nginx(), *_php_services(), Sshd(), MariaDB(), PostgreSQL(), Pebble()]


def available():
    return [s for s in all_services() if s.installed()]


def lookup(unit):
    """The built-in service answering to a unit name, or None."""
    if not unit.endswith(".service"):
        unit = unit + ".service"
    for service in all_services():
        if unit in service.names():
            return service if service.installed() else None
    return None


def main(argv):
    import units
    if argv == ["list"]:
        for service in available():
            print(service.unit[:-len(".service")])
        return 0
    if len(argv) != 2 or argv[0] not in ("start", "stop", "restart", "reload", "status"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    verb, name = argv
    if name in ("sshd", "ssh"):
        name = "ssh"
    if lookup(name) is None:
        print(f"unknown or not installed service {name!r}; known: "
              f"{', '.join(s.unit[:-8] for s in available())}", file=sys.stderr)
        return 2
    status = units.systemctl_main([verb, name] + (["--no-pager", "-n", "20"]
                                                  if verb == "status" else []))
    if status != 0 and verb != "status":
        units.systemctl_main(["status", name, "--no-pager", "-n", "30"])
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
