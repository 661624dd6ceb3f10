#!/usr/bin/python3
"""PID 1 of a test host.

Started by hostctl.up() as the first process of fresh mount, network, PID,
UTS and IPC namespaces. It lays out the host (copy-on-write overlays over the
machine's system directories, private /run, /tmp and /dev, a network of its
own, names), starts the host's DNS responder and /dev/log sink as threads,
prints one ready line, then reaps orphans until SIGTERM. When it exits the
kernel ends every other process of the namespace and the mounts go with it.
"""

import ctypes
import errno
import os
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))

HOSTNAME = "qm-testhost"
ADDRESS = "203.0.113.7"
SITE_NAMES = ("example.com", "www.example.com")
OVERLAID = ("/etc", "/var", "/usr", "/root", "/home", "/srv", "/opt")
CACHE_DIR = os.environ.get("QM_TESTHOST_CACHE", "/var/cache/quillmere-testhost")

STATE = "/run/testhost"              # the host's own bookkeeping
LIB = "/usr/lib/quillmere-testhost"  # our programs, inside the /usr overlay
PYCACHE = STATE + "/cache/pycache"
SUPPORT_FILES = {
    "hostlib.py": os.path.join(HERE, "hostlib.py"),
    "units.py": os.path.join(HERE, "units.py"),
    "services.py": os.path.join(HERE, "services.py"),
    "devplane.py": os.path.join(SOURCE_DIR, "tools", "devplane", "devplane.py"),
}
STAND_INS = {
    "/usr/bin/systemctl": "systemctl_main",
    "/usr/bin/journalctl": "journalctl_main",
}

MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC, MS_BIND = 1, 2, 4, 8, 4096
_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = (ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                        ctypes.c_ulong, ctypes.c_char_p)


def mount(source, target, fstype, flags=0, data=""):
    if _libc.mount(source.encode(), target.encode(), fstype.encode() if fstype else None,
                   flags, data.encode()) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"mount {fstype or 'bind'} on {target}: {os.strerror(err)}")


def write(path, text, mode=0o644):
    if os.path.islink(path):
        os.unlink(path)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def make_dir(path, mode, user=None, group=None):
    os.makedirs(path, exist_ok=True)
    os.chmod(path, mode)
    uid = gid = -1
    try:
        import grp
        import pwd
        if user:
            uid = pwd.getpwnam(user).pw_uid
        if group:
            gid = grp.getgrnam(group).gr_gid
    except KeyError:
        return  # package not installed: nothing runs as that user
    os.chown(path, uid, gid)
    os.chmod(path, mode)  # chown clears set-group-id


def set_up_filesystems(support):
    os.makedirs(CACHE_DIR, exist_ok=True)
    # No nodev or nosuid: overlay upper layers (sudo after a copy-up) and
    # device nodes of jails live here.
    mount("tmpfs", "/run", "tmpfs", 0, "mode=0755")
    os.makedirs(STATE + "/cache")
    mount(CACHE_DIR, STATE + "/cache", None, MS_BIND)
    for directory in OVERLAID:
        if not os.path.isdir(directory):
            continue
        name = directory.strip("/")
        upper, work = f"{STATE}/upper/{name}", f"{STATE}/work/{name}"
        os.makedirs(upper)
        os.makedirs(work)
        # The merged root takes owner and mode from the upper layer.
        info = os.stat(directory)
        os.chown(upper, info.st_uid, info.st_gid)
        os.chmod(upper, stat.S_IMODE(info.st_mode))
        mount("overlay", directory, "overlay", 0,
              f"lowerdir={directory},upperdir={upper},workdir={work}")
    mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
    set_up_dev()
    # A sysfs of the host's own network namespace, read-only: the machine's
    # stays out of reach.
    try:
        mount("sysfs", "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC)
    except OSError:
        pass
    install_support(support)


def set_up_dev():
    mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755")
    for name, major, minor in (("null", 1, 3), ("zero", 1, 5), ("full", 1, 7),
                               ("random", 1, 8), ("urandom", 1, 9), ("tty", 5, 0)):
        path = "/dev/" + name
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(major, minor))
        os.chmod(path, 0o666)
    os.mkdir("/dev/pts", 0o755)
    mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
          "newinstance,ptmxmode=0666,mode=0620,gid=5")
    os.symlink("pts/ptmx", "/dev/ptmx")
    os.mkdir("/dev/shm")
    mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
    os.symlink("/proc/self/fd", "/dev/fd")
    for number, name in enumerate(("stdin", "stdout", "stderr")):
        os.symlink(f"/proc/self/fd/{number}", "/dev/" + name)


