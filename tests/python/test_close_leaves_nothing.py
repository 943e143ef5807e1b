"""Nothing of a driver outlives its close: against a scripted peer that
never answers a statement (plain TCP or TLS), an awaitable cancelled or a
blocking call interrupted while the statement waits sends its cancel request
once, and once close_sync returns (or within close_sync's bound after the
driver's drop) no socket of the driver is left: neither the statement's
connection nor a cancel request's connection the peer holds open. A cancel
request's connection is bounded by connect_timeout even while the driver
stays open."""

from __future__ import annotations

import asyncio
import gc
import os
import signal
import socket
import struct
import threading

import pytest

from django_zun import _zun_driver as zd

import fake_pg_server as fake
from fake_pg_server import FakePgServer, Pause, ReadRequest, ReadSome, Silence, StartTls, WaitFor
from test_hostile_peers import LET_GO_BOUND, _eventually, _server_context, bounded, expired_pki  # noqa: F401

CANCEL_REQUEST_CODE = 80877102
# Far longer than any bound of the driver: only the server's own stop ends it.
HELD = 120.0


def driver_sockets(port: int, host: str = "127.0.0.1") -> int:
    """Sockets of this process connected to `host` (an IPv4 address) and
    `port`: the driver's side of every connection to the server there (a
    scripted peer's own sockets have them as their local end)."""
    remote = "%s:%04X" % (socket.inet_aton(host)[::-1].hex().upper(), port)
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    count = 0
    with open("/proc/self/net/tcp") as lines:
        rows = lines.read().splitlines()[1:]
    for row in rows:
        fields = row.split()
        if fields[2] == remote and fields[9] in inodes:
            count += 1
    return count


class Peer:
    """A scripted server whose first connection takes one statement and never
    answers it (or plays `after_startup`), and whose later connections are
    cancel requests: plain ones are read and closed, as a server does; over
    TLS the request for TLS is never answered, so the driver's side must end
    them itself."""

    def __init__(self, transport: str, tls_context=None, after_startup=None):
        self.tls = transport == "tls"
        after_startup = after_startup or [ReadRequest(), Silence()]
        if self.tls:
            statement = [b"S", StartTls(tls_context), ReadSome(), fake.startup_ok(), *after_startup]
            cancel = [Pause(HELD)]
        else:
            statement = [fake.startup_ok(), *after_startup]
            cancel = []
        self.server = FakePgServer([statement] + [cancel] * 20)

    def arguments(self, **overrides):
        overrides.setdefault("sslmode", "require" if self.tls else "disable")
        overrides.setdefault("connect_timeout", None)
        return self.server.driver_arguments(pool_wait_timeout=None, **overrides)

    def statement_waiting(self) -> bool:
        return bool(self.server.connections) and bool(self.server.connections[0].requests)

    def cancel_requests(self) -> int:
        later = self.server.connections[1:]
        if self.tls:
            return len(later)
        return sum(seen.first_packet_code == CANCEL_REQUEST_CODE for seen in later)

    def sockets(self) -> int:
        return driver_sockets(self.server.port)

    def statement_arriving(self) -> bool:
        """The first connection's start-up is read and the driver's bytes
        wait unread behind it: the statement's. Before the peer's thread
        reads the start-up, the bytes waiting are the start-up's own."""
        connections = self.server.connections
        return bool(connections) and connections[0].first_packet_code is not None and self.unread() > 0

    def unread(self) -> int:
        """Bytes the driver sent that wait, unread, in the peer's sockets."""
        local = "%s:%04X" % (socket.inet_aton("127.0.0.1")[::-1].hex().upper(), self.server.port)
        with open("/proc/self/net/tcp") as lines:
            rows = [row.split() for row in lines.read().splitlines()[1:]]
        # Established connections only: a listening socket counts its backlog there.
        return sum(int(row[4].split(":")[1], 16) for row in rows if row[1] == local and row[3] == "01")


