"""An awaited statement that nobody awaits still runs to its end, and its
answer, which nobody can take any more once its loop is closed, is given
back when the statement ends, whatever the process does meanwhile (sleeps,
waits in a blocking call), not only at its next call into the driver."""

from __future__ import annotations

import asyncio
import gc
import subprocess
import sys
import threading
import time
import uuid
import weakref

import pytest

from test_awaitable import AdvisoryGate
from test_driver import connect, driver_script
from test_hostile_peers import MIB, _asan_held_bytes

# Each answer holds about 3 MB of rows: 400 of them hold 1.2 GB, five times
# the growth allowed, where the process grows by 25 to 30 MB (asyncio's
# import included) when each answer is given back as it ends: four
# connections, so four answers in flight at a time. Under AddressSanitizer,
# what it keeps of the memory freed meanwhile is allowed on top.
STATEMENTS = 400
ROWS = 100_000
GROWTH_MIB = 250 + _asan_held_bytes() // MIB

# The child connects, starts the statements, waits, and reads its resident
# size every 10 ms until the parent says that every statement has ended (the
# file exists); it prints how far it grew at the most over its size before
# the first statement, or leaves as soon as that is over the growth allowed.
# Each statement takes a number from the sequence after its last row, so
# that the parent sees from the server how many have ended; the child itself
# never calls into the driver meanwhile, apart from the blocking call it
# waits in.
CHILD = """
import asyncio, os, sys, threading, time
from django_zun import _zun_driver as zd

host, port, dbname, user, started_by, meanwhile, sequence, end_file = sys.argv[1:]
statements, rows, growth = {statements}, {rows}, {growth}

def resident_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024

def sample_until_the_end():
    global peak
    while not os.path.exists(end_file):
        now = resident_mib()
        peak = max(peak, now)
        if now - before > growth:
            print(f"grew by {{now - before}} MiB, over the {{growth}} allowed", flush=True)
            os._exit(3)
        time.sleep(0.01)

driver = zd.PgDriver.connect(host, int(port), dbname, user, "", pool_size=4, sslmode="disable")
before = peak = resident_mib()
SQL = "SELECT g, g FROM generate_series(1, $1::int) g UNION ALL SELECT nextval($2::regclass)::int, 0"

async def start_one():
    driver.query(SQL, [rows, sequence])

async def start_all():
    for _ in range(statements):
        driver.query(SQL, [rows, sequence])

if started_by == "a loop per statement":
    for _ in range(statements):
        asyncio.run(start_one())
else:
    asyncio.run(start_all())

if meanwhile == "sleeps":
    sample_until_the_end()
else:
    sampler = threading.Thread(target=sample_until_the_end)
    sampler.start()
    # Behind every statement started above: the pool serves its checkouts in turn.
    driver.query_sync("SELECT 1", [])
    sampler.join()
print(peak - before, flush=True)
"""


@pytest.fixture(scope="module")
def watcher(cluster):
    drv = connect(cluster, pool_size=1)
    yield drv
    drv.close_sync()


def ended(watcher, sequence) -> int:
    rows, _ = watcher.query_sync(f"SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM {sequence}", [])
    return rows[0][0]


@pytest.mark.parametrize("meanwhile", ["sleeps", "waits in a blocking call"])
@pytest.mark.parametrize("started_by", ["a loop per statement", "one loop"])
def test_answers_nobody_awaits_are_given_back_as_their_statements_end(cluster, watcher, tmp_path, started_by,
                                                                      meanwhile):
    sequence = "nobody_awaits_" + uuid.uuid4().hex[:12]
    end_file = tmp_path / "ended"
    watcher.batch_execute_sync(f"CREATE SEQUENCE {sequence}")
    try:
        code = CHILD.format(statements=STATEMENTS, rows=ROWS, growth=GROWTH_MIB)
        child = subprocess.Popen(
            [sys.executable, "-c", code, cluster.host, str(cluster.port), cluster.dbname, cluster.user_trust,
             started_by, meanwhile, sequence, str(end_file)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        try:
            # Bounded for a machine far busier than the few seconds these
            # statements take on a quiet one.
            deadline = time.monotonic() + 600
            while child.poll() is None and ended(watcher, sequence) < STATEMENTS:
                assert time.monotonic() < deadline, "the statements never ended"
                threading.Event().wait(0.02)
            end_file.touch()
            out, err = child.communicate(timeout=120)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        assert child.returncode == 0, out + err
        assert int(out) <= GROWTH_MIB
    finally:
        watcher.batch_execute_sync(f"DROP SEQUENCE IF EXISTS {sequence}")


class LoopWithoutReader(asyncio.SelectorEventLoop):
    """A loop that cannot watch a file descriptor for the driver: it is woken
    through call_soon_threadsafe instead."""

    def add_reader(self, *args):
        raise NotImplementedError


@pytest.mark.parametrize("make_loop", [asyncio.new_event_loop, LoopWithoutReader], ids=["reader", "no reader"])
def test_a_closed_loop_lets_go_of_an_outcome_that_comes_after_its_close(cluster, make_loop):
    # The awaitable holds its loop. Its outcome, which nobody awaits, comes
    # after the loop's close and reaches the closed loop's waker, which lets
    # it go, and with it the loop, while the process only waits: no new
    # loop, no call into the driver.
    drv = connect(cluster, pool_size=1)
    gate = AdvisoryGate(cluster)
    try:
        loop = make_loop()

        async def start():
            drv.query("SELECT pg_advisory_xact_lock_shared($1)", [gate.key])

        loop.run_until_complete(start())
        gate.wait_for_waiter()
        loop.close()
        closed = weakref.ref(loop)
        del loop
        gate.holder.query_sync("SELECT pg_advisory_unlock($1)", [gate.key])
        deadline = time.monotonic() + 60
        while closed() is not None:
            assert time.monotonic() < deadline, "the closed loop is still held"
            gc.collect()
            threading.Event().wait(0.01)
    finally:
        # Its session lock goes with its connection.
        gate.holder.close_sync()
        drv.close_sync()


@pytest.mark.parametrize("pause", [0, 0.02, 0.2])
def test_a_process_that_exits_while_answers_nobody_awaits_come_in_exits_cleanly(cluster, pause):
    # The driver's own thread gives those answers back while the process
    # lives; it must neither be in the way of the exit nor take the
    # interpreter lock once the interpreter finalises. The exit comes at
    # once, or while the answers come in and are given back.
    code = driver_script(cluster, 4, f"""
        import asyncio, time
        drv = make()

        async def start():
            drv.query("SELECT g FROM generate_series(1, 20000) g", [])

        for _ in range(300):
            asyncio.run(start())
        time.sleep({pause})
        """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=False)
    assert (done.returncode, done.stderr) == (0, "")
