"""COPY throughput of django_zun next to asyncpg, psycopg 3 and psycopg2.

Run it against the throwaway server of tests/with_cluster.sh:

    bash tests/with_cluster.sh .venv/bin/python bench/bench_copy.py [--quick]

Every driver loads the same rows into the same UNLOGGED table (truncated
before each run), over TCP to 127.0.0.1 without TLS, as the trust-authenticated
user, each encoding the Python tuples the way its users would:

  - zun:      PgDriver.copy_in_sync, fed by encode_copy_chunk (COPY text);
  - zun-async: PgDriver.copy_in + PgCopyIn.write/finish awaited, fed by
               encode_copy_chunk on the loop's thread;
  - asyncpg:  Connection.copy_records_to_table (binary COPY);
  - psycopg3: cursor.copy(...) and Copy.write_row per row (C speed-ups);
  - psycopg2: cursor.copy_expert reading COPY text lines produced on demand.

The rows are (int, int, bigint, text, float8, int, text). They are drawn by
cycling over a fixed set of distinct tuples, so the source itself takes the
same small memory whatever the row count, and its iteration costs next to
nothing. Each run happens in a child process of its own, which reports its
elapsed time, its peak resident memory during the load and how far that
peak rose above the resident memory at the load's start, and the CPU time
that this process (all its threads) and the server backend of its connection
spent on the load; the memory of both zun forms is also measured at a quarter
of the rows to show that it does not grow with the row count.

The drivers take turns round after round (the order rotates), and each keeps
its best round, so that the other load of a shared machine falls on all of
them alike.

A second workload reads a COPY TO STDOUT of --out-rows rows (100,000) chunk
by chunk, as the Python layer does: zun's PgDriver.copy_out_sync iterated
with next(), psycopg 3's Copy iterated the same way; narrow rows (an int and
16 bytes of text) and wide ones (an int and 1,000 bytes). Each is timed on
its own and again while another Python thread of the process runs
pure-Python code without pause (a busy thread, the common case in a
threaded web server), where every take-back of the interpreter lock waits up
to a switch interval. The table gives the best round of each and zun's time
over psycopg 3's; the goal is to stay within twice psycopg 3's time behind
the busy thread.

A third workload writes one COPY body of --view-rows rows (300,000, about
23 MiB of COPY text) in a single PgCopyIn write, blocking and awaited, from
`bytes`, from `bytearray` and from a `memoryview`, and times that write
alone; the goal is that neither of the other two takes more than 1.5 times
as long as `bytes`.

--workloads picks any of `in`, `out` and `views` (all three by default).

The benchmark stops by itself: every child is ended if it runs far longer
than planned.
"""

from __future__ import annotations

import argparse
import asyncio
import itertools
import json
import os
import resource
import subprocess
import sys
import time

COLUMNS = "(a int, b int, c bigint, d text, e float8, f int, g text)"
TABLE = "bench_copy_rows"
DISTINCT = 10_000
CHUNK_BYTES = 256 * 1024
CHILD_TIMEOUT = 600


def rss_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


START_RSS = [0]
# CPU seconds at the load's start and how many it took: this process (all
# its threads) and the server backend of the driver's connection.
CPU = {"start": (0.0, None), "client": 0.0, "server": None}


def client_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def backend_cpu(pid):
    """CPU seconds of a server backend on this machine, or None."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def mark_start(backend_pid) -> float:
    """Resets the peak resident memory to the current one (Linux clear_refs),
    records it and the CPU times, and returns the start time of the timed part."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
    except OSError:
        pass
    START_RSS[0] = rss_kib("VmRSS")
    CPU["pid"] = backend_pid
    CPU["start"] = (client_cpu(), backend_cpu(backend_pid))
    return time.perf_counter()


def mark_end(start: float) -> float:
    """The elapsed time of the timed part; records the CPU it took."""
    elapsed = time.perf_counter() - start
    client, server = CPU["start"]
    CPU["client"] = client_cpu() - client
    now = backend_cpu(CPU["pid"])
    CPU["server"] = now - server if now is not None and server is not None else None
    return elapsed


def source_rows(count: int):
    base = [
        (i, i * 7 % 1000, i * 1_000_003, f"name-{i:06d}", i / 3.0, -i, "some description text " + str(i % 97))
        for i in range(DISTINCT)
    ]
    return itertools.islice(itertools.cycle(base), count)


def copy_sql() -> str:
    return f"COPY {TABLE} (a, b, c, d, e, f, g) FROM STDIN"


# ---- one run per driver, each in a child process -------------------------------------


