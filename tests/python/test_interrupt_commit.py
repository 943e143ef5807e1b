"""Ctrl-C on a transaction's finish. Its cancel request reaches the backend
that runs the finish's work, whatever the pool's other connections do; once
COMMIT was sent, what the transaction says afterwards leaves its outcome
open. Each case runs in a child process (see test_interrupt.py)."""

from __future__ import annotations

import pytest

from test_interrupt import ENDING_CALLS, STALLED_COPY_OUT, run_child

UNKNOWN = (
    "transaction interrupted: the call was given up after COMMIT was sent, so the outcome is unknown: "
    "the server may have committed the transaction"
)
ROLLED_BACK = (
    "transaction interrupted: a blocking call on it was given up, its connection was closed and the server "
    "rolled the transaction back"
)

# Child side: a table whose rows are checked by a deferred trigger at COMMIT,
# and that trigger waits for the advisory lock the holder holds.
DEFERRED_CHECK = r"""
holder.batch_execute_sync(f'''
    CREATE TABLE {TABLE} (k int);
    CREATE FUNCTION {TABLE}_check() RETURNS trigger LANGUAGE plpgsql
        AS $$ BEGIN PERFORM pg_advisory_xact_lock({KEY}); RETURN NULL; END $$;
    CREATE CONSTRAINT TRIGGER {TABLE}_check AFTER INSERT ON {TABLE}
        DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION {TABLE}_check();
''')

def waiting(pid):
    return pid in waiter_pids()

def interrupt_once_waiting(pid):
    def run():
        for _ in deadline_loop("the backend to wait for the lock"):
            if waiting(pid):
                break
        os.kill(os.getpid(), signal.SIGINT)
    thread = threading.Thread(target=run)
    thread.start()
    return thread

# Whether the backend stopped waiting while the lock is still held: only a
# cancel request that reached it ends its wait.
def stops_waiting(pid):
    end = time.monotonic() + 20
    while time.monotonic() < end:
        if not waiting(pid):
            return "cancelled"
        time.sleep(0.02)
    return "still waiting"

def outcome(step):
    try:
        return repr(step())
    except Exception as error:
        return type(error).__name__ + ": " + str(error)
"""


@pytest.mark.parametrize(
    ("pool_size", "others"), [(1, "idle"), (2, "idle"), (2, "busy"), (4, "idle"), (4, "busy")]
)
def test_an_interrupted_commit_cancels_its_own_backend(cluster, pool_size, others):
    out = run_child(
        cluster,
        DEFERRED_CHECK
        + f"""
drv = connect(pool_size={pool_size}, pool_min_size={pool_size})
for _ in deadline_loop("the pool to open its connections"):
    if watcher.query_sync("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1",
                          [APP])[0][0][0] == {pool_size} + 2:  # with the holder's and the watcher's
        break
# The pool's other connections: left idle, or each busy with a statement
# that waits for a second lock the holder holds.
holder.query_sync("SELECT pg_advisory_lock($1)", [KEY + 1])
busy = []
if "{others}" == "busy":
    for _ in range({pool_size} - 1):
        busy.append(threading.Thread(target=drv.query_sync, args=("SELECT pg_advisory_xact_lock($1)", [KEY + 1])))
        busy[-1].start()
    for _ in deadline_loop("the other connections to be busy"):
        if len(waiter_pids()) == len(busy):
            break
others = set(waiter_pids())
tx = drv.begin()
pid = tx.query_sync("SELECT pg_backend_pid()", [])[0][0][0]
tx.execute_sync(f"INSERT INTO {{TABLE}} VALUES (1)", [])
thread = interrupt_once_waiting(pid)
try:
    tx.commit_sync()
    print("committed")
except KeyboardInterrupt:
    print("interrupted")
thread.join()
print(stops_waiting(pid))
# The other connections' statements were left alone.
print("others still waiting", others <= set(waiter_pids()))
holder.query_sync("SELECT pg_advisory_unlock_all()", [])
for thread in busy:
    thread.join()
print("kept", watcher.query_sync(f"SELECT count(*) FROM {{TABLE}}", [])[0][0][0])
print(outcome(tx.commit_sync))
print(outcome(tx.transaction_status))
print(outcome(tx.rollback_sync))
""",
    )
    assert out.splitlines() == [
        "interrupted",
        "cancelled",
        "others still waiting True",
        "kept 0",
        "ConnectionError: " + UNKNOWN,
        "4",
        "None",
    ]


