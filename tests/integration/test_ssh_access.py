"""site_ssh_access and site_ssh_disable through the real agent inside the
test host, with real logins against the real sshd: SFTP-only users land in
/public of their jail, shell users get a jailed shell, disabled users are
refused. Each wrong-password login costs about 2 s of PAM delay, so the
tests keep failing logins few."""

import subprocess
import unittest

from testhost import HostTestCase, TestHost

SITES = "/var/www/quillmere"
SSH_OPTIONS = ["-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
               "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=10"]
JAIL_ENTRIES = {"bin", "dev", "etc", "lib", "lib64", "public", "tmp", "usr"}
CONFIG_DIR = "/etc/ssh/sshd_config.d"
DROP_IN = f"{CONFIG_DIR}/99-quillmere-sites.conf"

# Holds /etc/passwd.lock (as the shadow tools do: the file names a live
# process) until a shadow tool has tried to take it and given up, which shows
# in its own temporary "passwd.PID" beside the lock being removed again.
LOCK_HOLDER = r"""
import ctypes, os, re, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(0)
if fd < 0 or libc.inotify_add_watch(fd, b"/etc", 0x200) < 0:  # IN_DELETE
    sys.exit("inotify: errno %d" % ctypes.get_errno())
with open("/etc/passwd.lock.holder", "w") as f:
    f.write(str(os.getpid()))
os.rename("/etc/passwd.lock.holder", "/etc/passwd.lock")
print("held", flush=True)
tried = False
while not tried:
    data = os.read(fd, 65536)
    while data:
        _, _, _, size = struct.unpack_from("iIII", data)
        name = data[16:16 + size].rstrip(b"\0").decode()
        data = data[16 + size:]
        tried = tried or re.fullmatch(r"passwd\.[0-9]+", name) is not None
os.unlink("/etc/passwd.lock")
print("released", flush=True)
"""


def sftp(host, user, password, batch):
    # "sftp -b" forces batch mode, which turns password logins off.
    return host.run(["sshpass", "-p", password, "sftp", "-o", "BatchMode=no", *SSH_OPTIONS,
                     "-b", "-", f"{user}@127.0.0.1"], input=batch, timeout=60)


def ssh(host, user, password, command):
    return host.run(["sshpass", "-p", password, "ssh", *SSH_OPTIONS, f"{user}@127.0.0.1", command],
                    timeout=60)


def assert_secret_hidden(test, result, secret):
    """The password is in no argument list of any program the agent started,
    nor in the command's outputs or the agent's log."""
    test.assertIsNotNone(result.get("exec"))
    for argv in result["exec"]:
        for arg in argv:
            test.assertNotIn(secret, arg, argv)
    for key in ("stdout", "stderr", "agentLog"):
        test.assertNotIn(secret, result[key], key)


