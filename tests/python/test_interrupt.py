"""Ctrl-C during a blocking method. Each case runs in a child process that
sends itself SIGINT once the statement is visibly waiting (on the server, or
on a fake server that never answers), once the call waits behind a provider
call that hangs, or just before the process's first blocking call starts."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

# Shared by every child: a driver factory, a blocking statement on an
# advisory lock held by another driver, and a thread that sends SIGINT once
# that statement is seen waiting for the lock.
# Child side: sends SIGINT 0.3 s after the call named `name` has begun on the
# main thread (a profile hook sees it start); from then on no Python code
# runs there before the call waits. For a call whose interrupt must come
# once the server has reached a point (what it was sent is taken),
# sigint_once_when sends it once a server-side condition holds.
SIGINT_ONCE_INSIDE = r"""
def sigint_once_when(condition):
    def interrupt():
        end = time.monotonic() + 30
        while not condition() and time.monotonic() < end:
            time.sleep(0.02)
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt).start()

def sigint_once_inside(name):
    entered = threading.Event()
    def watch(frame, event, arg):
        if event == "c_call" and getattr(arg, "__name__", "") == name:
            entered.set()
    def interrupt():
        entered.wait(30)
        time.sleep(0.3)
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt).start()
    sys.setprofile(watch)

# Runs call(), whose blocking call is named `name`, with SIGINT sent inside it.
def interrupted_inside(name, call):
    sigint_once_inside(name)
    try:
        call()
        return "returned"
    except KeyboardInterrupt:
        return "interrupted"
    finally:
        sys.setprofile(None)
"""

PRELUDE = r"""
import os, signal, sys, threading, time
from django_zun import _zun_driver as zd

# A child started in the background inherits SIGINT ignored, and Python then
# leaves it ignored: put Python's own handler in place, as an interactive
# interpreter has it.
signal.signal(signal.SIGINT, signal.default_int_handler)

HOST, PORT, DB, USER = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
KEY = 4242001 + os.getpid()
# This child's own: its backends are found by the name, its table is its own.
APP = "interrupt-%d" % os.getpid()
TABLE = "interrupt_%d" % os.getpid()

def connect(**overrides):
    arguments = dict(host=HOST, port=PORT, dbname=DB, user=USER, password="", pool_size=2,
                     pool_min_size=0, sslmode="disable", application_name=APP)
    arguments.update(overrides)
    return zd.PgDriver.connect(**arguments)

