"""A transaction's status, asked by the thread that drives a COPY open on it
while a statement waits behind that COPY holding the pin: the answer must
not wait for the statement, which waits for the COPY that only the asking
thread would drive on. (Its release in the same case: test_copy.py.)"""

from __future__ import annotations

import time

import pytest

from django_zun import _zun_driver as zd
from test_copy import (  # noqa: F401 - fixtures
    admin,
    assert_usable,
    drv,
    open_copy_in_sync,
    open_copy_out,
    resolve,
    returns_within,
    table,
)

OPENERS = {"copy_in": open_copy_in_sync, "copy_out": open_copy_out}


def queue_a_statement_behind(txn):
    # The statement's task takes the pin at once; its answer then waits
    # behind the COPY on the connection.
    queued = txn.execute("SELECT 1", [])
    time.sleep(0.2)
    return queued


def end_the_copy(copy):
    if isinstance(copy, zd.PgCopyOut):
        assert sum(1 for _ in copy) > 0
    else:
        copy.finish_sync()


@pytest.mark.parametrize("opener", sorted(OPENERS))
@pytest.mark.parametrize(("kind", "status"), [("begin", 2), ("pin", 0)])
def test_status_is_answered_while_a_statement_waits_behind_the_copy(drv, table, kind, status, opener):
    txn = getattr(drv, kind)()
    copy = OPENERS[opener](txn, table)
    queued = queue_a_statement_behind(txn)
    assert returns_within(10, txn.transaction_status) == status
    # The thread goes on with its COPY; the statement then gets its answer.
    end_the_copy(copy)
    assert returns_within(10, lambda: resolve(queued)) == 1
    assert txn.transaction_status() == status
    txn.rollback_sync()
    assert_usable(drv)
