"""system_updates_check / system_updates_apply and security_tool_status /
security_tool_install through the real agent, with a local APT repository as
the test host's only package source (apt_repo.py). The update unit is a
oneshot run by the systemctl stand-in; the tools are installed for real from
the repository inside the host, never on the machine."""

from apt_repo import DEMO, publish, set_reachable
from testhost import HostTestCase, wait_until

UNIT = "quillmere-system-update.service"
UNIT_FILE = "/etc/systemd/system/" + UNIT
STATUS_FILE = "/var/lib/quillmere/system-updates/status.json"
UPDATE_SCRIPT = "/usr/local/sbin/qm-test-system-update"
PERIODIC = "/etc/apt/apt.conf.d/20auto-upgrades"

UNIT_TEXT = f"""[Unit]
Description=quillMere system update

[Service]
Type=oneshot
Environment=DEBIAN_FRONTEND=noninteractive
ExecStart={UPDATE_SCRIPT}
"""

# What the installer's update run does, in three forms: upgrade and report,
# upgrade and leave an empty report, fail.
SCRIPTS = {
    "upgrade": "#!/bin/sh\nset -e\nmkdir -p /var/lib/quillmere/system-updates\n"
               "apt-get -y -qq upgrade >/dev/null\n"
               f"printf '%s\\n' '{{\"result\":\"ok\",\"upgraded\":1}}' > {STATUS_FILE}\n",
    "empty": f"#!/bin/sh\nmkdir -p /var/lib/quillmere/system-updates\n: > {STATUS_FILE}\n",
    "fail": "#!/bin/sh\nmkdir -p /var/lib/quillmere/system-updates\n"
            f"echo '{{\"result\":\"failed\"}}' > {STATUS_FILE}\nexit 1\n",
}


