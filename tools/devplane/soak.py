#!/usr/bin/python3
"""soak: runs the real agent with the shortest pause it takes (a second)
against the hostile plane (hostile.py) and checks that it survives every
answer.

    soak.py --agent build/src/quillmere-agent --turns 10000 [--rare-every 400]
            [--slow-answers 4] [--sample-every 50] [--warmup 1000] [--json FILE]

Turns are counted by the heartbeats the plane receives. Every --sample-every
turns, while the agent waits for its heartbeat answer (the same point of every
turn), VmRSS and RssAnon of /proc/PID/status and the entries of /proc/PID/fd
are read. At the end it prints the figures and checks:

  - the agent never ended and still polls after the last turn;
  - every log line is one of the agent's own, none shows the token, and
    every scenario's error appears in the log as the agent's rules say;
  - every task's results arrived per the retry rules (hostile.py judges);
  - after warm-up, VmRSS, RssAnon and open descriptors stay flat.

Exit status 0 when every check holds, 1 otherwise.

The agent runs with a PATH of its own: a scratch directory of links to the
usual system programs without the package managers, so that telemetry does
not run apt-get's simulated upgrade on every turn.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import hostile  # noqa: E402

TOKEN = "soak-token-3c9e71d2"
LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")
AGENT_MESSAGES = ("quillMere agent ", "heartbeat failed: ", "poll failed: ", "claimed task ", "task ",
                  "control plane ")
SANITIZER = re.compile(r"==\d+==ERROR: \w+Sanitizer|SUMMARY: \w+Sanitizer|runtime error: ")
PACKAGE_MANAGERS = {"apt-get", "apt", "dnf", "yum", "microdnf"}
SYSTEM_DIRS = ("/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin")
# Flatness after warm-up: the end may exceed the warm-up level by this much.
RSS_SLACK_KIB = 2048
FD_SLACK = 0


def scratch_path(directory):
    """A directory of links to the system's programs, package managers left out."""
    directory.mkdir(parents=True, exist_ok=True)
    for system in SYSTEM_DIRS:
        try:
            names = os.listdir(system)
        except OSError:
            continue
        for name in names:
            link = directory / name
            if name in PACKAGE_MANAGERS or os.path.lexists(link):
                continue
            target = os.path.join(system, name)
            if os.path.isfile(target) and os.access(target, os.X_OK):
                os.symlink(target, link)
    return str(directory)


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


