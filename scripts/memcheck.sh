#!/usr/bin/env bash
# Runs the library's tests (label "library": tests/ and the fuzz seed corpus)
# under valgrind memcheck: any invalid read or write, use of an undefined
# value, or leak fails the test. Uses the plain build in build/ (valgrind
# needs no instrumented build).
#
# Left out: the three long-stream tests (minutes each under valgrind; they
# run under ASan + LeakSanitizer in the sanitizer build), and the two tests
# that run cmake or an install script rather than library code.
#
# nouserintercepts: valgrind would otherwise replace the operator new that
# the allocation-failure test defines in its executable, and no allocation
# would ever fail. The library's own operator new (from libstdc++) is still
# replaced and checked in every other test.
#
# Any arguments go to ctest (e.g. -R Robust to narrow it down).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja
cmake --build build -j"$(nproc)"

long='Streams\.FramesWrapAtSixteenBits|PinnedOutput\.LongStreams|CutInvariance\.EveryPlanGivesTheSameRecords'
not_library_code='install_and_consume|exported_symbols'
ctest --test-dir build -T memcheck -L library -E "^(${long}|${not_library_code})\$" \
  -j"$(nproc)" --output-on-failure \
  --overwrite MemoryCheckCommand="$(command -v valgrind)" \
  --overwrite MemoryCheckCommandOptions="--soname-synonyms=somalloc=nouserintercepts --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect,possible --show-leak-kinds=definite,indirect,possible" \
  "$@"
