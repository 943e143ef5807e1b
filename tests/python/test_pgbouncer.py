"""The driver behind PgBouncer in transaction mode, which hands each
transaction (each exchange that ends in Sync, outside a block) to whichever
server session is free. With prepared_statements=False the driver prepares
nothing named on any of them, the catalog lookup of types it has not seen
yet included, so no exchange needs a statement that another server session
prepared; a COPY prepares nothing named whatever the setting.

The test starts its own PgBouncer, from Debian's `pgbouncer` package, on a
free loopback port in front of the test server, with several server sessions
used in turn.
"""

from __future__ import annotations

import asyncio
import os
import shutil
import socket
import subprocess
import tempfile
import time
import uuid

import pytest

from test_driver import connect, free_port

PGBOUNCER = shutil.which("pgbouncer") or "/usr/sbin/pgbouncer"
SERVER_SESSIONS = 3


def start_bouncer(cluster, directory, port, run_as):
    config = os.path.join(directory, "pgbouncer.ini")
    with open(os.path.join(directory, "users.txt"), "w") as users:
        users.write(f'"{cluster.user_trust}" ""\n')
    with open(config, "w") as ini:
        ini.write(
            f"[databases]\n"
            f"{cluster.dbname} = host={cluster.host} port={cluster.port} dbname={cluster.dbname} "
            f"user={cluster.user_trust}\n"
            f"[pgbouncer]\n"
            f"listen_addr = 127.0.0.1\n"
            f"listen_port = {port}\n"
            f"unix_socket_dir =\n"
            f"auth_type = trust\n"
            f"auth_file = {directory}/users.txt\n"
            f"pool_mode = transaction\n"
            f"default_pool_size = {SERVER_SESSIONS}\n"
            # Server sessions in turn rather than the last one used first, so
            # that consecutive transactions of one client land on different ones.
            f"server_round_robin = 1\n"
            f"ignore_startup_parameters = extra_float_digits, options\n"
            f"logfile = {directory}/pgbouncer.log\n"
            f"pidfile = {directory}/pgbouncer.pid\n"
        )
    # PgBouncer refuses to run as root.
    return subprocess.Popen(
        [PGBOUNCER, "-q", config], user=run_as, group=run_as, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
    )


