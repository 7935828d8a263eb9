#!/usr/bin/env bash
# Builds everything and runs every test, the PostgreSQL ones against
# throw-away servers (a coordinator and three shards,
# scripts/with_postgres_shards.sh), then says how many ran.
# SONMARK_JOBS sets the parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${SONMARK_JOBS:-$(nproc)}
scripts/setup.sh
cmake -S . -B build -G Ninja -DSONMARK_BUILD_PYTHON=ON -DPython3_EXECUTABLE="$(scripts/find-python.sh)"
cmake --build build -j"$jobs"

mkdir -p build/Testing
log=build/Testing/test-sh.log
status=0
scripts/with_postgres_shards.sh ctest --test-dir build --output-on-failure -j"$jobs" 2>&1 | tee "$log" || status=$?

# ctest lists the tests that did not run as "  N - NAME (Skipped)".
total=$(sed -n 's/.* tests failed out of \([0-9][0-9]*\).*/\1/p' "$log" | tail -n 1)
skipped=$(grep -E '^[[:space:]]+[0-9]+ - .*\((Skipped|Disabled|Not Run)\)$' "$log" || true)
failed=$(sed -n 's/.*% tests passed, \([0-9][0-9]*\) tests failed.*/\1/p' "$log" | tail -n 1)
skipped_count=$(grep -c . <<<"$skipped" || true)
echo "== scripts/test.sh: ${total:-0} tests, $(( ${total:-0} - skipped_count - ${failed:-0} )) passed, ${failed:-?} failed, $skipped_count skipped"
if [[ -n "$skipped" ]]; then
  echo "   skipped (each says why in its output):"
  sed 's/^[[:space:]]*/     /' <<<"$skipped"
fi
if grep -qE 'Postgres|PgShards' <<<"$skipped"; then
  echo "scripts/test.sh: PostgreSQL tests were skipped: the throw-away server was not reached" >&2
  status=1
fi
exit "$status"
