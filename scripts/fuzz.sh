#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) in build-fuzz and
# runs each for the given number of seconds (default 30), one after the other,
# on a copy of its seed corpus. Fails when a target finds a crash, a hang or a
# leak; the input that did it is left in build-fuzz/fuzz-run/<target>/.
#
#   bash scripts/fuzz.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(session tunnel_header config_json config_yaml whitelist flags)

bash scripts/setup.sh
dir=build-fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVORL_FUZZ=ON -DVORL_BENCH=OFF >/dev/null
ninja -C "$dir" fuzzers

failed=()
for t in "${targets[@]}"; do
  run="$dir/fuzz-run/$t"
  rm -rf "$run"
  mkdir -p "$run/corpus"
  cp fuzz/corpus/"$t"/* "$run/corpus/"
  echo "fuzz: $t for ${seconds}s"
  # -timeout: one input taking longer is a hang (the targets bound their own
  # waits well below it).
  if "$dir/fuzz/fuzz_$t" "$run/corpus" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$run/" >"$run/log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$run/log" | tail -1 || true
  else
    failed+=("$t")
    tail -n 60 "$run/log"
    echo "fuzz: $t FAILED; log and input in $run/"
  fi
done

[ ${#failed[@]} -eq 0 ] || echo "fuzz: found something: ${failed[*]}"
echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
