#!/usr/bin/env bash
# Runs a command with four throw-away PostgreSQL clusters on loopback: a
# coordinator and three shards, made and removed as scripts/with_postgres.sh
# makes its one. Exports
#
#   SONMARK_TEST_POSTGRES           the coordinator's cluster (any test database)
#   SONMARK_TEST_SHARD_1..3         each shard's cluster
#   SONMARK_TEST_SHARD_STOP_1..3    a command that stops that shard at once
#
#     scripts/with_postgres_shards.sh ctest --test-dir build -R PgShards
set -euo pipefail

source "$(dirname "$0")/postgres_env.sh"

root=$(mktemp -d -t sonmark-pg-shards-XXXXXX)
chown "$owner" "$root"
started=()
cleanup() {
  for dir in "${started[@]}"; do
    "${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  done
  rm -rf "$root"
}
trap cleanup EXIT

# Starts a cluster in $root/NAME; prints its port.
start_cluster() {
  local dir=$root/$1
  mkdir -p "$dir/data" "$dir/socket"
  chown -R "$owner" "$dir"
  "${as_owner[@]}" "$bindir/initdb" -D "$dir/data" -U "$owner" -A trust -E UTF8 --no-locale >"$dir/initdb.log" 2>&1 || {
    cat "$dir/initdb.log" >&2
    return 1
  }
  local attempt port
  for attempt in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 20000))
    if "${as_owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
        -o "-c listen_addresses=127.0.0.1 -p $port -k $dir/socket -c fsync=off" start >/dev/null 2>&1; then
      echo "$port"
      return 0
    fi
  done
  echo "with_postgres_shards: the $1 server did not start:" >&2
  cat "$dir/server.log" >&2 || true
  return 1
}

port=$(start_cluster coordinator)
started+=("$root/coordinator")
export SONMARK_TEST_POSTGRES="host=127.0.0.1 port=$port user=$owner dbname=postgres"
for n in 1 2 3; do
  port=$(start_cluster "shard$n")
  started+=("$root/shard$n")
  export "SONMARK_TEST_SHARD_$n=host=127.0.0.1 port=$port user=$owner dbname=postgres"
  stop=("${as_owner[@]}" "$bindir/pg_ctl" -D "$root/shard$n/data" -m immediate -w stop)
  export "SONMARK_TEST_SHARD_STOP_$n=${stop[*]}"
done
echo "with_postgres_shards: coordinator and three shards on 127.0.0.1 under $root" >&2
status=0
"$@" || status=$?
exit "$status"
