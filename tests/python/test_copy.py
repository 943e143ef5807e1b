"""COPY through the driver and through a PgTransaction: PgCopyIn (write,
finish, close, drop), PgCopyOut (iteration, close, with, drop), COPYs the
server refuses or rejects half-way, and a pin released while its COPY is
still open."""

from __future__ import annotations

import asyncio
import gc
import sys
import threading
import time
import uuid

import pytest

from django_zun import _zun_driver as zd
from test_driver import connect as connect_driver
from test_hostile_peers import _eventually, bounded

FINISHED = "COPY already finished"


def connect(cluster, **overrides):
    return connect_driver(cluster, **{"pool_size": 1, **overrides})


@pytest.fixture
def drv(cluster):
    # One connection: whatever a COPY leaves on it, the next caller meets.
    driver = connect(cluster)
    yield driver
    driver.close_sync()


@pytest.fixture(scope="module")
def admin(cluster):
    # Tables are made and dropped apart from the connection under test, so
    # a failed test that left a COPY open on it cannot stall the clean-up.
    driver = connect(cluster)
    yield driver
    driver.close_sync()


@pytest.fixture
def table(admin):
    name = f"copy_{uuid.uuid4().hex[:12]}"
    admin.batch_execute_sync(f"CREATE TABLE {name} (id int PRIMARY KEY, note text)")
    yield name
    admin.batch_execute_sync(f"DROP TABLE IF EXISTS {name}")


def rows(drv, table):
    return drv.query_sync(f"SELECT id, note FROM {table} ORDER BY id", [])[0]


def assert_usable(target):
    assert target.query_sync("SELECT 41 + 1", [])[0] == [(42,)]


# ---- COPY FROM STDIN ----------------------------------------------------------


def test_copy_in_through_the_driver(drv, table):
    copy = drv.copy_in_sync(f"COPY {table} FROM STDIN")
    source = iter([(i, f"n{i}") for i in range(1000)])
    while chunk := zd.encode_copy_chunk(source, 4096):
        assert copy.write_sync(chunk) is None
    assert copy.write_sync(b"") is None
    assert copy.write_sync(bytearray(b"1000\tlast\n")) is None
    assert copy.write_sync(list(b"1001\tints\n")) is None
    assert copy.finish_sync() == 1002
    assert len(rows(drv, table)) == 1002
    assert rows(drv, table)[-2:] == [(1000, "last"), (1001, "ints")]


def test_a_large_write_goes_whole(drv, table):
    body = b"".join(b"%d\t%s\n" % (i, b"x" * 200) for i in range(5000))
    assert len(body) > 262144 * 3
    copy = drv.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(body)
    assert copy.finish_sync() == 5000


def test_copy_in_through_a_transaction_sees_and_keeps_its_writes(drv, table):
    txn = drv.begin()
    txn.execute_sync(f"INSERT INTO {table} VALUES (1, 'before')", [])
    copy = txn.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(b"2\tcopied\n")
    assert copy.finish_sync() == 1
    assert txn.query_sync(f"SELECT count(*) FROM {table}", [])[0] == [(2,)]
    txn.rollback_sync()
    assert rows(drv, table) == []


@pytest.mark.parametrize(
    ("sql", "error", "sqlstate"),
    [
        ("COPY missing_table FROM STDIN", RuntimeError, "42P01"),
        ("COPY {table} FRM STDIN", RuntimeError, "42601"),
        ("COPY pg_authid FROM STDIN", RuntimeError, "42501"),
        ("COPY {table} TO STDOUT", ConnectionError, None),
        ("SELECT 1", ConnectionError, None),
    ],
)
@pytest.mark.parametrize("on", ["driver", "transaction"])
def test_a_refused_copy_in_leaves_the_connection_in_step(drv, table, sql, error, sqlstate, on):
    target = drv.pin() if on == "transaction" else drv
    with pytest.raises(error) as info:
        target.copy_in_sync(sql.format(table=table))
    if sqlstate:
        assert info.value.pg_diag["sqlstate"] == sqlstate
    # No stray answer is left for the next request: each gets its own.
    for n in range(3):
        assert target.query_sync("SELECT $1::int", [n])[0] == [(n,)]
    if on == "transaction":
        assert target.transaction_status() == 0
        target.release_sync()
    assert_usable(drv)


@pytest.mark.parametrize(
    ("body", "error", "sqlstate"),
    [
        (b"1\ta\nnot a number\tb\n3\tc\n", RuntimeError, "22P02"),
        (b"1\ta\n2\tb\n1\tagain\n", ValueError, "23505"),
    ],
)
def test_a_body_rejected_half_way_fails_at_finish(drv, table, body, error, sqlstate):
    copy = drv.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(body)
    copy.write_sync(b"4\td\n")
    with pytest.raises(error) as info:
        copy.finish_sync()
    assert info.value.pg_diag["sqlstate"] == sqlstate
    with pytest.raises(RuntimeError, match=FINISHED):
        copy.finish_sync()
    assert rows(drv, table) == []
    assert_usable(drv)


@pytest.fixture
def deferred_child(admin):
    # Rows whose foreign key is checked only when their transaction commits.
    parent, child = (f"copy_{uuid.uuid4().hex[:12]}" for _ in range(2))
    admin.batch_execute_sync(
        f"CREATE TABLE {parent} (id int PRIMARY KEY); "
        f"CREATE TABLE {child} (pid int REFERENCES {parent} DEFERRABLE INITIALLY DEFERRED)"
    )
    yield child
    admin.batch_execute_sync(f"DROP TABLE IF EXISTS {child}, {parent}")


