#!/usr/bin/env bash
# Installs the Debian packages the build needs, if any is missing.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
[ -f /usr/include/zlib.h ] || need+=(zlib1g-dev)
command -v ip >/dev/null || need+=(iproute2)
# The namespace tests drop datagrams with nftables (this kernel has no netem).
command -v nft >/dev/null || need+=(nftables)
command -v clang++ >/dev/null || need+=(clang)
# The comparison benchmarks' peers and their chart.
[ -f /usr/include/srt/srt.h ] || need+=(libsrt-openssl-dev)
command -v srt-file-transmit >/dev/null || need+=(srt-tools)
[ -f /usr/include/udt/udt.h ] || need+=(libudt-dev)
command -v gnuplot >/dev/null || need+=(gnuplot-nox)
# The port-mapping tests fetch and post through pins with real programs.
command -v curl >/dev/null || need+=(curl)
[ -x /usr/bin/python3 ] || need+=(python3)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
apt_install() {
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$@"
}
if [ ${#need[@]} -gt 0 ]; then
  apt_install "${need[@]}"
fi
# The fuzzers' libFuzzer runtime is only recommended by clang's packages.
if [ ! -f "$(clang++ -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a" ]; then
  apt_install "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"
fi
