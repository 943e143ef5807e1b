"""Resident memory stays flat over long runs of calls.

1,000,000 blocking calls (4 threads on one driver) and then 100,000 awaited
calls (one event loop, gathered 100 at a time), each a mix of cheap statements:
a prepared one with a parameter (its answer checked), SELECT 1+1, one with 20
rows, an execute, a fetch_dicts, every 100th a server error, and (awaited) every
50th given up mid-statement. Then connection churn: 10,000 calls (5,000 over
TLS) each on a new server connection; 20,000 calls to a closed port and 2,000
with a wrong password, each failing while it connects; 400 drivers built,
used once and closed (the thread count must stay put too). VmRSS
(/proc/self/status) is printed at checkpoints; the run passes when the last reading of each part is within
LIMIT of the reading after its first 10,000 calls (1,000 for the churn and
the refused connections, 500 for the refused passwords, 100 for the drivers)."""

from __future__ import annotations

import asyncio
import gc
import os
import threading
import time

import _common as c
from django_zun import _zun_driver as zd

APP = "zun-long-memory"
LIMIT_KIB = 4 * 1024
ROWS = "SELECT g, 'row ' || g FROM generate_series(1, 20) g"


def blocking_call(driver: zd.PgDriver, i: int) -> bool:
    """One call of the mix; True when its answer is right."""
    if i % 100 == 99:
        try:
            driver.query_sync("SELECT 1 / $1::int", [0])
        except RuntimeError as error:
            return c.sqlstate(error) == "22012"
        return False
    kind = i % 10
    if kind < 6:
        return driver.query_sync("SELECT $1::int + 1", [i])[0] == [(i + 1,)]
    if kind == 6:
        return driver.query_sync("SELECT 1+1", [])[0] == [(2,)]
    if kind == 7:
        rows = driver.query_sync(ROWS, [])[0]
        return len(rows) == 20 and rows[19] == (20, "row 20")
    if kind == 8:
        return driver.execute_sync("SELECT generate_series(1, 5)", []) == 5
    return driver.fetch_dicts_sync("SELECT $1::int AS v", [i], ["v"]) == [{"v": i}]


async def awaited_call(driver: zd.PgDriver, i: int) -> bool:
    if i % 50 == 25:
        # Given up mid-statement: a cancel request, and the connection
        # replaced by a new one.
        try:
            await asyncio.wait_for(driver.query("SELECT 1 FROM pg_sleep(0.05)", []), 0.002)
        except TimeoutError:
            return True
        return False
    if i % 100 == 99:
        try:
            await driver.query("SELECT 1 / $1::int", [0])
        except RuntimeError as error:
            return c.sqlstate(error) == "22012"
        return False
    kind = i % 10
    if kind < 6:
        return (await driver.query("SELECT $1::int + 1", [i]))[0] == [(i + 1,)]
    if kind == 6:
        return (await driver.query("SELECT 1+1", []))[0] == [(2,)]
    if kind == 7:
        rows = (await driver.query(ROWS, []))[0]
        return len(rows) == 20 and rows[19] == (20, "row 20")
    if kind == 8:
        return await driver.execute("SELECT generate_series(1, 5)", []) == 5
    return await driver.fetch_dicts("SELECT $1::int AS v", [i], ["v"]) == [{"v": i}]


def reading() -> int:
    gc.collect()
    return c.rss_kib()


def judge(verdict: c.Verdict, name: str, curve: list[tuple[int, int, float]]) -> None:
    print(f"    {name}: calls -> VmRSS (growth since the first reading), calls/s")
    base = curve[0][1]
    for calls, kib, rate in curve:
        print(f"      {calls:>9,} -> {c.fmt_kib(kib)} ({(kib - base) / 1024:+.2f} MiB){'' if not rate else f', {rate:,.0f}/s'}")
    growth = curve[-1][1] - base
    verdict.check(f"{name}: VmRSS after {curve[-1][0]:,} calls within {LIMIT_KIB // 1024} MiB of the reading after "
                  f"{curve[0][0]:,}", growth <= LIMIT_KIB,
                  f"{c.fmt_kib(base)} -> {c.fmt_kib(curve[-1][1])} ({growth / 1024:+.2f} MiB)")


