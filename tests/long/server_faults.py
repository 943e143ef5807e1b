"""Server faults under load, through one driver that is never rebuilt.

1. pg_ctl restart -m fast and -m immediate while 10 threads (query_sync,
   execute_sync, fetch_dicts_sync) and 10 tasks of one event loop (the awaitable
   forms) query: every call returns its own right answer or raises a clear
   driver exception, none hangs, and every worker is served again soon after
   the restart. A second driver over TLS (3 threads, 4 tasks on two loops)
   meets the same faults under the same promises. Transactions and COPYs in
   the load keep a ledger: afterwards the table holds every row of each
   confirmed commit and none of work that failed before its commit. Then
   10,000 awaits gathered at once through a restart.
2. pg_terminate_backend of idle and of busy pooled connections of the same
   driver under the same load, round after round: the same promises.
3. A backend terminated inside a PgTransaction (between statements, during a
   statement, and under the awaitable forms): a clear error, the transaction
   refuses further use with an error (commit never reports success), nothing of
   it is committed, the pool serves afterwards.
4. A backend terminated inside a COPY: copy_in_sync (on the driver and inside a
   transaction), the awaitable copy_in and copy_out_sync (on the driver and inside
   a transaction): a clear error, the COPY object refuses further use, no row of
   the interrupted COPY is visible, the pool serves afterwards.

Run under tests/with_cluster.sh (scripts/long_runs.sh): it needs the server's
pg_ctl and data directory."""

from __future__ import annotations

import asyncio
import itertools
import random
import threading
import time
import uuid

import _common as c
from django_zun import _zun_driver as zd

APP = "zun-long-faults"
ADMIN = "zun-long-faults-admin"
COPY_APP = "zun-long-faults-copy"


def clear_refusal(error: BaseException) -> bool:
    """A later call on a dead transaction or COPY: any driver exception with a text."""
    return isinstance(error, (RuntimeError, ConnectionError)) and bool(str(error))


# ---- 1 and 2: restart and terminate under load ----------------------------------------


def run_load_phase(verdict: c.Verdict, name: str, loads: list[c.Load], fault, rounds: int, settle: float) -> None:
    """Runs `fault()` `rounds` times under the running loads; after each, every
    worker must be served again within `settle` seconds."""

    def hangs() -> list[str]:
        return [h for load in loads for h in load.check_hangs()]

    def counts() -> tuple[int, int]:
        pairs = [load.tally.snapshot() for load in loads]
        return sum(p[0] for p in pairs), sum(p[1] for p in pairs)

    recoveries = []
    ok0, err0 = counts()
    started = time.monotonic()
    for round_no in range(rounds):
        detail = fault(round_no)
        done_at = time.monotonic()
        served = c.wait_until(lambda: all(load.all_served_since(done_at) for load in loads) or bool(hangs()),
                              settle)
        served = served and not hangs()
        recoveries.append(time.monotonic() - done_at)
        print(f"    {name} round {round_no + 1}/{rounds}: {detail}; every worker served again after "
              f"{recoveries[-1]:.2f} s" if served else f"    {name} round {round_no + 1}: NOT served again "
              f"within {settle} s; hangs: {hangs()}", flush=True)
        if not served:
            verdict.check(f"{name}: every worker served again within {settle} s", False, detail)
            return
        time.sleep(random.uniform(0.2, 0.6))
    ok1, err1 = counts()
    verdict.check(f"{name}: every worker served again after each of {rounds} rounds", True,
                  f"recovery max {max(recoveries):.2f} s, calls {ok1 - ok0} ok / {err1 - err0} errors "
                  f"in {time.monotonic() - started:.1f} s")


