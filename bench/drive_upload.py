#!/usr/bin/env python3
"""The backup upload to Google Drive: a 2 GiB archive sent by the agent's
upload routine (build-bench/bench/qm-bench-upload, the function a backup
calls once its archive is complete) and by `curl -T` to the same local HTTPS
endpoint, in turns, inside a test host. There www.googleapis.com resolves to
127.0.0.1 and its certificate comes from a test CA that only the test host's
trust bundle holds (the certificates of tests/integration/drive_standin.py);
the agent has no CA setting of its own and none is needed.

    sudo python3 bench/drive_upload.py [--mib 2048] [--runs 3] [--json FILE]

The endpoint reads every body to its end and throws it away. Figures: the
uploader's own peak RSS (VmHWM) and the throughput of each (bytes of the
archive over the whole run), medians over the runs.

Run as "drive_upload.py serve" inside the host it is the endpoint."""

import json
import os
import sys
from pathlib import Path

if __name__ == "__main__" and sys.argv[1:] == ["serve"]:
    WORK = "/tmp/drive-standin"
else:
    import benchlib as b
    from drive_standin import _CERTS, HOST, WORK

ARCHIVE = "/srv/bench/server-bench.tar.gz"
URL = f"https://www.googleapis.com/upload/drive/v3/files?uploadType=multipart&fields=id,name"


def serve():
    import http.server
    import ssl

    class Sink(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def swallow(self):
            left = int(self.headers.get("Content-Length", "0"))
            buf = bytearray(1 << 20)
            view = memoryview(buf)
            while left > 0:
                n = self.rfile.readinto(view[:min(left, len(buf))])
                if not n:
                    break
                left -= n
            data = json.dumps({"id": "bench-file", "name": "x"}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json; charset=UTF-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_POST = do_PUT = swallow

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 443), Sink)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(f"{WORK}/server.pem", f"{WORK}/server.key")
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


def timed(host, argv, name, env=None):
    out = f"/tmp/hwm-{name}"
    script = 'start=$(date +%s.%N); "$@"; rc=$?; end=$(date +%s.%N); echo "$start $end" > /tmp/wall; exit $rc'
    done = host.run(["/bin/sh", "-c", script, "sh", *b.hwm_wrapper(out), *argv], timeout=1800, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"{name} failed: {done.stdout} {done.stderr}")
    start, end = (float(x) for x in host.read_file("/tmp/wall").split())
    return end - start, int(host.read_file(out).split()[-1]) * 1024, done.stdout


def main():
    mib, runs = b.arg_int("mib", 2048), b.arg_int("runs", 3)
    upload = b.bench_program("qm-bench-upload")
    b.require("curl")
    size = mib * b.MIB
    agent, curl = [], []
    with b.test_host() as host:
        host.sh(_CERTS, check=True)
        host.write_file(f"{WORK}/sink.py", Path(__file__).read_text())
        proc = host.spawn(["python3", f"{WORK}/sink.py", "serve"])
        if proc.stdout.readline().strip() != "ready":
            sys.exit(f"endpoint did not start: {proc.stderr.read()}")
        # A sparse file: the same bytes for both, and no disk in the way.
        host.sh(f"mkdir -p /srv/bench && truncate -s {size} {ARCHIVE}", check=True)
        env = {"QM_BENCH_DRIVE_TOKEN": "bench-token", "QM_BENCH_DRIVE_FOLDER": "bench-folder"}
        for i in range(runs):
            seconds, peak, out = timed(host, [upload, ARCHIVE], f"agent-{i}", env)
            if out.strip() != "bench-file":
                sys.exit(f"upload answered {out!r}")
            agent.append((seconds, peak))
            curl.append(timed(host, ["curl", "-sS", "-o", "/dev/null", "-H", "Expect:", "-H",
                                     "Authorization: Bearer bench-token", "-T", ARCHIVE, URL], f"curl-{i}")[:2])
        load = b.load_note()
    a_time, c_time = b.median([t for t, _ in agent]), b.median([t for t, _ in curl])
    a_peak, c_peak = b.median([p for _, p in agent]), b.median([p for _, p in curl])
    a_rate, c_rate = size / a_time, size / c_time
    figures = [
        b.Figure(f"upload {mib} MiB: peak RSS", a_peak, c_peak, "MB", "<= 16 MB", a_peak <= 16 * b.MB, "curl -T"),
        b.Figure("upload throughput", a_rate, c_rate, "MB/s", ">= 0.9 x curl", a_rate >= 0.9 * c_rate, "curl -T"),
    ]
    notes = [f"{runs} runs each, in turns, medians; wall times agent "
             f"{', '.join(f'{t:.1f}' for t, _ in agent)} s, curl {', '.join(f'{t:.1f}' for t, _ in curl)} s; "
             f"endpoint: Python ssl, one core; {load}"]
    b.report(figures, notes)


if __name__ == "__main__":
    if sys.argv[1:] == ["serve"]:
        os.umask(0o077)
        serve()
    else:
        main()
