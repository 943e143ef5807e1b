"""PgTransaction end to end: begin and pin, commit, rollback and release
(also on drop), the statements and savepoints on the pinned connection,
errors inside a block, the pool's only connection held by a transaction,
and objects inherited by a forked child."""

from __future__ import annotations

import asyncio
import gc
import subprocess
import sys
import textwrap
import threading
import uuid

import pytest

from django_zun import _zun_driver as zd
from test_driver import connect

FINISHED = "transaction already finished"


@pytest.fixture
def drv(cluster):
    driver = connect(cluster)
    yield driver
    driver.close_sync()


@pytest.fixture
def table(drv):
    name = f"txn_{uuid.uuid4().hex[:12]}"
    drv.batch_execute_sync(f"CREATE TABLE {name} (id int PRIMARY KEY, note text)")
    yield name
    drv.batch_execute_sync(f"DROP TABLE IF EXISTS {name}")


def count(drv, table):
    return drv.query_sync(f"SELECT count(*) FROM {table}", [])[0][0][0]


def backend_pid(target):
    return target.query_sync("SELECT pg_backend_pid()", [])[0][0][0]


# ---- finishing -------------------------------------------------------------------


@pytest.mark.parametrize(
    ("finish", "kept"),
    [("commit_sync", 1), ("rollback_sync", 0), ("release_sync", 0)],
)
def test_finish_decides_what_stays(drv, table, finish, kept):
    txn = drv.begin()
    assert txn.transaction_status() == 2
    assert txn.execute_sync(f"INSERT INTO {table} VALUES ($1, $2)", [1, "a"]) == 1
    # Uncommitted: another connection does not see the row.
    assert count(drv, table) == 0
    assert getattr(txn, finish)() is None
    assert txn.transaction_status() == 0
    assert count(drv, table) == kept


def test_dropping_an_open_transaction_rolls_it_back_and_returns_its_connection(cluster, table):
    single = connect(cluster, pool_size=1)
    try:
        txn = single.begin()
        pid = backend_pid(txn)
        txn.execute_sync(f"INSERT INTO {table} VALUES (1, 'dropped')", [])
        del txn
        gc.collect()
        # The only connection comes back through the release task: this
        # waits for it, and finds the same backend outside any block.
        assert backend_pid(single) == pid
        assert count(single, table) == 0
        txn = single.begin()
        assert txn.transaction_status() == 2
        txn.commit_sync()
    finally:
        single.close_sync()


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.commit_sync(),
        lambda t: t.rollback_sync(),
        lambda t: t.query_sync("SELECT 1", []),
        lambda t: t.execute_sync("SELECT 1", []),
        lambda t: t.batch_execute_sync("SELECT 1"),
        lambda t: t.savepoint("a"),
        lambda t: t.savepoint_release("a"),
        lambda t: t.savepoint_rollback("a"),
        lambda t: t.copy_in_sync("COPY x FROM STDIN"),
        lambda t: t.copy_out_sync("COPY x TO STDOUT"),
    ],
)
@pytest.mark.parametrize("finish", ["commit_sync", "rollback_sync", "release_sync"])
def test_a_finished_transaction_refuses_every_operation(drv, call, finish):
    txn = drv.begin()
    getattr(txn, finish)()
    with pytest.raises(RuntimeError) as info:
        call(txn)
    assert str(info.value) == FINISHED
    assert not hasattr(info.value, "pg_diag")
    # Releasing and reading the status stay quiet.
    assert txn.release_sync() is None
    assert txn.release_sync() is None
    assert txn.transaction_status() == 0


def test_a_failed_commit_finishes_the_transaction(drv):
    name = f"txn_{uuid.uuid4().hex[:12]}"
    drv.batch_execute_sync(
        f"CREATE TABLE {name} (id int, CONSTRAINT {name}_u UNIQUE (id) DEFERRABLE INITIALLY DEFERRED)"
    )
    try:
        txn = drv.begin()
        txn.execute_sync(f"INSERT INTO {name} VALUES (1), (1)", [])
        with pytest.raises(ValueError) as info:
            txn.commit_sync()
        assert info.value.pg_diag["sqlstate"] == "23505"
        with pytest.raises(RuntimeError, match=FINISHED):
            txn.rollback_sync()
        assert count(drv, name) == 0
    finally:
        drv.batch_execute_sync(f"DROP TABLE {name}")