def listening(port, process, limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def open_server_sessions(cluster, port):
    """Makes PgBouncer open all its server sessions now: as many
    transactions at once, each holding one."""
    driver = connect(cluster, port=port, pool_size=SERVER_SESSIONS, prepared_statements=False)

    async def hold():
        await asyncio.gather(*(driver.query("SELECT pg_sleep(0.3)", []) for _ in range(SERVER_SESSIONS)))

    try:
        asyncio.run(hold())
    finally:
        driver.close_sync()


@pytest.fixture(scope="module")
def bouncer(cluster):
    """The port of a PgBouncer in transaction mode in front of the test server."""
    if not os.access(PGBOUNCER, os.X_OK):
        if os.environ.get("CI") == "true":
            pytest.fail(f"no {PGBOUNCER} under CI=true: install the pgbouncer package")
        pytest.skip(f"no {PGBOUNCER}: install the pgbouncer package")
    run_as = "postgres" if os.geteuid() == 0 else None
    directory = tempfile.mkdtemp(prefix="zun-pgbouncer.", dir="/tmp")
    os.chmod(directory, 0o755)
    if run_as:
        shutil.chown(directory, run_as)
    process = None
    try:
        # A port found free may be taken before PgBouncer binds it.
        for _ in range(5):
            port = free_port()
            process = start_bouncer(cluster, directory, port, run_as)
            if listening(port, process):
                break
            process.kill()
            process.wait()
            process = None
        if process is None:
            with open(os.path.join(directory, "pgbouncer.log")) as log:
                pytest.fail("PgBouncer did not start:\n" + log.read())
        open_server_sessions(cluster, port)
        yield port
    finally:
        if process is not None:
            process.terminate()
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def pooled(cluster, bouncer):
    driver = connect(cluster, port=bouncer, pool_size=2, prepared_statements=False)
    yield driver
    driver.close_sync()


@pytest.fixture
def new_types(cluster):
    """Names of enums and domains that no connection has looked up yet."""
    direct = connect(cluster, pool_size=1)
    prefix = f"pgb_{uuid.uuid4().hex[:10]}"
    names = [f"{prefix}_{i}" for i in range(4)]
    direct.batch_execute_sync(
        "; ".join(f"CREATE TYPE {n}_e AS ENUM ('a', 'b'); CREATE DOMAIN {n}_d AS int CHECK (VALUE > 0)" for n in names)
    )
    yield names
    direct.batch_execute_sync("; ".join(f"DROP DOMAIN {n}_d; DROP TYPE {n}_e" for n in names))
    direct.close_sync()


def typed_query(name):
    return (
        f"SELECT 'b'::{name}_e, ARRAY['a', 'b']::{name}_e[], 7::{name}_d, ARRAY[8]::{name}_d[]",
        [("b", ["a", "b"], 7, [8])],
    )


def test_transactions_of_one_client_land_on_several_server_sessions(pooled):
    # What the other tests rely on.
    pids = {pooled.query_sync("SELECT pg_backend_pid()", [])[0][0][0] for _ in range(4 * SERVER_SESSIONS)}
    assert len(pids) > 1


async def _query(driver, sql):
    return await driver.query(sql, [])


async def _batch(driver, sql):
    rows, _ = await driver.query_many([(sql, []), ("SELECT 1", [])])
    return [tuple(row) for row in rows[0][0]]


def rows_by(driver, road, sql):
    if road == "blocking":
        return driver.query_sync(sql, [])[0]
    if road == "awaited":
        return asyncio.run(_query(driver, sql))[0]
    return asyncio.run(_batch(driver, sql))


ROADS = ["blocking", "awaited", "batch"]


@pytest.mark.parametrize("road", ROADS)
def test_types_not_yet_seen_are_looked_up_with_nothing_named(pooled, new_types, road):
    for name in new_types:
        sql, expected = typed_query(name)
        for _ in range(2):
            assert rows_by(pooled, road, sql) == expected


@pytest.mark.parametrize("road", ROADS)
def test_the_type_lookup_leaves_no_statement_on_the_server(cluster, new_types, road):
    # The same rule straight on the server, where the connection's own
    # statements can be listed.
    driver = connect(cluster, pool_size=1, prepared_statements=False)
    try:
        for name in new_types:
            sql, expected = typed_query(name)
            assert rows_by(driver, road, sql) == expected
        assert driver.query_sync("SELECT name FROM pg_prepared_statements", [])[0] == []
    finally:
        driver.close_sync()


# ---- COPY ----------------------------------------------------------------------


@pytest.fixture
def copy_table(cluster):
    """A table whose `seen` column defaults, row by row, to the names of the
    statements prepared on the server session that stores the row; the
    function that lists them is the table's name followed by `_names`."""
    direct = connect(cluster, pool_size=1)
    name = f"pgb_copy_{uuid.uuid4().hex[:10]}"
    direct.batch_execute_sync(
        f"CREATE FUNCTION {name}_names() RETURNS text LANGUAGE sql AS "
        f"$$ SELECT coalesce(string_agg(name, ','), '') FROM pg_prepared_statements $$; "
        f"CREATE TABLE {name} (id int, seen text DEFAULT {name}_names())"
    )
    yield name
    direct.batch_execute_sync(f"DROP TABLE {name}; DROP FUNCTION {name}_names()")
    direct.close_sync()


# Each COPY runs while the statements prepared on its server session are
# listed: a COPY IN stores them in the row it copies, a COPY OUT sends them
# after its number. Each road gives back the COPY's result for round n.


def copy_in_blocking(target, table, n):
    copy = target.copy_in_sync(f"COPY {table} (id) FROM STDIN")
    copy.write_sync(b"%d\n" % n)
    return copy.finish_sync()


async def _copy_in_awaited(target, table, n):
    copy = await target.copy_in(f"COPY {table} (id) FROM STDIN")
    await copy.write(b"%d\n" % n)
    return await copy.finish()


def copy_in_awaited(target, table, n):
    return asyncio.run(_copy_in_awaited(target, table, n))


def copy_out_blocking(target, table, n):
    with target.copy_out_sync(f"COPY (SELECT {n}, {table}_names()) TO STDOUT") as out:
        return list(out)


COPY_ROADS = {
    copy_in_blocking: lambda n: 1,
    copy_in_awaited: lambda n: 1,
    copy_out_blocking: lambda n: [b"%d\t\n" % n],
}


def assert_copies_prepare_nothing_named(driver, on, road, table, rounds):
    """`rounds` COPYs by `road` on the driver, on one pin, or each in a
    transaction of its own: each succeeds and sees no statement prepared."""
    pin = driver.pin() if on == "pin" else None
    for n in range(rounds):
        if on == "transaction":
            txn = driver.begin()
            assert road(txn, table, n) == COPY_ROADS[road](n)
            txn.commit_sync()
        else:
            assert road(pin or driver, table, n) == COPY_ROADS[road](n)
    if pin is not None:
        pin.release_sync()
    stored = [] if road is copy_out_blocking else [(n, "") for n in range(rounds)]
    assert driver.query_sync(f"SELECT id, seen FROM {table} ORDER BY id", [])[0] == stored


ROAD_CASES = pytest.mark.parametrize("road", COPY_ROADS, ids=lambda road: road.__name__)
TARGET_CASES = pytest.mark.parametrize("on", ["driver", "pin", "transaction"])


@ROAD_CASES
@TARGET_CASES
def test_copy_behind_the_pooler(pooled, copy_table, on, road):
    assert_copies_prepare_nothing_named(pooled, on, road, copy_table, 2 * SERVER_SESSIONS)


@ROAD_CASES
@TARGET_CASES
@pytest.mark.parametrize("prepared_statements", [False, True])
def test_a_copy_prepares_nothing_named_whatever_the_setting(cluster, copy_table, prepared_statements, on, road):
    # Straight on the server, one connection, where nothing else prepares.
    driver = connect(cluster, pool_size=1, prepared_statements=prepared_statements)
    try:
        assert_copies_prepare_nothing_named(driver, on, road, copy_table, 2)
    finally:
        driver.close_sync()