def test_a_commit_that_fails_after_the_copy_fails_at_finish(drv, deferred_child):
    # The COPY itself ends well; its implicit transaction, committed behind
    # it, does not, and the rows are gone: finish must not report them kept.
    copy = drv.copy_in_sync(f"COPY {deferred_child} FROM STDIN")
    copy.write_sync(b"1\n2\n")
    with pytest.raises(ValueError) as info:
        copy.finish_sync()
    assert info.value.pg_diag["sqlstate"] == "23503"
    assert drv.query_sync(f"SELECT count(*) FROM {deferred_child}", [])[0] == [(0,)]
    assert_usable(drv)


@pytest.mark.asyncio
async def test_an_awaited_finish_whose_commit_fails(drv, deferred_child):
    copy = await drv.copy_in(f"COPY {deferred_child} FROM STDIN")
    await copy.write(b"1\n")
    with pytest.raises(ValueError) as info:
        await copy.finish()
    assert info.value.pg_diag["sqlstate"] == "23503"
    assert drv.query_sync(f"SELECT count(*) FROM {deferred_child}", [])[0] == [(0,)]


def test_in_a_transaction_the_deferred_check_fails_the_commit_not_the_copy(drv, deferred_child):
    txn = drv.begin()
    copy = txn.copy_in_sync(f"COPY {deferred_child} FROM STDIN")
    copy.write_sync(b"1\n")
    assert copy.finish_sync() == 1
    with pytest.raises(ValueError) as info:
        txn.commit_sync()
    assert info.value.pg_diag["sqlstate"] == "23503"
    assert drv.query_sync(f"SELECT count(*) FROM {deferred_child}", [])[0] == [(0,)]


@pytest.mark.parametrize("abort", ["close", "drop"])
def test_an_aborted_copy_in_stores_nothing(drv, table, abort):
    copy = drv.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(b"1\ta\n2\tb\n")
    if abort == "close":
        assert copy.close() is None
        assert copy.close() is None
        with pytest.raises(RuntimeError, match=FINISHED):
            copy.write_sync(b"3\tc\n")
        with pytest.raises(RuntimeError, match=FINISHED):
            copy.finish_sync()
    else:
        del copy
        gc.collect()
    assert rows(drv, table) == []
    assert_usable(drv)


def test_close_after_finish_does_nothing(drv, table):
    copy = drv.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(b"1\ta\n")
    assert copy.finish_sync() == 1
    assert copy.close() is None
    assert rows(drv, table) == [(1, "a")]


@pytest.mark.parametrize(
    ("data", "error", "text"),
    [
        ("1\ta\n", TypeError, None),
        (7, TypeError, "'int' object is not an instance of 'Sequence'"),
        ([1, 256], OverflowError, "out of range integral type conversion attempted"),
        ([-1], OverflowError, "out of range integral type conversion attempted"),
        (["1"], TypeError, None),
    ],
)
def test_write_refuses_what_is_not_bytes(drv, table, data, error, text):
    copy = drv.copy_in_sync(f"COPY {table} FROM STDIN")
    with pytest.raises(error) as info:
        copy.write_sync(data)
    if text:
        assert str(info.value) == text
    assert info.value.__notes__ == ["while processing 'data'"]
    # The COPY is untouched.
    copy.write_sync(b"1\ta\n")
    assert copy.finish_sync() == 1


def test_copy_in_after_the_transaction_finished(drv):
    txn = drv.begin()
    txn.commit_sync()
    with pytest.raises(RuntimeError, match="transaction already finished"):
        txn.copy_in_sync("COPY x FROM STDIN")


# ---- COPY TO STDOUT -------------------------------------------------------------


def test_copy_out_through_the_driver(drv, table):
    drv.execute_sync(f"INSERT INTO {table} SELECT g, 'r' || g FROM generate_series(1, 3) g", [])
    chunks = list(drv.copy_out_sync(f"COPY {table} TO STDOUT"))
    assert chunks == [b"1\tr1\n", b"2\tr2\n", b"3\tr3\n"]
    assert_usable(drv)


def test_copy_out_of_nothing_ends_at_once(drv, table):
    out = drv.copy_out_sync(f"COPY {table} TO STDOUT")
    with pytest.raises(StopIteration):
        next(out)
    with pytest.raises(StopIteration):
        next(out)
    assert_usable(drv)


def test_copy_out_through_a_transaction_sees_uncommitted_rows(drv, table):
    txn = drv.begin()
    txn.execute_sync(f"INSERT INTO {table} VALUES (7, 'uncommitted')", [])
    with txn.copy_out_sync(f"COPY {table} TO STDOUT") as out:
        assert list(out) == [b"7\tuncommitted\n"]
    txn.rollback_sync()
    with pytest.raises(RuntimeError, match="transaction already finished"):
        txn.copy_out_sync(f"COPY {table} TO STDOUT")


BIG = "COPY (SELECT g, repeat('x', 100) FROM generate_series(1, 200000) g) TO STDOUT"