def blocking_part(verdict: c.Verdict, driver: zd.PgDriver, total: int, checkpoints: list[int], threads: int) -> None:
    wrong = [0] * threads
    errors: list[str] = []
    barrier = threading.Barrier(threads + 1)
    segments = [b - a for a, b in zip([0] + checkpoints, checkpoints)]

    def worker(index: int) -> None:
        done = 0
        for size in segments:
            share = size // threads + (1 if index < size % threads else 0)
            for _ in range(share):
                i = done * threads + index
                try:
                    if not blocking_call(driver, i):
                        wrong[index] += 1
                except Exception as error:  # noqa: BLE001
                    errors.append(f"{c.error_kind(error)}: {error}")
                done += 1
            barrier.wait()  # the main thread reads VmRSS
            barrier.wait()

    workers = [threading.Thread(target=worker, args=(n,), daemon=True) for n in range(threads)]
    for w in workers:
        w.start()
    curve = []
    last = time.monotonic()
    for calls in checkpoints:
        barrier.wait(timeout=600)
        now = time.monotonic()
        rate = (calls - (curve[-1][0] if curve else 0)) / (now - last)
        curve.append((calls, reading(), rate))
        barrier.wait(timeout=60)
        last = time.monotonic()
    for w in workers:
        w.join(60)
    verdict.check(f"blocking: {total:,} calls all answered right", not any(wrong) and not errors,
                  f"{sum(wrong)} wrong, {len(errors)} errors {errors[:3]}")
    judge(verdict, "blocking", curve)


def awaited_part(verdict: c.Verdict, driver: zd.PgDriver, total: int, checkpoints: list[int]) -> None:
    async def run():
        curve, wrong, errors = [], 0, []
        i = 0
        last = time.monotonic()
        for calls in checkpoints:
            while i < calls:
                batch = range(i, min(i + 100, calls))
                results = await asyncio.wait_for(
                    asyncio.gather(*(awaited_call(driver, n) for n in batch), return_exceptions=True), 60)
                for got in results:
                    if isinstance(got, BaseException):
                        errors.append(f"{c.error_kind(got)}: {got}")
                    elif not got:
                        wrong += 1
                i = batch.stop
            now = time.monotonic()
            rate = (calls - (curve[-1][0] if curve else 0)) / (now - last)
            curve.append((calls, reading(), rate))
            last = time.monotonic()
        return curve, wrong, errors

    curve, wrong, errors = asyncio.run(run())
    verdict.check(f"awaited: {total:,} calls all answered right", not wrong and not errors,
                  f"{wrong} wrong, {len(errors)} errors {errors[:3]}")
    judge(verdict, "awaited", curve)


def closed_port() -> int:
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def checkpoints(total: int, first: int = 10_000) -> list[int]:
    """After the first `first` calls (the reference), then every tenth of the run."""
    step = total // 10
    return [first] + [n for n in range(step, total + 1, step) if n > first]


def churn_part(verdict: c.Verdict, name: str, total: int, checkpoints: list[int], threads: int, **options) -> None:
    """Every call on a new server connection: a pool whose connections are too
    old to be reused the moment they are back."""
    driver = c.connect(APP + "-churn", pool_size=threads, pool_max_lifetime=1e-6, **options)
    barrier = threading.Barrier(threads + 1)
    segments = [b - a for a, b in zip([0] + checkpoints, checkpoints)]
    wrong: list[str] = []

    def worker(index: int) -> None:
        for size in segments:
            share = size // threads + (1 if index < size % threads else 0)
            for n in range(share):
                try:
                    if driver.query_sync("SELECT $1::int + 1", [n])[0] != [(n + 1,)]:
                        wrong.append("wrong answer")
                except Exception as error:  # noqa: BLE001
                    wrong.append(f"{c.error_kind(error)}: {error}")
            barrier.wait()
            barrier.wait()

    workers = [threading.Thread(target=worker, args=(n,), daemon=True) for n in range(threads)]
    for w in workers:
        w.start()
    curve = []
    last = time.monotonic()
    for calls in checkpoints:
        barrier.wait(timeout=600)
        now = time.monotonic()
        curve.append((calls, reading(), (calls - (curve[-1][0] if curve else 0)) / (now - last)))
        barrier.wait(timeout=60)
        last = time.monotonic()
    for w in workers:
        w.join(60)
    backends = driver.query_sync("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1",
                                 [APP + "-churn"])[0][0][0]
    driver.close_sync()
    verdict.check(f"{name}: {total:,} calls, each on a new connection, all answered right", not wrong,
                  f"{len(wrong)} wrong {wrong[:3]}; {backends} connections open at the end")
    judge(verdict, name, curve)


