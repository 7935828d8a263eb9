"""A fresh database per test on the server named by SONMARK_TEST_POSTGRES
(scripts/with_postgres.sh starts a throw-away one), reached as env:NAME."""

import itertools
import os
import subprocess
import unittest

VARIABLE = "SONMARK_TEST_POSTGRES"
_counter = itertools.count()


def _psql(connection, sql):
    # Under the sanitizers the test environment preloads their runtime,
    # which psql (not built with them) must not get.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", connection, "-c", sql],
                   check=True, capture_output=True, env=env, timeout=60)


def fresh_database(add_cleanup):
    """An index location "env:NAME" naming a new empty database; add_cleanup
    (a TestCase's addCleanup or addClassCleanup) drops it."""
    admin = os.environ.get(VARIABLE)
    if not admin:
        raise unittest.SkipTest(f"no PostgreSQL server: set {VARIABLE} (scripts/with_postgres.sh does)")
    name = f"sonmark_py_{os.getpid()}_{next(_counter)}"
    _psql(admin, f"CREATE DATABASE {name} TEMPLATE template0")
    add_cleanup(_psql, admin, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
    variable = f"SONMARK_PY_{name.upper()}"
    os.environ[variable] = f"{admin} dbname={name}"  # the later dbname wins
    add_cleanup(os.environ.pop, variable)
    return f"env:{variable}"