@pytest.mark.parametrize("abandon", ["close", "drop", "with"])
def test_a_copy_out_abandoned_half_way(drv, abandon):
    out = drv.copy_out_sync(BIG)
    assert next(out).startswith(b"1\t")
    if abandon == "close":
        assert out.close() is None
        assert out.close() is None
        with pytest.raises(StopIteration):
            next(out)
    elif abandon == "drop":
        del out
        gc.collect()
    else:
        with pytest.raises(KeyError):
            with out:
                next(out)
                raise KeyError("inside")
        with pytest.raises(StopIteration):
            next(out)
    # The rest of the output is discarded; the next caller gets its answer.
    assert_usable(drv)


def test_copy_out_that_fails_half_way(drv):
    out = drv.copy_out_sync("COPY (SELECT 10 / (3 - g) FROM generate_series(1, 5) g) TO STDOUT")
    assert next(out) == b"5\n"
    assert next(out) == b"10\n"
    with pytest.raises(RuntimeError) as info:
        next(out)
    assert info.value.pg_diag["sqlstate"] == "22012"
    with pytest.raises(StopIteration):
        next(out)
    assert_usable(drv)


@pytest.mark.parametrize(
    ("sql", "error", "sqlstate"),
    [
        ("COPY missing_table TO STDOUT", RuntimeError, "42P01"),
        ("COPY pg_class T STDOUT", RuntimeError, "42601"),
        ("COPY pg_authid TO STDOUT", RuntimeError, "42501"),
        ("SELECT 1", ConnectionError, None),
    ],
)
def test_a_refused_copy_out_leaves_the_connection_usable(drv, sql, error, sqlstate):
    with pytest.raises(error) as info:
        drv.copy_out_sync(sql)
    if sqlstate:
        assert info.value.pg_diag["sqlstate"] == sqlstate
    assert_usable(drv)


def test_an_open_copy_out_holds_the_only_connection(cluster):
    # No warm-up: the wait limit is then only a wait for a place held by a
    # caller, not for a login that a loaded machine may slow.
    single = connect(cluster, pool_min_size=0, pool_wait_timeout=0.2)
    try:
        out = single.copy_out_sync(BIG)
        with pytest.raises(ConnectionError, match="^pool error: "):
            single.query_sync("SELECT 1", [])
        out.close()
        assert_usable(single)
    finally:
        single.close_sync()


def test_copy_entry_points_after_close(cluster):
    driver = connect(cluster)
    driver.close_sync()
    texts = []
    for start in (driver.copy_in_sync, driver.copy_out_sync):
        with pytest.raises(ConnectionError) as info:
            start("COPY x FROM STDIN")
        texts.append(str(info.value))
    assert texts[0] == texts[1] == "pool error: Pool has been closed"


def test_sql_must_be_text(drv):
    for start in (drv.copy_in_sync, drv.copy_out_sync):
        with pytest.raises(TypeError) as info:
            start(b"COPY x FROM STDIN")
        assert info.value.__notes__ == ["while processing 'sql'"]


# ---- the transaction's status after a COPY that failed -------------------------------


# Rows the server skips once it has failed the COPY at the duplicate in
# front of them: its error is on its way at once, while the ReadyForQuery
# behind it waits until the server has read past them to the Sync.
REJECTED_BODY = b"1\ta\n1\tagain\n" + b"2\tskipped\n" * 200_000


def copy_rejected_at_finish(txn, table):
    copy = txn.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(REJECTED_BODY)
    with pytest.raises(ValueError):
        copy.finish_sync()


def copy_rejected_at_awaited_finish(txn, table):
    copy = resolve(txn.copy_in(f"COPY {table} FROM STDIN"))
    resolve(copy.write(REJECTED_BODY))
    with pytest.raises(ValueError):
        resolve(copy.finish())


def copy_in_closed(txn, table):
    copy = txn.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(b"1\ta\n")
    copy.close()


def copy_in_dropped(txn, table):
    copy = txn.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(b"1\ta\n")
    del copy  # its last reference: dropped here, with nothing to collect


FAILING_OUT = "COPY (SELECT 10 / (3 - g) FROM generate_series(1, 5) g) TO STDOUT"


def copy_out_failing_half_way(txn, table):
    out = txn.copy_out_sync(FAILING_OUT)
    with pytest.raises(RuntimeError):
        list(out)


def copy_out_closed_before_its_error(txn, table):
    out = txn.copy_out_sync(FAILING_OUT)
    next(out)
    out.close()


@pytest.mark.parametrize(
    ("fail", "rounds"),
    [
        (copy_rejected_at_finish, 25),
        (copy_rejected_at_awaited_finish, 25),
        (copy_in_closed, 25),
        (copy_in_dropped, 25),
        # The server sends this error's ReadyForQuery right behind it: a
        # status read too early shows only in a few rounds of a hundred.
        (copy_out_failing_half_way, 300),
        (copy_out_closed_before_its_error, 25),
    ],
)
def test_a_copy_that_failed_inside_a_block_leaves_it_failed(drv, table, fail, rounds):
    # The block's new status comes with the COPY's own ReadyForQuery, after
    # the error; the caller must not be back before it is recorded.
    for _ in range(rounds):
        txn = drv.begin()
        fail(txn, table)
        assert txn.transaction_status() == 3
        txn.rollback_sync()
    assert rows(drv, table) == []


# ---- a pin finished while its COPY is open ------------------------------------------


