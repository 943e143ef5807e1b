"""Wrong calls refused whatever the server would answer (attribute names
checked against a result's columns with or without rows), and the texts and
ends of COPYs that a transaction's command ended, against the real server."""

from __future__ import annotations

import asyncio

import pytest

import django
from django.conf import settings

if not settings.configured:
    settings.configure(INSTALLED_APPS=["django.contrib.contenttypes"])
django.setup()

from django.db import models  # noqa: E402

from test_copy import (  # noqa: E402, F401: drv, admin and table are fixtures
    admin,
    assert_copy_ended,
    assert_usable,
    drv,
    open_copy_in_awaited,
    open_copy_in_sync,
    returns_within,
    rows,
    table,
)
from test_driver import connect  # noqa: E402


class Pair(models.Model):
    a = models.IntegerField()
    b = models.IntegerField()

    class Meta:
        app_label = "zun_refused_input_tests"


@pytest.fixture(scope="module", params=[True, False], ids=["prepared", "one-shot"])
def driver(cluster, request):
    drv = connect(cluster, pool_size=2, prepared_statements=request.param)
    yield drv
    drv.close_sync()


def awaited(start):
    """What the awaitable made by `start()` inside a running loop resolves to."""

    async def main():
        return await start()

    return asyncio.run(main())


# ---- fetch_dicts and fetch_models: names against columns, rows or not -------------

FETCHES = {
    "fetch_dicts_sync": lambda drv, sql, names: drv.fetch_dicts_sync(sql, [], names),
    "fetch_models_sync": lambda drv, sql, names: drv.fetch_models_sync(sql, [], names, Pair, "default"),
    "fetch_dicts": lambda drv, sql, names: awaited(lambda: drv.fetch_dicts(sql, [], names)),
    "fetch_models": lambda drv, sql, names: awaited(lambda: drv.fetch_models(sql, [], names, Pair, "default")),
}


@pytest.mark.parametrize("fetch", sorted(FETCHES))
@pytest.mark.parametrize(
    ("sql", "columns"),
    [
        ("SELECT 1 AS a, 2 AS b", 2),
        ("SELECT 1 AS a, 2 AS b WHERE false", 2),
        ("SELECT FROM generate_series(1, 3)", 0),
    ],
    ids=["rows", "no-rows", "no-columns"],
)
def test_more_names_than_columns_are_refused_with_or_without_rows(driver, fetch, sql, columns):
    with pytest.raises(ValueError) as raised:
        FETCHES[fetch](driver, sql, ["a", "b", "c"])
    assert str(raised.value) == f"3 attribute names given for a result of {columns} columns"
    # As many names as columns, or fewer, are fine on the same statement.
    assert FETCHES[fetch](driver, sql, ["a", "b"][:columns]) is not None


# ---- a transaction's command that meets an open COPY ---------------------------------

ABORTED_AT_RELEASE = (
    "COPY aborted: a COPY was still open on the pin at the savepoint release and was aborted; no transaction "
    "block was open, so the pin's earlier statements stay committed"
)


@pytest.mark.parametrize("opener", [open_copy_in_sync, open_copy_in_awaited])
def test_a_savepoint_release_on_a_pin_without_a_block_says_the_copy_was_aborted(drv, table, opener):
    # No block is open, so the abort failed nothing: the text must not say
    # that a block is left failed.
    pin = drv.pin()
    pin.execute_sync(f"INSERT INTO {table} VALUES (1, 'before')", [])
    copy = opener(pin, table)
    with pytest.raises(RuntimeError) as raised:
        returns_within(10, lambda: pin.savepoint_release("inner"))
    assert str(raised.value) == ABORTED_AT_RELEASE
    assert pin.transaction_status() == 0
    assert_copy_ended(copy, "a savepoint of its transaction was released")
    assert_usable(pin)
    pin.release_sync()
    assert rows(drv, table) == [(1, "before")]
    assert_usable(drv)


ENDS = {
    "savepoint_rollback": lambda txn: txn.savepoint_rollback("inner"),
    "savepoint_release": lambda txn: txn.savepoint_release("inner"),
    "commit_sync": lambda txn: txn.commit_sync(),
}


@pytest.mark.parametrize("end", sorted(ENDS))
def test_a_copy_out_whose_rows_were_all_read_just_ends(drv, table, end):
    # Every row was pulled, only the COPY's end is unread: nothing of it is
    # lost, so its stream ends as usual and a commit commits.
    txn = drv.begin()
    txn.execute_sync(f"INSERT INTO {table} VALUES (1, 'kept')", [])
    txn.savepoint("inner")
    out = txn.copy_out_sync("COPY (SELECT g FROM generate_series(1, 3) AS g) TO STDOUT")
    assert [next(out) for _ in range(3)] == [b"1\n", b"2\n", b"3\n"]
    assert returns_within(10, lambda: ENDS[end](txn)) is None
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(out)
    if end != "commit_sync":
        assert txn.transaction_status() == 2
        assert_usable(txn)
        txn.commit_sync()
    assert rows(drv, table) == [(1, "kept")]
    assert_usable(drv)
