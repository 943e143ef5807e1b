"""A pooled connection whose request failed goes back to the pool only once
the server's status after that request is known. The server sends an
error at once and its ReadyForQuery (the new transaction status) only after
cleaning up; a connection handed out in between would pass the pool's
return-state check with the status from before the request. A batch that
opened a block and failed inside it would then give the next caller an
aborted block, and that caller's statements would fail with 25P02.

Against the real server, the batch that really leaves a block aborted;
against a scripted peer that holds its ReadyForQuery back and reports a
failed block, every other pooled road that can fail: each must wait for
that status, so that the next call is served by a new connection."""

from __future__ import annotations

import asyncio
import contextlib
import threading

import pytest

import fake_pg_server as fake
from fake_pg_server import FakePgServer, Pause, ReadRequest, Silence
from django_zun import _zun_driver as zd
from test_driver import connect as connect_driver

# Opens a block and fails inside it. The locks it takes make the server's
# clean-up between the error and the ReadyForQuery long enough that, before
# the driver waited for that ReadyForQuery, nearly every round met the
# aborted block (a bare "BEGIN; SELECT 1/0" met it in about one round in a
# hundred, or in half of them, depending on the machine's load).
ABORTING_BATCH = "BEGIN; SELECT pg_advisory_xact_lock(g) FROM generate_series(1, 2000) AS g; SELECT 1/0"
ROUNDS = 300
CALL_BOUND = 30


def connect(cluster, **overrides):
    return connect_driver(cluster, **{"pool_size": 1, "pool_min_size": 0, **overrides})


@pytest.fixture
def one_connection(cluster):
    drv = connect(cluster)
    yield drv
    drv.close_sync()


def awaited(start):
    """The result of the awaitable `start()` makes, awaited on a loop of its
    own (the awaitable methods need a running loop when they are called)."""

    async def run():
        return await start()

    return asyncio.run(run())


def run_bounded(*calls):
    """Runs each call on a thread of its own, all at once, and fails the
    test instead of hanging when they do not all end in time; the first
    exception a call raised is raised here."""
    raised = []

    def run(call):
        try:
            call()
        except BaseException as failure:  # noqa: BLE001 - raised below
            raised.append(failure)

    threads = [threading.Thread(target=run, args=(call,), daemon=True) for call in calls]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(CALL_BOUND)
    assert not any(thread.is_alive() for thread in threads), "a call did not end"
    if raised:
        raise raised[0]


# ---- the real server ----------------------------------------------------------


@pytest.mark.parametrize(
    "follow_up",
    [
        pytest.param(lambda drv: drv.query_sync("SELECT 1", []), id="blocking"),
        pytest.param(lambda drv: awaited(lambda: drv.query("SELECT 1", [])), id="awaited"),
    ],
)
def test_failed_batch_never_hands_the_next_caller_an_aborted_block(one_connection, follow_up):
    for _ in range(ROUNDS):
        with pytest.raises(RuntimeError, match=r"^\[22012\] division by zero"):
            one_connection.batch_execute_sync(ABORTING_BATCH)
        assert follow_up(one_connection) == ([(1,)], [("?column?", 23, -1)])


def test_a_thread_that_never_fails_never_meets_an_aborted_block(one_connection):
    met = []

    def failing():
        for _ in range(ROUNDS):
            with contextlib.suppress(RuntimeError):
                one_connection.batch_execute_sync(ABORTING_BATCH)

    def quiet():
        for _ in range(ROUNDS):
            try:
                one_connection.query_sync("SELECT 1", [])
            except Exception as failure:  # noqa: BLE001 - collected for the assertion
                met.append(str(failure))

    run_bounded(failing, quiet)
    assert met == []


# ---- every pooled road, against a peer that holds its ReadyForQuery back ------

SLOW_FAILURE = fake.error_response("22012", "division by zero")


def copy_in_awaited(drv):
    return awaited(lambda: drv.copy_in("COPY t FROM STDIN"))


# Each call fails at the peer's error; `prepared` picks the statement road
# (a prepared statement's first request is its Parse, a one-shot one's the
# whole statement).
ROADS = [
    pytest.param(lambda drv: drv.batch_execute_sync("SELECT 1/0"), False, id="batch_execute_sync"),
    pytest.param(lambda drv: drv.query_sync("SELECT 1/0", []), False, id="query_sync"),
    pytest.param(lambda drv: drv.query_sync("SELECT 1/0", []), True, id="query_sync-prepared"),
    pytest.param(lambda drv: drv.execute_sync("SELECT 1/0", []), False, id="execute_sync"),
    pytest.param(lambda drv: drv.fetch_dicts_sync("SELECT 1/0", [], ["x"]), False, id="fetch_dicts_sync"),
    pytest.param(lambda drv: awaited(lambda: drv.query("SELECT 1/0", [])), False, id="query"),
    pytest.param(lambda drv: awaited(lambda: drv.execute("SELECT 1/0", [])), True, id="execute-prepared"),
    pytest.param(lambda drv: awaited(lambda: drv.fetch_dicts("SELECT 1/0", [], ["x"])), False,
                 id="fetch_dicts"),
    pytest.param(lambda drv: awaited(lambda: drv.query_many([("SELECT 1/0", [])])), False, id="query_many"),
    pytest.param(lambda drv: awaited(lambda: drv.query_many([("SELECT 1/0", [])])), True,
                 id="query_many-prepared"),
    pytest.param(lambda drv: awaited(drv.server_version), False, id="server_version"),
    pytest.param(lambda drv: drv.copy_in_sync("COPY t FROM STDIN"), False, id="copy_in_sync"),
    pytest.param(copy_in_awaited, False, id="copy_in"),
    pytest.param(lambda drv: drv.copy_out_sync("COPY t TO STDOUT"), False, id="copy_out_sync"),
]


@pytest.mark.parametrize("call, prepared", ROADS)
def test_failed_request_goes_back_only_with_its_status(call, prepared):
    # The first connection answers a warm-up (so that it is idle in the
    # pool, where a statement begun on the loop's thread takes it), then
    # fails the call and reports a failed block only after a pause, and
    # answers a lone Sync the same way. It stays open: only the status the
    # driver recorded keeps it from being handed out again.
    first = [
        fake.startup_ok(),
        ReadRequest(),
        fake.message(b"I") + fake.ready(),
        ReadRequest(),
        SLOW_FAILURE,
        Pause(0.3),
        fake.ready(b"E"),
        ReadRequest(),
        fake.ready(b"E"),
        Silence(),
    ]
    second = [fake.startup_ok(), ReadRequest(), fake.command_complete("SELECT 0") + fake.ready()]
    with FakePgServer([first, second]) as server:
        arguments = server.driver_arguments(prepared_statements=prepared, prepare_threshold=1)
        drv = zd.PgDriver.connect(**arguments)

        def steps():
            drv.batch_execute_sync("")
            with pytest.raises(RuntimeError, match=r"^\[22012\] division by zero"):
                call(drv)
            drv.batch_execute_sync("SELECT 1")

        try:
            run_bounded(steps)
        finally:
            drv.close_sync()
        assert len(server.connections) == 2
