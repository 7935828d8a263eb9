#!/usr/bin/env bash
# Spreads a new sonmark index over PostgreSQL servers: the postings are
# hash-partitioned by bucket, one partition per shard, each a postgres_fdw
# foreign table on a plain server; the coordinator keeps the tracks and
# the partition definitions. Run it once, before the first `index add`:
#
#     scripts/pg_shards.sh COORDINATOR SHARD SHARD SHARD...
#     sonmark index add --db COORDINATOR tracks/*.flac
#
# Each argument is a libpq connection string (URI or key=value pairs) of a
# database that holds no index yet; the first role must be able to create
# the postgres_fdw extension (a superuser, or one allowed to). The shards
# are reached from the coordinator with the host, port, database and user
# each shard reports for its own connection; a password for them is read
# from SONMARK_SHARD_PASSWORD when set (postgres_fdw asks non-superusers
# for one). docs/postgresql.md says more, and how Citus takes the same schema.
set -euo pipefail

if (($# < 2)); then
  echo "usage: $0 COORDINATOR SHARD [SHARD...]   (libpq connection strings)" >&2
  exit 2
fi
coordinator=$1
shift
shards=("$@")
count=${#shards[@]}

psql_on() {
  local conn=$1
  shift
  psql "$conn" -X -q -v ON_ERROR_STOP=1 --no-psqlrc "$@"
}

if [[ -n $(psql_on "$coordinator" -At -c "SELECT to_regclass('sonmark_postings')") ]]; then
  echo "pg_shards: the coordinator already has sonmark_postings; nothing changed" >&2
  exit 1
fi

# Each shard: the same table as a single server's, with its indexes.
for i in "${!shards[@]}"; do
  conn=${shards[$i]}
  psql_on "$conn" <<'SQL'
CREATE TABLE sonmark_postings(bucket integer NOT NULL, batch bigint NOT NULL, entries bytea NOT NULL,
                              PRIMARY KEY (bucket, batch));
ALTER TABLE sonmark_postings ALTER COLUMN entries SET STORAGE EXTERNAL;
ALTER TABLE sonmark_postings SET (toast_tuple_target = 8160);
CREATE INDEX sonmark_postings_by_batch ON sonmark_postings(batch);
-- Its size, as the coordinator's `index stats` counts it.
CREATE VIEW sonmark_shard_size AS SELECT pg_total_relation_size('sonmark_postings') AS bytes;
SQL
done

# The coordinator: one foreign server per shard and the partitioned table.
{
  echo "BEGIN;"
  echo "CREATE EXTENSION IF NOT EXISTS postgres_fdw;"
  echo "CREATE TABLE sonmark_postings(bucket integer NOT NULL, batch bigint NOT NULL, entries bytea NOT NULL)"
  echo "  PARTITION BY HASH (bucket);"
  for i in "${!shards[@]}"; do
    n=$((i + 1))
    IFS='|' read -r host port dbname user < <(psql_on "${shards[$i]}" -At -c \
      "SELECT coalesce(host(inet_server_addr()), 'localhost'), current_setting('port'), current_database(), current_user")
    # Lookups ask every shard at once (async_capable); an add's rows go in
    # batches.
    echo "CREATE SERVER sonmark_shard_$n FOREIGN DATA WRAPPER postgres_fdw"
    echo "  OPTIONS (host '$host', port '$port', dbname '$dbname', async_capable 'true', batch_size '1000');"
    if [[ -n ${SONMARK_SHARD_PASSWORD:-} ]]; then
      echo "CREATE USER MAPPING FOR CURRENT_USER SERVER sonmark_shard_$n"
      echo "  OPTIONS (user '$user', password :'shard_password');"
    else
      echo "CREATE USER MAPPING FOR CURRENT_USER SERVER sonmark_shard_$n OPTIONS (user '$user');"
    fi
    echo "CREATE FOREIGN TABLE sonmark_postings_$n PARTITION OF sonmark_postings"
    echo "  FOR VALUES WITH (MODULUS $count, REMAINDER $i)"
    echo "  SERVER sonmark_shard_$n OPTIONS (table_name 'sonmark_postings');"
    echo "CREATE FOREIGN TABLE sonmark_shard_size_$n(bytes bigint)"
    echo "  SERVER sonmark_shard_$n OPTIONS (table_name 'sonmark_shard_size');"
  done
  echo "COMMIT;"
} | psql_on "$coordinator" -v shard_password="${SONMARK_SHARD_PASSWORD:-}"

echo "pg_shards: sonmark_postings spread over $count shards (sonmark_shard_1..$count); the first index add makes the rest"
