"""What the long-run scripts share: the server's coordinates (tests/with_cluster.sh),
drivers tagged with an application_name so that their backends can be found in
pg_stat_activity, the tally of call outcomes, the bounds that turn a hang into a
failure, and the PASS/FAIL summary.

A script's whole run is bounded by a watchdog (faulthandler): a call that never
returns dumps every thread's stack and ends the process with a failure instead
of hanging the runner."""

from __future__ import annotations

import argparse
import collections
import itertools
import faulthandler
import os
import random
import subprocess
import sys
import threading
import time
import warnings

from django_zun import _zun_driver as zd

# Forking a process that runs threads is what some of these scripts do on
# purpose.
warnings.simplefilter("ignore", DeprecationWarning)

ENV = os.environ


def need_env(*names: str) -> None:
    missing = [name for name in names if name not in ENV]
    if missing:
        sys.exit(f"missing {', '.join(missing)}: run under tests/with_cluster.sh (scripts/long_runs.sh)")


def parse_args(description: str) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--quick", action="store_true", help="a smoke run of a few seconds")
    parser.add_argument("--seed", type=int, default=None, help="random seed (default: from the clock)")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = int(time.time() * 1000) % 1_000_000
    random.seed(args.seed)
    print(f"seed {args.seed}{' (quick)' if args.quick else ''}", flush=True)
    return args


def arm_watchdog(seconds: float) -> None:
    """Ends the process with every thread's stack dumped if the script runs for
    longer than `seconds`: a hang fails the run instead of stalling it."""
    faulthandler.dump_traceback_later(seconds, exit=True)


def connect(app: str, **overrides) -> zd.PgDriver:
    need_env("ZUN_TEST_PORT")
    arguments = dict(
        host=ENV["ZUN_TEST_HOST"],
        port=int(ENV["ZUN_TEST_PORT"]),
        dbname=ENV["ZUN_TEST_DB"],
        user=ENV["ZUN_TEST_USER_TRUST"],
        password=ENV["ZUN_TEST_PASSWORD"],
        pool_size=10,
        sslmode="disable",
        application_name=app,
        connect_timeout=5,
    )
    arguments.update(overrides)
    return zd.PgDriver.connect(**arguments)


def sqlstate(error: BaseException) -> str | None:
    diag = getattr(error, "pg_diag", None)
    return diag.get("sqlstate") if isinstance(diag, dict) else None


def error_kind(error: BaseException) -> str:
    """A short name for tallies: the class, the SQLSTATE of a server error,
    else the first words of the message."""
    state = sqlstate(error)
    if state:
        return f"{type(error).__name__}[{state}]"
    text = str(error).split(":")[0][:48]
    return f"{type(error).__name__}({text})"


# SQLSTATEs a server going away or refusing new sessions reports: admin
# shutdown (57P01), crash shutdown (57P02), cannot connect now (57P03),
# connection exceptions (class 08).
GOING_AWAY = ("57P01", "57P02", "57P03")


def is_clean_fault_error(error: BaseException, extra_states: tuple[str, ...] = ()) -> bool:
    """A clear driver exception for a server fault: ConnectionError, or a
    server error of the shutdown/connection kinds, with a message."""
    if not str(error):
        return False
    if isinstance(error, ConnectionError):
        return True
    state = sqlstate(error)
    if isinstance(error, RuntimeError) and state:
        return state in GOING_AWAY or state.startswith("08") or state in extra_states
    return False


