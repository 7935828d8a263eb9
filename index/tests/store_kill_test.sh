#!/usr/bin/env bash
# Kills `sonmark index add` and `sonmark index remove` with SIGKILL at random
# moments and checks the index after every kill: it opens, every listed track
# is whole (no half track, no records of unlisted tracks), every track a line
# reported added is there and every track reported removed is gone.
#
#     index/tests/store_kill_test.sh SONMARK STORE_KILL_CHECK [ROUNDS] [DB]
#
# ROUNDS defaults to 20 (what ctest runs); run thousands by hand. DB is an
# embedded index to create (default: one in a fresh temporary directory), a
# PostgreSQL location (postgresql://... or env:NAME) of an empty database, or
# --postgres: a fresh database on the server of SONMARK_TEST_POSTGRES
# (scripts/with_postgres.sh), dropped afterwards; exit 77 (skipped) without.
# Prints the figures: rounds, kills that struck mid-run, runs that finished
# first, failures (exit 1 when any).
set -uo pipefail

sonmark=$1
check=$2
rounds=${3:-20}
work=$(mktemp -d -t sonmark-kills-XXXXXX)
trap 'rm -rf "$work"' EXIT
db=${4:-$work/index.db}
if [[ $db == --postgres ]]; then
  [[ -n ${SONMARK_TEST_POSTGRES:-} ]] || { echo "store_kill_test: no PostgreSQL server (SONMARK_TEST_POSTGRES)"; exit 77; }
  name=sonmark_kills_$$
  psql -q "$SONMARK_TEST_POSTGRES" -c "CREATE DATABASE $name" || exit 1
  trap 'psql -q "$SONMARK_TEST_POSTGRES" -c "DROP DATABASE IF EXISTS $name WITH (FORCE)"; rm -rf "$work"' EXIT
  export SONMARK_KILLS_DB="$SONMARK_TEST_POSTGRES dbname=$name"
  db=env:SONMARK_KILLS_DB
fi

mkdir "$work/corpus"
"$check" make "$work/corpus" 24 5 || exit 1
corpus=("$work"/corpus/*.wav)

kills=0 finished=0 failures=0 adds=0 removes=0
for ((round = 1; round <= rounds; round++)); do
  lines=$(printf '%s/lines.%06d' "$work" "$round")
  ids=()
  if ((RANDOM % 3 == 0)); then
    # Remove a few listed tracks (an add instead while there are none).
    mapfile -t ids < <("$sonmark" index list --db "$db" --format csv 2>/dev/null | tail -n +2 | cut -d, -f1 | shuf -n 4)
  fi
  if ((${#ids[@]})); then
    removes=$((removes + 1))
    longest=100
    # A killed remove may have removed a track before it could say so.
    printf 'asked\t%s\n' "${ids[@]}" >"$lines.asked"
    "$sonmark" index remove --db "$db" "${ids[@]}" >"$lines" 2>"$work/err" &
  else
    mapfile -t picked < <(printf '%s\n' "${corpus[@]}" | shuf -n $((4 + RANDOM % 13)))
    adds=$((adds + 1))
    longest=300
    "$sonmark" index add --db "$db" --jobs $((1 + RANDOM % 4)) "${picked[@]}" >"$lines" 2>"$work/err" &
  fi
  pid=$!
  # Anywhere from at once to about the end of a typical run (milliseconds).
  sleep "0.$(printf '%03d' $((RANDOM % longest)))"
  if kill -KILL "$pid" 2>/dev/null; then
    wait "$pid" 2>/dev/null
    kills=$((kills + 1))
  else
    wait "$pid" 2>/dev/null
    status=$?
    finished=$((finished + 1))
    if ((status != 0)); then
      echo "store_kill_test: round $round: a run that was not killed failed ($status):" >&2
      cat "$work/err" >&2
      failures=$((failures + 1))
    fi
  fi
  if ! report=$("$check" verify "$db" "$work"/lines.*); then
    echo "store_kill_test: round $round:" >&2
    echo "$report" >&2
    failures=$((failures + 1))
  fi
done

echo "store_kill_test: $rounds rounds ($adds adds, $removes removes): $kills killed mid-run, $finished finished, $failures failures"
((failures == 0))
