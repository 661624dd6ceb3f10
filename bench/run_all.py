#!/usr/bin/env python3
"""Runs every side-by-side benchmark and prints one table: figure, agent,
peer, ratio (agent / peer), aim, met. Needs root, bench/setup.sh once, and
the release build in build-bench (cmake -DCMAKE_BUILD_TYPE=Release).

    sudo python3 bench/run_all.py [--quick] [--only NAME[,NAME...]] [--keep DIR]
    python3 bench/run_all.py --from DIR     (the table of kept results)

--quick uses fewer turns and smaller data (a check that all of it runs;
the figures are not the ones to quote). Names: idle, output, files, upload.
--keep DIR keeps each benchmark's rows as DIR/NAME.json.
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
    if "--from" not in sys.argv:
        b.agent_binary()
    figures, notes, failed = [], [], []
    keep = sys.argv[sys.argv.index("--keep") + 1] if "--keep" in sys.argv else None
    if keep is not None:
        Path(keep).mkdir(parents=True, exist_ok=True)
    kept = sys.argv[sys.argv.index("--from") + 1] if "--from" in sys.argv else None
    for name in names:
        script, quick_args = BENCHES[name]
        if kept is not None:
            path = Path(kept) / f"{name}.json"
            if not path.exists():
                continue
        else:
            path = Path(keep or tempfile.mkdtemp(prefix="qm-bench-")) / f"{name}.json"
            argv = [sys.executable, str(HERE / script), *(quick_args if quick else []), "--json", str(path)]
            print(f"== {name}: {' '.join(argv[1:-2])}", file=sys.stderr, flush=True)
            if subprocess.run(argv, stdout=sys.stderr).returncode != 0:
                failed.append(name)
                continue
        data = json.loads(path.read_text())
        figures += data["figures"]
        notes += [f"{name}: {note}" for note in data["notes"]]
    print(b.table(figures))
    for note in notes:
        print(f"- {note}")
    if failed:
        sys.exit(f"failed: {', '.join(failed)}")


if __name__ == "__main__":
    main()
