"""Cached prepared statements after a schema change.

A change made on the connection itself (ALTER, DROP and CREATE, DISCARD,
DEALLOCATE, or the end of a block that made a change without committing it:
a ROLLBACK, a COMMIT that failed), sent on the pool or on a pin, by execute
or batch_execute, makes the connection prepare its texts afresh, so no later
statement fails, inside a transaction block or out of one. A change made by
another session shows only as the server's refusal of a cached statement at
its Bind: outside a block the statement is prepared again and run once more;
inside one the call fails alone and the block is the server's to roll back.
The same codes raised while a statement executes, or while the server plans
it at its Bind, never run it again. A value that the parameter types of a cached statement refuse
makes the statement be prepared afresh and bound again, in a batch before any
of its queries is queued. The type lookup's own
catalog statements are prepared afresh after DISCARD ALL or DEALLOCATE ALL.

Every driver here caches from the first use (prepare_threshold 0) on one
connection (pool_size 1), so a pin is the connection the pool used before.
"""

from __future__ import annotations

import asyncio
import datetime
import uuid

import pytest

from test_driver import connect as connect_driver


def connect(cluster, **overrides):
    return connect_driver(cluster, **{"pool_size": 1, "prepare_threshold": 0, **overrides})


@pytest.fixture
def drv(cluster):
    driver = connect(cluster)
    yield driver
    driver.close_sync()


@pytest.fixture
def other(cluster):
    """Another session, for changes the driver under test does not see."""
    driver = connect(cluster)
    yield driver
    driver.close_sync()


@pytest.fixture
def table(other):
    name = f"stale_{uuid.uuid4().hex[:12]}"
    other.batch_execute_sync(f"CREATE TABLE {name} (id int, v int); INSERT INTO {name} VALUES (1, 10)")
    yield name
    other.batch_execute_sync(f"DROP TABLE IF EXISTS {name} CASCADE")


async def _call(target, method, sql, params):
    return await getattr(target, method)(sql, params)


def call(target, method, sql, awaited, params=()):
    """`method` ("query" or "execute") on a PgDriver or a PgTransaction,
    blocking or awaited."""
    if awaited:
        return asyncio.run(_call(target, method, sql, list(params)))
    return getattr(target, method + "_sync")(sql, list(params))


def rows_of(target, sql, awaited):
    return call(target, "query", sql, awaited)[0]


def prepared_copies(target, sql):
    """How many statements of this text the connection holds on the server."""
    rows, _ = target.query_sync("SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", [sql])
    return rows[0][0]


def with_view(drv, table, sql):
    """The case's query, with the view it reads made first when it reads one."""
    if "{t}_v" in sql:
        drv.batch_execute_sync(f"CREATE VIEW {table}_v AS SELECT id, v FROM {table}")
    return sql.format(t=table)


def send_change(target, change, awaited):
    """A single command by execute (blocking or awaited), several by batch_execute."""
    if ";" in change:
        target.batch_execute_sync(change)
    else:
        call(target, "execute", change, awaited)


# ---- a change made on the connection itself ------------------------------------

# (the change, the query, its rows after the change)
SAME_CONNECTION_CHANGES = [
    ("ALTER TABLE {t} ALTER COLUMN v TYPE bigint", "SELECT * FROM {t}", [(1, 10)]),
    ("ALTER TABLE {t} ADD COLUMN extra int", "SELECT * FROM {t}", [(1, 10, None)]),
    ("ALTER TABLE {t} DROP COLUMN v", "SELECT * FROM {t}", [(1,)]),
    (
        "DROP TABLE {t}; CREATE TABLE {t} (id int, v text, extra int); INSERT INTO {t} VALUES (1, 'ten', 2)",
        "SELECT * FROM {t}",
        [(1, "ten", 2)],
    ),
    ("CREATE OR REPLACE VIEW {t}_v AS SELECT id, v, v * 2 AS twice FROM {t}", "SELECT * FROM {t}_v", [(1, 10, 20)]),
    ("DEALLOCATE ALL", "SELECT * FROM {t}", [(1, 10)]),
]


