#!/usr/bin/env bash
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#
# Builds the libFuzzer targets of tests/fuzz/ with clang (build/fuzz, zun_core
# under AddressSanitizer and UBSan) and runs each for a bounded time (default
# 60 s), starting from the recorded seeds in tests/fuzz/corpus/<target>/ and
# the inputs already kept in tests/fuzz/regressions/<target>/. An input that
# crashes, leaks, times out or runs out of memory is kept in
# tests/fuzz/regressions/<target>/, where the C++ tests replay it; new corpus
# entries the fuzzer finds stay in build/fuzz/corpus/<target>/. Not part of
# CI. Exits non-zero if any target failed.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(message_codec backend_message binary_value)
jobs=${ZUN_FUZZ_BUILD_JOBS:-3}

# clang and its runtime libraries (libFuzzer, the sanitizers) from Debian.
if ! command -v clang++ >/dev/null 2>&1 || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || exit 1
  apt-get install -y -qq clang >/dev/null || exit 1
  major=$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
  apt-get install -y -qq "libclang-rt-${major}-dev" >/dev/null || exit 1
fi

cmake_bin=cmake
[ -x .venv/bin/cmake ] && cmake_bin=.venv/bin/cmake
export PATH="$PWD/.venv/bin:$PATH"
mkdir -p build
CC=clang CXX=clang++ "$cmake_bin" -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZUN_BUILD_FUZZERS=ON -DZUN_BUILD_MODULE=OFF -DZUN_BUILD_TESTS=OFF >build/fuzz-configure.log 2>&1 ||
  { tail -n 30 build/fuzz-configure.log; exit 1; }
"$cmake_bin" --build build/fuzz -j "$jobs" || exit 1

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
status=0
for target in "${targets[@]}"; do
  work=build/fuzz/corpus/$target
  kept=tests/fuzz/regressions/$target
  mkdir -p "$work" "$kept"
  echo "== $target: ${seconds}s"
  # New corpus entries go to the first folder only: the committed seeds stay
  # as recorded.
  if ! build/fuzz/tests/fuzz/${target}_fuzzer -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$kept/" \
      "$work" "tests/fuzz/corpus/$target" "$kept" 2>build/fuzz/$target.log; then
    status=1
    echo "$target FAILED: crashing input kept in $kept/; last lines of build/fuzz/$target.log:"
    tail -n 40 build/fuzz/$target.log
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)|^Done' build/fuzz/$target.log
  fi
done
exit "$status"
