# Sourced by the scripts that start throw-away PostgreSQL clusters: finds the
# newest installed server and who may own a cluster. initdb refuses to run as
# root, so as root the cluster belongs to the `postgres` user that Debian's
# package creates. Sets bindir, owner and as_owner (the command prefix).

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [[ -z "$bindir" || ! -x "$bindir/initdb" ]]; then
  echo "$(basename "$0" .sh): no PostgreSQL server installed (scripts/setup.sh installs it)" >&2
  exit 1
fi

as_owner=()
owner=$(id -un)
if [[ $(id -u) -eq 0 ]]; then
  owner=postgres
  as_owner=(runuser -u postgres --)
fi
