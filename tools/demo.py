"""A first tour of django_zun's native PostgreSQL driver.

Run it against a throwaway server:

    bash tests/with_cluster.sh .venv/bin/python tools/demo.py

(scripts/run_demo.sh prepares the machine and does exactly that.) It connects
over TLS with full certificate verification, creates a table, inserts rows with
parameters, reads them back as tuples, as dictionaries and as Django model
instances, shows a constraint violation with its server diagnostics, and ends
with a quick run of the benchmark in bench/bench_query.py.
"""

import datetime
import os
import subprocess
import sys
from decimal import Decimal
from pathlib import Path

import django
from django.conf import settings

from django_zun._zun_driver import PgDriver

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

    drv.batch_execute_sync("DROP TABLE demo_book")
    drv.close_sync()
    print()
    print("dropped demo_book, closed the driver")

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


if __name__ == "__main__":
    main()
