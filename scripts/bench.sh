#!/usr/bin/env bash
# Builds the release tree and runs the comparison benchmarks over real
# sockets: bulk and loss against kernel TCP, SRT and UDT, connection set-up,
# idle round trip, memory per idle stream at scale, and the rate
# controller's overshoot on a bottleneck. Results go to build/bench-results/.
# `scripts/bench.sh --smoke` runs the short mode of each (as CI does);
# `scripts/bench.sh <name>...` runs only those programs.
# Namespace cases need root; they are skipped with a message otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

mode=()
if [ "${1:-}" = --smoke ]; then
  mode=(--smoke)
  shift
fi
jobs="${KIV_JOBS:-$(nproc)}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$jobs"

out=build/bench-results
mkdir -p "$out"
export PATH="$PWD/build/release/bench/compare:$PWD/build/release/bench/streams:$PATH"
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(compare_bench setup_bench rtt_bench scale_bench overshoot_bench crypto_bench)
status=0
for n in "${names[@]}"; do
  if ! command -v "$n" >/dev/null; then
    echo "=== $n: not built, skipped"
    continue
  fi
  echo "=== $n (cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg))"
  if ! "$n" "${mode[@]}" --out "$out" 2>&1 | tee "$out/$n.txt"; then
    echo "=== FAILED: $n"
    status=1
  fi
done
exit $status