def test_dropping_a_pin_and_its_copy_out_mid_stream(drv):
    txn = drv.pin()
    out = txn.copy_out_sync(BIG)
    assert next(out).startswith(b"1\t")
    del txn
    gc.collect()
    # The pin's release waits for the COPY; the COPY still reads.
    assert next(out).startswith(b"2\t")
    del out
    gc.collect()
    assert_usable(drv)


def returns_within(seconds, call):
    """What `call` returns or raises; a call that hangs past `seconds` fails
    the test, not the run."""
    result, error = bounded(call, seconds)
    if error is not None:
        raise error
    return result


def open_copy_in_sync(txn, table):
    copy = txn.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(b"2\tcopied\n")
    return copy


def open_copy_in_awaited(txn, table):
    copy = resolve(txn.copy_in(f"COPY {table} FROM STDIN"))
    resolve(copy.write(b"2\tcopied\n"))
    return copy


def open_copy_out(txn, table):
    out = txn.copy_out_sync(BIG)
    assert next(out).startswith(b"1\t")
    return out


def assert_copy_ended(copy, by="its transaction was committed or rolled back"):
    if isinstance(copy, zd.PgCopyOut):
        if by == "its transaction was committed or rolled back":
            # The transaction is over: the stream just ends.
            with pytest.raises(StopIteration):
                next(copy)
        else:
            # The transaction goes on: the reader must not take the rows it
            # got for all of them, on this pull or a later one.
            for _ in range(2):
                with pytest.raises(RuntimeError, match=COPY_OUT_CUT_SHORT.format(by=by)):
                    next(copy)
        return
    for step in (lambda: copy.write_sync(b"3\tlate\n"), copy.finish_sync, lambda: resolve(copy.finish())):
        with pytest.raises(RuntimeError, match=f"^COPY already finished: {by} while it was open, which aborted it$"):
            step()
    assert copy.close() is None


FINISH_WITH_COPY_OPEN = {
    "commit_sync": lambda txn: txn.commit_sync(),
    "rollback_sync": lambda txn: txn.rollback_sync(),
    "commit": lambda txn: resolve(txn.commit()),
    "rollback": lambda txn: resolve(txn.rollback()),
}


@pytest.mark.parametrize("finish", FINISH_WITH_COPY_OPEN)
@pytest.mark.parametrize("opener", [open_copy_in_sync, open_copy_in_awaited, open_copy_out])
@pytest.mark.parametrize("kind", ["begin", "pin"])
def test_finishing_a_transaction_ends_the_copy_still_open_on_it(drv, table, kind, opener, finish):
    # As when an exception raised while rows are written keeps the COPY
    # alive in its traceback, and the block's exit rolls back: nobody will
    # drive the COPY to its end, so the commit or rollback ends it.
    txn = getattr(drv, kind)()
    txn.execute_sync(f"INSERT INTO {table} VALUES (1, 'before')", [])
    copy = opener(txn, table)
    if finish.startswith("commit"):
        # Aborted half-way, the COPY leaves nothing to commit as meant. A pin
        # with no block open rolls nothing back: its earlier statements are
        # committed, and the error says only that the COPY was aborted.
        said = "^transaction rolled back: a COPY was still open on it" if kind == "begin" else "^COPY aborted: "
        with pytest.raises(RuntimeError, match=said):
            returns_within(10, lambda: FINISH_WITH_COPY_OPEN[finish](txn))
    else:
        assert returns_within(10, lambda: FINISH_WITH_COPY_OPEN[finish](txn)) is None
    assert txn.transaction_status() == 0
    assert_copy_ended(copy)
    # Only the pin's own autocommitted row is kept; the pool's only
    # connection serves the next caller.
    assert rows(drv, table) == ([(1, "before")] if kind == "pin" else [])
    assert_usable(drv)
    again = drv.begin()
    again.execute_sync(f"INSERT INTO {table} VALUES (5, 'after')", [])
    again.commit_sync()
    assert (5, "after") in rows(drv, table)


COPY_ENDED_BY_RELEASE = "^COPY already finished: its transaction was released while it was open, which aborted it$"


@pytest.mark.parametrize("queued", [False, True], ids=["alone", "statement-queued-behind"])
@pytest.mark.parametrize("opener", [open_copy_in_sync, open_copy_out], ids=["copy_in", "copy_out"])
@pytest.mark.parametrize("kind", ["begin", "pin"])
def test_releasing_a_transaction_ends_the_copy_still_open_on_it(drv, table, kind, opener, queued):
    # As a commit or rollback does, the release ends the COPY (a COPY FROM
    # STDIN is aborted, its rows discarded) and then gives the connection
    # back, a block rolled back first. A statement whose task holds the pin
    # while its answer waits behind the COPY gets that answer once the COPY
    # is ended, so the release does not wait for ever behind it when its
    # caller is the thread that would have driven the COPY on.
    txn = getattr(drv, kind)()
    copy = opener(txn, table)
    if queued:
        statement = txn.execute("SELECT 1", [])
        time.sleep(0.2)  # the statement's task has taken the pin by now
    assert returns_within(10, txn.release_sync) is None
    if queued and kind == "begin" and opener is open_copy_in_sync:
        # The aborted COPY FROM STDIN failed the block.
        with pytest.raises(RuntimeError, match=r"^\[25P02\]"):
            returns_within(10, lambda: resolve(statement))
    elif queued:
        assert returns_within(10, lambda: resolve(statement)) == 1
    assert txn.transaction_status() == 0
    if isinstance(copy, zd.PgCopyOut):
        with pytest.raises(StopIteration):
            next(copy)
    else:
        for step in (lambda: copy.write_sync(b"3\tlate\n"), copy.finish_sync):
            with pytest.raises(RuntimeError, match=COPY_ENDED_BY_RELEASE):
                step()
    assert rows(drv, table) == []
    assert_usable(drv)