def failing_part(verdict: c.Verdict, name: str, total: int, checkpoints: list[int], expect: str, **options) -> None:
    """Calls that all fail while connecting, one after another on the main
    thread: the error paths keep nothing either."""
    driver = c.connect(APP + "-failing", pool_size=2, pool_min_size=0, **options)
    unexpected: list[str] = []
    curve = []
    done = 0
    last = time.monotonic()
    for calls in checkpoints:
        while done < calls:
            try:
                driver.query_sync("SELECT 1", [])
                unexpected.append("a call succeeded")
            except ConnectionError as error:
                if expect not in str(error):
                    unexpected.append(str(error))
            done += 1
        now = time.monotonic()
        curve.append((calls, reading(), (calls - (curve[-1][0] if curve else 0)) / (now - last)))
        last = time.monotonic()
    driver.close_sync()
    verdict.check(f"{name}: {total:,} calls, each failing with ConnectionError ({expect!r})", not unexpected,
                  f"{len(unexpected)} otherwise: {unexpected[:2]}")
    judge(verdict, name, curve)


def driver_churn_part(verdict: c.Verdict, total: int, checkpoints: list[int]) -> None:
    """Drivers built, used once and closed, one after another, each closed
    while its pool's warm-up may still be opening connections: neither
    memory nor threads pile up."""
    curve, wrong, threads = [], [], []
    done = 0
    last = time.monotonic()
    for calls in checkpoints:
        while done < calls:
            driver = c.connect(APP + "-drivers", pool_size=4)
            try:
                if driver.query_sync("SELECT $1::int", [done])[0] != [(done,)]:
                    wrong.append("wrong answer")
            except Exception as error:  # noqa: BLE001
                wrong.append(f"{c.error_kind(error)}: {error}")
            driver.close_sync()
            del driver
            done += 1
        now = time.monotonic()
        curve.append((calls, reading(), (calls - (curve[-1][0] if curve else 0)) / (now - last)))
        threads.append(len(os.listdir("/proc/self/task")))
        last = time.monotonic()
    verdict.check(f"driver churn: {total:,} drivers built, used and closed, all answered right", not wrong,
                  f"{len(wrong)} wrong {wrong[:2]}")
    verdict.check("driver churn: the process's thread count stays put", max(threads) == min(threads),
                  f"threads at the checkpoints: {threads}")
    judge(verdict, "driver churn", curve)


def main() -> None:
    args = c.parse_args(__doc__.splitlines()[0])
    c.need_env("ZUN_TEST_PORT")
    c.arm_watchdog(120 if args.quick else 540)
    verdict = c.Verdict("memory_flat")
    driver = c.connect(APP, pool_size=10)
    print(f"    VmRSS at the start: {c.fmt_kib(c.rss_kib())}")
    if args.quick:
        blocking_total, awaited_total = 20_000, 15_000
    else:
        blocking_total, awaited_total = 1_000_000, 100_000
    blocking_part(verdict, driver, blocking_total, checkpoints(blocking_total), threads=4)
    awaited_part(verdict, driver, awaited_total, checkpoints(awaited_total))
    driver.close_sync()
    churn_total = 1_000 if args.quick else 10_000
    churn_part(verdict, "connection churn", churn_total, checkpoints(churn_total, 400 if args.quick else 1_000),
               threads=4)
    churn_part(verdict, "connection churn over TLS", churn_total // 2,
               checkpoints(churn_total // 2, 200 if args.quick else 1_000), threads=4,
               sslmode="verify-full", ca_cert_path=c.ENV["ZUN_TEST_CA"])
    # close_sync takes a tenth of a second: a few hundred drivers.
    drivers_total = 24 if args.quick else 400
    driver_churn_part(verdict, drivers_total, checkpoints(drivers_total, 8 if args.quick else 100))
    failing_total = 1_000 if args.quick else 20_000
    failing_part(verdict, "refused connections", failing_total, checkpoints(failing_total, 250 if args.quick else 1_000),
                 "Connection refused", port=closed_port())
    auth_total = 100 if args.quick else 2_000
    failing_part(verdict, "refused passwords", auth_total, checkpoints(auth_total, 50 if args.quick else 500),
                 "password authentication failed", user=c.ENV["ZUN_TEST_USER_SCRAM"], password="not the password")
    verdict.finish()


if __name__ == "__main__":
    main()
