"""A driver in use stays alive: a driver made for one call and never kept
(a temporary, or a factory's result) serves its awaitables, gathered or
alone, its transactions and its COPYs to their end, as a bound method keeps
its object; once nothing uses it, its drop closes the pool, so that the
process keeps no connection of it, and stops its background credential
refresher as close_sync does."""

from __future__ import annotations

import asyncio
import gc
import threading

import pytest

from django_zun import _zun_driver as zd

from test_awaitable import driver, table  # noqa: F401 - fixtures: a kept driver, a table of (id, note)
from test_close_leaves_nothing import Peer, driver_sockets
from test_hostile_peers import _eventually, _server_context, expired_pki  # noqa: F401

APP = "zun-lifetime"


def temporary(cluster, **overrides):
    """A driver nobody keeps. It reaches the server under the alternative
    address, so that its sockets can be told from every other driver's."""
    arguments = dict(host=cluster.host_alt, port=cluster.port, dbname=cluster.dbname, user=cluster.user_trust,
                     password="", pool_size=2, pool_min_size=0, sslmode="disable", application_name=APP)
    arguments.update(overrides)
    return zd.PgDriver.connect(**arguments)


def sockets_left(cluster) -> int:
    return driver_sockets(cluster.port, cluster.host_alt)


def nothing_left(cluster) -> bool:
    """Whether every temporary driver is gone with its connections."""
    gc.collect()
    return _eventually(lambda: sockets_left(cluster) == 0)


def rows_of(driver, table):
    return driver.query_sync(f"SELECT id, note FROM {table} ORDER BY id", [])[0]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "call, expected",
    [
        pytest.param(lambda d: d.query("SELECT $1::int", [7]), ([(7,)], [("int4", 23, -1)]), id="query"),
        pytest.param(lambda d: d.execute("SELECT generate_series(1, 3)", []), 3, id="execute"),
        pytest.param(lambda d: d.fetch_dicts("SELECT 1 AS a", [], ["a"]), [{"a": 1}], id="fetch_dicts"),
        pytest.param(lambda d: d.query_many([("SELECT 1", []), ("SELECT 2", [])]),
                     ([([[1]],), ([[2]],)], [("result", 0, -1)]),
                     id="query_many"),
        pytest.param(lambda d: d.server_version(), None, id="server_version"),
    ],
)
async def test_an_awaitable_of_a_temporary_driver_resolves(cluster, call, expected):
    got = await call(temporary(cluster))
    if expected is None:
        assert got >= 100000
    else:
        assert got == expected
    assert nothing_left(cluster)


@pytest.mark.asyncio
async def test_gathered_awaitables_of_drivers_nobody_keeps(cluster):
    shared = temporary(cluster)
    pending = [shared.query("SELECT $1::int", [n]) for n in range(4)]
    del shared
    pending += [temporary(cluster).query("SELECT $1::int", [n]) for n in range(4, 8)]
    pending.append(temporary(cluster).server_version())
    gc.collect()
    results = await asyncio.gather(*pending)
    assert [rows for rows, _ in results[:8]] == [[(n,)] for n in range(8)]
    assert results[8] >= 100000
    del pending, results
    assert nothing_left(cluster)


@pytest.mark.asyncio
@pytest.mark.parametrize("opening", ["begin", "pin"])
async def test_a_transaction_of_a_driver_nobody_keeps(cluster, driver, table, opening):
    txn = getattr(temporary(cluster), opening)()
    gc.collect()
    await txn.execute(f"INSERT INTO {table} VALUES (1, 'awaited')", [])
    txn.execute_sync(f"INSERT INTO {table} VALUES (2, 'blocking')", [])
    copy = await txn.copy_in(f"COPY {table} FROM STDIN")
    await copy.write(b"3\tcopied\n")
    assert await copy.finish() == 1
    del copy
    await txn.commit()
    assert rows_of(driver, table) == [(1, "awaited"), (2, "blocking"), (3, "copied")]
    del txn
    assert nothing_left(cluster)


@pytest.mark.asyncio
async def test_copies_of_drivers_nobody_keeps(cluster, driver, table):
    copy = await temporary(cluster).copy_in(f"COPY {table} FROM STDIN")
    gc.collect()
    await copy.write(b"1\tawaited\n")
    assert await copy.finish() == 1
    copy = temporary(cluster).copy_in_sync(f"COPY {table} FROM STDIN")
    gc.collect()
    copy.write_sync(b"2\tblocking\n")
    assert copy.finish_sync() == 1
    out = temporary(cluster).copy_out_sync(f"COPY (SELECT id FROM {table} ORDER BY id) TO STDOUT")
    gc.collect()
    assert b"".join(out) == b"1\n2\n"
    del copy, out
    assert rows_of(driver, table) == [(1, "awaited"), (2, "blocking")]
    assert nothing_left(cluster)


@pytest.mark.asyncio
async def test_the_drop_stops_the_background_refresher(expired_pki):  # noqa: F811 - the imported fixture
    calls = []

    def provider(_coordinates):
        calls.append(threading.current_thread())
        return "p"

    peer = Peer("tls", _server_context(expired_pki))
    with peer.server:
        # No stated expiry and a tiny ttl: the refresher fetches at every
        # wake-up, about once a second.
        drv = zd.PgDriver.connect(**peer.arguments(credential_provider=provider, credential_ttl=0.001))
        awaited = drv.query("SELECT 1", [])
        loop = asyncio.get_running_loop()
        assert await loop.run_in_executor(None, lambda: _eventually(peer.statement_waiting))
        # Cancelled, the awaitable lets the driver go; its statement, which
        # the peer never answers, keeps the pool for close_sync's bound.
        awaited.cancel()
        del awaited, drv
        gc.collect()
        dropped = len(calls)
        assert await loop.run_in_executor(None, lambda: _eventually(lambda: peer.sockets() == 0))
        assert len(calls) == dropped, f"{len(calls) - dropped} provider calls after the drop"