class SSHAccessTest(HostTestCase):
    """One host for the class; each test uses its own site."""

    services = ("sshd",)

    def site(self, domain):
        self.host.run(["mkdir", "-p", f"{SITES}/{domain}"], check=True)
        return f"{SITES}/{domain}"

    def grant(self, payload, trace_exec=False):
        result = self.host.capability("site_ssh_access", payload, trace_exec=trace_exec)
        self.assertEqual(result["exitCode"], 0, result["stderr"])
        return result

    def stat(self, path, fmt="%U:%G %a"):
        return self.host.run(["stat", "-c", fmt, path], check=True).stdout.strip()

    def test_sftp_mode_lands_in_public_and_uploads_as_the_site_user(self):
        host, password = self.host, "Sftp-pass-7uJ"
        root = self.site("sftp.example")
        result = self.grant({"domain": "sftp.example", "sshPassword": password}, trace_exec=True)
        self.assertEqual(result["stdout"], "enabled jailed SFTP-only access for sftp.example as qm_sftp_example")
        assert_secret_hidden(self, result, password)
        # Every account tool got the password on standard input only.
        programs = [argv[0].rsplit("/", 1)[-1] for argv in result["exec"]]
        self.assertIn("chpasswd", programs)
        self.assertEqual(self.stat(root), "root:root 755")
        self.assertEqual(host.read_file("/etc/ssh/sshd_config.d/99-quillmere-sites.conf").splitlines()[:3],
                         ["DenyGroups quillmere-ssh-off", "", "Match Group quillmere-sftp"])

        host.write_file("/tmp/upload.txt", "uploaded over sftp\n")
        done = sftp(host, "qm_sftp_example", password, "pwd\nput /tmp/upload.txt\nls -1\n")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("Remote working directory: /public", done.stdout)
        uploaded = f"{root}/public/upload.txt"
        self.assertEqual(host.read_file(uploaded), "uploaded over sftp\n")
        self.assertEqual(self.stat(uploaded, "%U"), "qm_sftp_example")

        # No shell: sshd runs internal-sftp whatever command is asked for.
        shell = ssh(host, "qm_sftp_example", password, "id; echo reached-a-shell")
        self.assertNotIn("reached-a-shell", shell.stdout)
        self.assertNotIn("uid=", shell.stdout)

    def test_shell_mode_runs_commands_inside_the_jail_only(self):
        host, password = self.host, "Shell-pass-3kQ"
        root = self.site("shell.example")
        host.write_file(f"{root}/public/index.html", "site content\n")
        result = self.grant({"domain": "shell.example", "accessMode": " Shell ", "sshPassword": password})
        self.assertEqual(result["stdout"],
                         "enabled jailed shell and SFTP access for shell.example as qm_shell_example")

        done = ssh(host, "qm_shell_example", password,
                   "ls /public; echo ---; id; echo ---; ls -A /; echo ---; cat /etc/passwd; echo ---; "
                   "ls /var /home /root /run 2>&1; echo ---; pwd")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        public, ident, top, passwd, outside, cwd = [p.strip() for p in done.stdout.split("---")]
        self.assertEqual(public, "index.html")
        uid = host.run(["id", "-u", "qm_shell_example"], check=True).stdout.strip()
        self.assertTrue(ident.startswith(f"uid={uid}(qm_shell_example) gid="), ident)
        self.assertIn("(quillmere-sites)", ident)
        # Only the jail: its own directories, the two-line identity files.
        self.assertEqual(set(top.split()), JAIL_ENTRIES)
        self.assertEqual(passwd.splitlines()[0], "root:x:0:0:root:/root:/bin/bash")
        self.assertEqual(len(passwd.splitlines()), 2)
        self.assertEqual(outside.count("No such file or directory"), 4, outside)
        self.assertEqual(cwd, "/")

        # The shell group also gets SFTP, with the jail's own sftp-server.
        done = sftp(host, "qm_shell_example", password, "ls /public\n")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("index.html", done.stdout)

    def test_jail_tmp_is_the_site_users_alone(self):
        host, password = self.host, "Tmp-pass-5vB"
        root = self.site("tmpjail.example")
        # The /tmp an older jail left: sticky, writable by every local user.
        host.run(["mkdir", "-m", "1777", f"{root}/tmp"], check=True)
        self.grant({"domain": "tmpjail.example", "accessMode": "shell", "sshPassword": password})

        # Another local user can neither leave anything in it nor look inside.
        planted = host.run(["runuser", "-u", "nobody", "--", "sh", "-c",
                            f"echo planted > {root}/tmp/planted; ls -a {root}/tmp"])
        self.assertNotEqual(planted.returncode, 0)
        self.assertFalse(host.exists(f"{root}/tmp/planted"))

        # The jailed user still has a /tmp of its own, in the shell and over SFTP.
        done = ssh(host, "qm_tmpjail_example", password, "echo kept > /tmp/note && cat /tmp/note")
        self.assertEqual((done.returncode, done.stdout), (0, "kept\n"), done.stderr)
        done = sftp(host, "qm_tmpjail_example", password, "ls -1 /tmp\n")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("note", done.stdout)
        self.assertEqual(self.stat(f"{root}/tmp/note", "%U"), "qm_tmpjail_example")

    def test_disable_refuses_the_login_and_missing_users_are_already_disabled(self):
        host, password = self.host, "Disable-pass-9zX"
        self.site("off.example")
        self.grant({"domain": "off.example", "accessMode": "shell", "sshPassword": password})
        self.assertEqual(ssh(host, "qm_off_example", password, "echo in").stdout.strip(), "in")

        result = host.capability("site_ssh_disable", {"domain": "off.example"})
        self.assertEqual((result["exitCode"], result["stdout"]),
                         (0, "disabled site SSH access for off.example as qm_off_example: password locked, login "
                             "shell /usr/sbin/nologin, and sshd refuses its logins, keys included"), result["stderr"])
        entry = host.run(["getent", "passwd", "qm_off_example"], check=True).stdout.strip()
        self.assertTrue(entry.endswith(":/usr/sbin/nologin"), entry)
        shadow = host.run(["getent", "shadow", "qm_off_example"], check=True).stdout
        self.assertTrue(shadow.split(":")[1].startswith("!"), "password is locked")
        refused = ssh(host, "qm_off_example", password, "echo in")
        self.assertNotEqual(refused.returncode, 0)
        self.assertNotIn("in", refused.stdout.split())

        # Granting again re-enables the same account.
        self.grant({"domain": "off.example", "accessMode": "shell", "sshPassword": password})
        self.assertEqual(ssh(host, "qm_off_example", password, "echo in").stdout.strip(), "in")

        before = host.read_file("/etc/passwd")
        result = host.capability("site_ssh_disable", {"domain": "never.example", "sshUser": "ghost"})
        self.assertEqual((result["exitCode"], result["stdout"]),
                         (0, "site SSH access for never.example is already disabled; no account has its home at "
                             "/var/www/quillmere/never.example"))
        self.assertEqual(host.read_file("/etc/passwd"), before)

    def test_another_sites_account_is_neither_opened_nor_closed(self):
        host, password = self.host, "Door-pass-4kQ"
        self.site("door-a.example")
        self.site("door-b.example")
        self.grant({"domain": "door-b.example", "accessMode": "shell", "sshPassword": password})
        state = ["sh", "-c", "getent passwd qm_door_b_example; getent shadow qm_door_b_example; "
                              "getent passwd qm_door_a_example || true"]
        before = host.run(state, check=True).stdout

        # Site A's requests naming B's account are refused, and A's own
        # account is not quietly acted on in its place.
        error = "site user qm_door_b_example already belongs to site door-b.example"
        for name, payload in [("site_ssh_access", {"domain": "door-a.example", "sshUser": "qm_door_b_example",
                                                   "sshPassword": "Taken-1"}),
                              ("site_ssh_disable", {"domain": "door-a.example", "username": "door-b.example"})]:
            result = host.capability(name, payload)
            self.assertEqual((result["exitCode"], result["stderr"]), (1, error), name)

        self.assertEqual(host.run(state, check=True).stdout, before)
        self.assertEqual(ssh(host, "qm_door_b_example", password, "echo in").stdout.strip(), "in")

    def test_disable_closes_every_account_of_the_site_keys_included(self):
        host, password = self.host, "Keys-pass-6tY"
        root = self.site("keys.example")
        # The site's own account with a shell, and a named one for SFTP.
        self.grant({"domain": "keys.example", "accessMode": "shell", "sshPassword": password})
        result = self.grant({"domain": "keys.example", "sshUser": "devx1", "sshPassword": password})
        self.assertEqual(result["stdout"], "enabled jailed SFTP-only access for keys.example as qm_devx1")
        # A key in the home both accounts share (the site root), as sshd reads it.
        host.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "/root/site-key"], check=True)
        host.run(["mkdir", "-p", f"{root}/.ssh"], check=True)
        host.run(["cp", "/root/site-key.pub", f"{root}/.ssh/authorized_keys"], check=True)
        self.assertEqual(self.key_login("qm_keys_example", "echo in").stdout.strip(), "in")
        self.assertEqual(self.key_sftp("qm_devx1").returncode, 0)

        # A name no account has: the site's accounts are closed all the same.
        result = host.capability("site_ssh_disable", {"domain": "keys.example", "sshUser": "ghost"})
        self.assertEqual((result["exitCode"], result["stdout"]),
                         (0, "disabled site SSH access for keys.example as qm_keys_example, qm_devx1: password "
                             "locked, login shell /usr/sbin/nologin, and sshd refuses their logins, keys included"),
                         result["stderr"])
        for user in ("qm_keys_example", "qm_devx1"):
            with self.subTest(user=user):
                status = host.run(["passwd", "-S", user], check=True).stdout.split()
                entry = host.run(["getent", "passwd", user], check=True).stdout.strip()
                self.assertEqual((status[1], entry.rsplit(":", 1)[1]), ("L", "/usr/sbin/nologin"))
                refused = self.key_login(user, "echo in")
                self.assertNotEqual(refused.returncode, 0)
                self.assertNotIn("in", refused.stdout.split())
        self.assertNotEqual(self.key_sftp("qm_devx1").returncode, 0)
        refused = sftp(host, "qm_devx1", password, "ls /public\n")
        self.assertNotEqual(refused.returncode, 0)

        # Granting again opens the named account, key and password alike.
        self.grant({"domain": "keys.example", "sshUser": "devx1", "sshPassword": password})
        self.assertEqual(self.key_sftp("qm_devx1").returncode, 0)
        self.assertEqual(sftp(host, "qm_devx1", password, "ls /public\n").returncode, 0)

    def key_login(self, user, command):
        return self.host.run(["ssh", "-i", "/root/site-key", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                              *SSH_OPTIONS, f"{user}@127.0.0.1", command], timeout=60)

    def key_sftp(self, user):
        return self.host.run(["sftp", "-i", "/root/site-key", "-o", "IdentitiesOnly=yes", *SSH_OPTIONS, "-b", "-",
                              f"{user}@127.0.0.1"], input="ls /public\n", timeout=60)

    def test_disable_does_not_take_a_broken_id_for_a_missing_user(self):
        host = self.host
        self.site("noid.example")
        self.grant({"domain": "noid.example", "accessMode": "shell", "sshPassword": "Noid-pass-1"})
        host.run(["cp", "-p", "/usr/bin/id", "/root/id.saved"], check=True)
        removed = host.remove_program("id")
        try:
            result = host.capability("site_ssh_disable", {"domain": "noid.example"})
        finally:
            for path in removed:
                host.run(["cp", "-p", "/root/id.saved", path], check=True)
        self.assertEqual((result["exitCode"], result["stdout"]),
                         (0, "disabled site SSH access for noid.example as qm_noid_example: password locked, login "
                             "shell /usr/sbin/nologin, and sshd refuses its logins, keys included"), result["stderr"])
        entry = host.run(["getent", "passwd", "qm_noid_example"], check=True).stdout.strip()
        self.assertTrue(entry.endswith(":/usr/sbin/nologin"), entry)

    def test_fallback_through_openssl_when_chpasswd_fails(self):
        host, password = self.host, "Fallback-pass-5wR"
        self.site("fallback.example")
        host.run(["cp", "-p", "/usr/sbin/chpasswd", "/root/chpasswd.saved"], check=True)
        removed = host.remove_program("chpasswd")
        try:
            result = self.grant({"domain": "fallback.example", "accessMode": "shell", "sshPassword": password},
                                trace_exec=True)
        finally:
            for path in removed:
                host.run(["cp", "-p", "/root/chpasswd.saved", path], check=True)
        assert_secret_hidden(self, result, password)
        names = [argv[0].rsplit("/", 1)[-1] for argv in result["exec"]]
        self.assertIn("openssl", names)
        hashed = next(argv for argv in result["exec"] if argv[0].endswith("usermod") and "-p" in argv)
        self.assertTrue(hashed[hashed.index("-p") + 1].startswith("$6$"), hashed)
        self.assertEqual(ssh(host, "qm_fallback_example", password, "echo in").stdout.strip(), "in")

    def test_generated_password_is_never_shown(self):
        host = self.host
        self.site("generated.example")
        result = self.grant({"domain": "generated.example", "sshPassword": "   "}, trace_exec=True)
        self.assertEqual(result["stdout"],
                         "enabled jailed SFTP-only access for generated.example as qm_generated_example")
        fed = [argv for argv in result["exec"] if argv[0].endswith("chpasswd")]
        self.assertTrue(fed)
        self.assertEqual(fed, [["chpasswd"]] * len(fed))
        shadow = host.run(["getent", "shadow", "qm_generated_example"], check=True).stdout.split(":")[1]
        self.assertTrue(shadow.startswith("$"), "a password is set and unlocked")


    def test_jail_failure_leaves_the_account_locked(self):
        host, password = self.host, "Relock-pass-8"
        root = self.site("relock.example")
        self.grant({"domain": "relock.example", "accessMode": "shell", "sshPassword": password})
        self.assertEqual(ssh(host, "qm_relock_example", password, "echo in").stdout.strip(), "in")
        # The jail refuses a public directory replaced by a link, after the
        # account step has given the shell again; a fresh site's account too.
        fresh = self.site("relock-new.example")
        for path in (f"{root}/public", f"{fresh}/public"):
            host.run(["rm", "-rf", path], check=True)
            host.run(["ln", "-s", "/srv", path], check=True)
        for domain, user, root_dir in (("relock.example", "qm_relock_example", root),
                                       ("relock-new.example", "qm_relock_new_example", fresh)):
            result = host.capability("site_ssh_access", {"domain": domain, "accessMode": "shell",
                                                         "sshPassword": password})
            self.assertEqual((result["exitCode"], result["stderr"]),
                             (1, f"create shell jail directory public: {root_dir}/public is a symbolic link"))
            status = host.run(["passwd", "-S", user], check=True).stdout.split()
            entry = host.run(["getent", "passwd", user], check=True).stdout.strip()
            self.assertEqual((status[1], entry.rsplit(":", 1)[1]), ("L", "/usr/sbin/nologin"), domain)
        refused = ssh(host, "qm_relock_example", password, "echo in")
        self.assertNotEqual(refused.returncode, 0)
        self.assertNotIn("in", refused.stdout.split())