@pytest.mark.parametrize(("change", "sql", "after"), SAME_CONNECTION_CHANGES)
@pytest.mark.parametrize("awaited", [False, True])
def test_a_change_inside_the_block_leaves_the_block_usable(drv, table, change, sql, after, awaited):
    # As Django runs an atomic migration: queries, the change, queries again.
    sql = with_view(drv, table, sql)
    txn = drv.begin()
    try:
        assert rows_of(txn, sql, awaited) == [(1, 10)]  # cached now
        send_change(txn, change.format(t=table), awaited)
        assert rows_of(txn, sql, awaited) == after
        assert rows_of(txn, sql, awaited) == after
        assert txn.transaction_status() == 2
        # The statement of before the change was closed on the server.
        assert prepared_copies(txn, sql) == 1
        txn.commit_sync()
    finally:
        txn.release_sync()


@pytest.mark.parametrize(
    ("change", "sql", "after"),
    SAME_CONNECTION_CHANGES + [("DISCARD ALL", "SELECT * FROM {t}", [(1, 10)])],
)
@pytest.mark.parametrize("awaited", [False, True])
def test_a_change_on_the_pool_leaves_the_next_call_working(drv, table, change, sql, after, awaited):
    sql = with_view(drv, table, sql)
    assert rows_of(drv, sql, awaited) == [(1, 10)]
    send_change(drv, change.format(t=table), awaited)
    assert rows_of(drv, sql, awaited) == after
    assert prepared_copies(drv, sql) == 1


@pytest.mark.asyncio
async def test_a_batch_after_a_change_on_its_connection(drv, table):
    # A batch does not run a refused statement again: only the change's own
    # command tag keeps its cached statement from being used.
    sql = f"SELECT * FROM {table}"
    assert (await drv.query_many([(sql, [])]))[0] == [([[1, 10]],)]
    drv.batch_execute_sync(f"ALTER TABLE {table} ADD COLUMN extra int")
    assert (await drv.query_many([(sql, [])]))[0] == [([[1, 10, None]],)]


@pytest.mark.parametrize("undo", ["rollback", "savepoint_rollback"])
@pytest.mark.parametrize("awaited", [False, True])
def test_a_rollback_undoing_a_change_made_in_the_block(drv, table, undo, awaited):
    # Statements prepared after the change are stale once it is undone.
    sql = f"SELECT * FROM {table}"
    txn = drv.begin()
    try:
        txn.savepoint("before_change")
        send_change(txn, f"ALTER TABLE {table} ADD COLUMN extra int", awaited)
        assert rows_of(txn, sql, awaited) == [(1, 10, None)]
        if undo == "rollback":
            txn.rollback_sync()
            txn = drv.begin()
        else:
            txn.savepoint_rollback("before_change")
        assert rows_of(txn, sql, awaited) == [(1, 10)]
        assert txn.transaction_status() == 2
    finally:
        txn.release_sync()


# ---- a change made by another session ------------------------------------------

OTHER_SESSION_CHANGES = [
    ("ALTER TABLE {t} ADD COLUMN extra int", [(1, 10, None)]),
    ("ALTER TABLE {t} ALTER COLUMN v TYPE bigint", [(1, 10)]),
]


@pytest.mark.parametrize(("change", "after"), OTHER_SESSION_CHANGES)
@pytest.mark.parametrize("target", ["pool", "pin"])
@pytest.mark.parametrize("method", ["query", "execute"])
@pytest.mark.parametrize("awaited", [False, True])
def test_outside_a_block_a_refused_statement_runs_again(drv, other, table, change, after, target, method, awaited):
    sql = f"SELECT * FROM {table}"
    on = drv if target == "pool" else drv.pin()
    try:
        call(on, method, sql, awaited)
        other.batch_execute_sync(change.format(t=table))
        outcome = call(on, method, sql, awaited)
        assert (outcome[0] if method == "query" else outcome) == (after if method == "query" else 1)
        assert on.query_sync(sql, [])[0] == after
        assert prepared_copies(on, sql) == 1
    finally:
        if on is not drv:
            on.release_sync()


