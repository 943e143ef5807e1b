"""Hostile and broken peers: a scripted fake server (fake_pg_server) sends
truncated, oversized, unknown or malformed messages, floods of notices, or
goes silent, or puts malformed values into well-formed rows, and a fake TLS
server serves an expired certificate or drops the handshake. Every call must end with a clear ConnectionError or
RuntimeError, within connect_timeout where the peer is silent (at close_sync
or the driver's drop without one), without the
process holding what the peer merely claims, and a connection whose stream
broke the protocol is never handed out again."""

from __future__ import annotations

import asyncio
import ctypes
import gc
import os
import re
import ssl
import struct
import subprocess
import threading
import time

import pytest

from django_zun import _zun_driver as zd

import fake_pg_server as fake
from fake_pg_server import FakePgServer, ReadMessage, ReadRequest, ReadSome, Repeat, Silence, StartTls

# No call may outlive this, whatever the peer does; each is also bounded by
# its own connect_timeout / pool_wait_timeout, far below it.
CALL_BOUND = 30.0
MIB = 1024 * 1024
GIB = 1024 * MIB


def _asan_held_bytes() -> int:
    """What AddressSanitizer, when the process runs under it, keeps of the
    memory freed meanwhile: its quarantine (quarantine_size_mb, 256 MiB
    unless set) and the shadow bytes that mark it freed, one per eight.
    A flood whose every buffer is freed at once still fills that much."""
    try:
        ctypes.CDLL(None).__asan_init  # noqa: B018 - present only under ASan
    except AttributeError:
        return 0
    setting = re.search(r"(?:^|:)quarantine_size_mb=(\d+)", os.environ.get("ASAN_OPTIONS", ""))
    quarantine = (int(setting.group(1)) if setting else 256) * MIB
    return quarantine + quarantine // 8


# Growth of the resident set allowed while a peer claims or streams far more.
RSS_BOUND = 64 * MIB + _asan_held_bytes()

CREATING = "pool error: Error occurred while creating a new object: "


# ---- helpers ------------------------------------------------------------------


def bounded(call, bound=CALL_BOUND):
    """Runs `call` on a thread and returns (result, exception); fails the
    test instead of hanging when it does not end within `bound` seconds."""
    outcome = {}

    def run():
        try:
            outcome["result"] = call()
        except BaseException as failure:  # noqa: BLE001 - handed to the test
            outcome["error"] = failure

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(bound)
    assert not thread.is_alive(), "the driver call did not end"
    return outcome.get("result"), outcome.get("error")


def failing_call(server, method="batch_execute_sync", args=("SELECT 1",), **overrides):
    """The error a call through a fresh driver on `server` ends with."""
    driver = zd.PgDriver.connect(**server.driver_arguments(**overrides))
    try:
        result, error = bounded(lambda: getattr(driver, method)(*args))
        assert error is not None, f"the call succeeded: {result!r}"
        return error
    finally:
        driver.close_sync()


def _resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _peak_resident_bytes() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM in /proc/self/status")


def _reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        return True
    except OSError:
        return False


def rss_growth(call):
    """Runs `call` (bounded) and returns (outcome, how far the resident set
    rose above its level before the call at its highest)."""
    before = _resident_bytes()
    exact_peak = _reset_peak()
    highest = before
    done = threading.Event()

    def sample():
        nonlocal highest
        while not done.wait(0.002):
            highest = max(highest, _resident_bytes())

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    try:
        outcome = bounded(call)
    finally:
        done.set()
        sampler.join(5)
    highest = max(highest, _resident_bytes())
    if exact_peak:
        highest = max(highest, _peak_resident_bytes())
    return outcome, highest - before


# ---- start-up ------------------------------------------------------------------

KEY_DATA = fake.backend_key_data()


