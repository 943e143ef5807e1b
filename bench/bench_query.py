"""Query throughput of django_zun's blocking driver next to psycopg2 and psycopg 3.

Run it against the throwaway server of tests/with_cluster.sh:

    bash tests/with_cluster.sh .venv/bin/python bench/bench_query.py [--quick]

Every driver runs the same workloads against the same server in the same run,
over TCP to 127.0.0.1 without TLS, as the trust-authenticated user:

  - zun:      one PgDriver (pool of THREADS connections) shared by THREADS
              threads, each calling query_sync;
  - psycopg2: one connection per thread, cursor.execute + fetchall;
  - psycopg3: one connection per thread (C speed-ups required), cursor.execute
              + fetchall with the library's defaults, so a statement run
              repeatedly gets prepared after `prepare_threshold` executions.

For each workload and driver: every thread runs a warm-up, the threads wait at
a barrier, then each runs a fixed number of queries; the elapsed wall time from
the barrier to the last thread's end gives queries/s and rows/s. Every driver
turns every row into Python objects (tuples of Python values). Before timing,
the results of the drivers are compared with each other.

With two rounds or more, a second table gives, per workload and peer, zun's
queries/s over the peer's in each round (the drivers take turns within a round,
so the two ran side by side), with their median and minimum.

--threads 1 measures one client. --busy N runs N CPU-bound processes beside the
benchmark (bench/busy_load.py), started before the drivers connect and stopped
after the last round: with one per core, every hand-off between threads waits
for the scheduler, as on a loaded web server.

The benchmark stops by itself: a watchdog ends the process if it runs far
longer than planned.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))

from busy_load import busy_note, busy_processes  # noqa: E402

THREADS_DEFAULT = 10


@dataclass(frozen=True)
class Workload:
    name: str
    sql_zun: str  # $n placeholders
    sql_peer: str  # %s placeholders
    params: tuple
    rows: int | None  # expected rows per query; None = whatever pg_type holds
    per_thread: int  # timed queries per thread, full run
    warmup: int  # warm-up queries per thread


PG_TYPE_COLUMNS = (
    "typname, typnamespace, typowner, typlen, typbyval, typcategory, typispreferred, "
    "typisdefined, typdelim, typrelid, typelem, typarray"
)


def make_workloads(suffix: str) -> list[Workload]:
    return [
        Workload(
            "pg_type",
            f"select {PG_TYPE_COLUMNS} from pg_type where typtypmod = $1 and typisdefined = $2",
            f"select {PG_TYPE_COLUMNS} from pg_type where typtypmod = %s and typisdefined = %s",
            (-1, True),
            None,
            350,
            20,
        ),
        Workload(
            "generate_series(1000)",
            "SELECT i FROM generate_series(1, $1) AS i",
            "SELECT i FROM generate_series(1, %s) AS i",
            (1000,),
            1000,
            700,
            20,
        ),
        Workload(
            "bytea 100x1000B",
            f"SELECT b FROM zun_bench_bytea_{suffix} ORDER BY id",
            f"SELECT b FROM zun_bench_bytea_{suffix} ORDER BY id",
            (),
            100,
            600,
            20,
        ),
        Workload(
            "int4[1000] x10",
            f"SELECT a FROM zun_bench_int_array_{suffix} ORDER BY id",
            f"SELECT a FROM zun_bench_int_array_{suffix} ORDER BY id",
            (),
            10,
            300,
            20,
        ),
        Workload(
            "SELECT 1+1",
            "SELECT 1+1",
            "SELECT 1+1",
            (),
            1,
            2500,
            50,
        ),
    ]


# --------------------------------------------------------------------------
# Drivers. Each driver object offers open(threads) -> list of per-thread
# "run(workload) -> rows" callables, and close().


class Skip(Exception):
    """The driver cannot take part in this run; the text says why."""


@dataclass
class ConnInfo:
    host: str
    port: int
    dbname: str
    user: str
    password: str


class ZunDriver:
    name = "zun"

    def __init__(self, info: ConnInfo):
        self.info = info
        self.drv = None

    def open(self, threads: int) -> list[Callable[[Workload], list]]:
        try:
            from django_zun._zun_driver import PgDriver
        except ImportError as exc:
            raise Skip(f"cannot import django_zun._zun_driver: {exc}") from exc
        try:
            self.drv = PgDriver.connect(
                self.info.host,
                self.info.port,
                self.info.dbname,
                self.info.user,
                self.info.password,
                pool_size=threads,
                sslmode="disable",
                pool_min_size=threads,
            )
        except NotImplementedError as exc:
            raise Skip(f"PgDriver.connect is not implemented yet ({exc})") from exc
        try:
            rows, _description = self.drv.query_sync("SELECT 1", [])
            if rows != [(1,)]:
                raise Skip(f"PgDriver.query_sync('SELECT 1') returned {rows!r}")
        except Skip:
            raise
        except Exception as exc:  # noqa: BLE001 - any failure means "not usable"
            raise Skip(f"PgDriver.query_sync does not work yet ({type(exc).__name__}: {exc})") from exc
        drv = self.drv

        def run(w: Workload) -> list:
            rows, _description = drv.query_sync(w.sql_zun, w.params)
            return rows

        return [run] * threads

    def close(self) -> None:
        if self.drv is not None:
            try:
                self.drv.close_sync()
            except Exception as exc:  # noqa: BLE001
                print(f"note: zun close_sync failed: {type(exc).__name__}: {exc}", file=sys.stderr)
            self.drv = None


class Psycopg2Driver:
    name = "psycopg2"

    def __init__(self, info: ConnInfo):
        self.info = info
        self.conns: list = []

    def open(self, threads: int) -> list[Callable[[Workload], list]]:
        try:
            import psycopg2
        except ImportError as exc:
            raise Skip(f"psycopg2 is not installed ({exc}); pip install psycopg2-binary") from exc
        runs = []
        for _ in range(threads):
            conn = psycopg2.connect(
                host=self.info.host,
                port=self.info.port,
                dbname=self.info.dbname,
                user=self.info.user,
                password=self.info.password,
                sslmode="disable",
            )
            conn.autocommit = True
            self.conns.append(conn)
            cur = conn.cursor()

            def run(w: Workload, cur=cur) -> list:
                if w.params:
                    cur.execute(w.sql_peer, w.params)
                else:
                    cur.execute(w.sql_peer)
                return cur.fetchall()

            runs.append(run)
        return runs

    def close(self) -> None:
        for conn in self.conns:
            conn.close()
        self.conns = []


class Psycopg3Driver:
    name = "psycopg3"

    def __init__(self, info: ConnInfo):
        self.info = info
        self.conns: list = []

    def open(self, threads: int) -> list[Callable[[Workload], list]]:
        try:
            import psycopg
        except ImportError as exc:
            raise Skip(f"psycopg is not installed ({exc}); pip install 'psycopg[binary]'") from exc
        if psycopg.pq.__impl__ != "binary":
            raise Skip(
                f"psycopg runs its {psycopg.pq.__impl__!r} implementation, not the C speed-ups "
                "('binary'); pip install 'psycopg[binary]'"
            )
        runs = []
        for _ in range(threads):
            conn = psycopg.connect(
                host=self.info.host,
                port=self.info.port,
                dbname=self.info.dbname,
                user=self.info.user,
                password=self.info.password,
                sslmode="disable",
                autocommit=True,
            )
            self.conns.append(conn)
            cur = conn.cursor()

            def run(w: Workload, cur=cur) -> list:
                if w.params:
                    cur.execute(w.sql_peer, w.params)
                else:
                    cur.execute(w.sql_peer)
                return cur.fetchall()

            runs.append(run)
        return runs

    def close(self) -> None:
        for conn in self.conns:
            conn.close()
        self.conns = []


# --------------------------------------------------------------------------
# Set-up of the tables the bytea and array workloads read.


def setup_tables(info: ConnInfo, suffix: str) -> None:
    import psycopg

    with psycopg.connect(
        host=info.host, port=info.port, dbname=info.dbname, user=info.user,
        password=info.password, sslmode="disable", autocommit=True,
    ) as conn:
        conn.execute(f"DROP TABLE IF EXISTS zun_bench_bytea_{suffix}, zun_bench_int_array_{suffix}")
        conn.execute(f"CREATE TABLE zun_bench_bytea_{suffix} (id int PRIMARY KEY, b bytea NOT NULL)")
        conn.execute(
            f"INSERT INTO zun_bench_bytea_{suffix} "
            "SELECT r, decode(repeat(lpad(to_hex(r), 2, '0'), 1000), 'hex') "
            "FROM generate_series(1, 100) AS r"
        )
        conn.execute(f"CREATE TABLE zun_bench_int_array_{suffix} (id int PRIMARY KEY, a int4[] NOT NULL)")
        conn.execute(
            f"INSERT INTO zun_bench_int_array_{suffix} "
            "SELECT r, (SELECT array_agg(g * r ORDER BY g) FROM generate_series(1, 1000) AS g) "
            "FROM generate_series(1, 10) AS r"
        )
        conn.execute(f"ANALYZE zun_bench_bytea_{suffix}, zun_bench_int_array_{suffix}")


def drop_tables(info: ConnInfo, suffix: str) -> None:
    import psycopg

    try:
        with psycopg.connect(
            host=info.host, port=info.port, dbname=info.dbname, user=info.user,
            password=info.password, sslmode="disable", autocommit=True,
        ) as conn:
            conn.execute(f"DROP TABLE IF EXISTS zun_bench_bytea_{suffix}, zun_bench_int_array_{suffix}")
    except Exception as exc:  # noqa: BLE001
        print(f"note: could not drop the benchmark tables: {exc}", file=sys.stderr)


# --------------------------------------------------------------------------
# Cross-checks of the drivers' results.


def normalise(value: Any) -> Any:
    if isinstance(value, memoryview):
        return value.tobytes()
    if isinstance(value, (list, tuple)):
        return type(value)(normalise(v) for v in value)
    return value


def compare_results(workload: Workload, results: dict[str, list]) -> list[str]:
    """Differences between the drivers' results of one query, as texts."""
    problems = []
    names = list(results)
    for name, rows in results.items():
        if workload.rows is not None and len(rows) != workload.rows:
            problems.append(f"{name} returned {len(rows)} rows, expected {workload.rows}")
    if len(names) < 2:
        return problems
    base_name, base = names[0], [normalise(tuple(r)) for r in results[names[0]]]
    for name in names[1:]:
        other = [normalise(tuple(r)) for r in results[name]]
        if workload.name == "pg_type":
            # No ORDER BY: compare as sets of names, and all columns but the
            # "char" ones, whose Python class differs between libraries.
            def key(rows):
                return sorted((r[0], r[1], r[2], r[3], r[4], r[6], r[7], r[9], r[10], r[11]) for r in rows)

            if key(base) != key(other):
                problems.append(f"{name} and {base_name} disagree on pg_type rows")
        elif base != other:
            first = next((i for i, (a, b) in enumerate(zip(base, other)) if a != b), min(len(base), len(other)))
            problems.append(
                f"{name} and {base_name} disagree (row {first}: "
                f"{_short(other[first] if first < len(other) else None)} vs "
                f"{_short(base[first] if first < len(base) else None)})"
            )
    return problems


