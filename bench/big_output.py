#!/usr/bin/env python3
"""The agent's peak memory while an allowlisted command prints 1 GiB, and
the result it posts. Inside a test host, /var/run/reboot-required is made a
link to a 1 GiB text file, so that the allowlisted command
"test -f /var/run/reboot-required && cat /var/run/reboot-required || true"
prints all of it. The peak is compared with the agent's own peak for "uptime"
in the same host.

    sudo python3 bench/big_output.py [--mib 1024] [--json FILE]

Peaks are the agent process's own VmHWM (benchlib.HWM_WRAPPER)."""

import benchlib as b

COMMAND = "test -f /var/run/reboot-required && cat /var/run/reboot-required || true"
LIMIT = 131072
MARKER = "\n[TRUNCATED]"
LINE = "0123456789abcdef" * 4 + "\n"


def peak(host, command, name):
    out = f"/tmp/hwm-{name}"
    [result] = host.task([command], wrapper=b.hwm_wrapper(out))
    return int(host.read_file(out).split()[-1]) * 1024, result


def main():
    mib = b.arg_int("mib", 1024)
    b.agent_binary()
    with b.test_host() as host:
        host.sh(f"mkdir -p /srv/bench && yes '{LINE[:-1]}' | head -c {mib * b.MIB} > /srv/bench/big "
                "&& ln -sf /srv/bench/big /var/run/reboot-required", timeout=600, check=True)
        small, _ = peak(host, "uptime", "small")
        large, result = peak(host, COMMAND, "large")
        load = b.load_note()
    expected = (LINE * (LIMIT // len(LINE) + 1))[:LIMIT] + MARKER
    bounded = result["exitCode"] == 0 and result["stdout"] == expected
    growth = large - small
    seconds = result["durationMs"] / 1000
    figures = [
        b.Figure(f"peak RSS growth printing {mib} MiB", growth, None, "MB", "<= 1 MB", growth <= b.MB),
        b.Figure("posted stdout is the 131072-byte cut and marker", 1 if bounded else 0, None, "", "1",
                 bounded),
    ]
    notes = [f"peak RSS: uptime {small / b.MB:.2f} MB, {mib} MiB output {large / b.MB:.2f} MB; "
             f"the command took {seconds:.1f} s ({mib * b.MIB / b.MB / seconds:.0f} MB/s through the agent); "
             f"posted stdout {len(result['stdout'])} characters; {load}"]
    b.report(figures, notes)


if __name__ == "__main__":
    main()
