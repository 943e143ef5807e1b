"""Wrong calls refused whatever the server would answer: a value count the
statement does not take (with prepared statements or without, on every road
that binds values, before anything of it runs) and more values than the
protocol can carry; attribute names checked against a result's columns with
or without rows; a COPY run by a method that runs statements, which fails
the call and leaves the driver serving. And the texts and ends of COPYs
that a transaction's command ended. Against the real server."""

from __future__ import annotations

import asyncio
import uuid

import pytest

import django
from django.conf import settings

if not settings.configured:
    settings.configure(INSTALLED_APPS=["django.contrib.contenttypes"])
django.setup()

from django.db import models  # noqa: E402

from test_copy import (  # noqa: E402, F401: drv, admin and table are fixtures
    admin,
    assert_usable,
    drv,
    open_copy_in_awaited,
    open_copy_in_sync,
    open_copy_out,
    returns_within,
    rows,
    table,
)
from test_driver import connect  # noqa: E402

from django_zun import _zun_driver as zd  # noqa: E402


class Pair(models.Model):
    a = models.IntegerField()
    b = models.IntegerField()

    class Meta:
        app_label = "zun_refused_input_tests"


@pytest.fixture(scope="module", params=[True, False], ids=["prepared", "one-shot"])
def prepared_statements(request):
    return request.param


@pytest.fixture(scope="module")
def driver(cluster, prepared_statements):
    # One connection: a refused call must leave it serving the next one.
    drv = connect(cluster, pool_size=1, prepared_statements=prepared_statements)
    yield drv
    drv.close_sync()


def awaited(start):
    """What the awaitable made by `start()` inside a running loop resolves to."""

    async def main():
        return await start()

    return asyncio.run(main())


# ---- value counts -----------------------------------------------------------------

# Every road that binds values: (driver or pin, sql, params) -> its result.
ROADS = {
    "query_sync": lambda on, sql, params: on.query_sync(sql, params),
    "execute_sync": lambda on, sql, params: on.execute_sync(sql, params),
    "fetch_dicts_sync": lambda on, sql, params: on.fetch_dicts_sync(sql, params, ["id"]),
    "fetch_models_sync": lambda on, sql, params: on.fetch_models_sync(sql, params, ["id"], Pair, "default"),
    "query": lambda on, sql, params: awaited(lambda: on.query(sql, params)),
    "execute": lambda on, sql, params: awaited(lambda: on.execute(sql, params)),
    "fetch_dicts": lambda on, sql, params: awaited(lambda: on.fetch_dicts(sql, params, ["id"])),
    "fetch_models": lambda on, sql, params: awaited(lambda: on.fetch_models(sql, params, ["id"], Pair, "default")),
    # The batch's other query must not run either.
    "query_many": lambda on, sql, params: awaited(
        lambda: on.query_many([(sql.replace("$1::int", "2"), []), (sql, params)])
    ),
}
PIN_ROADS = ["query_sync", "execute_sync", "query", "execute"]


ROAD_CASES = [pytest.param("pool", name, id=f"pool-{name}") for name in ROADS] + [
    pytest.param("pin", name, id=f"pin-{name}") for name in PIN_ROADS
]


def rows_in(driver, table):
    return driver.query_sync(f"SELECT id FROM {table} ORDER BY id", [])[0]


@pytest.mark.parametrize(("on", "road"), ROAD_CASES)
@pytest.mark.parametrize(
    ("params", "error", "message"),
    [
        ([1, 2], ConnectionError, "expected 1 parameters but got 2"),
        ([], ConnectionError, "expected 1 parameters but got 0"),
        ([1] * 65536, ValueError, "too many parameters: 65536 given, the protocol allows at most 65535"),
    ],
    ids=["one-too-many", "one-too-few", "beyond-the-protocol"],
)
def test_a_value_count_the_statement_does_not_take_runs_nothing(
    driver, prepared_statements, table, on, road, params, error, message
):
    target = driver.pin() if on == "pin" else driver
    try:
        with pytest.raises(error) as raised:
            ROADS[road](target, f"INSERT INTO {table} (id) VALUES ($1::int) RETURNING id", params)
        assert str(raised.value) == message
        assert not hasattr(raised.value, "pg_diag")
        # Nothing ran, and the connection serves the next call. Only the
        # server can tell that a one-shot statement lacks a value: it
        # refuses its Bind, and in a batch the query before it has run.
        ran_before = road == "query_many" and not prepared_statements and params == []
        assert rows_in(target, table) == ([(2,)] if ran_before else [])
        assert_usable(target)
    finally:
        if on == "pin":
            target.release_sync()
    assert_usable(driver)