@pytest.mark.parametrize(
    "commit",
    [lambda txn: txn.commit_sync(), lambda txn: resolve(txn.commit())],
    ids=["commit_sync", "commit"],
)
@pytest.mark.parametrize("opener", ["begin", "pin"])
def test_a_commit_the_server_answers_with_rollback_raises(drv, table, opener, commit):
    # After a failed statement the server ends the block at COMMIT by
    # rolling it back, with no error but the tag ROLLBACK: reporting success
    # would tell the caller that rows it wrote were kept.
    txn = getattr(drv, opener)()
    if opener == "pin":
        txn.batch_execute_sync("BEGIN")
    txn.execute_sync(f"INSERT INTO {table} VALUES (1, 'a')", [])
    with pytest.raises(ValueError):
        txn.execute_sync(f"INSERT INTO {table} VALUES (1, 'b')", [])
    with pytest.raises(RuntimeError, match="^transaction rolled back: an earlier statement in it failed") as info:
        commit(txn)
    assert not hasattr(info.value, "pg_diag")
    assert count(drv, table) == 0
    # Finished all the same; its connection serves the next caller.
    with pytest.raises(RuntimeError, match=FINISHED):
        txn.rollback_sync()
    assert txn.transaction_status() == 0
    assert drv.query_sync("SELECT 1", [])[0] == [(1,)]


# ---- statements ------------------------------------------------------------------


def test_errors_inside_a_transaction_fail_it_until_rollback(drv, table):
    txn = drv.begin()
    txn.execute_sync(f"INSERT INTO {table} VALUES (1, 'a')", [])
    with pytest.raises(ValueError) as info:
        txn.execute_sync(f"INSERT INTO {table} VALUES (1, 'b')", [])
    assert info.value.pg_diag["sqlstate"] == "23505"
    assert txn.transaction_status() == 3
    with pytest.raises(RuntimeError) as info:
        txn.query_sync("SELECT 1", [])
    assert info.value.pg_diag["sqlstate"] == "25P02"
    txn.rollback_sync()
    assert drv.query_sync("SELECT 1", [])[0] == [(1,)]
    assert count(drv, table) == 0


@pytest.mark.parametrize("prepared", [True, False])
def test_statements_on_the_pin(cluster, table, prepared):
    driver = connect(cluster, prepared_statements=prepared, prepare_threshold=1)
    try:
        txn = driver.begin()
        assert txn.execute_sync(f"INSERT INTO {table} SELECT g, 'n' FROM generate_series(1, 3) g", ()) == 3
        assert txn.execute_sync(f"UPDATE {table} SET note = $1", ["u"]) == 3
        assert txn.execute_sync("", []) == 0
        rows, description = txn.query_sync(f"SELECT id, note FROM {table} WHERE id > $1 ORDER BY id", [1])
        assert rows == [(2, "u"), (3, "u")]
        assert [d[0] for d in description] == ["id", "note"]
        rows, description = txn.query_sync(f"SELECT id FROM {table} WHERE false", [])
        assert rows == [] and description[0][0] == "id"
        with pytest.raises(RuntimeError) as info:
            txn.query_sync("SELECT 1; SELECT 2", [])
        assert info.value.pg_diag["sqlstate"] == "42601"
        txn.rollback_sync()
    finally:
        driver.close_sync()


def test_batch_execute_runs_several_statements(drv, table):
    txn = drv.begin()
    assert txn.batch_execute_sync(f"INSERT INTO {table} VALUES (1, 'a'); SELECT 1; INSERT INTO {table} VALUES (2, 'b')") is None
    assert txn.query_sync(f"SELECT count(*) FROM {table}", [])[0] == [(2,)]
    txn.commit_sync()
    assert count(drv, table) == 2


@pytest.mark.parametrize(
    ("params", "error"),
    [(None, "'None' is not an instance of"), ("ab", None), (7, "'int' object is not an instance of")],
)
def test_params_must_be_a_sequence(drv, params, error):
    txn = drv.pin()
    with pytest.raises(TypeError) as info:
        txn.query_sync("SELECT 1", params)
    if error:
        assert str(info.value).startswith(error)
    assert info.value.__notes__ == ["while processing 'params'"]
    txn.release_sync()


