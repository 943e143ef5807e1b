"""The server's refusals at the Bind of a prepared statement: with the
server set to show a Bind's values in its errors, and for a statement that
another session changed the table of between its prepare and its Bind.

With log_parameter_max_length_on_error not 0, the server adds to an error at
the Bind of a statement with parameters a context line listing their values;
a refusal of the statement as stale still runs it once more outside a block,
while one raised inside a function, whose lines come before that one, never
does. A statement prepared in the call whose Bind the server refuses for any
other reason is not kept, as one taken from the cache is not.

The drivers cache from the first use (prepare_threshold 0) on one connection
(pool_size 1), as in test_stale_statements, whose fixtures these tests share.
"""

from __future__ import annotations

import datetime
import threading
import time

import pytest

from test_stale_statements import (  # noqa: F401 (fixtures)
    call,
    calls_of,
    connect,
    counted,
    custom_types,
    other,
    prepared_copies,
    run_batch,
    table,
)
from test_stale_statements_more import planned_stale  # noqa: F401 (fixture)

# log_parameter_max_length_on_error: whole values, or cut to three bytes.
SHOWN = {"shown_whole": "-1", "shown_cut": "3"}
SETTINGS = {"not_shown": None, **SHOWN}


def connect_showing(cluster, setting):
    return connect(cluster, server_settings={"log_parameter_max_length_on_error": setting} if setting else {})


@pytest.fixture(params=SHOWN)
def drv(cluster, request):
    """A driver whose server shows the values of a refused Bind."""
    driver = connect_showing(cluster, SHOWN[request.param])
    yield driver
    driver.close_sync()


# Values whose shown forms hold quotes, a line break, a parameter list's own
# words and a NULL.
AWKWARD_VALUES = [1, "it's\nnew', $3 = '", None]
AWKWARD_SQL = "SELECT * FROM {t} WHERE id = $1 AND $2 <> '' AND $3::int IS NULL"


@pytest.mark.parametrize("method", ["query", "execute"])
@pytest.mark.parametrize("awaited", [False, True])
def test_a_cached_statement_refused_as_stale_runs_again(drv, other, table, method, awaited):
    sql = AWKWARD_SQL.format(t=table)
    call(drv, method, sql, awaited, AWKWARD_VALUES)
    other.batch_execute_sync(f"ALTER TABLE {table} ADD COLUMN extra int")
    outcome = call(drv, method, sql, awaited, AWKWARD_VALUES)
    assert outcome == (1 if method == "execute" else ([(1, 10, None)], outcome[1]))
    assert call(drv, method, sql, awaited, AWKWARD_VALUES) == outcome
    assert prepared_copies(drv, sql) == 1


@pytest.mark.parametrize("cached", [False, True], ids=["fresh", "cached"])
@pytest.mark.parametrize("awaited", [False, True])
def test_a_stale_statement_a_function_executes_at_the_bind_runs_the_call_once(
    drv, other, counted, planned_stale, cached, awaited
):
    # The function's lines come before the line of the Bind's values.
    sql, arm = planned_stale
    if cached:
        call(drv, "query", sql, awaited, [1])
    arm()
    with pytest.raises(RuntimeError, match=r"^\[0A000\] cached plan must not change result type") as raised:
        call(drv, "query", sql, awaited, [1])
    assert raised.value.pg_diag["context"].endswith("$1 = '1'")
    assert f"EXECUTE {counted}_p" in raised.value.pg_diag["context"]
    assert calls_of(other, counted) == [(1,)]


def test_types_not_yet_seen_after_a_function_removed_the_statements(drv, custom_types):
    # The lookup's catalog statements take the type's OID as their parameter.
    t = custom_types
    assert drv.query_sync(f"SELECT 'a'::{t}_e1, 1::{t}_d1", [])[0] == [("a", 1)]
    drv.batch_execute_sync("DO $$ BEGIN EXECUTE 'DEALLOCATE ALL'; END $$")
    for _ in range(2):
        assert drv.query_sync(f"SELECT 'd'::{t}_e2, '2024-05-06'::{t}_d2", [])[0] == [
            ("d", datetime.date(2024, 5, 6))
        ]


# ---- another session's change between a statement's prepare and its Bind --------