def deadline_loop(what, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        yield
        time.sleep(0.02)
    raise SystemExit("timed out waiting for " + what)

holder = connect(pool_size=1)
holder.query_sync("SELECT pg_advisory_lock($1)", [KEY])
watcher = connect(pool_size=1)

# A backend of this child waiting for a lock: the advisory lock, a table
# lock or another transaction's row.
def waiter_pids():
    rows, _ = watcher.query_sync(
        "SELECT l.pid FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid"
        " WHERE NOT l.granted AND a.application_name = $1",
        [APP])
    return [row[0] for row in rows]

def wait_for_waiter():
    for _ in deadline_loop("the statement to wait for the lock"):
        pids = waiter_pids()
        if pids:
            return pids[0]

def interrupt_when_waiting(found):
    def run():
        found.append(wait_for_waiter())
        os.kill(os.getpid(), signal.SIGINT)
    thread = threading.Thread(target=run)
    thread.start()
    return thread

BLOCKING = "SELECT pg_advisory_lock($1)"
""" + SIGINT_ONCE_INSIDE

CALLS = {
    "query_sync": "drv.query_sync(BLOCKING, [KEY])",
    "execute_sync": "drv.execute_sync(BLOCKING, [KEY])",
    "fetch_dicts_sync": "drv.fetch_dicts_sync(BLOCKING, [KEY], ['x'])",
}


def run_child(cluster, body: str, prelude: str = PRELUDE, timeout: float = 60) -> str:
    code = prelude + textwrap.dedent(body)
    done = subprocess.run(
        [sys.executable, "-c", code, cluster.host, str(cluster.port), cluster.dbname, cluster.user_trust,
         cluster.user_scram, cluster.password],
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


@pytest.mark.parametrize("prepared", [True, False], ids=["prepared", "one-shot"])
@pytest.mark.parametrize("call", sorted(CALLS))
def test_sigint_cancels_statement_and_discards_connection(cluster, call, prepared):
    out = run_child(
        cluster,
        f"""
        drv = connect(prepared_statements={prepared})
        found = []
        thread = interrupt_when_waiting(found)
        try:
            {CALLS[call]}
        except KeyboardInterrupt:
            print("interrupted")
        thread.join()
        # The statement was cancelled on the server: the lock waiter is gone
        # while the holder still holds the lock.
        for _ in deadline_loop("the waiter to go"):
            if not waiter_pids():
                break
        print("waiter gone")
        # The next call works, on another backend.
        pid = drv.query_sync("SELECT pg_backend_pid()", [])[0][0][0]
        print("same backend" if pid == found[0] else "other backend")
        """,
    )
    assert out.split() == ["interrupted", "waiter", "gone", "other", "backend"]


# What the holder does before the call, so that the call's statement waits:
# the advisory lock is held from the start; a table lock stops a COPY from
# starting; an uncommitted row with the same key stops a COPY FROM at its
# end, when its rows are inserted.
SETUPS = {
    "advisory": "",
    "table-lock": "held = holder.begin(); held.execute_sync(f'LOCK TABLE {TABLE} IN ACCESS EXCLUSIVE MODE', [])",
    "same-key": "held = holder.begin(); held.execute_sync(f'INSERT INTO {TABLE} VALUES (1)', [])",
}

# (the holder's setup, the blocking call on `target`: the driver itself or a
# transaction on it).
TARGET_CALLS = {
    "batch_execute_sync": ("advisory", "target.batch_execute_sync(f'SELECT pg_advisory_lock({KEY})')"),
    "copy_in_sync start": ("table-lock", "target.copy_in_sync(f'COPY {TABLE} FROM STDIN')"),
    "copy_out_sync start": ("table-lock", "target.copy_out_sync(f'COPY {TABLE} TO STDOUT')"),
    "PgCopyIn.finish_sync": (
        "same-key",
        "copy = target.copy_in_sync(f'COPY {TABLE} FROM STDIN'); copy.write_sync(b'1\\n'); copy.finish_sync()",
    ),
    "PgCopyOut next chunk": (
        "advisory",
        "list(target.copy_out_sync(f'COPY (SELECT pg_advisory_lock({KEY})) TO STDOUT'))",
    ),
}
PINNED_ONLY_CALLS = {
    "query_sync": ("advisory", "target.query_sync(BLOCKING, [KEY])"),
    "execute_sync": ("advisory", "target.execute_sync(BLOCKING, [KEY])"),
}


@pytest.mark.parametrize(
    ("pinned", "call"),
    [(False, name) for name in TARGET_CALLS] + [(True, name) for name in {**TARGET_CALLS, **PINNED_ONLY_CALLS}],
    ids=lambda value: {False: "driver", True: "transaction"}.get(value, value),
)
def test_sigint_cancels_statement_on_held_connection(cluster, pinned, call):
    setup, statement = {**TARGET_CALLS, **PINNED_ONLY_CALLS}[call]
    out = run_child(
        cluster,
        f"""
        holder.execute_sync(f"CREATE TABLE {{TABLE}} (k int PRIMARY KEY)", [])
        {SETUPS[setup]}
        drv = connect()
        target = drv.begin() if {pinned} else drv
        found = []
        thread = interrupt_when_waiting(found)
        try:
            {statement}
        except KeyboardInterrupt:
            print("interrupted")
        thread.join()
        # The statement was cancelled on the server while the holder still
        # holds what it waited for.
        for _ in deadline_loop("the waiter to go"):
            if not waiter_pids():
                break
        print("waiter gone")
        if {pinned}:
            # The transaction gave its connection up: it says so, and a
            # rollback has nothing left to do.
            try:
                target.query_sync("SELECT 1", [])
            except ConnectionError as error:
                print("transaction", str(error).split(":")[0].split()[-1])
            print("status", target.transaction_status())
            target.rollback_sync()
            print("rolled back")
        # The driver serves on another backend.
        pid = drv.query_sync("SELECT pg_backend_pid()", [])[0][0][0]
        print("same backend" if pid == found[0] else "other backend")
        """,
    )
    expected = ["interrupted", "waiter", "gone"]
    if pinned:
        expected += ["transaction", "interrupted", "status", "4", "rolled", "back"]
    assert out.split() == expected + ["other", "backend"]


def test_handler_that_does_not_raise_lets_call_finish(cluster):
    out = run_child(
        cluster,
        """
        seen = threading.Event()
        signal.signal(signal.SIGINT, lambda *_: seen.set())
        drv = connect()
        def release_after_signal():
            seen.wait(30)
            holder.query_sync("SELECT pg_advisory_unlock($1)", [KEY])
        threading.Thread(target=release_after_signal).start()
        thread = interrupt_when_waiting([])
        rows, _ = drv.query_sync("SELECT pg_advisory_lock($1) IS NULL", [KEY])
        thread.join()
        print("handler ran" if seen.is_set() else "handler did not run", rows[0][0])
        """,
    )
    assert out.split() == ["handler", "ran", "False"]


def test_call_on_other_thread_is_not_interrupted(cluster):
    out = run_child(
        cluster,
        """
        drv = connect()
        result = []
        worker = threading.Thread(target=lambda: result.append(drv.query_sync(BLOCKING, [KEY])))
        worker.start()
        wait_for_waiter()
        try:
            os.kill(os.getpid(), signal.SIGINT)
            worker.join()  # KeyboardInterrupt lands here, in the main thread
        except KeyboardInterrupt:
            print("main interrupted")
        holder.query_sync("SELECT pg_advisory_unlock($1)", [KEY])
        worker.join()
        print("worker finished", len(result))
        """,
    )
    assert out.split() == ["main", "interrupted", "worker", "finished", "1"]


# A server that accepts and then never answers: at start-up, or once
# start-up is done and the first statement has arrived.
FAKE_SERVER = r"""
import socket, struct
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
arrived = threading.Event()
kept = []

def message(kind, payload):
    return kind + struct.pack("!i", len(payload) + 4) + payload

def serve(answer_startup):
    while True:
        conn, _ = listener.accept()
        kept.append(conn)
        length = struct.unpack("!i", conn.recv(4))[0]
        body = conn.recv(length - 4)
        if struct.unpack("!i", body[:4])[0] == 80877102:  # a CancelRequest
            continue
        if not answer_startup:
            arrived.set()
            continue
        params = b"".join(message(b"S", k + b"\0" + v + b"\0") for k, v in [
            (b"server_version", b"16.0"), (b"client_encoding", b"UTF8"), (b"DateStyle", b"ISO, MDY"),
            (b"integer_datetimes", b"on"), (b"standard_conforming_strings", b"on"), (b"TimeZone", b"UTC")])
        conn.sendall(message(b"R", struct.pack("!i", 0)) + params
                     + message(b"K", struct.pack("!ii", 1234, 5678)) + message(b"Z", b"I"))
        conn.recv(65536)  # the first request, never answered
        arrived.set()
"""


@pytest.mark.parametrize("answer_startup", [False, True], ids=["silent-at-startup", "silent-after-startup"])
def test_silent_server_can_be_interrupted(cluster, answer_startup):
    out = run_child(
        cluster,
        FAKE_SERVER
        + f"""
threading.Thread(target=serve, args=({answer_startup},), daemon=True).start()
drv = connect(host="127.0.0.1", port=listener.getsockname()[1], pool_size=1)
def interrupt():
    arrived.wait(30)
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt).start()
try:
    drv.query_sync("SELECT 1", [])
