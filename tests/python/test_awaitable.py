"""The awaitable road: PgAwaitable as an asyncio future, the awaitable PgDriver
methods, query batches and statement cancellation, against the real server."""

from __future__ import annotations

import asyncio
import contextvars
import gc
import subprocess
import sys
import textwrap
import threading
import uuid
import weakref

import pytest

import django
from django.conf import settings

if not settings.configured:
    settings.configure(INSTALLED_APPS=["django.contrib.contenttypes"])
django.setup()

from django.db import models  # noqa: E402

from django_zun import _zun_driver as zd  # noqa: E402

from test_driver import connect, driver_script, run_python  # noqa: E402


class Author(models.Model):
    name = models.TextField()

    class Meta:
        app_label = "zun_awaitable_tests"


@pytest.fixture(scope="module")
def driver(cluster):
    drv = connect(cluster, pool_size=5)
    yield drv
    drv.close_sync()


@pytest.fixture
def table(driver):
    name = "a_" + uuid.uuid4().hex[:12]
    driver.batch_execute_sync(f"CREATE TABLE {name} (id int PRIMARY KEY, note text)")
    yield name
    driver.batch_execute_sync(f"DROP TABLE IF EXISTS {name}")


async def eventually(condition, what):
    """Polls a server-side condition that another session brings about."""
    for _ in range(1000):
        if condition():
            return
        await asyncio.sleep(0.01)
    raise AssertionError(f"never happened: {what}")


def running_statements(driver, marker):
    """Statements of other sessions whose text holds `marker` and that sleep
    in pg_sleep now (past their parse and bind)."""
    rows, _ = driver.query_sync(
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND wait_event = 'PgSleep'"
        " AND query LIKE $1 AND pid <> pg_backend_pid()",
        [f"%{marker}%"],
    )
    return rows[0][0]


class AdvisoryGate:
    """A session of another driver that holds an advisory lock, so that a
    statement waiting for the lock keeps its pooled connection busy until the
    test lets go."""

    def __init__(self, cluster):
        self.key = uuid.uuid4().int & 0x7FFFFFFF
        self.holder = connect(cluster, pool_size=1)
        self.holder.query_sync("SELECT pg_advisory_lock($1)", [self.key])

    def waiters(self):
        rows, _ = self.holder.query_sync(
            "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objid = $1::bigint",
            [self.key],
        )
        return rows[0][0]

    def wait_for_waiter(self):
        """Returns once a session waits for the lock."""
        event = threading.Event()
        for _ in range(1000):
            if self.waiters() == 1:
                return
            event.wait(0.01)
        raise AssertionError("nobody came to wait for the lock")

    def release(self):
        self.holder.query_sync("SELECT pg_advisory_unlock($1)", [self.key])
        self.holder.close_sync()


# ---- results of the methods -------------------------------------------------------


@pytest.mark.asyncio
async def test_query_execute_and_fetches(driver, table):
    assert await driver.query("SELECT 1", []) == ([(1,)], [("?column?", 23, -1)])
    assert await driver.execute(f"INSERT INTO {table} VALUES ($1, $2), ($3, $4)", [1, "a", 2, "b"]) == 2
    dicts = await driver.fetch_dicts(f"SELECT id, note FROM {table} ORDER BY id", [], ["x", "y"])
    assert dicts == [{"x": 1, "y": "a"}, {"x": 2, "y": "b"}]
    authors = await driver.fetch_models(f"SELECT id, note FROM {table} ORDER BY id", [], ["id", "name"],
                                        Author, "other")
    assert [(a.id, a.name, a._state.db, a._state.adding) for a in authors] == [(1, "a", "other", False),
                                                                               (2, "b", "other", False)]
    version = await driver.server_version()
    assert version == int(driver.query_sync("SHOW server_version_num", [])[0][0][0])


@pytest.mark.asyncio
@pytest.mark.parametrize("prepared", [True, False])
async def test_query_many_shape_and_one_connection(cluster, prepared):
    drv = connect(cluster, pool_size=3, prepared_statements=prepared)
    try:
        rows, description = await drv.query_many(
            [("SELECT pg_backend_pid()", []), ("SELECT $1::int, $2::text", [7, "x"]),
             ("SELECT pg_backend_pid() WHERE false", []), ("SELECT pg_backend_pid()", [])]
        )
        assert description == [("result", 0, -1)]
        assert [len(item) for item in rows] == [1, 1, 1, 1]
        assert rows[1] == ([[7, "x"]],)
        assert rows[2] == ([],)
        assert rows[0] == rows[3]  # one connection for the whole batch
        assert await drv.query_many([]) == ([], [("result", 0, -1)])
    finally:
        drv.close_sync()