def install_support(support):
    os.makedirs(LIB, exist_ok=True)
    for name, (data, mtime) in support.items():
        path = os.path.join(LIB, name)
        write(path, data.decode(), 0o755)
        # Same mtime as the source: compiled modules cached machine-wide stay valid.
        os.utime(path, (mtime, mtime))
    for path, entry in STAND_INS.items():
        write(path, "#!/usr/bin/python3 -IS\n"
                    "# Test host stand-in: systemd does not run here.\n"
                    "import sys\n"
                    f"sys.path.insert(0, {LIB!r})\n"
                    f"sys.pycache_prefix = {PYCACHE!r}\n"
                    "sys.dont_write_bytecode = False\n"
                    "import units\n"
                    f"sys.exit(units.{entry}(sys.argv[1:]))\n", 0o755)


def set_up_network():
    script = (
        "link set lo up\n"
        "link add eth0 type veth peer name eth0-peer\n"
        f"addr add {ADDRESS}/24 dev eth0\n"
        "link set eth0-peer up\n"
        "link set eth0 up\n"
    )
    subprocess.run(["/usr/sbin/ip", "-batch", "-"], input=script.encode(), check=True,
                   stdout=subprocess.DEVNULL)
    socket.sethostname(HOSTNAME)
    write("/etc/hostname", HOSTNAME + "\n")
    write("/etc/hosts",
          "127.0.0.1\tlocalhost\n"
          f"127.0.1.1\t{HOSTNAME}\n"
          f"{ADDRESS}\t{' '.join(SITE_NAMES)}\n"
          "::1\tlocalhost ip6-localhost ip6-loopback\n"
          "ff02::1\tip6-allnodes\n"
          "ff02::2\tip6-allrouters\n")
    write("/etc/resolv.conf", "nameserver 127.0.0.1\n")


def forget_package_lists():
    # The machine's package lists make every "apt-get -s upgrade" (run by the
    # agent's telemetry) take 10 s or more; a host without network has no use
    # for them. Tests that need packages publish a local repository.
    lists = "/var/lib/apt/lists"
    try:
        entries = os.listdir(lists)
    except OSError:
        return
    for entry in entries:
        path = os.path.join(lists, entry)
        if entry not in ("partial", "lock", "auxfiles") and not os.path.isdir(path):
            os.unlink(path)


def set_up_runtime_dirs():
    # What boot (tmpfiles and the units' RuntimeDirectory=) would create.
    make_dir("/run/lock", 0o1777)
    make_dir("/run/sshd", 0o755)
    make_dir("/run/php", 0o755)
    make_dir("/run/mysqld", 0o755, "mysql", "mysql")
    make_dir("/run/postgresql", 0o2775, "postgres", "postgres")
    make_dir("/run/user", 0o755)
    open("/run/utmp", "a").close()
    try:
        import grp
        os.chown("/run/utmp", 0, grp.getgrnam("utmp").gr_gid)
    except KeyError:
        pass
    os.chmod("/run/utmp", 0o664)
    for sub in ("units", "journal", "log", "locks"):
        make_dir(f"{STATE}/{sub}", 0o755)


# -- DNS: A records from /etc/hosts, read again for every query ------------