def run_zun(args, count):
    from django_zun import _zun_driver as zd

    drv = zd.PgDriver.connect(args.host, args.port, args.dbname, args.user, args.password, pool_size=1,
                              sslmode="disable")
    drv.batch_execute_sync(f"TRUNCATE {TABLE}")
    # One connection: the COPY runs on this backend.
    pid = drv.query_sync("SELECT pg_backend_pid()", [])[0][0][0]
    rows = source_rows(count)
    start = mark_start(pid)
    copy = drv.copy_in_sync(copy_sql())
    while chunk := zd.encode_copy_chunk(rows, CHUNK_BYTES):
        copy.write_sync(chunk)
    stored = copy.finish_sync()
    elapsed = mark_end(start)
    drv.close_sync()
    return elapsed, stored


def run_zun_async(args, count):
    from django_zun import _zun_driver as zd

    drv = zd.PgDriver.connect(args.host, args.port, args.dbname, args.user, args.password, pool_size=1,
                              sslmode="disable")
    drv.batch_execute_sync(f"TRUNCATE {TABLE}")
    pid = drv.query_sync("SELECT pg_backend_pid()", [])[0][0][0]

    async def load():
        # Timed inside the running loop, as the asyncpg load is.
        rows = source_rows(count)
        start = mark_start(pid)
        copy = await drv.copy_in(copy_sql())
        while chunk := zd.encode_copy_chunk(rows, CHUNK_BYTES):
            await copy.write(chunk)
        stored = await copy.finish()
        return mark_end(start), stored

    elapsed, stored = asyncio.run(load())
    drv.close_sync()
    return elapsed, stored


def run_asyncpg(args, count):
    import asyncpg

    async def load():
        conn = await asyncpg.connect(host=args.host, port=args.port, database=args.dbname, user=args.user,
                                     password=args.password or None, ssl=False)
        await conn.execute(f"TRUNCATE {TABLE}")
        start = mark_start(await conn.fetchval("SELECT pg_backend_pid()"))
        status = await conn.copy_records_to_table(TABLE, records=source_rows(count),
                                                  columns=["a", "b", "c", "d", "e", "f", "g"])
        elapsed = mark_end(start)
        await conn.close()
        return elapsed, int(status.split()[-1])

    return asyncio.run(load())


def run_psycopg3(args, count):
    import psycopg

    if psycopg.pq.__impl__ not in ("c", "binary"):
        raise RuntimeError(f"psycopg's C speed-ups are missing (implementation {psycopg.pq.__impl__})")
    with psycopg.connect(host=args.host, port=args.port, dbname=args.dbname, user=args.user,
                         password=args.password, sslmode="disable", autocommit=True) as conn:
        conn.execute(f"TRUNCATE {TABLE}")
        start = mark_start(conn.execute("SELECT pg_backend_pid()").fetchone()[0])
        with conn.cursor() as cur:
            with cur.copy(copy_sql()) as copy:
                for row in source_rows(count):
                    copy.write_row(row)
            stored = cur.rowcount
        return mark_end(start), stored


class TextRows:
    """A file-like object that produces COPY text lines as psycopg2 reads it."""

    def __init__(self, rows):
        self._rows = rows
        self._pending = ""

    def read(self, size=-1):
        size = size if size and size > 0 else 65536
        parts = [self._pending]
        have = len(self._pending)
        for row in self._rows:
            line = "\t".join(map(str, row)) + "\n"
            parts.append(line)
            have += len(line)
            if have >= size:
                break
        text = "".join(parts)
        self._pending = text[size:]
        return text[:size]

    readline = read


def run_psycopg2(args, count):
    import psycopg2

    conn = psycopg2.connect(host=args.host, port=args.port, dbname=args.dbname, user=args.user,
                            password=args.password, sslmode="disable")
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute(f"TRUNCATE {TABLE}")
    cur.execute("SELECT pg_backend_pid()")
    start = mark_start(cur.fetchone()[0])
    cur.copy_expert(copy_sql(), TextRows(source_rows(count)), size=CHUNK_BYTES)
    stored = cur.rowcount
    elapsed = mark_end(start)
    conn.close()
    return elapsed, stored


RUNNERS = {
    "zun": run_zun,
    "zun-async": run_zun_async,
    "asyncpg": run_asyncpg,
    "psycopg3": run_psycopg3,
    "psycopg2": run_psycopg2,
}


# ---- COPY TO STDOUT read chunk by chunk, with and without a busy thread ----------------


OUT_WIDTHS = (16, 1000)