@pytest.mark.parametrize(
    "script, fragment",
    [
        pytest.param([], "connection closed", id="closed-before-any-answer"),
        pytest.param([fake.auth_ok() + KEY_DATA[:7]], "bytes remaining on stream",
                     id="closed-inside-a-message"),
        pytest.param([fake.auth_ok() + KEY_DATA], "connection closed", id="closed-before-ready"),
        pytest.param([fake.header(b"R", 2 * GIB - 1)],
                     "invalid message length: 2147483647 bytes claimed by a 'R' message",
                     id="header-claiming-2GiB"),
        pytest.param([fake.message(b"?")], "unknown message tag", id="unknown-tag"),
        pytest.param([fake.auth_ok() + b"HTTP/1.1 400 Bad Request\r\n\r\n"], "invalid message length",
                     id="garbage-after-authentication"),
        pytest.param([fake.auth_ok() + b"\x00" * 64], "invalid message length", id="zeros-after-authentication"),
        pytest.param([fake.error_response("28P0", "bad")], "SQLSTATE", id="sqlstate-of-four"),
        pytest.param([fake.error_response("28p01", "bad")], "SQLSTATE", id="sqlstate-lowercase"),
    ],
)
def test_broken_start_up(script, fragment):
    with FakePgServer([script]) as server:
        error = failing_call(server)
    assert isinstance(error, ConnectionError), repr(error)
    message = str(error)
    assert message.startswith(CREATING), message
    assert fragment in message, message


def test_sasl_continue_claiming_400_mib_fails_fast_and_small():
    # The claim is refused on its header: the rest is sent regardless and
    # must not be read into memory.
    script = [
        fake.auth_sasl("SCRAM-SHA-256"),
        ReadMessage(),
        fake.header(b"R", 400 * MIB) + (11).to_bytes(4, "big"),
        Repeat(b"x" * MIB, 400),
    ]
    with FakePgServer([script]) as server:
        (error, failure), growth = rss_growth(lambda: failing_call(server))
    assert failure is None, repr(failure)
    assert isinstance(error, ConnectionError), repr(error)
    assert "invalid message length: 419430400 bytes claimed by a 'R' message" in str(error), str(error)
    assert growth < RSS_BOUND, f"resident set grew by {growth / MIB:.0f} MiB"


# ---- answers after ReadyForQuery ----------------------------------------------

ROW = fake.data_row(b"hello")
ROWS_HEAD = fake.row_description("a")


@pytest.mark.parametrize(
    "answer, exc_class, fragment",
    [
        pytest.param(b"", ConnectionError, "connection closed", id="closed-before-any-answer"),
        pytest.param(ROWS_HEAD + ROW, ConnectionError, "connection closed", id="closed-between-rows"),
        pytest.param(fake.message(b"?", b"xyz"), ConnectionError, "unknown message tag `?`", id="unknown-tag"),
        pytest.param(fake.error_response("4260", "short") + fake.ready(), ConnectionError, "SQLSTATE",
                     id="sqlstate-of-four"),
        pytest.param(fake.error_response("42P0!", "odd") + fake.ready(), ConnectionError, "SQLSTATE",
                     id="sqlstate-with-punctuation"),
        pytest.param(fake.error_response("42P01x", "long") + fake.ready(), ConnectionError, "SQLSTATE",
                     id="sqlstate-of-six"),
    ],
)
def test_broken_answer(answer, exc_class, fragment):
    # A batch goes as one simple Query, so the script answers it directly.
    with FakePgServer([[fake.startup_ok(), ReadRequest(), answer]]) as server:
        error = failing_call(server)
    assert isinstance(error, exc_class), repr(error)
    assert fragment in str(error), str(error)
    assert not hasattr(error, "pg_diag")


READER_FAILED = "connection closed -> error communicating with the server -> "


# A stream the reader refuses, or one cut short, ends the connection; the
# request waiting on it learns why, not only that it closed.
@pytest.mark.parametrize(
    "answer, cause",
    [
        pytest.param(ROWS_HEAD + ROW[:9], "bytes remaining on stream", id="closed-inside-a-data-row"),
        pytest.param(ROWS_HEAD + ROW + fake.header(b"D", 2), "invalid message length: header length < 4",
                     id="length-below-its-header"),
        pytest.param(ROWS_HEAD + fake.header(b"D", 2 * GIB - 1),
                     "invalid message length: 2147483647 bytes claimed by a 'D' message", id="data-row-claiming-2GiB"),
    ],
)
@pytest.mark.parametrize(
    "method, args",
    [("batch_execute_sync", ("SELECT 1",)), ("query_sync", ("SELECT 1", []))],
    ids=["simple-query", "extended-query"],
)
def test_reader_failure_mid_answer_reaches_the_caller(answer, cause, method, args):
    with FakePgServer([[fake.startup_ok(), ReadRequest(), answer]]) as server:
        error = failing_call(server, method, args, prepared_statements=False)
    assert isinstance(error, ConnectionError), repr(error)
    assert str(error) == READER_FAILED + cause


