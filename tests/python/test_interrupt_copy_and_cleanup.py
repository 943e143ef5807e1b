"""Ctrl-C against a COPY write in the middle of its chunk and against cleanup
calls, and the calls whose answer is already at hand, which keep the
interpreter lock. Each case runs in a child process of its own (see
test_interrupt)."""

from __future__ import annotations

import pytest

from test_interrupt import BARE, LATER, run_child

# A real timer (SIGALRM, raising KeyboardInterrupt as Ctrl-C's handler does)
# fired at delays swept across the time a 32 MiB write_sync takes: over its
# whole length, and densely over its first quarter, where the chunk is
# converted and its first slices handed over while the rest waits for the
# connection. After every shot the COPY is finished and what it stored is
# checked: the write's whole chunk, or nothing of it; never the rows sent
# before the interrupt, nor a row cut short. A COPY the interrupt gave up
# refuses every later write and its finish. And an interrupted write either
# sent nothing, the COPY still open, or gave the COPY up: an interrupt that
# leaves the chunk sent whole and the COPY open, which the caller cannot
# tell from one that sent nothing, comes only from a signal that lands after
# the write's last look for one, in the instant before it returns.
TIMER_SWEEP = BARE + r"""
signal.signal(signal.SIGALRM, signal.default_int_handler)
TABLE = "swept_write_%d" % os.getpid()
drv = zd.PgDriver.connect(HOST, PORT, DB, USER, "", pool_size=2, pool_min_size=0, sslmode="disable")
drv.execute_sync(f"CREATE UNLOGGED TABLE {TABLE} (i int, pad text)", [])
PAD = 1000
LINE = b"%d\t" + b"x" * PAD + b"\n"
CHUNK = b"".join(LINE % i for i in range((32 << 20) // len(LINE % 0)))
ROWS = CHUNK.count(b"\n")
COPY = f"COPY {TABLE} FROM STDIN"

def write_once():
    copy = drv.copy_in_sync(COPY)
    started = time.perf_counter()
    copy.write_sync(CHUNK)
    took = time.perf_counter() - started
    copy.close()
    return took

length = min(write_once() for _ in range(2))
# One shot far past the end comes first: a loaded machine may slow the
# sweep's writes past the two measured, and the sweep must see a whole one.
delays = [length * 10] + [length * 1.2 * k / 100 for k in range(100)] + [length / 4 * k / 200 for k in range(200)]
# A timer set to 0 is a timer turned off: the earliest shots fire at once.
delays = [max(delay, 1e-4) for delay in delays]
# On a loaded machine the sweep ends early rather than running past the
# child's bound; its sparse first pass already reaches both ends.
budget_end = time.monotonic() + 300
seen = set()
faults = []
sent_and_open = 0
for delay in delays:
    if time.monotonic() > budget_end:
        break
    copy = drv.copy_in_sync(COPY)
    interrupted = False
    try:
        signal.setitimer(signal.ITIMER_REAL, delay)
        try:
            copy.write_sync(CHUNK)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    except KeyboardInterrupt:
        interrupted = True
    try:
        copy.write_sync(b"")
        given_up = False
    except RuntimeError:
        given_up = True
    try:
        stored = copy.finish_sync()
    except RuntimeError:
        stored = None
    rows, whole = drv.query_sync(
        f"SELECT count(*), count(*) FILTER (WHERE length(pad) = {PAD}) FROM {TABLE}", [])[0][0]
    drv.execute_sync(f"TRUNCATE {TABLE}", [])
    if given_up:
        kind = "given-up" if stored is None and rows == 0 else "fault"
    elif stored == ROWS == rows == whole:
        kind = "sent-and-open" if interrupted else "whole"
    elif interrupted and stored == rows == 0:
        kind = "nothing-sent"
    else:
        kind = "fault"
    seen.add(kind)
    if kind == "fault":
        faults.append((round(delay, 4), interrupted, given_up, stored, rows, whole))
    sent_and_open += kind == "sent-and-open"
print("faults", len(faults), faults[:3])
# The sweep reached both ends: writes that went whole, and writes given up.
print("covered", {"whole", "given-up"} <= seen)
print("sent and open at most once", sent_and_open <= 1, sent_and_open)
"""


def test_a_timer_swept_across_a_large_write_never_leaves_part_of_the_chunk_committable(cluster):
    out = run_child(cluster, "", prelude=TIMER_SWEEP, timeout=600)
    lines = out.splitlines()
    assert lines[:2] == ["faults 0 []", "covered True"]
    assert lines[2].startswith("sent and open at most once True"), lines[2]


def test_savepoint_rollback_with_a_ctrl_c_pending_rolls_back_then_raises(cluster):
    # An inner block (Django's nested atomic()) left by a first Ctrl-C rolls
    # back to its savepoint while a second one is pending: the savepoint's
    # work is undone before the interrupt goes on, and the outer block,
    # committed later, keeps only its own row.
    out = run_child(
        cluster,
        """
        tx = drv.begin()
        tx.execute_sync(INSERT, [])
        tx.savepoint("inner")
        tx.execute_sync(INSERT, [])
        rollback = functools.partial(tx.savepoint_rollback, "inner")
        try:
            list(map(operator.call, [_thread.interrupt_main, rollback]))
        except KeyboardInterrupt:
            print("interrupted")
        print("status", tx.transaction_status())
        tx.commit_sync()
        report()
        """,
        prelude=LATER,
    )
    assert out.split() == ["interrupted", "status", "2", "committed", "1", "drawn", "2"]


