#!/usr/bin/env python3
"""The agent's archive extractor and tree copy against GNU tar and cp, on
the same tree in one hyperfine run each: many small files and a few large
ones, packed with tar -czf. `gzip -dc > /dev/null` is the bound: no
extractor can be faster than decompressing alone.

    sudo python3 bench/extract_copy.py [--small 20000] [--big 3] [--big-mib 128] [--runs 5] [--json FILE]

Drivers: build-bench/bench/qm-bench-files (extractTarGzSafe, copyTree).
Data goes to a temporary directory under /var/tmp, removed at the end."""

import base64
import os
import random
import shutil
import subprocess
import tempfile

import benchlib as b


def make_tree(top, small, big, big_mib):
    rng = random.Random(7)
    for i in range(small):
        d = os.path.join(top, "small", f"d{i // 500}")
        if i % 500 == 0:
            os.makedirs(d)
        with open(os.path.join(d, f"f{i}.txt"), "w") as f:
            f.write(f"file {i}\n" * rng.randint(1, 800))
    os.makedirs(os.path.join(top, "big"))
    for i in range(big):
        # Base64 of random bytes: text that gzip shrinks by a quarter, like
        # much of what sites hold, neither incompressible nor trivial.
        with open(os.path.join(top, "big", f"big-{i}.dat"), "wb") as f:
            for _ in range(big_mib):
                f.write(base64.b64encode(os.urandom(786432)))


def main():
    small, big, big_mib = b.arg_int("small", 20000), b.arg_int("big", 3), b.arg_int("big-mib", 128)
    runs = b.arg_int("runs", 5)
    files = b.bench_program("qm-bench-files")
    b.require("hyperfine", "tar", "gzip", "cp")
    work = tempfile.mkdtemp(prefix="qm-bench-files-", dir="/var/tmp")
    try:
        src = os.path.join(work, "src")
        make_tree(src, small, big, big_mib)
        archive = os.path.join(work, "tree.tar.gz")
        subprocess.run(["tar", "-czf", archive, "-C", work, "src"], check=True)
        size = os.path.getsize(archive)
        out, copy = os.path.join(work, "out"), os.path.join(work, "copy")
        extraction = b.hyperfine({
            "gzip -dc": f"gzip -dc {archive} > /dev/null",
            "GNU tar": f"tar -xzf {archive} -C {out}",
            "agent extract": f"{files} extract {archive} {out}",
        }, runs=runs, prepare=f"rm -rf {out} && mkdir {out}")
        copying = b.hyperfine({
            "cp -a": f"cp -a {src} {copy}",
            "agent copy": f"{files} copy {src} {copy}",
        }, runs=runs, prepare=f"rm -rf {copy}")
        load = b.load_note()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    # On a machine with more runnable processes than CPUs, wall time is the
    # scheduler's share: tar -z runs as two processes (tar and gzip) and gets
    # two shares. CPU time (user+system, children included) is the work done.
    wall = {k: v[0] for k, v in {**extraction, **copying}.items()}
    cpu = {k: v[2] for k, v in {**extraction, **copying}.items()}
    figures = []
    for what, data in (("wall", wall), ("CPU", cpu)):
        agent, tar, gzip = data["agent extract"], data["GNU tar"], data["gzip -dc"]
        figures += [
            b.Figure(f"extract tar.gz, {what} (mean)", agent, tar, "s", "<= GNU tar", agent <= tar, "GNU tar"),
            b.Figure(f"extract against the bound, {what}", agent, gzip, "s", peer_name="gzip -dc"),
            b.Figure(f"tree copy, {what} (mean)", data["agent copy"], data["cp -a"], "s", "<= cp -a",
                     data["agent copy"] <= data["cp -a"], "cp -a"),
        ]
    spread = "; ".join(f"{name} {mean:.2f} s +- {sd:.2f} wall, {cpu_s:.2f} s CPU"
                       for name, (mean, sd, cpu_s) in {**extraction, **copying}.items())
    notes = [f"{small} small files, {big} x {big_mib} MiB of base64 text; archive {size / b.MB:.0f} MB; "
             f"{runs} runs each; {load}", spread]
    b.report(figures, notes)


if __name__ == "__main__":
    main()