def wait_for(other, condition, what, limit=60.0):
    """Polls `condition`, a query of one boolean, on the other session."""
    deadline = time.monotonic() + limit
    while not other.query_sync(condition, [])[0][0][0]:
        assert time.monotonic() < deadline, f"still waiting for {what}"
        time.sleep(0.02)


def locks_awaited(relation, mode):
    return (
        f"SELECT EXISTS (SELECT FROM pg_locks WHERE relation = to_regclass('{relation}') "
        f"AND mode = '{mode}' AND NOT granted)"
    )


@pytest.fixture
def between_prepare_and_bind(cluster, other, table):
    """Runs `run()` in a thread while another session makes `change` to the
    table after the driver prepared run's statement and before its Bind,
    and gives back what `run` returned or raised. The statement must read
    the table and then the `gate` table, empty: the gate is locked while the
    driver prepares, so the prepare waits holding the table's lock; the
    change waits for that lock behind it, and takes it as soon as the
    prepare's exchange ends, before the Bind comes."""
    gate = f"{table}_gate"
    other.batch_execute_sync(f"CREATE TABLE {gate} ()")
    locker = connect(cluster)
    changer = connect(cluster)

    def between(run, change):
        outcome = {}

        def keep(key, work):
            try:
                outcome[key] = work()
            except Exception as exc:  # noqa: BLE001 (given back)
                outcome[key] = exc

        holder = locker.begin()
        threads = []
        try:
            holder.execute_sync(f"LOCK TABLE {gate} IN ACCESS EXCLUSIVE MODE", [])
            threads.append(threading.Thread(target=keep, args=("run", run)))
            threads[-1].start()
            wait_for(other, locks_awaited(gate, "AccessShareLock"), "the prepare")
            threads.append(threading.Thread(target=keep, args=("change", lambda: changer.batch_execute_sync(change))))
            threads[-1].start()
            wait_for(other, locks_awaited(table, "AccessExclusiveLock"), "the change")
        finally:
            holder.rollback_sync()
            holder.release_sync()
            for thread in threads:
                thread.join()
        assert outcome["change"] is None
        if isinstance(outcome["run"], BaseException):
            raise outcome["run"]
        return outcome["run"]

    yield gate, between
    locker.close_sync()
    changer.close_sync()
    other.batch_execute_sync(f"DROP TABLE IF EXISTS {gate}")


@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("method", ["query", "execute"])
@pytest.mark.parametrize("awaited", [False, True])
def test_a_statement_refused_as_stale_at_its_first_bind_runs_again(
    cluster, table, between_prepare_and_bind, setting, method, awaited
):
    gate, between = between_prepare_and_bind
    sql = f"SELECT * FROM {table} WHERE id = $1 AND NOT EXISTS (SELECT FROM {gate})"
    drv = connect_showing(cluster, SETTINGS[setting])
    try:
        outcome = between(
            lambda: call(drv, method, sql, awaited, [1]), f"ALTER TABLE {table} ADD COLUMN extra int"
        )
        assert outcome == (1 if method == "execute" else ([(1, 10, None)], outcome[1]))
        assert call(drv, method, sql, awaited, [1]) == outcome
        assert prepared_copies(drv, sql) == 1
    finally:
        drv.close_sync()


def query_by(drv, road, sql, values):
    if road == "batch":
        return run_batch(drv, [(sql, values)])[0]
    return call(drv, "query", sql, road == "awaited", values)[0]


@pytest.mark.parametrize("road", ["blocking", "awaited", "batch"])
def test_a_statement_refused_at_its_first_bind_is_not_kept(cluster, table, between_prepare_and_bind, road):
    # The server plans it again with the parameter type it was prepared
    # with, and text = integer has no operator: only a fresh prepare mends it.
    gate, between = between_prepare_and_bind
    sql = f"SELECT v FROM {table} WHERE id = $1 AND NOT EXISTS (SELECT FROM {gate})"
    drv = connect(cluster)
    try:
        with pytest.raises(RuntimeError, match=r"^\[42883\] operator does not exist"):
            between(lambda: query_by(drv, road, sql, [1]), f"ALTER TABLE {table} ALTER COLUMN id TYPE text")
        for _ in range(2):
            assert query_by(drv, road, sql, [1]) == [(10,)]
        assert prepared_copies(drv, sql) == 1
    finally:
        drv.close_sync()