def copy_out_sql(count: int, width: int) -> str:
    return f"COPY (SELECT g, repeat('x', {width}) FROM generate_series(1, {count}) g) TO STDOUT"


class BusyThread:
    """Another Python thread running pure-Python code until the load is over."""

    def __init__(self, busy: bool):
        import threading

        self._stop = False
        self._thread = threading.Thread(target=self._spin) if busy else None

    def _spin(self):
        n = 0
        while not self._stop:
            n += 1

    def __enter__(self):
        if self._thread is not None:
            self._thread.start()
        return self

    def __exit__(self, *_exc):
        self._stop = True
        if self._thread is not None:
            self._thread.join()


def run_zun_out(args, count):
    from django_zun import _zun_driver as zd

    drv = zd.PgDriver.connect(args.host, args.port, args.dbname, args.user, args.password, pool_size=1,
                              sslmode="disable")
    drv.query_sync("SELECT 1", [])
    received = 0
    with BusyThread(args.busy):
        start = time.perf_counter()
        for _chunk in drv.copy_out_sync(copy_out_sql(count, args.width)):
            received += 1
        elapsed = time.perf_counter() - start
    drv.close_sync()
    return elapsed, received


def run_psycopg3_out(args, count):
    import psycopg

    if psycopg.pq.__impl__ not in ("c", "binary"):
        raise RuntimeError(f"psycopg's C speed-ups are missing (implementation {psycopg.pq.__impl__})")
    received = 0
    with psycopg.connect(host=args.host, port=args.port, dbname=args.dbname, user=args.user,
                         password=args.password, sslmode="disable", autocommit=True) as conn:
        conn.execute("SELECT 1")
        with BusyThread(args.busy), conn.cursor() as cur:
            start = time.perf_counter()
            with cur.copy(copy_out_sql(count, args.width)) as copy:
                for _chunk in copy:
                    received += 1
            elapsed = time.perf_counter() - start
    return elapsed, received


OUT_RUNNERS = {"zun": run_zun_out, "psycopg3": run_psycopg3_out}


# ---- one large write from bytes, bytearray or a memoryview ---------------------------


VIEW_FORMS = {"bytes": bytes, "bytearray": bytearray, "memoryview": memoryview}


def run_zun_view(args, form, awaited):
    from django_zun import _zun_driver as zd

    # One chunk holding every row: encode_copy_chunk stops only at the end.
    body = zd.encode_copy_chunk(source_rows(args.view_rows), 1 << 40)
    data = VIEW_FORMS[form](body)
    drv = zd.PgDriver.connect(args.host, args.port, args.dbname, args.user, args.password, pool_size=1,
                              sslmode="disable")
    drv.batch_execute_sync(f"TRUNCATE {TABLE}")

    async def load_awaited():
        copy = await drv.copy_in(copy_sql())
        start = time.perf_counter()
        await copy.write(data)
        elapsed = time.perf_counter() - start
        return elapsed, await copy.finish()

    if awaited:
        elapsed, stored = asyncio.run(load_awaited())
    else:
        copy = drv.copy_in_sync(copy_sql())
        start = time.perf_counter()
        copy.write_sync(data)
        elapsed = time.perf_counter() - start
        stored = copy.finish_sync()
    drv.close_sync()
    return elapsed, stored, len(body)


def child_main(args):
    if args.child_view:
        try:
            elapsed, stored, size = run_zun_view(args, args.child_view, args.awaited)
        except Exception as error:  # report and let the other forms run
            print(json.dumps({"skipped": f"{type(error).__name__}: {error}"}))
            return
        print(json.dumps({"elapsed": elapsed, "stored": stored, "bytes": size}))
        return
    if args.child_out:
        try:
            elapsed, received = OUT_RUNNERS[args.child_out](args, args.out_rows)
        except Exception as error:  # report and let the other drivers run
            print(json.dumps({"skipped": f"{type(error).__name__}: {error}"}))
            return
        print(json.dumps({"elapsed": elapsed, "received": received}))
        return
    try:
        elapsed, stored = RUNNERS[args.child](args, args.rows)
    except Exception as error:  # report and let the other drivers run
        print(json.dumps({"skipped": f"{type(error).__name__}: {error}"}))
        return
    peak = rss_kib("VmHWM")
    print(json.dumps({"elapsed": elapsed, "stored": stored, "peak_kib": peak, "growth_kib": peak - START_RSS[0],
                      "client_cpu": CPU["client"], "server_cpu": CPU["server"]}))


# ---- the parent: table, rounds, report ------------------------------------------------