def hosts_table():
    table = {}
    try:
        with open("/etc/hosts") as f:
            lines = f.read().splitlines()
    except OSError:
        return table
    for line in lines:
        fields = line.split("#", 1)[0].split()
        if len(fields) < 2:
            continue
        for name in fields[1:]:
            table.setdefault(name.lower().rstrip("."), []).append(fields[0])
    return table


def dns_answer(query):
    if len(query) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", query[:6])
    if flags & 0x8000:
        return None  # a response, not a query
    opcode = (flags >> 11) & 0xF
    header_flags = 0x8000 | (flags & 0x0100) | 0x0400 | 0x0080  # QR, RD copied, AA, RA
    if opcode != 0 or qdcount != 1:
        return struct.pack("!HHHHHH", ident, header_flags | (opcode << 11) | 4, 0, 0, 0, 0)
    labels, pos = [], 12
    while True:
        if pos >= len(query):
            return None
        length = query[pos]
        pos += 1
        if length == 0:
            break
        if length & 0xC0:
            return None
        labels.append(query[pos:pos + length].decode("ascii", "replace"))
        pos += length
    if pos + 4 > len(query):
        return None
    qtype, qclass = struct.unpack("!HH", query[pos:pos + 4])
    question = query[12:pos + 4]
    name = ".".join(labels).lower()
    addresses = hosts_table().get(name)
    answers = []
    if addresses is None:
        rcode = 3  # NXDOMAIN
    else:
        rcode = 0
        family = {1: socket.AF_INET, 28: socket.AF_INET6}.get(qtype) if qclass == 1 else None
        for address in addresses:
            if family is None:
                continue
            try:
                packed = socket.inet_pton(family, address)
            except OSError:
                continue
            answers.append(b"\xc0\x0c" + struct.pack("!HHIH", qtype, 1, 5, len(packed)) + packed)
    header = struct.pack("!HHHHHH", ident, header_flags | rcode, 1, len(answers), 0, 0)
    return header + question + b"".join(answers)


def serve_dns(sock):
    while True:
        try:
            query, peer = sock.recvfrom(4096)
            answer = dns_answer(query)
            if answer is not None:
                sock.sendto(answer, peer)
        except Exception:  # a bad packet must not end the responder
            continue


# -- /dev/log: syslog lines into the host's journal and log files ----------

def serve_syslog(sock):
    import hostlib
    while True:
        try:
            data = sock.recv(65536)
        except OSError:
            continue
        try:
            hostlib.record_syslog(data.decode("utf-8", "replace"))
        except Exception:
            continue


def start_helpers():
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.bind(("127.0.0.1", 53))
    threading.Thread(target=serve_dns, args=(dns,), daemon=True).start()
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.bind("/dev/log")
    os.chmod("/dev/log", 0o666)
    threading.Thread(target=serve_syslog, args=(log,), daemon=True).start()


def reap(signum, frame):
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def stop(signum, frame):
    os._exit(0)


def main():
    if os.getpid() != 1:
        sys.exit("init.py must run as PID 1 of a new PID namespace")
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    support = {}
    for name, path in SUPPORT_FILES.items():
        with open(path, "rb") as f:  # read before the mounts may hide the work tree
            support[name] = (f.read(), os.fstat(f.fileno()).st_mtime)
    try:
        set_up_filesystems(support)
        set_up_network()
        set_up_runtime_dirs()
        forget_package_lists()
        sys.path.insert(0, LIB)
        start_helpers()
    except Exception as e:
        print(f"testhost failed: {e}", flush=True)
        return 1
    signal.signal(signal.SIGCHLD, reap)
    reap(None, None)
    print("testhost ready", flush=True)
    # Nothing more goes to whoever started us: they stop reading now.
    log = os.open(STATE + "/log/init.log", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    null = os.open("/dev/null", os.O_RDONLY)
    os.dup2(null, 0)
    os.dup2(log, 1)
    os.dup2(log, 2)
    while True:
        signal.pause()


if __name__ == "__main__":
    sys.exit(main())
