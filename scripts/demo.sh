#!/usr/bin/env bash
# Installs what is needed, builds the agent (not the tests: scripts/test.sh
# builds everything), then runs the agent's main job once against the bundled
# local control plane with a small sample task, and shows what the control
# plane received.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" --build-only
bash "$root/scripts/build.sh" quillmere-agent

work=$(mktemp -d)
token=$(openssl rand -hex 16)
plane_log="$work/devplane.log"
/usr/bin/python3 "$root/tools/devplane/devplane.py" serve --listen 127.0.0.1:0 --token "$token" \
  >"$plane_log" 2>&1 &
plane_pid=$!
trap 'kill "$plane_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

url=""
for _ in $(seq 1 50); do
  url=$(grep -o 'http://[0-9.:]*' "$plane_log" | head -n 1 || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "local control plane did not start:"; cat "$plane_log"; exit 1; }
echo "local control plane at $url"

/usr/bin/python3 "$root/tools/devplane/devplane.py" enqueue --plane "$url" --intent sample \
  --command "uptime" \
  --command "df -h" \
  --command "rm -rf /" \
  --capability add_dns_record '{"recordId":"rec-1","siteId":"site-1"}'

echo
echo "== agent (one turn) =="
QUILLMERE_AGENT_TOKEN="$token" "$root/build/src/quillmere-agent" -url "$url" -once

echo
echo "== what the control plane received =="
/usr/bin/python3 "$root/tools/devplane/devplane.py" show --plane "$url" --heartbeats
