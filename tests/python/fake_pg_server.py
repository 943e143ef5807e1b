"""A scripted PostgreSQL peer for hostile-server tests: a listening socket on
127.0.0.1 served by one thread. Each accepted connection first has its
StartupMessage or SSLRequest read, then plays the next script of the list
given to the server on a thread of its own; a connection beyond the
scripts is closed at once.
A script is a list of steps: bytes are sent as they stand, the step objects
below read, pause, hand the socket to TLS or keep silent. When its script
ends the connection is closed, so no client waits on it. The server stops
on `close` (or leaving the `with` block): every socket it holds is closed
and its thread joined within a bound, so a test can never hang on it."""

from __future__ import annotations

import socket
import ssl
import struct
import threading
from dataclasses import dataclass, field

SSL_REQUEST_CODE = 80877103
PROTOCOL_3 = 196608
# Bounds every blocking step of the server, so that a client that stops
# talking ends the script instead of holding the thread.
STEP_TIMEOUT = 10.0


# ---- backend messages ------------------------------------------------------


def message(tag: bytes, body: bytes = b"") -> bytes:
    return tag + struct.pack("!i", len(body) + 4) + body


def header(tag: bytes, claimed_length: int) -> bytes:
    """A message header claiming `claimed_length` (the length field itself
    included), with nothing after it."""
    return tag + struct.pack("!I", claimed_length)


def auth_ok() -> bytes:
    return message(b"R", struct.pack("!i", 0))


def auth_sasl(*mechanisms: str) -> bytes:
    body = b"".join(m.encode() + b"\0" for m in mechanisms) + b"\0"
    return message(b"R", struct.pack("!i", 10) + body)


def ready(status: bytes = b"I") -> bytes:
    return message(b"Z", status)


def backend_key_data(pid: int = 1, key: int = 2) -> bytes:
    return message(b"K", struct.pack("!ii", pid, key))


def parameter_status(name: str, value: str) -> bytes:
    return message(b"S", name.encode() + b"\0" + value.encode() + b"\0")


def startup_ok() -> bytes:
    """Everything a trusting server answers to a StartupMessage."""
    return (
        auth_ok()
        + parameter_status("server_version", "16.0")
        + parameter_status("server_encoding", "UTF8")
        + parameter_status("client_encoding", "UTF8")
        + parameter_status("DateStyle", "ISO, MDY")
        + parameter_status("integer_datetimes", "on")
        + parameter_status("standard_conforming_strings", "on")
        + backend_key_data()
        + ready()
    )


def _fields(fields: dict[bytes, str]) -> bytes:
    return b"".join(code + text.encode() + b"\0" for code, text in fields.items()) + b"\0"


def error_response(sqlstate: str, text: str, severity: str = "ERROR") -> bytes:
    return message(b"E", _fields({b"S": severity, b"V": severity, b"C": sqlstate, b"M": text}))


def notice_response(text: str, sqlstate: str = "01000") -> bytes:
    return message(b"N", _fields({b"S": "NOTICE", b"V": "NOTICE", b"C": sqlstate, b"M": text}))


def row_description(*names: str, type_oid: int = 25) -> bytes:
    body = struct.pack("!h", len(names))
    for name in names:
        body += name.encode() + b"\0" + struct.pack("!ihihih", 0, 0, type_oid, -1, -1, 0)
    return message(b"T", body)


def data_row(*values: bytes | None) -> bytes:
    body = struct.pack("!h", len(values))
    for value in values:
        body += struct.pack("!i", -1) if value is None else struct.pack("!i", len(value)) + value
    return message(b"D", body)


def command_complete(tag: str) -> bytes:
    return message(b"C", tag.encode() + b"\0")


# ---- script steps ------------------------------------------------------------


@dataclass(frozen=True)
class ReadRequest:
    """Reads frontend messages up to and including the end of one request
    (a Query or a Sync); a Terminate or the client's close ends the script."""


@dataclass(frozen=True)
class ReadMessage:
    """Reads one frontend message (e.g. a password or SASL response)."""


@dataclass(frozen=True)
class ReadSome:
    """Reads whatever the client sent next (at least one byte), e.g. a TLS
    ClientHello."""


@dataclass(frozen=True)
class Silence:
    """Keeps the connection open and says nothing until the client or the
    server closes it; a close by the client is recorded."""


@dataclass(frozen=True)
class StartTls:
    """Runs the server side of a TLS handshake on the connection with this
    context; the steps after it go over TLS. A failed handshake ends the
    script."""

    context: ssl.SSLContext


@dataclass(frozen=True)
class Pause:
    """Waits `seconds` before the next step, reading nothing: what the
    client sends meanwhile stays in the socket for the steps after it."""

    seconds: float


@dataclass(frozen=True)
class WaitFor:
    """Waits, reading nothing, until `event` is set (or the server stops):
    what the client sends meanwhile stays in the socket."""

    event: threading.Event


@dataclass(frozen=True)
class Repeat:
    """Sends `data` `count` times."""

    data: bytes
    count: int


class _ScriptEnded(Exception):
    pass


