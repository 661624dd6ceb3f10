#!/usr/bin/env python3
"""Runs every side-by-side benchmark and prints one table: figure, agent,
peer, ratio (agent / peer), aim, met. Needs root, bench/setup.sh once, and
the release build in build-bench (cmake -DCMAKE_BUILD_TYPE=Release).

    sudo python3 bench/run_all.py [--quick] [--only NAME[,NAME...]]

--quick uses fewer turns and smaller data (a check that all of it runs;
the figures are not the ones to quote). Names: idle, output, files, upload.
Each benchmark also runs alone (its docstring says how);
bench/cpanel_import_memory.py is separate (minutes per GiB)."""

import json
import subprocess
import sys
import tempfile
from pathlib import Path

import benchlib as b

HERE = Path(__file__).resolve().parent
# name: (script, arguments with --quick)
BENCHES = {
    "idle": ("idle_turns.py", ["--turns", "10"]),
    "output": ("big_output.py", ["--mib", "64"]),
    "files": ("extract_copy.py", ["--small", "2000", "--big", "1", "--big-mib", "32", "--runs", "2"]),
    "upload": ("drive_upload.py", ["--mib", "256", "--runs", "1"]),
}


def main():
    quick = "--quick" in sys.argv
    names = list(BENCHES)
    if "--only" in sys.argv:
        names = sys.argv[sys.argv.index("--only") + 1].split(",")
    b.agent_binary()
    figures, notes, failed = [], [], []
    for name in names:
        script, quick_args = BENCHES[name]
        with tempfile.NamedTemporaryFile(suffix=".json") as out:
            argv = [sys.executable, str(HERE / script), *(quick_args if quick else []), "--json", out.name]
            print(f"== {name}: {' '.join(argv[1:-2])}", file=sys.stderr, flush=True)
            done = subprocess.run(argv, stdout=sys.stderr)
            if done.returncode != 0:
                failed.append(name)
                continue
            data = json.load(open(out.name))
        figures += data["figures"]
        notes += [f"{name}: {note}" for note in data["notes"]]
    print(b.table(figures))
    for note in notes:
        print(f"- {note}")
    if failed:
        sys.exit(f"failed: {', '.join(failed)}")


if __name__ == "__main__":
    main()