except KeyboardInterrupt:
    print("interrupted")
""",
    )
    assert out.split() == ["interrupted"]


# A child with nothing done before its case: no driver, no blocking call.
BARE = r"""
import _thread, functools, operator, os, signal, sys, threading, time
from django_zun import _zun_driver as zd

signal.signal(signal.SIGINT, signal.default_int_handler)
HOST, PORT, DB, USER, SCRAM_USER, PASSWORD = sys.argv[1], int(sys.argv[2]), *sys.argv[3:7]
""" + SIGINT_ONCE_INSIDE

FIRST_CALLS = {
    "query_sync": "functools.partial(drv.query_sync, 'SELECT 1', [])",
    "execute_sync": "functools.partial(drv.execute_sync, 'SELECT 1', [])",
    "close_sync": "drv.close_sync",
}


@pytest.mark.parametrize("call", sorted(FIRST_CALLS))
def test_sigint_pending_as_the_first_blocking_call_starts_is_raised_by_it(cluster, call):
    # interrupt_main trips SIGINT without running its handler; map and
    # operator.call run no Python code between it and the blocking call, so
    # the handler is still pending when the call begins, the first one of
    # the process on its main thread.
    out = run_child(
        cluster,
        f"""
        drv = zd.PgDriver.connect(HOST, PORT, DB, USER, "", pool_size=1, pool_min_size=0, sslmode="disable")
        try:
            list(map(operator.call, [_thread.interrupt_main, {FIRST_CALLS[call]}]))
        except KeyboardInterrupt:
            print("interrupted")
        else:
            print("not interrupted")
        # The driver still serves.
        if "{call}" != "close_sync":
            print(drv.query_sync("SELECT 7", [])[0][0][0])
        """,
        prelude=BARE,
    )
    assert out.split() == ["interrupted"] + ([] if call == "close_sync" else ["7"])


def test_sigint_ends_a_renewal_waiting_behind_a_hung_provider_call(cluster):
    # The first credential is refused by the server and expires half a
    # second later. A call in another thread is refused with it, which
    # forces a refresh on the blocking pool, and that provider call hangs.
    # The main thread's call then finds the credential expired and waits
    # to renew it behind the hung call: Ctrl-C must end that wait.
    out = run_child(
        cluster,
        """
        hung = threading.Event()
        expires_at = None
        calls = []

        def provider(_coordinates):
            global expires_at
            calls.append(1)
            if len(calls) == 1:
                # Half a second after the fetch, however long the connect took.
                expires_at = time.time() + 0.5
                return {"password": "rejected", "expires_at": expires_at}
            hung.set()
            time.sleep(40)
            return PASSWORD

        drv = zd.PgDriver.connect(HOST, PORT, DB, SCRAM_USER, "not the password", pool_size=2, pool_min_size=0,
                                  sslmode="require", credential_provider=provider, credential_ttl=1e-6)

        def refused():
            try:
                drv.query_sync("SELECT 1", [])
            except Exception:
                pass

        threading.Thread(target=refused, daemon=True).start()
        assert hung.wait(30), "the forced refresh never called the provider"
        while time.time() <= expires_at:
            time.sleep(0.05)

        sigint_once_inside("query_sync")
        started = time.monotonic()
        try:
            drv.query_sync("SELECT 1", [])
        except KeyboardInterrupt:
            sys.setprofile(None)
            print("interrupted", "promptly" if time.monotonic() - started < 10 else "late")
        """,
        prelude=BARE,
    )
    assert out.split() == ["interrupted", "promptly"]


# A child past its first blocking call, with a table and a sequence of its
# own: every statement below draws from the sequence, so whether it ran at
# all shows even when it wrote nothing durable.
LATER = BARE + r"""
TABLE = "pending_%d" % os.getpid()
SEQ = TABLE + "_seq"
INSERT = f"INSERT INTO {TABLE} VALUES (nextval('{SEQ}'))"

