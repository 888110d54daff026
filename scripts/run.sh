#!/usr/bin/env bash
# Installs what is missing, builds, and runs vorl-tunnel on loopback with the
# example configuration: a server (examples/server.json, 127.0.0.1:8700), a
# client (examples/client.json: 127.0.0.1:8701 -> 127.0.0.1:8702) and a small
# web server on 127.0.0.1:8702 as the target. It then fetches a page through
# the tunnel and shows it. Everything runs until Ctrl-C, which stops all of it.
# With --once it stops right after the request.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cmake -S . -B build -G Ninja >/dev/null
ninja -C build vorl-tunnel

pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; }
trap cleanup EXIT
trap 'exit 130' INT TERM

www=$(mktemp -d)
echo "hello from the target, carried through vorl-tunnel" > "$www/index.html"
python3 -m http.server --bind 127.0.0.1 8702 --directory "$www" >/dev/null 2>&1 & pids+=($!)
build/vorl-tunnel -m s -c examples/server.json & pids+=($!)
build/vorl-tunnel -m c -c examples/client.json & pids+=($!)

# Wait for the client's listener and the web server.
for _ in $(seq 50); do
  if curl -s -o /dev/null http://127.0.0.1:8702/ && (exec 3<>/dev/tcp/127.0.0.1/8701) 2>/dev/null; then break; fi
  sleep 0.1
done

echo "--- GET http://127.0.0.1:8701/ (client -> server -> 127.0.0.1:8702):"
curl -sS --max-time 10 http://127.0.0.1:8701/
echo "---"
[ "${1:-}" = "--once" ] && exit 0
echo "The tunnel is up: 127.0.0.1:8701 leads to 127.0.0.1:8702. Ctrl-C stops everything."
wait
