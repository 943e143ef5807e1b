"""The driver behind PgBouncer in transaction mode, which hands each
transaction (each exchange that ends in Sync, outside a block) to whichever
server session is free. With prepared_statements=False the driver prepares
nothing named on any of them, the catalog lookup of types it has not seen
yet included, so no exchange needs a statement that another server session
prepared; a COPY prepares nothing named whatever the setting.

The test starts its own PgBouncer, from Debian's `pgbouncer` package, on a
free loopback port in front of the test server, with several server sessions
used in turn and named statements left to each of them, as PgBouncer before
1.21 leaves them (later ones may prepare them on each server session
themselves).
"""

from __future__ import annotations

import asyncio
import contextlib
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


def bouncer_version():
    """PgBouncer's version, as numbers: `pgbouncer --version` says
    "PgBouncer 1.18.0" on its first line."""
    first = subprocess.run([PGBOUNCER, "--version"], capture_output=True, text=True, check=True).stdout.split("\n")[0]
    return tuple(int(part) for part in first.split()[-1].split(".")[:2])


def bouncer_config(cluster, directory, port, auth_type="trust", server_login="user_trust", more=""):
    """A PgBouncer in transaction mode in front of the test server that
    leaves the named statements of its clients alone, as poolers before
    1.21 do: from 1.21 on it may track them itself (from 1.22 on by
    default), which would hide what the tests here look for. Older ones
    refuse a setting they do not know. It logs in to the server as the
    cluster's role named `server_login`, or, when that is None, as each
    client's own role with the password its users file holds; `more` adds
    settings."""
    tracking = "max_prepared_statements = 0\n" if bouncer_version() >= (1, 21) else ""
    login = f" user={getattr(cluster, server_login)}" if server_login else ""
    return (
        f"[databases]\n"
        f"{cluster.dbname} = host={cluster.host} port={cluster.port} dbname={cluster.dbname}{login}\n"
        f"[pgbouncer]\n"
        f"listen_addr = 127.0.0.1\n"
        f"listen_port = {port}\n"
        f"unix_socket_dir =\n"
        f"auth_type = {auth_type}\n"
        f"auth_file = {directory}/users.txt\n"
        f"pool_mode = transaction\n"
        f"default_pool_size = {SERVER_SESSIONS}\n"
        # Server sessions in turn rather than the last one used first, so
        # that consecutive transactions of one client land on different ones.
        f"server_round_robin = 1\n"
        f"ignore_startup_parameters = extra_float_digits, options\n"
        f"{tracking}"
        f"{more}"
        f"logfile = {directory}/pgbouncer.log\n"
        f"pidfile = {directory}/pgbouncer.pid\n"
    )


class BouncerDidNotStart(Exception):
    pass


def start_bouncer(cluster, directory, config, port, run_as, limit=30.0):
    """Starts PgBouncer with `config` and waits until it listens on `port`.
    Its messages go to a file (and its log file), read back to say why when
    it does not start: it exits at a bad setting, or when another process
    holds the port (which then answers in its place)."""
    with open(os.path.join(directory, "users.txt"), "w") as users:
        users.write(f'"{cluster.user_trust}" ""\n"{cluster.user_scram}" "{cluster.password}"\n')
    config_file = os.path.join(directory, "pgbouncer.ini")
    with open(config_file, "w") as ini:
        ini.write(config)
    messages = os.path.join(directory, "pgbouncer.stderr")
    with open(messages, "w") as stderr:
        # PgBouncer refuses to run as root.
        process = subprocess.Popen(
            [PGBOUNCER, config_file], user=run_as, group=run_as, stdout=subprocess.DEVNULL, stderr=stderr
        )
    deadline = time.monotonic() + limit
    while process.poll() is None and time.monotonic() < deadline:
        if f"listening on 127.0.0.1:{port}\n" in read_text(messages) and accepts(port):
            return process
        time.sleep(0.05)
    stop(process)
    raise BouncerDidNotStart(
        f"PgBouncer did not start on port {port} (exit status {process.returncode}):\n"
        f"{read_text(messages)}\nlog:\n{read_text(os.path.join(directory, 'pgbouncer.log'))}"
    )


def read_text(path):
    try:
        with open(path) as file:
            return file.read()
    except FileNotFoundError:
        return ""


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def stop(process):
    if process.poll() is None:
        process.terminate()
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