def _short(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


# --------------------------------------------------------------------------
# Timing.


@dataclass
class Result:
    workload: str
    driver: str
    queries: int
    rows: int
    seconds: float

    @property
    def qps(self) -> float:
        return self.queries / self.seconds

    @property
    def rps(self) -> float:
        return self.rows / self.seconds


def timed_run(workload: Workload, runs: list[Callable[[Workload], list]], per_thread: int,
              warmup: int) -> tuple[int, float]:
    """Runs the workload on every thread; returns (rows, elapsed seconds)."""
    threads = len(runs)
    barrier = threading.Barrier(threads + 1)
    rows_seen = [0] * threads
    errors: list[BaseException] = []

    def body(i: int) -> None:
        run = runs[i]
        try:
            for _ in range(warmup):
                run(workload)
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)
            barrier.abort()
            return
        try:
            barrier.wait()
        except threading.BrokenBarrierError:
            return
        count = 0
        try:
            for _ in range(per_thread):
                count += len(run(workload))
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)
        rows_seen[i] = count

    workers = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(threads)]
    for t in workers:
        t.start()
    try:
        barrier.wait()
    except threading.BrokenBarrierError:
        pass
    start = time.perf_counter()
    for t in workers:
        t.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise errors[0]
    return sum(rows_seen), elapsed


