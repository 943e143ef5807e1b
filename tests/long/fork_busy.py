"""Fork in a busy process.

While 4 threads (blocking calls) and 4 tasks on two event loops query, run
transactions and COPYs through one driver, and a transaction is held open on
it, the main thread forks, again and
again. In each child every call on the inherited driver raises ConnectionError
with the driver's text ("django_zun pool inherited across fork (built in
pid=P, used in pid=C); rebuild the driver in the child process"), the inherited
transaction refuses with its own "inherited across fork" ConnectionError, and a
new driver built in the child serves right answers, blocking and awaited; the
child ends within a bound. The parent's calls stay right and error-free
throughout, its table holds exactly what it committed, and its transaction
still runs on the same backend afterwards.

Then the process's other end: interpreters that exit (sys.exit, with or
without close_sync first) while their threads are inside blocking calls and
their loop awaits, over plain TCP and TLS: status 0, nothing on stderr, no
hang."""

from __future__ import annotations

import asyncio
import json
import os
import random
import signal
import time

import _common as c
from django_zun import _zun_driver as zd

APP = "zun-long-fork"


def child_checks(driver: zd.PgDriver, txn: zd.PgTransaction, parent_pid: int) -> list[str]:
    problems: list[str] = []
    expected = (f"django_zun pool inherited across fork (built in pid={parent_pid}, used in pid={os.getpid()}); "
                "rebuild the driver in the child process")

    def refused(name: str, call, text: str | None) -> None:
        try:
            result = call()
            if asyncio.iscoroutine(result) or hasattr(result, "__await__"):
                result = asyncio.run(asyncio.wait_for(_awaited(result), 10))
        except ConnectionError as error:
            if text is not None and str(error) != text:
                problems.append(f"{name}: {error}")
            elif text is None and "inherited across fork" not in str(error):
                problems.append(f"{name}: {error}")
            return
        except Exception as error:  # noqa: BLE001
            problems.append(f"{name}: {c.error_kind(error)}: {error}")
            return
        problems.append(f"{name}: succeeded on the inherited driver")

    blocking = {
        "query_sync": lambda: driver.query_sync("SELECT 1", []),
        "execute_sync": lambda: driver.execute_sync("SELECT 1", []),
        "fetch_dicts_sync": lambda: driver.fetch_dicts_sync("SELECT 1 AS a", [], ["a"]),
        "batch_execute_sync": lambda: driver.batch_execute_sync("SELECT 1"),
        "begin": driver.begin,
        "pin": driver.pin,
        "copy_in_sync": lambda: driver.copy_in_sync("COPY x FROM STDIN"),
        "copy_out_sync": lambda: driver.copy_out_sync("COPY (SELECT 1) TO STDOUT"),
    }
    for name, call in blocking.items():
        refused(name, call, expected)

    async def in_loop():
        awaited = {
            "query": lambda: driver.query("SELECT 1", []),
            "execute": lambda: driver.execute("SELECT 1", []),
            "fetch_dicts": lambda: driver.fetch_dicts("SELECT 1 AS a", [], ["a"]),
            "query_many": lambda: driver.query_many([("SELECT 1", [])]),
            "server_version": driver.server_version,
        }
        for name, call in awaited.items():
            try:
                await asyncio.wait_for(_awaited(call()), 10)
            except ConnectionError as error:
                if "inherited across fork" not in str(error):
                    problems.append(f"{name}: {error}")
                continue
            except Exception as error:  # noqa: BLE001
                problems.append(f"{name}: {c.error_kind(error)}: {error}")
                continue
            problems.append(f"{name}: succeeded on the inherited driver")

    asyncio.run(in_loop())
    for name, call in {"transaction query_sync": lambda: txn.query_sync("SELECT 1", []),
                       "transaction commit_sync": txn.commit_sync}.items():
        refused(name, call, None)

    fresh = c.connect(APP + "-child", pool_size=2)
    ok, failures = c.verified_round(fresh, 5)
    problems.extend(f"own driver: {failure}" for failure in failures)
    fresh.close_sync()
    return problems


async def _awaited(awaitable):
    return await awaitable


def fork_once(driver: zd.PgDriver, txn: zd.PgTransaction, bound: float) -> tuple[list[str], float]:
    read_end, write_end = os.pipe()
    parent_pid = os.getpid()
    started = time.monotonic()
    child = os.fork()
    if child == 0:
        code = 0
        try:
            os.close(read_end)
            problems = child_checks(driver, txn, parent_pid)
            os.write(write_end, json.dumps(problems).encode())
            code = 1 if problems else 0
        except BaseException as error:  # noqa: BLE001 - report anything, never return into the parent's code
            try:
                os.write(write_end, json.dumps([f"child raised {c.error_kind(error)}: {error}"]).encode())
            finally:
                code = 2
        os._exit(code)
    os.close(write_end)
    status = None
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        pid, raw = os.waitpid(child, os.WNOHANG)
        if pid:
            status = os.waitstatus_to_exitcode(raw)
            break
        time.sleep(0.01)
    took = time.monotonic() - started
    if status is None:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
    with os.fdopen(read_end, "rb") as pipe:
        report = pipe.read()
    problems = json.loads(report) if report else []
    if status is None:
        problems.append(f"child {child} did not end within {bound} s (killed)")
    elif status != 0 and not problems:
        problems.append(f"child {child} ended with status {status}")
    return problems, took