@pytest.fixture(params=["plain", "tls"])
def peer(request, expired_pki):  # noqa: F811 - the imported fixture
    # Without verification any certificate will do, an expired one too.
    made = Peer(request.param, _server_context(expired_pki) if request.param == "tls" else None)
    try:
        yield made
    finally:
        made.server.close()


def end_driver(held: list, ending: str, peer: Peer) -> None:
    """close_sync, after which nothing may be left at once; or the drop, after
    which nothing may be left within close_sync's bound. `held` holds the
    only reference to the driver."""
    driver = held.pop()
    if ending == "close_sync":
        _, error = bounded(driver.close_sync)
        assert error is None, repr(error)
        assert peer.sockets() == 0, f"{peer.sockets()} sockets of the driver left after close_sync"
    else:
        del driver
        gc.collect()
        assert _eventually(lambda: peer.sockets() == 0), f"{peer.sockets()} sockets left after the drop"


@pytest.mark.asyncio
@pytest.mark.parametrize("ending", ["close_sync", "drop"])
async def test_a_cancelled_awaitable_leaves_nothing(peer, ending):
    driver = zd.PgDriver.connect(**peer.arguments())
    awaited = driver.query("SELECT 1", [])
    loop = asyncio.get_running_loop()
    assert await loop.run_in_executor(None, lambda: _eventually(peer.statement_waiting))
    assert awaited.cancel()
    with pytest.raises(asyncio.CancelledError):
        await awaited
    held = [driver]
    del awaited, driver
    await loop.run_in_executor(None, end_driver, held, ending, peer)
    # The peer records a request once it has read it, which may come after
    # the driver's side of it is gone.
    assert _eventually(lambda: peer.cancel_requests() == 1), peer.cancel_requests()