# --------------------------------------------------------------------------
# Report.


def fmt_rate(value: float) -> str:
    return f"{value:,.0f}"


def print_table(results: list[Result], workloads: list[Workload], drivers: list[str]) -> None:
    by_key = {(r.workload, r.driver): r for r in results}
    peers = [d for d in drivers if d != "zun"]
    header = ["workload", "driver", "queries/s", "rows/s"] + [f"zun/{p}" for p in peers]
    lines = []
    for w in workloads:
        zun = by_key.get((w.name, "zun"))
        for d in drivers:
            r = by_key.get((w.name, d))
            if r is None:
                continue
            cells = [w.name, d, fmt_rate(r.qps), fmt_rate(r.rps)]
            for p in peers:
                peer = by_key.get((w.name, p))
                if d == "zun" and peer is not None:
                    cells.append(f"{r.qps / peer.qps:.2f}x")
                else:
                    cells.append("")
            lines.append(cells)
    widths = [max(len(header[i]), *(len(line[i]) for line in lines)) if lines else len(header[i])
              for i in range(len(header))]
    right = {2, 3} | set(range(4, len(header)))

    def render(cells: list[str]) -> str:
        return "  ".join(c.rjust(widths[i]) if i in right else c.ljust(widths[i]) for i, c in enumerate(cells))

    print(render(header))
    print("  ".join("-" * w for w in widths))
    previous = None
    for line in lines:
        if previous is not None and line[0] != previous:
            print()
        print(render(line))
        previous = line[0]


