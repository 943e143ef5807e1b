"""A first tour of django_zun's native PostgreSQL driver.

Run it against a throwaway server:

    bash tests/with_cluster.sh .venv/bin/python tools/demo.py

(scripts/run_demo.sh prepares the machine and does exactly that.) It connects
over TLS with full certificate verification, creates a table, inserts rows with
parameters, reads them back as tuples, as dictionaries and as Django model
instances, and shows a constraint violation with its server diagnostics. Then
the rest of what a Django backend gets: awaitables gathered on one event loop
(one of them cancelled), query_many, a transaction with a savepoint rolled back
and a commit, a COPY in of a few thousand rows encoded by encode_copy_chunk, and
a COPY out. It ends with a quick run of the benchmark in bench/bench_query.py.
"""

import asyncio
import datetime
import os
import subprocess
import sys
from decimal import Decimal
from pathlib import Path

import django
from django.conf import settings

from django_zun._zun_driver import PgDriver, encode_copy_chunk

ROOT = Path(__file__).resolve().parent.parent


def section(title: str) -> None:
    print()
    print(f"== {title}")


def setup_django():
    """The smallest Django set-up that lets us declare a model."""
    settings.configure(INSTALLED_APPS=[], DATABASES={}, USE_TZ=True)
    django.setup()
    from django.db import models

    class Book(models.Model):
        title = models.TextField(unique=True)
        pages = models.IntegerField()
        price = models.DecimalField(max_digits=8, decimal_places=2)
        published = models.DateField()

        class Meta:
            app_label = "demo"
            db_table = "demo_book"
            managed = False  # the table is created by hand below

        def __str__(self) -> str:
            return f"{self.title} ({self.pages} pages, {self.price}, {self.published})"

    return Book


def main() -> None:
    env = os.environ
    Book = setup_django()
    print(f"django_zun driver demo (django_zun._zun_driver.PgDriver, Django {django.get_version()})")

    section("Connect")
    drv = PgDriver.connect(
        env["ZUN_TEST_HOST"],
        int(env["ZUN_TEST_PORT"]),
        env["ZUN_TEST_DB"],
        env["ZUN_TEST_USER_TRUST"],
        "",  # trust authentication: no password needed
        pool_size=4,
        sslmode="verify-full",
        ca_cert_path=env["ZUN_TEST_CA"],
        application_name="django_zun demo",
    )
    rows, _description = drv.query_sync(
        "SELECT current_setting('server_version'), ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()", []
    )
    version, ssl = rows[0]
    print(f"connected to {env['ZUN_TEST_HOST']}:{env['ZUN_TEST_PORT']}, PostgreSQL {version}, TLS: {ssl}")

    section("Create a table (several statements in one call)")
    drv.batch_execute_sync(
        "DROP TABLE IF EXISTS demo_book;"
        "CREATE TABLE demo_book ("
        "  id serial PRIMARY KEY,"
        "  title text NOT NULL UNIQUE,"
        "  pages int NOT NULL,"
        "  price numeric(8, 2) NOT NULL,"
        "  published date NOT NULL)"
    )
    print("created demo_book")

    section("Insert with parameters")
    books = [
        ("The Pragmatic Programmer", 352, Decimal("42.50"), datetime.date(1999, 10, 20)),
        ("Structure and Interpretation of Computer Programs", 657, Decimal("55.00"), datetime.date(1996, 7, 25)),
        ("Database System Concepts", 1376, Decimal("189.99"), datetime.date(2019, 2, 19)),
    ]
    insert = "INSERT INTO demo_book (title, pages, price, published) VALUES ($1, $2, $3, $4)"
    for book in books:
        count = drv.execute_sync(insert, book)
        print(f"execute_sync -> {count} row inserted: {book[0]}")

    section("query_sync: a list of row tuples and the cursor description")
    rows, description = drv.query_sync(
        "SELECT id, title, pages, price, published FROM demo_book WHERE pages > $1 ORDER BY id", [300]
    )
    print("description (name, type oid, type modifier):")
    for column in description:
        print(f"  {column}")
    print("rows:")
    for row in rows:
        print(f"  {row}")

    section("fetch_dicts_sync: one dict per row, keys given by the caller")
    for d in drv.fetch_dicts_sync(
        "SELECT title, price FROM demo_book WHERE price < $1 ORDER BY price", [Decimal("100")], ["title", "price"]
    ):
        print(f"  {d}")

    section("fetch_models_sync: ready Django model instances")
    attnames = ["id", "title", "pages", "price", "published"]
    instances = drv.fetch_models_sync(
        "SELECT id, title, pages, price, published FROM demo_book ORDER BY published", [], attnames, Book, "default"
    )
    for book in instances:
        print(f"  {type(book).__name__} #{book.pk}: {book}  [_state.db={book._state.db!r}, adding={book._state.adding}]")

    section("A constraint violation and its server diagnostics")
    try:
        drv.execute_sync(insert, books[0])
    except ValueError as exc:
        print(f"{type(exc).__name__}: {exc}")
        print("pg_diag:")
        for key, value in exc.pg_diag.items():
            print(f"  {key:<22} {value}")
    else:
        print("unexpected: the duplicate insert succeeded")

    asyncio.run(awaitable_tour(drv))
    transaction_tour(drv, insert)
    copy_tour(drv)

    drv.batch_execute_sync("DROP TABLE demo_book; DROP TABLE demo_reading")
    drv.close_sync()
    print()
    print("dropped the tables, closed the driver")

    section("Benchmark, quick run (full run: bash tests/with_cluster.sh .venv/bin/python bench/bench_query.py)")
    done = subprocess.run(
        [sys.executable, "-P", str(ROOT / "bench" / "bench_query.py"), "--quick"],
        capture_output=True,
        text=True,
        timeout=300,
    )
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        print(f"the benchmark failed (exit status {done.returncode}):")
        print(done.stderr.strip() or done.stdout.strip())
    else:
        print(lines[-1])


