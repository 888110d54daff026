#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal build,
# once more under AddressSanitizer and UndefinedBehaviorSanitizer; then each fuzz
# target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

run_suite build
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite build-asan -DVORL_SANITIZE=ON

# 20 seconds per fuzz target keeps the whole run well inside CI's limit.
bash scripts/fuzz.sh 20
