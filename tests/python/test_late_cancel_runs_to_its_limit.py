"""A cancel request sent after close_sync has returned (an awaitable still
pending then and cancelled later) runs to its own limit: a second
close_sync neither waits for it nor stops it, since it is what stops, on
the server, the statement close_sync left running."""

from __future__ import annotations

import asyncio
import time

import pytest

from django_zun import _zun_driver as zd

from test_close_leaves_nothing import Peer
from test_hostile_peers import _eventually, _server_context, expired_pki  # noqa: F401 - a fixture

# The cancel request's limit (connect_timeout), longer than close_sync's
# five-second wait.
LIMIT = 8.0


@pytest.mark.asyncio
async def test_a_cancel_request_sent_after_close_sync_runs_to_its_own_limit(expired_pki):  # noqa: F811
    # Over TLS the peer never answers a cancel request's request for TLS.
    peer = Peer("tls", _server_context(expired_pki))
    with peer.server:
        driver = zd.PgDriver.connect(**peer.arguments(connect_timeout=LIMIT))
        loop = asyncio.get_running_loop()
        awaited = driver.query("SELECT 1", [])
        assert await loop.run_in_executor(None, lambda: _eventually(peer.statement_waiting))
        await loop.run_in_executor(None, driver.close_sync)
        cancelled_at = time.monotonic()
        awaited.cancel()
        assert await loop.run_in_executor(None, lambda: _eventually(lambda: peer.cancel_requests() == 1))
        await loop.run_in_executor(None, driver.close_sync)
        # The statement's connection, given up by the cancel, is gone; the
        # cancel request's is still there.
        assert peer.sockets() == 1
        assert await loop.run_in_executor(None, lambda: _eventually(lambda: peer.sockets() == 0, LIMIT + 5))
        assert time.monotonic() - cancelled_at >= LIMIT
        del awaited, driver