def test_two_threads_share_one_transaction(drv, table):
    txn = drv.begin()
    results = []

    def work(offset):
        for i in range(20):
            txn.execute_sync(f"INSERT INTO {table} VALUES ($1, 't')", [offset + i])
        results.append(txn.query_sync(f"SELECT count(*) FROM {table}", [])[0][0][0])

    threads = [threading.Thread(target=work, args=(n * 100,)) for n in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert max(results) == 40
    txn.commit_sync()
    assert count(drv, table) == 40


def test_a_transaction_holding_the_only_connection_makes_others_wait(cluster, table):
    # No warm-up: the wait limit is then only a wait for a place held by a
    # caller, not for a login that a loaded machine may slow.
    single = connect(cluster, pool_size=1, pool_min_size=0, pool_wait_timeout=0.2)
    try:
        txn = single.begin()
        txn.execute_sync(f"INSERT INTO {table} VALUES (1, 'a')", [])
        with pytest.raises(ConnectionError, match="^pool error: "):
            single.query_sync("SELECT 1", [])
        # A COPY started on the transaction needs no second connection.
        assert b"".join(txn.copy_out_sync(f"COPY {table} TO STDOUT")) == b"1\ta\n"
        txn.commit_sync()
    finally:
        single.close_sync()

    waiting = connect(cluster, pool_size=1)
    try:
        txn = waiting.begin()
        seen = []
        caller = threading.Thread(target=lambda: seen.append(count(waiting, table)))
        caller.start()
        txn.execute_sync(f"INSERT INTO {table} VALUES (2, 'b')", [])
        txn.commit_sync()
        caller.join()
        assert seen == [2]
    finally:
        waiting.close_sync()


def test_transaction_status_follows_the_server(drv):
    pin = drv.pin()
    assert pin.transaction_status() == 0
    pin.batch_execute_sync("BEGIN")
    assert pin.transaction_status() == 2
    with pytest.raises(RuntimeError):
        pin.query_sync("SELECT 1/0", [])
    assert pin.transaction_status() == 3
    pin.release_sync()
    assert pin.transaction_status() == 0


def test_pin_keeps_one_backend_and_release_rolls_back_an_open_block(drv, table):
    pin = drv.pin()
    pid = backend_pid(pin)
    pin.batch_execute_sync("CREATE TEMP TABLE pinned_tmp (x int)")
    pin.execute_sync("INSERT INTO pinned_tmp VALUES (1)", [])
    assert pin.query_sync("SELECT count(*) FROM pinned_tmp", [])[0] == [(1,)]
    assert backend_pid(pin) == pid
    pin.batch_execute_sync(f"BEGIN; INSERT INTO {table} VALUES (1, 'open')")
    pin.release_sync()
    assert count(drv, table) == 0
    # A COMMIT on a pin outside a block is accepted with a warning.
    other = drv.pin()
    assert other.commit_sync() is None


# ---- savepoints ------------------------------------------------------------------


def test_nested_savepoints_with_rollback_to(drv, table):
    txn = drv.begin()
    txn.execute_sync(f"INSERT INTO {table} VALUES (1, 'outer')", [])
    txn.savepoint("a")
    txn.execute_sync(f"INSERT INTO {table} VALUES (2, 'in a')", [])
    txn.savepoint("b")
    txn.execute_sync(f"INSERT INTO {table} VALUES (3, 'in b')", [])
    with pytest.raises(ValueError):
        txn.execute_sync(f"INSERT INTO {table} VALUES (3, 'again')", [])
    txn.savepoint_rollback("b")
    txn.savepoint_release("a")
    txn.commit_sync()
    assert drv.query_sync(f"SELECT id FROM {table} ORDER BY id", [])[0] == [(1,), (2,)]


@pytest.mark.parametrize("name", ['sp"; DROP TABLE {table}; --', "with blank", "semi;colon", 'q"q'])
def test_savepoint_names_are_quoted_identifiers(drv, table, name):
    name = name.format(table=table)
    txn = drv.begin()
    txn.savepoint(name)
    txn.execute_sync(f"INSERT INTO {table} VALUES (1, 'x')", [])
    txn.savepoint_rollback(name)
    txn.savepoint_release(name)
    txn.commit_sync()
    # The table is still there, empty: the name ran no SQL of its own.
    assert count(drv, table) == 0


def test_savepoint_names_keep_their_case(drv):
    txn = drv.begin()
    txn.savepoint("Sp")
    with pytest.raises(RuntimeError) as info:
        txn.savepoint_release("sp")
    assert info.value.pg_diag["sqlstate"] == "3B001"
    txn.rollback_sync()


def test_savepoint_outside_a_block_is_the_servers_error(drv):
    pin = drv.pin()
    with pytest.raises(RuntimeError) as info:
        pin.savepoint("a")
    assert info.value.pg_diag["sqlstate"] == "25P01"
    with pytest.raises(TypeError) as info:
        pin.savepoint(1)
    assert info.value.__notes__ == ["while processing 'name'"]
    pin.release_sync()


# ---- fork ------------------------------------------------------------------------


def run_python(source):
    completed = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True, timeout=120
    )
    assert completed.returncode == 0, completed.stdout + completed.stderr


