"""Statements while another session keeps changing the table they use, as a
migration run beside a live service does.

Outside a block no call fails with the server's stale-plan refusal, however
often the table changes: a statement refused at its Bind runs once more in
one exchange, which no change can come between. That holds for statements
taken from the cache and for those prepared in the call, blocking and
awaited, on the pool and on a pin without a block, and each INSERT still does its side effect (a trigger's nextval)
exactly once.
"""

from __future__ import annotations

import asyncio
import itertools
import threading
import time

import pytest

from test_stale_statements import connect, other, table  # noqa: F401 (fixtures)

# How long each load runs, in seconds, and how long at most it runs on until
# it has made the changes and inserts asserted below (a loaded machine makes
# fewer of them in the same time).
LOAD_SECONDS = 3.0
LOAD_LIMIT_SECONDS = 60.0
ENOUGH_CHANGES = 50
ENOUGH_INSERTS = 100

# (the change another session makes at step i, the pause between changes)
CHANGES = {
    "column_type_flipped": (lambda t, i: f"ALTER TABLE {t} ALTER COLUMN v TYPE {('bigint', 'int')[i % 2]}", 0.003),
    # Each dropped column keeps its slot, and a table has at most 1600:
    # the load stays far below that.
    "columns_added_and_dropped": (
        lambda t, i: f"ALTER TABLE {t} ADD COLUMN extra int" if i % 2 == 0 else f"ALTER TABLE {t} DROP COLUMN extra",
        0.003,
    ),
}


@pytest.fixture
def counted_inserts(other, table):  # noqa: F811 (fixtures)
    """`table` with a trigger that counts each inserted row on a sequence,
    which no rollback undoes: a second run of an INSERT that had run, or a
    failed run that had, shows as a count above the rows."""
    other.batch_execute_sync(
        f"CREATE SEQUENCE {table}_calls; "
        f"CREATE FUNCTION {table}_count() RETURNS trigger LANGUAGE plpgsql AS "
        f"$$ BEGIN PERFORM nextval('{table}_calls'); RETURN NEW; END $$; "
        f"CREATE TRIGGER {table}_count AFTER INSERT ON {table} FOR EACH ROW EXECUTE FUNCTION {table}_count()"
    )
    yield table
    other.batch_execute_sync(
        f"DROP TABLE IF EXISTS {table}; DROP FUNCTION IF EXISTS {table}_count(); DROP SEQUENCE IF EXISTS {table}_calls"
    )


@pytest.mark.parametrize("change", CHANGES)
def test_no_call_outside_a_block_fails_while_a_migration_runs(cluster, other, counted_inserts, change):  # noqa: F811
    table = counted_inserts
    make_change, pause = CHANGES[change]
    select = f"SELECT * FROM {table} WHERE id = $1"
    insert = f"INSERT INTO {table} (id, v) VALUES ($1, $2) RETURNING *"
    # Statements cached from their first use, and statements prepared in
    # every call (the threshold is never reached).
    drivers = [
        connect(cluster, pool_size=5, prepare_threshold=0),
        connect(cluster, pool_size=5, prepare_threshold=4_294_967_295),
    ]
    started = time.monotonic()
    keys = itertools.count(100)
    lock = threading.Lock()
    failures: list[str] = []
    inserted: list[int] = []
    calls = [0]
    changes = [0]

    def loading():
        ran = time.monotonic() - started
        if ran < LOAD_SECONDS:
            return True
        return ran < LOAD_LIMIT_SECONDS and (changes[0] <= ENOUGH_CHANGES or len(inserted) <= ENOUGH_INSERTS)

    def next_key():
        with lock:
            return next(keys)

    def record(kind, key, outcome):
        """What one call gave: the row it inserted or read, decoded with a
        description of its own shape, or what it raised."""
        ok = not isinstance(outcome, BaseException)
        if ok and kind == "count":
            ok = outcome == 1
        elif ok:
            rows, description = outcome
            ok = len(rows) == 1 and rows[0][:2] == (key, key) and len(rows[0]) == len(description)
        with lock:
            if not ok:
                failures.append(f"{kind} of {key}: {outcome!r}")
                return
            calls[0] += 1
            if kind == "insert":
                inserted.append(key)

    def statements(key):
        """(what it is, the method, its statement and values)"""
        return (
            ("insert", "query", insert, [key, key]),
            ("select", "query", select, [key]),
            ("count", "execute", select, [key]),
        )

    def blocking(target):
        while loading():
            key = next_key()
            for kind, method, sql, values in statements(key):
                try:
                    outcome = getattr(target, method + "_sync")(sql, values)
                except Exception as exc:  # noqa: BLE001 (counted)
                    outcome = exc
                record(kind, key, outcome)

    async def task(drv):
        while loading():
            key = next_key()
            for kind, method, sql, values in statements(key):
                try:
                    outcome = await getattr(drv, method)(sql, values)
                except Exception as exc:  # noqa: BLE001 (counted)
                    outcome = exc
                record(kind, key, outcome)

    def pinned(drv):
        # A pin with no block open runs outside a block too.
        pin = drv.pin()
        try:
            blocking(pin)
        finally:
            pin.release_sync()

    async def tasks(drv):
        await asyncio.gather(*(task(drv) for _ in range(2)))

    def migrate():
        for step in itertools.count():
            if not loading():
                return
            try:
                other.batch_execute_sync(make_change(table, step))
            except Exception as exc:  # noqa: BLE001 (reported)
                with lock:
                    failures.append(f"change: {exc}")
                return
            changes[0] += 1
            time.sleep(pause)

    threads = [threading.Thread(target=migrate)]
    for drv in drivers:
        threads += [threading.Thread(target=blocking, args=(drv,)) for _ in range(2)]
        threads.append(threading.Thread(target=pinned, args=(drv,)))
        threads.append(threading.Thread(target=lambda drv=drv: asyncio.run(tasks(drv))))
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        for drv in drivers:
            drv.close_sync()
    print(f"{change}: {calls[0]} calls, {len(failures)} failed, {changes[0]} changes")
    assert failures[:5] == [], f"{len(failures)} of {calls[0] + len(failures)} calls failed"
    assert changes[0] > ENOUGH_CHANGES
    assert len(inserted) > ENOUGH_INSERTS
    # Every INSERT that returned its row is there once, and its trigger ran
    # once: no call ran twice, and none that failed had run.
    rows = other.query_sync(f"SELECT id FROM {table} WHERE id >= 100 ORDER BY id", [])[0]
    assert rows == [(key,) for key in sorted(inserted)]
    counted = other.query_sync(f"SELECT last_value FROM {table}_calls WHERE is_called", [])[0]
    assert counted == [(len(inserted),)]

