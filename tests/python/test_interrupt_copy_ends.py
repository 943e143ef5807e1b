"""What a COPY says after Ctrl-C or a cancel cut one of its calls short: an
interrupted finish whose end reached the server may have stored the rows,
and says so; a cancelled awaited write leaves its chunk unsent or the COPY
given up, never sent and open; a cancelled awaited finish leaves its outcome
to the next finish; and a pull with a Ctrl-C pending takes no chunk. The
blocking cases run in a child process of their own (see test_interrupt)."""

from __future__ import annotations

import asyncio
import uuid

import pytest

from django_zun import _zun_driver as zd
from test_driver import connect
from test_interrupt import BARE, run_child

OUTCOME_UNKNOWN = (
    "COPY interrupted: the call was given up after the COPY's end was sent, so the outcome is unknown: "
    "the server may have stored its rows"
)
GIVEN_UP = "COPY already finished: a call on it was interrupted or cancelled, which gave it up: the server stored none of its rows"

# A table whose COPY ends slowly: a statement trigger sleeps at the COPY's
# end, after its last row and before its commit, until the cancel request an
# interrupted call sends, and a second on through it. The interrupt comes
# once the backend sleeps there, so it lands after the server has taken the
# end, and the server, left to itself, commits what it was sent. One
# CancelRequest may cancel twice: the server signals the backend and then
# its process group, and on a busy machine the second signal can come after
# the first was handled; the second sleep takes that one too.
SLOW_END = BARE + r"""
TABLE = "slow_end_%d" % os.getpid()
def connect(**overrides):
    arguments = dict(pool_size=2, pool_min_size=0, sslmode="disable")
    arguments.update(overrides)
    return zd.PgDriver.connect(HOST, PORT, DB, USER, "", **arguments)
checker = connect()
checker.batch_execute_sync(
    f"CREATE TABLE {TABLE} (k int); "
    f"CREATE FUNCTION {TABLE}_slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
    "BEGIN PERFORM pg_sleep(30); EXCEPTION WHEN query_canceled THEN NULL; END; "
    "BEGIN PERFORM pg_sleep(1); EXCEPTION WHEN query_canceled THEN NULL; END; "
    "RETURN NULL; END $$; "
    f"CREATE TRIGGER slow AFTER INSERT ON {TABLE} FOR EACH STATEMENT EXECUTE FUNCTION {TABLE}_slow()")
drv = connect()

def copy_backends(condition="true"):
    return checker.query_sync(
        f"SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'COPY {TABLE} %' AND ({condition})"
        " AND pid <> pg_backend_pid()",
        [])[0][0][0]

def stored_at_last():
    # The server goes on alone after the call was given up: wait until the
    # backend that ran the COPY has ended, then count.
    end = time.monotonic() + 30
    while copy_backends() != 0 and time.monotonic() < end:
        time.sleep(0.05)
    return checker.query_sync(f"SELECT count(*) FROM {TABLE}", [])[0][0][0]

def outcome(call):
    try:
        call()
        return "returned"
    except Exception as error:
        return f"{type(error).__name__}: {error}"
"""

# (how the COPY starts, what the interrupt's note and every later call say,
# and the rows the server has in the end). A COPY on a checkout of its own,
# or on a pin with no block open, commits at its end: the outcome is unknown
# and the rows are there. One inside a transaction block commits nothing at
# its end: the interrupt gave the transaction up, and nothing is stored.
FINISH_CASES = {
    "pooled": ("drv.copy_in_sync", [OUTCOME_UNKNOWN], f"ConnectionError: {OUTCOME_UNKNOWN}", 3),
    "autocommit pin": ("drv.pin().copy_in_sync", [OUTCOME_UNKNOWN], f"ConnectionError: {OUTCOME_UNKNOWN}", 3),
    "transaction": ("drv.begin().copy_in_sync", None, f"RuntimeError: {GIVEN_UP}", 0),
}


