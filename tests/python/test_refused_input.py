"""Wrong calls refused whatever the server would answer: attribute names
checked against a result's columns with or without rows, against the real
server."""

from __future__ import annotations

import asyncio

import pytest

import django
from django.conf import settings

if not settings.configured:
    settings.configure(INSTALLED_APPS=["django.contrib.contenttypes"])
django.setup()

from django.db import models  # noqa: E402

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
