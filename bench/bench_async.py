"""Query throughput of django_zun's awaitable driver next to asyncpg.

Run it against the throwaway server of tests/with_cluster.sh:

    bash tests/with_cluster.sh .venv/bin/python bench/bench_async.py [--quick] [--json FILE]

Both drivers run the workloads of bench_query.py against the same server in the
same run, over TCP to 127.0.0.1 without TLS, as the trust-authenticated user, on
one asyncio event loop with TASKS concurrent tasks:

  - zun:     one PgDriver (pool of TASKS connections) shared by the tasks, each
             awaiting PgDriver.query;
  - asyncpg: one connection per task, Connection.fetch (asyncpg prepares and
             caches every statement).

--one-client runs one task on one connection per driver instead, the task
running the queries of all ten, and checks the one-client goals: pg_type at
least 1.2x asyncpg and no workload behind it.

For each workload and driver: every task runs a warm-up, then all tasks start
together and each runs a fixed number of queries; the elapsed time from the
start to the last task's end gives queries/s and rows/s. Both drivers turn every
row into Python objects (zun: tuples, asyncpg: Records). Before timing, one
result of each driver is compared with the other's.

The process frees one large block before anything else (settle_allocator), so
that both drivers meet glibc's allocator in the state a long-running process
reaches anyway; without it, asyncpg's rate on the larger results changed by up
to a factor of two with the history of the process.

--loops N[,N...] runs N event loops in N threads instead, one PgDriver (one
connection) on each, every loop awaiting one workload (default SELECT 1)
back to back, and compares the road the driver takes for a statement alone in
flight on its loop with the normal road: in the "paired" rounds each loop also
keeps a second statement (a pg_sleep on a connection of its own) in flight all
along. Rounds alternate between the two; each line gives the median queries/s
of all rounds, the median of the rounds' p90 latency and of the process's CPU
time per query. The goal: "alone" never below "paired".

--busy N runs N CPU-bound processes beside the benchmark (bench/busy_load.py),
for the figures of a busy machine: with one per core, every hand-off between
threads waits for the scheduler.

With two rounds or more, a second table gives, per workload, zun's queries/s
over asyncpg's in each round (the drivers take turns within a round, so the two
ran side by side), with their median and minimum.

--json writes the best round of every workload and driver, for
bench/plot_results.py, and the per-round ratios ("round_ratios").
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import platform
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from busy_load import busy_note, busy_processes  # noqa: E402
from bench_query import (  # noqa: E402
    ConnInfo,
    Result,
    Skip,
    Workload,
    compare_results,
    drop_tables,
    make_workloads,
    print_round_table,
    print_table,
    round_ratios,
    round_summary_lines,
    setup_tables,
)

TASKS_DEFAULT = 10


class ZunAsync:
    name = "zun"

    def __init__(self, info: ConnInfo):
        self.info = info
        self.drv = None

    async def open(self, tasks: int):
        try:
            from django_zun._zun_driver import PgDriver
        except ImportError as exc:
            raise Skip(f"cannot import django_zun._zun_driver: {exc}") from exc
        self.drv = PgDriver.connect(
            self.info.host, self.info.port, self.info.dbname, self.info.user, self.info.password,
            pool_size=tasks, sslmode="disable", pool_min_size=tasks,
        )
        drv = self.drv

        async def run(w: Workload) -> list:
            rows, _description = await drv.query(w.sql_zun, w.params)
            return rows

        return [run] * tasks

    async def close(self) -> None:
        if self.drv is not None:
            self.drv.close_sync()
            self.drv = None


class Asyncpg:
    name = "asyncpg"

    def __init__(self, info: ConnInfo):
        self.info = info
        self.conns: list = []

    async def open(self, tasks: int):
        try:
            import asyncpg
        except ImportError as exc:
            raise Skip(f"asyncpg is not installed ({exc}); pip install asyncpg") from exc
        runs = []
        for _ in range(tasks):
            conn = await asyncpg.connect(
                host=self.info.host, port=self.info.port, database=self.info.dbname,
                user=self.info.user, password=self.info.password or None, ssl=False,
            )
            self.conns.append(conn)

            async def run(w: Workload, conn=conn) -> list:
                return await conn.fetch(w.sql_zun, *w.params)

            runs.append(run)
        return runs

    async def close(self) -> None:
        for conn in self.conns:
            await conn.close()
        self.conns = []


def settle_allocator() -> None:
    """Raises glibc's mmap threshold the way a long-running process does.

    glibc serves a request above its mmap threshold (128 KiB at start) with a
    fresh mapping, and raises the threshold to the size of the first such block
    that is freed. asyncio receives into 256 KiB buffers: until the threshold
    has moved, every receive maps, faults in and unmaps new pages, which halves
    asyncpg's rate on results of 100 KB. Whether some earlier allocation has
    moved it depends on what the process did before, so the benchmark moves it
    itself, once, for both drivers.
    """
    block = bytes(1 << 20)
    del block


async def timed_run(workload: Workload, runs, per_task: int, warmup: int) -> tuple[int, float]:
    """Runs the workload on every task; returns (rows, elapsed seconds)."""

    async def warm(run):
        for _ in range(warmup):
            await run(workload)

    async def body(run) -> int:
        count = 0
        for _ in range(per_task):
            count += len(await run(workload))
        return count

    await asyncio.gather(*(warm(run) for run in runs))
    start = time.perf_counter()
    counts = await asyncio.gather(*(body(run) for run in runs))
    return sum(counts), time.perf_counter() - start


LOOPS_PER_LOOP_QUERIES = 4000
LOOPS_PARKED_SQL = "SELECT pg_sleep(3600)"


def loops_round(info: ConnInfo, workload: Workload, loops: int, per_loop: int,
                paired: bool) -> tuple[float, float, float]:
    """One round of --loops: `loops` threads, each running its own event loop
    and PgDriver. With `paired`, every loop keeps a pg_sleep in flight on a
    second connection while it runs the workload, so that no statement of the
    workload is ever alone in flight on its loop. Returns (queries/s over the
    whole round, p90 latency in seconds over every query, CPU seconds of the
    process per query)."""
    from django_zun._zun_driver import PgDriver

    start_line = threading.Barrier(loops)
    latencies: list[list[float]] = [[] for _ in range(loops)]
    spans: list[tuple[float, float]] = [(0.0, 0.0)] * loops
    failures: list[BaseException] = []

    async def one_loop(index: int) -> None:
        # The workload gets one connection in both modes: the pool hands its
        # idle connections out in turn, so a second idle one would spread
        # the "alone" rounds over two server processes, each woken half as
        # often, and measure the server rather than the road.
        size = 2 if paired else 1
        drv = PgDriver.connect(info.host, info.port, info.dbname, info.user, info.password,
                               pool_size=size, pool_min_size=size, sslmode="disable")
        parked = None
        try:
            for _ in range(50):
                await drv.query(workload.sql_zun, workload.params)
            if paired:
                parked = asyncio.ensure_future(drv.query(LOOPS_PARKED_SQL, ()))
                await asyncio.sleep(0.05)
            mine = latencies[index]
            await asyncio.to_thread(start_line.wait)
            clock = time.perf_counter
            began = clock()
            for _ in range(per_loop):
                t0 = clock()
                await drv.query(workload.sql_zun, workload.params)
                mine.append(clock() - t0)
            spans[index] = (began, clock())
        finally:
            if parked is not None:
                parked.cancel()
                try:
                    await parked
                except BaseException:  # noqa: BLE001 - the cancel or its server-side error
                    pass
            drv.close_sync()

    def thread_main(index: int) -> None:
        try:
            asyncio.run(one_loop(index))
        except BaseException as exc:  # noqa: BLE001 - reported by the round
            failures.append(exc)
            start_line.abort()

    threads = [threading.Thread(target=thread_main, args=(i,)) for i in range(loops)]
    cpu_before = time.process_time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    cpu = time.process_time() - cpu_before
    if failures:
        raise failures[0]
    elapsed = max(end for _, end in spans) - min(begin for begin, _ in spans)
    every = sorted(x for mine in latencies for x in mine)
    return loops * per_loop / elapsed, every[int(len(every) * 0.9)], cpu / (loops * (per_loop + 50))


def run_loops(args, info: ConnInfo, workloads: list[Workload], scale: float) -> int:
    import statistics

    counts = [int(n) for n in args.loops.split(",") if n.strip()]
    rounds = args.rounds if args.rounds is not None else 5
    chosen = workloads if args.workloads else [Workload("SELECT 1", "SELECT 1", "SELECT 1", (), 1, 0, 0)]
    print(f"server {info.host}:{info.port}, TCP without TLS; N event loops in N threads, one PgDriver each; "
          f"ZUN_WORKER_THREADS={os.environ.get('ZUN_WORKER_THREADS', '1')}; Python {platform.python_version()}; "
          f"{rounds} alternating rounds per mode, medians")
    missed = []
    for w in chosen:
        for loops in counts:
            per_loop = max(100, round(LOOPS_PER_LOOP_QUERIES * scale * (w.per_thread or 2500) / 2500))
            seen: dict[str, list[tuple[float, float, float]]] = {"alone": [], "paired": []}
            for round_no in range(rounds):
                order = ("alone", "paired") if round_no % 2 == 0 else ("paired", "alone")
                for mode in order:
                    seen[mode].append(loops_round(info, w, loops, per_loop, mode == "paired"))
            qps = {m: statistics.median(x[0] for x in r) for m, r in seen.items()}
            p90 = {m: statistics.median(x[1] for x in r) for m, r in seen.items()}
            cpu = {m: statistics.median(x[2] for x in r) for m, r in seen.items()}
            ratio = qps["alone"] / qps["paired"]
            if ratio < 1.0:
                missed.append(f"{w.name} x{loops}")
            cells = " | ".join(f"{m} {qps[m]:>9,.0f} q/s p90 {p90[m] * 1e6:6.0f} us cpu {cpu[m] * 1e6:4.0f} us/q"
                               for m in ("alone", "paired"))
            print(f"  {w.name:<22} {loops} loop(s): {cells} | ratio {ratio:.2f}x  "
                  f"(alone rounds: {', '.join(f'{x[0]:,.0f}' for x in seen['alone'])}; "
                  f"paired: {', '.join(f'{x[0]:,.0f}' for x in seen['paired'])})", flush=True)
    print(f"\nalone vs paired: {'met' if not missed else 'MISSED (' + ', '.join(missed) + ')'} [none below 1.0x]")
    return 0


def one_client_summary(ratios: list[tuple[float, str]]) -> str:
    """The one-client goals' line from (zun / asyncpg, workload) ratios:
    each goal with its own verdict, as bench_query gives one per peer, so
    that a miss says which goal it is."""
    low, where = min(ratios)
    pg_type = dict((name, ratio) for ratio, name in ratios).get("pg_type")
    targets = [] if pg_type is None else [f"{'met' if pg_type >= 1.2 else 'MISSED'} pg_type >=1.2x"]
    targets.append(f"{'met' if low >= 1.0 else 'MISSED'} none below 1.0x")
    shown = "" if pg_type is None else f", pg_type {pg_type:.2f}x"
    return f"zun vs asyncpg, one client: min ratio {low:.2f}x ({where}){shown} [{', '.join(targets)}]"


def add_busy_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--busy", type=int, default=0, metavar="N",
                   help="run N CPU-bound processes beside the benchmark (default 0)")


def run_busy(args, body):
    """Runs body() with args.busy CPU-bound processes beside it."""
    print(f"load: {busy_note(args.busy)}")
    with busy_processes(args.busy):
        return body()


def parse_args(argv):
    env = os.environ
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="a few seconds in all: 1/10 of the queries")
    p.add_argument("--tasks", type=int, default=TASKS_DEFAULT, help="concurrent tasks per driver (default 10)")
    p.add_argument("--one-client", action="store_true",
                   help=f"one task on one connection per driver, running the queries of {TASKS_DEFAULT} tasks")
    p.add_argument("--rounds", type=int, default=None,
                   help="timed rounds, best kept; from 2 on, the ratios of each round are shown too "
                        "(default 3, 1 with --quick)")
    p.add_argument("--scale", type=float, default=1.0, help="multiply every query count by this")
    p.add_argument("--drivers", default="zun,asyncpg", help="comma-separated subset of zun,asyncpg")
    p.add_argument("--workloads", default=None,
                   help="comma-separated subset of the workload names (default: all)")
    p.add_argument("--loops", default=None, metavar="N[,N...]",
                   help="N event loops in N threads, one client each: the alone road against the paired one")
    p.add_argument("--json", type=Path, default=None, help="write the results to this file")
    p.add_argument("--host", default=env.get("ZUN_TEST_HOST", "127.0.0.1"))
    p.add_argument("--port", type=int, default=int(env["ZUN_TEST_PORT"]) if "ZUN_TEST_PORT" in env else None)
    p.add_argument("--dbname", default=env.get("ZUN_TEST_DB"))
    p.add_argument("--user", default=env.get("ZUN_TEST_USER_TRUST"))
    p.add_argument("--password", default="")
    add_busy_option(p)
    args = p.parse_args(argv)
    if args.one_client:
        args.tasks = 1
    if args.port is None or args.dbname is None or args.user is None:
        p.error("no server given: run under tests/with_cluster.sh, or pass --port, --dbname and --user")
    return args


async def bench(args, info: ConnInfo, workloads: list[Workload], scale: float, rounds: int,
                per_round: dict[tuple[str, str], list[float]]) -> list[Result]:
    """Runs every workload; returns each driver's best round, and records the
    queries/s of every round in per_round, keyed by (workload, driver)."""
    classes = {"zun": ZunAsync, "asyncpg": Asyncpg}
    opened = {}
    results: list[Result] = []
    try:
        for name in [d.strip() for d in args.drivers.split(",") if d.strip()]:
            drv = classes[name](info)
            try:
                opened[name] = (drv, await drv.open(args.tasks))
            except Skip as exc:
                print(f"{name}: SKIPPED - {exc}")
        if "asyncpg" in opened:
            import asyncpg

            print(f"peer: asyncpg {asyncpg.__version__}")
        for w in workloads:
            sample = {name: await runs[0](w) for name, (_drv, runs) in opened.items()}
            for problem in compare_results(w, sample):
                print(f"WARNING [{w.name}]: {problem}")
            per_task = max(1, round(w.per_thread * scale * (TASKS_DEFAULT if args.one_client else 1)))
            warmup = max(10, round(w.warmup * min(1.0, scale * 4)))
            best: dict[str, Result] = {}
            names = list(opened)
            for round_no in range(rounds):
                shift = round_no % len(names) if names else 0
                for name in names[shift:] + names[:shift]:
                    runs = opened[name][1]
                    rows, seconds = await timed_run(w, runs, per_task, warmup if round_no == 0 else 3)
                    r = Result(w.name, name, per_task * len(runs), rows, seconds)
                    per_round.setdefault((w.name, name), []).append(r.qps)
                    if name not in best or r.qps > best[name].qps:
                        best[name] = r
                    print(f"  {w.name:<22} {name:<8} round {round_no + 1}: {r.queries:>6} queries in "
                          f"{seconds:6.2f} s = {r.qps:>9,.0f} q/s", flush=True)
            results.extend(best[name] for name in names)
    finally:
        for drv, _runs in opened.values():
            await drv.close()
    return results


def main(argv=None) -> int:
    args = parse_args(argv)
    info = ConnInfo(args.host, args.port, args.dbname, args.user, args.password)
    scale = args.scale * (0.1 if args.quick else 1.0)
    rounds = max(1, args.rounds if args.rounds is not None else (1 if args.quick else 3))
    suffix = str(os.getpid())
    workloads = make_workloads(suffix)
    if args.workloads:
        chosen = [n.strip() for n in args.workloads.split(",") if n.strip()]
        missing = [n for n in chosen if n not in {w.name for w in workloads}]
        if missing:
            print(f"unknown workload(s): {', '.join(missing)} "
                  f"(known: {', '.join(w.name for w in workloads)})", file=sys.stderr)
            return 2
        workloads = [w for w in workloads if w.name in chosen]

    if args.loops:
        if not args.workloads:
            return run_busy(args, lambda: run_loops(args, info, [], scale))
        setup_tables(info, suffix)
        try:
            return run_busy(args, lambda: run_loops(args, info, workloads, scale))
        finally:
            drop_tables(info, suffix)

    limit = (60.0 if args.quick else 300.0) * max(1.0, args.scale) * rounds
    watchdog = threading.Timer(limit, lambda: (print(f"benchmark exceeded {limit:.0f} s, stopping",
                                                     file=sys.stderr, flush=True), os._exit(3)))
    watchdog.daemon = True
    watchdog.start()

    workers = os.environ.get("ZUN_WORKER_THREADS", "1")
    print(f"server {info.host}:{info.port} database {info.dbname} user {info.user}, TCP without TLS; "
          f"one event loop, {args.tasks} tasks per driver; ZUN_WORKER_THREADS={workers}; "
          f"Python {platform.python_version()}; "
          f"{'quick run' if args.quick else 'full run'}, best of {rounds} round{'s' if rounds > 1 else ''}")
    setup_tables(info, suffix)
    settle_allocator()
    per_round: dict[tuple[str, str], list[float]] = {}
    try:
        results = run_busy(args, lambda: asyncio.run(bench(args, info, workloads, scale, rounds, per_round)))
    finally:
        drop_tables(info, suffix)
        watchdog.cancel()

    print()
    drivers = [d for d in ("zun", "asyncpg") if any(r.driver == d for r in results)]
    print_table(results, workloads, drivers)
    found = round_ratios(per_round, workloads, drivers)
    if found:
        print()
        print_round_table(found)
    by_key = {(r.workload, r.driver): r for r in results}
    ratios = [(by_key[(w.name, "zun")].qps / by_key[(w.name, "asyncpg")].qps, w.name)
              for w in workloads if (w.name, "zun") in by_key and (w.name, "asyncpg") in by_key]
    if ratios or found:
        print()
    for line in round_summary_lines(found):
        print(line)
    if ratios and args.one_client:
        print(one_client_summary(ratios))
    elif ratios:
        low, where = min(ratios)
        print(f"zun vs asyncpg: min ratio {low:.2f}x ({where}) [{'met' if low >= 1.5 else 'MISSED'} >=1.5x]")
    if args.json is not None:
        args.json.write_text(json.dumps({
            "title": f"one event loop, {args.tasks} tasks, Python {platform.python_version()}",
            "zun_worker_threads": workers,
            "results": [{"workload": r.workload, "driver": r.driver, "qps": r.qps} for r in results],
            "round_ratios": [r.as_json() for r in found],
        }, indent=2) + "\n")
        print(f"results written to {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