def test_objects_inherited_by_a_forked_child_leave_the_parent_alone(cluster):
    run_python(
        f"""
        import gc, os, sys, warnings
        from django_zun import _zun_driver as zd
        warnings.simplefilter("ignore", DeprecationWarning)

        drv = zd.PgDriver.connect({cluster.host!r}, {cluster.port}, {cluster.dbname!r},
                                  {cluster.user_trust!r}, "", pool_size=3, sslmode="disable")
        drv.batch_execute_sync("CREATE TEMP TABLE IF NOT EXISTS nothing (x int)")
        txn = drv.begin()
        backend = txn.query_sync("SELECT pg_backend_pid()", [])[0][0][0]
        txn.execute_sync("CREATE TEMP TABLE forked (x int)", [])
        copy_in = txn.copy_in_sync("COPY forked FROM STDIN")
        copy_out = drv.copy_out_sync("COPY (SELECT generate_series(1, 100000)) TO STDOUT")
        first = next(copy_out)
        child = os.fork()
        if child == 0:
            code = 0
            for call in (lambda: txn.query_sync("SELECT 1", []), lambda: txn.commit_sync(),
                         lambda: copy_in.write_sync(b"1\\n"), lambda: copy_in.finish_sync(),
                         lambda: next(copy_out)):
                try:
                    call()
                    code = 10
                except ConnectionError as error:
                    if "inherited across fork" not in str(error):
                        code = 11
            if txn.release_sync() is not None or copy_in.close() is not None or copy_out.close() is not None:
                code = 12
            # Left untouched, they still let go of the driver: the
            # transaction's reference and each COPY's.
            held = sys.getrefcount(drv)
            del txn, copy_in, copy_out
            gc.collect()
            if held - sys.getrefcount(drv) != 3:
                code = 13
            os._exit(code)
        _, status = os.waitpid(child, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        # Everything still works in the parent, on the same connections.
        copy_in.write_sync(b"1\\n2\\n")
        assert copy_in.finish_sync() == 2
        assert txn.query_sync("SELECT pg_backend_pid(), count(*) FROM forked", [])[0] == [(backend, 2)]
        txn.commit_sync()
        assert len(b"".join(copy_out)) + len(first) == len(b"".join(str(i).encode() + b"\\n" for i in range(1, 100001)))
        drv.close_sync()
        """
    )


# ---- awaitable forms -------------------------------------------------------------


async def _resolve(awaitable):
    return await awaitable


def resolve(awaitable):
    """Awaits a receiver-mode awaitable from a test without a running loop."""
    return asyncio.run(_resolve(awaitable))


