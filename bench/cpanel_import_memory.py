#!/usr/bin/env python3
"""Peak memory of the agent importing a cPanel account: a tiny account and a
large one (GiB of files: a few large ones and many small ones), each through
the real agent binary in a test host. The agent streams extraction and copy
through fixed buffers, so the two peaks should differ by little.

    sudo python3 bench/cpanel_import_memory.py [GiB]   (agent: QM_AGENT_BINARY, else build-bench)

Prints the peak RSS of each run (/usr/bin/time's maximum resident set of the
agent process tree's largest process) and the difference."""

import json
import sys

import benchlib as b

IMPORTS = "/var/backups/quillmere/imports"

# Big files of zeros (fast to pack; memory does not depend on the content)
# and many small files, below a cPanel account's public_html.
BUILD = r"""
set -e
gib="$1"; name="$2"
top=/srv/bench/$name
rm -rf /srv/bench && mkdir -p "$top/homedir/public_html/small" "$top/userdata"
echo "main_domain: $name.example" > "$top/userdata/main"
for i in $(seq 1 "$gib"); do head -c 1073741824 /dev/zero > "$top/homedir/public_html/big-$i.bin"; done
for i in $(seq 1 $((gib * 5000))); do echo "file $i" > "$top/homedir/public_html/small/f$i.txt"; done
mkdir -p /var/backups/quillmere/imports
tar -C /srv/bench -czf "/var/backups/quillmere/imports/$name.tar.gz" "$name"
rm -rf /srv/bench
"""


def import_peak_kib(host, name, gib):
    host.run(["/bin/sh", "-c", BUILD, "sh", str(gib), name], timeout=3600, check=True)
    timing = f"/tmp/time-{name}"
    results = host.task([("cpanel_import", {"archivePath": f"{IMPORTS}/{name}.tar.gz"})],
                        timeout=3600, wrapper=["/usr/bin/time", "-f", "%M", "-o", timing])
    report = json.loads(results[0]["stdout"])
    files = [c for c in report["components"] if c["component"] == "files"]
    peak = int(host.read_file(timing).split()[-1])
    host.run(["rm", "-rf", f"/var/www/quillmere/{name}.example", f"/var/backups/quillmere/imported/{name}.tar.gz",
              f"{IMPORTS}/{name}.tar.gz"], timeout=600)
    return peak, files[0]["status"] if files else "none"


def main():
    b.agent_binary()
    gib = int(sys.argv[1]) if len(sys.argv) > 1 else 2
    with b.test_host() as host:
        for service in ("nginx", "php8.2-fpm", "sshd"):
            host.start(service)
        small, small_status = import_peak_kib(host, "tiny", 0)
        large, large_status = import_peak_kib(host, "large", gib)
    print(f"cpanel_import peak RSS: tiny account {small / 1024:.1f} MiB ({small_status}), "
          f"{gib} GiB account {large / 1024:.1f} MiB ({large_status}), growth {(large - small) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