@pytest.mark.parametrize(
    "answer",
    [
        pytest.param(fake.error_response("4260", "short") + fake.ready(), id="malformed-sqlstate"),
        pytest.param(fake.message(b"?", b"xyz"), id="unknown-tag"),
        pytest.param(fake.header(b"C", 100 * MIB), id="command-complete-claiming-100MiB"),
    ],
)
def test_protocol_error_retires_the_connection(answer):
    # The first connection stays open after its broken answer: only the
    # driver's judgement keeps it from being handed out again.
    first = [fake.startup_ok(), ReadRequest(), answer, Silence()]
    second = [fake.startup_ok(), ReadRequest(), fake.command_complete("SELECT 0") + fake.ready()]
    with FakePgServer([first, second]) as server:
        driver = zd.PgDriver.connect(**server.driver_arguments())
        try:
            _, error = bounded(lambda: driver.batch_execute_sync("SELECT 1"))
            assert isinstance(error, ConnectionError), repr(error)
            # pool_wait_timeout (5 s) and connect_timeout bound this call.
            result, error = bounded(lambda: driver.batch_execute_sync("SELECT 1"), bound=12)
            assert error is None, repr(error)
        finally:
            driver.close_sync()
        assert len(server.connections) == 2


def test_notice_flood_while_a_query_waits():
    # 256 MiB of notices before the answer: each is dropped as it comes.
    notice = fake.notice_response("n" * (64 * 1024 - 64))
    script = [
        fake.startup_ok(),
        ReadRequest(),
        Repeat(notice, 256 * MIB // len(notice)),
        fake.command_complete("SELECT 0") + fake.ready(),
    ]
    with FakePgServer([script]) as server:
        driver = zd.PgDriver.connect(**server.driver_arguments())
        try:
            (result, error), growth = rss_growth(lambda: driver.batch_execute_sync("SELECT 1"))
        finally:
            driver.close_sync()
    assert error is None, repr(error)
    assert growth < RSS_BOUND, f"resident set grew by {growth / MIB:.0f} MiB"


def test_oversized_claim_mid_answer_stays_small():
    script = [fake.startup_ok(), ReadRequest(), ROWS_HEAD + fake.header(b"D", 2 * GIB - 1), Repeat(b"x" * MIB, 256)]
    with FakePgServer([script]) as server:
        (error, failure), growth = rss_growth(lambda: failing_call(server))
    assert failure is None, repr(failure)
    assert isinstance(error, ConnectionError), repr(error)
    assert growth < RSS_BOUND, f"resident set grew by {growth / MIB:.0f} MiB"


# ---- silence: connect_timeout bounds the whole set-up -------------------------


@pytest.mark.parametrize(
    "script, sslmode",
    [
        pytest.param([Silence()], "disable", id="silent-after-startup"),
        pytest.param([b"S", ReadSome(), Silence()], "require", id="silent-inside-the-tls-handshake"),
        pytest.param([fake.auth_sasl("SCRAM-SHA-256"), ReadMessage(), Silence()], "disable",
                     id="silent-inside-sasl"),
        pytest.param([fake.auth_ok() + fake.parameter_status("a", "b"), Silence()], "disable",
                     id="silent-before-ready"),
    ],
)
def test_silent_peer_times_out(script, sslmode):
    with FakePgServer([script]) as server:
        error = failing_call(server, sslmode=sslmode, connect_timeout=0.5)
    assert isinstance(error, ConnectionError), repr(error)
    message = str(error)
    assert message.startswith(CREATING), message
    assert "connection timed out" in message, message


# ---- silence without connect_timeout: the driver's end ends the attempts ------

# Where a silent peer holds an attempt that no connect_timeout bounds (with
# a provider, only the 30 s creation limit, which is not what ends it here).
SILENT_SET_UPS = [
    pytest.param([Silence()], {"sslmode": "disable"}, id="after-startup"),
    pytest.param([Silence()], {"sslmode": "require"}, id="at-the-ssl-request"),
    pytest.param([b"S", Silence()], {"sslmode": "require"}, id="inside-the-tls-handshake"),
    pytest.param([b"S", Silence()], {"sslmode": "require", "credential_provider": lambda _: "secret"},
                 id="inside-the-tls-handshake-with-a-provider"),
]
# How long the driver may take to let go of what it gives up: far more than
# it needs, only so that a hang fails the test.
LET_GO_BOUND = 10.0
CLOSED = "pool error: Pool has been closed"


def _eventually(condition, bound=LET_GO_BOUND) -> bool:
    deadline = time.monotonic() + bound
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def _held(server) -> int:
    """Attempts the server has accepted and read the first packet of."""
    return sum(seen.first_packet_code is not None for seen in server.connections)


def _closed_by_client(server) -> int:
    return sum(seen.closed_by_client for seen in server.connections)


def _unbounded_driver(server, **overrides):
    return zd.PgDriver.connect(**server.driver_arguments(connect_timeout=None, pool_wait_timeout=None, **overrides))


@pytest.mark.parametrize("ending", ["close_sync", "drop"])
@pytest.mark.parametrize("script, arguments", SILENT_SET_UPS)
def test_the_drivers_end_closes_warm_up_sockets_a_silent_peer_holds(script, arguments, ending):
    warm = 3
    with FakePgServer([script] * warm) as server:
        driver = _unbounded_driver(server, pool_size=warm, pool_min_size=warm, **arguments)
        assert _eventually(lambda: _held(server) == warm)
        if ending == "close_sync":
            _, error = bounded(driver.close_sync)
            assert error is None, repr(error)
        else:
            del driver
            gc.collect()
        assert _eventually(lambda: _closed_by_client(server) == warm), (
            f"{_closed_by_client(server)} of {warm} sockets closed"
        )


@pytest.mark.asyncio
@pytest.mark.parametrize("script, arguments", SILENT_SET_UPS)
async def test_close_fails_checkouts_waiting_on_a_silent_peer(script, arguments):
    # No warm-up: each checkout opens the connection it waits for.
    with FakePgServer([script] * 2) as server:
        driver = _unbounded_driver(server, pool_size=2, **arguments)
        blocking = {}

        def blocking_call():
            try:
                blocking["result"] = driver.query_sync("SELECT 1", [])
            except BaseException as failure:  # noqa: BLE001 - handed to the test
                blocking["error"] = failure

        thread = threading.Thread(target=blocking_call, daemon=True)
        thread.start()
        awaited = driver.query("SELECT 1", [])
        loop = asyncio.get_running_loop()
        assert await loop.run_in_executor(None, lambda: _eventually(lambda: _held(server) == 2))

        await loop.run_in_executor(None, driver.close_sync)
        with pytest.raises(ConnectionError) as raised:
            await asyncio.wait_for(awaited, LET_GO_BOUND)
        assert str(raised.value) == CLOSED
        thread.join(LET_GO_BOUND)
        assert not thread.is_alive(), "the blocking call did not end"
        assert isinstance(blocking.get("error"), ConnectionError), repr(blocking)
        assert str(blocking["error"]) == CLOSED
        assert _eventually(lambda: _closed_by_client(server) == 2)


@pytest.mark.asyncio
async def test_an_awaitable_waiting_on_a_silent_peer_keeps_its_driver_until_it_is_cancelled():
    with FakePgServer([[Silence()]]) as server:
        driver = _unbounded_driver(server)
        awaited = driver.query("SELECT 1", [])
        loop = asyncio.get_running_loop()
        assert await loop.run_in_executor(None, lambda: _eventually(lambda: _held(server) == 1))

        # The awaitable still uses the driver: letting the name go closes
        # nothing, and the attempt goes on.
        del driver
        gc.collect()
        await asyncio.sleep(0.5)
        assert not awaited.done()
        assert _closed_by_client(server) == 0
        # Cancelled, it uses the driver no more: the drop ends the attempt.
        assert awaited.cancel()
        assert await loop.run_in_executor(None, lambda: _eventually(lambda: _closed_by_client(server) == 1))


# ---- TLS faults ----------------------------------------------------------------


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


@pytest.fixture(scope="module")
def expired_pki(tmp_path_factory):
    """A CA of our own and a server certificate it signed that expired
    yesterday (localhost and 127.0.0.1 in its names)."""
    where = tmp_path_factory.mktemp("expired-pki")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-subj", "/CN=zun expired test CA",
             "-days", "2", cwd=where)
    _openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost", cwd=where)
    (where / "ext.cnf").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
             "-out", "server.crt", "-days", "-1", "-extfile", "ext.cnf", cwd=where)
    return where