def restart_and_terminate(verdict: c.Verdict, quick: bool) -> None:
    # The throwaway server runs with synchronous_commit off, under which an
    # immediate shutdown may lose commits the server had already confirmed:
    # the load's own sessions turn it on, so that a confirmed commit that is
    # missing afterwards is the driver's fault.
    driver = c.connect(APP, pool_size=10, server_settings={"synchronous_commit": "on"})
    admin = c.connect(ADMIN, pool_size=2)
    table = f"long_load_{uuid.uuid4().hex[:8]}"
    admin.batch_execute_sync(f"CREATE TABLE {table} (id int, tag int)")
    load = c.Load(driver, threads=10, tasks=10, bound=30, table=table)
    # A second driver over TLS, with a smaller load of its own, meets the same
    # faults: a TLS session that ends abruptly must fail as cleanly.
    tls_driver = c.connect(APP, pool_size=4, server_settings={"synchronous_commit": "on"}, sslmode="verify-full",
                           ca_cert_path=c.ENV["ZUN_TEST_CA"])
    tls_load = c.Load(tls_driver, threads=3, tasks=4, bound=30, table=table, loops=2)
    tls_load.tags = itertools.count(1 << 30)  # both loads write to the one table, under tags of their own
    loads = [load, tls_load]
    for each in loads:
        each.start()
    time.sleep(0.5 if quick else 2)

    def restart(round_no: int) -> str:
        mode = ("fast", "immediate")[round_no % 2]
        took = c.restart_server(mode)
        return f"pg_ctl restart -m {mode} took {took:.2f} s"

    run_load_phase(verdict, "server restart", loads, restart, 2 if quick else 6, settle=20)

    counts = {"idle": 0, "active": 0}

    def terminate(round_no: int) -> str:
        # Every third round the load holds still first, so that the whole
        # pool sits idle when its connections are terminated, and the calls
        # that resume meet dead idle connections. The other rounds hit
        # whatever runs: mostly busy connections.
        idle_round = round_no % 3 == 0
        if idle_round and not all([each.pause(30) for each in loads]):
            for each in loads:
                each.resume()
            return "the load did not hold still"
        try:
            # The admin driver's own connections went with the restarts:
            # its first calls may fail before it has reconnected.
            seen = c.retried(lambda: c.backends(admin, APP))
            picked = {"idle": [], "active": []}
            for pid, state, _query in seen:
                if state in picked and (idle_round or random.random() < 0.5):
                    picked[state].append(pid)
            for state, pids in picked.items():
                counts[state] += c.terminate(admin, pids)
            if idle_round and round_no % 2 == 0:
                # Half of these rounds wait for the backends to be gone
                # before the calls resume; the others resume at once.
                c.wait_until(lambda: not set(picked["idle"]) & {p for p, _, _ in c.backends(admin, APP)}, 10)
        finally:
            for each in loads:
                each.resume()
        return f"terminated {len(picked['idle'])} idle, {len(picked['active'])} busy of {len(seen)}"

    run_load_phase(verdict, "pg_terminate_backend", loads, terminate, 4 if quick else 30, settle=20)
    verdict.check("pg_terminate_backend hit idle and busy connections", counts["idle"] > 0 and counts["active"] > 0,
                  f"{counts['idle']} idle, {counts['active']} busy terminated")

    for each, name in ((load, "plain"), (tls_load, "TLS")):
        stopped = each.stop(timeout=40)
        hangs = each.check_hangs()
        print(f"    {name} load: " + each.tally.describe())
        print(f"    calls by form: {dict(each.calls_by_form)}")
        verdict.check(f"{name}: no call hung and every worker stopped", stopped and not hangs, "; ".join(hangs[:5]))
        verdict.check(f"{name}: no answer reached the wrong caller", not each.tally.wrong,
                      f"{len(each.tally.wrong)} misrouted")
        verdict.check(f"{name}: every failed call raised a clear driver exception", not each.tally.unclean,
                      f"{len(each.tally.unclean)} unclear")
    gather_through_restart(verdict, driver, 2_000 if quick else 10_000)
    outcomes, problems = c.retried(lambda: load.check_ledger(admin, also=tls_load))
    verdict.check("the table holds exactly what was committed (transactions and COPYs)", not problems,
                  ", ".join(f"{n} {k}" for k, n in sorted(outcomes.items())) if not problems
                  else f"{len(problems)} problems: {problems[:3]}")
    ok, failures = c.verified_round(driver, 50)
    verdict.check("the same driver serves after the faults", not failures,
                  f"{ok} right answers; {failures[:3]}" if failures else f"{ok} right answers")
    admin.batch_execute_sync(f"DROP TABLE {table}")
    driver.close_sync()
    admin.close_sync()


