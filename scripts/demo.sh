#!/usr/bin/env bash
# Installs what the build needs, builds the tool, writes the project's own
# demo signal (6 s of synthetic notes and a chirp, no download) and prints
# its fingerprint records.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja
cmake --build build -j"$(nproc)" --target sonmark_tool sonmark_sample

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/cli/sonmark-sample "$work/sample.wav" 6
echo "== sonmark fingerprint sample.wav (frame, seconds, hash)" >&2
build/cli/sonmark fingerprint "$work/sample.wav" | tee "$work/records.txt"
echo "== $(wc -l < "$work/records.txt") records" >&2
