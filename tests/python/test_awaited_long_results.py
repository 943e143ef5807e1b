"""Awaited queries whose results come in many parts, against the real server:
a statement alone in flight on its loop has its rows made into tuples as
they arrive, while the loop keeps running its other work. The results, the
failures and the cancels must be those of a result made whole."""

from __future__ import annotations

import asyncio
import gc
import os
import resource
import socket
import time
import tracemalloc
import uuid

import pytest

from test_awaitable import eventually, running_statements
from test_driver import connect

ROWS = 30000

# Each shape: the statement (its one parameter the row count), and the rows
# it gives for a count, as Python builds them.
SHAPES = {
    "many columns": (
        "SELECT i, i::text || 'é', i::float8 / 4, i % 3 = 0, CASE WHEN i % 5 = 0 THEN NULL ELSE i END,"
        " repeat('x', i % 50) FROM generate_series(1, $1::int) i",
        lambda n: [
            (i, f"{i}é", i / 4, i % 3 == 0, None if i % 5 == 0 else i, "x" * (i % 50)) for i in range(1, n + 1)
        ],
    ),
    "one int column": ("SELECT i FROM generate_series(1, $1::int) i", lambda n: [(i,) for i in range(1, n + 1)]),
    "one text column": (
        "SELECT repeat('ab', i % 40) FROM generate_series(1, $1::int) i",
        lambda n: [("ab" * (i % 40),) for i in range(1, n + 1)],
    ),
}


@pytest.fixture(scope="module", params=[True, False], ids=["prepared", "one-shot"])
def driver(cluster, request):
    drv = connect(cluster, pool_size=3, prepared_statements=request.param)
    yield drv
    drv.close_sync()


@pytest.mark.asyncio
@pytest.mark.parametrize("together", [1, 2, 3], ids=["alone", "two at once", "three at once"])
@pytest.mark.parametrize("shape", SHAPES)
async def test_long_results_are_whole_and_in_order(driver, shape, together):
    sql, expected = SHAPES[shape]
    # Alone, every part but the last comes ahead of the outcome; with others
    # in flight the parts stay with the outcome, or some come ahead.
    counts = [ROWS + k for k in range(together)]
    results = await asyncio.gather(*(driver.query(sql, [n]) for n in counts))
    for n, (rows, description) in zip(counts, results):
        assert rows == expected(n)
        assert len(description) == len(expected(1)[0])


# A failure after many rows have come: the server's error, or a value Python
# cannot hold (early in the result, or in its last part), as the blocking
# call raises it.
FAILURES = [
    ("SELECT CASE WHEN i = $1 THEN 1 / 0 ELSE i END FROM generate_series(1, 30000) i", 29000, r"^\[22012\]"),
    (
        "SELECT i, CASE WHEN i = $1 THEN '10000-01-01'::date ELSE '2000-01-01'::date END"
        " FROM generate_series(1, 30000) i",
        50,
        r"^\[22P02\] date value is outside the range Python can represent",
    ),
    (
        "SELECT i, CASE WHEN i = $1 THEN '10000-01-01'::date ELSE '2000-01-01'::date END"
        " FROM generate_series(1, 30000) i",
        29990,
        r"^\[22P02\] date value is outside the range Python can represent",
    ),
]


@pytest.mark.asyncio
@pytest.mark.parametrize(("sql", "at", "message"), FAILURES)
async def test_a_failure_after_many_rows_raises_as_for_a_whole_result(driver, sql, at, message):
    with pytest.raises(RuntimeError, match=message) as awaited:
        await driver.query(sql, [at])
    with pytest.raises(RuntimeError) as blocking:
        driver.query_sync(sql, [at])
    assert str(awaited.value) == str(blocking.value)
    assert await driver.query("SELECT 1", []) == ([(1,)], [("?column?", 23, -1)])


@pytest.mark.asyncio
async def test_cancel_while_the_rows_of_a_result_arrive(cluster, driver):
    marker = uuid.uuid4().hex[:12]
    # Thousands of rows go out before the statement sleeps on one of them.
    sql = (
        f"SELECT i, repeat('{marker}', 10), CASE WHEN i = 20000 THEN pg_sleep(30) END"
        " FROM generate_series(1, 30000) i"
    )
    drv = connect(cluster, pool_size=1)
    try:
        backend = drv.query_sync("SELECT pg_backend_pid()", [])[0][0][0]
        task = asyncio.ensure_future(drv.query(sql, []))
        await eventually(lambda: running_statements(driver, marker) == 1, "the statement sleeps")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The connection a cancel was sent for is replaced.
        assert drv.query_sync("SELECT pg_backend_pid()", [])[0][0][0] != backend
        rows, _ = await drv.query("SELECT i FROM generate_series(1, $1::int) i", [ROWS])
        assert rows == [(i,) for i in range(1, ROWS + 1)]
    finally:
        drv.close_sync()


@pytest.mark.asyncio
async def test_the_loop_runs_timers_and_io_while_its_one_statement_is_in_flight(driver):
    loop = asyncio.get_running_loop()
    # Parts of the result come, then the server sleeps for a second.
    statement = driver.query(
        "SELECT i, CASE WHEN i = 20000 THEN pg_sleep(1) END FROM generate_series(1, $1::int) i", [ROWS]
    )
    timer = loop.create_future()
    loop.call_later(0.01, timer.set_result, None)
    ours, theirs = socket.socketpair()
    with ours, theirs:
        ours.setblocking(False)
        theirs.setblocking(False)
        await loop.sock_sendall(ours, b"ping")
        assert await loop.sock_recv(theirs, 4) == b"ping"
    await timer
    assert not statement.done()
    rows, _ = await statement
    assert len(rows) == ROWS


