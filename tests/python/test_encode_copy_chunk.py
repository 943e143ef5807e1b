"""encode_copy_chunk: Python rows to PostgreSQL's COPY text format, one chunk
of whole rows per call: the text of each kind of value, row shapes, chunk
boundaries, the errors, and a real COPY of the output into a table."""

from __future__ import annotations

import datetime as dt
import decimal
import importlib
import importlib.util
import json
import math
import subprocess
import sys
import textwrap
import types
import uuid

import pytest

from django_zun import _zun_driver as zd

encode = zd.encode_copy_chunk

UTC = dt.timezone.utc
PLUS_TWO = dt.timezone(dt.timedelta(hours=2))


def field(value) -> bytes:
    """The text of `value` as the only field of a row, without the LF."""
    chunk = encode(iter([(value,)]), 0)
    assert chunk.endswith(b"\n")
    return chunk[:-1]


def chunks(rows, min_bytes: int) -> list[bytes]:
    """Every chunk the iterator gives, up to the empty one that ends it."""
    iterator = iter(rows)
    found = []
    while chunk := encode(iterator, min_bytes):
        found.append(chunk)
    return found


# JSON text comes from the Python half of the package, django_zun.dbapi, which
# is not part of the extension. The encoder looks it up once per process and
# keeps the function, so the stand-in keeps one identity and lets a test
# change what it returns.
_FAKE_DBAPI = types.ModuleType("django_zun.dbapi")


