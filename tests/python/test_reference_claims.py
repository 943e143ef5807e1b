"""What the user reference says of behaviour that is easy to get wrong:
parameters the server types as text unless a cast says otherwise, COPY data
in the binary format passing through both ways unchanged, server error
fields that are all str, awaitable members that start their operation where
no event loop runs, a call whose connection the server closes without
an answer, which is not run again, and the two things a Ctrl-C from a COPY
write can mean."""

from __future__ import annotations

import asyncio
import time
import uuid

import pytest

import fake_pg_server as fake
from fake_pg_server import FakePgServer, ReadRequest
from django_zun import _zun_driver as zd
from test_driver import connect
from test_interrupt import BARE, run_child
from test_pool_after_failure import awaited as on_a_loop

WAIT_BOUND = 30.0


@pytest.fixture
def drv(cluster):
    driver = connect(cluster, pool_size=2)
    yield driver
    driver.close_sync()


@pytest.fixture
def table(drv):
    name = f"claims_{uuid.uuid4().hex[:12]}"
    drv.batch_execute_sync(f"CREATE TABLE {name} (n int)")
    yield name
    drv.batch_execute_sync(f"DROP TABLE IF EXISTS {name}")


def wait_until(predicate) -> bool:
    deadline = time.monotonic() + WAIT_BOUND
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


# ---- parameters without a type of their own -------------------------------------

# (sql, params, the rows, or the SQLSTATE the server raises)
UNTYPED_PARAMETERS = [
    ("SELECT $1", [5], [("5",)]),
    ("SELECT coalesce($1, $2)", [5, 6], [("5",)]),
    ("SELECT $1::int, $1::text", [5], [(5, "5")]),
    ("SELECT abs($1)", [5], [(5.0,)]),
    ("SELECT pg_typeof($1)", [5], "42P18"),
    ("SELECT $1 IS NULL", [None], "42P18"),
    ("SELECT $1 + $2", [1, 2], "42725"),
    ("SELECT $1 IN (1, 'a'::text)", [1], "42P08"),
]


@pytest.mark.parametrize(("sql", "params", "expected"), UNTYPED_PARAMETERS)
def test_the_server_types_a_parameter_from_where_it_stands(drv, sql, params, expected):
    if isinstance(expected, str):
        with pytest.raises(RuntimeError) as raised:
            drv.query_sync(sql, params)
        assert raised.value.pg_diag["sqlstate"] == expected
    else:
        assert drv.query_sync(sql, params)[0] == expected


# ---- binary COPY ----------------------------------------------------------------

COLUMNS = "id int, name text, data bytea, at timestamptz, amount numeric, tags int[]"
ROWS = (
    "SELECT g, 'row ' || g, decode(md5(g::text), 'hex'), timestamptz '2024-01-02 03:04:05+00' + g * interval '1 s', "
    "g / 7.0, ARRAY[g, NULL, -g] FROM generate_series(1, 3000) AS g"
)


def copy_in_blocking(target, sql, data):
    copy = target.copy_in_sync(sql)
    for start in range(0, len(data), 5000):  # chunks that cut rows anywhere
        copy.write_sync(data[start:start + 5000])
    return copy.finish_sync()


def copy_in_awaited(target, sql, data):
    async def run():
        copy = await target.copy_in(sql)
        await copy.write(data)
        return await copy.finish()

    return asyncio.run(run())