@pytest.mark.parametrize("finish", FINISH_WITH_COPY_OPEN)
def test_a_statement_queued_behind_the_open_copy_does_not_hold_up_the_finish(drv, table, finish):
    # The statement's task holds the pin while its answer waits behind the
    # COPY on the connection, and nobody drives the COPY on: the finish ends
    # the COPY without waiting for the pin, and the statement then fails in
    # the aborted block.
    txn = drv.begin()
    copy = open_copy_in_sync(txn, table)
    queued = txn.execute("SELECT 1", [])
    time.sleep(0.2)  # the statement's task has taken the pin by now
    if finish.startswith("commit"):
        with pytest.raises(RuntimeError, match="^transaction rolled back: a COPY was still open on it"):
            returns_within(10, lambda: FINISH_WITH_COPY_OPEN[finish](txn))
    else:
        assert returns_within(10, lambda: FINISH_WITH_COPY_OPEN[finish](txn)) is None
    with pytest.raises(Exception, match=r"^\[25P02\]|^transaction already finished"):
        returns_within(10, lambda: resolve(queued))
    assert_copy_ended(copy)
    assert rows(drv, table) == []
    assert_usable(drv)


def sleeps(thread) -> bool:
    with open(f"/proc/self/task/{thread.native_id}/stat") as stat:
        return stat.read().rpartition(")")[2].split()[0] == "S"


def pull_first_chunk_in_a_thread(out):
    """Starts a thread whose pull waits for the first row, and returns once
    that pull is under way: a profile hook has seen the thread call next(),
    the thread's innermost frame is its own again (so it let the interpreter
    lock go inside the call, not in the hook), and it sleeps there; or the
    pull is over, with its chunk."""
    pulled = {}
    entered = threading.Event()

    def watch(_frame, event, arg):
        if event == "c_call" and arg is next:
            entered.set()

    def pull():
        sys.setprofile(watch)
        try:
            pulled.update(first=next(out))
        finally:
            sys.setprofile(None)

    def under_way():
        frame = sys._current_frames().get(reader.ident)
        return "first" in pulled or (frame is not None and frame.f_code is pull.__code__ and sleeps(reader))

    reader = threading.Thread(target=pull)
    reader.start()
    assert entered.wait(30)
    assert _eventually(under_way, 30), "the pull never got under way"
    return reader, pulled


def test_a_commit_from_another_thread_ends_the_copy_after_the_step_in_progress(drv):
    # One thread waits in a COPY OUT's pull while another commits: the pull
    # ends with its chunk, then the commit ends the COPY and rolls back.
    txn = drv.begin()
    out = txn.copy_out_sync("COPY (SELECT g, pg_sleep(0.4) FROM generate_series(1, 3) AS g) TO STDOUT")
    reader, pulled = pull_first_chunk_in_a_thread(out)
    with pytest.raises(RuntimeError, match="^transaction rolled back: a COPY was still open on it"):
        returns_within(10, txn.commit_sync)
    reader.join(10)
    assert pulled["first"].startswith(b"1\t")
    with pytest.raises(StopIteration):
        next(out)
    assert_usable(drv)


def test_a_commit_ends_a_copy_whose_start_was_never_awaited(drv, table):
    txn = drv.begin()
    started = txn.copy_in(f"COPY {table} FROM STDIN")
    with pytest.raises(RuntimeError, match="^transaction rolled back: a COPY was still open on it"):
        returns_within(10, txn.commit_sync)
    assert_copy_ended(resolve(started))
    assert rows(drv, table) == []
    assert_usable(drv)


# ---- the exit of a savepoint's block while a COPY is open in it -------------------

COPY_OUT_CUT_SHORT = "^COPY already finished: {by} while it was open, which ended it before all its rows were read$"
ENDED_BY_SAVEPOINT_EXIT = {
    "savepoint_rollback": "its transaction was rolled back to a savepoint",
    "savepoint_release": "a savepoint of its transaction was released",
}