@dataclass
class Connection:
    """What the server saw on one accepted connection."""

    first_packet_code: int | None = None
    requests: list[bytes] = field(default_factory=list)  # frontend tags of each request read
    handshake_error: str | None = None
    closed_by_client: bool = False  # seen by a Silence step


class FakePgServer:
    def __init__(self, scripts: list[list]):
        self._scripts = list(scripts)
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self.connections: list[Connection] = []
        self._open: list[socket.socket] = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="fake-pg-server", daemon=True)
        self._thread.start()

    # The driver arguments that reach this server.
    def driver_arguments(self, **overrides) -> dict:
        arguments = dict(
            host="127.0.0.1",
            port=self.port,
            dbname="db",
            user="alice",
            password="secret",
            sslmode="disable",
            pool_size=1,
            pool_min_size=0,
            connect_timeout=5.0,
            pool_wait_timeout=5.0,
        )
        arguments.update(overrides)
        return arguments

    def __enter__(self) -> FakePgServer:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        self._stop.set()
        with self._lock:
            for sock in self._open:
                _close_quietly(sock)
        self._thread.join(timeout=2 * STEP_TIMEOUT + 5)
        _close_quietly(self._listener)
        assert not self._thread.is_alive(), "the fake server's thread did not stop"

    # ---- serving -----------------------------------------------------------

    def _serve(self) -> None:
        # Each connection plays on its own thread, so that one kept open
        # (silent) does not stop the next from being served.
        players = []
        while not self._stop.is_set():
            try:
                sock, _ = self._listener.accept()
            except TimeoutError:
                continue
            except OSError:
                break
            with self._lock:
                if self._stop.is_set():
                    _close_quietly(sock)
                    break
                self._open.append(sock)
                seen = Connection()
                self.connections.append(seen)
                script = self._scripts.pop(0) if self._scripts else []
            player = threading.Thread(target=self._run, args=(sock, script, seen), daemon=True)
            player.start()
            players.append(player)
        for player in players:
            player.join(STEP_TIMEOUT)

    def _run(self, sock, script, seen: Connection) -> None:
        try:
            sock.settimeout(STEP_TIMEOUT)
            seen.first_packet_code = self._read_startup_packet(sock)
            self._play(sock, script, seen)
        except (_ScriptEnded, OSError, ssl.SSLError):
            pass
        finally:
            _close_quietly(sock)

    @staticmethod
    def _read_startup_packet(sock: socket.socket) -> int:
        (length,) = struct.unpack("!i", _recv_exact(sock, 4))
        rest = _recv_exact(sock, length - 4)
        return struct.unpack("!i", rest[:4])[0]

    def _play(self, sock, script, seen: Connection) -> None:
        for step in script:
            if isinstance(step, bytes):
                sock.sendall(step)
            elif isinstance(step, Pause):
                self._stop.wait(step.seconds)
            elif isinstance(step, WaitFor):
                while not step.event.wait(0.05) and not self._stop.is_set():
                    pass
            elif isinstance(step, Repeat):
                for _ in range(step.count):
                    sock.sendall(step.data)
            elif isinstance(step, ReadRequest):
                seen.requests.append(_read_request(sock))
            elif isinstance(step, ReadMessage):
                seen.requests.append(_read_message(sock))
            elif isinstance(step, ReadSome):
                if not sock.recv(65536):
                    return
            elif isinstance(step, Silence):
                # Nothing the client sends is answered; a close or the
                # server's own stop ends the wait.
                sock.settimeout(0.2)
                while not self._stop.is_set():
                    try:
                        if not sock.recv(4096):
                            break
                    except TimeoutError:
                        continue
                    except ConnectionResetError:
                        break
                else:
                    return
                # The server's own stop shuts the socket down too.
                seen.closed_by_client = not self._stop.is_set()
                return
            elif isinstance(step, StartTls):
                try:
                    tls = step.context.wrap_socket(sock, server_side=True)
                except (ssl.SSLError, OSError) as failure:
                    seen.handshake_error = str(failure)
                    raise _ScriptEnded from failure
                with self._lock:
                    self._open.append(tls)
                sock = tls
            else:
                raise TypeError(f"unknown script step {step!r}")


def _read_request(sock: socket.socket) -> bytes:
    tags = b""
    while True:
        tag = _read_message(sock)
        tags += tag
        if tag in (b"Q", b"S"):
            return tags


def _read_message(sock: socket.socket) -> bytes:
    tag = _recv_exact(sock, 1)
    (length,) = struct.unpack("!i", _recv_exact(sock, 4))
    _recv_exact(sock, length - 4)
    if tag == b"X":
        raise _ScriptEnded
    return tag


def _recv_exact(sock: socket.socket, count: int) -> bytes:
    # A bytearray grows in place: a message of many megabytes is read in
    # linear time.
    data = bytearray()
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise _ScriptEnded
        data += chunk
    return bytes(data)


def _close_quietly(sock) -> None:
    # shutdown first: it wakes a recv blocked on the socket in the serving
    # thread, which a close alone does not.
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass
