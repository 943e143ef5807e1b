"""Many awaits on a small pool, and a storm of cancellations.

1. 10,000 awaits gathered at once on a pool of 10 connections (a mix of query,
   query_many, execute and fetch_dicts, each with its own random numbers): every one
   returns its own right answer, within a bound.
2. A cancel storm: 2,000 statements (pg_sleep of random short lengths, and fast
   ones), most of them given up at a random moment (Task.cancel,
   asyncio.wait_for timeouts, PgAwaitable.cancel), in waves of 100 at once: an
   answer that does arrive is the call's own, a call nobody cancelled
   succeeds, nothing is left running on the server after a bounded settle
   (pg_stat_activity), and the pool serves afterwards.
3. An interrupt storm: blocking calls on the main thread with an alarm whose
   handler raises going off at random moments (as Ctrl-C does): each call
   returns its own answer or raises the handler's exception, nothing keeps
   running on the server.
4. Transactions whose awaited statements are cancelled at random moments: each
   statement still runs (a transaction's statements run to their end), in
   order, and what commit or rollback leaves is right.
5. Awaited COPYs given up at their start, a write or their finish: each keeps
   all its rows or none, as its outcome says; then every connection of the
   pool is free again (no checkout left behind by the storms)."""

from __future__ import annotations

import asyncio
import collections
import random
import signal
import time
import uuid

import _common as c
from django_zun import _zun_driver as zd

APP = "zun-long-load"
ADMIN = "zun-long-load-admin"


def pick(rnd: random.Random, driver: zd.PgDriver, sleep_max: float = 0.0):
    a, b = rnd.randrange(1 << 28), rnd.randrange(1 << 28)
    form = rnd.random()
    if sleep_max and rnd.random() < 0.6:
        sleep = round(rnd.random() * sleep_max, 4)
        return driver.query("SELECT $1::int + $2::int FROM pg_sleep($3)", [a, b, sleep]), (lambda r: r[0]), [(a + b,)]
    if form < 0.5:
        return driver.query("SELECT $1::int + $2::int", [a, b]), (lambda r: r[0]), [(a + b,)]
    if form < 0.6:
        # Several statements on one checkout, one awaitable.
        return (driver.query_many([("SELECT $1::int + $2::int", [a, b]), ("SELECT $1::int, $2::int", [b, a])]),
                (lambda r: [row[0] for row in r[0]]), [[[a + b]], [[b, a]]])
    if form < 0.8:
        n = rnd.randrange(1, 30)
        return driver.execute("SELECT g FROM generate_series(1, $1::int) g", [n]), (lambda r: r), n
    return driver.fetch_dicts("SELECT $1::int + $2::int AS v", [a, b], ["v"]), (lambda r: r), [{"v": a + b}]


async def gather_round(driver: zd.PgDriver, n: int, bound: float) -> tuple[int, list[str], float]:
    rnd = random.Random(random.random())
    calls = [pick(rnd, driver) for _ in range(n)]
    started = time.monotonic()
    try:
        results = await asyncio.wait_for(asyncio.gather(*(aw for aw, _, _ in calls), return_exceptions=True), bound)
    except TimeoutError:
        return 0, [f"the gather of {n} did not end within {bound} s"], time.monotonic() - started
    took = time.monotonic() - started
    ok, problems = 0, []
    for (_, view, expected), got in zip(calls, results):
        if isinstance(got, BaseException):
            problems.append(f"{c.error_kind(got)}: {got}")
        elif view(got) == expected:
            ok += 1
        else:
            problems.append(f"misrouted: expected {expected!r}, got {str(got)[:100]}")
    return ok, problems, took


