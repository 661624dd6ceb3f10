"""The pending-updates figure of the heartbeat on a long-running agent in a
test host whose only package source is a local repository (apt_repo.py).

The agent reruns apt's simulated upgrade only when its inputs change (dpkg
status, package lists, package cache, /etc/apt) or after a safety interval,
so every figure must still be what a fresh run prints at that moment: a newer
package followed by a list refresh shows on the next heartbeat, installing it
lowers the count on the next one, and while nothing changes apt is not run
again."""

import subprocess
import unittest

from apt_repo import add_upgrade, publish
from testhost import AGENT_PATH, TOKEN, HostTestCase, parse_exec_trace, wait_until
import hostctl  # noqa: E402  (on the path once testhost is imported)

# What the agent runs, run by the test: the figure a fresh simulation gives.
FRESH = ("apt-get -s upgrade 2>/dev/null | awk '/^[0-9]+ upgraded,/ {print $1; found=1} "
         "END {if (!found) print 0}'")
TRACE = "/tmp/qm-pending-trace"


class PendingUpdatesFigure(HostTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            publish(cls.host)
            cls.start = int(cls.host.sh(FRESH, check=True).stdout.split()[0])
            cls.start_agent()
        except BaseException:
            cls.host.down()
            raise

    @classmethod
    def start_agent(cls):
        host = cls.host
        host._ensure_agent()
        url = host._ensure_plane()
        cls.agent = host.spawn(["strace", "-f", "-qq", "-e", "trace=execve", "-e", "signal=none",
                                "-s", "4096", "-o", TRACE,
                                AGENT_PATH, "-url", url, "-poll-seconds", "1"],
                               env=dict(hostctl.INSIDE_ENV, QUILLMERE_AGENT_TOKEN=TOKEN),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def beats(self):
        self.assertIsNone(self.agent.poll(), "the agent ended")
        return [b["json"]["telemetry"]["pendingUpdates"]
                for b in self.host._admin("GET", "/admin/heartbeats")["heartbeats"]]

    def fresh(self):
        return int(self.host.sh(FRESH, check=True).stdout.split()[0])

    def apt_runs(self):
        return sum(1 for argv in parse_exec_trace(self.host.read_file(TRACE))
                   if argv[0].rsplit("/", 1)[-1] == "apt-get")

    def after_change(self, expected):
        """The heartbeats sent after a change on the host: the one in flight
        may still carry the old figure, every later one the new."""
        seen = len(self.beats())
        beats = wait_until(self, "two heartbeats after the change",
                           lambda: (lambda b: b if len(b) >= seen + 2 else None)(self.beats()),
                           timeout=120)
        self.assertEqual(beats[seen + 1:], [expected] * len(beats[seen + 1:]), beats[seen:])

    def test_figure_follows_the_package_lists_and_apt_is_not_rerun_idle(self):
        start = self.start
        beats = wait_until(self, "three heartbeats",
                           lambda: (lambda b: b if len(b) >= 3 else None)(self.beats()), timeout=120)
        self.assertEqual(set(beats), {start})
        runs = self.apt_runs()
        wait_until(self, "three more heartbeats",
                   lambda: len(self.beats()) >= len(beats) + 3, timeout=120)
        self.assertEqual(self.apt_runs(), runs, "nothing changed, yet apt ran again")

        # A newer package: installed at 1.0 (dpkg status changes, the count
        # does not), then 1.1 appears with the list refresh.
        add_upgrade(self.host, "mfextra")
        self.after_change(start)
        self.host.run(["apt-get", "update", "-qq"], check=True)
        self.assertEqual(self.fresh(), start + 1)
        self.after_change(start + 1)

        self.host.run(["apt-get", "install", "-y", "-qq", "mfextra"], check=True,
                      env={"DEBIAN_FRONTEND": "noninteractive"})
        self.assertEqual(self.fresh(), start)
        self.after_change(start)


if __name__ == "__main__":
    unittest.main()