async def awaitable_tour(drv: PgDriver) -> None:
    section("Awaitables: several queries gathered on one event loop")
    squares = await asyncio.gather(*(drv.query("SELECT $1::int * $1::int", [n]) for n in range(1, 6)))
    print("gather of 5 queries ->", [rows[0][0] for rows, _description in squares])
    titles = await drv.fetch_dicts("SELECT title FROM demo_book ORDER BY title LIMIT 2", [], ["title"])
    print(f"fetch_dicts -> {titles}")

    section("Cancelling an awaitable stops the statement on the server")
    slow = asyncio.ensure_future(drv.query("SELECT pg_sleep(30)", []))
    await asyncio.sleep(0.2)
    slow.cancel()
    try:
        await slow
    except asyncio.CancelledError:
        print("pg_sleep(30) cancelled after 0.2 s: CancelledError")
    running = "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = 'SELECT pg_sleep(30)'"
    for _ in range(50):
        rows, _description = await drv.query(running, [])
        if rows[0][0] == 0:
            break
        await asyncio.sleep(0.02)
    print(f"pg_sleep(30) still running on the server: {rows[0][0]}; the pool serves on")

    section("query_many: several statements on one connection, one awaitable")
    results, _description = await drv.query_many(
        [
            ("SELECT count(*) FROM demo_book", []),
            ("SELECT min(pages), max(pages) FROM demo_book", []),
            ("SELECT title FROM demo_book ORDER BY published DESC LIMIT 1", []),
        ]
    )
    (counts,), (pages,), (newest,) = results  # each item holds the rows of one query
    print(f"books: {counts[0][0]}, pages from {pages[0][0]} to {pages[0][1]}, newest: {newest[0][0]}")


def transaction_tour(drv: PgDriver, insert: str) -> None:
    section("A transaction: a savepoint rolled back, then a commit")
    txn = drv.begin()
    txn.execute_sync(insert, ("Designing Data-Intensive Applications", 616, Decimal("45.00"), datetime.date(2017, 3, 16)))
    txn.savepoint("before_duplicate")
    try:
        txn.execute_sync(insert, ("Database System Concepts", 1, Decimal("1.00"), datetime.date(2000, 1, 1)))
    except ValueError as exc:
        print(f"inside the savepoint: {exc.pg_diag['sqlstate']} {exc.pg_diag['message_primary']}")
        print(f"transaction_status() = {txn.transaction_status()} (3: in a failed block)")
    txn.savepoint_rollback("before_duplicate")
    print(f"after savepoint_rollback: transaction_status() = {txn.transaction_status()} (2: in a block)")
    txn.commit_sync()
    rows, _description = drv.query_sync("SELECT count(*) FROM demo_book", [])
    print(f"committed: demo_book holds {rows[0][0]} books, the one inserted before the savepoint among them")


def copy_tour(drv: PgDriver) -> None:
    section("COPY in: a few thousand rows encoded by encode_copy_chunk")
    drv.batch_execute_sync(
        "DROP TABLE IF EXISTS demo_reading;"
        "CREATE TABLE demo_reading (id int PRIMARY KEY, taken timestamptz, reading float8, note text)"
    )
    start = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
    readings = (
        (n, start + datetime.timedelta(minutes=n), n / 7, None if n % 5 else f"tab\there, line\nbreak #{n}")
        for n in range(5000)
    )
    copy = drv.copy_in_sync("COPY demo_reading (id, taken, reading, note) FROM STDIN")
    chunks = 0
    while chunk := encode_copy_chunk(readings, 64 * 1024):
        copy.write_sync(chunk)
        chunks += 1
    print(f"COPY FROM STDIN -> {copy.finish_sync()} rows, sent in {chunks} chunks")
    rows, _description = drv.query_sync("SELECT note FROM demo_reading WHERE id = 5", [])
    print(f"a note with a tab and a line break survives the trip: {rows[0][0]!r}")

    section("COPY out: the server's COPY text, chunk by chunk")
    with drv.copy_out_sync("COPY (SELECT id, reading FROM demo_reading ORDER BY id LIMIT 3) TO STDOUT (FORMAT csv)") as out:
        for chunk in out:
            print(f"  {bytes(chunk)!r}")
    total = 0
    with drv.copy_out_sync("COPY demo_reading TO STDOUT") as out:
        total = sum(len(chunk) for chunk in out)
    print(f"the whole table: {total} bytes of COPY text")


if __name__ == "__main__":
    main()
