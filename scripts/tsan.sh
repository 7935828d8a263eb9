#!/usr/bin/env bash
# Builds the library and the parallel-handles test with ThreadSanitizer in
# build-tsan/ and runs it: eight threads, one handle each, must race on
# nothing and give the serial records.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
  -DSONMARK_BUILD_TOOLS=OFF -DSONMARK_BUILD_BENCH=OFF
cmake --build build-tsan --target robustness_parallel_test
TSAN_OPTIONS=halt_on_error=1:abort_on_error=1 build-tsan/tests/robustness/robustness_parallel_test