# ---- a COPY run by a method that runs statements -------------------------------

COPY_ROADS = {**ROADS, "batch_execute_sync": lambda on, sql, params: on.batch_execute_sync(sql)}
COPY_ROAD_CASES = ROAD_CASES + [pytest.param(on, "batch_execute_sync", id=f"{on}-batch_execute_sync")
                                for on in ("pool", "pin")]
COPIES = {"from-stdin": "COPY {} (id) FROM STDIN", "to-stdout": "COPY {} (id) TO STDOUT"}


@pytest.mark.parametrize(("on", "road"), COPY_ROAD_CASES)
@pytest.mark.parametrize("copy", COPIES)
def test_a_copy_run_as_a_statement_fails_the_call_and_the_driver_serves_on(driver, table, on, road, copy):
    # A COPY's data has no place in a result: the call fails, and the one
    # connection (or another, where the COPY FROM STDIN, which waits for data
    # nobody sends, cost it) serves the next call.
    driver.execute_sync(f"INSERT INTO {table} (id) VALUES (1)", [])
    target = driver.pin() if on == "pin" else driver
    try:
        with pytest.raises(ConnectionError, match="^unexpected message from server$"):
            COPY_ROADS[road](target, COPIES[copy].format(table), [])
    finally:
        if on == "pin":
            target.release_sync()
    assert_usable(driver)
    assert rows_in(driver, table) == [(1,)]


@pytest.mark.parametrize("road", ["query_sync", "execute_sync", "query", "execute"])
@pytest.mark.parametrize(("copy", "left"), [("to-stdout", "goes on"), ("from-stdin", "is over")])
def test_what_a_copy_run_as_a_statement_leaves_of_a_transaction(driver, table, road, copy, left):
    # The output of a COPY TO STDOUT is read to its end: the block goes on
    # and commits. A COPY FROM STDIN would wait for data for ever: its
    # connection is closed, and with it the block, which the server rolls back.
    txn = driver.begin()
    try:
        txn.execute_sync(f"INSERT INTO {table} (id) VALUES (1)", [])
        with pytest.raises(ConnectionError, match="^unexpected message from server$"):
            ROADS[road](txn, COPIES[copy].format(table), [])
        if left == "goes on":
            assert_usable(txn)
            txn.commit_sync()
        else:
            with pytest.raises(ConnectionError, match="^connection closed"):
                txn.query_sync("SELECT 1", [])
    finally:
        txn.release_sync()
    assert rows_in(driver, table) == ([(1,)] if left == "goes on" else [])
    assert_usable(driver)


# Texts whose placeholders hide among strings, names, quotes and comments,
# with the count the server gives them.
PLACEHOLDERS = [
    ("SELECT 1", 0),
    ("SELECT $1::int", 1),
    ("SELECT $2::int, $1::int", 2),
    ("SELECT $1::int, '$2' AS s", 1),
    ('SELECT $1::int AS "$2"', 1),
    ('SELECT $1::int AS "a""$2"', 1),
    ("SELECT $1::int AS a$2", 1),
    ("SELECT $1::int, $$ $2 $$", 1),
    ("SELECT $1::int, $q$ $2 $q$", 1),
    ("SELECT $1::int, E'\\' $2' AS s", 1),
    ("SELECT $1::int, 'a\\' AS s, $2::int", 2),
    ("SELECT $1::int, U&'\\0041 $2' AS s", 1),
    ("SELECT $1::int -- $2\n", 1),
    ("SELECT $1::int /* $2 /* $3 */ $4 */", 1),
    # A string continued on the next line goes on taking escapes.
    ("SELECT E'x'\n'\\'', 'a\\', $1::int, $2::int -- '", 2),
    ("SELECT E'x' -- c\r\n  -- d\n'\\'', 'a\\', $1::int -- '", 1),
]


@pytest.mark.parametrize(("sql", "count"), PLACEHOLDERS)
def test_the_placeholder_count_decides_on_both_settings(driver, sql, count):
    # The same refusal with prepared statements and without; and as many
    # values as the text's placeholders run.
    with pytest.raises(ConnectionError) as raised:
        driver.query_sync(sql, [1] * (count + 1))
    assert str(raised.value) == f"expected {count} parameters but got {count + 1}"
    assert len(driver.query_sync(sql, [1] * count)[0]) == 1


