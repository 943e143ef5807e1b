"""What close_sync finds in use keeps running: a COPY open on a transaction
nobody keeps any more, an awaited COPY finish or transaction statement whose
object nobody else keeps, runs to its end after close_sync has returned,
since somebody still uses it; and a statement still awaited then, and
cancelled later, is stopped on the server by its cancel request."""

from __future__ import annotations

import asyncio
import gc
from dataclasses import dataclass
from typing import Callable

import pytest

from test_awaitable import AdvisoryGate, driver, table  # noqa: F401 - fixtures: a kept driver, a table of (id, note)
from test_driver_lifetime import nothing_left, temporary
from test_hostile_peers import _eventually

ROWS = 200_000


@dataclass
class Gated:
    """`table`, whose INSERT statements (a COPY's included) end by waiting
    for the advisory lock that `gate` holds until `release`."""

    table: str
    gate: AdvisoryGate
    released: bool = False

    def release(self) -> None:
        if not self.released:
            self.released = True
            self.gate.release()


@pytest.fixture
def gated(cluster, driver, table):  # noqa: F811 - the imported fixtures
    made = Gated(table, AdvisoryGate(cluster))
    driver.batch_execute_sync(
        f"CREATE FUNCTION {table}_gate() RETURNS trigger LANGUAGE plpgsql AS"
        f" $$ BEGIN PERFORM pg_advisory_xact_lock({made.gate.key}); RETURN NULL; END $$;"
        f" CREATE TRIGGER {table}_gate AFTER INSERT ON {table} FOR EACH STATEMENT EXECUTE FUNCTION {table}_gate()"
    )
    try:
        yield made
    finally:
        made.release()
        driver.batch_execute_sync(f"DROP FUNCTION {table}_gate() CASCADE")


def copy_in_on_a_dropped_pin(d, table):
    txn = d.pin()
    copy = txn.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(b"1\tcopied\n")
    del txn

    async def rest():
        copy.write_sync(b"2\tcopied\n")
        return copy.finish_sync()

    return rest()


def copy_out_on_a_dropped_pin(d, _table):
    txn = d.pin()
    # Far more than the socket buffers hold: most of it is still to come.
    out = txn.copy_out_sync(f"COPY (SELECT generate_series(1, {ROWS})) TO STDOUT")
    first = next(out)
    del txn

    async def rest():
        return len((first + b"".join(out)).splitlines())

    return rest()


def finish_of_a_copy_nobody_keeps(d, table):
    copy = d.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(b"1\tcopied\n")
    return copy.finish()


def finish_of_an_awaited_copy_nobody_keeps(d, table):
    async def started():
        return await (await d.copy_in(f"COPY {table} FROM STDIN")).finish()

    return asyncio.ensure_future(started())


def statement_of_a_transaction_nobody_keeps(d, table):
    return d.begin().execute(f"INSERT INTO {table} VALUES (1, 'inserted')", [])


@dataclass
class InUse:
    # Starts the operation on the driver `d` and returns what awaits its
    # end (what is left of it runs once that is awaited).
    start: Callable
    # Whether the operation waits for the gate while close_sync runs.
    gated: bool
    expected: int


IN_USE = {
    "copy in on a dropped pin": InUse(copy_in_on_a_dropped_pin, False, 2),
    "copy out on a dropped pin": InUse(copy_out_on_a_dropped_pin, False, ROWS),
    "finish of a copy nobody keeps": InUse(finish_of_a_copy_nobody_keeps, True, 1),
    "finish of an awaited copy nobody keeps": InUse(finish_of_an_awaited_copy_nobody_keeps, True, 0),
    "statement of a transaction nobody keeps": InUse(statement_of_a_transaction_nobody_keeps, True, 1),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("case", IN_USE.values(), ids=IN_USE.keys())
async def test_what_close_sync_finds_in_use_runs_to_its_end(cluster, gated, case):
    loop = asyncio.get_running_loop()
    d = temporary(cluster)
    pending = case.start(d, gated.table)
    gc.collect()
    if case.gated:
        await loop.run_in_executor(None, gated.gate.wait_for_waiter)
    # close_sync waits its whole bound for the connection in use, then ends
    # only what nobody waits for.
    await loop.run_in_executor(None, d.close_sync)
    gated.release()
    assert await pending == case.expected
    del pending, d
    assert nothing_left(cluster)


@pytest.mark.asyncio
async def test_a_statement_cancelled_after_close_sync_is_stopped_on_the_server(cluster, gated):
    loop = asyncio.get_running_loop()
    d = temporary(cluster)
    awaited = d.execute(f"INSERT INTO {gated.table} VALUES (1, 'inserted')", [])
    await loop.run_in_executor(None, gated.gate.wait_for_waiter)
    await loop.run_in_executor(None, d.close_sync)
    assert not awaited.done()
    # asyncio.run cancels the tasks left at its end this way.
    awaited.cancel()
    # The gate is still held: only the cancel request ends the wait.
    assert await loop.run_in_executor(None, lambda: _eventually(lambda: gated.gate.waiters() == 0))
    del awaited, d
    assert nothing_left(cluster)