WITHOUT_CANCEL_REQUEST = {
    "batch": lambda driver: driver.query_many([("SELECT 1", []), ("SELECT 2", [])]),
    "server_version": lambda driver: driver.server_version(),
    "copy_in": lambda driver: driver.copy_in("COPY t FROM STDIN"),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("cancelled", ["at once", "while awaited"])
@pytest.mark.parametrize("call", WITHOUT_CANCEL_REQUEST.values(), ids=WITHOUT_CANCEL_REQUEST.keys())
async def test_a_cancelled_call_without_cancel_request_leaves_nothing(call, cancelled):
    # These send no cancel request, but nobody waits for them any more.
    peer = Peer("plain")
    with peer.server:
        driver = zd.PgDriver.connect(**peer.arguments())
        awaited = call(driver)
        loop = asyncio.get_running_loop()
        awaiting = None
        if cancelled == "while awaited":

            async def wait():
                return await awaited

            awaiting = asyncio.ensure_future(wait())
        assert await loop.run_in_executor(None, lambda: _eventually(peer.statement_waiting))
        if awaiting is None:
            assert awaited.cancel()
        else:
            # As wait_for or a task group cancels it.
            assert awaiting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await awaiting
            assert awaited.cancelled()
        held = [driver]
        del awaited, awaiting, driver
        await loop.run_in_executor(None, end_driver, held, "close_sync", peer)
        assert peer.cancel_requests() == 0


def copy_in_start() -> list:
    """The server's side of a COPY FROM STDIN's start, one exchange of the
    unnamed statement: parsed, bound and executed into COPY mode, text
    format, one column."""
    started = fake.message(b"1") + fake.message(b"2") + fake.message(b"G", struct.pack("!bhh", 0, 1, 0))
    return [ReadRequest(), started]


@pytest.mark.asyncio
@pytest.mark.parametrize("what", ["transaction", "copy"])
async def test_a_dropped_transaction_or_copy_leaves_nothing(what):
    # Dropped while the peer never answers a statement of the pin, or no
    # longer reads what a write of the COPY sends, neither is waited for
    # past close_sync's bound.
    peer = Peer("plain", after_startup=None if what == "transaction" else [*copy_in_start(), Pause(HELD)])
    with peer.server:
        driver = zd.PgDriver.connect(**peer.arguments())
        if what == "transaction":
            txn = driver.pin()
            awaited = txn.execute("SELECT 1", [])
            assert await asyncio.get_running_loop().run_in_executor(None, lambda: _eventually(peer.statement_waiting))
            del awaited, txn
        else:
            copy = driver.copy_in_sync("COPY t FROM STDIN")
            # Far more than the socket buffers hold: the write waits.
            awaited = copy.write(b"1\n" * (16 * 1024 * 1024))
            del awaited, copy
        gc.collect()
        held = [driver]
        del driver
        await asyncio.get_running_loop().run_in_executor(None, end_driver, held, "close_sync", peer)


class Interrupted(Exception):
    """What the alarm's handler raises, as Ctrl-C's handler raises
    KeyboardInterrupt."""


def interrupted_call(driver, peer: Peer) -> None:
    statement_seen = threading.Event()

    def watch():
        if _eventually(peer.statement_waiting):
            statement_seen.set()
            os.kill(os.getpid(), signal.SIGALRM)

    def on_alarm(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGALRM, on_alarm)
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        with pytest.raises(Interrupted):
            driver.query_sync("SELECT 1", [])
    finally:
        watcher.join(LET_GO_BOUND)
        signal.signal(signal.SIGALRM, previous)
    assert statement_seen.is_set()


@pytest.mark.parametrize("ending", ["close_sync", "drop"])
def test_an_interrupted_blocking_call_leaves_nothing(peer, ending):
    driver = zd.PgDriver.connect(**peer.arguments())
    interrupted_call(driver, peer)
    held = [driver]
    del driver
    end_driver(held, ending, peer)
    # The peer records a request once it has read it, which may come after
    # the driver's side of it is gone.
    assert _eventually(lambda: peer.cancel_requests() == 1), peer.cancel_requests()


@pytest.mark.asyncio
async def test_a_cancel_request_waits_until_its_statement_is_written():
    # A backend still waiting for the statement's bytes drops a cancel
    # request: it goes once the statement is on the socket.
    reading = threading.Event()
    peer = Peer("plain", after_startup=[WaitFor(reading), ReadRequest(), Silence()])
    with peer.server:
        driver = zd.PgDriver.connect(**peer.arguments())
        loop = asyncio.get_running_loop()
        # Far more than the socket buffers hold while the peer reads nothing.
        awaited = driver.query("SELECT '" + "x" * (32 << 20) + "'", [])
        assert await loop.run_in_executor(None, lambda: _eventually(peer.statement_arriving))
        assert awaited.cancel()
        await asyncio.sleep(0.5)
        assert peer.cancel_requests() == 0
        reading.set()
        assert await loop.run_in_executor(None, lambda: _eventually(peer.statement_waiting))
        assert await loop.run_in_executor(None, lambda: _eventually(lambda: peer.cancel_requests() == 1))
        held = [driver]
        del awaited, driver
        await loop.run_in_executor(None, end_driver, held, "close_sync", peer)
        assert peer.cancel_requests() == 1


@pytest.mark.asyncio
async def test_connect_timeout_bounds_a_cancel_request_the_server_never_finishes(expired_pki):  # noqa: F811
    peer = Peer("tls", _server_context(expired_pki))
    with peer.server:
        driver = zd.PgDriver.connect(**peer.arguments(connect_timeout=2))
        loop = asyncio.get_running_loop()
        try:
            awaited = driver.query("SELECT 1", [])
            assert await loop.run_in_executor(None, lambda: _eventually(peer.statement_waiting))
            awaited.cancel()
            assert await loop.run_in_executor(None, lambda: _eventually(lambda: peer.cancel_requests() == 1))
            # The statement's connection stays (nobody closed the driver);
            # the cancel request's goes.
            assert await loop.run_in_executor(None, lambda: _eventually(lambda: peer.sockets() == 1))
            assert not peer.server.connections[0].closed_by_client
            assert peer.cancel_requests() == 1
        finally:
            await loop.run_in_executor(None, driver.close_sync)