# A program that has only awaited so far: its first blocking call is the
# close of a COPY it started with the awaitable methods, with a Ctrl-C
# pending. The close aborts the COPY, and only then is the interrupt raised:
# the rows are not stored and the pool's one connection serves again. Either
# the COPY is idle (the close needs no wait), or an awaited write is still
# in flight, its data held up by a trigger that sleeps on the first row, and
# the close waits for it. The write's rows are wide, so that it holds far
# more than the socket buffers and the COPY's channel take while the trigger
# sleeps, yet costs the server little once it goes on.
FIRST_CLOSE = BARE + r"""
import asyncio
TABLE = "first_close_%d" % os.getpid()
drv = zd.PgDriver.connect(HOST, PORT, DB, USER, "", pool_size=1, pool_min_size=0, sslmode="disable",
                          pool_wait_timeout=30)

async def start(write_in_flight):
    await drv.execute(f"CREATE TABLE {TABLE} (k int, pad text)", [])
    await drv.execute(
        f"CREATE FUNCTION {TABLE}_slow() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN IF NEW.k = 1 THEN PERFORM pg_sleep(1); END IF; RETURN NEW; END $$", [])
    await drv.execute(
        f"CREATE TRIGGER slow BEFORE INSERT ON {TABLE} FOR EACH ROW EXECUTE FUNCTION {TABLE}_slow()", [])
    copy = await drv.copy_in(f"COPY {TABLE} FROM STDIN")
    if write_in_flight:
        copy.write(b"".join(b"%d\t%s\n" % (k, b"x" * 1000) for k in range(1, 16_000)))
    else:
        await copy.write(b"1\tx\n2\tx\n")
    return copy
"""


@pytest.mark.parametrize("write_in_flight", [False, True], ids=["idle-copy", "write-in-flight"])
def test_copy_close_as_the_first_blocking_call_with_a_ctrl_c_pending_aborts_the_copy(cluster, write_in_flight):
    out = run_child(
        cluster,
        f"""
        copy = asyncio.run(start({write_in_flight}))
        try:
            list(map(operator.call, [_thread.interrupt_main, copy.close]))
        except KeyboardInterrupt:
            print("interrupted")
        try:
            print("stored", drv.query_sync(f"SELECT count(*) FROM {{TABLE}}", [])[0][0][0])
        except ConnectionError as error:
            print("connection still taken:", error)
        try:
            copy.finish_sync()
        except RuntimeError as error:
            print(error)
        """,
        prelude=FIRST_CLOSE,
    )
    assert out.splitlines() == ["interrupted", "stored 0", "COPY already finished"]


# Whether a call lets the interpreter lock go, seen by a thread that counts
# while it holds the lock. The main thread keeps the lock through C code
# alone (map, operator.call, functools.partial, sum), which never hands it
# over by itself: first long enough for the counting thread to ask for the
# lock (one switch interval, once it gets a core, which on a loaded machine
# can take a while), so that it gets the lock at once whenever the call lets
# it go, then around the call, reading the count before and after.
LOCK_WATCH = BARE + r"""
import itertools
TABLE = "lock_watch_%d" % os.getpid()
drv = zd.PgDriver.connect(HOST, PORT, DB, USER, "", pool_size=2, pool_min_size=0, sslmode="disable")
drv.execute_sync(f"CREATE TABLE {TABLE} (k int)", [])
# A COPY small enough that the server sends it, its end and its
# ReadyForQuery in one write: it has all arrived once the COPY has started.
SMALL_OUT = "COPY (SELECT g FROM generate_series(1, 100) g) TO STDOUT"
COPY_IN = f"COPY {TABLE} FROM STDIN"

def lets_the_lock_go(call):
    ticks = itertools.count()
    stop = []
    def count():
        while not stop:
            next(ticks)
    sys.setswitchinterval(0.001)
    counter = threading.Thread(target=count)
    counter.start()
    hold = functools.partial(sum, range(15_000_000))
    seen = functools.partial(repr, ticks)
    _, before, _, after = list(map(operator.call, [hold, seen, call, seen]))
    stop.append(True)
    counter.join()
    return before != after
"""

# (the set-up, the call, and whether it lets the lock go).
LOCK_CALLS = {
    "PgCopyOut next, the COPY's answer arrived": (
        "out = drv.copy_out_sync(SMALL_OUT)", "functools.partial(list, out)", False),
    "PgCopyOut.close": ("out = drv.copy_out_sync(SMALL_OUT)", "out.close", False),
    "PgCopyIn.close": ("copy = drv.copy_in_sync(COPY_IN)", "copy.close", False),
    "PgCopyIn.write_sync, room for the chunk": (
        "copy = drv.copy_in_sync(COPY_IN)", "functools.partial(copy.write_sync, b'1\\n')", False),
    # A call that waits for the server lets it go, which shows the watch
    # works. The counting thread may still miss so short a wait when it got
    # no core in time: this one is watched up to three times.
    "query_sync": ("", "functools.partial(drv.query_sync, 'SELECT 1', [])", True),
}


@pytest.mark.parametrize("call", list(LOCK_CALLS))
def test_a_call_whose_answer_is_at_hand_keeps_the_interpreter_lock(cluster, call):
    setup, make_call, lets_go = LOCK_CALLS[call]
    watches = 3 if lets_go else 1
    out = run_child(
        cluster,
        f"""
        {setup}
        call = {make_call}
        print(any(lets_the_lock_go(call) for _ in range({watches})))
        """,
        prelude=LOCK_WATCH,
    )
    assert out.split() == [str(lets_go)]