# How a finish's wait is held up before it sends its command, by another
# thread that works on the same pin: a COPY TO STDOUT that thread reads, a
# statement of that thread that holds the pin, or such a statement queued
# behind a COPY that the finish ends first. Each is what the main thread
# opens, and what the other thread runs.
HELD_UP_BY = {
    "copy": (f'out = txn.copy_out_sync(f"{STALLED_COPY_OUT}")', "for _ in out: pass"),
    "statement": ("", "txn.query_sync(BLOCKING, [KEY])"),
    "statement-behind-an-ended-copy": ('out = txn.copy_out_sync("COPY (SELECT 1) TO STDOUT")',
                                       "txn.query_sync(BLOCKING, [KEY])"),
}
# What that thread's call raises: a statement holds the pin, so the given
# up transaction's connection is closed once the cancelled statement has
# its error; the COPY's read does not hold it, so the connection is closed
# at once, as a rule before the error of the cancel request arrives.
OTHER_THREAD_RAISES = {
    "copy": {"ConnectionError connection", "RuntimeError [57014]"},
    "statement": {"RuntimeError [57014]"},
    "statement-behind-an-ended-copy": {"RuntimeError [57014]"},
}


@pytest.mark.parametrize("held_up_by", sorted(HELD_UP_BY))
@pytest.mark.parametrize("call", sorted(ENDING_CALLS))
def test_an_interrupted_finish_cancels_what_another_thread_runs_on_its_connection(cluster, call, held_up_by):
    # The other thread's work waits for the lock the holder holds. Given up
    # while it waits for that work, the finish gives the transaction up and
    # cancels the work on the server, also after it ended a COPY itself:
    # nothing of the transaction keeps running, or holding its locks, after
    # the call.
    out = run_child(
        cluster,
        DEFERRED_CHECK
        + f"""
drv = connect()
txn = drv.begin()
pid = txn.query_sync("SELECT pg_backend_pid()", [])[0][0][0]
txn.execute_sync(f"INSERT INTO {{TABLE}} VALUES (1)", [])
txn.savepoint("inner")
{HELD_UP_BY[held_up_by][0]}
def other():
    try:
        {HELD_UP_BY[held_up_by][1]}
        return "ended"
    except Exception as error:
        return type(error).__name__ + " " + str(error).split()[0]
ended = []
worker = threading.Thread(target=lambda: ended.append(other()))
worker.start()
for _ in deadline_loop("the other thread's work to wait for the lock"):
    if waiting(pid):
        break
print(interrupted_inside("{call}", {ENDING_CALLS[call]}))
print(stops_waiting(pid))
worker.join(30)
print(*ended or ["still waiting"])
holder.query_sync("SELECT pg_advisory_unlock_all()", [])
print("kept", watcher.query_sync(f"SELECT count(*) FROM {{TABLE}}", [])[0][0][0])
print(outcome(txn.commit_sync))
""",
    )
    interrupted, cancelled, other_thread, *rest = out.splitlines()
    assert [interrupted, cancelled] == ["interrupted", "cancelled"]
    assert other_thread in OTHER_THREAD_RAISES[held_up_by]
    assert rest == ["kept 0", "ConnectionError: " + ROLLED_BACK]


def test_a_finish_given_up_behind_another_threads_commit_leaves_that_commit_alone(cluster):
    # The other thread's commit holds the pin while its COMMIT waits for the
    # lock at the deferred check; a rollback waits its turn behind it and is
    # given up. The connection is that commit's now: no cancel request goes
    # there, and what the commit did stands and is what the transaction says.
    out = run_child(
        cluster,
        DEFERRED_CHECK
        + """
drv = connect()
txn = drv.begin()
pid = txn.query_sync("SELECT pg_backend_pid()", [])[0][0][0]
txn.execute_sync(f"INSERT INTO {TABLE} VALUES (1)", [])
committed = []
worker = threading.Thread(target=lambda: committed.append(outcome(txn.commit_sync)))
worker.start()
for _ in deadline_loop("the COMMIT to wait for the lock"):
    if waiting(pid):
        break
print(interrupted_inside("rollback_sync", txn.rollback_sync))
holder.query_sync("SELECT pg_advisory_unlock_all()", [])
worker.join(30)
print("commit", *committed)
print("kept", watcher.query_sync(f"SELECT count(*) FROM {TABLE}", [])[0][0][0])
print(outcome(txn.commit_sync))
print(outcome(txn.transaction_status))
""",
    )
    assert out.splitlines() == [
        "interrupted",
        "commit None",
        "kept 1",
        "RuntimeError: transaction already finished",
        "0",
    ]