def read_figures(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return {
        "rssKib": int(fields["VmRSS"].split()[0]),
        "anonKib": int(fields["RssAnon"].split()[0]),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
    }


class Soak:
    def __init__(self, agent, turns, schedule, sample_every=50, warmup=None, extra_env=None,
                 stall_seconds=120, progress=0):
        self.agent = agent
        self.turns = turns
        self.sample_every = sample_every
        self.warmup = warmup if warmup is not None else max(turns // 10, 60)
        self.stall_seconds = stall_seconds
        self.samples = []
        self.proc = None
        self.peak_kib = None
        self.progress = progress  # print the figures every this many turns
        self.started = time.monotonic()
        self.extra_env = extra_env or {}
        self.plane = hostile.HostilePlane(TOKEN, schedule, on_heartbeat=self._on_heartbeat)
        self.dir = Path(tempfile.mkdtemp(prefix="qm-soak-"))

    def _on_heartbeat(self, turn, scenario):
        if self.proc is None or turn % self.sample_every:
            return
        try:
            figures = read_figures(self.proc.pid)
        except (OSError, KeyError, ValueError):
            return
        figures.update(turn=turn, time=time.monotonic())
        self.samples.append(figures)
        if self.progress and turn % self.progress == 0:
            print(f"soak: turn {turn} after {figures['time'] - self.started:.0f}s: VmRSS "
                  f"{figures['rssKib']} KiB, RssAnon {figures['anonKib']} KiB, "
                  f"{figures['fds']} fds", file=sys.stderr, flush=True)

    def run(self):
        """Runs the soak; returns the report (a dict with "failures")."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLMERE_")}
        env["PATH"] = scratch_path(self.dir / "bin")
        env["QUILLMERE_AGENT_TOKEN"] = TOKEN  # never on the command line
        # A lock and status file of its own, never the machine's
        # /run/quillmere-agent, which another agent loop may hold.
        (self.dir / "run").mkdir()
        env["RUNTIME_DIRECTORY"] = str(self.dir / "run")
        env.update(self.extra_env)
        log_path = self.dir / "agent.log"
        self.plane.start()
        start = self.started = time.monotonic()
        failures = []
        with open(log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [self.agent, "-url", self.plane.url, "-poll-seconds", "1"], env=env,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
            try:
                ended = self._wait_for_turns(self.turns + 2)
                if ended:
                    failures.append(ended)
            finally:
                code = self.proc.poll()
                if code is None:
                    self.peak_kib = peak_kib(self.proc.pid)
                    self.proc.send_signal(signal.SIGTERM)
                    try:
                        self.proc.wait(timeout=20)
                    except subprocess.TimeoutExpired:
                        self.proc.kill()
                        self.proc.wait()
                else:
                    failures.append(f"the agent ended on its own with status {code}")
                self.plane.stop()
                self.plane.finish()
        duration = time.monotonic() - start
        log_text = log_path.read_text(errors="replace")
        report = self.plane.report()
        failures += report["problems"]
        failures += self._check_log(log_text, report)
        memory, memory_failures = self._memory()
        failures += memory_failures
        report.update(durationSeconds=round(duration, 1), memory=memory, peakKib=self.peak_kib,
                      crashes=0 if code is None else 1, failures=failures,
                      logLines=log_text.count("\n"))
        report.pop("problems")
        if not failures:
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            report["agentLog"] = str(log_path)
        return report

    def _wait_for_turns(self, turns):
        """Waits until the plane saw `turns` heartbeats; a text when the agent
        ended or stopped sending heartbeats."""
        last_turn, last_change = 0, time.monotonic()
        while True:
            turn = self.plane.turn
            if turn >= turns:
                return None
            if self.proc.poll() is not None:
                return f"the agent ended at turn {turn} with status {self.proc.returncode}"
            now = time.monotonic()
            if turn != last_turn:
                last_turn, last_change = turn, now
            elif now - last_change > self.stall_seconds:
                return f"no heartbeat for {self.stall_seconds}s after turn {turn}"
            time.sleep(0.2)

    def _check_log(self, text, report):
        failures = []
        if TOKEN[:8] in text:
            failures.append("the agent's log shows the token or its start")
        if SANITIZER.search(text):
            failures.append("the agent's log holds a sanitizer report")
        messages = []
        # Only a line feed ends a log line; splitlines() would also cut at
        # U+2028 and the like, which the agent rightly leaves in a message.
        for line in text.rstrip("\n").split("\n") if text else []:
            match = LOG_LINE.match(line)
            if not match or not match.group(1).startswith(AGENT_MESSAGES):
                failures.append(f"unexpected log line: {line[:200]!r}")
                continue
            messages.append(match.group(1))
        claimed = sum(m.startswith("claimed task ") for m in messages)
        if claimed != report["tasks"]:
            failures.append(f"{claimed} 'claimed task' lines for {report['tasks']} tasks handed out")
        seen = set(report["scenarios"])
        for make in self.plane.schedule.cheap + self.plane.schedule.expensive:
            scenario = make()
            if scenario.name not in seen or not scenario.log:
                continue
            want = scenario.log
            found = (any(want.match(m) for m in messages) if isinstance(want, re.Pattern)
                     else any(m.startswith(want) for m in messages))
            if not found:
                shown = want.pattern if isinstance(want, re.Pattern) else want
                failures.append(f"{scenario.name}: no log line starting {shown[:120]!r}")
        report["logMessages"] = {prefix.strip(": "): sum(m.startswith(prefix) for m in messages)
                                 for prefix in AGENT_MESSAGES}
        return failures

    def _memory(self):
        after = [s for s in self.samples if s["turn"] >= self.warmup]
        if len(after) < 4:
            return {"samples": len(self.samples)}, [
                f"only {len(after)} memory samples after warm-up (turn {self.warmup})"]
        window = max(1, len(after) // 5)
        first, last = after[:window], after[-window:]
        figures = {"samples": len(self.samples), "warmupTurn": self.warmup,
                   "atWarmup": {k: after[0][k] for k in ("turn", "rssKib", "anonKib", "fds")},
                   "atEnd": {k: after[-1][k] for k in ("turn", "rssKib", "anonKib", "fds")},
                   "firstWindowMax": {k: max(s[k] for s in first) for k in ("rssKib", "anonKib", "fds")},
                   "lastWindowMax": {k: max(s[k] for s in last) for k in ("rssKib", "anonKib", "fds")},
                   "peakAfterWarmup": {k: max(s[k] for s in after) for k in ("rssKib", "anonKib", "fds")}}
        failures = []
        if os.environ.get("QM_SANITIZED"):
            figures["note"] = "sanitized build: memory figures not judged"
        else:
            for key in ("rssKib", "anonKib"):
                grown = figures["lastWindowMax"][key] - figures["firstWindowMax"][key]
                if grown > RSS_SLACK_KIB:
                    failures.append(f"{key} grew by {grown} KiB after warm-up")
        if figures["lastWindowMax"]["fds"] > figures["firstWindowMax"]["fds"] + FD_SLACK:
            failures.append(f"open descriptors grew from {figures['firstWindowMax']['fds']} "
                            f"to {figures['lastWindowMax']['fds']}")
        return figures, failures


def main(argv=None):
    parser = argparse.ArgumentParser(prog="soak.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", default=os.environ.get("QM_AGENT_BINARY"), required=False)
    parser.add_argument("--turns", type=int, default=10000)
    parser.add_argument("--rare-every", type=int, default=400,
                        help="turns between scenarios that cost retry pauses or time-outs")
    parser.add_argument("--slow-answers", type=int, default=4,
                        help="at most this many scenarios that cost 30 seconds")
    parser.add_argument("--sample-every", type=int, default=50)
    parser.add_argument("--warmup", type=int, default=None, help="turns (default a tenth)")
    parser.add_argument("--json", metavar="FILE", help="also write the report here")
    parser.add_argument("--progress", type=int, default=500, metavar="TURNS",
                        help="print the figures to stderr every this many turns (0: never)")
    args = parser.parse_args(argv)
    if not args.agent:
        parser.error("--agent (or QM_AGENT_BINARY) is required")
    schedule = hostile.Schedule(TOKEN, long_soak=True, rare_every=args.rare_every,
                                slow_answers=args.slow_answers)
    report = Soak(os.path.abspath(args.agent), args.turns, schedule, args.sample_every,
                  args.warmup, progress=args.progress).run()
    text = json.dumps(report, indent=1)
    print(text)
    if args.json:
        Path(args.json).write_text(text + "\n")
    print("soak " + ("failed: " + "; ".join(report["failures"][:5]) if report["failures"]
                     else "passed"), file=sys.stderr)
    return 1 if report["failures"] else 0


if __name__ == "__main__":
    sys.exit(main())