@pytest.mark.asyncio
async def test_query_many_failing_item(cluster, table):
    # One connection: the batch's failure is reported without waiting for
    # the queries queued after the failing one, and the check below must
    # queue behind them rather than overtake them on another connection.
    drv = connect(cluster, pool_size=1)
    try:
        with pytest.raises(ValueError, match=r"^\[23505\] duplicate key"):
            await drv.query_many([
                (f"INSERT INTO {table} VALUES (1, 'first') RETURNING id", []),
                (f"INSERT INTO {table} VALUES (1, 'again') RETURNING id", []),
                (f"INSERT INTO {table} VALUES (2, 'after') RETURNING id", []),
            ])
        # Each query ran in its own implicit transaction: the one before the
        # failure stays, and the one queued after it still ran.
        rows, _ = await drv.query(f"SELECT id, note FROM {table} ORDER BY id", [])
        assert rows == [(1, "first"), (2, "after")]
    finally:
        drv.close_sync()


@pytest.mark.asyncio
@pytest.mark.parametrize("prepared", [True, False])
@pytest.mark.parametrize("tail", [["BEGIN"], ["BEGIN", "SELECT 1/0"]], ids=["open-block", "failed-block"])
async def test_query_many_failure_keeps_the_connection_until_its_queries_end(cluster, driver, table, prepared,
                                                                            tail):
    # The batch fails at its first query, while the queries queued behind a
    # slow one are still to run and leave a block open (or failed). The
    # failure is the caller's at once, long before the slow query ends; but
    # the connection must not serve the next caller until the last query has
    # run and the pool has seen the block it left, or the caller's INSERT
    # would be reported done and then lost (or refused in a failed block).
    drv = connect(cluster, pool_size=1, prepared_statements=prepared)
    try:
        # The limit leaves a loaded machine time to connect, and still ends
        # well before the slow query does.
        batch = [("SELECT 1/0", []), ("SELECT pg_sleep(5)", [])] + [(sql, []) for sql in tail]
        with pytest.raises(RuntimeError, match=r"^\[22012\] division by zero"):
            await asyncio.wait_for(drv.query_many(batch), 3.5)
        assert await drv.execute(f"INSERT INTO {table} VALUES (1, 'kept')", []) == 1
        # Seen from another connection while drv still holds its own.
        rows, _ = await driver.query(f"SELECT id, note FROM {table}", [])
        assert rows == [(1, "kept")]
    finally:
        drv.close_sync()


@pytest.mark.asyncio
async def test_query_many_enum_batch_without_prepared_statements(cluster):
    drv = connect(cluster, pool_size=1, prepared_statements=False)
    suffix = uuid.uuid4().hex[:12]
    drv.batch_execute_sync(
        f"CREATE TYPE mood_{suffix} AS ENUM ('sad', 'ok', 'happy');"
        f"CREATE TABLE moods_{suffix} AS SELECT (ARRAY['sad','ok','happy'])[1 + i % 3]::mood_{suffix} AS m "
        f"FROM generate_series(1, 20000) AS i"
    )
    try:
        # The enum's type is looked up in the catalog while the rows of the
        # queries behind it are still unread.
        async with asyncio.timeout(60):
            rows, _ = await drv.query_many([(f"SELECT m FROM moods_{suffix}", []), ("SELECT 1", []),
                                            (f"SELECT m FROM moods_{suffix} LIMIT 2", [])])
        assert len(rows[0][0]) == 20000 and rows[0][0][:2] == [["ok"], ["happy"]]
        assert rows[1] == ([[1]],)
    finally:
        drv.batch_execute_sync(f"DROP TABLE moods_{suffix}; DROP TYPE mood_{suffix}")
        drv.close_sync()


