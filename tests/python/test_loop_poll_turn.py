"""When an event loop polls for its one awaited statement instead of sleeping,
against the real server: never while a thread of the process is in a blocking
call, never while another loop of the process polls, and not while loops in
other threads run statements too; a loop that stops or is closed while
polling leaves the others free to poll again. No loop polls while the
machine has no cores to spare: a case that needs a poll and saw none then
says nothing, and is skipped.

A loop's polling is seen through the loop itself: each poll is a callback the
driver schedules with the loop's call_soon, which a loop subclass counts."""

from __future__ import annotations

import asyncio
import os
import threading
import time

import pytest

from test_awaitable import AdvisoryGate
from test_driver import connect

pytestmark = pytest.mark.skipif((os.cpu_count() or 1) < 4, reason="loops poll only with four hardware threads")

# Well within the time a loop keeps the turn when its next poll is held up.
WITHIN_A_TURN = 0.05


class CountingLoop(asyncio.SelectorEventLoop):
    """Counts the polls the driver schedules on it."""

    polls = 0

    def call_soon(self, callback, *args, context=None):
        if getattr(callback, "__name__", None) == "_zun_poll_ready":
            self.polls += 1
        return super().call_soon(callback, *args, context=context)


class LoopThread:
    """A CountingLoop running in a thread of its own."""

    def __init__(self):
        self.loop = CountingLoop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def run(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout=60)

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join()
        self.loop.close()


def polls_made_by(loop, start):
    """The statement `start()` makes on `loop`, and whether making it
    scheduled a poll: a statement alone in flight on its loop starts polling
    the moment it is made, if it may."""
    before = loop.polls
    awaitable = start()
    return awaitable, loop.polls > before


def machine_has_cores_to_spare() -> bool:
    """What the driver asks before any thread polls: whether the threads the
    kernel has running or waiting to run leave two cores free."""
    with open("/proc/loadavg") as loadavg:
        runnable = int(loadavg.read().split()[3].split("/")[0])
    return runnable + 2 <= (os.cpu_count() or 1)


def skip_unless_the_machine_was_free(busy_seen: bool, what: str) -> None:
    """A loop that never polled on a machine whose cores were all taken
    meanwhile shows nothing: there no loop polls."""
    if busy_seen:
        pytest.skip(f"{what}: the machine had no cores to spare, and then no loop polls")


async def a_statement_polls(drv):
    """Whether one of the statements made until one polls (bounded) did: the
    turn of a loop that let it go may take a moment to lapse."""
    loop = asyncio.get_running_loop()
    busy_seen = False
    for _ in range(300):
        awaitable, polled = polls_made_by(loop, lambda: drv.query("SELECT 1", []))
        await awaitable
        if polled:
            return True
        busy_seen = busy_seen or not machine_has_cores_to_spare()
        await asyncio.sleep(0.01)
    skip_unless_the_machine_was_free(busy_seen, "no statement polled")
    return False


@pytest.fixture
def drv(cluster):
    driver = connect(cluster, pool_size=3)
    yield driver
    driver.close_sync()


def test_a_loop_does_not_poll_while_a_thread_is_in_a_blocking_call(cluster, drv):
    gate = AdvisoryGate(cluster)
    blocking = threading.Thread(target=drv.query_sync, args=("SELECT pg_advisory_xact_lock($1::bigint)", [gate.key]))
    blocking.start()
    loop = CountingLoop()
    try:
        gate.wait_for_waiter()

        async def statements():
            # Short ones, and a long result whose parts come to the loop as
            # they arrive: each of them would start the polling.
            for _ in range(10):
                assert (await drv.query("SELECT 1", []))[0] == [(1,)]
            rows, _ = await drv.query("SELECT i FROM generate_series(1, 30000) i", [])
            assert len(rows) == 30000

        loop.run_until_complete(statements())
        assert loop.polls == 0
        gate.release()
        blocking.join()
        # With the blocking call over, the loop polls again.
        assert loop.run_until_complete(a_statement_polls(drv))
    finally:
        if blocking.is_alive():
            gate.release()
            blocking.join()
        loop.close()


def let_go_by_ending(loop, awaitable):
    loop.run_until_complete(awaitable)


def let_go_by_stopping(loop, awaitable):
    # The loop stays stopped with its poll scheduled, never to run it; its
    # statement ends unawaited.
    del awaitable


def let_go_by_closing(loop, awaitable):
    loop.close()
    del awaitable


@pytest.mark.parametrize("let_go", [let_go_by_ending, let_go_by_stopping, let_go_by_closing],
                         ids=["its statement ends", "the loop stops", "the loop is closed"])
def test_one_loop_of_the_process_polls_at_a_time(drv, let_go):
    other = LoopThread()
    loop = CountingLoop()

    async def make_one_on_b():
        awaitable, polled = polls_made_by(other.loop, lambda: drv.query("SELECT 1", []))
        made = time.monotonic()
        await awaitable
        return polled, made

    async def race_for_the_turn():
        # Loop A's statement starts polling; while loop A's thread waits
        # here, before A's poll has run again, loop B makes a statement.
        made = time.monotonic()
        awaitable, a_polled = polls_made_by(loop, lambda: drv.query("SELECT pg_sleep(0.1)", []))
        b_polled, b_made = other.run(make_one_on_b())
        await awaitable
        return a_polled, b_polled, b_made - made

    def start_polling():
        # The loop stops before its first poll has run.
        made = []
        loop.call_soon(lambda: (made.append(drv.query("SELECT pg_sleep(0.1)", [])), loop.stop()))
        loop.run_forever()
        return made.pop()

    try:
        conclusive = 0
        busy_seen = False
        for _ in range(30):
            a_polled, b_polled, apart = loop.run_until_complete(race_for_the_turn())
            if a_polled and apart < WITHIN_A_TURN:
                conclusive += 1
                assert not b_polled
                if conclusive == 3:
                    break
            busy_seen = busy_seen or not machine_has_cores_to_spare()
        if conclusive < 3:
            skip_unless_the_machine_was_free(busy_seen, "loop A seldom polled")
        assert conclusive == 3, "loop A never got the turn, or loop B never came within it"
        let_go(loop, start_polling())
        assert other.run(a_statement_polls(drv))
    finally:
        other.close()
        if not loop.is_closed():
            loop.close()


def test_loops_in_two_threads_that_both_run_statements_do_not_poll(drv):
    # Each loop has one statement in flight at a time, yet neither is left
    # with nothing else to do: the other's thread wants the interpreter lock
    # for its results meanwhile. A loop alone would poll for every statement,
    # and one of two that took turns polling for half of them.
    first, second = LoopThread(), LoopThread()
    statements = 400
    start_line = threading.Barrier(2)

    async def back_to_back():
        await asyncio.to_thread(start_line.wait)
        loop = asyncio.get_running_loop()
        polled = 0
        for _ in range(statements):
            awaitable, made_poll = polls_made_by(loop, lambda: drv.query("SELECT 1", []))
            assert (await awaitable)[0] == [(1,)]
            polled += made_poll
        return polled

    try:
        both = [asyncio.run_coroutine_threadsafe(back_to_back(), lt.loop) for lt in (first, second)]
        polled = [future.result(timeout=60) for future in both]
        # A thread held up for a while (a busy machine, or the other loop's
        # start) leaves the other alone meanwhile: a few statements poll.
        assert sum(polled) < 2 * statements // 5, polled
    finally:
        first.close()
        second.close()