@pytest.mark.asyncio
@pytest.mark.parametrize("prepared", [True, False])
@pytest.mark.parametrize(("finish", "kept"), [("commit", 2), ("rollback", 0)])
async def test_awaitable_statements_and_finish(cluster, table, prepared, finish, kept):
    driver = connect(cluster, prepared_statements=prepared, prepare_threshold=1)
    try:
        txn = await asyncio.to_thread(driver.begin)
        assert await txn.execute(f"INSERT INTO {table} VALUES ($1, $2), ($3, $2)", [1, "a", 2]) == 2
        assert await txn.execute(f"UPDATE {table} SET note = $1", ("u",)) == 2
        rows, description = await txn.query(f"SELECT id, note FROM {table} WHERE id > $1 ORDER BY id", [0])
        assert rows == [(1, "u"), (2, "u")]
        assert [d[0] for d in description] == ["id", "note"]
        # Uncommitted: another connection does not see the rows.
        assert (await driver.query(f"SELECT count(*) FROM {table}", []))[0] == [(0,)]
        assert await getattr(txn, finish)() is None
        assert txn.transaction_status() == 0
        assert count(driver, table) == kept
    finally:
        driver.close_sync()


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.commit(),
        lambda t: t.rollback(),
        lambda t: t.query("SELECT 1", []),
        lambda t: t.execute("SELECT 1", []),
        lambda t: t.copy_in("COPY x FROM STDIN"),
    ],
)
@pytest.mark.parametrize("finish", ["commit_sync", "release_sync", "commit", "rollback"])
def test_a_finished_transaction_refuses_the_awaitable_forms_when_awaited(drv, call, finish):
    txn = drv.begin()
    outcome = getattr(txn, finish)()
    if outcome is not None:
        assert resolve(outcome) is None
    # The call itself succeeds; the refusal comes with the await.
    awaitable = call(txn)
    assert isinstance(awaitable, zd.PgAwaitable)
    with pytest.raises(RuntimeError) as info:
        resolve(awaitable)
    assert str(info.value) == FINISHED
    assert not hasattr(info.value, "pg_diag")


@pytest.mark.asyncio
async def test_awaited_server_errors_inside_a_transaction(drv, table):
    txn = await asyncio.to_thread(drv.begin)
    await txn.execute(f"INSERT INTO {table} VALUES (1, 'a')", [])
    with pytest.raises(ValueError) as info:
        await txn.execute(f"INSERT INTO {table} VALUES (1, 'b')", [])
    assert info.value.pg_diag["sqlstate"] == "23505"
    with pytest.raises(RuntimeError) as info:
        await txn.query("SELECT 1", [])
    assert info.value.pg_diag["sqlstate"] == "25P02"
    with pytest.raises(RuntimeError) as info:
        await txn.copy_in(f"COPY {table} FROM STDIN")
    assert info.value.pg_diag["sqlstate"] == "25P02"
    assert await txn.rollback() is None
    assert count(drv, table) == 0


@pytest.mark.asyncio
async def test_an_awaited_commit_that_fails_finishes_the_transaction(drv):
    name = f"txn_{uuid.uuid4().hex[:12]}"
    drv.batch_execute_sync(
        f"CREATE TABLE {name} (id int, CONSTRAINT {name}_u UNIQUE (id) DEFERRABLE INITIALLY DEFERRED)"
    )
    try:
        txn = await asyncio.to_thread(drv.begin)
        await txn.execute(f"INSERT INTO {name} VALUES (1), (1)", [])
        with pytest.raises(ValueError) as info:
            await txn.commit()
        assert info.value.pg_diag["sqlstate"] == "23505"
        with pytest.raises(RuntimeError, match=FINISHED):
            await txn.rollback()
        assert count(drv, name) == 0
    finally:
        drv.batch_execute_sync(f"DROP TABLE {name}")


@pytest.mark.parametrize(
    ("method", "args", "error", "note"),
    [
        ("query", ("SELECT 1", None), TypeError, "params"),
        ("execute", ("SELECT 1", "ab"), TypeError, "params"),
        ("query", (b"SELECT 1", []), TypeError, "sql"),
        ("copy_in", (7,), TypeError, "sql"),
        ("execute", ("SELECT $1, $2", [1, [True, 1]]), TypeError, None),
    ],
)
def test_awaitable_forms_refuse_arguments_at_the_call(drv, method, args, error, note):
    txn = drv.pin()
    with pytest.raises(error) as info:
        getattr(txn, method)(*args)
    if note:
        assert info.value.__notes__ == [f"while processing '{note}'"]
    # Nothing was started: the pin answers at once.
    assert txn.query_sync("SELECT 1", [])[0] == [(1,)]
    txn.release_sync()


def poll(condition, what):
    """Waits for a server-side condition that another session brings about."""
    pause = threading.Event()
    for _ in range(1000):
        if condition():
            return
        pause.wait(0.01)
    raise AssertionError(f"never happened: {what}")


def table_locks(drv, table):
    """Sessions other than drv's that hold a lock for writing on the table."""
    return drv.query_sync(
        "SELECT count(*) FROM pg_locks WHERE relation = $1::regclass AND mode = 'RowExclusiveLock'"
        " AND pid <> pg_backend_pid()",
        [table],
    )[0][0][0]


