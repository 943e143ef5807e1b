"""An awaited version query or COPY start cancelled while it still waits for a
pooled connection sends nothing once the connection comes: the version query
is not run, no COPY is started (its table's lock is not taken), and the
connection goes on to the next checkout as it was."""

from __future__ import annotations

import asyncio

import pytest

from test_awaitable import AdvisoryGate, driver, eventually, table  # noqa: F401 - fixtures: a kept driver, a table
from test_driver import connect

HOLDER = "SELECT pg_advisory_lock($1), pg_advisory_unlock($1)"

CALLS = {
    "server_version": lambda drv, _table: drv.server_version(),
    "copy_in": lambda drv, table: drv.copy_in(f"COPY {table} FROM STDIN"),
    "query_many": lambda drv, table: drv.query_many([(f"SELECT count(*) FROM {table}", [])]),
}


def last_statement(observer, pid):
    rows, _ = observer.query_sync("SELECT query FROM pg_stat_activity WHERE pid = $1", [pid])
    return rows[0][0] if rows else None


@pytest.mark.asyncio
@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
async def test_a_call_cancelled_before_its_checkout_sends_nothing(cluster, driver, table, call):  # noqa: F811
    single = connect(cluster, pool_size=1)
    gate = AdvisoryGate(cluster)
    released = False
    try:
        pid = single.query_sync("SELECT pg_backend_pid()", [])[0][0][0]
        # The only connection waits for the gate's lock; the call waits for it.
        holder = single.query(HOLDER, [gate.key])
        await eventually(lambda: gate.waiters() == 1, "the holder waits for the lock")
        waiting = call(single, table)
        assert waiting.cancel() is True
        with pytest.raises(asyncio.CancelledError):
            await waiting
        gate.release()
        released = True
        await holder
        # The cancelled call came first for the connection; a pin takes it
        # next, which sends nothing on its own.
        pin = await asyncio.to_thread(single.pin)
        assert last_statement(driver, pid) == HOLDER
        assert pin.query_sync("SELECT pg_backend_pid()", [])[0][0][0] == pid
        pin.release_sync()
    finally:
        if not released:
            gate.release()
        single.close_sync()
