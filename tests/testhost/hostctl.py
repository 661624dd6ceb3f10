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
    """Starts a test host. Returns (init PID, the unshare Popen); the caller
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
    if pid is None:
        proc.kill()
        proc.wait()
        raise TestHostError(f"test host did not start: {line or 'no output'}")
    return pid, proc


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


def down(pid, timeout=10):
    """Stops the test host whose init has the given PID and waits until none
    of its processes is left."""
    try:
        namespace = pid_namespace(pid)
    except OSError:
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + timeout
    delay = 0.005
    while members(namespace):
        if time.monotonic() > deadline:
            for member in members(namespace):
                try:
                    os.kill(member, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + timeout
        time.sleep(delay)
        delay = min(delay * 2, 0.1)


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
