"""A COPY object whose COPY has ended does not keep the transaction it was
started on: a transaction dropped then is rolled back at once, its block
and its locks gone, while the program still holds the COPY object."""

from __future__ import annotations

import gc

import pytest

from test_awaitable import driver, table  # noqa: F401 - fixtures: a kept driver, a table of (id, note)
from test_hostile_peers import _eventually

ROWS = 1000


async def copy_in_finished_blocking(txn, table):
    copy = txn.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(b"2\tcopied\n")
    assert copy.finish_sync() == 1
    return copy


async def copy_in_finished_awaited(txn, table):
    copy = await txn.copy_in(f"COPY {table} FROM STDIN")
    await copy.write(b"2\tcopied\n")
    assert await copy.finish() == 1
    return copy


async def copy_in_refused_at_finish(txn, table):
    copy = txn.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(b"not a number\tcopied\n")
    with pytest.raises(RuntimeError, match="22P02"):
        copy.finish_sync()
    return copy


async def copy_in_closed(txn, table):
    copy = txn.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(b"2\tcopied\n")
    copy.close()
    return copy


async def copy_in_ended_by_savepoint_rollback(txn, table):
    txn.savepoint("before_copy")
    copy = txn.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(b"2\tcopied\n")
    txn.savepoint_rollback("before_copy")
    return copy


async def copy_out_read_to_its_end(txn, _table):
    out = txn.copy_out_sync(f"COPY (SELECT generate_series(1, {ROWS})) TO STDOUT")
    assert len(b"".join(out).splitlines()) == ROWS
    return out


async def copy_out_closed_half_way(txn, _table):
    out = txn.copy_out_sync(f"COPY (SELECT generate_series(1, {ROWS})) TO STDOUT")
    next(out)
    out.close()
    return out


ENDED = {
    "copy in finished, blocking": copy_in_finished_blocking,
    "copy in finished, awaited": copy_in_finished_awaited,
    "copy in refused at its finish": copy_in_refused_at_finish,
    "copy in closed": copy_in_closed,
    "copy in ended by a savepoint rollback": copy_in_ended_by_savepoint_rollback,
    "copy out read to its end": copy_out_read_to_its_end,
    "copy out closed half-way": copy_out_closed_half_way,
}


def backend_state(driver, pid):  # noqa: F811 - the imported fixture's name
    rows, _ = driver.query_sync("SELECT state FROM pg_stat_activity WHERE pid = $1", [pid])
    return rows[0][0] if rows else None


def later_step_of(ended):
    """A step of the ended COPY, once its transaction is gone: it reports the
    end, and needs nothing of the transaction."""
    if hasattr(ended, "write_sync"):
        with pytest.raises(RuntimeError, match="COPY already finished"):
            ended.write_sync(b"3\tlate\n")
    else:
        assert next(ended, None) is None


@pytest.mark.asyncio
@pytest.mark.parametrize("end", ENDED.values(), ids=ENDED.keys())
async def test_a_transaction_dropped_after_its_copy_ended_rolls_back_at_once(driver, table, end):  # noqa: F811
    txn = driver.begin()
    pid = txn.query_sync("SELECT pg_backend_pid()", [])[0][0][0]
    txn.execute_sync(f"INSERT INTO {table} VALUES (1, 'inserted')", [])
    ended = await end(txn, table)
    try:
        # close() does not wait for the server to take the COPY's end: the
        # backend runs the COPY until it has.
        assert _eventually(lambda: backend_state(driver, pid).startswith("idle in transaction"))
        del txn
        gc.collect()
        # The COPY object is still held: its transaction is rolled back all
        # the same, and its connection goes back to the pool.
        assert _eventually(lambda: backend_state(driver, pid) == "idle")
        assert driver.query_sync(f"SELECT count(*) FROM {table}", [])[0] == [(0,)]
        later_step_of(ended)
    finally:
        # Should the block still be open, it goes with the COPY object here,
        # before the table's drop waits for its locks.
        ended = txn = None