def connect(**overrides):
    arguments = dict(pool_size=1, pool_min_size=0, sslmode="disable")
    arguments.update(overrides)
    return zd.PgDriver.connect(HOST, PORT, DB, USER, "", **arguments)

checker = connect()
checker.batch_execute_sync(f"CREATE TABLE {TABLE} (k bigint); CREATE SEQUENCE {SEQ}")
drv = connect()
drv.query_sync("SELECT 1", [])

def report():
    rows = checker.query_sync(f"SELECT count(*) FROM {TABLE}", [])[0][0][0]
    drawn = checker.query_sync(f"SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM {SEQ}", [])[0][0][0]
    print("committed", rows, "drawn", drawn)
"""

# (what runs first, the call: a callable made ahead, so that no Python code
# runs between the signal's trip and the call's start, and the sequence
# values the setup itself draws).
LATER_CALLS = {
    "execute_sync": ("", "functools.partial(drv.execute_sync, INSERT, [])", 0),
    "batch_execute_sync": ("", "functools.partial(drv.batch_execute_sync, INSERT)", 0),
    "commit_sync": ("tx = drv.begin(); tx.execute_sync(INSERT, [])", "tx.commit_sync", 1),
    "copy_out_sync start": (
        "", "functools.partial(drv.copy_out_sync, f\"COPY (SELECT nextval('{SEQ}')) TO STDOUT\")", 0),
}


@pytest.mark.parametrize("call", sorted(LATER_CALLS))
def test_sigint_pending_as_a_later_blocking_call_starts_stops_it_before_it_sends(cluster, call):
    setup, make_call, drawn_by_setup = LATER_CALLS[call]
    out = run_child(
        cluster,
        f"""
        {setup}
        pending_call = {make_call}
        try:
            list(map(operator.call, [_thread.interrupt_main, pending_call]))
        except KeyboardInterrupt:
            print("interrupted")
        else:
            print("not interrupted")
        report()
        if "{call}" == "commit_sync":
            tx.rollback_sync()
        # Nothing was given up: the driver's one connection still serves.
        print(drv.query_sync("SELECT 7", [])[0][0][0])
        """,
        prelude=LATER,
    )
    assert out.split() == ["interrupted", "committed", "0", "drawn", str(drawn_by_setup), "7"]


# Calls that only clean up still clean up with a Ctrl-C pending as they
# start (a second Ctrl-C while a `finally` block closes things): what the
# server then holds shows whether they did.
CLEANUP_CALLS = {
    # The pool is closed: its idle session leaves the server, and the
    # driver refuses further calls.
    "close_sync": ("drv.query_sync('SELECT 1', [])", "drv.close_sync", "drv.query_sync('SELECT 1', [])"),
    # The pin's open block is rolled back and its connection goes back.
    "release_sync": (
        "tx = drv.pin(); tx.batch_execute_sync('BEGIN; ' + INSERT)",
        "tx.release_sync",
        "tx.query_sync('SELECT 1', [])",
    ),
    # The block is rolled back (`except KeyboardInterrupt: tx.rollback_sync()`
    # with a second Ctrl-C pending), so it holds no lock afterwards.
    "rollback_sync": (
        "tx = drv.begin(); tx.execute_sync(INSERT, [])",
        "tx.rollback_sync",
        "tx.query_sync('SELECT 1', [])",
    ),
}


@pytest.mark.parametrize("call", sorted(CLEANUP_CALLS))
def test_sigint_pending_as_a_cleanup_call_starts_does_not_stop_the_cleanup(cluster, call):
    setup, make_call, refused_after = CLEANUP_CALLS[call]
    out = run_child(
        cluster,
        f"""
        drv = connect(application_name=TABLE)
        {setup}
        pending_call = {make_call}
        try:
            list(map(operator.call, [_thread.interrupt_main, pending_call]))
        except KeyboardInterrupt:
            pass
        report()
        try:
            {refused_after}
        except (ConnectionError, RuntimeError):
            print("refused")
        # No session of this driver is left with a block open (nor at all,
        # once closed).
        deadline = time.monotonic() + 10
        while True:
            left = checker.query_sync(
                "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1"
                " AND (state = 'idle in transaction' OR $2)",
                [TABLE, "{call}" == "close_sync"],
            )[0][0][0]
            if left == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        print("left", left)
        """,
        prelude=LATER,
    )
    drawn = "0" if call == "close_sync" else "1"
    assert out.split() == ["committed", "0", "drawn", drawn, "refused", "left", "0"]


def test_sigint_during_argument_conversion_stops_the_call_before_it_sends(cluster):
    # The first parameter's conversion trips SIGINT (its __index__ is C code
    # throughout: no Python code runs to take the signal there), and a long
    # list of parameters is converted after it: the call must raise before
    # it sends the statement.
    out = run_child(
        cluster,
        """
        import itertools
        trips = itertools.cycle(map(int, map(operator.not_, map(operator.call, [_thread.interrupt_main]))))
        class Trips:
            __index__ = trips.__next__
        count = 2000
        sql = (f"INSERT INTO {TABLE} SELECT nextval('{SEQ}') WHERE "
               + " AND ".join(f"${i}::int4 > 0" for i in range(1, count + 1)))
        params = [Trips()] + list(range(2, count + 1))
        try:
            drv.execute_sync(sql, params)
        except KeyboardInterrupt:
            print("interrupted")
        else:
            print("not interrupted")
        report()
        print(drv.query_sync("SELECT 7", [])[0][0][0])
        """,
        prelude=LATER,
    )
    assert out.split() == ["interrupted", "committed", "0", "drawn", "0", "7"]


# A COPY TO STDOUT on the transaction whose third row waits for the advisory
# lock the holder holds. Its first two rows fill the server's output buffer,
# so they (and the COPY's start) arrive while the third waits.
STALLED_COPY_OUT = (
    "COPY (SELECT g, repeat('x', 10000), CASE WHEN g = 3 THEN pg_advisory_lock({KEY}) END"
    " FROM generate_series(1, 5) g) TO STDOUT"
)
# One whose second row waits for the lock. Before that wait, the warning of
# an unlock of a lock not held makes the server send what it has kept back:
# the COPY's start and its first row. Once that row is pulled, the call that
# ends the COPY waits for its next message.
STALLED_AFTER_ONE_ROW = (
    "COPY (SELECT g, CASE WHEN g = 2 THEN pg_advisory_lock({KEY} + pg_advisory_unlock({KEY} + 1)::int) END"
    " FROM generate_series(1, 2) g) TO STDOUT"
)
COPY_OUT_BY_WAIT = {
    "behind-the-ended-copy": STALLED_COPY_OUT,
    "for-the-ended-copys-next-row": STALLED_AFTER_ONE_ROW,
    "for-another-threads-copy-step": STALLED_COPY_OUT,
}

# The calls that end the COPYs open on a transaction before their command.
ENDING_CALLS = {
    "commit_sync": "txn.commit_sync",
    "rollback_sync": "txn.rollback_sync",
    "release_sync": "txn.release_sync",
    "savepoint_rollback": "lambda: txn.savepoint_rollback('inner')",
    "savepoint_release": "lambda: txn.savepoint_release('inner')",
}


@pytest.mark.parametrize("waits", sorted(COPY_OUT_BY_WAIT))
@pytest.mark.parametrize("call", sorted(ENDING_CALLS))
def test_sigint_in_the_waits_of_a_call_that_ends_the_open_copy_gives_the_transaction_up(cluster, call, waits):
    # The call either ends the COPY itself and then waits for its command's
    # answer behind the rest of the COPY's rows, which the server cannot
    # send, or waits for the COPY's next message to see whether it is over,
    # or waits for the pull another thread is in to end. Given up, it gives
    # the transaction up as any interrupted call on it does: nothing of the
    # block is ever committed. Where it waited on the COPY's statement, that
    # statement is cancelled.
    out = run_child(
        cluster,
        f"""
        holder.execute_sync(f"CREATE TABLE {{TABLE}} (k int)", [])
        drv = connect()
        txn = drv.begin()
        txn.execute_sync(f"INSERT INTO {{TABLE}} VALUES (1)", [])
        txn.savepoint("inner")
        out = txn.copy_out_sync(f"{COPY_OUT_BY_WAIT[waits]}")
        if "{waits}" == "for-the-ended-copys-next-row":
            next(out)
        reader = None
        if "{waits}" == "for-another-threads-copy-step":
            reader = threading.Thread(target=lambda: [None for _ in out])
            reader.start()
        wait_for_waiter()
        print(interrupted_inside("{call}", {ENDING_CALLS[call]}))
        if reader is None:
            for _ in deadline_loop("the COPY's statement to be cancelled"):
                if not waiter_pids():
                    break
        holder.query_sync("SELECT pg_advisory_unlock($1)", [KEY])
        if reader is not None:
            reader.join(30)
        def outcome(step):
            try:
                return repr(step())
            except Exception as error:
                return type(error).__name__ + " " + str(error).split(":")[0]
        print("commit:", outcome(txn.commit_sync))
        print("status:", txn.transaction_status())
        print("rollback:", outcome(txn.rollback_sync))
        print("kept:", drv.query_sync(f"SELECT count(*) FROM {{TABLE}}", [])[0][0][0])
        """,
    )
    assert out.splitlines() == [
        "interrupted",
        "commit: ConnectionError transaction interrupted",
        "status: 4",
        "rollback: None",
        "kept: 0",
    ]