@pytest.mark.parametrize("case", list(FINISH_CASES))
def test_a_finish_interrupted_after_the_copys_end_tells_what_the_server_may_have_done(cluster, case):
    start, note, later, stored = FINISH_CASES[case]
    out = run_child(
        cluster,
        f"""
        copy = {start}(f"COPY {{TABLE}} FROM STDIN")
        copy.write_sync(b"1\\n2\\n3\\n")
        sigint_once_when(lambda: copy_backends("wait_event = 'PgSleep'") > 0)
        try:
            copy.finish_sync()
        except KeyboardInterrupt as interrupt:
            print(repr(getattr(interrupt, "__notes__", None)))
        # A later finish stopped by a Ctrl-C pending as it starts sent
        # nothing: its exception has no note, whatever the first one did.
        try:
            list(map(operator.call, [_thread.interrupt_main, copy.finish_sync]))
        except KeyboardInterrupt as interrupt:
            print(repr(getattr(interrupt, "__notes__", None)))
        print(outcome(copy.finish_sync))
        print(outcome(lambda: copy.write_sync(b"4\\n")))
        print(stored_at_last())
        """,
        prelude=SLOW_END,
    )
    assert out.splitlines() == [repr(note), "None", later, later, str(stored)]


# The awaited forms, on the test's own loop.


@pytest.fixture
def drv(cluster):
    driver = connect(cluster, pool_min_size=0)
    yield driver
    driver.close_sync()


@pytest.fixture
def table(drv):
    name = f"copy_end_{uuid.uuid4().hex[:12]}"
    drv.batch_execute_sync(f"CREATE TABLE {name} (k int PRIMARY KEY)")
    yield name
    drv.batch_execute_sync(f"DROP TABLE IF EXISTS {name}")


def count(drv, table):
    return drv.query_sync(f"SELECT count(*) FROM {table}", [])[0][0][0]


