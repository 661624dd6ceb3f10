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
import subprocess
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



# -- mail: what the server installer leaves behind ---------------------------

VMAIL_ID = 5000
MAIL_MAPS = "/etc/quillmere"
POSTFIX_HASH_MAPS = ("postfix-virtual-mailboxes", "postfix-virtual-aliases")
POSTFIX_REGEXP_MAP = "postfix-virtual-domains.regexp"
DOVECOT_USERS = MAIL_MAPS + "/dovecot-users"


def _chown(path, user, group):
    import grp
    import pwd
    os.chown(path, pwd.getpwnam(user).pw_uid, grp.getgrnam(group).gr_gid)


def _touch(path, mode, user, group):
    if not os.path.exists(path):
        open(path, "a").close()
    _chown(path, user, group)
    os.chmod(path, mode)


def prepare_mail_base():
    """The vmail account, the storage root and the map files under
    /etc/quillmere with the owners Postfix and Dovecot need to read them.
    Both services call it; the first one does the work."""
    with hostlib.Lock(os.path.join(hostlib.LOCK_DIR, "mail-base.lock")):
        if _done_once("mail-base"):
            return
        import grp
        import pwd
        try:
            grp.getgrnam("vmail")
        except KeyError:
            _check(["/usr/sbin/groupadd", "-g", str(VMAIL_ID), "vmail"], "groupadd vmail")
        try:
            pwd.getpwnam("vmail")
        except KeyError:
            _check(["/usr/sbin/useradd", "-u", str(VMAIL_ID), "-g", "vmail", "-d", "/var/vmail",
                    "-M", "-s", "/usr/sbin/nologin", "vmail"], "useradd vmail")
        _run_dir("/var/vmail", 0o755, "vmail", "vmail")
        Postfix.configure()
        _run_dir(MAIL_MAPS, 0o755)
        for name in (*POSTFIX_HASH_MAPS, POSTFIX_REGEXP_MAP):
            _touch(f"{MAIL_MAPS}/{name}", 0o640, "root", "postfix")
        for name in POSTFIX_HASH_MAPS:
            # postmap gives the .db the text file's owner and mode.
            _check(["/usr/sbin/postmap", f"hash:{MAIL_MAPS}/{name}"], f"postmap {name}")
        _touch(DOVECOT_USERS, 0o640, "root", "dovecot")
        _mark_done("mail-base")


class Postfix(Service):
    unit = "postfix.service"
    aliases = ("postfix@-.service",)
    description = "Postfix Mail Transport Agent"
    binary = "/usr/sbin/postfix"
    exec_start = (binary, "start-fg")
    start_timeout = 60
    log_files = ("/var/log/mail.log",)
    pid_file = "/var/spool/postfix/pid/master.pid"
    # The installer's settings; the rest is what Debian's "Internet Site" writes.
    settings = (
        "myhostname = qm-testhost.localdomain",
        "mydestination = $myhostname, qm-testhost, localhost.localdomain, localhost",
        "myorigin = /etc/mailname",
        "alias_maps = hash:/etc/aliases",
        "alias_database = hash:/etc/aliases",
        "relayhost =",
        "mynetworks = 127.0.0.0/8 [::ffff:127.0.0.0]/104 [::1]/128",
        "mailbox_size_limit = 0",
        "recipient_delimiter = +",
        "inet_protocols = all",
        "smtpd_relay_restrictions = permit_mynetworks permit_sasl_authenticated "
        "defer_unauth_destination",
        f"virtual_mailbox_domains = regexp:{MAIL_MAPS}/{POSTFIX_REGEXP_MAP}",
        f"virtual_mailbox_maps = hash:{MAIL_MAPS}/postfix-virtual-mailboxes",
        f"virtual_alias_maps = hash:{MAIL_MAPS}/postfix-virtual-aliases",
        "virtual_mailbox_base = /var/vmail",
        f"virtual_minimum_uid = {VMAIL_ID}",
        f"virtual_uid_maps = static:{VMAIL_ID}",
        f"virtual_gid_maps = static:{VMAIL_ID}",
        "inet_interfaces = loopback-only",
        "maillog_file = /var/log/mail.log",
        "smtpd_sasl_type = dovecot",
        "smtpd_sasl_path = private/auth",
    )

    @classmethod
    def configure(cls):
        """main.cf as the installer leaves it (part of prepare_mail_base)."""
        main_cf = "/etc/postfix/main.cf"
        if not os.path.exists(main_cf):  # the package was installed with "No configuration"
            with open("/usr/share/postfix/main.cf.debian") as f:
                text = f.read()
            if os.path.exists("/etc/ssl/private/ssl-cert-snakeoil.key"):
                with open("/usr/share/postfix/main.cf.tls") as f:
                    text += f.read()
            _write(main_cf, text)
        _write("/etc/mailname", "qm-testhost.localdomain\n")
        _check(["/usr/sbin/postconf", "-e", *cls.settings], "postconf -e")
        # Postfix programs wait (about 2 s) while main.cf looks freshly written;
        # the installer wrote it long ago.
        past = time.time() - 60
        os.utime(main_cf, (past, past))
        _check(["/usr/bin/newaliases"], "newaliases")

    def spec(self):
        # The master leaves the process group of "postfix start-fg": signals
        # to the group miss it, so stop it the way Debian's unit does.
        spec = super().spec()
        spec["execStop"] = [{"argv": [self.binary, "stop"], "ignoreFailure": True}]
        return spec

    def prepare(self):
        prepare_mail_base()
        # Debian's ExecStartPre (the chroot copies); "postfix start-fg" checks the rest.
        _check(["/usr/lib/postfix/configure-instance.sh", "-"], "postfix configure-instance")

    def master_pid(self):
        pid = read_pid_file(self.pid_file)
        return pid if hostlib.pid_alive(pid) else None

    def ready(self, main_pid):
        return self.master_pid() is not None and can_connect(("127.0.0.1", 25))

    def reload(self, main_pid):
        # In effect once the master has logged that it re-read main.cf.
        log = self.log_files[0]
        offset = _size(log)
        status, output = run_quiet([self.binary, "reload"])
        if status != 0:
            return status, output
        if not hostlib.wait_until(lambda: "postfix/master" in _grep_from(log, offset, "reload -- "),
                                  10):
            return 1, "postfix: the master did not log its reload within 10 s\n" + output
        return 0, output