@pytest.mark.parametrize("on_transaction", [False, True], ids=["driver", "transaction"])
@pytest.mark.parametrize("copy_in", [copy_in_blocking, copy_in_awaited], ids=["blocking", "awaited"])
def test_binary_copy_out_and_back_in_is_identical(drv, on_transaction, copy_in):
    source, target = (f"claims_{uuid.uuid4().hex[:12]}" for _ in range(2))
    drv.batch_execute_sync(f"CREATE TABLE {source} ({COLUMNS}); CREATE TABLE {target} ({COLUMNS}); "
                           f"INSERT INTO {source} {ROWS}; INSERT INTO {source} (id) VALUES (0)")
    try:
        on = drv.begin() if on_transaction else drv
        with on.copy_out_sync(f"COPY (SELECT * FROM {source} ORDER BY id) TO STDOUT (FORMAT binary)") as out:
            sent = b"".join(out)
        assert sent.startswith(b"PGCOPY\n\xff\r\n\x00")
        assert copy_in(on, f"COPY {target} FROM STDIN (FORMAT binary)", sent) == 3001
        if on_transaction:
            on.commit_sync()
        with drv.copy_out_sync(f"COPY (SELECT * FROM {target} ORDER BY id) TO STDOUT (FORMAT binary)") as out:
            assert b"".join(out) == sent
    finally:
        drv.batch_execute_sync(f"DROP TABLE {source}, {target}")


def test_binary_copy_in_of_text_rows_is_refused_by_the_server(drv, table):
    copy = drv.copy_in_sync(f"COPY {table} FROM STDIN (FORMAT binary)")
    copy.write_sync(b"1\n2\n")  # text rows: the server reads them as binary
    with pytest.raises(RuntimeError) as raised:
        copy.finish_sync()
    assert raised.value.pg_diag["sqlstate"] == "22P04"
    assert drv.query_sync(f"SELECT count(*) FROM {table}", [])[0] == [(0,)]


# ---- pg_diag ----------------------------------------------------------------------

# (a failing statement, the numeric fields its error carries)
DIAGNOSED = [
    pytest.param("SELECT 1 FROM WHERE", {"statement_position", "source_line"}, id="statement-position"),
    pytest.param("DO $$ BEGIN EXECUTE 'SELECT * FROM claims_nowhere'; END $$",
                 {"internal_position", "source_line"}, id="internal-position"),
    pytest.param("DO $$ BEGIN RAISE EXCEPTION 'x' USING DETAIL = 'd', HINT = 'h', SCHEMA = 's', TABLE = 't', "
                 "COLUMN = 'c', DATATYPE = 'dt', CONSTRAINT = 'k'; END $$", {"source_line"}, id="every-object"),
]


@pytest.mark.parametrize(("sql", "numeric"), DIAGNOSED)
@pytest.mark.parametrize("method", ["query_sync", "batch_execute_sync", "query"])
def test_every_pg_diag_value_is_a_str(drv, sql, numeric, method):
    with pytest.raises(RuntimeError) as raised:
        if method == "query":
            on_a_loop(lambda: drv.query(sql, []))
        elif method == "query_sync":
            drv.query_sync(sql, [])
        else:
            drv.batch_execute_sync(sql)
    diag = raised.value.pg_diag
    assert {key: type(value) for key, value in diag.items()} == dict.fromkeys(diag, str)
    assert numeric <= diag.keys()
    assert all(diag[key].isdigit() for key in numeric)


# ---- awaitable members where no event loop runs ------------------------------------


def pin_execute(drv, table):
    pin = drv.pin()
    return pin.execute(f"INSERT INTO {table} VALUES (1)", []), 1, pin.release_sync


def pin_query(drv, table):
    pin = drv.pin()
    return pin.query(f"INSERT INTO {table} VALUES (1) RETURNING n", []), ([(1,)], [("n", 23, -1)]), pin.release_sync


def transaction_commit(drv, table):
    txn = drv.begin()
    txn.execute_sync(f"INSERT INTO {table} VALUES (1)", [])
    return txn.commit(), None, txn.release_sync


def copy_finish(drv, table):
    copy = drv.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(b"1\n")
    return copy.finish(), 1, copy.close


@pytest.mark.parametrize("start", [pin_execute, pin_query, transaction_commit, copy_finish])
def test_an_awaitable_member_called_without_a_loop_runs_and_waits_for_one(drv, table, start):
    pending, result, clean_up = start(drv, table)
    try:
        # The row lands although nothing awaits the operation ...
        assert wait_until(lambda: drv.query_sync(f"SELECT count(*) FROM {table}", [])[0] == [(1,)])
        # ... while what the call returned stays pending outside a loop.
        assert not pending.done()
        with pytest.raises(asyncio.InvalidStateError):
            pending.result()
        assert on_a_loop(lambda: pending) == result
    finally:
        clean_up()


