"""Cancels through PgBouncer in transaction mode. A pooler forwards a cancel
request to the server session its client is linked to and closes the
client's cancel connection once that is done; PgBouncer 1.18 exits with
"bad client state" when the client closes that connection first. So every
road that sends a cancel request (an awaitable cancelled, Ctrl-C on a
blocking call) keeps its connection open until the pooler closes it, and
the pooler, with every client of it, lives through a load of cancels.

The test starts its own PgBouncer (see test_pgbouncer) and keeps its
process, to tell whether it is still there.
"""

from __future__ import annotations

import asyncio
import signal

import pytest

from test_driver import connect
from test_pgbouncer import read_text, running_bouncer

SLEEP = "SELECT pg_sleep(0.2)"
# Far shorter than the statement: each call is cancelled while it runs (or
# before it starts, which sends a cancel request all the same).
GIVE_UP_AFTER = 0.02
AWAITED_AT_ONCE = 4
# 200 cancels in all: 100 awaited (half of them several at once), 100 by Ctrl-C.
AWAITED_GROUPS = 12
AWAITED_ALONE = 52
INTERRUPTED = 100


class Bouncer:
    def __init__(self, process, port, directory):
        self.process = process
        self.port = port
        self.directory = directory

    def assert_alive(self):
        log = read_text(f"{self.directory}/pgbouncer.log")
        assert self.process.poll() is None, f"PgBouncer exited ({self.process.returncode}):\n{log[-3000:]}"
        assert "FATAL" not in log, log[-3000:]


@pytest.fixture(scope="module")
def bouncer(cluster):
    with running_bouncer(cluster) as (process, port, directory):
        yield Bouncer(process, port, directory)


def assert_calls_right(driver, rounds=10):
    for n in range(rounds):
        assert driver.query_sync("SELECT $1::int + 1", [n])[0] == [(n + 1,)]


async def _given_up(driver, at_once):
    outcomes = await asyncio.gather(
        *(asyncio.wait_for(driver.query(SLEEP, []), GIVE_UP_AFTER) for _ in range(at_once)),
        return_exceptions=True,
    )
    # A call that finished in time would have sent no cancel request.
    assert all(isinstance(outcome, asyncio.TimeoutError) for outcome in outcomes), outcomes


async def _awaited_rounds(driver):
    for _ in range(AWAITED_GROUPS):
        await _given_up(driver, AWAITED_AT_ONCE)
    for _ in range(AWAITED_ALONE):
        await _given_up(driver, 1)
    results = await asyncio.gather(*(driver.query("SELECT $1::int * 2", [n]) for n in range(8)))
    assert [rows for rows, _ in results] == [[(n * 2,)] for n in range(8)]


def interrupted_calls(driver, count):
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    interrupted = 0
    try:
        for _ in range(count):
            try:
                signal.setitimer(signal.ITIMER_REAL, GIVE_UP_AFTER)
                try:
                    driver.query_sync(SLEEP, [])
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
            except KeyboardInterrupt:
                interrupted += 1
    finally:
        signal.signal(signal.SIGALRM, previous)
    return interrupted


def test_cancels_leave_the_pooler_and_its_clients_whole(cluster, bouncer):
    driver = connect(cluster, port=bouncer.port, pool_size=AWAITED_AT_ONCE, prepared_statements=False)
    # Another client of the same pooler, which a pooler that exits takes down too.
    bystander = connect(cluster, port=bouncer.port, pool_size=1, prepared_statements=False)
    try:
        assert_calls_right(bystander, 1)
        asyncio.run(_awaited_rounds(driver))
        bouncer.assert_alive()
        assert_calls_right(driver)

        assert interrupted_calls(driver, INTERRUPTED) == INTERRUPTED
        bouncer.assert_alive()
        assert_calls_right(driver)
        assert_calls_right(bystander)
    finally:
        driver.close_sync()
        bystander.close_sync()
    bouncer.assert_alive()