class Tally:
    """Outcomes of calls, safe to update from any thread."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.ok = 0
        self.wrong: list[str] = []  # a result that belongs to another call
        self.errors: collections.Counter[str] = collections.Counter()
        self.unclean: list[str] = []  # an exception that is not a clear driver error
        self.samples: dict[str, str] = {}

    def good(self, n: int = 1) -> None:
        with self.lock:
            self.ok += n

    def misrouted(self, what: str) -> None:
        with self.lock:
            self.wrong.append(what)

    def error(self, error: BaseException, clean: bool) -> None:
        kind = error_kind(error)
        with self.lock:
            self.errors[kind] += 1
            self.samples.setdefault(kind, str(error)[:160])
            if not clean:
                self.unclean.append(f"{kind}: {str(error)[:200]}")

    def snapshot(self) -> tuple[int, int]:
        with self.lock:
            return self.ok, sum(self.errors.values())

    def describe(self) -> str:
        with self.lock:
            lines = [f"ok {self.ok}, errors {sum(self.errors.values())}, misrouted {len(self.wrong)}, "
                     f"unclean {len(self.unclean)}"]
            for kind, count in self.errors.most_common():
                lines.append(f"    {count:7d} x {kind}: {self.samples[kind]!r}")
            for what in self.wrong[:5]:
                lines.append(f"    MISROUTED {what}")
            for what in self.unclean[:5]:
                lines.append(f"    UNCLEAN {what}")
            return "\n".join(lines)


class Verdict:
    """The checks of one script: each named check passes or fails with a reason;
    the summary lists them and the exit status follows."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.started = time.monotonic()
        self.results: list[tuple[str, bool, str]] = []

    def check(self, what: str, passed: bool, detail: str = "") -> bool:
        self.results.append((what, bool(passed), detail))
        mark = "ok  " if passed else "FAIL"
        print(f"  [{mark}] {what}{(': ' + detail) if detail else ''}", flush=True)
        return bool(passed)

    def finish(self) -> None:
        failed = [r for r in self.results if not r[1]]
        took = time.monotonic() - self.started
        print(f"{self.name}: {'FAIL' if failed else 'PASS'} ({len(self.results) - len(failed)}/"
              f"{len(self.results)} checks passed in {took:.1f} s)", flush=True)
        for what, _, detail in failed:
            print(f"  failed: {what}{(': ' + detail) if detail else ''}")
        sys.stdout.flush()
        faulthandler.cancel_dump_traceback_later()
        sys.exit(1 if failed else 0)


def rss_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def run_server_command(*argv: str, timeout: float = 90) -> subprocess.CompletedProcess:
    """Runs a server binary (pg_ctl) as the server's own user."""
    need_env("ZUN_TEST_BIN_DIR", "ZUN_TEST_DATA_DIR", "ZUN_TEST_SERVER_USER", "ZUN_TEST_SERVER_LOG")
    command = [os.path.join(ENV["ZUN_TEST_BIN_DIR"], argv[0]), *argv[1:]]
    if os.getuid() == 0 and ENV["ZUN_TEST_SERVER_USER"] != "root":
        command = ["runuser", "-u", ENV["ZUN_TEST_SERVER_USER"], "--", *command]
    # From /, which the server user can always enter; the server's output goes
    # to its log file, so no pipe of ours is held open by the postmaster.
    return subprocess.run(command, cwd="/", stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout, check=False)


def restart_server(mode: str) -> float:
    """pg_ctl restart -m MODE on the same port; returns the seconds it took."""
    started = time.monotonic()
    done = run_server_command("pg_ctl", "-D", ENV["ZUN_TEST_DATA_DIR"], "-l", ENV["ZUN_TEST_SERVER_LOG"],
                              "-m", mode, "-w", "-t", "60", "restart")
    if done.returncode != 0:
        raise RuntimeError(f"pg_ctl restart -m {mode} failed: {done.stdout} {done.stderr}")
    return time.monotonic() - started


def backends(admin: zd.PgDriver, app: str, state: str | None = None) -> list[tuple[int, str, str]]:
    """(pid, state, query) of the backends whose application_name is `app`."""
    sql = "SELECT pid, coalesce(state, ''), query FROM pg_stat_activity WHERE application_name = $1"
    params: list = [app]
    if state is not None:
        sql += " AND state = $2"
        params.append(state)
    return [tuple(row) for row in admin.query_sync(sql, params)[0]]


def terminate(admin: zd.PgDriver, pids: list[int]) -> int:
    if not pids:
        return 0
    rows = admin.query_sync("SELECT count(*) FILTER (WHERE pg_terminate_backend(p)) "
                            "FROM unnest(string_to_array($1, ',')::int[]) p",
                            [",".join(str(pid) for pid in pids)])[0]
    return rows[0][0]


def wait_until(predicate, timeout: float, step: float = 0.02) -> bool:
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


def fmt_kib(kib: int) -> str:
    return f"{kib / 1024:.1f} MiB"