@dataclass(frozen=True)
class RoundRatios:
    """zun's queries/s over one peer's, round by round, on one workload.

    Rounds rotate the order of the drivers, so zun's round k and the peer's
    round k ran next to each other in time: their ratio sees the same spell of
    the machine, where the best-of figures may come from different spells."""

    workload: str
    peer: str
    ratios: tuple[float, ...]

    @property
    def median(self) -> float:
        return statistics.median(self.ratios)

    @property
    def lowest(self) -> float:
        return min(self.ratios)

    def as_json(self) -> dict:
        return {"workload": self.workload, "peer": self.peer, "ratios": [round(r, 4) for r in self.ratios],
                "median": round(self.median, 4), "min": round(self.lowest, 4)}


def round_ratios(per_round: dict[tuple[str, str], list[float]], workloads: list[Workload],
                 drivers: list[str]) -> list[RoundRatios]:
    """Per workload and peer, zun's rate in each round over the peer's in the
    same round; nothing when fewer than two rounds ran."""
    found = []
    for w in workloads:
        zun = per_round.get((w.name, "zun"))
        if not zun or len(zun) < 2:
            continue
        for peer in drivers:
            other = per_round.get((w.name, peer)) if peer != "zun" else None
            if other:
                found.append(RoundRatios(w.name, peer, tuple(z / p for z, p in zip(zun, other))))
    return found


def print_round_table(found: list[RoundRatios]) -> None:
    if not found:
        return
    header = ["workload", "peer", "zun/peer per round", "median", "min"]
    lines = [[r.workload, r.peer, " ".join(f"{x:.2f}" for x in r.ratios), f"{r.median:.2f}x", f"{r.lowest:.2f}x"]
             for r in found]
    widths = [max(len(header[i]), *(len(line[i]) for line in lines)) for i in range(len(header))]

    def render(cells: list[str]) -> str:
        return "  ".join(c.rjust(widths[i]) if i >= 3 else c.ljust(widths[i]) for i, c in enumerate(cells))

    print(render(header))
    print("  ".join("-" * w for w in widths))
    for line in lines:
        print(render(line))


