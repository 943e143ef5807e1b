"""Records the seed corpus of the fuzz targets from real server traffic.

Run it against a throwaway server:

    bash tests/with_cluster.sh .venv/bin/python tools/record_fuzz_seeds.py

It puts a small TCP proxy on the loopback between the driver and the server,
runs a few representative sessions through it (start-up with SCRAM, queries
of many types in binary, errors, notices, a notification, COPY out), and
cuts what the server sent into seeds for each target under
tests/fuzz/corpus/<target>/ (the input formats are those of
tests/fuzz/fuzz_entries.hpp). Earlier seeds are replaced. The driver
connects without TLS, so that the proxy sees the protocol in the clear.
"""

import hashlib
import os
import shutil
import socket
import struct
import sys
import threading
from pathlib import Path

from django_zun._zun_driver import PgDriver

ROOT = Path(__file__).resolve().parent.parent
CORPUS = ROOT / "tests" / "fuzz" / "corpus"

# Seeds are kept small so that the committed corpus stays a few hundred KB.
MAX_SEED = 8192
MAX_PER_TAG = 24


class RecordingProxy:
    """Forwards loopback connections to the server, keeping every byte the
    server sends on each connection."""

    def __init__(self, host: str, port: int):
        self.target = (host, port)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        self.streams: list[bytearray] = []
        self.threads: list[threading.Thread] = []
        self.closing = False
        accept = threading.Thread(target=self._accept, daemon=True)
        accept.start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.target)
            stream = bytearray()
            self.streams.append(stream)
            for src, dst, keep in ((client, server, None), (server, client, stream)):
                t = threading.Thread(target=self._pump, args=(src, dst, keep), daemon=True)
                t.start()
                self.threads.append(t)

    @staticmethod
    def _pump(src, dst, keep):
        try:
            while data := src.recv(65536):
                if keep is not None:
                    keep.extend(data)
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.close()
        for t in self.threads:
            t.join(timeout=10)


TYPED_VALUES = [
    "true", "1::int2", "-2::int4", "3000000000::int8", "1.5::float4", "-2.25e100::float8",
    "'NaN'::float8", "12345.678900::numeric", "'-Infinity'::numeric", "0.000001::numeric", "'text é'::text",
    "'v'::varchar(3)", "'c'::char(2)", "'name'::name", "'\\x00ff10'::bytea", "'2024-02-29'::date",
    "'infinity'::date", "'13:14:15.123456'::time", "'13:14:15+02'::timetz", "'2024-01-02 03:04:05.6'::timestamp",
    "'2024-01-02 03:04:05.6+01'::timestamptz", "'-infinity'::timestamptz", "'1 year 2 mons 3 days 04:05:06.7'::interval",
    "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", "'{\"a\": [1, 2.5, null, true]}'::json",
    "'{\"k\": {\"n\": \"v\"}}'::jsonb", "'192.168.0.1/24'::inet", "'::1'::inet", "'10.0.0.0/8'::cidr",
    "'08:00:2b:01:02:03'::macaddr", "'08:00:2b:01:02:03:04:05'::macaddr8", "B'10101'::bit(5)", "B'1101'::varbit",
    "ARRAY[1, NULL, 3]::int4[]", "ARRAY[['a', 'b'], ['c', NULL]]::text[]", "'{}'::int8[]",
    "'[1,10)'::int4range", "'empty'::int4range", "'(,5]'::int8range", "'[2024-01-01,2024-02-01)'::daterange",
    "'[1.5,2.5]'::numrange", "'[2024-01-01 00:00,)'::tsrange", "'{[1,3), [5,7)}'::int4multirange",
    "'{}'::datemultirange", "12::oid", "'(1,2)'::tid", "'16/B374D848'::pg_lsn", "'a fat cat'::tsvector",
    "'1 2 3'::int2vector", "'12'::xid", "'pg_class'::regclass", "1.5::money", "'(1,2)'::point",
    "ARRAY['2024-01-01'::date, 'infinity']", "ARRAY[1.5, 'NaN']::numeric[]", "ARRAY['{\"a\":1}'::jsonb]",
    "'{\"(1,2)\"}'::point[]", "ARRAY['a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid]", "'abc'::citext",
    "'a=>1, b=>NULL'::hstore",
]