def _compact_json(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def _fake_copy_json_dumps(value):
    return _FAKE_DBAPI.behaviour(value)


_FAKE_DBAPI.behaviour = _compact_json
_FAKE_DBAPI._copy_json_dumps = _fake_copy_json_dumps


@pytest.fixture
def json_dumps(monkeypatch):
    """The function that writes JSON fields: the package's own once it has
    one, the stand-in until then."""
    if "django_zun.dbapi" not in sys.modules and importlib.util.find_spec("django_zun.dbapi") is not None:
        return importlib.import_module("django_zun.dbapi")._copy_json_dumps
    monkeypatch.setitem(sys.modules, "django_zun.dbapi", _FAKE_DBAPI)
    monkeypatch.setattr(_FAKE_DBAPI, "behaviour", _compact_json)
    return _fake_copy_json_dumps


@pytest.fixture
def fake_dbapi(json_dumps):
    """The stand-in, for tests that choose what the JSON writer returns."""
    if json_dumps is not _fake_copy_json_dumps:
        pytest.skip("the package's own django_zun.dbapi writes the JSON")
    return _FAKE_DBAPI


def run_python(code: str) -> None:
    """Runs `code` in a fresh interpreter, whose cached lookups are still empty."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == 0, done.stderr


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class DateSub(dt.date):
    pass


class DateTimeSub(dt.datetime):
    pass


class TimeSub(dt.time):
    pass


class UuidSub(uuid.UUID):
    pass


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class FixedUtc(dt.tzinfo):
    """A zone at offset zero that is not timezone.utc itself."""

    def utcoffset(self, _when):
        return dt.timedelta(0)

    def dst(self, _when):
        return None


SAMPLE_UUID = uuid.UUID("12345678-9abc-def0-0fed-cba987654321")

FIELDS = [
    (None, rb"\N"),
    (True, b"t"),
    (False, b"f"),
    (0, b"0"),
    (-5, b"-5"),
    (2**63, b"9223372036854775808"),
    (-(2**63) - 1, b"-9223372036854775809"),
    (2**100, b"1267650600228229401496703205376"),
    (-(2**127), b"-170141183460469231731687303715884105728"),
    (2**127, b"170141183460469231731687303715884105728"),
    (10**50, b"1" + b"0" * 50),
    (-(10**50), b"-1" + b"0" * 50),
    (IntSub(7), b"7"),
    (IntSub(2**200), str(2**200).encode()),
    (1.0, b"1"),
    (0.1, b"0.1"),
    (-2.5, b"-2.5"),
    (1e20, b"100000000000000000000"),
    (1e-7, b"0.0000001"),
    (-0.0, b"-0"),
    (float("nan"), b"NaN"),
    (float("inf"), b"Infinity"),
    (float("-inf"), b"-Infinity"),
    (FloatSub(0.5), b"0.5"),
    ("", b""),
    ("plain", b"plain"),
    ("a\\b", b"a\\\\b"),
    ("a\tb\nc\rd", b"a\\tb\\nc\\rd"),
    ("\\.", b"\\\\."),
    ("\\N", b"\\\\N"),
    ("\x01\x0b\x7f\"'", b"\x01\x0b\x7f\"'"),
    ("h\u00e9 \u20ac \U0001f600", "h\u00e9 \u20ac \U0001f600".encode()),
    (StrSub("x\ty"), b"x\\ty"),
    (dt.datetime(2024, 1, 2, 3, 4, 5), b"2024-01-02T03:04:05"),
    (dt.datetime(2024, 1, 2, 3, 4, 5, 5), b"2024-01-02T03:04:05.000005"),
    (dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC), b"2024-01-02T03:04:05+00:00"),
    (dt.datetime(2024, 1, 2, 3, 4, 5, 120000, tzinfo=UTC), b"2024-01-02T03:04:05.120000+00:00"),
    (dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=PLUS_TWO), b"2024-01-02T03:04:05+02:00"),
    (dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=FixedUtc()), b"2024-01-02T03:04:05+00:00"),
    (dt.datetime(1, 1, 1), b"0001-01-01T00:00:00"),
    (DateTimeSub(2024, 1, 2, 3, 4, 5, 6), b"2024-01-02T03:04:05.000006"),
    (dt.date(2024, 1, 2), b"2024-01-02"),
    (dt.date(5, 12, 31), b"0005-12-31"),
    (DateSub(2024, 2, 29), b"2024-02-29"),
    (dt.time(3, 4, 5), b"03:04:05"),
    (dt.time(3, 4, 5, 7), b"03:04:05.000007"),
    (dt.time(3, 4, 5, tzinfo=PLUS_TWO), b"03:04:05+02:00"),
    (TimeSub(23, 59), b"23:59:00"),
    (SAMPLE_UUID, b"12345678-9abc-def0-0fed-cba987654321"),
    (uuid.UUID(int=0), b"00000000-0000-0000-0000-000000000000"),
    (UuidSub(int=2**128 - 1), b"ffffffff-ffff-ffff-ffff-ffffffffffff"),
    ([1, None, "a"], b'{"1",NULL,"a"}'),
    ([], b"{}"),
    ((), b"{}"),
    ((1, 2), b'{"1","2"}'),
    (ListSub(["x"]), b'{"x"}'),
    (TupleSub((True, False)), b'{"t","f"}'),
    (['x"y'], b'{"x\\\\"y"}'),
    (["a\\b"], b'{"a\\\\\\\\b"}'),
    (["a\tb", "c\nd"], b'{"a\\tb","c\\nd"}'),
    (["NULL", "", "a,b", "{}"], b'{"NULL","","a,b","{}"}'),
    ([1.5, 2**70, dt.date(2024, 1, 2)], b'{"1.5","1180591620717411303424","2024-01-02"}'),
    ([dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC), SAMPLE_UUID],
     b'{"2024-01-02T03:04:05+00:00","12345678-9abc-def0-0fed-cba987654321"}'),
]


@pytest.mark.parametrize(("value", "expected"), FIELDS, ids=repr)
def test_field_text(value, expected):
    assert field(value) == expected


def test_json_fields_are_the_writers_text_escaped(json_dumps):
    value = {"k": "tab\there", "n": [1, None]}
    assert field(value) == json_dumps(value).encode().replace(b"\\", b"\\\\").replace(b"\t", b"\\t")


def test_json_inside_an_array_is_quoted_then_escaped(json_dumps):
    literal = '{"' + json_dumps({"a": 1}).replace('"', '\\"') + '"}'
    assert field([{"a": 1}]) == literal.replace("\\", "\\\\").encode()


class Json:
    def __init__(self, obj):
        self.obj = obj


class Jsonb(Json):
    pass


class DictSub(dict):
    pass


@pytest.mark.parametrize(
    ("value", "written"),
    [
        (Json([1, "a"]), [1, "a"]),
        (Jsonb({"b": None}), {"b": None}),
        (Json(None), None),
        (DictSub(a=1), {"a": 1}),
    ],
    ids=["Json", "Jsonb", "Json-None", "dict-subclass"],
)
def test_json_wrappers_and_dict_subclasses(json_dumps, value, written):
    assert field(value) == json_dumps(written).encode().replace(b"\\", b"\\\\")


@pytest.mark.parametrize(
    ("result", "expected"),
    [
        ("a\tb\\c", b"a\\tb\\\\c"),
        (StrSub("x\ny"), b"x\\ny"),
        (b"raw\tbytes\xff", b"raw\\tbytes\xff"),
    ],
    ids=["str", "str-subclass", "bytes"],
)
def test_json_writer_may_return_str_or_bytes(fake_dbapi, monkeypatch, result, expected):
    monkeypatch.setattr(fake_dbapi, "behaviour", lambda _value: result)
    assert field({}) == expected


def test_json_writer_returning_anything_else_is_refused(fake_dbapi, monkeypatch):
    monkeypatch.setattr(fake_dbapi, "behaviour", lambda _value: 5)
    with pytest.raises(TypeError, match=r"^'int' object is not an instance of 'str'$"):
        field({})


def test_json_writer_exceptions_pass_through(fake_dbapi, monkeypatch):
    def refuse(_value):
        raise ValueError("not JSON")

    monkeypatch.setattr(fake_dbapi, "behaviour", refuse)
    with pytest.raises(ValueError, match=r"^not JSON$"):
        field({"a": object()})


@pytest.mark.parametrize(
    ("rows", "expected"),
    [
        ([(1, None, "a\tb")], b"1\t\\N\ta\\tb\n"),
        ([[1, None, "a\tb"]], b"1\t\\N\ta\\tb\n"),
        ([(x for x in (1, None, "a\tb"))], b"1\t\\N\ta\\tb\n"),
        (["ab"], b"a\tb\n"),
        ([()], b"\n"),
        ([(), ("x",), ()], b"\nx\n\n"),
        ([TupleSub((1, 2))], b"1\t2\n"),
    ],
    ids=["tuple", "list", "generator", "str", "empty", "mixed", "tuple-subclass"],
)
def test_row_shapes(rows, expected):
    assert encode(iter(rows), 1 << 20) == expected


def test_exhausted_iterator_gives_empty_bytes():
    assert encode(iter([]), 0) == b""
    rows = iter([(1,)])
    assert encode(rows, 100) == b"1\n"
    assert encode(rows, 100) == b""


@pytest.mark.parametrize("min_bytes", [0, 1])
def test_tiny_min_bytes_gives_one_row_per_chunk(min_bytes):
    assert chunks([(1,), ("abcdef",), (None,)], min_bytes) == [b"1\n", b"abcdef\n", b"\\N\n"]


def test_chunks_end_after_the_row_that_reaches_min_bytes():
    rows = [("abcdefg",)] * 5  # 8 bytes each with the LF
    assert [len(c) for c in chunks(rows, 10)] == [16, 16, 8]
    assert b"".join(chunks(rows, 10)) == b"abcdefg\n" * 5
    assert chunks(rows, 16) == [b"abcdefg\n" * 2, b"abcdefg\n" * 2, b"abcdefg\n"]
    assert chunks(rows, 2**64 - 1) == [b"abcdefg\n" * 5]


def test_a_row_larger_than_the_reservation_stays_whole():
    big = "x" * (3 << 20)
    assert chunks([(big, 1), (2,)], 1) == [big.encode() + b"\t1\n", b"2\n"]


def test_min_bytes_accepts_any_index():
    class Size:
        def __index__(self):
            return 1

    assert encode(iter([(1,), (2,)]), min_bytes=Size()) == b"1\n"


@pytest.mark.parametrize(
    ("min_bytes", "error"),
    [
        (-1, OverflowError),
        (2**64, OverflowError),
        ("10", TypeError),
        (1.5, TypeError),
        (None, TypeError),
    ],
)
def test_bad_min_bytes_is_named_before_rows_is_looked_at(min_bytes, error):
    with pytest.raises(error) as raised:
        encode([], min_bytes)
    assert raised.value.__notes__ == ["while processing 'min_bytes'"]


@pytest.mark.parametrize(
    ("rows", "name"),
    [([(1,)], "list"), (((1,),), "tuple"), ("ab", "str"), (range(3), "range"), (None, "NoneType")],
)
def test_rows_must_be_an_iterator(rows, name):
    with pytest.raises(TypeError, match=rf"^'{name}' object is not an instance of 'Iterator'$"):
        encode(rows, 0)


class TimeIsoInt(dt.time):
    def isoformat(self, *args):
        return 5


class DateTimeIsoNone(dt.datetime):
    def isoformat(self, *args):
        return None


class IsoRaises(dt.datetime):
    def isoformat(self, *args):
        raise LookupError("no zone text")


class IndexRaises(int):
    def __index__(self):
        raise ArithmeticError("no index")


class NotJson:
    pass


NotJson.__name__ = "Json"


class JsonObjRaises:
    @property
    def obj(self):
        raise KeyError("obj")


JsonObjRaises.__name__ = "Jsonb"


class JsonObjMissing:
    @property
    def obj(self):
        raise AttributeError("obj")


JsonObjMissing.__name__ = "Json"


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        (decimal.Decimal("1.5"), TypeError, "cannot encode 'Decimal' for COPY"),
        (b"x", TypeError, "cannot encode 'bytes' for COPY"),
        (bytearray(b"x"), TypeError, "cannot encode 'bytearray' for COPY"),
        (dt.timedelta(1), TypeError, "cannot encode 'timedelta' for COPY"),
        (object(), TypeError, "cannot encode 'object' for COPY"),
        ({1, 2}, TypeError, "cannot encode 'set' for COPY"),
        (NotJson(), TypeError, "cannot encode 'Json' for COPY"),
        (JsonObjMissing(), TypeError, "cannot encode 'Json' for COPY"),
        ([[1]], TypeError, "cannot encode 'list' for COPY"),
        ([(1,)], TypeError, "cannot encode 'tuple' for COPY"),
        ([decimal.Decimal(1)], TypeError, "cannot encode 'Decimal' for COPY"),
        (TimeIsoInt(1, 2), TypeError, "'int' object is not an instance of 'str'"),
        (DateTimeIsoNone(2024, 1, 2, tzinfo=PLUS_TWO), TypeError, "'NoneType' object is not an instance of 'str'"),
        (IsoRaises(2024, 1, 2, tzinfo=PLUS_TWO), LookupError, "no zone text"),
        (IndexRaises(2**200), ArithmeticError, "no index"),
        (JsonObjRaises(), KeyError, "'obj'"),
        ("\ud800", UnicodeEncodeError, None),
        (["\udfff"], UnicodeEncodeError, None),
    ],
    ids=repr,
)
def test_field_errors(value, error, message):
    with pytest.raises(error) as raised:
        field(value)
    if message is not None:
        assert str(raised.value) == message
    assert type(raised.value) is error


class TimeIsoTab(dt.time):
    def isoformat(self, *args):
        return "03:04\t05\n"


class DateTimeIsoTab(dt.datetime):
    def isoformat(self, *args):
        return "2024-01-02\t03:04:05+02:00"


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (TimeIsoTab(3, 4, 5), b"03:04\\t05\\n"),
        (DateTimeIsoTab(2024, 1, 2, tzinfo=PLUS_TWO), b"2024-01-02\\t03:04:05+02:00"),
        ([TimeIsoTab(3, 4, 5)], b'{"03:04\\t05\\n"}'),
    ],
    ids=["time", "datetime", "time-in-array"],
)
def test_isoformat_text_of_subclasses_cannot_break_the_row(value, expected):
    assert field(value) == expected


def test_iterator_and_row_errors_pass_through():
    def failing_rows():
        yield (1,)
        raise ConnectionError("source gone")

    with pytest.raises(ConnectionError, match="^source gone$"):
        encode(failing_rows(), 1 << 20)
    with pytest.raises(TypeError, match="^'int' object is not iterable$"):
        encode(iter([5]), 0)


def test_a_failed_call_drops_its_chunk_and_the_rows_it_took():
    rows = iter([(1,), (decimal.Decimal(1),), (2,)])
    with pytest.raises(TypeError):
        encode(rows, 1 << 20)
    assert encode(rows, 1 << 20) == b"2\n"


def test_subclass_of_list_refused_as_scalar_is_an_array_even_if_it_looks_like_json():
    class Json(list):  # no `obj`: the scalar encoders refuse it
        pass

    assert field(Json([1, None])) == b'{"1",NULL}'


def test_json_writer_lookup_is_retried_until_it_succeeds():
    run_python(
        """
        import sys, types
        from django_zun import _zun_driver as zd

        try:
            zd.encode_copy_chunk(iter([({"a": 1},)]), 0)
        except ImportError:
            pass
        else:
            raise AssertionError("no JSON writer, yet the dict was encoded")
        dbapi = types.ModuleType("django_zun.dbapi")
        sys.modules["django_zun.dbapi"] = dbapi
        try:
            zd.encode_copy_chunk(iter([({"a": 1},)]), 0)
        except AttributeError:
            pass
        else:
            raise AssertionError("no _copy_json_dumps, yet the dict was encoded")
        dbapi._copy_json_dumps = lambda value: "J"
        assert zd.encode_copy_chunk(iter([({"a": 1},)]), 0) == b"J\\n"
        # Found once, kept: a later change to the module is not seen.
        dbapi._copy_json_dumps = lambda value: "K"
        assert zd.encode_copy_chunk(iter([({"a": 1},)]), 0) == b"J\\n"
        """
    )


def test_missing_uuid_class_fails_every_value_past_the_basic_types_until_found():
    run_python(
        """
        import datetime, sys
        from django_zun import _zun_driver as zd

        encode = zd.encode_copy_chunk
        real = sys.modules.pop("uuid", None)
        sys.modules["uuid"] = None
        for value in (datetime.date(2024, 1, 2), {"a": 1}, [datetime.date(2024, 1, 2)]):
            try:
                encode(iter([(value,)]), 0)
            except RuntimeError as error:
                assert str(error) == "uuid.UUID unavailable", error
            else:
                raise AssertionError(value)
        # The exact basic types come before the lookup.
        assert encode(iter([("s", True, 1, 1.5, datetime.datetime(2024, 1, 2))]), 0) == (
            b"s\\tt\\t1\\t1.5\\t2024-01-02T00:00:00\\n"
        )
        del sys.modules["uuid"]
        import uuid
        assert encode(iter([(datetime.date(2024, 1, 2), uuid.UUID(int=1))]), 0) == (
            b"2024-01-02\\t00000000-0000-0000-0000-000000000001\\n"
        )
        """
    )


def test_missing_utc_zone_fails_every_datetime_until_found():
    run_python(
        """
        import datetime, sys, types
        from django_zun import _zun_driver as zd

        encode = zd.encode_copy_chunk
        assert encode(iter([(datetime.date(2024, 1, 2),)]), 0) == b"2024-01-02\\n"
        sys.modules["datetime"] = types.ModuleType("datetime")
        for value in (datetime.datetime(2024, 1, 2), datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc)):
            try:
                encode(iter([(value,)]), 0)
            except RuntimeError as error:
                assert str(error) == "timezone.utc unavailable", error
            else:
                raise AssertionError(value)
        sys.modules["datetime"] = datetime
        assert encode(iter([(datetime.datetime(2024, 1, 2),)]), 0) == b"2024-01-02T00:00:00\\n"
        """
    )


# --- a real COPY into the server ---------------------------------------------

TRICKY_TEXTS = [
    "",
    "plain",
    "back\\slash",
    "tab\there",
    "new\nline",
    "carriage\rreturn",
    "\\.",
    "\\N",
    "NULL",
    'double "quotes" and \'single\'',
    "{braces},commas",
    "\x01\x07\x1b control",
    "h\u00e9 \u20ac \U0001f600",
    "  padded  ",
]

ROUND_TRIP_COLUMNS = (
    "n int8, big numeric, t text, b bool, f float8, ts timestamp, tstz timestamptz, d date, "
    "tm time, tmtz timetz, u uuid, j jsonb, ta text[], ia int8[], tsa timestamptz[]"
)


def round_trip_rows():
    rows = []
    for i, text in enumerate(TRICKY_TEXTS):
        rows.append(
            (
                i - 3,
                2**100 + i,
                text,
                i % 2 == 0,
                [0.1, 1e20, 1e-7, -0.0, 1.7976931348623157e308, 5e-324, -2.5][i % 7],
                dt.datetime(2024, 1, 2, 3, 4, 5, i),
                [
                    dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC),
                    dt.datetime(2024, 1, 2, 3, 4, 5, 120, tzinfo=PLUS_TWO),
                ][i % 2],
                dt.date(2000 + i, 2, 28),
                dt.time(i, 4, 5, 6),
                dt.time(i, 4, 5, tzinfo=PLUS_TWO),
                uuid.UUID(int=i * 2**100 + 7),
                {"text": text, "i": i, "list": [text, None]},
                [text, None, text.upper()],
                [i, None, -(2**62)],
                [dt.datetime(2024, 1, 2, i, tzinfo=UTC)],
            )
        )
    rows.append((None,) * 15)
    rows.append(
        (
            0,
            0,
            "special floats",
            False,
            float("nan"),
            None,
            None,
            None,
            None,
            None,
            None,
            Json(TRICKY_TEXTS),
            [],
            [],
            [],
        )
    )
    rows.append((1, 1, "inf", True, float("inf"), None, None, None, None, None, None, None, None, None, None))
    rows.append((2, 2, "-inf", True, float("-inf"), None, None, None, None, None, None, None, None, None, None))
    return rows


def test_server_reads_the_chunks_back_as_the_rows(cluster, json_dumps):
    psycopg = pytest.importorskip("psycopg")
    rows = round_trip_rows()
    with psycopg.connect(
        host=cluster.host, port=cluster.port, dbname=cluster.dbname, user=cluster.user_trust
    ) as conn:
        conn.execute("SET TIME ZONE 'UTC'")
        conn.execute(f"CREATE TEMP TABLE copy_target (pos serial, {ROUND_TRIP_COLUMNS})")
        names = ROUND_TRIP_COLUMNS.replace(",", "").split()[0::2]
        with conn.cursor() as cur:
            with cur.copy(f"COPY copy_target ({', '.join(names)}) FROM STDIN") as copy:
                iterator = iter(rows)
                # A small min_bytes makes many chunks, so row boundaries are
                # exercised as well.
                while chunk := encode(iterator, 200):
                    copy.write(chunk)
            cur.execute(f"SELECT {', '.join(names)} FROM copy_target ORDER BY pos")
            back = cur.fetchall()

    assert len(back) == len(rows)
    for sent, got in zip(rows, back):
        for name, value, read in zip(names, sent, got):
            if value is None:
                assert read is None, name
            elif isinstance(value, float) and math.isnan(value):
                assert math.isnan(read)
            elif name == "f":
                assert read == value and math.copysign(1, read) == math.copysign(1, value)
            elif name == "tm":
                assert read == value
            elif name == "tmtz":
                assert read.replace(tzinfo=None) == value.replace(tzinfo=None)
                assert read.utcoffset() == value.utcoffset()
            elif name == "j":
                # The server parsed the writer's text, whatever its spacing.
                written = value.obj if isinstance(value, Json) else value
                assert read == json.loads(json_dumps(written)), name
            else:
                assert read == value, name