def round_summary_lines(found: list[RoundRatios]) -> list[str]:
    lines = []
    for peer in dict.fromkeys(r.peer for r in found):
        mine = [r for r in found if r.peer == peer]
        by_median = min(mine, key=lambda r: r.median)
        by_round = min(mine, key=lambda r: r.lowest)
        lines.append(f"zun vs {peer} per round: lowest median {by_median.median:.2f}x ({by_median.workload}), "
                     f"lowest round {by_round.lowest:.2f}x ({by_round.workload})")
    return lines


def summary_line(results: list[Result], workloads: list[Workload], skipped: dict[str, str]) -> str:
    by_key = {(r.workload, r.driver): r for r in results}
    if "zun" in skipped:
        return f"zun not measured: {skipped['zun']}"
    parts = []
    for peer, label in (("psycopg2", "psycopg2"), ("psycopg3", "psycopg3")):
        if peer in skipped:
            parts.append(f"vs {label}: not measured")
            continue
        ratios = []
        for w in workloads:
            z, p = by_key.get((w.name, "zun")), by_key.get((w.name, peer))
            if z and p:
                ratios.append((z.qps / p.qps, w.name))
        if ratios:
            low, where = min(ratios)
            parts.append(f"vs {label}: min ratio {low:.2f}x ({where})")
    targets = []
    for peer, goal in (("psycopg2", 2.0), ("psycopg3", 1.0)):
        ratios = [by_key[(w.name, "zun")].qps / by_key[(w.name, peer)].qps
                  for w in workloads if (w.name, "zun") in by_key and (w.name, peer) in by_key]
        if ratios:
            met = all(r >= goal if goal > 1 else r > goal for r in ratios)
            targets.append(f"{'met' if met else 'MISSED'} {'>=2x' if goal > 1 else '>1x'} {peer}")
    return "zun " + "; ".join(parts) + (f" [{', '.join(targets)}]" if targets else "")


# --------------------------------------------------------------------------


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    env = os.environ
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="a few seconds in all: 1/10 of the queries")
    p.add_argument("--threads", type=int, default=THREADS_DEFAULT, help="threads per driver (default 10)")
    p.add_argument("--rounds", type=int, default=None,
                   help="timed rounds per workload and driver, best one kept; from 2 on, the ratios of "
                        "each round are shown too (default 2, 1 with --quick)")
    p.add_argument("--scale", type=float, default=1.0, help="multiply every query count by this")
    p.add_argument("--busy", type=int, default=0, metavar="N",
                   help="run N CPU-bound processes beside the benchmark (default 0)")
    p.add_argument("--drivers", default="zun,psycopg2,psycopg3",
                   help="comma-separated subset of zun,psycopg2,psycopg3")
    p.add_argument("--workloads", default=None,
                   help="comma-separated subset of the workload names (default: all)")
    p.add_argument("--host", default=env.get("ZUN_TEST_HOST", "127.0.0.1"))
    p.add_argument("--port", type=int, default=int(env["ZUN_TEST_PORT"]) if "ZUN_TEST_PORT" in env else None)
    p.add_argument("--dbname", default=env.get("ZUN_TEST_DB"))
    p.add_argument("--user", default=env.get("ZUN_TEST_USER_TRUST"))
    p.add_argument("--password", default="")
    args = p.parse_args(argv)
    if args.port is None or args.dbname is None or args.user is None:
        p.error("no server given: run under tests/with_cluster.sh, or pass --port, --dbname and --user")
    return args


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    info = ConnInfo(args.host, args.port, args.dbname, args.user, args.password)
    scale = args.scale * (0.1 if args.quick else 1.0)
    rounds = max(1, args.rounds if args.rounds is not None else (1 if args.quick else 2))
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
    wanted = [d.strip() for d in args.drivers.split(",") if d.strip()]
    classes = {"zun": ZunDriver, "psycopg2": Psycopg2Driver, "psycopg3": Psycopg3Driver}
    unknown = [d for d in wanted if d not in classes]
    if unknown:
        print(f"unknown driver(s): {', '.join(unknown)}", file=sys.stderr)
        return 2

    # Watchdog: the full run is planned for 1-2 minutes; end it if it hangs.
    limit = 60.0 if args.quick else 300.0
    limit *= max(1.0, args.scale) * rounds
    watchdog = threading.Timer(limit, lambda: (print(f"benchmark exceeded {limit:.0f} s, stopping",
                                                     file=sys.stderr, flush=True), os._exit(3)))
    watchdog.daemon = True
    watchdog.start()

    import platform

    import psycopg

    print(f"server {info.host}:{info.port} database {info.dbname} user {info.user}, TCP without TLS; "
          f"{args.threads} threads per driver; Python {platform.python_version()}; "
          f"{'quick run' if args.quick else 'full run'}, best of {rounds} round{'s' if rounds > 1 else ''}; "
          f"{busy_note(args.busy)}")

    with busy_processes(args.busy):
        return run_all(args, info, suffix, workloads, wanted, classes, scale, rounds, watchdog)