def gather_through_restart(verdict: c.Verdict, driver: zd.PgDriver, n: int) -> None:
    """n awaits gathered at once on the pool of 10, and pg_ctl restart -m
    immediate while most of them still wait for a connection."""

    async def run():
        rnd = random.Random(random.random())
        calls = []
        for _ in range(n):
            a, b = rnd.randrange(1 << 28), rnd.randrange(1 << 28)
            calls.append((driver.query("SELECT $1::int + $2::int FROM pg_sleep($3)",
                                       [a, b, round(rnd.random() * 0.002, 4)]), [(a + b,)]))
        loop = asyncio.get_running_loop()
        await asyncio.sleep(0.2)
        restart = loop.run_in_executor(None, c.restart_server, "immediate")
        results = await asyncio.wait_for(asyncio.gather(*(aw for aw, _ in calls), return_exceptions=True), 120)
        await restart
        return [(got, expected) for (_, expected), got in zip(calls, results)]

    tally = c.Tally()
    started = time.monotonic()
    try:
        pairs = asyncio.run(run())
    except TimeoutError:
        verdict.check(f"{n:,} gathered awaits through a restart: all ended", False, "the gather hung for 120 s")
        return
    for got, expected in pairs:
        if isinstance(got, BaseException):
            tally.error(got, c.is_clean_fault_error(got))
        elif got[0] == expected:
            tally.good()
        else:
            tally.misrouted(f"expected {expected}, got {str(got)[:100]}")
    print("    gather through a restart: " + tally.describe())
    verdict.check(f"{n:,} awaits gathered on a pool of 10 through pg_ctl restart -m immediate: each right or a "
                  "clear driver error", not tally.wrong and not tally.unclean,
                  f"{tally.ok:,} right, {sum(tally.errors.values()):,} errors in {time.monotonic() - started:.2f} s")


# ---- 3 and 4: a backend killed inside a transaction or a COPY ------------------------------


