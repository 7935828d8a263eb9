#!/usr/bin/env bash
# Runs the whole test suite under valgrind memcheck: any invalid read or
# write, use of an undefined value, or leak fails the test. Uses the plain
# build in build/ (valgrind needs no instrumented build).
#
# nouserintercepts: valgrind would otherwise replace the operator new that
# the allocation-failure test defines in its executable, and no allocation
# would ever fail. The library's own operator new (from libstdc++) is still
# replaced and checked in every other test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja
cmake --build build -j"$(nproc)"
ctest --test-dir build -T memcheck -j"$(nproc)" --output-on-failure \
  --overwrite MemoryCheckCommand="$(command -v valgrind)" \
  --overwrite MemoryCheckCommandOptions="--soname-synonyms=somalloc=nouserintercepts --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect,possible --show-leak-kinds=definite,indirect,possible"