class Load:
    """Blocking calls on `threads` threads and awaited calls on `tasks` tasks
    spread over `loops` event loops (each on a thread of its own), all through
    one driver, until stopped. Every call asks for something only it can know the answer to (a
    sum of two per-call random numbers, a row count of its own choosing), so an
    answer routed to the wrong caller is caught. With a `table` (id int, tag
    int), transactions and COPYs join the mix, and `check_ledger` tells
    whether the table holds exactly what was committed. A call that raises must raise
    a clear driver exception (`clean`); one that takes longer than `bound`
    seconds is a hang."""

    def __init__(self, driver: zd.PgDriver, threads: int = 10, tasks: int = 10, bound: float = 30.0,
                 max_sleep: float = 0.02, clean=is_clean_fault_error, table: str | None = None,
                 loops: int = 1) -> None:
        self.driver = driver
        self.loops = loops
        self.table = table
        self.tags = itertools.count(1)
        self.ledger: dict[int, tuple[str, int]] = {}
        self.threads_n = threads
        self.tasks_n = tasks
        self.bound = bound
        self.max_sleep = max_sleep
        self.clean = clean
        self.tally = Tally()
        self.stop_event = threading.Event()
        self.running = threading.Event()  # cleared: the workers hold still between calls
        self.running.set()
        self.inflight: dict[str, float] = {}
        self.last_ok: dict[str, float] = {}
        self.hangs: list[str] = []
        self.workers: list[threading.Thread] = []
        self.calls_by_form: collections.Counter[str] = collections.Counter()

    # ---- the calls ----
    #
    # Each pick is (form, call, expected): `call()` (a coroutine function for
    # the tasks) returns a value that must equal `expected`. The transaction
    # and COPY forms write rows under a tag of their own and keep a ledger of
    # what must be in the table afterwards: every row of a committed tag, none
    # of a tag that failed before its commit (or COPY end) was asked for, all
    # or none of one whose commit failed.

    def _simple(self, rnd: random.Random, blocking: bool):
        d = self.driver
        a, b = rnd.randrange(1 << 28), rnd.randrange(1 << 28)
        sleep = round(rnd.random() * self.max_sleep, 4) if rnd.random() < 0.5 else 0.0
        form = rnd.random()
        if form < 0.6:
            method = d.query_sync if blocking else d.query
            return "query", method, ("SELECT $1::int + $2::int FROM pg_sleep($3)", [a, b, sleep]), \
                (lambda r: r[0]), [(a + b,)]
        if form < 0.7:
            n = rnd.randrange(1, 50)
            method = d.execute_sync if blocking else d.execute
            return "execute", method, ("SELECT g FROM generate_series(1, $1::int) g", [n]), (lambda r: r), n
        if form < 0.8:
            # A result of many rows, so that a fault may cut it half-way: it
            # must then fail, never come back short.
            n = rnd.randrange(5_000, 40_000)
            method = d.query_sync if blocking else d.query
            return "rows", method, ("SELECT g, $2::int FROM generate_series(1, $1::int) g", [n, a]), \
                (lambda r: (len(r[0]), r[0][0], r[0][-1])), (n, (1, a), (n, a))
        method = d.fetch_dicts_sync if blocking else d.fetch_dicts
        return "fetch_dicts", method, ("SELECT $1::int + $2::int AS v", [a, b], ["v"]), (lambda r: r), \
            [{"v": a + b}]

    def _pick_sync(self, rnd: random.Random):
        if self.table and rnd.random() < 0.25:
            form = rnd.choice(["transaction", "copy_in", "copy_out"])
            return form, *getattr(self, f"_{form}_sync")(rnd)
        form, method, args, view, expected = self._simple(rnd, True)
        return form, (lambda: view(method(*args))), expected

    def _pick_async(self, rnd: random.Random):
        if self.table and rnd.random() < 0.2:
            form = rnd.choice(["transaction", "copy_in"])
            return form, *getattr(self, f"_{form}_async")(rnd)
        form, method, args, view, expected = self._simple(rnd, False)

        async def call():
            return view(await method(*args))

        return form, call, expected

    def _rows(self, tag: int, n: int) -> bytes:
        return b"".join(b"%d\t%d\n" % (i, tag) for i in range(n))

    def _insert_sql(self) -> str:
        return f"INSERT INTO {self.table} (id, tag) SELECT g, $1 FROM generate_series(1, $2::int) g"

    def _transaction_sync(self, rnd: random.Random):
        tag, n = next(self.tags), rnd.randrange(1, 20)

        def call():
            self.ledger[tag] = ("absent", n)
            txn = self.driver.begin()
            try:
                inserted = txn.execute_sync(self._insert_sql(), [tag, n])
                seen = txn.query_sync(f"SELECT count(*) FROM {self.table} WHERE tag = $1", [tag])[0][0][0]
                self.ledger[tag] = ("unknown", n)
                txn.commit_sync()
                self.ledger[tag] = ("committed", n)
                return inserted, seen
            except BaseException:
                release(txn.rollback_sync)
                raise

        return call, (n, n)

    def _transaction_async(self, rnd: random.Random):
        tag, n = next(self.tags), rnd.randrange(1, 20)

        async def call():
            self.ledger[tag] = ("absent", n)
            txn = self.driver.begin()
            try:
                inserted = await txn.execute(self._insert_sql(), [tag, n])
                seen = (await txn.query(f"SELECT count(*) FROM {self.table} WHERE tag = $1", [tag]))[0][0][0]
                self.ledger[tag] = ("unknown", n)
                await txn.commit()
                self.ledger[tag] = ("committed", n)
                return inserted, seen
            except BaseException:
                # Dropped unfinished: the driver rolls it back in the background.
                del txn
                raise

        return call, (n, n)

    def _copy_in_sync(self, rnd: random.Random):
        tag, n = next(self.tags), rnd.randrange(1, 3000)

        def call():
            self.ledger[tag] = ("absent", n)
            copy = self.driver.copy_in_sync(f"COPY {self.table} (id, tag) FROM STDIN")
            try:
                body = self._rows(tag, n)
                copy.write_sync(body[: len(body) // 2])
                copy.write_sync(body[len(body) // 2:])
                self.ledger[tag] = ("unknown", n)
                got = copy.finish_sync()
                self.ledger[tag] = ("committed", n)
                return got
            except BaseException:
                copy.close()
                raise

        return call, n

    def _copy_in_async(self, rnd: random.Random):
        tag, n = next(self.tags), rnd.randrange(1, 3000)

        async def call():
            self.ledger[tag] = ("absent", n)
            copy = await self.driver.copy_in(f"COPY {self.table} (id, tag) FROM STDIN")
            try:
                body = self._rows(tag, n)
                await copy.write(body[: len(body) // 2])
                await copy.write(body[len(body) // 2:])
                self.ledger[tag] = ("unknown", n)
                got = await copy.finish()
                self.ledger[tag] = ("committed", n)
                return got
            except BaseException:
                copy.close()
                raise

        return call, n

    def _copy_out_sync(self, rnd: random.Random):
        start, n = rnd.randrange(1 << 20), rnd.randrange(1, 5000)

        def call():
            with self.driver.copy_out_sync(
                    f"COPY (SELECT g FROM generate_series({start + 1}, {start + n}) g) TO STDOUT") as out:
                return b"".join(out)

        return call, b"".join(b"%d\n" % g for g in range(start + 1, start + n + 1))

    def _judge(self, form: str, got, expected, who: str) -> None:
        if got == expected:
            self.tally.good()
            self.last_ok[who] = time.monotonic()
        else:
            self.tally.misrouted(f"{who} {form}: expected {str(expected)[:60]}, got {str(got)[:120]}")

    def _thread(self, index: int) -> None:
        who = f"thread-{index}"
        rnd = random.Random(random.random())
        while not self.stop_event.is_set():
            if not self.running.is_set():
                self.running.wait(0.05)
                continue
            form, call, expected = self._pick_sync(rnd)
            self.inflight[who] = time.monotonic()
            try:
                got = call()
            except Exception as error:  # noqa: BLE001 - every exception is judged
                self.tally.error(error, self.clean(error))
                time.sleep(0.005)  # no busy spin while the server is away
            else:
                self._judge(form, got, expected, who)
            finally:
                self.inflight.pop(who, None)
                with self.tally.lock:
                    self.calls_by_form[form] += 1

    async def _task(self, index: int) -> None:
        import asyncio

        who = f"task-{index}"
        rnd = random.Random(random.random())
        while not self.stop_event.is_set():
            if not self.running.is_set():
                await asyncio.sleep(0.01)
                continue
            form, call, expected = self._pick_async(rnd)
            self.inflight[who] = time.monotonic()
            try:
                async with asyncio.timeout(self.bound) as scope:
                    got = await call()
            except TimeoutError:
                if scope.expired():
                    self.hangs.append(f"{who} {form} took over {self.bound} s")
                    return
                raise
            except Exception as error:  # noqa: BLE001
                self.tally.error(error, self.clean(error))
                await asyncio.sleep(0.005)
            else:
                self._judge(form, got, expected, who)
            finally:
                self.inflight.pop(who, None)
            with self.tally.lock:
                self.calls_by_form["await " + form] += 1

    def check_ledger(self, admin: zd.PgDriver, also: "Load | None" = None) -> tuple[collections.Counter, list[str]]:
        """Compares the table with the ledger (and with that of `also`, another
        load writing to the same table under other tags): (tags by outcome,
        problems)."""
        counts = dict(admin.query_sync(f"SELECT tag, count(*) FROM {self.table} GROUP BY tag", [])[0])
        outcomes: collections.Counter[str] = collections.Counter()
        problems = []
        ledger = dict(self.ledger)
        if also is not None:
            ledger.update(also.ledger)
        for tag, (state, n) in ledger.items():
            have = counts.pop(tag, 0)
            outcomes[f"{state}, {'kept' if have else 'not kept'}"] += 1
            if state == "committed" and have != n:
                problems.append(f"tag {tag}: committed {n} rows, {have} in the table")
            elif state == "absent" and have:
                problems.append(f"tag {tag}: failed before its commit, yet {have} of {n} rows in the table")
            elif state == "unknown" and have not in (0, n):
                problems.append(f"tag {tag}: {have} of {n} rows in the table")
        problems += [f"tag {tag}: {have} rows nobody wrote" for tag, have in counts.items()]
        return outcomes, problems

    def _loop_thread(self, first: int, step: int) -> None:
        import asyncio

        async def main():
            await asyncio.gather(*(self._task(i) for i in range(first, self.tasks_n, step)))

        asyncio.run(main())

    # ---- control ----

    def start(self) -> None:
        for i in range(self.threads_n):
            self.workers.append(threading.Thread(target=self._thread, args=(i,), daemon=True, name=f"load-{i}"))
        for n in range(min(self.loops, self.tasks_n)):
            self.workers.append(threading.Thread(target=self._loop_thread, args=(n, self.loops), daemon=True,
                                                 name=f"load-loop-{n}"))
        for worker in self.workers:
            worker.start()

    def pause(self, timeout: float) -> bool:
        """Holds the workers still once their current calls end; False when a
        call did not end within `timeout`."""
        self.running.clear()
        return wait_until(lambda: not self.inflight, timeout, step=0.005)

    def resume(self) -> None:
        self.running.set()

    def worker_names(self) -> list[str]:
        return [f"thread-{i}" for i in range(self.threads_n)] + [f"task-{i}" for i in range(self.tasks_n)]

    def check_hangs(self) -> list[str]:
        now = time.monotonic()
        late = [f"{who} blocked for {now - since:.1f} s" for who, since in list(self.inflight.items())
                if now - since > self.bound]
        return self.hangs + late

    def all_served_since(self, instant: float) -> bool:
        return all(self.last_ok.get(who, 0) > instant for who in self.worker_names())

    def stop(self, timeout: float) -> bool:
        """Stops the workers; False when one did not end within `timeout`."""
        self.stop_event.set()
        deadline = time.monotonic() + timeout
        for worker in self.workers:
            worker.join(max(0.0, deadline - time.monotonic()))
        return not any(worker.is_alive() for worker in self.workers)


def retried(call, attempts: int = 50):
    """`call()` again while it fails with a clear fault error: for an admin
    driver whose pooled connections a restart or a kill has just ended."""
    for attempt in range(attempts):
        try:
            return call()
        except (ConnectionError, RuntimeError) as error:
            if attempt == attempts - 1 or not is_clean_fault_error(error):
                raise
            time.sleep(0.1)


def release(finish) -> None:
    """Ends a transaction that failed: a dead one refuses, which is expected."""
    try:
        finish()
    except (RuntimeError, ConnectionError):
        pass


def verified_round(driver: zd.PgDriver, n: int) -> tuple[int, list[str]]:
    """n blocking and n awaited verified calls on `driver`, one after another;
    returns the count of right answers and the failures."""
    import asyncio

    failures: list[str] = []
    ok = 0
    for i in range(n):
        a = random.randrange(1 << 28)
        try:
            got = driver.query_sync("SELECT $1::int + 1", [a])[0]
            if got == [(a + 1,)]:
                ok += 1
            else:
                failures.append(f"query_sync: expected {a + 1}, got {got!r}")
        except Exception as error:  # noqa: BLE001
            failures.append(f"query_sync: {error_kind(error)}: {error}")

    async def awaited():
        nonlocal ok
        for i in range(n):
            a = random.randrange(1 << 28)
            try:
                got = (await asyncio.wait_for(driver.query("SELECT $1::int + 2", [a]), 30))[0]
                if got == [(a + 2,)]:
                    ok += 1
                else:
                    failures.append(f"query: expected {a + 2}, got {got!r}")
            except Exception as error:  # noqa: BLE001
                failures.append(f"query: {error_kind(error)}: {error}")

    asyncio.run(awaited())
    return ok, failures