@pytest.mark.asyncio
async def test_the_rows_of_a_statement_alone_on_its_loop_are_tuples_before_its_end(cluster, driver):
    # The blocks of Python's allocators made since the statement started and
    # still alive: the rows held by the driver are none of them (its own
    # memory comes from malloc), the tuples and ints made of them are.
    # tracemalloc counts them whichever allocator Python runs on, the
    # system's malloc of a sanitizer run included.
    marker = uuid.uuid4().hex[:12]
    watcher = connect(cluster, pool_size=1)
    tracemalloc.start()
    try:
        task = asyncio.ensure_future(driver.query(rows_then_sleep(marker, 30), []))
        await eventually(lambda: running_statements(watcher, marker) == 1, "the statement sleeps")
        await eventually(lambda: len(tracemalloc.take_snapshot().traces) > 15000, "the rows that came are tuples")
        assert running_statements(watcher, marker) == 1
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    finally:
        tracemalloc.stop()
        watcher.close_sync()


def process_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


# A statement alone in flight while the server sleeps: the loop polls only
# for a moment after the statement starts and after each part of its rows,
# then sleeps as any loop does, and so do the driver's own threads. Each
# bound is a quarter of the wall time: a loop or a worker that kept polling
# would spend about all of it.
LONG_WAITS = {
    "no rows until the end": "SELECT pg_sleep(2)",
    "rows, then the sleep": (
        "SELECT i, CASE WHEN i = 20000 THEN pg_sleep(2) END FROM generate_series(1, 30000) i"
    ),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("sql", LONG_WAITS.values(), ids=LONG_WAITS.keys())
async def test_a_long_wait_for_one_statement_spins_no_core(driver, sql):
    await driver.query("SELECT 1", [])
    wall, loop_thread, process = time.monotonic(), time.thread_time(), process_cpu_seconds()
    await driver.query(sql, [])
    wall = time.monotonic() - wall
    loop_thread = time.thread_time() - loop_thread
    process = process_cpu_seconds() - process
    assert wall >= 2
    assert loop_thread < wall / 4
    assert process < wall / 4


# The ends of a statement whose first rows are with the loop already, and
# whose task still holds the awaitable: the rows came as pieces posted
# without a reference, so the awaitable must outlive each such post on every
# road, and the driver and the loop must work on.
def rows_then_sleep(marker, seconds):
    return (
        f"SELECT i, '{marker}', CASE WHEN i = 20000 THEN pg_sleep({seconds}) END"
        " FROM generate_series(1, 30000) i"
    )


def dropped_unawaited(drv, watcher, marker):
    async def body():
        awaitable = drv.query(rows_then_sleep(marker, 0.5), [])
        await eventually(lambda: running_statements(watcher, marker) == 1, "the statement sleeps")
        del awaitable
        gc.collect()
        await eventually(lambda: running_statements(watcher, marker) == 0, "the statement ends")

    asyncio.run(body())


def cancelled_then_closed(drv, watcher, marker):
    async def body():
        task = asyncio.ensure_future(drv.query(rows_then_sleep(marker, 30), []))
        await eventually(lambda: running_statements(watcher, marker) == 1, "the statement sleeps")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # Ends the connection the cancelled statement still holds.
        drv.close_sync()

    asyncio.run(body())


def loop_closed(drv, watcher, marker):
    async def query():
        return await drv.query(rows_then_sleep(marker, 0.5), [])

    loop = asyncio.new_event_loop()
    task = loop.create_task(query())
    loop.run_until_complete(eventually(lambda: running_statements(watcher, marker) == 1, "the statement sleeps"))
    loop.close()
    # Left pending on purpose: the closed loop drops it without a word.
    task._log_destroy_pending = False
    del task
    deadline = time.monotonic() + 30
    while running_statements(watcher, marker) != 0:
        assert time.monotonic() < deadline, "the statement never ended"
        time.sleep(0.01)


@pytest.mark.parametrize("road", [dropped_unawaited, cancelled_then_closed, loop_closed])
def test_a_statement_with_rows_at_the_loop_ends_on_every_road(cluster, road):
    marker = uuid.uuid4().hex[:12]
    drv, watcher = connect(cluster, pool_size=1), connect(cluster, pool_size=1)
    try:
        road(drv, watcher, marker)
        gc.collect()

        async def after():
            return await watcher.query("SELECT i FROM generate_series(1, $1::int) i", [ROWS])

        assert asyncio.run(after())[0] == [(i,) for i in range(1, ROWS + 1)]
    finally:
        drv.close_sync()
        watcher.close_sync()


# CPU-bound processes, one per core (the benchmarks' own helper): on such a
# machine the loop's thread is often descheduled right after it sends a
# request (the server's process, woken by it, takes its core), and the
# answer is read before the task that awaits it is even handed to the runtime.
@pytest.fixture
def every_core_busy():
    import pathlib
    import sys

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
    try:
        from busy_load import busy_processes
    finally:
        sys.path.pop(0)
    with busy_processes(os.cpu_count() or 1):
        yield


@pytest.mark.asyncio
async def test_results_in_many_parts_back_to_back_on_a_busy_machine(cluster, every_core_busy):
    # Each result fills the connection's room for untaken parts before its
    # task could start: the task must still start, and every statement end.
    drv = connect(cluster, pool_size=1)
    try:
        sql = "SELECT i, repeat('x', 200) FROM generate_series(1, $1::int) i"
        deadline = time.monotonic() + 8
        done = 0
        while time.monotonic() < deadline and done < 5000:
            rows, _ = await asyncio.wait_for(drv.query(sql, [10000]), 20)
            assert len(rows) == 10000 and rows[-1] == (10000, "x" * 200)
            done += 1
    finally:
        drv.close_sync()