# A finish cancelled before its caller got its outcome runs on; the next
# finish, awaited or blocking, gives that outcome: the row count, or the
# error the COPY ended with (here a key the table has twice).
FINISH_AFTER_CANCEL = {
    "rows, awaited": (b"1\n2\n3\n", "await", 3),
    "rows, blocking": (b"1\n2\n3\n", "sync", 3),
    "error, awaited": (b"1\n1\n", "await", "UniqueViolation"),
    "error, blocking": (b"1\n1\n", "sync", "UniqueViolation"),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("case", list(FINISH_AFTER_CANCEL))
async def test_a_finish_after_a_cancelled_finish_gives_that_finishs_outcome(drv, table, case):
    data, form, expected = FINISH_AFTER_CANCEL[case]
    copy = await drv.copy_in(f"COPY {table} FROM STDIN")
    await copy.write(data)
    first = copy.finish()
    assert first.cancel()
    try:
        got = await copy.finish() if form == "await" else await asyncio.to_thread(copy.finish_sync)
    except Exception as error:  # noqa: BLE001 - the kind is what is checked
        got = "UniqueViolation" if "[23505]" in str(error) else repr(error)
    assert got == expected
    # Handed out once: the COPY is over.
    with pytest.raises(RuntimeError, match="^COPY already finished$"):
        await copy.finish()
    assert count(drv, table) == (expected if isinstance(expected, int) else 0)


@pytest.mark.asyncio
async def test_a_cancel_of_a_write_that_handed_its_chunk_over_gives_the_copy_up(drv, table):
    # The channel took the chunk at once: the write is over before its
    # awaitable is even awaited, but its caller, cancelled, never learns it.
    copy = await drv.copy_in(f"COPY {table} FROM STDIN")
    await copy.write(b"1\n")
    written = copy.write(b"2\n")
    assert written.cancel()
    for later in (copy.write(b"3\n"), copy.finish()):
        with pytest.raises(RuntimeError) as raised:
            await later
        assert str(raised.value) == GIVEN_UP
    assert count(drv, table) == 0
    # The COPY was aborted, not its connection lost: it serves again.
    assert (await drv.query("SELECT 7", []))[0] == [(7,)]


@pytest.mark.asyncio
async def test_a_cancel_of_a_write_still_waiting_its_turn_leaves_the_copy_open(drv, table):
    # A first write holds the COPY while the server sleeps on its first row:
    # the second waits for it, and cancelled there it has sent nothing.
    drv.batch_execute_sync(
        f"CREATE FUNCTION {table}_slow() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN IF NEW.k = 1 THEN PERFORM pg_sleep(0.5); END IF; RETURN NEW; END $$; "
        f"CREATE TRIGGER slow BEFORE INSERT ON {table} FOR EACH ROW EXECUTE FUNCTION {table}_slow()")
    copy = await drv.copy_in(f"COPY {table} FROM STDIN")
    big = b"".join(b"%d\n" % k for k in range(1, 2_000_001))
    first = copy.write(big)
    second = copy.write(b"0\n")
    assert second.cancel()
    await first
    assert await copy.finish() == 2_000_000


# A cancel swept across an awaited 32 MiB write (call_later on the test's
# loop, as asyncio turns Ctrl-C into a cancel): the write went whole (its
# awaitable had its outcome before the cancel came), or it was cut short and
# the COPY given up; never cut short with the COPY still open.
@pytest.mark.asyncio
async def test_a_cancel_swept_across_an_awaited_write_leaves_one_clear_state(drv, table):
    drv.batch_execute_sync(f"ALTER TABLE {table} ADD COLUMN pad text")
    line = b"%d\t" + b"x" * 1000 + b"\n"
    chunk = b"".join(line % i for i in range((32 << 20) // len(line % 0)))
    whole = chunk.count(b"\n")
    sql = f"COPY {table} FROM STDIN"

    async def write_once():
        copy = await drv.copy_in(sql)
        started = asyncio.get_running_loop().time()
        await copy.write(chunk)
        took = asyncio.get_running_loop().time() - started
        copy.close()
        return took

    length = min([await write_once() for _ in range(2)])
    seen, faults = set(), []
    # Up to twice the quickest write, and once far past it: a write of the
    # sweep may take longer than the two measured (a loaded machine), and the
    # sweep must pass its end.
    delays = [length * 2 * k / 60 for k in range(60)] + [length * 10]
    for delay in delays:
        copy = await drv.copy_in(sql)
        written = copy.write(chunk)

        async def wait():
            await written

        task = asyncio.ensure_future(wait())
        asyncio.get_running_loop().call_later(delay, task.cancel)
        try:
            await task
        except asyncio.CancelledError:
            pass
        cancelled = written.cancelled()
        try:
            stored = await copy.finish()
        except RuntimeError as error:
            stored = str(error)
        rows = count(drv, table)
        drv.execute_sync(f"TRUNCATE {table}", [])
        if not cancelled and stored == whole == rows:
            kind = "whole"
        elif cancelled and stored == GIVEN_UP and rows == 0:
            kind = "given-up"
        else:
            kind = "fault"
            faults.append((round(delay, 4), cancelled, stored, rows))
        seen.add(kind)
    assert faults == []
    assert seen == {"whole", "given-up"}


# next() with a Ctrl-C pending, when the next chunk has arrived already:
# the interrupt is raised, and the chunk is the next call's.
PENDING_PULL = BARE + r"""
drv = zd.PgDriver.connect(HOST, PORT, DB, USER, "", pool_size=1, pool_min_size=0, sslmode="disable")
out = drv.copy_out_sync("COPY (SELECT g FROM generate_series(1, 5000) g) TO STDOUT")
got = [next(out)]
time.sleep(0.3)
interrupts = 0
while True:
    # No Python code runs between the trip and the pull; a pull cut short
    # there leaves its chunk to the plain one that follows.
    try:
        got.extend(list(map(operator.call, [_thread.interrupt_main, functools.partial(next, out)]))[1:])
    except KeyboardInterrupt:
        interrupts += 1
    try:
        got.append(next(out))
    except StopIteration:
        break
lines = b"".join(got).split()
print(interrupts > 0, len(lines), lines == [b"%d" % g for g in range(1, 5001)])
"""


def test_a_pull_with_a_ctrl_c_pending_takes_no_chunk(cluster):
    assert run_child(cluster, "", prelude=PENDING_PULL).split() == ["True", "5000", "True"]