@pytest.mark.parametrize("exit", sorted(ENDED_BY_SAVEPOINT_EXIT))
@pytest.mark.parametrize("opener", [open_copy_in_sync, open_copy_in_awaited, open_copy_out])
def test_a_savepoint_exit_ends_the_copy_left_open_in_its_block(drv, table, opener, exit):
    # Django's nested atomic(): an exception raised while rows are written in
    # the inner block keeps the COPY alive in its traceback while the inner
    # block's exit rolls back to its savepoint; an inner block left normally
    # with a COPY still open releases it. Nobody will drive the COPY to its
    # end, so the exit ends it.
    txn = drv.begin()
    txn.execute_sync(f"INSERT INTO {table} VALUES (1, 'outer')", [])
    txn.savepoint("inner")
    copy = opener(txn, table)
    exit_inner = lambda: getattr(txn, exit)("inner")  # noqa: E731
    if exit == "savepoint_release" and opener is not open_copy_out:
        # The aborted COPY failed the block: the release says so, and the
        # outer block's rollback ends it.
        with pytest.raises(RuntimeError, match="^savepoint not released: a COPY was still open on the transaction"):
            returns_within(10, exit_inner)
        assert txn.transaction_status() == 3
        txn.rollback_sync()
        assert rows(drv, table) == []
    else:
        assert returns_within(10, exit_inner) is None
        txn.execute_sync(f"INSERT INTO {table} VALUES (5, 'after')", [])
        txn.commit_sync()
        assert rows(drv, table) == [(1, "outer"), (5, "after")]
    assert_copy_ended(copy, ENDED_BY_SAVEPOINT_EXIT[exit])
    assert_usable(drv)


@pytest.mark.parametrize("exit", sorted(ENDED_BY_SAVEPOINT_EXIT))
def test_a_savepoint_exit_from_another_thread_ends_the_copy_after_the_step_in_progress(drv, exit):
    # One thread waits in a COPY OUT's pull while another leaves the
    # savepoint's block: the pull ends with its chunk, then the exit ends the
    # COPY (the rest of its rows dropped), the reader's next pull says so,
    # and the block goes on.
    txn = drv.begin()
    txn.savepoint("inner")
    out = txn.copy_out_sync(
        "COPY (SELECT g, repeat('x', 100), pg_sleep(CASE WHEN g = 1 THEN 0.4 ELSE 0 END)"
        " FROM generate_series(1, 200000) AS g) TO STDOUT"
    )
    reader, pulled = pull_first_chunk_in_a_thread(out)
    assert returns_within(10, lambda: getattr(txn, exit)("inner")) is None
    reader.join(10)
    assert pulled["first"].startswith(b"1\t")
    assert_copy_ended(out, ENDED_BY_SAVEPOINT_EXIT[exit])
    assert txn.query_sync("SELECT 41 + 1", [])[0] == [(42,)]
    txn.commit_sync()
    assert_usable(drv)


# What waits behind a COPY open on the transaction and runs once the COPY's
# own thread has ended it; each gives what it saw of the table.
def set_a_savepoint_and_roll_back_to_it(txn, table):
    txn.savepoint("after_copy")
    txn.savepoint_rollback("after_copy")
    return txn.query_sync(f"SELECT count(*) FROM {table}", [])[0][0][0]


def count_the_rows(txn, table):
    return txn.query_sync(f"SELECT count(*) FROM {table}", [])[0][0][0]


def copy_one_more_row(txn, table):
    copy = txn.copy_in_sync(f"COPY {table} FROM STDIN")
    copy.write_sync(b"9\tsecond copy\n")
    copy.finish_sync()
    return count_the_rows(txn, table) - 1


@pytest.mark.parametrize("behind", [set_a_savepoint_and_roll_back_to_it, count_the_rows, copy_one_more_row])
def test_what_waits_behind_an_open_copy_runs_after_its_thread_ends_it(drv, table, behind):
    # Setting a savepoint, a statement and a second COPY do not end the open
    # COPY: they wait behind it while another thread drives it to its end,
    # and then see its rows.
    txn = drv.begin()
    copy = open_copy_in_sync(txn, table)
    seen = {}
    waiter = threading.Thread(target=lambda: seen.update(rows=behind(txn, table)))
    waiter.start()
    time.sleep(0.2)  # the waiter's request is queued behind the COPY by now
    copy.write_sync(b"3\tcopied\n")
    assert copy.finish_sync() == 2
    waiter.join(10)
    assert seen == {"rows": 2}
    txn.commit_sync()
    assert len(rows(drv, table)) == (3 if behind is copy_one_more_row else 2)


# ---- awaitable forms ------------------------------------------------------------


async def _resolve(awaitable):
    return await awaitable


def resolve(awaitable):
    """Awaits a receiver-mode awaitable from a test without a running loop."""
    return asyncio.run(_resolve(awaitable))


@pytest.mark.asyncio
async def test_awaitable_copy_in_through_the_driver(drv, table):
    copy = await drv.copy_in(f"COPY {table} FROM STDIN")
    assert isinstance(copy, zd.PgCopyIn)
    source = iter([(i, f"n{i}") for i in range(1000)])
    while chunk := zd.encode_copy_chunk(source, 4096):
        assert await copy.write(chunk) is None
    assert await copy.write(b"") is None
    assert await copy.write(bytearray(b"1000\tlast\n")) is None
    assert await copy.write([0x31, 0x30, 0x30, 0x31, 9, 0x78, 10]) is None
    assert await copy.finish() == 1002
    assert len(rows(drv, table)) == 1002
    assert rows(drv, table)[-1] == (1001, "x")


