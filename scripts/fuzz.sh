#!/usr/bin/env bash
# Runs every fuzzer of a libFuzzer build for a bounded time, all at once:
#   scripts/fuzz.sh [build dir]        (default build/fuzz)
# KIV_FUZZ_SECONDS sets the time per fuzzer (default 20). Each works on a
# copy of its seed corpus in a temporary directory, so nothing it finds is
# written into the tree; a crash input is kept in build/<...>/fuzz-artifacts/
# and shown. Fails if any fuzzer fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/fuzz}"
seconds="${KIV_FUZZ_SECONDS:-20}"
artifacts="$build/fuzz-artifacts"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"

# Library queues free their nodes a little later, so these harnesses never
# balance allocations within one input and the per-input leak check would
# rescan the heap every time; their leaks are still checked at exit.
declare -A extra=([batch]="-detect_leaks=0" [fec]="-detect_leaks=0" [machine]="-detect_leaks=0")

pids=()
names=()
for corpus in fuzz/corpus/*/; do
  name="$(basename "$corpus")"
  bin="$build/fuzz/${name}_fuzz"
  if [ ! -x "$bin" ]; then
    echo "=== fuzz: $bin missing"
    exit 1
  fi
  mkdir -p "$work/$name"
  cp "$corpus"* "$work/$name/"
  # shellcheck disable=SC2086
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" ${extra[$name]:-} "$work/$name" >"$work/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done

status=0
for i in "${!pids[@]}"; do
  name="${names[$i]}"
  if wait "${pids[$i]}"; then
    echo "=== fuzz $name: $(grep -E '^stat::number_of_executed_units' "$work/$name.log" | awk '{print $2}') runs, no crash"
  else
    echo "=== fuzz $name: FAILED"
    grep -v '^#' "$work/$name.log" | tail -60
    status=1
  fi
done
exit $status