def _server_context(pki) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pki / "server.crt", pki / "server.key")
    return context


@pytest.mark.parametrize("sslmode", ["require", "verify-ca", "verify-full"])
def test_expired_server_certificate(expired_pki, sslmode):
    script = [b"S", StartTls(_server_context(expired_pki)), ReadSome()]
    with FakePgServer([script]) as server:
        error = failing_call(server, sslmode=sslmode, ca_cert_path=str(expired_pki / "ca.crt"))
    assert isinstance(error, ConnectionError), repr(error)
    message = str(error)
    assert message.startswith(CREATING), message
    assert "certificate has expired" in message, message
    assert len(server.connections) == 1, "a failed handshake must not fall back to plain text"


@pytest.mark.parametrize("sslmode", ["prefer", "require"])
def test_peer_dropping_the_tls_handshake(sslmode):
    # 'S', then the ClientHello is read and the connection closed.
    with FakePgServer([[b"S", ReadSome()]]) as server:
        error = failing_call(server, sslmode=sslmode)
    assert isinstance(error, ConnectionError), repr(error)
    message = str(error)
    assert message.startswith(CREATING), message
    assert "TLS handshake" in message, message
    assert len(server.connections) == 1, "a dropped handshake must not fall back to plain text"


# ---- malformed values in well-formed rows --------------------------------------


