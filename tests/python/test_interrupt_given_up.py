"""What a blocking call given up by Ctrl-C leaves behind: a transaction whose
call was interrupted while it waited (for another thread's statement, or for
a COPY write in flight on it) is ended on the server at once, without a
later call on it; a COPY OUT whose pull was interrupted says so at its next
pull rather than ending as if whole. Each case runs in a child process of
its own (see test_interrupt)."""

from __future__ import annotations

import pytest

from test_interrupt import PRELUDE, run_child

# The transaction of each case: a row inserted, a savepoint set, and a table
# whose trigger waits, at its first row, for the advisory lock the holder
# holds, so that a COPY into it stops at its first row.
PIN = PRELUDE + r"""
import _thread, asyncio, functools, operator
holder.batch_execute_sync(
    f"CREATE TABLE {TABLE} (k int, pad text);"
    f"CREATE FUNCTION {TABLE}_held() RETURNS trigger LANGUAGE plpgsql AS "
    f"$$ BEGIN IF NEW.k = 1 THEN PERFORM pg_advisory_lock({KEY}); END IF; RETURN NEW; END $$;"
    f"CREATE TRIGGER held BEFORE INSERT ON {TABLE} FOR EACH ROW EXECUTE FUNCTION {TABLE}_held()")
drv = connect()
tx = drv.begin()
tx.execute_sync(f"INSERT INTO {TABLE} VALUES (0, '')", [])
tx.savepoint("inner")
COPY = f"COPY {TABLE} FROM STDIN"
# Far more than the socket buffers and the COPY's own channel hold, so a
# write of it waits while the server waits at the first row.
ROWS = b"".join(b"%d\t%s\n" % (k, b"x" * 1000) for k in range(1, 16_000))

def left_in_a_transaction():
    # The watcher's own query aside, no backend of this child is left with
    # a transaction open: neither the block nor a COPY on it.
    for _ in deadline_loop("the transaction to end on the server", 30):
        left = watcher.query_sync(
            "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1"
            " AND xact_start IS NOT NULL AND pid <> pg_backend_pid()", [APP])[0][0][0]
        if left == 0:
            return left
"""

# What holds the call up: an awaited write of the COPY open on the
# transaction (the commands that end the COPY wait for it), another
# thread's statement on it (which holds the transaction for its whole
# exchange), or, for a COPY write, the server that stopped reading its rows.
HOLDUPS = {
    "copy-write-in-flight": """
        async def start_writing():
            copy = await tx.copy_in(COPY)
            return copy, copy.write(ROWS)
        in_flight = asyncio.run(start_writing())
        wait_for_waiter()
        """,
    "another-threads-statement": """
        in_flight = threading.Thread(target=tx.query_sync, args=("SELECT pg_advisory_lock($1)", [KEY]))
        in_flight.start()
        wait_for_waiter()
        """,
    "the-server": """
        copy = tx.copy_in_sync(COPY)
        """,
}

# (the call, and how the Ctrl-C comes: pending as the call starts, as in a
# second Ctrl-C while an `except` block cleans up, or during its wait).
CALLS = {
    "rollback_sync": ("tx.rollback_sync", "pending"),
    "savepoint_rollback": ("functools.partial(tx.savepoint_rollback, 'inner')", "pending"),
    "commit_sync": ("tx.commit_sync", "during"),
    # Its COPY is given up, whose abort alone would leave a failed block open.
    "write_sync": ("lambda: copy.write_sync(ROWS)", "during"),
}

CASES = [
    (holdup, call)
    for holdup in ["copy-write-in-flight", "another-threads-statement"]
    for call in ["rollback_sync", "savepoint_rollback", "commit_sync"]
] + [("the-server", "write_sync")]


@pytest.mark.parametrize(("holdup", "call"), CASES)
def test_a_transaction_call_interrupted_in_its_wait_ends_the_transaction_at_once(cluster, holdup, call):
    make_call, ctrl_c = CALLS[call]
    out = run_child(
        cluster,
        HOLDUPS[holdup]
        + f"""
        call = {make_call}
        try:
            if "{ctrl_c}" == "pending":
                list(map(operator.call, [_thread.interrupt_main, call]))
            else:
                sigint_once_inside("{call}")
                call()
        except KeyboardInterrupt:
            sys.setprofile(None)
            print("interrupted")
        # The transaction is ended while what held the call up may still go
        # on (it goes on once the lock is free); the program keeps the
        # transaction and makes no further call on it.
        holder.query_sync("SELECT pg_advisory_unlock($1)", [KEY])
        print("left", left_in_a_transaction())
        print("kept", watcher.query_sync(f"SELECT count(*) FROM {{TABLE}}", [])[0][0][0])
        print("status", tx.transaction_status())
        """,
        prelude=PIN,
    )
    assert out.split() == ["interrupted", "left", "0", "kept", "0", "status", "4"]


@pytest.mark.parametrize("pinned", [False, True], ids=["driver", "transaction"])
def test_a_pull_after_an_interrupted_one_raises_rather_than_ending_the_stream(cluster, pinned):
    # The third row waits for the holder's advisory lock; the first two are
    # large enough that the server sends the first whole at once, so the
    # second pull is the one that waits. A reader that catches
    # the KeyboardInterrupt and reads on must not take the rows it got for
    # the whole of them.
    out = run_child(
        cluster,
        f"""
        drv = connect()
        target = drv.begin() if {pinned} else drv
        out = target.copy_out_sync(
            f"COPY (SELECT g, repeat('x', 10000), CASE WHEN g = 3 THEN pg_advisory_lock({{KEY}}) END"
            " FROM generate_series(1, 5) g) TO STDOUT")
        first = next(out)
        sigint_once_inside("next")
        try:
            next(out)
        except KeyboardInterrupt:
            sys.setprofile(None)
            print("interrupted")
        holder.query_sync("SELECT pg_advisory_unlock($1)", [KEY])
        for _ in range(2):
            try:
                next(out)
                print("a chunk")
            except StopIteration:
                print("ended")
            except RuntimeError as error:
                print(error)
        """,
    )
    assert out.splitlines() == ["interrupted"] + [
        "COPY already finished: a pull of it was interrupted, which ended it before all its rows were read"
    ] * 2