class Dovecot(Service):
    unit = "dovecot.service"
    description = "Dovecot IMAP/POP3 email server"
    binary = "/usr/sbin/dovecot"
    exec_start = (binary, "-F")
    log_path = "/var/log/dovecot.log"
    auth_socket = "/var/spool/postfix/private/auth"
    certificate = "/etc/dovecot/private/dovecot.pem"
    key = "/etc/dovecot/private/dovecot.key"
    settings = f"""# Mail server installer: virtual users from /etc/quillmere
listen = 127.0.0.1
auth_mechanisms = plain login
mail_location = maildir:/var/vmail/%d/%n
first_valid_uid = {VMAIL_ID}
log_path = {log_path}
mail_plugins = $mail_plugins quota

passdb {{
  driver = passwd-file
  args = username_format=%u {DOVECOT_USERS}
}}
userdb {{
  driver = passwd-file
  args = username_format=%u {DOVECOT_USERS}
}}

protocol imap {{
  mail_plugins = $mail_plugins imap_quota
}}

plugin {{
  quota = count:User quota
  quota_vsizes = yes
}}

service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = 143
  }}
  inet_listener imaps {{
    port = 0
  }}
}}

service auth {{
  unix_listener {auth_socket} {{
    mode = 0660
    user = postfix
    group = postfix
  }}
}}
"""

    def prepare(self):
        prepare_mail_base()
        if not _done_once("dovecot"):
            # Only the virtual users log in, not the system accounts.
            auth = "/etc/dovecot/conf.d/10-auth.conf"
            with open(auth) as f:
                text = f.read()
            _write(auth, text.replace("\n!include auth-system.conf.ext",
                                      "\n#!include auth-system.conf.ext"))
            _write("/etc/dovecot/local.conf", self.settings)
            if not os.path.exists(self.certificate):
                _check(["/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", self.key,
                        "-out", self.certificate, "-days", "3650",
                        "-subj", "/CN=qm-testhost.localdomain"], "dovecot certificate")
                os.chmod(self.key, 0o600)
            _touch(self.log_path, 0o640, "root", "adm" if _group_exists("adm") else "root")
            _mark_done("dovecot")
        _check(["/usr/bin/doveconf", "-n"], "doveconf -n")

    def ready(self, main_pid):
        return os.path.exists(self.auth_socket) and can_connect(("127.0.0.1", 143))

    def reload(self, main_pid):
        offset = _size(self.log_path)
        status, output = run_quiet(["/usr/bin/doveadm", "reload"])
        if status != 0:
            return status, output
        if not hostlib.wait_until(
                lambda: _grep_from(self.log_path, offset, "reloading configuration"), 10):
            return 1, "dovecot: no reload in its log within 10 s\n" + output
        # The new configuration serves once the listeners are back.
        if not hostlib.wait_until(lambda: self.ready(main_pid), 10):
            return 1, "dovecot: not serving again within 10 s after the reload"
        return 0, output


