"""Ctrl-C while a transaction's command waits to end a COPY TO STDOUT of
its own that has sent nothing yet: the COPY's statement is cancelled on the
server, as an interrupted pull of it would be."""

from __future__ import annotations

import pytest

from test_interrupt import ENDING_CALLS, run_child

# Its second row waits for the advisory lock the holder holds. Before that
# wait, the warning of an unlock of a lock not held makes the server send
# what it has kept back: the COPY's start and its first row. Once that row is
# pulled, the call that ends the COPY waits for its next message.
STALLED_COPY_OUT = (
    "COPY (SELECT g, CASE WHEN g = 2 THEN pg_advisory_lock({KEY} + pg_advisory_unlock({KEY} + 1)::int) END"
    " FROM generate_series(1, 2) g) TO STDOUT"
)


@pytest.mark.parametrize("call", sorted(ENDING_CALLS))
def test_sigint_while_a_call_waits_on_an_unread_copy_out_cancels_its_statement(cluster, call):
    out = run_child(
        cluster,
        f"""
        holder.execute_sync(f"CREATE TABLE {{TABLE}} (k int)", [])
        drv = connect()
        txn = drv.begin()
        txn.execute_sync(f"INSERT INTO {{TABLE}} VALUES (1)", [])
        txn.savepoint("inner")
        out = txn.copy_out_sync(f"{STALLED_COPY_OUT}")
        print("pulled:", next(out))
        wait_for_waiter()
        call = {ENDING_CALLS[call]}
        sigint_once_inside("{call}")
        try:
            call()
            sys.setprofile(None)
            print("returned")
        except KeyboardInterrupt:
            sys.setprofile(None)
            print("interrupted")
        # Cancelled while the holder still holds the lock.
        for _ in deadline_loop("the COPY's statement to go"):
            if not waiter_pids():
                break
        print("waiter gone")
        holder.query_sync("SELECT pg_advisory_unlock($1)", [KEY])
        def outcome(step):
            try:
                return repr(step())
            except Exception as error:
                return type(error).__name__ + " " + str(error).split(":")[0]
        print("commit:", outcome(txn.commit_sync))
        print("rollback:", outcome(txn.rollback_sync))
        print("kept:", drv.query_sync(f"SELECT count(*) FROM {{TABLE}}", [])[0][0][0])
        """,
    )
    assert out.splitlines() == [
        "pulled: b'1\\t\\\\N\\n'",
        "interrupted",
        "waiter gone",
        "commit: ConnectionError transaction interrupted",
        "rollback: None",
        "kept: 0",
    ]