def parse_args(argv):
    env = os.environ
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default=env.get("ZUN_TEST_HOST", "127.0.0.1"))
    parser.add_argument("--port", type=int, default=int(env.get("ZUN_TEST_PORT", "5432")))
    parser.add_argument("--dbname", default=env.get("ZUN_TEST_DB", "postgres"))
    parser.add_argument("--user", default=env.get("ZUN_TEST_USER_TRUST", "postgres"))
    parser.add_argument("--password", default="")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="100,000 rows, one round")
    parser.add_argument("--drivers", default=",".join(RUNNERS))
    parser.add_argument("--out-rows", type=int, default=100_000)
    parser.add_argument("--view-rows", type=int, default=300_000)
    parser.add_argument("--workloads", default="in,out,views",
                        help="in (COPY FROM STDIN), out (COPY TO STDOUT), views (one write from bytes, "
                             "bytearray, memoryview)")
    parser.add_argument("--child", choices=sorted(RUNNERS), help=argparse.SUPPRESS)
    parser.add_argument("--child-out", choices=sorted(OUT_RUNNERS), help=argparse.SUPPRESS)
    parser.add_argument("--child-view", choices=sorted(VIEW_FORMS), help=argparse.SUPPRESS)
    parser.add_argument("--awaited", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--busy", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--width", type=int, default=OUT_WIDTHS[0], help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.quick:
        args.rows, args.rounds = 100_000, 1
        args.view_rows = 100_000
    return args


def spawn(args, driver, rows, extra=()):
    command = [sys.executable, os.path.abspath(__file__), "--child", driver, "--rows", str(rows),
               "--host", args.host, "--port", str(args.port), "--dbname", args.dbname, "--user", args.user,
               "--password", args.password, *extra]
    done = subprocess.run(command, capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        return {"skipped": f"exit {done.returncode}: {done.stderr.strip().splitlines()[-1:] or ''}"}
    return json.loads(lines[-1])


def prepare_table(args):
    import psycopg

    with psycopg.connect(host=args.host, port=args.port, dbname=args.dbname, user=args.user,
                         password=args.password, sslmode="disable", autocommit=True) as conn:
        conn.execute(f"DROP TABLE IF EXISTS {TABLE}")
        conn.execute(f"CREATE UNLOGGED TABLE {TABLE} {COLUMNS}")


def drop_table(args):
    import psycopg

    with psycopg.connect(host=args.host, port=args.port, dbname=args.dbname, user=args.user,
                         password=args.password, sslmode="disable", autocommit=True) as conn:
        conn.execute(f"DROP TABLE IF EXISTS {TABLE}")


def best_rounds(rounds, cases, run, count_key, expected):
    """Each case's best run: the cases take turns, in an order that rotates
    from round to round, so that a change in the machine's other load falls
    on all of them. A case that is skipped, or reports another count than
    `expected` under `count_key`, is not run again."""
    results = {}
    for round_no in range(rounds):
        shift = round_no % len(cases)
        for case in cases[shift:] + cases[:shift]:
            best = results.get(case)
            if best is not None and "skipped" in best:
                continue
            outcome = run(case)
            if "skipped" not in outcome and outcome[count_key] != expected:
                outcome = {"skipped": f"{count_key} {outcome[count_key]}, expected {expected}"}
            if "skipped" in outcome or best is None or outcome["elapsed"] < best["elapsed"]:
                results[case] = outcome
    return results


def spawn_out(args, width, driver, busy):
    extra = ["--child-out", driver, "--out-rows", str(args.out_rows), "--width", str(width)]
    return spawn(args, "zun", 0, extra + (["--busy"] if busy else []))


def copy_out_main(args):
    print(f"COPY TO STDOUT of {args.out_rows:,} rows read chunk by chunk, best of {args.rounds} round(s)")
    print(f"{'row text':>9} {'driver':<10} {'idle s':>9} {'busy thread s':>14}")
    cases = [(width, driver, busy) for width in OUT_WIDTHS for driver in OUT_RUNNERS for busy in (False, True)]
    results = best_rounds(args.rounds, cases, lambda case: spawn_out(args, *case), "received", args.out_rows)

    def shown(case):
        outcome = results[case]
        return "skipped" if "skipped" in outcome else f"{outcome['elapsed']:.3f}"

    worst_behind_busy = 0.0
    for width in OUT_WIDTHS:
        for driver in OUT_RUNNERS:
            print(f"{width:>7} B {driver:<10} {shown((width, driver, False)):>9} {shown((width, driver, True)):>14}")
        ratios = []
        for busy, name in ((False, "idle"), (True, "busy thread")):
            ours, theirs = results[(width, "zun", busy)], results[(width, "psycopg3", busy)]
            if "skipped" in ours or "skipped" in theirs:
                print(f"{width:>7} B {name}: skipped: {ours.get('skipped') or theirs.get('skipped')}")
                continue
            ratio = ours["elapsed"] / theirs["elapsed"]
            ratios.append(f"{name} {ratio:.2f}x")
            if busy:
                worst_behind_busy = max(worst_behind_busy, ratio)
        if ratios:
            print(f"{width:>7} B zun time / psycopg3 time: " + ", ".join(ratios))
    if worst_behind_busy:
        verdict = "met" if worst_behind_busy <= 2 else "NOT met"
        print(f"goal (behind the busy thread within 2x of psycopg3's time): {verdict}")


def views_main(args):
    prepare_table(args)
    try:
        print(f"One write of {args.view_rows:,} rows of COPY text, best of {args.rounds} round(s)")
        cases = [(form, awaited) for awaited in (False, True) for form in VIEW_FORMS]

        def run(case):
            form, awaited = case
            extra = ["--child-view", form, "--view-rows", str(args.view_rows)] + (["--awaited"] if awaited else [])
            return spawn(args, "zun", 0, extra)

        results = best_rounds(args.rounds, cases, run, "stored", args.view_rows)
        size = next((r["bytes"] for r in results.values() if "bytes" in r), 0)
        print(f"{size / 2**20:.1f} MiB per write")
        print(f"{'call':<11} {'data':<11} {'seconds':>9} {'/ bytes':>8}")
        worst = 0.0
        for awaited, call in ((False, "write_sync"), (True, "write")):
            base = results[("bytes", awaited)]
            for form in VIEW_FORMS:
                outcome = results[(form, awaited)]
                if "skipped" in outcome:
                    print(f"{call:<11} {form:<11} skipped: {outcome['skipped']}")
                    continue
                ratio = "-" if "skipped" in base else f"{outcome['elapsed'] / base['elapsed']:.2f}x"
                if "skipped" not in base:
                    worst = max(worst, outcome["elapsed"] / base["elapsed"])
                print(f"{call:<11} {form:<11} {outcome['elapsed']:>9.3f} {ratio:>8}")
        if worst:
            verdict = "met" if worst <= 1.5 else "NOT met"
            print(f"goal (bytearray and memoryview within 1.5x of bytes): {verdict} (worst {worst:.2f}x)")
    finally:
        drop_table(args)


def copy_in_main(args):
    drivers = [d for d in args.drivers.split(",") if d]
    prepare_table(args)
    try:
        print(f"COPY FROM STDIN of {args.rows:,} rows {COLUMNS}, best of {args.rounds} round(s)")
        print(f"{'driver':<10} {'rows/s':>12} {'seconds':>9} {'client CPU s':>13} {'server CPU s':>13} "
              f"{'peak RSS MiB':>13} {'RSS growth MiB':>15}")
        results = best_rounds(args.rounds, drivers, lambda driver: spawn(args, driver, args.rows),
                              "stored", args.rows)
        for driver in drivers:
            best = results[driver]
            if "skipped" in best:
                print(f"{driver:<10} skipped: {best['skipped']}")
                continue
            server = "-" if best["server_cpu"] is None else f"{best['server_cpu']:.2f}"
            print(f"{driver:<10} {args.rows / best['elapsed']:>12,.0f} {best['elapsed']:>9.3f} "
                  f"{best['client_cpu']:>13.2f} {server:>13} "
                  f"{best['peak_kib'] / 1024:>13.1f} {best['growth_kib'] / 1024:>15.1f}")
        for driver in ("zun", "zun-async"):
            if driver not in drivers or "skipped" in results[driver]:
                continue
            quarter = spawn(args, driver, max(args.rows // 4, 1))
            if "skipped" not in quarter:
                print(f"{driver} memory with {args.rows // 4:,} rows: RSS growth "
                      f"{quarter['growth_kib'] / 1024:.1f} MiB "
                      f"(with {args.rows:,}: {results[driver]['growth_kib'] / 1024:.1f} MiB)")
    finally:
        drop_table(args)


def main(argv):
    args = parse_args(argv)
    if args.child or args.child_out or args.child_view:
        child_main(args)
        return 0
    workloads = {w for w in args.workloads.split(",") if w}
    if "in" in workloads:
        copy_in_main(args)
    if "out" in workloads:
        copy_out_main(args)
    if "views" in workloads:
        views_main(args)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
