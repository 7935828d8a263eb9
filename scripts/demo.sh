#!/usr/bin/env bash
# Installs what the build needs, builds the tool, writes the project's own
# demo signal (6 s of synthetic notes and a chirp, no download) and prints
# its fingerprint records. Standard output holds only the records; set-up and
# build logs go to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${SONMARK_JOBS:-$(nproc)}
{
  scripts/setup.sh
  cmake -S . -B build -G Ninja
  cmake --build build -j"$jobs" --target sonmark_tool sonmark_sample
} >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/audio/sonmark-sample "$work/sample.wav" 6 >&2
echo "== sonmark fingerprint sample.wav (frame, seconds, hash)" >&2
build/cli/sonmark fingerprint "$work/sample.wav" | tee "$work/records.txt"
echo "== $(wc -l < "$work/records.txt") records" >&2