class Storm:
    def __init__(self, driver: zd.PgDriver) -> None:
        self.driver = driver
        self.outcomes: collections.Counter[str] = collections.Counter()
        self.problems: list[str] = []

    async def one(self, rnd: random.Random) -> None:
        awaitable, view, expected = pick(rnd, self.driver, sleep_max=0.05)
        how = rnd.choice(["task.cancel", "wait_for", "awaitable.cancel", "task.cancel", "wait_for", "none"])
        # Half the cancels land early (the pool wait, a connect, the
        # statement's first messages), half anywhere in a statement's life.
        delay = rnd.random() * (0.005 if rnd.random() < 0.5 else 0.06)

        async def wait():
            return await awaitable

        try:
            if how == "wait_for":
                got = await asyncio.wait_for(wait(), delay)
            else:
                task = asyncio.ensure_future(wait())
                if how == "task.cancel":
                    asyncio.get_running_loop().call_later(delay, task.cancel)
                elif how == "awaitable.cancel":
                    asyncio.get_running_loop().call_later(delay, awaitable.cancel)
                # Bounded: a statement that never ends is a hang, not a wait.
                got = await asyncio.wait_for(asyncio.shield(task), 30)
        except asyncio.CancelledError:
            if how == "none":
                self.problems.append("a call nobody cancelled was cancelled")
            self.outcomes[f"{how}: cancelled"] += 1
            return
        except TimeoutError:
            if how != "wait_for":
                self.problems.append(f"{how}: hung for 30 s")
            self.outcomes[f"{how}: timed out"] += 1
            return
        except Exception as error:  # noqa: BLE001
            # No cancellation may surface as a server error on a call, least
            # of all on one nobody cancelled (a cancel request that hit the
            # next statement on the connection).
            self.problems.append(f"{how}: {c.error_kind(error)}: {error}")
            self.outcomes[f"{how}: {c.error_kind(error)}"] += 1
            return
        if view(got) == expected:
            self.outcomes[f"{how}: answered"] += 1
        else:
            self.problems.append(f"{how}: misrouted: expected {expected!r}, got {str(got)[:100]}")

    async def run(self, total: int, wave: int) -> float:
        rnd = random.Random(random.random())
        started = time.monotonic()
        for start in range(0, total, wave):
            await asyncio.gather(*(self.one(rnd) for _ in range(min(wave, total - start))))
        return time.monotonic() - started


class Interrupted(Exception):
    """Raised by the SIGALRM handler: what Ctrl-C's KeyboardInterrupt is to a
    blocking call on the main thread."""


def interrupt_storm(driver: zd.PgDriver, total: int) -> tuple[collections.Counter, list[str], float]:
    """Blocking calls on the main thread, each with an alarm set to go off at a
    random moment (its handler raises): a call either returns its own answer or
    raises the handler's exception; nothing else."""

    def on_alarm(signum, frame):
        raise Interrupted

    outcomes: collections.Counter[str] = collections.Counter()
    problems: list[str] = []
    rnd = random.Random(random.random())
    previous = signal.signal(signal.SIGALRM, on_alarm)
    started = time.monotonic()
    try:
        for _ in range(total):
            a, b = rnd.randrange(1 << 28), rnd.randrange(1 << 28)
            sleep = round(rnd.random() * 0.1, 4) if rnd.random() < 0.7 else 0.0
            form = rnd.choice(["query", "execute", "fetch_dicts"])
            if form == "query":
                call, expected = (lambda: driver.query_sync(
                    "SELECT $1::int + $2::int FROM pg_sleep($3)", [a, b, sleep])[0]), [(a + b,)]
            elif form == "execute":
                call, expected = (lambda: driver.execute_sync(
                    "SELECT g FROM generate_series(1, $1::int) g, pg_sleep($2)", [a % 50 + 1, sleep])), a % 50 + 1
            else:
                call, expected = (lambda: driver.fetch_dicts_sync(
                    "SELECT $1::int + $2::int AS v FROM pg_sleep($3)", [a, b, sleep], ["v"])), [{"v": a + b}]
            got, done = None, False
            try:
                signal.setitimer(signal.ITIMER_REAL, 1e-4 + rnd.random() * 0.12)
                got = call()
                done = True
                signal.setitimer(signal.ITIMER_REAL, 0)
            except Interrupted:
                signal.setitimer(signal.ITIMER_REAL, 0)
                if not done:
                    outcomes[f"{form}: interrupted"] += 1
                    continue
            except Exception as error:  # noqa: BLE001
                signal.setitimer(signal.ITIMER_REAL, 0)
                problems.append(f"{form}: {c.error_kind(error)}: {error}")
                outcomes[f"{form}: {c.error_kind(error)}"] += 1
                continue
            if got == expected:
                outcomes[f"{form}: answered"] += 1
            else:
                problems.append(f"{form}: misrouted: expected {expected!r}, got {str(got)[:100]}")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    return outcomes, problems, time.monotonic() - started


