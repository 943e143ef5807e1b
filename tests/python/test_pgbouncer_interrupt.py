"""Ctrl-C behind PgBouncer in transaction mode stops the statement, as it
does directly. A pooler forwards a cancel request only to the server
session of a client still connected to it: a client that leaves first
leaves its statement running on the server, holding its locks. So a call
given up by Ctrl-C keeps its connection to the pooler open until the
cancel request is over, while the caller gets its KeyboardInterrupt at
once.

Each statement waits for an advisory lock that a direct connection holds,
so it runs until a cancel request reaches it: once the KeyboardInterrupt
is in, the statement must stop waiting while the lock is still held, and
whatever it would have written is never written.
"""

from __future__ import annotations

import contextlib
import os
import signal
import threading

import pytest

from test_driver import connect
from test_hostile_peers import _eventually
from test_pgbouncer_cancel import bouncer  # noqa: F401 (fixture)

KEY = 4747001
TABLE = "bouncer_interrupt"
SHOTS = 20
WRITING_SHOTS = 10
# Far longer than a cancel request takes, on a loaded machine too.
LIMIT = 30.0


def lock_waiters(observer, tag):
    rows, _ = observer.query_sync(
        "SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE $1",
        [f"%{tag}%"],
    )
    return [pid for (pid,) in rows]


@contextlib.contextmanager
def ctrl_c_once_waiting(observer, tag):
    """Sends the process SIGINT once the statement tagged `tag` waits for
    the lock on the server; yields the waiting backends' pids, filled in
    then."""
    seen = []
    failure = []

    def watch():
        if not _eventually(lambda: seen.extend(lock_waiters(observer, tag)) or seen, LIMIT):
            failure.append(f"timed out waiting for {tag} to wait for the lock")
        os.kill(os.getpid(), signal.SIGINT)

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    thread = threading.Thread(target=watch)
    thread.start()
    try:
        yield seen
    finally:
        thread.join()
        signal.signal(signal.SIGINT, previous)
    assert not failure, failure


def interrupted(call):
    try:
        call()
    except KeyboardInterrupt:
        return True
    return False


@pytest.fixture
def observer(cluster):
    """A direct connection to the server, which also holds the lock."""
    driver = connect(cluster, pool_size=2)
    driver.batch_execute_sync(
        f"""
        DROP TABLE IF EXISTS {TABLE};
        CREATE TABLE {TABLE} (k int);
        CREATE OR REPLACE FUNCTION {TABLE}_wait() RETURNS trigger LANGUAGE plpgsql
            AS $$ BEGIN PERFORM pg_advisory_xact_lock_shared({KEY}); RETURN NULL; END $$;
        """
    )
    yield driver
    driver.batch_execute_sync(f"DROP TABLE IF EXISTS {TABLE}; DROP FUNCTION IF EXISTS {TABLE}_wait()")
    driver.close_sync()


@pytest.fixture
def behind(cluster, bouncer):  # noqa: F811
    driver = connect(cluster, port=bouncer.port, pool_size=1, prepared_statements=False)
    yield driver
    driver.close_sync()
    bouncer.assert_alive()


@contextlib.contextmanager
def lock_held(observer):
    holder = observer.begin()
    holder.query_sync("SELECT pg_advisory_xact_lock($1)", [KEY])
    try:
        yield
    finally:
        holder.rollback_sync()


def stored(observer):
    return observer.query_sync(f"SELECT count(*) FROM {TABLE}", [])[0][0][0]


def assert_stopped_while_the_lock_is_held(observer, behind, tag, call):
    """Interrupts `call` once its statement waits on the server; the
    statement stops waiting before the lock is let go. Returns what the
    table holds once nothing of the call can write any more."""
    with lock_held(observer):
        with ctrl_c_once_waiting(observer, tag) as waiting:
            assert interrupted(call)
        assert waiting, "the statement was never seen waiting"
        assert _eventually(lambda: not lock_waiters(observer, tag), LIMIT), (
            f"timed out waiting for the cancel request to stop {tag}"
        )
    # The driver goes on serving through the pooler.
    assert behind.query_sync("SELECT 1", [])[0] == [(1,)]
    return stored(observer)


def test_a_ctrl_c_stops_a_running_statement(observer, behind):
    for shot in range(SHOTS):
        tag = f"zun-sleeping-{shot}"
        sql = f"SELECT pg_advisory_xact_lock_shared({KEY}) /* {tag} */"
        assert_stopped_while_the_lock_is_held(observer, behind, tag, lambda: behind.query_sync(sql, []))


def test_an_interrupted_update_is_never_applied(observer, behind):
    for shot in range(WRITING_SHOTS):
        tag = f"zun-update-{shot}"
        sql = (
            f"INSERT INTO {TABLE} SELECT 1 FROM (SELECT pg_advisory_xact_lock_shared({KEY})) AS waited /* {tag} */"
        )
        assert assert_stopped_while_the_lock_is_held(observer, behind, tag, lambda: behind.execute_sync(sql, [])) == 0


def test_an_interrupted_copy_finish_stores_nothing(observer, behind):
    observer.batch_execute_sync(
        f"CREATE TRIGGER {TABLE}_wait AFTER INSERT ON {TABLE} FOR EACH STATEMENT EXECUTE FUNCTION {TABLE}_wait()"
    )
    for shot in range(WRITING_SHOTS):
        tag = f"zun-copy-{shot}"
        copy = behind.copy_in_sync(f"COPY {TABLE} (k) FROM STDIN /* {tag} */")
        copy.write_sync(b"1\n2\n")
        assert assert_stopped_while_the_lock_is_held(observer, behind, tag, copy.finish_sync) == 0


def test_an_interrupted_commit_commits_nothing(observer, behind):
    observer.batch_execute_sync(
        f"CREATE CONSTRAINT TRIGGER {TABLE}_wait AFTER INSERT ON {TABLE} "
        f"DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION {TABLE}_wait()"
    )
    for shot in range(WRITING_SHOTS):
        tag = f"zun-commit-{shot}"
        tx = behind.begin()
        tx.execute_sync(f"INSERT INTO {TABLE} VALUES (1) /* {tag} */", [])
        # The COMMIT is what waits; pg_stat_activity shows it.
        assert assert_stopped_while_the_lock_is_held(observer, behind, "COMMIT", tx.commit_sync) == 0
