#!/usr/bin/env bash
# Set-up, build, and fingerprint a generated signal, printing its records.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" --target sonmark_c_host
build/tests/sonmark_c_host
