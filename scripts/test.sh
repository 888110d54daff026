#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal build,
# once more under AddressSanitizer and UndefinedBehaviorSanitizer, once under
# ThreadSanitizer; then each fuzz target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
# run_suite DIR "CTEST ARGS" CMAKE ARGS...
run_suite() {
  local dir=$1 ctest_args=$2; shift 2
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir"
  # shellcheck disable=SC2086
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 $ctest_args
}

run_suite build ""
# The long fault tests (server killed mid-transfer, dead link, several servers
# with one killed) run in the normal build only: under the sanitizers they
# take minutes each. So do the load test and the handshake flood test, whose
# memory figures mean nothing under the sanitizer's allocator.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan "-E FaultsE2E|DeadLinkE2E|LoadE2E|ScaleOutE2E|HoldsBoundedMemory" -DVORL_SANITIZE=ON

# ThreadSanitizer over the same set, less the tests of the profiler's samples:
# the sanitizer defers signals, so the samples show the sanitizer's own frames.
# A race report stops the process it happens in (the tunnel processes of the
# end-to-end tests too), which fails its test. tests/tsan.supp lists what is
# not ours to see: races inside OpenSSL, which is not built with the sanitizer.
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" \
  run_suite build-tsan "-E FaultsE2E|DeadLinkE2E|LoadE2E|ScaleOutE2E|HoldsBoundedMemory|Profile\\.|ProfileOfABusyServer" -DVORL_TSAN=ON

# 20 seconds per fuzz target keeps the whole run well inside CI's limit.
bash scripts/fuzz.sh 20