class Kills:
    def __init__(self, verdict: c.Verdict, admin: zd.PgDriver, table: str) -> None:
        self.verdict = verdict
        self.admin = admin
        self.table = table
        self.problems: list[str] = []
        self.first_errors: dict[str, str] = {}
        self.cases = 0

    def kill(self, pid: int) -> None:
        if c.terminate(self.admin, [pid]) != 1:
            raise RuntimeError(f"backend {pid} was not there to terminate")
        # Wait for the backend to be gone, so that what follows meets a dead
        # connection rather than a race with the signal.
        if not c.wait_until(lambda: not self.admin.query_sync(
                "SELECT 1 FROM pg_stat_activity WHERE pid = $1", [pid])[0], 10):
            raise RuntimeError(f"backend {pid} did not end")

    def kill_when_active(self, app: str, like: str) -> threading.Thread:
        """Terminates, from another thread, the backend of `app` once it runs a
        statement matching `like`."""

        def run():
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                rows = self.admin.query_sync(
                    "SELECT pid FROM pg_stat_activity WHERE application_name = $1 AND state = 'active' "
                    "AND query LIKE $2", [app, like])[0]
                if rows:
                    time.sleep(random.uniform(0, 0.05))
                    c.terminate(self.admin, [rows[0][0]])
                    return
                time.sleep(0.01)

        killer = threading.Thread(target=run, daemon=True)
        killer.start()
        return killer

    def expect_fault(self, case: str, call) -> bool:
        """The first call after the kill: a clear driver exception."""
        try:
            call()
        except Exception as error:  # noqa: BLE001
            self.first_errors.setdefault(case, f"{c.error_kind(error)}: {str(error)[:100]}")
            if not c.is_clean_fault_error(error):
                self.problems.append(f"{case}: unclear error {c.error_kind(error)}: {error}")
                return False
            return True
        self.problems.append(f"{case}: the call after the kill succeeded")
        return False

    def expect_refused(self, case: str, what: str, call) -> None:
        try:
            call()
        except Exception as error:  # noqa: BLE001
            if not clear_refusal(error):
                self.problems.append(f"{case}: {what} raised {c.error_kind(error)}: {error}")
            return
        self.problems.append(f"{case}: {what} succeeded on a dead object")

    def expect_nothing_kept(self, case: str, tag: int) -> None:
        count = self.admin.query_sync(f"SELECT count(*) FROM {self.table} WHERE tag = $1", [tag])[0][0][0]
        if count:
            self.problems.append(f"{case}: {count} rows of the interrupted work are visible")

    def expect_serving(self, case: str, driver: zd.PgDriver) -> None:
        ok, failures = c.verified_round(driver, 3)
        if failures:
            self.problems.append(f"{case}: the pool does not serve afterwards: {failures[:2]}")

    # ---- transaction cases ----

    def txn_between_statements(self, driver: zd.PgDriver) -> None:
        case, tag = "transaction, killed between statements", random.randrange(1 << 30)
        txn = driver.begin()
        txn.execute_sync(f"INSERT INTO {self.table} SELECT g, $1 FROM generate_series(1, 100) g", [tag])
        pid = txn.query_sync("SELECT pg_backend_pid()", [])[0][0][0]
        self.kill(pid)
        self.expect_fault(case, lambda: txn.query_sync("SELECT 1", []))
        self.expect_refused(case, "query_sync again", lambda: txn.query_sync("SELECT 1", []))
        self.expect_refused(case, "commit_sync", txn.commit_sync)
        self.expect_nothing_kept(case, tag)
        self.expect_serving(case, driver)

    def txn_during_statement(self, driver: zd.PgDriver, app: str) -> None:
        case, tag = "transaction, killed during a statement", random.randrange(1 << 30)
        txn = driver.begin()
        txn.execute_sync(f"INSERT INTO {self.table} SELECT g, $1 FROM generate_series(1, 100) g", [tag])
        killer = self.kill_when_active(app, "%pg_sleep%")
        started = time.monotonic()
        self.expect_fault(case, lambda: txn.query_sync("SELECT 1 FROM pg_sleep(20)", []))
        if time.monotonic() - started > 15:
            self.problems.append(f"{case}: the statement was not ended by the kill")
        killer.join(10)
        self.expect_refused(case, "execute_sync again", lambda: txn.execute_sync("SELECT 1", []))
        self.expect_refused(case, "commit_sync", txn.commit_sync)
        self.expect_nothing_kept(case, tag)
        self.expect_serving(case, driver)

    def txn_awaited(self, driver: zd.PgDriver) -> None:
        case, tag = "transaction (awaitable forms), killed between statements", random.randrange(1 << 30)

        async def run():
            txn = driver.begin()
            await txn.execute(f"INSERT INTO {self.table} SELECT g, $1 FROM generate_series(1, 100) g", [tag])
            pid = (await txn.query("SELECT pg_backend_pid()", []))[0][0][0]
            self.kill(pid)
            try:
                await asyncio.wait_for(txn.query("SELECT 1", []), 20)
            except TimeoutError:
                self.problems.append(f"{case}: the awaited query hung")
            except Exception as error:  # noqa: BLE001
                self.first_errors.setdefault(case, f"{c.error_kind(error)}: {str(error)[:100]}")
                if not c.is_clean_fault_error(error):
                    self.problems.append(f"{case}: unclear error {c.error_kind(error)}: {error}")
            else:
                self.problems.append(f"{case}: the awaited query after the kill succeeded")
            try:
                await asyncio.wait_for(txn.commit(), 20)
            except TimeoutError:
                self.problems.append(f"{case}: the awaited commit hung")
            except Exception as error:  # noqa: BLE001
                if not clear_refusal(error):
                    self.problems.append(f"{case}: commit raised {c.error_kind(error)}: {error}")
            else:
                self.problems.append(f"{case}: the awaited commit succeeded on a dead transaction")

        asyncio.run(run())
        self.expect_nothing_kept(case, tag)
        self.expect_serving(case, driver)

    # ---- COPY cases ----

    def rows_for(self, tag: int, start: int, n: int) -> bytes:
        return b"".join(b"%d\t%d\n" % (i, tag) for i in range(start, start + n))

    def copy_in(self, driver: zd.PgDriver, app: str, in_txn: bool) -> None:
        case = f"copy_in_sync{' inside a transaction' if in_txn else ''}"
        tag = random.randrange(1 << 30)
        txn = driver.begin() if in_txn else None
        if txn is not None:
            txn.execute_sync(f"INSERT INTO {self.table} SELECT g, $1 FROM generate_series(1, 10) g", [tag])
        copy = (txn or driver).copy_in_sync(f"COPY {self.table} (id, tag) FROM STDIN")
        written = 0
        for _ in range(20):
            copy.write_sync(self.rows_for(tag, written, 500))
            written += 500
        pid = c.backends(self.admin, app, "active")[0][0]
        self.kill(pid)

        def keep_writing():
            nonlocal written
            for _ in range(200):
                copy.write_sync(self.rows_for(tag, written, 500))
                written += 500
            copy.finish_sync()

        self.expect_fault(case, keep_writing)
        self.expect_refused(case, "write_sync again", lambda: copy.write_sync(b"1\t1\n"))
        self.expect_refused(case, "finish_sync again", copy.finish_sync)
        if txn is not None:
            self.expect_refused(case, "commit_sync", txn.commit_sync)
        self.expect_nothing_kept(case, tag)
        self.expect_serving(case, driver)

    def copy_in_awaited(self, driver: zd.PgDriver, app: str) -> None:
        case, tag = "copy_in (awaitable)", random.randrange(1 << 30)

        async def run():
            copy = await asyncio.wait_for(driver.copy_in(f"COPY {self.table} (id, tag) FROM STDIN"), 20)
            await asyncio.wait_for(copy.write(self.rows_for(tag, 0, 2000)), 20)
            pid = c.backends(self.admin, app, "active")[0][0]
            self.kill(pid)
            try:
                for n in range(1, 200):
                    await asyncio.wait_for(copy.write(self.rows_for(tag, n * 2000, 2000)), 20)
                await asyncio.wait_for(copy.finish(), 20)
            except TimeoutError:
                self.problems.append(f"{case}: a write or the finish hung")
            except Exception as error:  # noqa: BLE001
                self.first_errors.setdefault(case, f"{c.error_kind(error)}: {str(error)[:100]}")
                if not c.is_clean_fault_error(error):
                    self.problems.append(f"{case}: unclear error {c.error_kind(error)}: {error}")
            else:
                self.problems.append(f"{case}: the COPY finished after the kill")
            try:
                await asyncio.wait_for(copy.finish(), 20)
            except TimeoutError:
                self.problems.append(f"{case}: finish again hung")
            except Exception as error:  # noqa: BLE001
                if not clear_refusal(error):
                    self.problems.append(f"{case}: finish again raised {c.error_kind(error)}: {error}")
            else:
                self.problems.append(f"{case}: finish again succeeded")

        asyncio.run(run())
        self.expect_nothing_kept(case, tag)
        self.expect_serving(case, driver)

    def copy_out(self, driver: zd.PgDriver, app: str, in_txn: bool) -> None:
        case = f"copy_out_sync{' inside a transaction' if in_txn else ''}"
        total = 2_000_000
        txn = driver.begin() if in_txn else None
        out = (txn or driver).copy_out_sync(f"COPY (SELECT g FROM generate_series(1, {total}) g) TO STDOUT")
        seen = 0
        for _ in range(100):
            seen += next(out).count(b"\n")
        pid = c.backends(self.admin, app, "active")[0][0]
        self.kill(pid)

        def read_on():
            nonlocal seen
            for chunk in out:
                seen += chunk.count(b"\n")

        self.expect_fault(case, read_on)
        if seen >= total:
            self.problems.append(f"{case}: every row arrived although the backend was killed")
        # The stream has ended: further reads end the iteration or raise.
        try:
            next(out)
            self.problems.append(f"{case}: a read after the fault returned data")
        except StopIteration:
            pass
        except Exception as error:  # noqa: BLE001
            if not clear_refusal(error):
                self.problems.append(f"{case}: a read after the fault raised {c.error_kind(error)}")
        out.close()
        if txn is not None:
            self.expect_refused(case, "commit_sync", txn.commit_sync)
        self.expect_serving(case, driver)


