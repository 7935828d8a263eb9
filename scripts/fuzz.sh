#!/usr/bin/env bash
# Builds the libFuzzer target with clang (ASan + UBSan, coverage on the whole
# library) in build-fuzz/ and runs it on the seeds in fuzz/seeds plus the
# corpus it grows in build-fuzz/corpus.
#
#   scripts/fuzz.sh                      # one minute
#   scripts/fuzz.sh -runs=1000000        # a number of executions
#   scripts/fuzz.sh -max_total_time=600 -jobs=8 -workers=8
#
# Any arguments are passed to libFuzzer; without -runs or -max_total_time
# the run lasts 60 seconds. A failing input is saved as build-fuzz/crash-*;
# replay it with build-fuzz/fuzz/sonmark_fuzz FILE. With -jobs=N each job
# logs to build-fuzz/fuzz-K.log.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

coverage="-fsanitize=fuzzer-no-link -fsanitize-coverage-ignorelist=$PWD/fuzz/coverage_ignore.txt"
cmake -S . -B build-fuzz -G Ninja \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONMARK_SANITIZE=ON \
  "-DCMAKE_C_FLAGS=$coverage" "-DCMAKE_CXX_FLAGS=$coverage" \
  -DSONMARK_BUILD_TESTS=OFF -DSONMARK_BUILD_TOOLS=OFF -DSONMARK_BUILD_BENCH=OFF
cmake --build build-fuzz --target sonmark_fuzz

args=("$@")
if [[ " ${args[*]} " != *" -runs="* && " ${args[*]} " != *" -max_total_time="* ]]; then
  args+=(-max_total_time=60)
fi
# From inside build-fuzz/, so that crash files and the fuzz-N.log files of
# -jobs stay out of the source tree.
mkdir -p build-fuzz/corpus
cd build-fuzz
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  fuzz/sonmark_fuzz -timeout=60 -print_final_stats=1 "${args[@]}" corpus ../fuzz/seeds