# ---- a connection the server closes without answering ----------------------------

CALLS = [
    pytest.param(lambda drv: drv.execute_sync("INSERT INTO t VALUES (1)", []), id="execute_sync"),
    pytest.param(lambda drv: drv.query_sync("SELECT 1", []), id="query_sync"),
    pytest.param(lambda drv: on_a_loop(lambda: drv.execute("INSERT INTO t VALUES (1)", [])), id="execute"),
    pytest.param(lambda drv: on_a_loop(lambda: drv.query_many([("SELECT 1", [])])), id="query_many"),
]


@pytest.mark.parametrize("call", CALLS)
def test_a_call_whose_connection_closes_unanswered_is_not_run_again(call):
    # The first connection serves one call, then reads the next request and
    # closes without a word: the pool had no way to know before handing it
    # out. The second is there for a retry that must not happen, and for the
    # call after.
    closing = [fake.startup_ok(), ReadRequest(), fake.message(b"I") + fake.ready(), ReadRequest()]
    serving = [fake.startup_ok(), ReadRequest(), fake.command_complete("SELECT 0") + fake.ready()]
    with FakePgServer([closing, serving]) as server:
        drv = zd.PgDriver.connect(**server.driver_arguments(prepared_statements=False))
        try:
            drv.batch_execute_sync("")
            with pytest.raises(ConnectionError, match="^connection closed"):
                call(drv)
            assert len(server.connections) == 1
            assert len(server.connections[0].requests) == 2
            drv.batch_execute_sync("SELECT 1")
            assert len(server.connections) == 2
        finally:
            drv.close_sync()


# ---- types without a decoder ------------------------------------------------------

# (a type the driver has no decoder for, a value of it)
NO_DECODER = [("point", "(1,2)"), ("money", "1"), ("circle", "<(1,2),3>")]


@pytest.mark.parametrize(("type_name", "value"), NO_DECODER)
def test_a_type_without_a_decoder_raises_only_for_a_value(drv, type_name, value):
    # NULL needs no decoder: it is None whatever the column's type.
    assert drv.query_sync(f"SELECT NULL::{type_name}, 1", [])[0] == [(None, 1)]
    assert drv.query_sync(f"SELECT x FROM (VALUES (NULL::{type_name})) AS v (x) WHERE false", [])[0] == []
    with pytest.raises(RuntimeError, match=r"^\[22P02\] error decoding column .*no decoder for Postgres type"):
        drv.query_sync(f"SELECT v FROM (VALUES (NULL::{type_name}), ('{value}'::{type_name})) AS t (v)", [])


# ---- the rerun of a stale statement -----------------------------------------------


def test_a_stale_statement_run_again_converts_its_parameters_again(cluster, drv):
    # The server reads the Bind's values (a domain's CHECK among them) before
    # it finds the plan stale, so the run that the driver makes once more
    # reads them a second time: a CHECK that calls nextval moves the sequence
    # twice in that one call.
    name = f"claims_{uuid.uuid4().hex[:12]}"
    drv.batch_execute_sync(
        f"CREATE SEQUENCE {name}_seq; CREATE DOMAIN {name}_d AS int CHECK (nextval('{name}_seq') > 0); "
        f"CREATE TABLE {name} (n int)"
    )
    cached = connect(cluster, pool_size=1, prepare_threshold=1)
    try:
        sql = f"SELECT * FROM {name} WHERE n = $1::{name}_d"
        for _ in range(2):
            assert cached.query_sync(sql, [1])[0] == []
        moves = lambda: drv.query_sync(f"SELECT last_value FROM {name}_seq", [])[0][0][0]  # noqa: E731
        assert moves() == 2  # once per call while the cached plan holds
        drv.batch_execute_sync(f"ALTER TABLE {name} ADD COLUMN m int")  # the cached plan is stale now
        rows, description = cached.query_sync(sql, [1])
        assert rows == [] and [column[0] for column in description] == ["n", "m"]
        assert moves() == 4  # the refused Bind read the value, and the second run read it again
        assert cached.query_sync(sql, [1])[0] == []
        assert moves() == 5
    finally:
        cached.close_sync()
        drv.batch_execute_sync(f"DROP TABLE {name}; DROP DOMAIN {name}_d; DROP SEQUENCE {name}_seq")