@pytest.mark.parametrize(
    "queries, exc_class, message",
    [
        ([["SELECT 1", []]], TypeError, "'list' object is not an instance of 'tuple'"),
        ([("SELECT 1",)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
        ([("SELECT 1", [], 3)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ([(1, [])], TypeError, "'int' object is not an instance of 'str'"),
        ([("SELECT 1", "ab")], TypeError, None),
        ("SELECT 1", TypeError, None),
    ],
)
def test_query_many_refuses(driver, queries, exc_class, message):
    with pytest.raises(exc_class) as raised:
        driver.query_many(queries)
    if message is not None:
        assert str(raised.value) == message
    assert raised.value.__notes__ == ["while processing 'queries'"]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "sql, exc_class, text",
    [
        ("SELECT 1/0", RuntimeError, "[22012] division by zero"),
        ("SELEC 1", RuntimeError, '[42601] syntax error at or near "SELEC"'),
        ("SELECT 'x'::int", RuntimeError, '[22P02] invalid input syntax for type integer: "x"'),
    ],
)
async def test_errors_raise_at_await_with_their_text(driver, sql, exc_class, text):
    awaitable = driver.query(sql, [])
    with pytest.raises(exc_class) as raised:
        await awaitable
    assert str(raised.value) == text
    # The stored exception is the one result() and exception() give.
    assert awaitable.exception() is raised.value
    with pytest.raises(exc_class):
        awaitable.result()


@pytest.mark.asyncio
async def test_pool_error_raises_at_await(cluster):
    drv = connect(cluster, pool_size=0, pool_wait_timeout=0.05)
    with pytest.raises(ConnectionError) as raised:
        await drv.query("SELECT 1", [])
    assert str(raised.value) == "pool error: Timeout occurred while waiting for a slot to become available"
    drv.close_sync()


@pytest.mark.asyncio
@pytest.mark.parametrize("method", ["query", "execute", "query_many", "fetch_dicts", "fetch_models"])
async def test_refused_parameter_raises_at_the_call(method):
    # Reaching this pool would raise ConnectionError.
    drv = zd.PgDriver.connect("127.0.0.1", 1, "db", "u", "p", pool_size=0, pool_wait_timeout=60.0)
    params = [1, [True, 1]]
    args = {"query": ("SELECT $1, $2", params), "execute": ("SELECT $1, $2", params),
            "query_many": ([("SELECT 1", []), ("SELECT $1, $2", params)],),
            "fetch_dicts": ("SELECT $1, $2", params, ["a", "b"]),
            "fetch_models": ("SELECT $1, $2", params, ["a", "b"], Author, "default")}[method]
    with pytest.raises(TypeError) as raised:
        getattr(drv, method)(*args)
    assert str(raised.value) == "'int' object is not an instance of 'bool'"


# ---- the future protocol ------------------------------------------------------------


async def value_of(awaitable):
    return await awaitable


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "combinator",
    ["await", "gather", "wait_for", "timeout", "shield", "wait", "as_completed", "ensure_future"],
)
async def test_asyncio_combinators(driver, combinator):
    make = lambda n: driver.query("SELECT $1::int", [n])  # noqa: E731
    if combinator == "await":
        results = [await make(1)]
    elif combinator == "gather":
        results = await asyncio.gather(make(1), make(2), value_of(make(3)))
    elif combinator == "wait_for":
        results = [await asyncio.wait_for(make(1), 30)]
    elif combinator == "timeout":
        async with asyncio.timeout(30):
            results = [await make(1)]
    elif combinator == "shield":
        results = [await asyncio.shield(make(1))]
    elif combinator == "wait":
        done, pending = await asyncio.wait([make(1), make(2)])
        assert not pending
        results = sorted((f.result() for f in done), key=lambda r: r[0])
    elif combinator == "as_completed":
        results = sorted([await f for f in asyncio.as_completed([make(1), make(2)])], key=lambda r: r[0])
    else:
        results = [await asyncio.ensure_future(make(1))]
    assert [rows for rows, _ in results] == [[(n,)] for n in range(1, len(results) + 1)]


@pytest.mark.asyncio
@pytest.mark.parametrize("combinator", ["wait_for", "timeout", "wait", "as_completed", "gather"])
async def test_combinators_give_up_on_a_running_statement(driver, combinator):
    marker = uuid.uuid4().hex
    slow = driver.query(f"SELECT pg_sleep(30) /* {marker} */", [])
    await eventually(lambda: running_statements(driver, marker) == 1, "statement started")
    if combinator == "wait_for":
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(slow, 0.01)
    elif combinator == "timeout":
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(0.01):
                await slow
    elif combinator == "wait":
        done, pending = await asyncio.wait([slow], timeout=0.01)
        assert pending == {slow} and not done
        slow.cancel()
    elif combinator == "as_completed":
        with pytest.raises(TimeoutError):
            for f in asyncio.as_completed([slow], timeout=0.01):
                await f
        slow.cancel()
    else:
        gathered = asyncio.gather(slow, driver.query("SELECT 1", []))
        slow.cancel()
        with pytest.raises(asyncio.CancelledError):
            await gathered
    assert slow.cancelled()
    # The statement was stopped on the server, not left running.
    await eventually(lambda: running_statements(driver, marker) == 0, "statement stopped")


@pytest.mark.asyncio
async def test_done_callbacks_with_context(driver):
    seen = []
    var = contextvars.ContextVar("var", default="outer")
    context = contextvars.copy_context()
    context.run(var.set, "inner")
    awaitable = driver.query("SELECT 1", [])
    done = asyncio.get_running_loop().create_future()
    awaitable.add_done_callback(lambda f: seen.append(("plain", f.done())))
    awaitable.add_done_callback(lambda f: (seen.append(("ctx", var.get())), done.set_result(None)),
                                context=context)
    await done
    assert seen == [("plain", True), ("ctx", "inner")]
    # Two registrations: the value stays for result() after the await.
    assert (await awaitable)[0] == [(1,)]
    assert awaitable.result()[0] == [(1,)]
    # A callback added once done goes through the loop's call_soon.
    late = asyncio.get_running_loop().create_future()
    awaitable.add_done_callback(late.set_result)
    assert await late is awaitable


@pytest.mark.asyncio
async def test_plain_await_moves_the_value_out(driver):
    awaitable = driver.query("SELECT 1", [])
    assert not awaitable.done()
    with pytest.raises(asyncio.InvalidStateError, match="^Result is not set.$"):
        awaitable.result()
    with pytest.raises(asyncio.InvalidStateError, match="^Exception is not set.$"):
        awaitable.exception()
    await awaitable
    assert awaitable.done() and not awaitable.cancelled() and awaitable.exception() is None
    with pytest.raises(asyncio.InvalidStateError, match="^Result was already retrieved by awaiting this future.$"):
        awaitable.result()
    with pytest.raises(RuntimeError, match="^awaitable already consumed$"):
        await awaitable


@pytest.mark.asyncio
async def test_remove_done_callback_and_cancel_helpers(driver):
    awaitable = driver.query("SELECT 1", [])
    calls = []
    awaitable.add_done_callback(calls.append)
    awaitable.add_done_callback(calls.append)
    assert awaitable.remove_done_callback(calls.append) == 2
    assert awaitable.remove_done_callback(calls.append) == 0
    assert awaitable._cancel_message is None
    assert isinstance(awaitable._make_cancelled_error(), asyncio.CancelledError)
    assert awaitable.cancel("why") is True
    assert awaitable.cancel() is False
    assert awaitable.cancelled() and awaitable.done()
    with pytest.raises(asyncio.CancelledError) as raised:
        awaitable.result()
    assert raised.value.args == ()
    await asyncio.sleep(0)
    assert calls == []


@pytest.mark.asyncio
async def test_a_failed_awaitable_kept_in_a_local_is_collected(driver):
    # The stored exception's traceback holds the awaiting frame, whose local
    # holds the awaitable: a cycle only the collector can free.
    class Marker:
        pass

    async def fail_with_a_local():
        marker = Marker()
        awaitable = driver.query("SELECT 1/0", [])
        with pytest.raises(RuntimeError, match=r"^\[22012\]"):
            await awaitable
        assert marker is not None and awaitable.done()
        return weakref.ref(marker)

    marker = await fail_with_a_local()
    # The runtime's wake-up holds the awaitable until the loop drains it: the
    # drain that resumed this task lets go once the task yields. But when the
    # answer was in before the first step (the statement may be sent from
    # this thread and the server answer at once), that step took it, and the
    # wake-up, posted a moment later, waits for a drain the loop runs after
    # this task's next step, or later still when the machine is loaded and
    # the post itself comes late. So the loop is given turns until it is let
    # go; held for good, the marker outlives them all.
    for _ in range(1000):
        await asyncio.sleep(0.01)
        gc.collect()
        if marker() is None:
            break
    assert marker() is None


@pytest.mark.asyncio
async def test_remove_done_callback_whose_comparison_raises_keeps_every_callback(driver):
    class Unequal:
        def __eq__(self, other):
            raise LookupError("cannot compare")

        __hash__ = object.__hash__

        def __call__(self, future):
            calls.append("unequal")

    calls = []
    awaitable = driver.query("SELECT 1", [])
    awaitable.add_done_callback(lambda f: calls.append("first"))
    awaitable.add_done_callback(Unequal())
    with pytest.raises(LookupError, match="^cannot compare$"):
        awaitable.remove_done_callback(print)
    assert (await awaitable)[0] == [(1,)]
    await asyncio.sleep(0)
    assert calls == ["first", "unequal"]


@pytest.mark.asyncio
async def test_failing_done_callback_goes_to_the_loop_handler(driver):
    loop = asyncio.get_running_loop()
    contexts = []
    loop.set_exception_handler(lambda _loop, context: contexts.append(context))
    try:
        awaitable = driver.query("SELECT 1", [])
        after = loop.create_future()
        awaitable.add_done_callback(lambda f: 1 / 0)
        awaitable.add_done_callback(lambda f: after.set_result(True))
        assert await after
    finally:
        loop.set_exception_handler(None)
    assert len(contexts) == 1 and set(contexts[0]) == {"message", "exception", "future"}
    assert isinstance(contexts[0]["exception"], ZeroDivisionError)
    assert contexts[0]["future"] is awaitable


@pytest.mark.asyncio
async def test_future_blocking_flag_and_loop(driver):
    awaitable = driver.query("SELECT 1", [])
    assert awaitable._asyncio_future_blocking is True
    assert awaitable._loop is asyncio.get_running_loop() is awaitable.get_loop()
    with pytest.raises(TypeError) as raised:
        awaitable._asyncio_future_blocking = 1
    assert raised.value.__notes__ == ["while processing '_asyncio_future_blocking'"]
    awaitable._asyncio_future_blocking = False
    assert awaitable._asyncio_future_blocking is False
    with pytest.raises(AttributeError, match="property has no deleter"):
        del awaitable._asyncio_future_blocking
    await awaitable


# ---- receiver mode and loops ----------------------------------------------------------


def test_slot_mode_methods_need_a_running_loop(driver):
    for call in (lambda: driver.query("SELECT 1", []), lambda: driver.execute("SELECT 1", []),
                 lambda: driver.query_many([]), lambda: driver.fetch_dicts("SELECT 1", [], ["a"]),
                 lambda: driver.fetch_models("SELECT 1", [], ["a"], Author, "default")):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()


def test_receiver_mode_without_a_running_loop(driver):
    awaitable = driver.server_version()
    assert awaitable._loop is None and awaitable._asyncio_future_blocking is False
    with pytest.raises(RuntimeError, match="no running event loop"):
        awaitable.get_loop()
    # Awaited later inside a loop, it arms its watcher there, or completes at
    # once if its task is already done.
    assert asyncio.run(value_of(awaitable)) >= 90000



def test_receiver_mode_stepped_outside_a_loop_loses_its_outcome(cluster):
    gate = AdvisoryGate(cluster)
    drv = connect(cluster, pool_size=1)
    # The only connection waits for the gate, so the version task waits for it.
    busy = threading.Thread(target=drv.query_sync, args=("SELECT pg_advisory_lock($1), pg_advisory_unlock($1)",
                                                         [gate.key]))
    busy.start()
    try:
        gate.wait_for_waiter()
        lost = drv.server_version()
        step = lost.__await__()
        with pytest.raises(RuntimeError, match="no running event loop"):
            next(step)
        with pytest.raises(RuntimeError, match="^awaitable already consumed$"):
            next(step)
    finally:
        gate.release()
        busy.join()
        drv.close_sync()


@pytest.mark.asyncio
async def test_receiver_mode_in_gather_and_cancel(driver):
    first, second = driver.server_version(), driver.server_version()
    assert first._loop is None
    assert await asyncio.gather(first, second) == [first.result(), second.result()]
    assert first.get_loop() is asyncio.get_running_loop()
    cancelled = driver.server_version()
    assert cancelled.cancel() is True
    with pytest.raises(asyncio.CancelledError):
        await cancelled


@pytest.mark.asyncio
async def test_thousand_awaits_on_a_pool_of_five(cluster):
    drv = connect(cluster, pool_size=5)
    try:
        results = await asyncio.gather(*(drv.query("SELECT $1::int, pg_backend_pid()", [i]) for i in range(1000)))
        assert [rows[0][0] for rows, _ in results] == list(range(1000))
        assert 1 <= len({rows[0][1] for rows, _ in results}) <= 5
    finally:
        drv.close_sync()


def test_two_loops_and_a_blocking_thread_on_one_driver(cluster):
    drv = connect(cluster, pool_size=3)
    failures = []

    def loop_thread(base):
        async def main():
            results = await asyncio.gather(*(drv.query("SELECT $1::int", [base + i]) for i in range(200)))
            assert [rows[0][0] for rows, _ in results] == [base + i for i in range(200)]
            assert await drv.server_version() > 0

        try:
            asyncio.run(main())
        except BaseException as exc:  # noqa: BLE001
            failures.append(exc)

    def blocking_thread():
        try:
            for i in range(200):
                assert drv.query_sync("SELECT $1::int", [i])[0] == [(i,)]
        except BaseException as exc:  # noqa: BLE001
            failures.append(exc)

    threads = [threading.Thread(target=loop_thread, args=(0,)), threading.Thread(target=loop_thread, args=(1000,)),
               threading.Thread(target=blocking_thread)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    drv.close_sync()
    assert failures == []


@pytest.mark.asyncio
async def test_saturated_pool_never_blocks_the_loop(cluster):
    gate = AdvisoryGate(cluster)
    drv = connect(cluster, pool_size=1)
    try:
        holder = drv.query("SELECT pg_advisory_lock($1), pg_advisory_unlock($1)", [gate.key])
        await eventually(lambda: gate.waiters() == 1, "the holder waits for the lock")
        queued = [drv.query("SELECT $1::int", [i]) for i in range(3)]
        # The calls returned at once and the loop still runs while every one
        # of them waits for the only connection.
        ticks = 0
        for _ in range(20):
            await asyncio.sleep(0)
            ticks += 1
        assert ticks == 20 and not any(q.done() for q in queued) and not holder.done()
        gate.release()
        await holder
        assert [(await q)[0] for q in queued] == [[(0,)], [(1,)], [(2,)]]
    finally:
        drv.close_sync()


# ---- cancellation -----------------------------------------------------------------------


@pytest.mark.asyncio
async def test_cancel_while_running_stops_the_statement_on_the_server(cluster, driver, table):
    drv = connect(cluster, pool_size=1)
    suffix = uuid.uuid4().hex[:12]
    driver.batch_execute_sync(
        f"CREATE FUNCTION sleep_{suffix}() RETURNS void AS $$ BEGIN PERFORM pg_sleep(30); "
        f"EXCEPTION WHEN query_canceled THEN INSERT INTO {table} VALUES (1, SQLSTATE); END $$ LANGUAGE plpgsql"
    )
    try:
        backend = drv.query_sync("SELECT pg_backend_pid()", [])[0][0][0]
        task = asyncio.ensure_future(drv.execute(f"SELECT sleep_{suffix}()", []))
        await eventually(lambda: running_statements(driver, f"sleep_{suffix}") == 1, "statement started")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        try:
            await eventually(lambda: driver.query_sync(f"SELECT note FROM {table}", [])[0] == [("57014",)],
                             "the server cancelled the statement")
        except AssertionError as missed:
            # Still sleeping: no cancel request reached the backend; idle or
            # gone: one did, and the handler's row was lost.
            state = driver.query_sync("SELECT state, wait_event FROM pg_stat_activity WHERE pid = $1", [backend])[0]
            raise AssertionError(f"{missed}; the statement's backend now: {state or 'gone'}") from None
        # A connection a cancel was sent for never serves anyone else.
        assert drv.query_sync("SELECT pg_backend_pid()", [])[0][0][0] != backend
    finally:
        drv.close_sync()
        driver.batch_execute_sync(f"DROP FUNCTION sleep_{suffix}()")


@pytest.mark.asyncio
async def test_cancel_before_the_statement_starts(cluster, table):
    gate = AdvisoryGate(cluster)
    drv = connect(cluster, pool_size=1)
    try:
        holder = drv.query("SELECT pg_advisory_lock($1), pg_advisory_unlock($1)", [gate.key])
        await eventually(lambda: gate.waiters() == 1, "the holder waits for the lock")
        waiting = drv.execute(f"INSERT INTO {table} VALUES (1, 'never')", [])
        assert waiting.cancel() is True
        with pytest.raises(asyncio.CancelledError):
            await waiting
        gate.release()
        await holder
        assert await drv.query(f"SELECT count(*) FROM {table}", []) == ([(0,)], [("count", 20, -1)])
    finally:
        drv.close_sync()


@pytest.mark.asyncio
@pytest.mark.parametrize("method", ["query", "query_many", "server_version"])
async def test_cancel_after_the_outcome_sends_nothing(cluster, method):
    drv = connect(cluster, pool_size=1)
    try:
        backend = drv.query_sync("SELECT pg_backend_pid()", [])[0][0][0]
        call = {"query": lambda: drv.query("SELECT 1", []), "query_many": lambda: drv.query_many([("SELECT 1", [])]),
                "server_version": drv.server_version}[method]
        awaitable = call()
        await awaitable
        assert awaitable.cancel() is False
        # No cancel request went out: the connection was kept and is reused.
        assert drv.query_sync("SELECT pg_backend_pid()", [])[0][0][0] == backend
    finally:
        drv.close_sync()


@pytest.mark.asyncio
async def test_late_cancels_never_fail_the_next_user(cluster):
    drv = connect(cluster, pool_size=1)
    try:
        for round_no in range(60):
            awaitable = drv.query("SELECT $1::int", [round_no])
            for _ in range(round_no % 6):
                await asyncio.sleep(0)
            awaitable.cancel()
            # Whatever point the cancel hit, the next statement on the pool
            # runs normally.
            assert (await drv.query("SELECT $1::int", [round_no]))[0] == [(round_no,)]
    finally:
        drv.close_sync()


def test_fork_child_refuses_inherited_driver_and_runs_its_own(cluster):
    run_python(driver_script(
        cluster,
        2,
        """
        import asyncio, os

        drv = make()
        async def use(d):
            assert (await d.query("SELECT 1", []))[0] == [(1,)]
            assert await d.server_version() > 0

        loop = asyncio.new_event_loop()
        loop.run_until_complete(use(drv))
        child = os.fork()
        if child == 0:
            code = 0
            async def child_main():
                calls = [lambda: drv.query("SELECT 1", []), lambda: drv.execute("SELECT 1", []),
                         lambda: drv.query_many([]), lambda: drv.fetch_dicts("SELECT 1", [], ["a"]),
                         lambda: drv.fetch_models("SELECT 1", [], ["a"], object, "d"),
                         lambda: drv.server_version()]
                for call in calls:
                    try:
                        call()
                        return 10
                    except ConnectionError as error:
                        if "inherited across fork" not in str(error):
                            return 11
                fresh = make()
                await use(fresh)
                fresh.close_sync()
                return 0
            code = asyncio.run(child_main())
            os._exit(code)
        _, status = os.waitpid(child, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        loop.run_until_complete(use(drv))
        loop.close()
        drv.close_sync()
        """,
    ))


def test_a_fork_child_running_the_parents_loop_leaves_the_parent_its_wake_ups(cluster):
    # The child's copy of the loop watches what the parent's does (the
    # selector and the driver's eventfd are shared across the fork): the
    # signal for the parent's outcome reaches the child's callbacks too, and
    # must be left for the parent.
    run_python(driver_script(
        cluster,
        1,
        """
        import asyncio, os

        drv = make()
        loop = asyncio.new_event_loop()

        async def query():
            return await drv.query("SELECT 7 FROM pg_sleep(0.3)", [])

        # The task waits for the statement; past the loop's polling for it,
        # only the signal wakes the loop now.
        task = loop.create_task(query())
        loop.run_until_complete(asyncio.sleep(0.05))
        child = os.fork()
        if child == 0:
            code = 0
            try:
                loop.run_until_complete(asyncio.sleep(1))
            except BaseException:
                code = 10
            os._exit(code)
        _, status = os.waitpid(child, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        assert loop.run_until_complete(asyncio.wait_for(task, 10))[0] == [(7,)]
        loop.close()
        drv.close_sync()
        """,
    ))


def test_fork_child_cannot_cancel_or_await_the_parents_pending_awaitables(cluster):
    # Two statements wait for a lock the test holds when the process forks.
    # The child's copies of their awaitables belong to the parent's
    # operations: cancelling one must not stop the parent's statement, and
    # stepping one must fail rather than wait for ever.
    run_python(driver_script(
        cluster,
        2,
        """
        import asyncio, os, time, uuid

        # One connection for the holder: its lock and unlock must be one session.
        drv, holder = make(), make(1)
        key = uuid.uuid4().int & 0x7FFFFFFF
        holder.query_sync("SELECT pg_advisory_lock($1)", [key])
        waiting = "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objid = $1::bigint"

        async def main():
            first = drv.query("SELECT 7 FROM pg_advisory_xact_lock($1::bigint)", [key])
            second = drv.query("SELECT 8 FROM pg_advisory_xact_lock($1::bigint)", [key])
            while holder.query_sync(waiting, [key])[0][0][0] != 2:
                await asyncio.sleep(0.01)
            child = os.fork()
            if child == 0:
                code = 0
                try:
                    if first.cancel() is not True or not first.cancelled():
                        code = 10
                    try:
                        next(second.__await__())
                        code = 11
                    except ConnectionError as error:
                        if "inherited across fork" not in str(error):
                            code = 12
                    # Time for a CancelRequest wrongly sent to reach the server.
                    time.sleep(0.3)
                except BaseException:
                    code = 13
                os._exit(code)
            _, status = os.waitpid(child, 0)
            assert os.waitstatus_to_exitcode(status) == 0, status
            holder.query_sync("SELECT pg_advisory_unlock($1)", [key])
            assert (await first)[0] == [(7,)]
            assert (await second)[0] == [(8,)]

        asyncio.run(main())
        drv.close_sync()
        holder.close_sync()
        """,
    ))


def test_a_thread_ended_by_the_exiting_interpreter_inside_a_done_callback_releases_nothing(cluster):
    # A done callback runs inside the driver's wake-up of the loop. One that
    # waits with the interpreter lock released while the interpreter exits is
    # ended by it, by an unwinding through the driver's frames; that thread no
    # longer holds the lock, so the references those frames drop (here the
    # callback's last one) must be left alone, not released there while the
    # main thread finalises. The callback is a method written in C, so that no
    # Python frame holds on to its object.
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(f"""
        import atexit, queue, weakref
        gate = []
        # Registered first, so it runs last: the callback's wait ends just as
        # the interpreter goes on to end the other threads.
        atexit.register(lambda: gate[0]().put(1))
        import asyncio, os, sys, threading
        from django_zun import _zun_driver as zd

        drv = zd.PgDriver.connect({cluster.host!r}, {cluster.port}, {cluster.dbname!r},
                                  {cluster.user_trust!r}, "", pool_size=1, sslmode="disable")
        waiting = threading.Event()
        loop_thread = []

        class Gate(queue.SimpleQueue):
            def __del__(self):
                if threading.get_ident() in loop_thread and sys.is_finalizing():
                    os.write(2, b"released on the thread the interpreter ended\\n")

        def run_loop():
            loop_thread.append(threading.get_ident())

            async def main():
                awaitable = drv.query("SELECT 1", [])
                awaitable.add_done_callback(lambda _: waiting.set())
                blocker = Gate()
                gate.append(weakref.ref(blocker))
                # get(block=<the awaitable>, a true value): waits for the put.
                awaitable.add_done_callback(blocker.get)
                del blocker
                await awaitable

            asyncio.run(main())

        threading.Thread(target=run_loop, daemon=True).start()
        assert waiting.wait(30)
        # Garbage for the finalising collection, so that it is still at work
        # when the ended thread unwinds.
        junk = []
        for _ in range(300_000):
            cell = []
            cell.append(cell)
            junk.append(cell)
        del junk
        """)],
        capture_output=True, text=True, timeout=60, check=False,
    )
    assert (done.returncode, done.stderr) == (0, "")


def test_loop_closed_before_the_outcome_arrives(cluster):
    drv = connect(cluster, pool_size=1)
    try:
        loop = asyncio.new_event_loop()

        async def start():
            return drv.query("SELECT 41 + 1", [])

        awaitable = loop.run_until_complete(start())
        loop.close()
        # The one connection serves this only once the query above let go of it.
        assert drv.query_sync("SELECT 1", [])[0] == [(1,)]
        # Nobody woke it, and nothing failed; a step still finds the outcome.
        step = awaitable.__await__()
        for _ in range(1000):
            assert not awaitable.done()
            try:
                assert next(step) is awaitable
            except StopIteration as stop:
                assert stop.value == ([(42,)], [("?column?", 23, -1)])
                break
            threading.Event().wait(0.01)
        else:
            raise AssertionError("the outcome never reached the slot")
        assert awaitable.done()
    finally:
        drv.close_sync()


def test_a_closed_loop_is_not_kept_alive_by_outcomes_posted_after_its_close(cluster):
    import gc
    import weakref

    drv = connect(cluster, pool_size=1)
    try:
        loop = asyncio.new_event_loop()

        async def start():
            drv.query("SELECT 1", [])  # dropped at once; its outcome comes after the close

        loop.run_until_complete(start())
        loop.close()
        closed = weakref.ref(loop)
        del loop
        # The one connection serves this only once the query above let go of it.
        assert drv.query_sync("SELECT 1", [])[0] == [(1,)]

        async def another():
            return await drv.query("SELECT 2", [])

        # A new loop retires the closed one's waker, and with it what was
        # posted there after the close.
        assert asyncio.run(another())[0] == [(2,)]
        gc.collect()
        assert closed() is None
    finally:
        drv.close_sync()


@pytest.mark.asyncio
async def test_a_wake_up_that_finds_the_awaitable_busy_is_not_lost(driver):
    # Another thread is inside remove_done_callback, whose comparison runs
    # Python code and lets go of the interpreter lock, when the outcome
    # reaches the loop: the wake-up is tried again later, not dropped.
    inside, release = threading.Event(), threading.Event()

    class SlowEquality:
        def __call__(self, future):
            pass

        def __eq__(self, other):
            inside.set()
            release.wait(10)
            return False

        __hash__ = object.__hash__

    awaitable = driver.query("SELECT pg_sleep(0.2), 7", [])
    awaitable.add_done_callback(SlowEquality())

    async def consume():
        return await awaitable

    # The consumer waits on the awaitable before its outcome arrives: only a
    # wake-up resumes it.
    consumer = asyncio.ensure_future(consume())
    await asyncio.sleep(0)
    remover = threading.Thread(target=awaitable.remove_done_callback, args=(print,))
    remover.start()
    await asyncio.to_thread(inside.wait, 10)
    # Let the outcome arrive and the loop try to wake the awaitable meanwhile.
    await asyncio.sleep(0.5)
    release.set()
    remover.join(10)
    rows, _ = await asyncio.wait_for(consumer, 5)
    assert rows[0][1] == 7


@pytest.mark.parametrize("leaving", [SystemExit, KeyboardInterrupt])
def test_system_exit_from_a_woken_task_leaves_the_loop(cluster, leaving):
    # asyncio lets SystemExit and KeyboardInterrupt out of a task's step; a
    # step run from the driver's wake-up must let them out as well rather
    # than hand them to the loop's exception handler.
    drv = connect(cluster, pool_size=1)

    async def leaves():
        await drv.query("SELECT 1", [])
        raise leaving(3)

    async def main():
        asyncio.ensure_future(leaves())
        # Ended at once by what leaves() raises; the length only bounds a
        # slow connect.
        await asyncio.sleep(30)

    try:
        with pytest.raises(leaving):
            asyncio.run(main())
    finally:
        drv.close_sync()