@pytest.mark.parametrize("awaited", [False, True])
def test_inside_a_block_a_refused_statement_fails_the_call_alone(drv, other, table, awaited):
    sql = f"SELECT * FROM {table}"
    assert rows_of(drv, sql, awaited) == [(1, 10)]  # cached on the one connection
    other.batch_execute_sync(f"ALTER TABLE {table} ADD COLUMN extra int")
    txn = drv.begin()
    try:
        with pytest.raises(RuntimeError, match=r"^\[0A000\] cached plan must not change result type"):
            rows_of(txn, sql, awaited)
        assert txn.transaction_status() == 3
        txn.rollback_sync()
        txn = drv.begin()
        assert rows_of(txn, sql, awaited) == [(1, 10, None)]
    finally:
        txn.release_sync()


@pytest.fixture
def counted(other):
    """A sequence that counts calls; no rollback undoes what it counts."""
    name = f"stale_{uuid.uuid4().hex[:12]}"
    other.batch_execute_sync(f"CREATE SEQUENCE {name}_calls")
    yield name
    other.batch_execute_sync(f"DROP FUNCTION IF EXISTS {name}(); DROP SEQUENCE {name}_calls")


def calls_of(other, counted):
    return other.query_sync(f"SELECT last_value FROM {counted}_calls WHERE is_called", [])[0]


# What a function raises after it counted its call: the codes the server
# refuses a stale statement with, raised while the statement executes.
RAISED_WHILE_EXECUTING = {
    "raised_26000": "RAISE SQLSTATE '26000'",
    "raised_0A000": "RAISE SQLSTATE '0A000' USING MESSAGE = 'cached plan must not change result type'",
    "execute_of_a_statement_gone": "EXECUTE 'EXECUTE {name}_never_prepared'",
}


@pytest.mark.parametrize("raised", RAISED_WHILE_EXECUTING)
@pytest.mark.parametrize("in_block", [False, True])
def test_a_refusal_raised_while_the_statement_executes_runs_it_once(drv, other, counted, raised, in_block):
    # The statement may have done what no rollback undoes (here, a nextval):
    # only a refusal of its Bind means nothing of it ran.
    body = RAISED_WHILE_EXECUTING[raised].format(name=counted)
    other.batch_execute_sync(
        f"CREATE FUNCTION {counted}() RETURNS int LANGUAGE plpgsql AS "
        f"$$ BEGIN PERFORM nextval('{counted}_calls'); {body}; RETURN 0; END $$"
    )
    target = drv.begin() if in_block else drv
    try:
        with pytest.raises(RuntimeError, match=r"^\[(26000|0A000)\]"):
            target.query_sync(f"SELECT {counted}()", [])
    finally:
        if in_block:
            target.release_sync()
    assert calls_of(other, counted) == [(1,)]


@pytest.mark.parametrize("target", ["pool", "pin"])
@pytest.mark.parametrize("awaited", [False, True])
def test_outside_a_block_a_statement_gone_at_its_bind_runs_once_more(drv, other, counted, target, awaited):
    # The connection's statements removed by a command whose tag does not
    # say so: the server refuses the cached statement's Bind as missing.
    other.batch_execute_sync(
        f"CREATE FUNCTION {counted}() RETURNS bigint LANGUAGE sql AS $$ SELECT nextval('{counted}_calls') $$"
    )
    sql = f"SELECT {counted}()"
    on = drv if target == "pool" else drv.pin()
    try:
        assert rows_of(on, sql, awaited) == [(1,)]  # cached now
        on.batch_execute_sync("DO $$ BEGIN EXECUTE 'DEALLOCATE ALL'; END $$")
        assert rows_of(on, sql, awaited) == [(2,)]
        assert rows_of(on, sql, awaited) == [(3,)]
        assert prepared_copies(on, sql) == 1
    finally:
        if on is not drv:
            on.release_sync()
    assert calls_of(other, counted) == [(3,)]