def test_placeholders_inside_a_body_are_not_the_statements(driver):
    # The server counts no parameter for a PREPARE whose body has one: its
    # text is not refused for the values it does not take.
    name = f"p_{uuid.uuid4().hex[:12]}"
    pin = driver.pin()
    try:
        pin.execute_sync(f"PREPARE {name}(int) AS SELECT $1 + 1", [])
        assert pin.query_sync(f"EXECUTE {name}(41)", [])[0] == [(42,)]
        pin.execute_sync(f"DEALLOCATE {name}", [])
    finally:
        pin.release_sync()


def test_a_backslash_read_as_an_escape_hides_no_placeholder(driver):
    # With standard_conforming_strings off, 'it\'s' is one string and the
    # $1 after it a placeholder: the one value it takes is not refused.
    pin = driver.pin()
    try:
        pin.execute_sync("SET standard_conforming_strings = off", [])
        sql = "SELECT 'it\\'s ' || $1::text"
        assert pin.query_sync(sql, ["fine"])[0] == [("it's fine",)]
        with pytest.raises(ConnectionError, match="^expected 1 parameters but got 2$"):
            pin.query_sync(sql, ["fine", "extra"])
    finally:
        pin.release_sync()


def test_the_protocol_limit_itself_is_accepted(driver):
    sql = "SELECT cardinality(ARRAY[" + ", ".join(f"${n}::int" for n in range(1, 65536)) + "])"
    assert driver.query_sync(sql, list(range(65535)))[0] == [(65535,)]


# ---- an error in the answer of a statement whose column type is unknown ----------


@pytest.fixture
def fresh_enum(driver):
    """An enum type the connection has never met: a result column of it
    needs the catalog lookup."""
    name = f"mood_{uuid.uuid4().hex[:12]}"
    driver.execute_sync(f"CREATE TYPE {name} AS ENUM ('a', 'b')", [])
    yield name
    driver.execute_sync(f"DROP TYPE {name}", [])


@pytest.mark.parametrize("in_block", [True, False], ids=["block", "no-block"])
@pytest.mark.parametrize(
    ("columns", "params", "error", "message"),
    [
        ("$1::int, $2::int", [1], ConnectionError, "expected 2 parameters but got 1"),
        ("$1::int", ["x"], RuntimeError, '[22P02] invalid input syntax for type integer: "x"'),
        ("1 / $1::int", [0], RuntimeError, "[22012] division by zero"),
    ],
    ids=["refused-value-count", "refused-value", "failed-while-running"],
)
def test_the_error_is_reported_not_the_type_lookup_it_would_fail(
    driver, fresh_enum, in_block, columns, params, error, message
):
    # Inside a block the error has failed it: a lookup run after it would
    # only be refused, and that refusal is not what the caller did wrong.
    on = driver.begin() if in_block else driver
    try:
        with pytest.raises(error) as raised:
            on.query_sync(f"SELECT 'a'::{fresh_enum}, {columns}", params)
        assert str(raised.value) == message
    finally:
        if in_block:
            on.rollback_sync()
    assert driver.query_sync(f"SELECT 'b'::{fresh_enum}", [])[0] == [("b",)]


# ---- fetch_dicts and fetch_models: names against columns, rows or not -------------

FETCHES = {
    "fetch_dicts_sync": lambda drv, sql, names: drv.fetch_dicts_sync(sql, [], names),
    "fetch_models_sync": lambda drv, sql, names: drv.fetch_models_sync(sql, [], names, Pair, "default"),
    "fetch_dicts": lambda drv, sql, names: awaited(lambda: drv.fetch_dicts(sql, [], names)),
    "fetch_models": lambda drv, sql, names: awaited(lambda: drv.fetch_models(sql, [], names, Pair, "default")),
}


@pytest.mark.parametrize("fetch", sorted(FETCHES))
@pytest.mark.parametrize(
    ("sql", "columns"),
    [
        ("SELECT 1 AS a, 2 AS b", 2),
        ("SELECT 1 AS a, 2 AS b WHERE false", 2),
        ("SELECT FROM generate_series(1, 3)", 0),
    ],
    ids=["rows", "no-rows", "no-columns"],
)
def test_more_names_than_columns_are_refused_with_or_without_rows(driver, fetch, sql, columns):
    with pytest.raises(ValueError) as raised:
        FETCHES[fetch](driver, sql, ["a", "b", "c"])
    assert str(raised.value) == f"3 attribute names given for a result of {columns} columns"
    # As many names as columns, or fewer, are fine on the same statement.
    assert FETCHES[fetch](driver, sql, ["a", "b"][:columns]) is not None


# ---- a transaction's command that meets an open COPY ---------------------------------

