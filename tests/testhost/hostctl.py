"""Bringing test hosts up and down and entering them, from the machine side.

A test host is a set of namespaces whose PID 1 is init.py. It is known by the
machine-side PID of that init process. Used by the `testhost` command and by
the Python harness tests/integration/testhost.py.
"""

import os
import select
import signal
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
INIT = os.path.join(HERE, "init.py")
PYTHON = "/usr/bin/python3"
NSENTER = "/usr/bin/nsenter"
UNSHARE = "/usr/bin/unshare"
SYSTEMD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
LIB = "/usr/lib/quillmere-testhost"


def services_argv(args):
    """argv that runs services.py inside (compiled modules from the cache)."""
    code = (f"import sys; sys.path.insert(0, {LIB!r}); "
            "sys.pycache_prefix = '/run/testhost/cache/pycache'; "
            "sys.dont_write_bytecode = False; import services; "
            "sys.exit(services.main(sys.argv[1:]))")
    return [PYTHON, "-I", "-S", "-c", code, *args]

# The environment of commands run inside: a clean root login, without the
# machine's login settings (pyenv shims, CA bundle overrides and the like).
INSIDE_ENV = {
    "PATH": SYSTEMD_PATH,
    "HOME": "/root",
    "USER": "root",
    "LOGNAME": "root",
    "SHELL": "/bin/bash",
    "LANG": "C.UTF-8",
}


class TestHostError(Exception):
    pass


def _child_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            found = f.read().split()
        if found:
            return int(found[0])
    except OSError:
        pass
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        return int(entry)
            except (OSError, IndexError, ValueError):
                continue
    return None


def _init_env():
    env = {"PATH": SYSTEMD_PATH, "LANG": "C.UTF-8"}
    if os.environ.get("QM_TESTHOST_CACHE"):
        env["QM_TESTHOST_CACHE"] = os.environ["QM_TESTHOST_CACHE"]  # another cache directory
    return env


def _end_with_parent():
    # unshare blocks SIGTERM while it waits; once it is killed, its
    # --kill-child passes SIGTERM on to the host's init.
    import ctypes
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def up(timeout=60, tie_to_caller=False):
    """Starts a test host. Returns (its Pinned init, the unshare Popen); the caller
    that keeps running should wait() the Popen after down(). With
    tie_to_caller the host also ends when the calling thread dies (as the
    kernel sees it), so a killed test run leaves no host behind."""
    proc = subprocess.Popen(
        [UNSHARE, "--mount", "--net", "--pid", "--uts", "--ipc", "--fork",
         "--propagation", "private", "--mount-proc", "--kill-child=SIGTERM",
         "--", PYTHON, INIT],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        start_new_session=True, env=_init_env(),
        preexec_fn=_end_with_parent if tie_to_caller else None)
    data = b""
    deadline = time.monotonic() + timeout
    fd = proc.stdout.fileno()
    while b"\n" not in data:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            break
        ready, _, _ = select.select([fd], [], [], remaining)
        if not ready:
            break
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        data += chunk
    proc.stdout.close()
    line = data.decode("utf-8", "replace").strip()
    pid = _child_of(proc.pid) if line == "testhost ready" else None
    host = None
    if pid is not None:
        try:
            host = Pinned(pid)
        except OSError:
            pass
        # Still unshare's child once pinned: the PID was not reused meanwhile.
        if host is not None and _parent_of(pid) != proc.pid:
            host.close()
            host = None
    if host is None:
        proc.kill()
        proc.wait()
        raise TestHostError(f"test host did not start: {line or 'no output'}")
    return host, proc


class Pinned:
    """A test host's init held fast: a pidfd for the process and an open
    descriptor of its PID namespace. The kernel hands a freed PID, and a
    freed namespace's inode number, to the next one that asks: a bare PID or
    a namespace name that outlives its host names a stranger, such as
    another test's host, which down() would then kill."""

    def __init__(self, pid):
        self.pid = pid
        self.pidfd = os.pidfd_open(pid)
        try:
            self.nsfd = os.open(f"/proc/{pid}/ns/pid", os.O_RDONLY | os.O_CLOEXEC)
            self.namespace = os.readlink(f"/proc/self/fd/{self.nsfd}")
        except OSError:
            os.close(self.pidfd)
            raise
        if not self.alive():  # the namespace read may have been a newcomer's
            self.close()
            raise ProcessLookupError(f"process {pid} ended")

    def alive(self):
        if self.pidfd is None:
            return False
        try:
            signal.pidfd_send_signal(self.pidfd, 0)
            return True
        except ProcessLookupError:
            return False

    def send_signal(self, sig):
        try:
            signal.pidfd_send_signal(self.pidfd, sig)
        except ProcessLookupError:
            pass

    def close(self):
        for fd in (self.pidfd, self.nsfd):
            if fd is not None:
                os.close(fd)
        self.pidfd = self.nsfd = None


def _parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def pid_namespace(pid):
    return os.readlink(f"/proc/{pid}/ns/pid")


def members(namespace):
    """Machine-side PIDs of the processes in the given PID namespace."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/ns/pid") == namespace:
                    found.append(int(entry))
            except OSError:
                continue
    return found


def _kill_member(pid, namespace):
    try:
        fd = os.pidfd_open(pid)
    except OSError:
        return
    try:
        # Checked through the pidfd's own process: the PID may have moved on.
        if pid_namespace(pid) == namespace:
            signal.pidfd_send_signal(fd, signal.SIGKILL)
    except OSError:
        pass
    finally:
        os.close(fd)


def down(host, timeout=10):
    """Stops the test host (a Pinned init, or an init PID) and waits until
    none of its processes is left. A Pinned host is released."""
    if not isinstance(host, Pinned):
        try:
            host = Pinned(host)
        except OSError:
            return
    # The namespace stays pinned while we wait: its name cannot pass to a
    # host started meanwhile.
    namespace = host.namespace
    try:
        host.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + timeout
        delay = 0.005
        while members(namespace):
            if time.monotonic() > deadline:
                for member in members(namespace):
                    _kill_member(member, namespace)
                deadline = time.monotonic() + timeout
            time.sleep(delay)
            delay = min(delay * 2, 0.1)
    finally:
        host.close()


def enter_argv(pid, argv):
    return [NSENTER, "--target", str(pid), "--mount", "--net", "--pid", "--uts", "--ipc",
            "--", *argv]


def run(pid, argv, input=None, timeout=60, env=None):
    """Runs argv inside the host as root; returns a CompletedProcess with text
    output (undecodable bytes replaced)."""
    full_env = dict(INSIDE_ENV)
    full_env.update(env or {})
    data = input.encode("utf-8") if isinstance(input, str) else input
    done = subprocess.run(enter_argv(pid, argv), input=data, capture_output=True,
                          timeout=timeout, env=full_env,
                          stdin=None if data is not None else subprocess.DEVNULL)
    return subprocess.CompletedProcess(
        argv, done.returncode, done.stdout.decode("utf-8", "replace"),
        done.stderr.decode("utf-8", "replace"))


def start_service(pid, name, timeout=120):
    done = run(pid, services_argv(["start", name]), timeout=timeout)
    if done.returncode != 0:
        raise TestHostError(f"starting {name} failed (exit {done.returncode}):\n"
                            f"{done.stdout}{done.stderr}")
    return done