# ---- a block that changed the schema and did not commit --------------------------


@pytest.fixture
def deferred_parent(other, table):
    """`table`.id refers to a parent table through a foreign key checked at
    COMMIT, as Django makes its foreign keys."""
    parent = f"{table}_parent"
    other.batch_execute_sync(
        f"CREATE TABLE {parent} (id int PRIMARY KEY); INSERT INTO {parent} VALUES (1); "
        f"ALTER TABLE {table} ADD FOREIGN KEY (id) REFERENCES {parent} DEFERRABLE INITIALLY DEFERRED"
    )
    yield parent
    other.batch_execute_sync(f"DROP TABLE IF EXISTS {table}, {parent} CASCADE")


async def _commit(txn):
    await txn.commit()


@pytest.mark.parametrize("awaited", [False, True])
def test_a_failed_commit_undoes_the_change_for_the_statements_prepared_after_it(
    drv, table, deferred_parent, awaited
):
    # The COMMIT is answered by an error and an idle ReadyForQuery, with no
    # ROLLBACK tag: the change is undone all the same.
    sql = f"SELECT * FROM {table}"
    txn = drv.begin()
    try:
        send_change(txn, f"ALTER TABLE {table} ADD COLUMN extra int", awaited)
        assert rows_of(txn, sql, awaited) == [(1, 10, None)]  # cached with the change's columns
        call(txn, "execute", f"INSERT INTO {table} (id, v) VALUES (2, 20)", awaited)
        with pytest.raises(ValueError, match=r"^\[23503\]"):
            asyncio.run(_commit(txn)) if awaited else txn.commit_sync()
    finally:
        txn.release_sync()
    txn = drv.begin()
    try:
        assert rows_of(txn, sql, awaited) == [(1, 10)]
        assert txn.transaction_status() == 2
    finally:
        txn.release_sync()


# ---- a refusal raised while the server plans the statement at its Bind ----------


@pytest.fixture
def planned(other, counted, table):
    """A function of one int that the server runs while it plans a statement
    at its Bind (IMMUTABLE: folded; STABLE: estimated). Once armed it calls a
    volatile function that counts the call and then raises; it returns its
    argument until then."""

    def make(volatility, raised):
        body = RAISED_WHILE_EXECUTING[raised].format(name=counted)
        other.batch_execute_sync(
            f"CREATE TABLE {counted}_armed (armed bool); INSERT INTO {counted}_armed VALUES (false); "
            f"CREATE FUNCTION {counted}_raise() RETURNS void LANGUAGE plpgsql VOLATILE AS "
            f"$$ BEGIN PERFORM nextval('{counted}_calls'); {body}; END $$; "
            f"CREATE FUNCTION {counted}(n int) RETURNS int LANGUAGE plpgsql {volatility} AS "
            f"$$ BEGIN IF (SELECT armed FROM {counted}_armed) THEN PERFORM {counted}_raise(); END IF; "
            f"RETURN n; END $$"
        )
        # A parameter keeps the server from planning the statement once for
        # all its executions.
        return f"SELECT v FROM {table} WHERE id = {counted}($1)"

    yield make
    other.batch_execute_sync(
        f"DROP FUNCTION IF EXISTS {counted}(int); DROP FUNCTION IF EXISTS {counted}_raise(); "
        f"DROP TABLE IF EXISTS {counted}_armed"
    )