ABORTED_AT_RELEASE = (
    "COPY aborted: a COPY was still open on the pin at the savepoint release and was aborted; no transaction "
    "block was open, so the pin's earlier statements stay committed"
)
COPY_IN_ENDED_WITHOUT_BLOCK = (
    "COPY already finished: a savepoint command on its pin aborted it while it was open; no transaction block "
    "was open, so the pin's earlier statements stay committed"
)
COPY_OUT_ENDED_WITHOUT_BLOCK = (
    "COPY already finished: a savepoint command on its pin ended it while it was open, before all its rows were "
    "read; no transaction block was open"
)


def copy_steps(copy):
    """Each later step of the COPY, as a call."""
    if isinstance(copy, zd.PgCopyOut):
        return [lambda: next(copy)] * 2
    return [lambda: copy.write_sync(b"3\tlate\n"), copy.finish_sync, lambda: awaited(copy.finish)]


# (how the COPY is opened, the savepoint command, what the command raises).
# A release that aborts a COPY IN sends no RELEASE; any other command goes to
# the server, which refuses it outside a block.
SAVEPOINT_COMMANDS_WITHOUT_BLOCK = [
    pytest.param(open_copy_in_sync, "savepoint_release", ABORTED_AT_RELEASE, id="copy-in-release"),
    pytest.param(open_copy_in_awaited, "savepoint_release", ABORTED_AT_RELEASE, id="awaited-copy-in-release"),
    pytest.param(
        open_copy_in_sync,
        "savepoint_rollback",
        "[25P01] ROLLBACK TO SAVEPOINT can only be used in transaction blocks",
        id="copy-in-rollback",
    ),
    pytest.param(
        open_copy_out,
        "savepoint_release",
        "[25P01] RELEASE SAVEPOINT can only be used in transaction blocks",
        id="copy-out-release",
    ),
    pytest.param(
        open_copy_out,
        "savepoint_rollback",
        "[25P01] ROLLBACK TO SAVEPOINT can only be used in transaction blocks",
        id="copy-out-rollback",
    ),
]


@pytest.mark.parametrize(("opener", "command", "message"), SAVEPOINT_COMMANDS_WITHOUT_BLOCK)
def test_a_savepoint_command_on_a_pin_without_a_block_ends_the_copy_naming_no_savepoint(
    drv, table, opener, command, message
):
    # No block is open, so no savepoint exists and the abort failed nothing:
    # neither the command's text nor the COPY's may say otherwise.
    pin = drv.pin()
    pin.execute_sync(f"INSERT INTO {table} VALUES (1, 'before')", [])
    copy = opener(pin, table)
    try:
        with pytest.raises(RuntimeError) as raised:
            returns_within(10, lambda: getattr(pin, command)("inner"))
        assert str(raised.value) == message
        assert pin.transaction_status() == 0
        ended = COPY_OUT_ENDED_WITHOUT_BLOCK if isinstance(copy, zd.PgCopyOut) else COPY_IN_ENDED_WITHOUT_BLOCK
        for step in copy_steps(copy):
            with pytest.raises(RuntimeError) as raised:
                step()
            assert str(raised.value) == ended
        assert_usable(pin)
    finally:
        # Whatever failed, no COPY or block is left to hold the table.
        copy.close()
        pin.release_sync()
    assert rows(drv, table) == [(1, "before")]
    assert_usable(drv)


ENDS = {
    "savepoint_rollback": lambda txn: txn.savepoint_rollback("inner"),
    "savepoint_release": lambda txn: txn.savepoint_release("inner"),
    "commit_sync": lambda txn: txn.commit_sync(),
}


@pytest.mark.parametrize("end", sorted(ENDS))
def test_a_copy_out_whose_rows_were_all_read_just_ends(drv, table, end):
    # Every row was pulled, only the COPY's end is unread: nothing of it is
    # lost, so its stream ends as usual and a commit commits.
    txn = drv.begin()
    txn.execute_sync(f"INSERT INTO {table} VALUES (1, 'kept')", [])
    txn.savepoint("inner")
    out = txn.copy_out_sync("COPY (SELECT g FROM generate_series(1, 3) AS g) TO STDOUT")
    try:
        assert [next(out) for _ in range(3)] == [b"1\n", b"2\n", b"3\n"]
        assert returns_within(10, lambda: ENDS[end](txn)) is None
        for _ in range(2):
            with pytest.raises(StopIteration):
                next(out)
        if end != "commit_sync":
            assert txn.transaction_status() == 2
            assert_usable(txn)
            txn.commit_sync()
    finally:
        # Whatever failed, no block is left to hold the table.
        out.close()
        txn.release_sync()
    assert rows(drv, table) == [(1, "kept")]
    assert_usable(drv)