def _int4_array(elements, count=None):
    """A one-dimensional int4[] value; `count` may claim another length."""
    body = b"".join(struct.pack("!i", -1) if e is None else struct.pack("!i", len(e)) + e for e in elements)
    return struct.pack("!iiiii", 1, 0, 23, len(elements) if count is None else count, 1) + body


def _one_value_answer(value, type_oid):
    # Answers the unnamed statement's Parse, Describe, Bind, Execute and Sync.
    return (fake.message(b"1") + fake.message(b"t", b"\0\0") + fake.row_description("a", type_oid=type_oid)
            + fake.message(b"2") + fake.data_row(value) + fake.command_complete("SELECT 1") + fake.ready())


INT4 = (1).to_bytes(4, "big")
DECODE_ARRAY = '[22P02] error decoding column "a" (index 0, type _int4, oid 1007): '
FIELD_REFUSED = "[22P02] error deserializing column 0 -> "


@pytest.mark.parametrize(
    "value, type_oid, expected",
    [
        pytest.param(_int4_array([INT4, None]), 1007, [1, None], id="int4-array-with-null"),
        # The size of two int4 elements, laid out as a NULL and an 8-byte one.
        pytest.param(_int4_array([None, bytes(8)]), 1007, DECODE_ARRAY + "cannot decode int4: invalid buffer size",
                     id="int4-array-wide-element"),
        pytest.param(_int4_array([bytes(3), bytes(5)]), 1007,
                     DECODE_ARRAY + "cannot decode int4: failed to fill whole buffer", id="int4-array-short-element"),
        pytest.param(_int4_array([INT4], count=2), 1007,
                     DECODE_ARRAY + "cannot decode array element: failed to fill whole buffer",
                     id="int4-array-count-beyond-bytes"),
        pytest.param(_int4_array([INT4]) + b"\0", 1007,
                     DECODE_ARRAY + "cannot decode array element: invalid message length: arrayvalue not drained",
                     id="int4-array-trailing-byte"),
        pytest.param(b"\0\0\1", 23, FIELD_REFUSED + 'failed to fill whole buffer (column "a", pg type int4)',
                     id="int4-of-three-bytes"),
        pytest.param(b"\1\2", 16, FIELD_REFUSED + 'invalid buffer size (column "a", pg type bool)',
                     id="bool-of-two-bytes"),
        pytest.param(b"abcdefgh\xff", 25,
                     FIELD_REFUSED + 'invalid utf-8 sequence of 1 bytes from index 8 (column "a", pg type text)',
                     id="text-bad-byte-after-a-word"),
        pytest.param(b"abcdefghijklmno\xc3", 19,
                     FIELD_REFUSED + 'incomplete utf-8 byte sequence from index 15 (column "a", pg type name)',
                     id="name-cut-sequence-at-the-end"),
        pytest.param(b"ab\xed\xa0\x80", 1043,
                     FIELD_REFUSED + 'invalid utf-8 sequence of 1 bytes from index 2 (column "a", pg type varchar)',
                     id="varchar-surrogate"),
    ],
)
def test_malformed_values_in_rows(value, type_oid, expected):
    with FakePgServer([[fake.startup_ok(), ReadRequest(), _one_value_answer(value, type_oid)]]) as server:
        driver = zd.PgDriver.connect(**server.driver_arguments(prepared_statements=False))
        try:
            result, error = bounded(lambda: driver.query_sync("SELECT a", []))
        finally:
            driver.close_sync()
    if isinstance(expected, str):
        assert isinstance(error, RuntimeError), repr(error)
        assert str(error) == expected
    else:
        assert error is None, repr(error)
        assert result[0] == [(expected,)]
