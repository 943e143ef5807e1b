"""Round trips per second of one tiny query, `SELECT 1+1`, through django_zun.

    bash tests/with_cluster.sh .venv/bin/python bench/bench_select.py [options]

The cost of a round trip itself (thread hand-offs, system calls, the driver's
own work per query), with almost nothing to convert:

  - sync:  THREADS Python threads share one PgDriver (pool of THREADS
           connections), each calling query_sync in a loop;
  - async: one asyncio loop, THREADS tasks share one PgDriver, each awaiting
           query in a loop.

Each round runs for --seconds after a warm-up; the best of --rounds is shown.
--current DIR takes django_zun from DIR instead of the installed package.
--baseline DIR also imports django_zun from DIR (a directory that holds a
`django_zun` package, e.g. a copy of another build's installed package) in a
child process and runs it in turn with the current one, round by round, so
that both see the same load on the machine: an A/B in one run.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import subprocess
import sys
import threading
import time

SQL = "SELECT 1+1"


def connect(args):
    from django_zun._zun_driver import PgDriver

    return PgDriver.connect(
        args.host, args.port, args.dbname, args.user, args.password,
        pool_size=args.threads, sslmode="disable", pool_min_size=args.threads,
    )


def run_sync(drv, threads: int, seconds: float, queries: int | None) -> float:
    for _ in range(threads * 20):
        drv.query_sync(SQL, [])
    counts = [0] * threads
    stop = threading.Event()
    barrier = threading.Barrier(threads + 1)

    def worker(i: int) -> None:
        barrier.wait()
        n = 0
        while not stop.is_set() and (queries is None or n < queries):
            for _ in range(50):
                drv.query_sync(SQL, [])
            n += 50
        counts[i] = n

    pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in pool:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    if queries is None:
        time.sleep(seconds)
        stop.set()
    for t in pool:
        t.join()
    return sum(counts) / (time.perf_counter() - start)


def run_async(drv, tasks: int, seconds: float, queries: int | None) -> float:
    async def main() -> float:
        for _ in range(tasks * 20):
            await drv.query(SQL, [])
        counts = [0] * tasks
        deadline = 0.0

        async def worker(i: int) -> None:
            n = 0
            while (time.perf_counter() < deadline) if queries is None else (n < queries):
                for _ in range(50):
                    await drv.query(SQL, [])
                n += 50
            counts[i] = n

        start = time.perf_counter()
        deadline = start + seconds
        await asyncio.gather(*(worker(i) for i in range(tasks)))
        return sum(counts) / (time.perf_counter() - start)

    return asyncio.run(main())


def one_round(args) -> dict[str, float]:
    drv = connect(args)
    try:
        out = {}
        if args.mode in ("sync", "both"):
            out["sync"] = run_sync(drv, args.threads, args.seconds, args.queries)
        if args.mode in ("async", "both"):
            out["async"] = run_async(drv, args.threads, args.seconds, args.queries)
        return out
    finally:
        drv.close_sync()


def child_round(args, module_dir: str | None) -> dict[str, float]:
    """One round in a fresh interpreter, with django_zun from `module_dir`."""
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    cmd = [sys.executable, __file__, "--child", "--mode", args.mode, "--threads", str(args.threads),
           "--seconds", str(args.seconds), "--host", args.host, "--port", str(args.port),
           "--dbname", args.dbname, "--user", args.user, "--password", args.password]
    if args.queries:
        cmd += ["--queries", str(args.queries)]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> None:
    env = os.environ
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--mode", choices=("sync", "async", "both"), default="both")
    p.add_argument("--threads", type=int, default=10, help="threads (sync) or tasks (async); default 10")
    p.add_argument("--seconds", type=float, default=5.0, help="length of one timed round (default 5)")
    p.add_argument("--rounds", type=int, default=3, help="timed rounds, best kept (default 3)")
    p.add_argument("--queries", type=int, default=None,
                   help="a fixed number of queries per thread/task (a multiple of 50) instead of --seconds; "
                        "for instruction counts (bench/callgrind_select.sh)")
    p.add_argument("--baseline", default=None, help="directory holding another build's django_zun package")
    p.add_argument("--current", default=None,
                   help="directory holding the django_zun package to measure (default: the installed one)")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--host", default=env.get("ZUN_TEST_HOST", "127.0.0.1"))
    p.add_argument("--port", type=int, default=int(env.get("ZUN_TEST_PORT", "5432")))
    p.add_argument("--dbname", default=env.get("ZUN_TEST_DB", "postgres"))
    p.add_argument("--user", default=env.get("ZUN_TEST_USER_TRUST", "postgres"))
    p.add_argument("--password", default="")
    args = p.parse_args()

    if args.child:
        print(json.dumps(one_round(args)))
        return

    contenders = [("current", os.path.abspath(args.current) if args.current else None)]
    if args.baseline:
        contenders.append(("baseline", os.path.abspath(args.baseline)))
    best: dict[str, dict[str, float]] = {name: {} for name, _ in contenders}
    for r in range(args.rounds):
        # Alternate who goes first, so that neither always meets the same
        # phase of the machine's other load.
        order = contenders if r % 2 == 0 else list(reversed(contenders))
        for name, module_dir in order:
            got = child_round(args, module_dir)
            for mode, qps in got.items():
                best[name][mode] = max(best[name].get(mode, 0.0), qps)
            print(f"round {r + 1} {name:8}: " + "  ".join(f"{m} {q:9.0f} q/s" for m, q in got.items()), flush=True)
    print(f"\nbest of {args.rounds} rounds, {SQL!r}, {args.threads} threads/tasks:")
    for name, _ in contenders:
        print(f"  {name:8}: " + "  ".join(f"{m} {q:9.0f} q/s" for m, q in best[name].items()))
    if args.baseline:
        for mode in best["current"]:
            base = best["baseline"].get(mode)
            if base:
                print(f"  current/baseline {mode}: {best['current'][mode] / base:.2f}x")


if __name__ == "__main__":
    main()