@pytest.mark.parametrize("raised", RAISED_WHILE_EXECUTING)
@pytest.mark.parametrize("volatility", ["IMMUTABLE", "STABLE"])
@pytest.mark.parametrize("cached", [False, True], ids=["fresh", "cached"])
@pytest.mark.parametrize("awaited", [False, True])
def test_a_refusal_raised_while_the_statement_is_planned_runs_it_once(
    drv, other, counted, planned, raised, volatility, cached, awaited
):
    # The refusal comes in place of the BindComplete, with the codes of a
    # stale statement, but the server did not raise it as such.
    sql = planned(volatility, raised)
    if cached:
        assert rows_of_params(drv, sql, [1], awaited) == [(10,)]
    other.execute_sync(f"UPDATE {counted}_armed SET armed = true", [])
    with pytest.raises(RuntimeError, match=r"^\[(26000|0A000)\]"):
        call(drv, "query", sql, awaited, [1])
    assert calls_of(other, counted) == [(1,)]


def rows_of_params(target, sql, params, awaited):
    return call(target, "query", sql, awaited, params)[0]


# ---- a parameter type that another session changed -------------------------------

# (the change, the value it lets the statement take, the row after the update)
PARAMETER_TYPE_CHANGES = {
    "int_to_bigint": (
        "ALTER TABLE {t} ALTER COLUMN id TYPE bigint; UPDATE {t} SET id = 3000000000",
        "id",
        3_000_000_000,
        (3_000_000_000, 11),
    ),
    "int_to_text": (
        "ALTER TABLE {t} ALTER COLUMN v TYPE text",
        "v",
        uuid.UUID(int=7),
        (1, str(uuid.UUID(int=7))),
    ),
}


def open_target(drv, target):
    if target == "pool":
        return drv
    return drv.pin() if target == "pin" else drv.begin()


def close_target(drv, on):
    if on is drv:
        return
    if on.transaction_status() == 2:
        on.commit_sync()
    on.release_sync()


@pytest.mark.parametrize("change", PARAMETER_TYPE_CHANGES)
@pytest.mark.parametrize("target", ["pool", "pin", "block"])
@pytest.mark.parametrize("awaited", [False, True])
def test_a_value_the_cached_parameter_type_refuses_binds_again_to_a_fresh_statement(
    drv, other, table, change, target, awaited
):
    # A deploy's migration, run by another process, changes a column's
    # type; the connection had cached the statement with the old one.
    ddl, column, value, after = PARAMETER_TYPE_CHANGES[change]
    sql = f"UPDATE {table} SET v = $2 WHERE id = $1"
    # Cached on the one connection, before a block would hold the table
    # against the change.
    assert call(drv, "execute", sql, awaited, [1, 10]) == 1
    other.batch_execute_sync(ddl.format(t=table))
    on = open_target(drv, target)
    try:
        params = [value, 11] if column == "id" else [1, value]
        assert call(on, "execute", sql, awaited, params) == 1
        assert on.query_sync(f"SELECT id, v FROM {table}", [])[0] == [after]
        assert prepared_copies(on, sql) == 1
        if target == "block":
            assert on.transaction_status() == 2
    finally:
        close_target(drv, on)


@pytest.mark.parametrize("target", ["pool", "block"])
def test_a_value_the_fresh_statement_refuses_too_fails_the_call(drv, table, target):
    sql = f"UPDATE {table} SET v = $2 WHERE id = $1"
    on = open_target(drv, target)
    try:
        assert on.execute_sync(sql, [1, 10]) == 1
        with pytest.raises(RuntimeError, match=r"^\[22P02\] error serializing parameter 0 -> integer 3000000000 out of"):
            on.execute_sync(sql, [3_000_000_000, 11])
        # Nothing reached the server: a block goes on.
        assert on.execute_sync(sql, [1, 12]) == 1
        assert prepared_copies(on, sql) == 1
    finally:
        close_target(drv, on)


