#!/usr/bin/env python3
"""The agent's cost when there is nothing to do, side by side with a
Prometheus node exporter (Debian's prometheus-node-exporter) in one run: the
agent turns with -poll-seconds 0 against the local control plane, and the
exporter is scraped once per turn. Both talk through counting TCP proxies.

    sudo python3 bench/idle_turns.py [--turns 100] [--json FILE]

Figures after the turns: VmRSS, RssAnon, Pss (smaps_rollup) of both
processes; own CPU (user+system) per turn or scrape between the first turn
and the last, and the agent's children's CPU (the telemetry programs); bytes
each way per turn or scrape and TCP connects over all of them. Also lists
what the agent's file-backed memory is made of."""

import ctypes
import http.client
import os
import resource
import subprocess
import sys
import tempfile

import benchlib as b

EXPORTER = "prometheus-node-exporter"
PR_SET_CHILD_SUBREAPER = 36


def main():
    turns = b.arg_int("turns", 100)
    agent = b.agent_binary()
    b.require(EXPORTER)
    plane = b.LocalPlane()
    host, port = plane.url.removeprefix("http://").split(":")
    plane_proxy = b.CountingProxy((host, int(port)))

    exporter_port = b.free_port()
    exporter = subprocess.Popen([EXPORTER, f"--web.listen-address=127.0.0.1:{exporter_port}"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    exporter_proxy = b.CountingProxy(("127.0.0.1", exporter_port))
    scrapes = [0]
    conn = http.client.HTTPConnection("127.0.0.1", exporter_proxy.port, timeout=30)

    def scrape():
        # Prometheus keeps its connection to a target open between scrapes.
        conn.request("GET", "/metrics")
        body = conn.getresponse().read()
        if not body:
            raise RuntimeError("empty scrape")
        scrapes[0] += 1

    # Programs the agent started and killed at their time limit with their
    # group end up orphaned; as subreaper this process reaps them, so that
    # their CPU counts as the agent's children's too.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    mine = set()
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen([agent, "-url", f"http://127.0.0.1:{plane_proxy.port}", "-poll-seconds", "0"],
                            env={"PATH": os.environ["PATH"], "QUILLMERE_AGENT_TOKEN": b.TOKEN},
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
    mine.update({proc.pid, exporter.pid, plane.proc.pid})

    def reap():
        while True:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            if pid in mine:
                raise RuntimeError(f"process {pid} of the benchmark ended")

    def orphans_cpu():
        reap()
        r = resource.getrusage(resource.RUSAGE_CHILDREN)
        return r.ru_utime + r.ru_stime

    try:
        b.wait_for("the exporter", lambda: _listening(exporter_port))
        b.wait_for("the first heartbeat", lambda: plane.heartbeats() >= 1, timeout=120)
        scrape()
        agent_cpu0, exporter_cpu0 = b.cpu_seconds(proc.pid), b.cpu_seconds(exporter.pid)
        orphans0 = orphans_cpu()
        net0, enet0 = plane_proxy.counters(), exporter_proxy.counters()
        seen, started = 1, b.time.monotonic()
        while seen < turns + 1:
            if proc.poll() is not None:
                raise RuntimeError("the agent ended")
            reap()
            now = plane.heartbeats()
            if now == seen:
                b.time.sleep(0.02)
                continue
            seen = now
            while scrapes[0] < min(seen, turns + 1):
                scrape()
        done = seen - 1
        wall = b.time.monotonic() - started
        agent_cpu1, exporter_cpu1 = b.cpu_seconds(proc.pid), b.cpu_seconds(exporter.pid)
        orphans = orphans_cpu() - orphans0
        net1, enet1 = plane_proxy.counters(), exporter_proxy.counters()
        a_status, e_status = b.proc_status(proc.pid), b.proc_status(exporter.pid)
        a_pss, e_pss = b.pss_bytes(proc.pid), b.pss_bytes(exporter.pid)
        maps = b.mappings(proc.pid)
        load = b.load_note()
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        exporter.terminate()
        exporter.wait(timeout=30)
        plane.close()
    log.seek(0)
    failures = [line for line in log.read().decode(errors="replace").splitlines() if "failed" in line]
    if failures:
        sys.exit("the agent logged failures:\n" + "\n".join(failures[:5]))

    own = (agent_cpu1[0] - agent_cpu0[0]) / done
    children = (agent_cpu1[1] - agent_cpu0[1] + orphans) / done
    peer_own = (exporter_cpu1[0] - exporter_cpu0[0]) / (scrapes[0] - 1)
    sent = (net1[1] - net0[1]) / done
    received = (net1[2] - net0[2]) / done
    scraped = scrapes[0] - 1
    peer_sent = (enet1[1] - enet0[1]) / scraped
    peer_received = (enet1[2] - enet0[2]) / scraped
    peer = "node exporter"
    figures = [
        b.Figure(f"VmRSS after {done} turns", a_status["VmRSS"], e_status["VmRSS"], "MB", peer_name=peer),
        b.Figure("RssAnon", a_status["RssAnon"], e_status["RssAnon"], "MB", "<= 1.5 MB",
                 a_status["RssAnon"] <= 1.5 * b.MB, peer),
        b.Figure("RssFile (libraries and the binary)", a_status["RssFile"], e_status["RssFile"], "MB",
                 peer_name=peer),
        b.Figure("Pss", a_pss, e_pss, "MB", "<= 3 MB", a_pss <= 3 * b.MB, peer),
        b.Figure("own CPU per turn (per scrape)", own, peer_own, "ms", "<= 1 ms", own <= 0.001, peer),
        b.Figure("children's CPU per turn", children, None, "ms"),
        b.Figure("bytes sent per turn (scrape)", sent, peer_sent, "B", peer_name=peer),
        b.Figure("bytes received per turn (scrape)", received, peer_received, "B", peer_name=peer),
        b.Figure(f"TCP connects over all {done + 1} turns", net1[0], enet1[0], "", "1 (kept alive)",
                 net1[0] <= 1, peer),
    ]
    files = {name: v for name, v in maps.items() if name.startswith("/")}
    libs_anon = sum(v[2] for v in files.values())
    top = ", ".join(f"{os.path.basename(name)} {rss / b.MB:.2f}/{pss / b.MB:.2f}/{anon / b.MB:.2f}"
                    for name, (rss, pss, anon) in list(files.items())[:10])
    anon = ", ".join(f"{name} {v[2] / b.MB:.2f}" for name, v in maps.items() if name.startswith("["))
    notes = [f"{load} at the end; {done} turns ({wall / done:.2f} s each, all steps), {scraped} scrapes; "
             "CPU from /proc/PID/stat, 10 ms ticks",
             f"agent mappings: {len(files)} files; largest (Rss/Pss/copied-on-write MB): {top}",
             f"agent RssAnon: {libs_anon / b.MB:.2f} MB copied-on-write pages of {len(files)} mapped files, {anon}"]
    b.report(figures, notes)


def _listening(port):
    try:
        b.socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


if __name__ == "__main__":
    main()