class Maintenance(HostTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            publish(cls.host)
        except BaseException:
            cls.host.down()
            raise

    # -- helpers -----------------------------------------------------------------

    def ok(self, name, payload, trace=None):
        result = self.host.capability(name, payload, trace_exec=trace is not None)
        self.assertEqual((result["exitCode"], result["stderr"]), (0, ""), result["stdout"])
        if trace is not None:
            trace.extend(result["exec"])
        return result["stdout"]

    def refused(self, name, payload, stderr):
        result = self.host.capability(name, payload, trace_exec=True)
        self.assertEqual((result["exitCode"], result["stdout"], result["stderr"]), (1, "", stderr))
        return result["exec"]

    def ran(self, exec_trace, program, *verbs):
        """The runs of program (by name) whose first argument is one of verbs."""
        return [argv for argv in exec_trace
                if argv[0].rsplit("/", 1)[-1] == program and argv[1:2] and argv[1] in verbs]

    def demo_version(self):
        return self.host.run(["dpkg-query", "-W", "-f=${Version}", DEMO], check=True).stdout

    def install_old_demo(self):
        self.host.run(["dpkg", "-i", f"/srv/qm-apt/build/{DEMO}_1.0_all.deb"], check=True)
        self.assertEqual(self.demo_version(), "1.0")

    def install_unit(self, script):
        self.host.write_file(UPDATE_SCRIPT, SCRIPTS[script], mode=0o755)
        self.host.write_file(UNIT_FILE, UNIT_TEXT, mode=0o644)
        self.host.run(["systemctl", "daemon-reload"], check=True)
        self.host.run(["rm", "-f", STATUS_FILE], check=True)

    def probe(self, argv):
        """One status section as the agent's runner words it."""
        done = self.host.run(argv)
        output = (done.stdout + "\n" + done.stderr).strip()
        line = " ".join(argv)
        if done.returncode == 0:
            return f"{line}:\n{output}"
        return f"{line}: {line} failed: exit status {done.returncode}\n{output}"

    def status_of(self, tool, *probes):
        return "\n\n".join([f"tool={tool}"] + [self.probe(p) for p in probes])

    def installed(self, tool, payload_type, *probes, started=None):
        """Installs through the agent; the report ends with the tool's status.
        A daemon that is still starting (started: the host-side condition
        that it is up) is compared once it is up."""
        stdout = self.ok("security_tool_install", {"type": payload_type})
        self.assertTrue(stdout.startswith(f"security tool {tool} installed/configured\n"), stdout)
        if started is None:
            status = self.status_of(tool, *probes)
            self.assertTrue(stdout.endswith("\n" + status), stdout)
        else:
            report = stdout[stdout.index(f"\ntool={tool}\n\n") + 1:]
            at = 0
            for probe in probes:
                at = report.index("\n\n" + " ".join(probe) + ":", at) + 1
            wait_until(self, f"{tool} started", started)
            status = self.status_of(tool, *probes)
        self.assertEqual(self.ok("security_tool_status", {"type": tool}), status)
        return status

    # -- system updates ---------------------------------------------------------

    def test_check_counts_and_lists_the_upgrade(self):
        self.install_old_demo()
        self.assertEqual(self.ok("system_updates_check", {}),
                         "pending_updates=1\nreboot_required=false\n\nmfdemo [1.0] -> (1.1")

    def test_check_with_repository_unreachable_is_the_refresh_error(self):
        set_reachable(self.host, False)
        try:
            trace = self.refused("system_updates_check", {},
                                 "apt-get update -qq failed: exit status 100")
            self.assertEqual(self.ran(trace, "apt-get", "update"), [["apt-get", "update", "-qq"]])
        finally:
            set_reachable(self.host, True)

    def test_apply_runs_the_unit_and_reports_its_status(self):
        self.install_old_demo()
        self.install_unit("upgrade")
        trace = []
        self.assertEqual(self.ok("system_updates_apply", {}, trace),
                         '{"result":"ok","upgraded":1}\npending_updates=0\nreboot_required=false')
        self.assertEqual(self.ran(trace, "systemctl", "start"), [["systemctl", "start", UNIT]])
        self.assertEqual(self.demo_version(), "1.1")

    def test_apply_with_empty_status_file(self):
        self.install_old_demo()
        self.install_unit("empty")
        self.assertEqual(self.ok("system_updates_apply", {}),
                         f"system_update_status=empty\nstatus_file={STATUS_FILE}\n"
                         "pending_updates=1\nreboot_required=false")

    def test_apply_failed_run_is_the_start_error(self):
        self.install_unit("fail")
        self.refused("system_updates_apply", {},
                     f"systemctl start {UNIT} failed: exit status 1")
        self.assertEqual(self.host.read_file(STATUS_FILE), '{"result":"failed"}\n')

    def test_apply_without_unit_file_starts_nothing(self):
        self.install_old_demo()
        self.install_unit("upgrade")
        self.host.run(["rm", "-f", UNIT_FILE], check=True)
        trace = self.refused("system_updates_apply", {},
                             f"{UNIT} is not installed; rerun the latest quillMere installer")
        self.assertEqual(self.ran(trace, "systemctl", "start"), [])
        self.assertFalse(self.host.exists(STATUS_FILE))
        self.assertEqual(self.demo_version(), "1.0")

    # -- security tools ---------------------------------------------------------

    def test_unknown_and_refused_tools(self):
        for name in ("security_tool_status", "security_tool_install"):
            for sent in (" clamav ", "ufw; reboot", "wazuh-agent"):
                self.refused(name, {"type": sent}, f"unsupported security tool: {sent}")
        trace = self.refused("security_tool_install", {"type": "Wazuh"},
                             "Wazuh agent requires a manager address and enrollment key; "
                             "configure Wazuh connection before automated install")
        self.assertEqual(self.ran(trace, "apt-get", "update", "install"), [])

    def test_ufw(self):
        if self.host.exists("/usr/sbin/ufw"):
            self.skipTest("ufw is installed on this machine")
        self.assertEqual(self.ok("security_tool_status", {"type": "ufw"}),
                         "tool=ufw\n\nufw status: not installed")
        status = self.installed("ufw", " UFW ", ["ufw", "status"])
        self.assertIn("Status: active", status)
        for rule in ("OpenSSH", "80/tcp", "443/tcp"):
            self.assertRegex(status, rf"(?m)^{rule} +ALLOW +Anywhere +$")

    def test_fail2ban(self):
        # Debian's sshd jail reads the syslog's auth.log, which a server has.
        self.host.run(["touch", "/var/log/auth.log"], check=True)

        def started():
            return self.host.run(["fail2ban-client", "status"]).returncode == 0
        status = self.installed("fail2ban", "Fail2Ban", ["systemctl", "is-active", "fail2ban"],
                                ["fail2ban-client", "status"], started=started)
        self.assertIn("systemctl is-active fail2ban:\nactive", status)
        self.assertIn("Jail list:", status)

    def test_auditd(self):
        status = self.installed("auditd", "auditd", ["systemctl", "is-active", "auditd"],
                                ["auditctl", "-s"])
        self.assertNotIn("auditctl -s: not installed", status)

    def test_unattended_upgrades(self):
        self.installed("unattended_upgrades", "Unattended-Upgrades",
                       ["dpkg", "-s", "unattended-upgrades"])
        self.assertEqual(self.host.read_file(PERIODIC),
                         'APT::Periodic::Update-Package-Lists "1";\n'
                         'APT::Periodic::Unattended-Upgrade "1";\n')
        self.assertEqual(self.host.run(["stat", "-c", "%a %U", PERIODIC], check=True).stdout,
                         "644 root\n")

    def test_lynis(self):
        self.assertEqual(self.ok("security_tool_status", {"type": "lynis"}),
                         "tool=lynis\n\nlynis show version: not installed")
        status = self.installed("lynis", "LYNIS", ["lynis", "show", "version"])
        self.assertRegex(status, r"\nlynis show version:\n\d+\.\d+\.\d+$")

    def test_wazuh_status_without_its_unit(self):
        self.assertEqual(self.ok("security_tool_status", {"type": "wazuh"}),
                         "tool=wazuh\n\nsystemctl is-active wazuh-agent: "
                         "systemctl is-active wazuh-agent failed: exit status 3\ninactive")
