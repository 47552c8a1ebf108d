#!/usr/bin/env bash
# Builds and runs every test: a normal build, ThreadSanitizer,
# AddressSanitizer with UndefinedBehaviorSanitizer, and the fuzzers (clang,
# libFuzzer with ASan and UBSan: their corpora, then each fuzzer for
# KIV_FUZZ_SECONDS). Fails if any fails.
# Arguments go to ctest: `scripts/test.sh -L link` runs one layer's tests,
# `scripts/test.sh -R Fifo` those whose names match; the fuzzers then run
# only their corpora.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs="${KIV_JOBS:-$(nproc)}"
only="${KIV_TEST_BUILDS:-release tsan asan fuzz}"
status=0

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export ASAN_OPTIONS="detect_leaks=1 abort_on_error=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"

for b in $only; do
  case "$b" in
    release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_SANITIZE=thread -DKIV_BUILD_BENCH=OFF) ;;
    asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_SANITIZE=address -DKIV_POOL_DEBUG=ON -DKIV_BUILD_BENCH=OFF) ;;
    fuzz) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKIV_FUZZ=ON
                 -DKIV_POOL_DEBUG=ON -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCH=OFF) ;;
    *) echo "unknown build $b"; exit 2 ;;
  esac
  echo "=== build: $b"
  cmake -S . -B "build/$b" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "build/$b" -j "$jobs"
  echo "=== test: $b"
  if ! ctest --test-dir "build/$b" -j "$jobs" --output-on-failure --timeout 900 "$@"; then
    echo "=== FAILED: $b"
    status=1
  fi
  if [ "$b" = fuzz ] && [ $# -eq 0 ] && ! scripts/fuzz.sh "build/$b"; then
    echo "=== FAILED: fuzzing"
    status=1
  fi
done
exit $status