def kills(verdict: c.Verdict, quick: bool) -> None:
    admin = c.connect(ADMIN, pool_size=2)
    c.retried(lambda: admin.query_sync("SELECT 1", []))
    table = f"long_faults_{uuid.uuid4().hex[:8]}"
    admin.batch_execute_sync(f"CREATE TABLE {table} (id int, tag int)")
    # One connection: the backend to kill is the only one of its app.
    txn_driver = c.connect(APP + "-txn", pool_size=2)
    copy_driver = c.connect(COPY_APP, pool_size=1)
    k = Kills(verdict, admin, table)
    rounds = 1 if quick else 5
    plan = [
        ("transaction killed between statements", lambda: k.txn_between_statements(txn_driver)),
        ("transaction killed during a statement", lambda: k.txn_during_statement(copy_driver, COPY_APP)),
        ("awaited transaction killed", lambda: k.txn_awaited(txn_driver)),
        ("copy_in_sync killed", lambda: k.copy_in(copy_driver, COPY_APP, in_txn=False)),
        ("copy_in_sync in a transaction killed", lambda: k.copy_in(copy_driver, COPY_APP, in_txn=True)),
        ("awaited copy_in killed", lambda: k.copy_in_awaited(copy_driver, COPY_APP)),
        ("copy_out_sync killed", lambda: k.copy_out(copy_driver, COPY_APP, in_txn=False)),
        ("copy_out_sync in a transaction killed", lambda: k.copy_out(copy_driver, COPY_APP, in_txn=True)),
    ]
    for name, case in plan:
        before = len(k.problems)
        started = time.monotonic()
        for _ in range(rounds):
            case()
        new = k.problems[before:]
        verdict.check(f"{name}: clear error, object refused afterwards, nothing kept, pool serves", not new,
                      "; ".join(new[:3]) if new else f"{rounds} rounds in {time.monotonic() - started:.1f} s")
    print("    first errors seen per case:")
    for case, text in k.first_errors.items():
        print(f"      {case}: {text}")
    admin.batch_execute_sync(f"DROP TABLE {table}")
    for driver in (txn_driver, copy_driver, admin):
        driver.close_sync()


def main() -> None:
    args = c.parse_args(__doc__.splitlines()[0])
    c.need_env("ZUN_TEST_PORT", "ZUN_TEST_DATA_DIR")
    c.arm_watchdog(120 if args.quick else 420)
    verdict = c.Verdict("server_faults")
    restart_and_terminate(verdict, args.quick)
    kills(verdict, args.quick)
    verdict.finish()


if __name__ == "__main__":
    main()