def run_batch(drv, queries):
    """The rows of each query of a query_many batch, in query order."""

    async def run():
        rows, _ = await drv.query_many(queries)
        return [[tuple(row) for row in result] for (result,) in rows]

    return asyncio.run(run())


def cache_by_batches(drv, threshold, batch):
    """Runs `batch` until its texts come from the connection's cache: the
    gate counts each text once per batch and caches it at the threshold's
    use, so the next batch takes it from the cache."""
    for _ in range(max(threshold, 1)):
        run_batch(drv, batch)


@pytest.mark.parametrize("change", PARAMETER_TYPE_CHANGES)
@pytest.mark.parametrize("threshold", [0, 3])
def test_a_batch_binds_a_value_the_cached_parameter_type_refuses_to_a_fresh_statement(
    cluster, other, table, change, threshold
):
    ddl, column, value, after = PARAMETER_TYPE_CHANGES[change]
    update = f"UPDATE {table} SET v = $2 WHERE id = $1"
    # Casts keep the row's result columns as they were, so only the update's
    # parameter types are out of date after the change.
    row = f"SELECT id::bigint, v::text FROM {table}"
    drv = connect(cluster, prepare_threshold=threshold)
    try:
        cache_by_batches(drv, threshold, [(row, []), ("SELECT $1::int + 1", [1]), (update, [1, 10])])
        assert prepared_copies(drv, update) == 1
        other.batch_execute_sync(ddl.format(t=table))
        before = other.query_sync(f"SELECT id, v FROM {table}", [])[0][0]
        params = [value, 11] if column == "id" else [1, value]
        # Only the update needs a fresh statement; the queries around it
        # run in order around it.
        assert run_batch(drv, [(row, []), ("SELECT $1::int + 1", [41]), (update, params), (row, [])]) == [
            [(before[0], str(before[1]))],
            [(42,)],
            [],
            [(after[0], str(after[1]))],
        ]
        assert prepared_copies(drv, update) == 1
    finally:
        drv.close_sync()


# (a change another session makes, the update's values in the failing batch,
# the refusal, values that fit afterwards)
FRESH_STATEMENT_REFUSES = {
    "the_value_refused": (
        None,
        [[3_000_000_000, 11]],
        r"parameter 0 -> integer 3000000000 out of range",
        [2, 12],
    ),
    "a_value_the_cached_types_took": (
        "ALTER TABLE {t} ALTER COLUMN v TYPE uuid USING NULL",
        [[2, 5], [2, uuid.UUID(int=7)]],
        r"parameter 1 -> cannot convert between PostgreSQL type uuid and an int",
        [2, uuid.UUID(int=7)],
    ),
}


@pytest.mark.parametrize("case", FRESH_STATEMENT_REFUSES)
def test_a_batch_with_a_value_the_fresh_statement_refuses_fails_with_nothing_sent(drv, other, table, case):
    change, values, refusal, fitting = FRESH_STATEMENT_REFUSES[case]
    update = f"UPDATE {table} SET v = $2 WHERE id = $1"
    first = f"UPDATE {table} SET id = id + 1"
    assert run_batch(drv, [(first, []), (update, [2, 10])]) == [[], []]  # both cached now
    if change:
        other.batch_execute_sync(change.format(t=table))
    with pytest.raises(RuntimeError, match=r"^\[22P02\] error serializing " + refusal):
        run_batch(drv, [(first, [])] + [(update, v) for v in values])
    # The first query, queued before the refused one, never ran.
    assert drv.query_sync(f"SELECT id FROM {table}", [])[0] == [(2,)]
    assert run_batch(drv, [(update, fitting), (first, [])]) == [[], []]
    assert drv.query_sync(f"SELECT id, v::text FROM {table}", [])[0] == [(3, str(fitting[1]))]
    assert prepared_copies(drv, update) == 1