@contextlib.contextmanager
def every_server_session(cluster, port):
    """A transaction on each of PgBouncer's server sessions: as many at
    once, each holding its own, opened now if they were not yet."""
    driver = connect(cluster, port=port, pool_size=SERVER_SESSIONS, prepared_statements=False)
    transactions = []
    try:
        for _ in range(SERVER_SESSIONS):
            transactions.append(driver.begin())
        pids = {txn.query_sync("SELECT pg_backend_pid()", [])[0][0][0] for txn in transactions}
        assert len(pids) == SERVER_SESSIONS, f"open transactions share server sessions: {pids}"
        yield transactions
    finally:
        for txn in transactions:
            txn.release_sync()
        driver.close_sync()


@contextlib.contextmanager
def bouncer_directory():
    """A directory that PgBouncer's user may read, for one PgBouncer's
    files; that user, or None when the tests do not run as root."""
    if not os.access(PGBOUNCER, os.X_OK):
        if os.environ.get("CI") == "true":
            pytest.fail(f"no {PGBOUNCER} under CI=true: install the pgbouncer package")
        pytest.skip(f"no {PGBOUNCER}: install the pgbouncer package")
    run_as = "postgres" if os.geteuid() == 0 else None
    directory = tempfile.mkdtemp(prefix="zun-pgbouncer.", dir="/tmp")
    try:
        os.chmod(directory, 0o755)
        if run_as:
            shutil.chown(directory, run_as)
        yield directory, run_as
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def start_on_a_free_port(cluster, directory, run_as, config):
    """Starts PgBouncer with the configuration `config(port)` gives, on a
    free port: (process, port)."""
    failures = []
    # A port found free may be taken before PgBouncer binds it.
    for _ in range(5):
        port = free_port()
        try:
            return start_bouncer(cluster, directory, config(port), port, run_as), port
        except BouncerDidNotStart as failure:
            failures.append(str(failure))
    pytest.fail("\n\n".join(failures))


@contextlib.contextmanager
def running_bouncer(cluster):
    """A PgBouncer in transaction mode in front of the test server, with every
    server session opened: yields (process, port, directory)."""
    with bouncer_directory() as (directory, run_as):
        process, port = start_on_a_free_port(
            cluster, directory, run_as, lambda port: bouncer_config(cluster, directory, port)
        )
        try:
            # All opened now, so that the transactions of a client land on
            # each in turn from the first test on.
            with every_server_session(cluster, port):
                pass
            yield process, port, directory
        finally:
            stop(process)


@pytest.fixture(scope="module")
def bouncer(cluster):
    """The port of a PgBouncer in transaction mode in front of the test server."""
    with running_bouncer(cluster) as (_, port, _):
        yield port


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


def test_the_pooler_leaves_named_statements_to_each_server_session(cluster, bouncer):
    # What the other tests rely on too: a pooler that prepared its clients'
    # named statements on each server session itself would let them pass
    # whatever the driver did. Batches show it: a single call outside a block
    # runs a statement the server says is gone once more, in one exchange
    # that needs no named statement, while a batch never runs one again.
    driver = connect(cluster, port=bouncer, pool_size=1, prepare_threshold=0)
    try:
        with pytest.raises(RuntimeError, match=r'^\[26000\] prepared statement "s\d+" does not exist'):
            for _ in range(4 * SERVER_SESSIONS):
                rows_by(driver, "batch", "SELECT pg_backend_pid()")
    finally:
        driver.close_sync()
        # The other tests find no statement prepared on any of them.
        with every_server_session(cluster, bouncer) as transactions:
            for txn in transactions:
                txn.execute_sync("DEALLOCATE ALL", [])


# (a setting added to the configuration, whether another process holds the
# port, what PgBouncer says on its way out)
BROKEN_STARTS = {
    "unknown_setting": ("no_such_setting = 1", False, "unknown parameter"),
    "port_held_by_another_process": ("", True, "Address already in use"),
}


@pytest.mark.parametrize("case", BROKEN_STARTS)
def test_a_pooler_that_does_not_start_says_why(cluster, case):
    # Another process holding the port answers connections in PgBouncer's
    # place: only what PgBouncer says tells that it did not start.
    setting, port_held, said = BROKEN_STARTS[case]
    with bouncer_directory() as (directory, run_as), socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1] if port_held else free_port()
        config = bouncer_config(cluster, directory, port).replace("[pgbouncer]\n", f"[pgbouncer]\n{setting}\n")
        with pytest.raises(BouncerDidNotStart, match=said):
            start_bouncer(cluster, directory, config, port, run_as)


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