def run_sessions(host: str, port: int) -> None:
    env = os.environ
    # A start-up that the server refuses: SCRAM with the wrong password.
    try:
        PgDriver.connect(host, port, env["ZUN_TEST_DB"], env["ZUN_TEST_USER_SCRAM"], "wrong", pool_size=1,
                         sslmode="disable").query_sync("SELECT 1", [])
    except Exception:
        pass
    drv = PgDriver.connect(host, port, env["ZUN_TEST_DB"], env["ZUN_TEST_USER_SCRAM"], env["ZUN_TEST_PASSWORD"],
                           pool_size=1, sslmode="disable", application_name="fuzz seeds")

    def attempt(call, *args):
        try:
            result = call(*args)
            if hasattr(result, "__iter__") and not isinstance(result, (tuple, list, int, str, bytes)):
                result = list(result)
            return result
        except Exception as exc:  # the server's answer is recorded all the same
            return exc

    for value in TYPED_VALUES:
        attempt(drv.query_sync, f"SELECT {value} AS v, NULL::int4 AS n", [])
    attempt(drv.query_sync, "SELECT g, 'row ' || g, g * 1.5, now() FROM generate_series(1, 40) g", [])
    attempt(drv.query_sync, "SELECT $1::int8 + 1, $2::text, $3::bytea", [41, "param", b"\x00\x01"])
    attempt(drv.query_sync, "SELECT 1 / 0", [])
    attempt(drv.query_sync, "SELEKT nonsense", [])
    attempt(drv.query_sync, "SELECT no_such_column FROM pg_class", [])
    attempt(drv.query_sync, "SELECT ''", [])
    attempt(drv.batch_execute_sync, "DROP TABLE IF EXISTS fuzz_seed; CREATE TABLE fuzz_seed (id int PRIMARY KEY, "
            "name text NOT NULL CHECK (name <> ''), at timestamptz DEFAULT now())")
    attempt(drv.execute_sync, "INSERT INTO fuzz_seed (id, name) SELECT g, 'n' || g FROM generate_series(1, 50) g", [])
    attempt(drv.execute_sync, "INSERT INTO fuzz_seed (id, name) VALUES ($1, $2)", [1, "duplicate"])
    attempt(drv.execute_sync, "INSERT INTO fuzz_seed (id, name) VALUES ($1, $2)", [99, ""])
    attempt(drv.execute_sync, "UPDATE fuzz_seed SET name = name || '!' WHERE id > $1", [45])
    attempt(drv.query_sync, "SELECT * FROM fuzz_seed WHERE id < $1 ORDER BY id", [6])
    attempt(drv.batch_execute_sync,
            "DO $$ BEGIN RAISE NOTICE 'a notice %', 1; "
            "RAISE WARNING 'a warning' USING DETAIL = 'the detail', HINT = 'a hint'; END $$")
    attempt(drv.batch_execute_sync, "LISTEN fuzz_channel; NOTIFY fuzz_channel, 'the payload'; UNLISTEN *")
    attempt(drv.batch_execute_sync, "SET TimeZone = 'Europe/Paris'; SET application_name = 'seeds'")
    attempt(drv.copy_out_sync, "COPY fuzz_seed TO STDOUT")
    attempt(drv.copy_out_sync, "COPY (SELECT g, repeat('x', 20) FROM generate_series(1, 30) g) TO STDOUT (FORMAT csv)")
    attempt(drv.copy_out_sync, "COPY (SELECT 10 / (3 - g) FROM generate_series(1, 5) g) TO STDOUT")
    attempt(drv.batch_execute_sync, "DROP TABLE fuzz_seed")
    drv.close_sync()


def messages(stream: bytes):
    """(offset, tag, body) of each complete message; start-up answers hold
    nothing else, as the driver sends no SSLRequest with sslmode=disable."""
    pos = 0
    while pos + 5 <= len(stream):
        tag = stream[pos:pos + 1]
        (length,) = struct.unpack_from("!i", stream, pos + 1)
        if length < 4 or pos + 1 + length > len(stream):
            return
        yield pos, tag, stream[pos + 5:pos + 1 + length]
        pos += 1 + length


class Seeds:
    def __init__(self, target: str):
        self.dir = CORPUS / target
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir.mkdir(parents=True)
        self.count = 0

    def add(self, data: bytes) -> None:
        name = hashlib.sha1(data).hexdigest()[:16]
        path = self.dir / name
        if not path.exists():
            path.write_bytes(data)
            self.count += 1


def cut_seeds(streams: list[bytes]) -> None:
    codec, backend, values = Seeds("message_codec"), Seeds("backend_message"), Seeds("binary_value")
    per_tag: dict[bytes, int] = {}
    steps = [0, 1, 3, 7, 64, 255]
    for n, stream in enumerate(streams):
        # The stream, cut at message boundaries into pieces below MAX_SEED,
        # each read in steps of a different size.
        start = 0
        last = 0
        for offset, tag, body in messages(stream):
            end = offset + 5 + len(body)
            if end - start > MAX_SEED // 2 and last > start:
                codec.add(bytes([steps[codec.count % len(steps)]]) + stream[start:last])
                start = last
            last = end
        if last > start:
            codec.add(bytes([steps[codec.count % len(steps)]]) + stream[start:last])

        # Every result of the extended protocol comes back in binary (the
        # driver's Bind asks so); a simple query's rows are text. A row is
        # described by the last RowDescription, which a prepared statement
        # gets before its Bind.
        columns = None
        binary = False
        for _, tag, body in messages(stream):
            seen = per_tag.get(tag, 0)
            if seen < MAX_PER_TAG and len(body) < MAX_SEED:
                before = backend.count
                backend.add(tag + body)
                per_tag[tag] = seen + (backend.count - before)
            if tag == b"T":
                columns = row_description(body)
            elif tag == b"2":
                binary = True
            elif tag == b"Z":
                binary = False
            elif tag == b"D" and columns and binary:
                for oid, value in zip(columns, data_row(body)):
                    if value is not None:
                        values.add(struct.pack("!I", oid) + value)
    print(f"seeds: message_codec {codec.count}, backend_message {backend.count}, binary_value {values.count}")


def row_description(body: bytes):
    (count,) = struct.unpack_from("!H", body, 0)
    pos, out = 2, []
    for _ in range(count):
        pos = body.index(b"\0", pos) + 1
        _table, _col, oid, _size, _mod, _fmt = struct.unpack_from("!IhIhih", body, pos)
        pos += 18
        out.append(oid)
    return out


def data_row(body: bytes):
    (count,) = struct.unpack_from("!H", body, 0)
    pos = 2
    for _ in range(count):
        (length,) = struct.unpack_from("!i", body, pos)
        pos += 4
        if length < 0:
            yield None
        else:
            yield body[pos:pos + length]
            pos += length


def main() -> int:
    env = os.environ
    proxy = RecordingProxy(env["ZUN_TEST_HOST"], int(env["ZUN_TEST_PORT"]))
    run_sessions("127.0.0.1", proxy.port)
    proxy.close()
    cut_seeds([bytes(s) for s in proxy.streams])
    return 0


if __name__ == "__main__":
    sys.exit(main())