EXIT_WHILE_BUSY = """
import os, sys, time
sys.path.insert(0, {here!r})
import _common as c
driver = c.connect("zun-long-exit", pool_size=4, sslmode={sslmode!r}, ca_cert_path={ca!r})
load = c.Load(driver, threads=4, tasks=4, bound=30, max_sleep=0.05)
load.start()
time.sleep(float(sys.argv[1]))
# Ends with the load's threads inside blocking calls and its loop awaiting.
if sys.argv[2] == "close":
    driver.close_sync()
"""


def exit_while_busy(verdict: c.Verdict, runs: int) -> None:
    """The interpreter ends (normally, sys.exit from the main thread) while
    daemon threads are inside blocking calls and an event loop awaits: the
    process must end at once with status 0, no crash, nothing on stderr."""
    import subprocess
    import sys

    problems, took = [], []
    for n in range(runs):
        sslmode = ("disable", "verify-full")[n % 2]
        code = EXIT_WHILE_BUSY.format(here=os.path.dirname(os.path.abspath(__file__)), sslmode=sslmode,
                                      ca=c.ENV["ZUN_TEST_CA"] if sslmode == "verify-full" else None)
        delay = f"{random.uniform(0.0, 0.4):.3f}"
        how = ("exit", "close")[n % 3 == 2]
        started = time.monotonic()
        try:
            done = subprocess.run([sys.executable, "-c", code, delay, how], capture_output=True, text=True,
                                  timeout=30, check=False)
        except subprocess.TimeoutExpired:
            problems.append(f"run {n} ({sslmode}, {how} after {delay} s): did not end within 30 s")
            continue
        took.append(time.monotonic() - started)
        if done.returncode != 0 or done.stderr.strip():
            problems.append(f"run {n} ({sslmode}, {how} after {delay} s): status {done.returncode}, "
                            f"stderr {done.stderr.strip()[-300:]!r}")
    verdict.check(f"{runs} interpreters ended mid-load (blocking calls and awaits in flight): status 0, nothing "
                  "on stderr, no hang", not problems,
                  f"slowest run {max(took):.2f} s" if not problems else "; ".join(problems[:3]))


def main() -> None:
    args = c.parse_args(__doc__.splitlines()[0])
    c.need_env("ZUN_TEST_PORT")
    c.arm_watchdog(90 if args.quick else 300)
    verdict = c.Verdict("fork_busy")
    driver = c.connect(APP, pool_size=10)
    table = f"long_fork_{os.getpid()}"
    driver.batch_execute_sync(f"CREATE TABLE {table} (id int, tag int)")
    txn = driver.begin()
    backend = txn.query_sync("SELECT pg_backend_pid()", [])[0][0][0]
    # No error at all is expected in the parent.
    load = c.Load(driver, threads=4, tasks=4, bound=30, max_sleep=0.01, clean=lambda error: False, table=table,
                  loops=2)
    load.start()
    time.sleep(0.3)
    forks = 5 if args.quick else 60
    problems: list[str] = []
    times = []
    for n in range(forks):
        found, took = fork_once(driver, txn, bound=30)
        times.append(took)
        problems.extend(f"fork {n + 1}: {p}" for p in found)
        time.sleep(random.uniform(0, 0.1))
    verdict.check(f"{forks} children refused every inherited call with the fork error and served with their "
                  "own driver", not problems,
                  f"child run time max {max(times):.2f} s, mean {sum(times) / len(times):.2f} s" if not problems
                  else "; ".join(problems[:4]))
    stopped = load.stop(timeout=40)
    print("    parent load: " + load.tally.describe())
    verdict.check("the parent's calls never hung", stopped and not load.check_hangs(), str(load.check_hangs()[:3]))
    verdict.check("the parent's calls stayed right and error-free during the forks",
                  load.tally.ok > 0 and not load.tally.wrong and not load.tally.errors,
                  f"{load.tally.ok} right answers")
    same = txn.query_sync("SELECT pg_backend_pid()", [])[0][0][0]
    txn.commit_sync()
    verdict.check("the parent's transaction runs on the same backend afterwards", same == backend,
                  f"backend {backend} -> {same}")
    outcomes, problems = load.check_ledger(driver)
    verdict.check("the table holds exactly what the parent committed", not problems and set(outcomes) == {
        "committed, kept"}, ", ".join(f"{n} {k}" for k, n in outcomes.items()) + " " + str(problems[:3]))
    ok, failures = c.verified_round(driver, 20)
    verdict.check("the parent's driver serves afterwards", not failures, f"{ok} right {failures[:2]}")
    driver.batch_execute_sync(f"DROP TABLE {table}")
    driver.close_sync()
    exit_while_busy(verdict, 6 if args.quick else 40)
    verdict.finish()


if __name__ == "__main__":
    main()