def run_all(args: argparse.Namespace, info: ConnInfo, suffix: str, workloads: list[Workload],
            wanted: list[str], classes: dict, scale: float, rounds: int, watchdog: threading.Timer) -> int:
    import psycopg

    setup_tables(info, suffix)
    results: list[Result] = []
    per_round: dict[tuple[str, str], list[float]] = {}  # (workload, driver) -> queries/s of each round
    skipped: dict[str, str] = {}
    opened: dict[str, tuple[Any, list]] = {}
    try:
        for name in wanted:
            drv = classes[name](info)
            try:
                runs = drv.open(args.threads)
            except Skip as exc:
                skipped[name] = str(exc)
                print(f"{name}: SKIPPED - {exc}")
                drv.close()
                continue
            opened[name] = (drv, runs)
        versions = []
        if "psycopg2" in opened:
            import psycopg2
            versions.append(f"psycopg2 {psycopg2.__version__.split()[0]} (libpq {psycopg2.extensions.libpq_version()})")
        if "psycopg3" in opened:
            versions.append(f"psycopg {psycopg.__version__} ({psycopg.pq.__impl__}, libpq {psycopg.pq.version()})")
        if versions:
            print("peers: " + "; ".join(versions))

        for w in workloads:
            # Cross-check one result per driver before timing anything.
            sample = {name: runs[0](w) for name, (_drv, runs) in opened.items()}
            for problem in compare_results(w, sample):
                print(f"WARNING [{w.name}]: {problem}")
            per_thread = max(1, round(w.per_thread * scale))
            warmup = max(10, round(w.warmup * min(1.0, scale * 4)))
            best: dict[str, Result] = {}
            names = list(opened)
            for round_no in range(rounds):
                # Rotate the order so that no driver always runs first or last.
                shift = round_no % len(names) if names else 0
                for name in names[shift:] + names[:shift]:
                    runs = opened[name][1]
                    rows, seconds = timed_run(w, runs, per_thread, warmup if round_no == 0 else 3)
                    r = Result(w.name, name, per_thread * len(runs), rows, seconds)
                    per_round.setdefault((w.name, name), []).append(r.qps)
                    if name not in best or r.qps > best[name].qps:
                        best[name] = r
                    print(f"  {w.name:<22} {name:<9} round {round_no + 1}: {r.queries:>6} queries in "
                          f"{seconds:6.2f} s = {r.qps:>9,.0f} q/s", flush=True)
            results.extend(best[name] for name in names)
    finally:
        for drv, _runs in opened.values():
            drv.close()
        drop_tables(info, suffix)
        watchdog.cancel()

    print()
    order = [d for d in wanted if d in opened]
    print_table(results, workloads, order)
    found = round_ratios(per_round, workloads, order)
    if found:
        print()
        print_round_table(found)
    print()
    # The best-of summary stays the last line: tools/demo.py shows that line.
    for line in round_summary_lines(found):
        print(line)
    print(summary_line(results, workloads, skipped))
    return 0


if __name__ == "__main__":
    sys.exit(main())