@pytest.mark.parametrize("awaited", [False, True])
def test_a_cached_statement_the_server_cannot_plan_again_is_prepared_afresh_next_time(drv, other, table, awaited):
    # The server plans the statement again with the parameter type it was
    # prepared with, and text = integer has no operator. Nothing says that
    # the statement is at fault, so it is not run again, but it is not kept.
    sql = f"SELECT v FROM {table} WHERE id = $1"
    assert rows_of_params(drv, sql, [1], awaited) == [(10,)]
    other.batch_execute_sync(f"ALTER TABLE {table} ALTER COLUMN id TYPE text")
    with pytest.raises(RuntimeError, match=r"^\[42883\]"):
        call(drv, "query", sql, awaited, [1])
    assert rows_of_params(drv, sql, [1], awaited) == [(10,)]
    assert prepared_copies(drv, sql) == 1


# ---- the type lookup after the connection's statements were removed --------------


@pytest.fixture
def custom_types(other):
    """Two enums and two domains: the first of each is looked up before the
    statements go, the second only after."""
    name = f"stale_{uuid.uuid4().hex[:12]}"
    other.batch_execute_sync(
        f"CREATE TYPE {name}_e1 AS ENUM ('a', 'b'); CREATE TYPE {name}_e2 AS ENUM ('c', 'd'); "
        f"CREATE DOMAIN {name}_d1 AS int CHECK (VALUE > 0); CREATE DOMAIN {name}_d2 AS date"
    )
    yield name
    other.batch_execute_sync(
        f"DROP TYPE {name}_e1, {name}_e2; DROP DOMAIN {name}_d1, {name}_d2"
    )


async def _execute(target, sql):
    return await target.execute(sql, [])


def remove_statements(drv, command, road):
    if road == "blocking":
        drv.execute_sync(command, [])
    elif road == "awaited":
        asyncio.run(_execute(drv, command))
    elif road == "pin":
        pin = drv.pin()
        try:
            pin.execute_sync(command, [])
        finally:
            pin.release_sync()
    else:
        drv.batch_execute_sync(command)


@pytest.mark.parametrize("command", ["DISCARD ALL", "DEALLOCATE ALL"])
@pytest.mark.parametrize("road", ["blocking", "awaited", "pin", "batch"])
@pytest.mark.parametrize("in_block", [False, True], ids=["outside", "in_block"])
@pytest.mark.parametrize("prepared", [True, False], ids=["prepared", "unprepared"])
def test_types_not_yet_seen_after_the_statements_were_removed(cluster, custom_types, command, road, in_block, prepared):
    drv = connect(cluster, prepared_statements=prepared)
    t = custom_types
    try:
        # The lookup prepares its catalog statements here.
        assert drv.query_sync(f"SELECT 'a'::{t}_e1, 1::{t}_d1", [])[0] == [("a", 1)]
        remove_statements(drv, command, road)
        on = drv.begin() if in_block else drv
        try:
            rows = on.query_sync(f"SELECT 'd'::{t}_e2, '2024-05-06'::{t}_d2", [])[0]
            assert rows == [("d", datetime.date(2024, 5, 6))]
            if in_block:
                assert on.transaction_status() == 2
                on.commit_sync()
        finally:
            if in_block:
                on.release_sync()
    finally:
        drv.close_sync()


def test_types_not_yet_seen_after_deallocate_all_inside_the_block(cluster, custom_types):
    drv = connect(cluster)
    t = custom_types
    try:
        assert drv.query_sync(f"SELECT 'a'::{t}_e1", [])[0] == [("a",)]
        txn = drv.begin()
        try:
            txn.execute_sync("DEALLOCATE ALL", [])
            assert txn.query_sync(f"SELECT 'c'::{t}_e2, 3::{t}_d1", [])[0] == [("c", 3)]
            assert txn.transaction_status() == 2
            txn.commit_sync()
        finally:
            txn.release_sync()
    finally:
        drv.close_sync()
