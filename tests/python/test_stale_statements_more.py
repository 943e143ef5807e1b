"""Prepared statements while another session changes the schema, and what
the driver does with what the server refuses.

A batch forgets a cached statement whose Bind the server refused, so the next
batch prepares it afresh. A statement prepared in the call and refused at its
Bind by the server's own plan revalidation runs once more outside a block, as
a cached one does; one whose refusal comes from inside a function (the error
carries the function's context) never runs again. The type lookup prepares
its catalog statements afresh once the server says that one of them is gone.

The drivers cache from the first use (prepare_threshold 0) on one connection
(pool_size 1), as in test_stale_statements, whose fixtures these tests share.
"""

from __future__ import annotations

import asyncio
import datetime
import threading
import time

import pytest

from test_stale_statements import (  # noqa: F401 (fixtures)
    call,
    calls_of,
    close_target,
    connect,
    counted,
    custom_types,
    drv,
    open_target,
    other,
    prepared_copies,
    run_batch,
    table,
)

# ---- a batch after the server refused a cached statement's Bind ------------------

# (made first, the change another session makes, the query and its values,
# the refusal, the query's rows)
CANNOT_PLAN_AGAIN = {
    "compared_column_int_to_text": (
        None,
        "ALTER TABLE {t} ALTER COLUMN id TYPE text",
        "SELECT v FROM {t} WHERE id = $1",
        [1],
        r"^\[42883\] operator does not exist",
        [(10,)],
    ),
    "enum_dropped_and_made_again": (
        "CREATE TYPE {t}_mood AS ENUM ('ok')",
        "DROP TYPE {t}_mood; CREATE TYPE {t}_mood AS ENUM ('sad', 'ok')",
        "SELECT $1::{t}_mood::text",
        ["ok"],
        r"^\[XX000\] cache lookup failed for type",
        [("ok",)],
    ),
}


@pytest.mark.parametrize("case", CANNOT_PLAN_AGAIN)
def test_a_batch_forgets_a_cached_statement_whose_bind_the_server_refused(drv, other, table, case):
    made, change, sql, values, refusal, rows = CANNOT_PLAN_AGAIN[case]
    if made:
        other.batch_execute_sync(made.format(t=table))
    try:
        sql = sql.format(t=table)
        batch = [("SELECT 1", []), (sql, values), (sql, values)]
        assert run_batch(drv, batch) == [[(1,)], rows, rows]  # cached now
        other.batch_execute_sync(change.format(t=table))
        with pytest.raises(RuntimeError, match=refusal):
            run_batch(drv, batch)
        for _ in range(3):
            assert run_batch(drv, batch) == [[(1,)], rows, rows]
        assert prepared_copies(drv, sql) == 1
    finally:
        other.batch_execute_sync(f"DROP TYPE IF EXISTS {table}_mood")


# ---- a column flipped between int and bigint while statements run ----------------


def test_a_column_flipped_by_another_session_fails_no_statement_outside_a_block(cluster, other, table):
    # Every call prepares its statement (Parse and Describe) and then binds
    # it, two round trips; a flip committed in between makes the server's
    # revalidation refuse the Bind, as the result column's type changed.
    # Blocking threads and awaited tasks run in the same window.
    drv = connect(cluster, pool_size=4, prepare_threshold=4_294_967_295)
    insert = f"INSERT INTO {table} (id, v) VALUES ($1, $2) RETURNING v"
    deadline = time.monotonic() + 20
    failures: list[str] = []
    inserted: list[int] = []
    keys = iter(range(100, 10**9))
    lock = threading.Lock()

    def next_key():
        with lock:
            return next(keys)

    flips = []

    def record(outcome, key):
        with lock:
            if isinstance(outcome, BaseException) or outcome[0] != [(key,)]:
                failures.append(str(outcome))
            else:
                inserted.append(key)

    def flip():
        wide = True
        while time.monotonic() < deadline:
            try:
                other.batch_execute_sync(f"ALTER TABLE {table} ALTER COLUMN v TYPE {'bigint' if wide else 'int'}")
            except Exception as exc:  # noqa: BLE001 (reported)
                record(exc, None)
                return
            flips.append(wide)
            wide = not wide
            # Far apart next to a call's round trips, so that a flip hits a
            # call, but not its second run too.
            time.sleep(0.5)

    def blocking():
        while time.monotonic() < deadline:
            key = next_key()
            try:
                outcome = drv.query_sync(insert, [key, key])
            except Exception as exc:  # noqa: BLE001 (counted)
                outcome = exc
            record(outcome, key)

    async def task():
        while time.monotonic() < deadline:
            key = next_key()
            try:
                outcome = await drv.query(insert, [key, key])
            except Exception as exc:  # noqa: BLE001 (counted)
                outcome = exc
            record(outcome, key)

    async def tasks():
        await asyncio.gather(task(), task())

    threads = [threading.Thread(target=flip)] + [threading.Thread(target=blocking) for _ in range(2)]
    threads.append(threading.Thread(target=lambda: asyncio.run(tasks())))
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert failures == []
        assert len(flips) > 10
        assert inserted
        rows = other.query_sync(f"SELECT id FROM {table} WHERE id >= 100 ORDER BY id", [])[0]
        assert rows == [(key,) for key in sorted(inserted)]
    finally:
        drv.close_sync()


