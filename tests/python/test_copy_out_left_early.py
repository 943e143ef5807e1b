"""A COPY TO STDOUT left early (closed, or its object dropped) on a checkout
of its own is stopped on the server: its connection serves the next call
once the server has stopped, whatever the COPY's size, not once the server
has produced every row nobody will read. Directly and through PgBouncer in
transaction mode, where the cancel goes through the pooler.

The bound on the next call is far above what a stopped COPY takes, and far
below what the rest of this COPY takes the server: it tells a stopped COPY
from one run to its end, not how fast the stop is.
"""

from __future__ import annotations

import time
import uuid

import pytest

from test_driver import connect
from test_pgbouncer import bouncer  # noqa: F401  (the fixture)
from test_pooler_hand_on import bounded

# Far below what reading the rest of the COPY takes, far above a stall of a
# loaded machine.
NEXT_CALL_LIMIT_SECONDS = 5.0
CHUNKS_READ = 200


def close(out):
    out.close()


def drop(out):
    del out


ENDS = {"close": close, "drop": drop}


@pytest.fixture(params=["direct", "pooler"])
def route(request, cluster):
    """The port the COPY's driver connects to."""
    if request.param == "direct":
        return cluster.port
    return request.getfixturevalue("bouncer")


@pytest.mark.parametrize("end", ENDS)
def test_a_copy_out_left_early_is_stopped_on_the_server(cluster, route, end):
    marker = f"left_early_{uuid.uuid4().hex[:10]}"
    sql = f"COPY (SELECT generate_series(1, 300000000) AS {marker}) TO STDOUT"
    driver = connect(cluster, port=route, pool_size=1, prepared_statements=False)
    watcher = connect(cluster, pool_size=1)
    try:
        out = driver.copy_out_sync(sql)
        for n in range(1, CHUNKS_READ + 1):
            # A chunk holds one row, the server sends them in order.
            assert next(out) == b"%d\n" % n
        started = time.monotonic()
        ENDS[end](out)
        del out
        assert bounded(lambda: [tuple(row) for row in driver.query_sync("SELECT 7", [])[0]]) == [(7,)]
        waited = time.monotonic() - started
        running = watcher.query_sync(
            "SELECT count(*) FROM pg_stat_activity WHERE query LIKE $1 AND pid <> pg_backend_pid()"
            " AND state <> 'idle'",
            [f"%{marker}%"],
        )[0]
        assert [tuple(row) for row in running] == [(0,)]
        assert waited < NEXT_CALL_LIMIT_SECONDS, f"the next call waited {waited:.1f} s for the rest of the COPY"
    finally:
        watcher.close_sync()
        driver.close_sync()


def test_a_transaction_copy_out_closed_early_is_read_to_its_end(cluster):
    # Stopping it would fail the transaction block: the rest is read and
    # dropped, and the transaction goes on.
    driver = connect(cluster, pool_size=1)
    try:
        txn = driver.begin()
        txn.execute_sync("CREATE TEMP TABLE kept (id int)", [])
        out = txn.copy_out_sync("COPY (SELECT generate_series(1, 200000)) TO STDOUT")
        assert next(out) == b"1\n"
        out.close()
        assert txn.execute_sync("INSERT INTO kept VALUES (1)", []) == 1
        txn.commit_sync()
    finally:
        driver.close_sync()