# ---- Ctrl-C and a COPY write ------------------------------------------------------

# The reference's recovery: after a KeyboardInterrupt from write_sync, an
# empty write tells "nothing of the chunk was sent, the COPY is open" (send
# it again) from "the COPY was given up" (RuntimeError; nothing stored). The
# table's trigger sleeps at its first row, so that a write of far more than
# the socket buffers and the COPY's channel hold waits for the connection;
# the Ctrl-C during the write comes once the backend sleeps there.
COPY_WRITE_CTRL_C = BARE + r"""
TABLE = "claims_write_%d" % os.getpid()
drv = zd.PgDriver.connect(HOST, PORT, DB, USER, "", pool_size=2, pool_min_size=0, sslmode="disable")
drv.batch_execute_sync(
    f"CREATE TABLE {TABLE} (k int, pad text); "
    f"CREATE FUNCTION {TABLE}_slow() RETURNS trigger LANGUAGE plpgsql AS "
    "$$ BEGIN IF NEW.k = 1 THEN PERFORM pg_sleep(3); END IF; RETURN NEW; END $$; "
    f"CREATE TRIGGER slow BEFORE INSERT ON {TABLE} FOR EACH ROW EXECUTE FUNCTION {TABLE}_slow()")
CHUNK = b"".join(b"%d\t%s\n" % (k, b"x" * 1000) for k in range(1, 16_001))
copy = drv.copy_in_sync(f"COPY {TABLE} FROM STDIN")
write = functools.partial(copy.write_sync, CHUNK)

def sleeps_at_the_first_row():
    return drv.query_sync(
        "SELECT count(*) FROM pg_stat_activity WHERE query LIKE $1 AND wait_event = 'PgSleep'",
        [f"COPY {TABLE} %"])[0][0][0] > 0

def outcome(call):
    try:
        return repr(call())
    except Exception as error:
        return f"{type(error).__name__}: {error}"
"""

GIVEN_UP = (
    "RuntimeError: COPY already finished: a call on it was interrupted or cancelled, which gave it up: "
    "the server stored none of its rows"
)

# (how the Ctrl-C comes, what the empty write then does, what the finish
# after sending the chunk again (when the COPY is open) or at once returns).
COPY_WRITE_INTERRUPTS = {
    "pending as the write starts": ("list(map(operator.call, [_thread.interrupt_main, write]))", "None", "16000"),
    "while the write waits": ("sigint_once_when(sleeps_at_the_first_row); copy.write_sync(CHUNK)", GIVEN_UP, GIVEN_UP),
}


@pytest.mark.parametrize("case", list(COPY_WRITE_INTERRUPTS))
def test_a_ctrl_c_from_a_copy_write_leaves_the_chunk_unsent_or_the_copy_given_up(cluster, case):
    interrupt, empty_write, finished = COPY_WRITE_INTERRUPTS[case]
    out = run_child(
        cluster,
        f"""
        try:
            {interrupt}
            print("not interrupted")
        except KeyboardInterrupt:
            sys.setprofile(None)
            print("interrupted")
        print(outcome(lambda: copy.write_sync(b"")))
        if outcome(lambda: copy.write_sync(b"")) == "None":
            copy.write_sync(CHUNK)
        print(outcome(copy.finish_sync))
        print(drv.query_sync(f"SELECT count(*) FROM {{TABLE}}", [])[0][0][0])
        """,
        prelude=COPY_WRITE_CTRL_C,
    )
    stored = finished if finished.isdigit() else "0"
    assert out.splitlines() == ["interrupted", empty_write, finished, stored]