# ---- a stale statement that a function executes while the server plans ----------


@pytest.fixture
def planned_stale(drv, other, counted, table):
    """A statement that the server plans at its Bind, through an IMMUTABLE
    function of its parameter (folded while planning). Once armed, that
    function calls a volatile one that counts the call and then runs
    EXECUTE of a statement prepared on the connection, which arming makes
    stale: the server's revalidation refuses it, inside the function."""
    other.batch_execute_sync(
        f"CREATE TABLE {counted}_armed (armed bool); INSERT INTO {counted}_armed VALUES (false); "
        f"CREATE FUNCTION {counted}_stale() RETURNS void LANGUAGE plpgsql VOLATILE AS "
        f"$$ BEGIN PERFORM nextval('{counted}_calls'); EXECUTE 'EXECUTE {counted}_p'; END $$; "
        f"CREATE FUNCTION {counted}(n int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS "
        f"$$ BEGIN IF (SELECT armed FROM {counted}_armed) THEN PERFORM {counted}_stale(); END IF; "
        f"RETURN n; END $$"
    )

    def arm():
        drv.batch_execute_sync(f"PREPARE {counted}_p AS SELECT * FROM {counted}_armed")
        other.batch_execute_sync(
            f"UPDATE {counted}_armed SET armed = true; ALTER TABLE {counted}_armed ADD COLUMN extra int"
        )

    yield f"SELECT v FROM {table} WHERE id = {counted}($1)", arm
    other.batch_execute_sync(
        f"DROP FUNCTION IF EXISTS {counted}(int); DROP FUNCTION IF EXISTS {counted}_stale(); "
        f"DROP TABLE IF EXISTS {counted}_armed"
    )


@pytest.mark.parametrize("target", ["pool", "pin", "block"])
@pytest.mark.parametrize("method", ["query", "execute"])
@pytest.mark.parametrize("cached", [False, True], ids=["fresh", "cached"])
@pytest.mark.parametrize("awaited", [False, True])
def test_a_stale_statement_executed_by_a_function_at_the_bind_runs_the_call_once(
    drv, other, counted, planned_stale, target, method, cached, awaited
):
    # The refusal comes in place of the BindComplete, with the code and the
    # routine of a stale statement, but about the function's statement.
    sql, arm = planned_stale
    if cached:
        call(drv, method, sql, awaited, [1])
    arm()
    on = open_target(drv, target)
    try:
        with pytest.raises(RuntimeError, match=r"^\[0A000\] cached plan must not change result type") as raised:
            call(on, method, sql, awaited, [1])
        assert raised.value.pg_diag["source_function"] == "RevalidateCachedQuery"
        assert f"EXECUTE {counted}_p" in raised.value.pg_diag["context"]
    finally:
        if on is not drv:
            on.release_sync()
    assert calls_of(other, counted) == [(1,)]


# ---- the type lookup after its statements were removed unseen --------------------


@pytest.mark.parametrize("in_block", [False, True], ids=["outside", "in_block"])
def test_types_not_yet_seen_after_a_function_removed_the_statements(cluster, custom_types, in_block):
    # DEALLOCATE ALL run through EXECUTE: its tag never reaches the driver,
    # so only the server's refusal says that the catalog statements are gone.
    drv = connect(cluster)
    t = custom_types
    removal = "DO $$ BEGIN EXECUTE 'DEALLOCATE ALL'; END $$"
    sql = f"SELECT 'd'::{t}_e2, ARRAY['c']::{t}_e2[], '2024-05-06'::{t}_d2"
    expected = [("d", ["c"], datetime.date(2024, 5, 6))]
    try:
        assert drv.query_sync(f"SELECT 'a'::{t}_e1, 1::{t}_d1", [])[0] == [("a", 1)]
        if in_block:
            # Inside a block the refusal aborts it; the next one looks up afresh.
            txn = drv.begin()
            try:
                txn.batch_execute_sync(removal)
                with pytest.raises(RuntimeError, match=r'^\[26000\] prepared statement "s\d+" does not exist'):
                    txn.query_sync(sql, [])
                assert txn.transaction_status() == 3
            finally:
                txn.release_sync()
        else:
            drv.batch_execute_sync(removal)
        for _ in range(2):
            assert drv.query_sync(sql, [])[0] == expected
    finally:
        drv.close_sync()