def test_a_statement_starts_at_the_call_without_a_loop(drv, table):
    pin = drv.pin()
    inserted = pin.execute(f"INSERT INTO {table} VALUES (1, 'early')", [])
    # Autocommit: another connection sees the row without any await.
    poll(lambda: count(drv, table) == 1, "the INSERT ran")
    assert resolve(inserted) == 1
    pin.release_sync()


@pytest.mark.asyncio
async def test_cancelled_awaitables_still_run_their_statement_and_commit(cluster, drv, table):
    single = connect(cluster, pool_size=1)
    try:
        txn = await asyncio.to_thread(single.begin)
        inserted = txn.execute(f"INSERT INTO {table} VALUES (1, 'cancelled')", [])
        assert inserted.cancel()
        # The INSERT runs all the same; once its lock shows, it holds the pin
        # and the commit queues behind it.
        await asyncio.to_thread(poll, lambda: table_locks(drv, table) == 1, "the INSERT ran")
        committed = txn.commit()
        assert committed.cancel()
        with pytest.raises(asyncio.CancelledError):
            await committed
        # The only connection comes back once the COMMIT has run.
        assert await asyncio.to_thread(count, single, table) == 1
    finally:
        single.close_sync()


class AdvisoryGate:
    """Another session holds an advisory lock, so that a statement waiting
    for it keeps the pin busy until the test lets go."""

    def __init__(self, cluster):
        self.key = uuid.uuid4().int & 0x7FFFFFFF
        self.holder = connect(cluster, pool_size=1)
        self.holder.query_sync("SELECT pg_advisory_lock($1)", [self.key])

    def waiters(self):
        rows, _ = self.holder.query_sync(
            "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objid = $1::bigint",
            [self.key],
        )
        return rows[0][0]

    async def wait_for_waiter(self):
        for _ in range(1000):
            if self.waiters() == 1:
                return
            await asyncio.sleep(0.01)
        raise AssertionError("nobody came to wait for the lock")

    def release(self):
        self.holder.query_sync("SELECT pg_advisory_unlock($1)", [self.key])
        self.holder.close_sync()


@pytest.mark.asyncio
async def test_a_busy_pin_never_blocks_the_loop(cluster, drv, table):
    gate = AdvisoryGate(cluster)
    released = False
    try:
        txn = await asyncio.to_thread(drv.begin)
        holder = txn.query("SELECT pg_advisory_lock($1), pg_advisory_unlock($1)", [gate.key])
        await gate.wait_for_waiter()
        # Two statements issued without waiting for each other run one after
        # the other, in no fixed order.
        queued = [
            txn.execute(f"INSERT INTO {table} VALUES (1, 'q')", []),
            txn.query("SELECT $1::int", [5]),
        ]
        # Every call returned at once, and the loop runs on while they wait
        # for the pin behind the statement that waits for the lock.
        await gate.wait_for_waiter()
        gate.release()
        released = True
        await holder
        assert await queued[0] == 1
        assert (await queued[1])[0] == [(5,)]
        copy = await txn.copy_in(f"COPY {table} FROM STDIN")
        await copy.write(b"2\tcopied\n")
        assert await copy.finish() == 1
        await txn.commit()
        assert count(drv, table) == 2
    finally:
        if not released:
            gate.release()


@pytest.mark.asyncio
async def test_gather_of_transactions_on_a_small_pool(cluster, table):
    small = connect(cluster, pool_size=2)

    async def one(n):
        # begin is blocking: never on the loop's thread.
        txn = await asyncio.to_thread(small.begin)
        await txn.execute(f"INSERT INTO {table} VALUES ($1, 'direct')", [n * 10])
        copy = await txn.copy_in(f"COPY {table} FROM STDIN")
        await copy.write(b"%d\tcopied\n" % (n * 10 + 1))
        assert await copy.finish() == 1
        seen = (await txn.query(f"SELECT count(*) FROM {table} WHERE id / 10 = $1", [n]))[0][0][0]
        if n % 3 == 2:
            await txn.rollback()
        else:
            await txn.commit()
        return seen

    try:
        assert await asyncio.gather(*(one(n) for n in range(8))) == [2] * 8
        kept = sorted(r[0] for r in small.query_sync(f"SELECT id FROM {table}", [])[0])
        assert kept == sorted(n * 10 + k for n in range(8) if n % 3 != 2 for k in (0, 1))
    finally:
        small.close_sync()