async def transaction_storm(driver: zd.PgDriver, admin: zd.PgDriver, table: str, rounds: int) -> list[str]:
    """Awaited statements of a transaction, most of them cancelled at random
    moments: a transaction's statement runs to its end whatever happens to its
    awaitable, so every one of them must have run, in order, and the
    transaction's later answers are its own."""
    problems: list[str] = []
    rnd = random.Random(random.random())
    for round_no in range(rounds):
        txn = driver.begin()
        k = rnd.randrange(5, 20)
        pending = []
        for i in range(k):
            awaitable = txn.execute(f"INSERT INTO {table} (id, tag) SELECT $1, $2 FROM pg_sleep($3)",
                                    [i, round_no, round(rnd.random() * 0.01, 4)])
            how = rnd.choice(["cancel", "wait_for", "await"])
            if how == "cancel":
                asyncio.get_running_loop().call_later(rnd.random() * 0.01, awaitable.cancel)
                pending.append(asyncio.ensure_future(_outcome(awaitable)))
            elif how == "wait_for":
                pending.append(asyncio.ensure_future(_outcome(asyncio.wait_for(_awaited(awaitable),
                                                                               rnd.random() * 0.01))))
            else:
                pending.append(asyncio.ensure_future(_outcome(awaitable)))
        outcomes = await asyncio.wait_for(asyncio.gather(*pending), 30)
        for outcome in outcomes:
            if outcome not in ("done", "cancelled"):
                problems.append(f"round {round_no}: {outcome}")
        a = rnd.randrange(1 << 28)
        got = await asyncio.wait_for(txn.query(f"SELECT $1::int + 1, array_agg(id ORDER BY id) FROM {table} "
                                               "WHERE tag = $2", [a, round_no]), 30)
        if got[0] != [(a + 1, list(range(k)))]:
            problems.append(f"round {round_no}: expected {a + 1} and ids 0..{k - 1}, got {str(got[0])[:100]}")
        commit = rnd.random() < 0.5
        await asyncio.wait_for(txn.commit() if commit else txn.rollback(), 30)
        kept = admin.query_sync(f"SELECT count(*) FROM {table} WHERE tag = $1", [round_no])[0][0][0]
        if kept != (k if commit else 0):
            problems.append(f"round {round_no}: {'committed' if commit else 'rolled back'} {k}, {kept} kept")
    return problems


async def long_cancels(driver: zd.PgDriver, admin: zd.PgDriver, n: int) -> tuple[float, list]:
    rnd = random.Random(random.random())

    async def one(i: int) -> None:
        awaitable = driver.query("SELECT $1::int FROM pg_sleep(5)", [i])
        try:
            await asyncio.wait_for(_awaited(awaitable), 0.01 + rnd.random() * 0.04)
        except TimeoutError:
            pass

    await asyncio.gather(*(one(i) for i in range(n)))
    given_up = time.monotonic()
    settled = c.wait_until(lambda: not still_running(admin), 2, step=0.02)
    return time.monotonic() - given_up, [] if settled else still_running(admin)


def long_interrupts(driver: zd.PgDriver, admin: zd.PgDriver, n: int) -> tuple[float, list]:
    def on_alarm(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGALRM, on_alarm)
    slowest = 0.0
    try:
        for i in range(n):
            delay = 0.05 + random.random() * 0.25
            started = time.monotonic()
            try:
                signal.setitimer(signal.ITIMER_REAL, delay)
                driver.query_sync("SELECT $1::int FROM pg_sleep(5)", [i])
            except Interrupted:
                pass
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            slowest = max(slowest, time.monotonic() - started - delay)
    finally:
        signal.signal(signal.SIGALRM, previous)
    settled = c.wait_until(lambda: not still_running(admin), 2, step=0.02)
    return slowest, [] if settled else still_running(admin)


async def _awaited(awaitable):
    return await awaitable


async def _outcome(awaitable) -> str:
    try:
        result = await awaitable
    except (asyncio.CancelledError, TimeoutError):
        return "cancelled"
    except Exception as error:  # noqa: BLE001
        return f"{c.error_kind(error)}: {error}"
    return "done" if result == 1 else f"wrong result {result!r}"