@pytest.mark.asyncio
async def test_awaitable_copy_in_inside_a_transaction_is_seen_by_it(drv, table):
    txn = await asyncio.to_thread(drv.begin)
    await txn.execute(f"INSERT INTO {table} VALUES (1, 'before')", [])
    copy = await txn.copy_in(f"COPY {table} FROM STDIN")
    await copy.write(b"2\tcopied\n")
    await copy.write(b"3\tcopied\n")
    assert await copy.finish() == 2
    assert (await txn.query(f"SELECT count(*) FROM {table}", []))[0] == [(3,)]
    await txn.commit()
    assert [r[0] for r in rows(drv, table)] == [1, 2, 3]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("sql", "error", "sqlstate"),
    [
        ("COPY missing_table FROM STDIN", RuntimeError, "42P01"),
        ("COPY {table} FRM STDIN", RuntimeError, "42601"),
        ("COPY pg_authid FROM STDIN", RuntimeError, "42501"),
        ("COPY {table} TO STDOUT", ConnectionError, None),
        ("SELECT 1", ConnectionError, None),
    ],
)
@pytest.mark.parametrize("on", ["driver", "transaction"])
async def test_a_refused_awaitable_copy_in_raises_at_the_await(drv, table, sql, error, sqlstate, on):
    target = drv.pin() if on == "transaction" else drv
    started = target.copy_in(sql.format(table=table))
    with pytest.raises(error) as info:
        await started
    if sqlstate:
        assert info.value.pg_diag["sqlstate"] == sqlstate
    for n in range(3):
        assert (await target.query("SELECT $1::int", [n]))[0] == [(n,)]
    if on == "transaction":
        target.release_sync()
    assert_usable(drv)


@pytest.mark.asyncio
async def test_awaited_finish_rejected_by_the_server(drv, table):
    copy = await drv.copy_in(f"COPY {table} FROM STDIN")
    await copy.write(b"1\ta\n2\tb\n1\tagain\n")
    with pytest.raises(ValueError) as info:
        await copy.finish()
    assert info.value.pg_diag["sqlstate"] == "23505"
    with pytest.raises(RuntimeError, match=FINISHED):
        await copy.write(b"3\tc\n")
    assert rows(drv, table) == []
    assert_usable(drv)


@pytest.mark.parametrize(
    "end",
    [
        lambda copy: resolve(copy.finish()),
        lambda copy: copy.finish_sync(),
        lambda copy: copy.close(),
    ],
)
@pytest.mark.parametrize("call", [lambda copy: copy.finish(), lambda copy: copy.write(b"2\tb\n")])
def test_a_finished_copy_refuses_the_awaitable_forms_when_awaited(drv, table, end, call):
    copy = drv.copy_in_sync(f"COPY {table} FROM STDIN")
    resolve(copy.write(b"1\ta\n"))
    end(copy)
    awaitable = call(copy)
    assert isinstance(awaitable, zd.PgAwaitable)
    with pytest.raises(RuntimeError) as info:
        resolve(awaitable)
    assert str(info.value) == FINISHED
    assert not hasattr(info.value, "pg_diag")
    assert copy.close() is None
    assert_usable(drv)


@pytest.mark.parametrize(
    ("data", "error"),
    [("1\ta\n", TypeError), (7, TypeError), ([1, 256], OverflowError)],
)
def test_awaitable_write_refuses_data_at_the_call(drv, table, data, error):
    copy = drv.copy_in_sync(f"COPY {table} FROM STDIN")
    with pytest.raises(error) as info:
        copy.write(data)
    assert info.value.__notes__ == ["while processing 'data'"]
    resolve(copy.write(b"1\ta\n"))
    assert resolve(copy.finish()) == 1


def test_awaitable_driver_copy_in_refuses_its_arguments(cluster, drv):
    with pytest.raises(TypeError) as info:
        drv.copy_in(b"COPY x FROM STDIN")
    assert info.value.__notes__ == ["while processing 'sql'"]
    closed = connect(cluster)
    closed.close_sync()
    # Receiver mode: the call needs no running loop, the error comes with the await.
    started = closed.copy_in("COPY x FROM STDIN")
    with pytest.raises(ConnectionError) as info:
        resolve(started)
    assert str(info.value) == "pool error: Pool has been closed"


@pytest.mark.asyncio
async def test_a_cancelled_copy_in_start_gives_its_connection_back(cluster, table):
    single = connect(cluster, pool_wait_timeout=5)
    try:
        started = single.copy_in(f"COPY {table} FROM STDIN")
        assert started.cancel()
        with pytest.raises(asyncio.CancelledError):
            await started
        # Whichever comes first on the only connection, the COPY that nobody
        # receives is aborted and its checkout comes back.
        for _ in range(2):
            assert (await single.query("SELECT 41 + 1", []))[0] == [(42,)]
        copy = await single.copy_in(f"COPY {table} FROM STDIN")
        await copy.write(b"1\ta\n")
        assert await copy.finish() == 1
    finally:
        single.close_sync()


@pytest.mark.asyncio
async def test_a_write_nobody_awaits_still_delivers_its_data(cluster, admin, drv, table):
    if cluster.server_version < 14:
        pytest.skip("pg_stat_progress_copy needs PostgreSQL 14")
    copy = await drv.copy_in(f"COPY {table} FROM STDIN")
    written = copy.write(b"1\ta\n2\tb\n")
    # Dropped unawaited, not cancelled: a cancel once its data has gone
    # gives the COPY up (see test_interrupt_copy_ends).
    del written
    # The server counts the rows as they arrive.
    progress = f"SELECT tuples_processed FROM pg_stat_progress_copy WHERE relid = '{table}'::regclass"
    for _ in range(1000):
        if admin.query_sync(progress, [])[0] == [(2,)]:
            break
        await asyncio.sleep(0.01)
    else:
        raise AssertionError("the rows never reached the server")
    assert await copy.finish() == 2
    assert rows(drv, table) == [(1, "a"), (2, "b")]


