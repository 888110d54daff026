#!/usr/bin/env bash
# Installs what is missing, builds, and runs vorl-tunnel on loopback with the
# example configuration: server mode with examples/server.json (127.0.0.1:8700),
# in the foreground until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cmake -S . -B build -G Ninja >/dev/null
ninja -C build vorl-tunnel

echo "run: build/vorl-tunnel -m s -c examples/server.json (Ctrl-C ends it)"
exec build/vorl-tunnel -m s -c examples/server.json