async def copy_storm(driver: zd.PgDriver, admin: zd.PgDriver, table: str, total: int) -> tuple[collections.Counter, list[str]]:
    """COPY FROM STDIN through the awaitable copy_in, with its start, writes and
    finish given up at random moments, in waves of 20: a COPY whose finish
    answered keeps all its rows, one that never asked to finish keeps none, one
    whose finish was given up keeps all or none."""
    rnd = random.Random(random.random())
    ledger: dict[int, tuple[str, int]] = {}
    outcomes: collections.Counter[str] = collections.Counter()
    problems: list[str] = []

    async def bounded(awaitable, give_up: bool):
        if give_up:
            return await asyncio.wait_for(_awaited(awaitable), rnd.random() * 0.004)
        return await asyncio.wait_for(_awaited(awaitable), 30)

    async def one(tag: int) -> None:
        n = rnd.randrange(1, 2000)
        body = b"".join(b"%d\t%d\n" % (i, tag) for i in range(n))
        stage = rnd.choice(["start", "write", "finish", "none", "none"])
        ledger[tag] = ("absent", n)
        try:
            copy = await bounded(driver.copy_in(f"COPY {table} (id, tag) FROM STDIN"), stage == "start")
            await bounded(copy.write(body[: len(body) // 2]), stage == "write")
            await bounded(copy.write(body[len(body) // 2:]), False)
            ledger[tag] = ("unknown", n)
            got = await bounded(copy.finish(), stage == "finish")
            ledger[tag] = ("committed", n)
            outcomes["finished"] += 1
            if got != n:
                problems.append(f"tag {tag}: finish said {got}, wrote {n}")
        except TimeoutError:
            outcomes[f"given up at {stage}"] += 1
        except Exception as error:  # noqa: BLE001
            outcomes[c.error_kind(error)] += 1
            problems.append(f"tag {tag} ({stage}): {c.error_kind(error)}: {error}")

    for start in range(0, total, 20):
        await asyncio.gather(*(one(tag) for tag in range(start, min(start + 20, total))))
    # Aborted COPYs end on the runtime; give them a moment before counting.
    await asyncio.sleep(0.2)
    counts = dict(admin.query_sync(f"SELECT tag, count(*) FROM {table} GROUP BY tag", [])[0])
    for tag, (state, n) in ledger.items():
        have = counts.get(tag, 0)
        if (state == "committed" and have != n) or (state == "absent" and have) or have not in (0, n):
            problems.append(f"tag {tag}: {state} with {n} rows, {have} in the table")
    return outcomes, problems


async def full_width(driver: zd.PgDriver, width: int) -> float:
    """How long `width` statements of 1 s take at once: about 1 s when every
    connection of the pool is free, twice that if one leaked."""
    started = time.monotonic()
    await asyncio.wait_for(asyncio.gather(*(driver.query("SELECT 1 FROM pg_sleep(1)", []) for _ in range(width))), 30)
    return time.monotonic() - started


def still_running(admin: zd.PgDriver) -> list[tuple]:
    return admin.query_sync(
        "SELECT pid, state, query FROM pg_stat_activity WHERE application_name = $1 AND state <> 'idle'",
        [APP])[0]


def main() -> None:
    args = c.parse_args(__doc__.splitlines()[0])
    c.need_env("ZUN_TEST_PORT")
    c.arm_watchdog(90 if args.quick else 400)
    verdict = c.Verdict("load_and_cancel")
    # A checkout that a storm left behind shows as a pool error, not a hang.
    driver = c.connect(APP, pool_size=10, pool_wait_timeout=30)
    admin = c.connect(ADMIN, pool_size=1)

    gathers, gather_rounds = (2_000, 1) if args.quick else (10_000, 3)
    for round_no in range(gather_rounds):
        ok, problems, took = asyncio.run(gather_round(driver, gathers, bound=120))
        verdict.check(f"{gathers:,} awaits gathered at once on a pool of 10, round {round_no + 1}: all right",
                      ok == gathers and not problems,
                      f"{ok:,} right in {took:.2f} s ({ok / took:,.0f}/s)" if not problems
                      else f"{ok:,} right; {len(problems)} wrong: {problems[:3]}")

    storm_total, storm_rounds = (300, 1) if args.quick else (2_000, 3)
    for round_no in range(storm_rounds):
        storm = Storm(driver)
        took = asyncio.run(storm.run(storm_total, wave=100))
        print(f"    storm round {round_no + 1}: {storm_total:,} statements in {took:.2f} s")
        for outcome, count in sorted(storm.outcomes.items()):
            print(f"      {count:6d} {outcome}")
        cancelled = sum(n for k, n in storm.outcomes.items() if "cancelled" in k or "timed out" in k)
        answered = sum(n for k, n in storm.outcomes.items() if "answered" in k)
        verdict.check(f"cancel storm round {round_no + 1}: no misrouted answer, no stray error, uncancelled calls "
                      "answered", not storm.problems,
                      f"{answered} answered, {cancelled} given up" if not storm.problems
                      else f"{len(storm.problems)} problems: {storm.problems[:3]}")
        started = time.monotonic()
        settled = c.wait_until(lambda: not still_running(admin), 10, step=0.05)
        verdict.check(f"cancel storm round {round_no + 1}: no statement of ours running on the server after the settle",
                      settled, f"settled in {time.monotonic() - started:.2f} s" if settled
                      else f"still running: {still_running(admin)[:5]}")
        ok, failures = c.verified_round(driver, 20)
        verdict.check(f"cancel storm round {round_no + 1}: the pool serves afterwards", not failures,
                      f"{ok} right" if not failures else str(failures[:3]))

    # Long statements given up: the server must stop them (a cancel request),
    # not merely run them to their end unwatched.
    long_n = 20 if args.quick else 100
    took, leftovers = asyncio.run(long_cancels(driver, admin, long_n))
    verdict.check(f"{long_n} awaited pg_sleep(5) given up after 10-50 ms: none left running on the server within "
                  "2 s", not leftovers, f"settled {took:.2f} s after the last was given up" if not leftovers
                  else f"still running after 2 s: {leftovers[:3]}")

    total = 40 if args.quick else 400
    outcomes, problems, took = interrupt_storm(driver, total)
    print(f"    interrupt storm: {total} blocking calls in {took:.2f} s")
    for outcome, count in sorted(outcomes.items()):
        print(f"      {count:6d} {outcome}")
    verdict.check("blocking calls interrupted at random moments (a signal handler that raises): each returns its "
                  "own answer or raises the handler's exception", not problems,
                  f"{sum(n for k, n in outcomes.items() if 'interrupted' in k)} interrupted" if not problems
                  else f"{len(problems)} problems: {problems[:3]}")
    started = time.monotonic()
    settled = c.wait_until(lambda: not still_running(admin), 10, step=0.05)
    verdict.check("interrupt storm: no statement of ours running on the server after the settle", settled,
                  f"settled in {time.monotonic() - started:.2f} s" if settled else str(still_running(admin)[:5]))
    long_n = 5 if args.quick else 20
    slowest, leftovers = long_interrupts(driver, admin, long_n)
    verdict.check(f"{long_n} blocking pg_sleep(5) interrupted after 50-300 ms: each call gave up within 1.5 s and "
                  "none is left running on the server within 2 s", slowest < 1.5 and not leftovers,
                  f"slowest gave up after {slowest:.2f} s" + (f"; still running: {leftovers[:3]}" if leftovers else ""))

    table = f"long_txn_storm_{uuid.uuid4().hex[:8]}"
    admin.batch_execute_sync(f"CREATE TABLE {table} (id int, tag int)")
    rounds = 10 if args.quick else 100
    started = time.monotonic()
    problems = asyncio.run(transaction_storm(driver, admin, table, rounds))
    verdict.check(f"{rounds} transactions with awaited statements cancelled at random moments: every statement "
                  "ran, in order, the answers are the transaction's own, commit and rollback keep what they say",
                  not problems, f"in {time.monotonic() - started:.2f} s" if not problems else str(problems[:3]))
    admin.batch_execute_sync(f"TRUNCATE {table}")
    total = 100 if args.quick else 600
    outcomes, problems = asyncio.run(copy_storm(driver, admin, table, total))
    verdict.check(f"{total} awaited COPYs given up at random stages: each keeps all its rows or none as its "
                  "outcome says", not problems, ", ".join(f"{n} {k}" for k, n in sorted(outcomes.items()))
                  if not problems else f"{len(problems)} problems: {problems[:3]}")
    admin.batch_execute_sync(f"DROP TABLE {table}")
    # The first round opens whatever connections the storms discarded; the
    # second is the one timed.
    asyncio.run(full_width(driver, 10))
    took = asyncio.run(full_width(driver, 10))
    verdict.check("after the storms all 10 connections of the pool are free (10 statements of 1 s at once end "
                  "within 1.8 s)", took < 1.8, f"{took:.2f} s")
    ok, failures = c.verified_round(driver, 20)
    verdict.check("the pool serves after the storms", not failures, f"{ok} right" if not failures else str(failures[:3]))

    backends = admin.query_sync("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", [APP])[0][0][0]
    verdict.check("the pool holds at most pool_size connections", backends <= 10, f"{backends} backends")
    ok, problems, took = asyncio.run(gather_round(driver, 1_000, bound=60))
    verdict.check("a final gather of 1,000 is all right", ok == 1_000, f"{ok} right in {took:.2f} s {problems[:2]}")
    driver.close_sync()
    admin.close_sync()
    verdict.finish()


if __name__ == "__main__":
    main()