class SSHDConfigAndLockTest(unittest.TestCase):
    """Changes to the host's sshd configuration and account database: a host
    per test."""

    def setUp(self):
        self.host = TestHost().up()
        self.host.run(["mkdir", "-p", f"{SITES}/cfg.example"], check=True)

    def tearDown(self):
        self.host.down()

    def test_failed_validation_removes_a_new_drop_in(self):
        host = self.host
        host.start("sshd")
        # sshd -t fails for a neighbour's sake; sshd keeps running on what it read.
        host.write_file(f"{CONFIG_DIR}/10-broken.conf", "NoSuchDirective yes\n")
        result = host.capability("site_ssh_access", {"domain": "cfg.example", "sshPassword": "Cfg-pass-1"})
        self.assertEqual((result["exitCode"], result["stderr"]),
                         (1, "validate sshd config: /usr/sbin/sshd -t failed: exit status 255"))
        self.assertEqual(host.run(["ls", "-A", CONFIG_DIR]).stdout, "10-broken.conf\n")
        self.assertEqual(host.run(["systemctl", "is-active", "ssh"]).stdout.strip(), "active")

    def test_failed_validation_puts_the_previous_drop_in_back(self):
        host, password = self.host, "Kept-pass-6"
        host.start("sshd")
        host.run(["mkdir", "-p", f"{SITES}/kept.example"], check=True)
        granted = host.capability("site_ssh_access", {"domain": "kept.example", "accessMode": "shell",
                                                      "sshPassword": password})
        self.assertEqual(granted["exitCode"], 0, granted["stderr"])
        # A local line: what comes back is the previous file, not a rewrite.
        host.sh(f"echo '# local note' >> {DROP_IN}", check=True)
        content = host.read_bytes(DROP_IN)
        attributes = host.run(["stat", "-c", "%U:%G %a", DROP_IN], check=True).stdout

        host.write_file(f"{CONFIG_DIR}/10-broken.conf", "NoSuchDirective yes\n")
        result = host.capability("site_ssh_access", {"domain": "cfg.example", "sshPassword": "Cfg-pass-1"})
        self.assertEqual((result["exitCode"], result["stderr"]),
                         (1, "validate sshd config: /usr/sbin/sshd -t failed: exit status 255"))
        self.assertEqual(host.read_bytes(DROP_IN), content)
        self.assertEqual(host.run(["stat", "-c", "%U:%G %a", DROP_IN], check=True).stdout, attributes)
        self.assertEqual(host.run(["ls", "-A", CONFIG_DIR]).stdout, "10-broken.conf\n99-quillmere-sites.conf\n")

        # Once the neighbour is mended and sshd restarted, the shell user is
        # still jailed.
        host.run(["rm", f"{CONFIG_DIR}/10-broken.conf"], check=True)
        host.run(["systemctl", "restart", "ssh"], check=True)
        done = ssh(host, "qm_kept_example", password, "ls -A /")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(set(done.stdout.split()), JAIL_ENTRIES)

    def test_missing_openssh_server(self):
        host = self.host
        host.run(["rm", "-f", "/usr/sbin/sshd"], check=True)
        result = host.capability("site_ssh_access", {"domain": "cfg.example"})
        self.assertEqual((result["exitCode"], result["stderr"]), (1, "openssh server is not installed"))

    def test_locked_account_database_is_waited_for(self):
        host = self.host
        host.start("sshd")
        # The shadow tools refuse to work while /etc/passwd.lock names a live
        # process ("cannot lock /etc/passwd; try again later"). The lock goes
        # only once the agent's useradd has run into it.
        holder = host.spawn(["/usr/bin/python3", "-c", LOCK_HOLDER])
        self.assertEqual(holder.stdout.readline(), "held\n", holder.stderr.read() if holder.poll() else "")
        result = host.capability("site_ssh_access", {"domain": "cfg.example", "sshPassword": "Lock-pass-1"},
                                 trace_exec=True)
        self.assertEqual(result["exitCode"], 0, result["stderr"])
        out, err = holder.communicate(timeout=30)
        self.assertEqual((holder.returncode, out), (0, "released\n"), err)
        self.assertEqual(result["stdout"], "enabled jailed SFTP-only access for cfg.example as qm_cfg_example")
        useradds = [argv for argv in result["exec"] if argv[0].endswith("useradd")]
        self.assertGreater(len(useradds), 1, "useradd was tried again")
        self.assertEqual(useradds[0], useradds[-1])
        self.assertIn("qm_cfg_example:", host.read_file("/etc/passwd"))


class BusyJailTest(unittest.TestCase):
    """Programs are replaced in the jail, not rewritten in place: granting
    access again while the site user runs them works."""

    def test_grant_again_while_a_jailed_program_runs(self):
        with TestHost() as host:
            host.start("sshd")
            host.run(["mkdir", "-p", f"{SITES}/busy.example"], check=True)
            payload = {"domain": "busy.example", "accessMode": "shell", "sshPassword": "Busy-pass-2"}
            self.assertEqual(host.capability("site_ssh_access", payload)["exitCode"], 0)
            session = host.spawn(["sshpass", "-p", "Busy-pass-2", "ssh", *SSH_OPTIONS,
                                  "qm_busy_example@127.0.0.1", "cat"], stdin=subprocess.PIPE)
            host.run(["sh", "-c", "until pgrep -u qm_busy_example -x cat >/dev/null; do sleep 0.1; done"],
                     check=True, timeout=30)
            again = host.capability("site_ssh_access", payload)
            self.assertEqual(again["exitCode"], 0, again["stderr"])
            out, _ = session.communicate("still here\n", timeout=30)
            self.assertEqual((session.returncode, out), (0, "still here\n"))
