"""A connection is handed to the next call only once every answer to what
the last one sent on it has been read.

PgBouncer in transaction mode hands its server session to another client
at the ReadyForQuery that ends a transaction (outside a block, every
exchange). A call that leaves early (a COPY closed or dropped before its
end, a statement or a batch given up at its error, a transaction or
savepoint that ends an open COPY) leaves the rest of its answer on its
way; were the next call's statement sent before that answer's
ReadyForQuery, PgBouncer would pass the statement to the old server
session and drop its answer ("got packet ... from server when not
linked"), and the call would wait for ever.

Each road runs 20 times through a real PgBouncer on a pool of one, each
round followed by a statement whose answer must come back, all under a
bounded wait, so a regression fails instead of hanging the suite.
"""

from __future__ import annotations

import asyncio
import threading
import uuid

import pytest

from test_driver import connect
from test_pgbouncer import bouncer  # noqa: F401  (the fixture)

ROUNDS = 20
# Far above what 20 rounds take; a hang is what it catches.
LIMIT_SECONDS = 30.0
ROWS_SQL = "COPY (SELECT generate_series(1, 200000)) TO STDOUT"


def bounded(work, limit=LIMIT_SECONDS):
    """Runs `work` on a thread of its own; fails the test when it has not
    returned within `limit` (the thread is left behind, blocked)."""
    outcome = {}

    def run():
        try:
            outcome["value"] = work()
        except BaseException as error:  # noqa: BLE001 - handed to the test
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(limit)
    if thread.is_alive():
        pytest.fail(f"no answer within {limit} s: the call hangs")
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


def rows(result):
    return [tuple(row) for row in result[0]]


@pytest.fixture
def table(cluster):
    direct = connect(cluster, pool_size=1)
    name = f"hand_on_{uuid.uuid4().hex[:10]}"
    direct.batch_execute_sync(f"CREATE TABLE {name} (id int)")
    yield name
    direct.batch_execute_sync(f"DROP TABLE {name}")
    direct.close_sync()


# ---- the roads: each leaves one call's answer unread, then the next call ----


def copy_in_closed(driver, table):
    copy = driver.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(b"1\n")
    copy.close()


def copy_in_dropped(driver, table):
    copy = driver.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(b"1\n")
    del copy


def copy_out_closed(driver, table):
    out = driver.copy_out_sync(ROWS_SQL)
    assert next(out) == b"1\n"
    out.close()


def copy_out_dropped(driver, table):
    out = driver.copy_out_sync(ROWS_SQL)
    assert next(out) == b"1\n"
    del out


def failed_statement(driver, table):
    with pytest.raises(Exception, match="division by zero"):
        driver.query_sync("SELECT 1 / 0", [])


def pin_copy_out_closed(driver, table):
    pin = driver.pin()
    out = pin.copy_out_sync(ROWS_SQL)
    assert next(out) == b"1\n"
    out.close()
    assert rows(pin.query_sync("SELECT 2", [])) == [(2,)]
    pin.release_sync()


def pin_copy_in_closed(driver, table):
    pin = driver.pin()
    copy = pin.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(b"1\n")
    copy.close()
    assert rows(pin.query_sync("SELECT 2", [])) == [(2,)]
    pin.release_sync()


def pin_released_with_copy_out_open(driver, table):
    pin = driver.pin()
    out = pin.copy_out_sync(ROWS_SQL)
    assert next(out) == b"1\n"
    pin.release_sync()
    out.close()


def pin_savepoint_exit_ends_copy_in(driver, table):
    # No block on the pin: the savepoint release aborts the COPY and says so.
    pin = driver.pin()
    copy = pin.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(b"1\n")
    with pytest.raises(RuntimeError, match="^COPY aborted"):
        pin.savepoint_release("none")
    assert rows(pin.query_sync("SELECT 2", [])) == [(2,)]
    pin.release_sync()


def transaction_copy_in_closed(driver, table):
    txn = driver.begin()
    copy = txn.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(b"1\n")
    copy.close()
    txn.rollback_sync()


def transaction_copy_out_closed(driver, table):
    txn = driver.begin()
    out = txn.copy_out_sync(ROWS_SQL)
    assert next(out) == b"1\n"
    out.close()
    assert rows(txn.query_sync("SELECT 2", [])) == [(2,)]
    txn.commit_sync()


def transaction_rolled_back_with_copy_out_open(driver, table):
    txn = driver.begin()
    out = txn.copy_out_sync(ROWS_SQL)
    assert next(out) == b"1\n"
    txn.rollback_sync()
    out.close()


def savepoint_rollback_ends_copy_in(driver, table):
    txn = driver.begin()
    txn.savepoint("inner")
    copy = txn.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(b"1\n")
    txn.savepoint_rollback("inner")
    assert rows(txn.query_sync("SELECT 2", [])) == [(2,)]
    txn.commit_sync()


async def _awaited_copy_in_closed(driver, table):
    copy = await driver.copy_in(f"COPY {table} FROM STDIN")
    await copy.write(b"1\n")
    copy.close()
    assert rows(await driver.query("SELECT 2", [])) == [(2,)]


def awaited_copy_in_closed(driver, table):
    asyncio.run(_awaited_copy_in_closed(driver, table))


async def _awaited_failed_batch(driver, table):
    with pytest.raises(Exception, match="division by zero"):
        await driver.query_many([("SELECT 1", []), ("SELECT 1 / 0", []), ("SELECT 3", [])])
    assert rows(await driver.query("SELECT 2", [])) == [(2,)]


def awaited_failed_batch(driver, table):
    asyncio.run(_awaited_failed_batch(driver, table))


async def _awaited_failed_statement(driver, table):
    with pytest.raises(Exception, match="division by zero"):
        await driver.query("SELECT 1 / 0", [])
    assert rows(await driver.query("SELECT 2", [])) == [(2,)]


def awaited_failed_statement(driver, table):
    asyncio.run(_awaited_failed_statement(driver, table))


async def _awaited_transaction_copy_in_closed(driver, table):
    txn = driver.begin()
    copy = await txn.copy_in(f"COPY {table} FROM STDIN")
    await copy.write(b"1\n")
    copy.close()
    await txn.rollback()


def awaited_transaction_copy_in_closed(driver, table):
    asyncio.run(_awaited_transaction_copy_in_closed(driver, table))


ROADS = [
    copy_in_closed,
    copy_in_dropped,
    copy_out_closed,
    copy_out_dropped,
    failed_statement,
    pin_copy_out_closed,
    pin_copy_in_closed,
    pin_released_with_copy_out_open,
    pin_savepoint_exit_ends_copy_in,
    transaction_copy_in_closed,
    transaction_copy_out_closed,
    transaction_rolled_back_with_copy_out_open,
    savepoint_rollback_ends_copy_in,
    awaited_copy_in_closed,
    awaited_failed_batch,
    awaited_failed_statement,
    awaited_transaction_copy_in_closed,
]


@pytest.mark.parametrize("road", ROADS, ids=lambda road: road.__name__)
def test_the_next_call_gets_its_answer_behind_the_pooler(cluster, bouncer, table, road):  # noqa: F811
    driver = connect(cluster, port=bouncer, pool_size=1, prepared_statements=False)
    try:

        def rounds():
            for n in range(ROUNDS):
                road(driver, table)
                assert rows(driver.query_sync("SELECT $1::int", [n])) == [(n,)]

        bounded(rounds)
        # Every COPY FROM STDIN above was aborted or rolled back.
        assert bounded(lambda: rows(driver.query_sync(f"SELECT count(*) FROM {table}", []))) == [(0,)]
    finally:
        driver.close_sync()