class Rspamd(Service):
    """Rspamd as Debian's unit runs it. DNS goes to a stub that refuses every
    query at once: blocklist look-ups would otherwise wait for timeouts. Its
    compiled expressions (/var/lib/rspamd, about 9 s to build) come from the
    machine-wide cache."""

    unit = "rspamd.service"
    description = "rapid spam filtering system"
    binary = "/usr/bin/rspamd"
    exec_start = (binary, "-c", "/etc/rspamd/rspamd.conf", "-f")
    user = "_rspamd"
    start_timeout = 60
    dns_stub = ("127.0.0.1", 5353)
    dns_pid_file = STATE + "/rspamd-dns-stub.pid"
    data_dir = "/var/lib/rspamd"
    log = "/var/log/rspamd/rspamd.log"
    ports = (11332, 11333, 11334)

    def prepare(self):
        _run_dir("/run/rspamd", 0o755, "_rspamd", "_rspamd")
        self.start_dns_stub()
        if not _done_once("rspamd"):
            _write("/etc/rspamd/local.d/options.inc",
                   f'dns {{\n  nameserver = ["{self.dns_stub[0]}:{self.dns_stub[1]}"];\n'
                   '  timeout = 1s;\n  retransmits = 1;\n}\n')
            tar = cached_tar("rspamd", _stamp(self.binary), self.build)
            _clear_dir(self.data_dir)
            _check(["/usr/bin/tar", "-C", self.data_dir, "-xpf", tar], "unpack rspamd data")
            _mark_done("rspamd")
        _check(["/usr/bin/rspamadm", "configtest"], "rspamadm configtest")

    def start_dns_stub(self):
        pid = read_pid_file(self.dns_pid_file)
        if hostlib.pid_alive(pid):
            return
        proc = subprocess.Popen(
            hostlib.python_call("services", "refusing_dns_main",
                                [self.dns_stub[0], str(self.dns_stub[1])]),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, close_fds=True)
        with open(self.dns_pid_file, "w") as f:
            f.write(f"{proc.pid}\n")

    def build(self, tar):
        """Runs Rspamd once until its hyperscan databases are written."""
        _clear_dir(self.data_dir)
        offset = _size(self.log)
        log = os.path.join(hostlib.LOG_DIR, "rspamd-build.log")
        with open(log, "wb") as out:
            proc = subprocess.Popen(list(self.exec_start), stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.STDOUT,
                                    user="_rspamd", group="_rspamd", start_new_session=True,
                                    env={"PATH": hostlib.SYSTEMD_PATH, "LANG": "C.UTF-8"})
        try:
            def compiled():
                return _grep_from(self.log, offset, "full hyperscan database")
            if not hostlib.wait_until(lambda: compiled() or proc.poll() is not None, 180):
                raise ServiceError("rspamd: hyperscan databases not compiled within 180 s")
            if proc.poll() is not None:
                raise ServiceError("rspamd exited while building its cache:\n"
                                   + open(log, errors="replace").read()[-3000:])
        finally:
            hostlib.kill_and_wait(proc.pid)
            proc.wait()
        _check(["/usr/bin/tar", "-C", self.data_dir, "-cf", tar, "."], "pack rspamd data")

    def ready(self, main_pid):
        return all(can_connect(("127.0.0.1", port)) for port in self.ports)

    def reload(self, main_pid):
        status, output = run_quiet(["/usr/bin/rspamadm", "configtest"])
        if status != 0:
            return status, output
        before = set(hostlib.children(main_pid))
        os.kill(main_pid, signal.SIGHUP)

        # The main process starts new workers and retires the old ones.
        def replaced():
            now = set(hostlib.children(main_pid))
            return bool(now) and not (now & before) and self.ready(main_pid)
        if not hostlib.wait_until(replaced, 20):
            return 1, "rspamd: workers were not replaced within 20 s"
        return 0, output


def refusing_dns_main(argv):
    """A DNS server that answers every query with REFUSED."""
    import struct
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((argv[0], int(argv[1])))
    while True:
        try:
            query, peer = sock.recvfrom(4096)
            if len(query) < 12 or query[2] & 0x80:
                continue
            ident, flags, qdcount = struct.unpack("!HHH", query[:6])
            end = 12
            while qdcount == 1 and end < len(query) and query[end]:
                end += 1 + query[end]
            question = query[12:end + 5] if qdcount == 1 and end + 5 <= len(query) else b""
            reply_flags = 0x8000 | (flags & 0x7900) | 0x0080 | 5  # QR, opcode, RD; RA; REFUSED
            sock.sendto(struct.pack("!HHHHHH", ident, reply_flags, 1 if question else 0, 0, 0, 0)
                        + question, peer)
        except Exception:  # a bad packet must not end the stub
            continue


def _group_exists(name):
    import grp
    try:
        grp.getgrnam(name)
        return True
    except KeyError:
        return False


def _size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def _grep_from(path, offset, needle):
    """The lines of path after byte offset that contain needle, joined."""
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return ""
    return "".join(line for line in text.splitlines(True) if needle in line)

def _php_services():
    found = []
    for binary in sorted(glob.glob("/usr/sbin/php-fpm[0-9]*")):
        found.append(PhpFpm(binary[len("/usr/sbin/php-fpm"):]))
    return found or [PhpFpm("8.2")]


def all_services():
    return [Nginx(), *_php_services(), Sshd(), MariaDB(), PostgreSQL(), Pebble(),
            Postfix(), Dovecot(), Rspamd()]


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
