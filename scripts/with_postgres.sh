#!/usr/bin/env bash
# Runs a command with a throw-away PostgreSQL cluster: initdb into a fresh
# temporary directory, start it on loopback on a free port, export its
# connection string as SONMARK_TEST_POSTGRES, run the command, then stop the
# cluster and delete it whatever the command did.
#
#     scripts/with_postgres.sh ctest --test-dir build -R postgres
#
# SONMARK_TEST_POSTGRES_SETTINGS adds server settings (for benchmarks, e.g.
# "-c shared_buffers=2GB").
set -euo pipefail

source "$(dirname "$0")/postgres_env.sh"

dir=$(mktemp -d -t sonmark-pg-XXXXXX)
mkdir "$dir/data" "$dir/socket"
chown -R "$owner" "$dir"

started=0
cleanup() {
  if ((started)); then
    "${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

"${as_owner[@]}" "$bindir/initdb" -D "$dir/data" -U "$owner" -A trust -E UTF8 --no-locale >"$dir/initdb.log" 2>&1 || {
  cat "$dir/initdb.log" >&2
  exit 1
}

# A port nobody listens on: try a few random ones until the server starts.
for attempt in 1 2 3 4 5 6 7 8; do
  port=$((20000 + RANDOM % 20000))
  if "${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
      -o "-c listen_addresses=127.0.0.1 -p $port -k $dir/socket -c fsync=off ${SONMARK_TEST_POSTGRES_SETTINGS:-}" \
      start >/dev/null 2>&1; then
    started=1
    break
  fi
done
if ((!started)); then
  echo "with_postgres: the server did not start:" >&2
  cat "$dir/server.log" >&2 || true
  exit 1
fi

export SONMARK_TEST_POSTGRES="host=127.0.0.1 port=$port user=$owner dbname=postgres"
echo "with_postgres: throw-away cluster on 127.0.0.1:$port" >&2
status=0
"$@" || status=$?
exit "$status"