@pytest.mark.asyncio
async def test_awaitable_copy_in_on_a_saturated_pool_never_blocks_the_loop(drv, table):
    txn = await asyncio.to_thread(drv.begin)
    started = drv.copy_in(f"COPY {table} FROM STDIN")
    # The call returned at once: the checkout waits inside the task for the
    # only connection, held by the transaction, and the loop runs on; the
    # commit it runs next is what frees the connection.
    await txn.commit()
    copy = await started
    await copy.write(b"1\ta\n")
    assert await copy.finish() == 1


# ---- writes taken at once, and writes that wait ----------------------------------


def taken_at_once(awaitable):
    """Steps a write's awaitable once: True when the write was over at the
    call (no task, nothing to wake). A write still running needs the running
    loop to arm its wake-up; it can be awaited afterwards."""
    try:
        next(awaitable)
    except StopIteration as stop:
        assert stop.value is None
        return True
    return False


def body(first, count, width=200):
    return b"".join(b"%d\t%s\n" % (i, b"x" * width) for i in range(first, first + count))


@pytest.mark.asyncio
async def test_writes_wait_while_the_server_reads_nothing_and_resume_in_order(cluster, admin, drv, table):
    # A trigger that waits for an advisory lock the admin connection holds
    # stops the server in the first row; the socket and then the COPY channel
    # fill up, and a write must wait for room.
    key = 0x2C0B1
    admin.batch_execute_sync(
        f"CREATE FUNCTION {table}_gate() RETURNS trigger LANGUAGE plpgsql AS "
        f"$$ BEGIN PERFORM pg_advisory_xact_lock_shared({key}); RETURN NEW; END $$; "
        f"CREATE TRIGGER gate BEFORE INSERT ON {table} FOR EACH ROW EXECUTE FUNCTION {table}_gate()"
    )
    admin.query_sync(f"SELECT pg_advisory_lock({key})", [])
    locked = True
    try:
        copy = await drv.copy_in(f"COPY {table} FROM STDIN")
        per_write = 1200  # a little over 262144 bytes: two slices per write
        assert taken_at_once(copy.write(body(0, per_write)))
        written = per_write
        waiting = None
        for _ in range(1000):
            pending = copy.write(body(written, per_write))
            written += per_write
            if not taken_at_once(pending):
                waiting = pending
                break
        assert waiting is not None, "the COPY channel never filled up"
        # Queued behind the waiting write, whatever the channel's state.
        behind = copy.write(body(written, 1))
        written += 1
        admin.query_sync(f"SELECT pg_advisory_unlock({key})", [])
        locked = False
        assert await waiting is None
        assert await behind is None
        assert await copy.finish() == written
        ids = [r[0] for r in rows(drv, table)]
        assert ids == list(range(written))
    finally:
        if locked:
            admin.query_sync(f"SELECT pg_advisory_unlock({key})", [])
        admin.batch_execute_sync(f"DROP TABLE {table}; DROP FUNCTION {table}_gate()")


@pytest.mark.parametrize("form", ["blocking", "awaitable"])
@pytest.mark.parametrize(
    ("bad", "error", "sqlstate"),
    [(b"1\ta\nnot a number\tb\n", RuntimeError, "22P02"), (b"1\ta\n1\tagain\n", ValueError, "23505")],
)
def test_a_rejected_body_still_fails_at_finish_after_writes_taken_at_once(drv, table, form, bad, error, sqlstate):
    copy = drv.copy_in_sync(f"COPY {table} FROM STDIN")

    async def run():
        if form == "blocking":
            copy.write_sync(bad)
            for n in range(20):
                assert copy.write_sync(body(10 + 100 * n, 100)) is None
            return copy.finish_sync()
        await copy.write(bad)
        for n in range(20):
            assert await copy.write(body(10 + 100 * n, 100)) is None
        return await copy.finish()

    with pytest.raises(error) as info:
        asyncio.run(run())
    assert info.value.pg_diag["sqlstate"] == sqlstate
    with pytest.raises(RuntimeError, match=FINISHED):
        copy.finish_sync()
    assert rows(drv, table) == []
    assert_usable(drv)


@pytest.mark.parametrize("form", ["blocking", "awaitable"])
def test_a_connection_lost_during_the_copy_fails_a_later_write(admin, drv, table, form):
    (pid,), = drv.query_sync("SELECT pg_backend_pid()", [])[0]
    copy = drv.copy_in_sync(f"COPY {table} FROM STDIN")
    assert taken_at_once(copy.write(b"1\ta\n"))
    assert admin.query_sync("SELECT pg_terminate_backend($1)", [pid])[0] == [(True,)]

    async def write_until_refused():
        # Writes go on being taken until the connection task has seen the
        # connection end and let the COPY channel go.
        for n in range(2000):
            try:
                if form == "blocking":
                    copy.write_sync(b"%d\tb\n" % (n + 2))
                else:
                    await copy.write(b"%d\tb\n" % (n + 2))
            except ConnectionError:
                return True
            await asyncio.sleep(0.005)
        return False

    assert asyncio.run(write_until_refused())
    with pytest.raises(RuntimeError, match=FINISHED):
        copy.finish_sync()
    assert_usable(drv)
