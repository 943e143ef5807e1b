"""Python values through the server and back: each parameter goes in as
`SELECT $1::<type>` and the binary result comes back as a Python object.
Covers every family of parameter the driver converts, the objects results
become, NULLs, arrays of any dimension, ranges, JSON, date and time edges,
and the refusals with their exception classes and texts."""

from __future__ import annotations

import datetime as dt
import decimal
import enum
import gc
import math
import sys
import uuid
import weakref

import pytest
from psycopg.types.multirange import Multirange
from psycopg.types.range import Range

from django_zun import _zun_driver as zd

from test_copy_write_views import Exporter

UTC = dt.timezone.utc
D = decimal.Decimal


@pytest.fixture(scope="module")
def driver(cluster):
    # A session zone far from UTC: timestamptz results must come back in UTC
    # whatever the connection's TimeZone.
    drv = zd.PgDriver.connect(
        cluster.host,
        cluster.port,
        cluster.dbname,
        cluster.user_trust,
        cluster.password,
        pool_size=1,
        sslmode="disable",
        server_settings={"TimeZone": "Asia/Kolkata"},
    )
    yield drv
    drv.close_sync()


def select(driver, sql_type, value):
    rows, _description = driver.query_sync(f"SELECT $1::{sql_type}", [value])
    assert len(rows) == 1 and len(rows[0]) == 1
    return rows[0][0]


def fetch_one(driver, sql):
    rows, _description = driver.query_sync(sql, [])
    return rows[0][0]


def assert_same(got, expected):
    """Equal, of the same type, with the details == ignores: a Decimal's
    exponent, a float's NaN, a timestamptz's very UTC object."""
    assert type(got) is type(expected), (got, expected)
    if isinstance(expected, float) and math.isnan(expected):
        assert math.isnan(got)
    elif isinstance(expected, D):
        assert str(got) == str(expected)
    else:
        assert got == expected
    if isinstance(expected, (dt.datetime, dt.time)) and expected.tzinfo is UTC:
        assert got.tzinfo is UTC
    if isinstance(expected, list):
        for g, e in zip(got, expected):
            assert_same(g, e)


class Color(enum.IntEnum):
    RED = 7


class Text(str):
    pass


class Json:
    """A wrapper recognised by its class name, as psycopg's Json and Jsonb are."""

    def __init__(self, obj):
        self.obj = obj


class NoOffset(dt.tzinfo):
    def utcoffset(self, when):
        return None


U1 = uuid.UUID("12345678-1234-5678-1234-567812345678")
U2 = uuid.UUID(int=2**128 - 1)
PLUS2 = dt.timezone(dt.timedelta(hours=2))
NOON_UTC = dt.datetime(2024, 5, 6, 12, 0, 0, 123456, tzinfo=UTC)

# (value, SQL type, expected Python value back)
ROUND_TRIPS = [
    # NULL of every kind
    pytest.param(None, "int4", None, id="null-int4"),
    pytest.param(None, "text", None, id="null-text"),
    pytest.param(None, "jsonb", None, id="null-jsonb"),
    pytest.param(None, "int4[]", None, id="null-array"),
    pytest.param(None, "int4range", None, id="null-range"),
    # booleans
    pytest.param(True, "bool", True, id="bool-true"),
    pytest.param(False, "bool", False, id="bool-false"),
    # integers
    pytest.param(7, "int2", 7, id="int2"),
    pytest.param(-42, "int4", -42, id="int4"),
    pytest.param(-(2**63), "int8", -(2**63), id="int8-min"),
    pytest.param(2**63 - 1, "int8", 2**63 - 1, id="int8-max"),
    pytest.param(Color.RED, "int4", 7, id="intenum"),
    pytest.param(5, "numeric", D("5"), id="int-to-numeric"),
    # integers beyond 64 bits keep every digit
    pytest.param(2**63, "numeric", D(2**63), id="int-2**63-numeric-exact"),
    pytest.param(-(2**63) - 1, "numeric", D(-(2**63) - 1), id="int-below-int8-numeric-exact"),
    pytest.param(10**40 + 1, "numeric", D(10**40 + 1), id="int-10**40+1-numeric-exact"),
    pytest.param(10**400, "numeric", D(10**400), id="int-10**400-numeric"),
    # floats
    pytest.param(1.5, "float8", 1.5, id="float8"),
    pytest.param(0.5, "float4", 0.5, id="float4"),
    pytest.param(float("inf"), "float8", float("inf"), id="float8-inf"),
    pytest.param(float("nan"), "float8", float("nan"), id="float8-nan"),
    # decimals keep their scale
    pytest.param(D("1.50"), "numeric", D("1.50"), id="numeric-scale"),
    pytest.param(D("-0.000001"), "numeric", D("-0.000001"), id="numeric-small"),
    pytest.param(D("12345678901234567890.123456789"), "numeric", D("12345678901234567890.123456789"), id="numeric-long"),
    pytest.param(D("NaN"), "numeric", D("NaN"), id="numeric-nan"),
    pytest.param(D("-Infinity"), "numeric", D("-Infinity"), id="numeric-neg-infinity"),
    # text
    pytest.param("héllo ☃", "text", "héllo ☃", id="text-unicode"),
    pytest.param("", "text", "", id="text-empty"),
    pytest.param("x", "varchar", "x", id="varchar"),
    pytest.param("ab", "bpchar(3)", "ab ", id="bpchar"),
    pytest.param("n", "name", "n", id="name"),
    pytest.param(Text("sub"), "text", "sub", id="str-subclass"),
    pytest.param(("a", 1), "text", "('a', 1)", id="tuple-as-text"),
    pytest.param(dt.time(12, 34, 56), "time", dt.time(12, 34, 56), id="time-via-text"),
    # bytes
    pytest.param(b"\x00\xff", "bytea", b"\x00\xff", id="bytes"),
    pytest.param(b"", "bytea", b"", id="bytes-empty"),
    pytest.param(bytearray(b"ab\x00"), "bytea", b"ab\x00", id="bytearray-as-bytes"),
    pytest.param(memoryview(b"mv"), "bytea", b"mv", id="memoryview"),
    pytest.param(Exporter(memoryview(b"ex\x00")), "bytea", b"ex\x00", id="class-with-__buffer__"),
    # JSON: json comes back as dicts and lists, jsonb as its text
    pytest.param({"b": 1, "a": [1, 2.5, None, True]}, "json", {"a": [1, 2.5, None, True], "b": 1}, id="json-dict"),
    pytest.param({"u": 2**64 - 1, "s": -1}, "json", {"s": -1, "u": 2**64 - 1}, id="json-big-ints"),
    pytest.param({"d": D("1.5"), "when": dt.date(2024, 1, 2)}, "json", {"d": 1.5, "when": "2024-01-02"}, id="json-decimal-date"),
    pytest.param({"a": 1}, "jsonb", '{"a": 1}', id="jsonb-text"),
    pytest.param(Json([1, 2]), "json", [1, 2], id="json-wrapper"),
    pytest.param(Json("x"), "jsonb", '"x"', id="jsonb-wrapper"),
    # dates and times
    pytest.param(NOON_UTC, "timestamptz", NOON_UTC, id="timestamptz-utc"),
    pytest.param(
        dt.datetime(2024, 5, 6, 14, 0, tzinfo=PLUS2), "timestamptz", dt.datetime(2024, 5, 6, 12, 0, tzinfo=UTC), id="timestamptz-offset"
    ),
    pytest.param(dt.datetime(2024, 5, 6, 7, 8, 9, 1), "timestamp", dt.datetime(2024, 5, 6, 7, 8, 9, 1), id="timestamp-naive"),
    pytest.param(
        dt.datetime(2024, 5, 6, 7, 8, 9, tzinfo=NoOffset()), "timestamp", dt.datetime(2024, 5, 6, 7, 8, 9), id="timestamp-tz-no-offset"
    ),
    pytest.param(dt.datetime(1, 1, 1), "timestamp", dt.datetime(1, 1, 1), id="timestamp-min"),
    pytest.param(dt.datetime(9999, 12, 31, 23, 59, 59, 999999), "timestamp", dt.datetime(9999, 12, 31, 23, 59, 59, 999999), id="timestamp-max"),
    pytest.param(dt.date(2024, 2, 29), "date", dt.date(2024, 2, 29), id="date-leap"),
    pytest.param(dt.date(1, 1, 1), "date", dt.date(1, 1, 1), id="date-min"),
    pytest.param(dt.date(9999, 12, 31), "date", dt.date(9999, 12, 31), id="date-max"),
    pytest.param(dt.timedelta(days=1, seconds=5, microseconds=7), "interval", dt.timedelta(days=1, seconds=5, microseconds=7), id="interval"),
    pytest.param(-dt.timedelta(seconds=1.5), "interval", -dt.timedelta(seconds=1.5), id="interval-negative"),
    pytest.param(dt.timedelta(days=-40000), "interval", dt.timedelta(days=-40000), id="interval-long-negative"),
    pytest.param(dt.time(12, 0, tzinfo=PLUS2), "timetz", dt.time(12, 0, tzinfo=PLUS2), id="timetz"),
    pytest.param(
        dt.time(23, 59, 59, 999999, tzinfo=dt.timezone(-dt.timedelta(hours=15, minutes=59))),
        "timetz",
        dt.time(23, 59, 59, 999999, tzinfo=dt.timezone(-dt.timedelta(hours=15, minutes=59))),
        id="timetz-far-west",
    ),
    # UUIDs
    pytest.param(U1, "uuid", U1, id="uuid"),
    pytest.param(U2, "uuid", U2, id="uuid-max"),
    # arrays
    pytest.param([1, None, 3], "int4[]", [1, None, 3], id="int-array-null"),
    pytest.param([1, True], "int8[]", [1, 1], id="int-array-bool-element"),
    pytest.param([], "int4[]", [], id="array-empty"),
    pytest.param([None, None], "int4[]", [None, None], id="array-all-null"),
    pytest.param([1.5, 2], "float8[]", [1.5, 2.0], id="float-array"),
    pytest.param([True, None, False], "bool[]", [True, None, False], id="bool-array"),
    pytest.param(["a", 1, None], "text[]", ["a", "1", None], id="text-array-mixed"),
    pytest.param(['a"b', "c\\d", ""], "text[]", ['a"b', "c\\d", ""], id="text-array-quotes"),
    pytest.param([D("1.50"), None], "numeric[]", [D("1.50"), None], id="numeric-array"),
    pytest.param([U1, None, U2], "uuid[]", [U1, None, U2], id="uuid-array"),
    pytest.param([dt.date(2024, 1, 1), None], "date[]", [dt.date(2024, 1, 1), None], id="date-array"),
    pytest.param(
        [NOON_UTC, dt.datetime(2024, 5, 6, 14, 0, tzinfo=PLUS2)],
        "timestamptz[]",
        [NOON_UTC, dt.datetime(2024, 5, 6, 12, 0, tzinfo=UTC)],
        id="timestamptz-array",
    ),
    pytest.param([b"a", bytearray(b"\x00b"), None], "bytea[]", [b"a", b"\x00b", None], id="bytea-array"),
    pytest.param([Exporter(memoryview(b"a")), None], "bytea[]", [b"a", None], id="bytea-array-of-__buffer__"),
    pytest.param([{"b": 2, "a": 1}, None], "json[]", [{"a": 1, "b": 2}, None], id="json-array"),
    pytest.param([{"a": 1}], "jsonb[]", ['{"a": 1}'], id="jsonb-array"),
    pytest.param([[1, 2], [3, None]], "int4[]", [[1, 2], [3, None]], id="int-array-2d"),
    pytest.param([[[1]], [[2]]], "int4[]", [[[1]], [[2]]], id="int-array-3d"),
    pytest.param([["a", None], ["b", 'c"']], "text[]", [["a", None], ["b", 'c"']], id="text-array-2d"),
    pytest.param([[[[[[1]]]]]], "int4[]", [[[[[[1]]]]]], id="array-6d"),
    pytest.param([[b"\x0a\xff"]], "bytea[]", [[b"\x0a\xff"]], id="bytea-array-2d"),
    # ranges
    pytest.param(Range(1, 10), "int4range", Range(1, 10, "[)"), id="int4range"),
    pytest.param(Range(1, 10, "[]"), "int4range", Range(1, 11, "[)"), id="int4range-canonical"),
    pytest.param(Range(empty=True), "int4range", Range(empty=True), id="range-empty"),
    pytest.param(Range(None, dt.date(2024, 1, 1), "(]"), "daterange", Range(None, dt.date(2024, 1, 2), "()"), id="daterange-unbounded"),
    pytest.param(Range(D("1.5"), None, "[)"), "numrange", Range(D("1.5"), None, "[)"), id="numrange"),
    pytest.param(Range(NOON_UTC, None, "[)"), "tstzrange", Range(NOON_UTC, None, "[)"), id="tstzrange"),
    pytest.param([Range(1, 2), Range(empty=True)], "int4range[]", [Range(1, 2), Range(empty=True)], id="range-array"),
    pytest.param("{[1,3), [5,7)}", "int4multirange", Multirange([Range(1, 3), Range(5, 7)]), id="multirange"),
]


@pytest.mark.parametrize("value, sql_type, expected", ROUND_TRIPS)
def test_round_trip(driver, value, sql_type, expected):
    assert_same(select(driver, sql_type, value), expected)


@pytest.fixture(scope="module")
def custom_types(driver):
    suffix = uuid.uuid4().hex[:8]
    mood, positive = f"mood_{suffix}", f"positive_{suffix}"
    driver.batch_execute_sync(
        f"CREATE TYPE {mood} AS ENUM ('sad', 'ok', 'happy');"
        f" CREATE DOMAIN {positive} AS int4 CHECK (VALUE > 0)"
    )
    yield mood, positive
    driver.batch_execute_sync(f"DROP TYPE {mood}; DROP DOMAIN {positive}")


@pytest.mark.parametrize(
    "expression, param, expected",
    [
        ("'ok'::{mood}", None, "ok"),
        ("$1::{mood}", "happy", "happy"),
        ("ARRAY['sad', NULL, 'ok']::{mood}[]", None, ["sad", None, "ok"]),
        ("$1::{mood}[]", ["happy", None], ["happy", None]),
        ("3::{positive}", None, 3),
        ("$1::{positive}", 5, 5),
        ("NULL::{mood}", None, None),
    ],
)
def test_custom_types_in_results(driver, custom_types, expression, param, expected):
    mood, positive = custom_types
    sql = "SELECT " + expression.format(mood=mood, positive=positive)
    params = [] if "$1" not in sql else [param]
    rows, description = driver.query_sync(sql, params)
    assert_same(rows[0][0], expected)
    assert description[0][1] != 0


def test_custom_type_checks_reach_the_caller(driver, custom_types):
    _, positive = custom_types
    with pytest.raises(ValueError) as raised:
        driver.query_sync(f"SELECT $1::{positive}", [-1])
    assert str(raised.value).startswith(f'[23514] value for domain {positive} violates check constraint')


def test_uuid_result_is_built_without_parsing(driver):
    got = select(driver, "uuid", U1)
    assert isinstance(got, uuid.UUID)
    assert got.is_safe is uuid.SafeUUID.unknown
    assert str(got) == "12345678-1234-5678-1234-567812345678"


def test_description_names_type_oid(driver):
    rows, description = driver.query_sync("SELECT $1::int4 AS n, $2::text AS t", [1, "x"])
    assert rows == [(1, "x")]
    assert [(d[0], d[1]) for d in description] == [("n", 23), ("t", 25)]


# Result values the server writes itself: (SQL expression, expected)
RESULTS = [
    pytest.param("'1 year 1 mon 1 day 00:00:01.5'::interval", dt.timedelta(days=396, seconds=1, microseconds=500000), id="interval-year"),
    pytest.param("'-13 mons'::interval", dt.timedelta(days=-395), id="interval-neg-months"),
    pytest.param("'-1.5 seconds'::interval", -dt.timedelta(seconds=1.5), id="interval-neg-seconds"),
    pytest.param("'1000000 hours'::interval", dt.timedelta(hours=1000000), id="interval-long"),
    pytest.param("'12:00:00+05:30'::timetz", dt.time(12, tzinfo=dt.timezone(dt.timedelta(seconds=19800))), id="timetz"),
    pytest.param("'23:59:59.999999'::time", dt.time(23, 59, 59, 999999), id="time-max"),
    pytest.param("'2024-01-01 12:00:00+00'::timestamptz", dt.datetime(2024, 1, 1, 12, tzinfo=UTC), id="timestamptz-session-zone"),
    pytest.param("'NaN'::numeric", D("NaN"), id="numeric-nan"),
    pytest.param("'-Infinity'::numeric", D("-Infinity"), id="numeric-neg-infinity"),
    pytest.param("'1E+3'::numeric", D("1000"), id="numeric-exponent"),
    pytest.param("'é'::\"char\"", "\u00c3", id="char-high-byte"),
    pytest.param("'pg_class'::regclass", 1259, id="regclass"),
    pytest.param("4294967295::oid", 4294967295, id="oid-max"),
    pytest.param("'{\"b\": 1, \"a\": 2, \"b\": 3}'::json", {"a": 2, "b": 3}, id="json-repeated-key"),
    pytest.param("'18446744073709551615'::json", 18446744073709551615, id="json-u64"),
    pytest.param("'-1'::json", -1, id="json-neg"),
    pytest.param("'1.5'::json", 1.5, id="json-float"),
    pytest.param("'[0e400, -0.0E+999]'::json", [0.0, -0.0], id="json-zero-huge-exponent"),
    pytest.param("'1 2'::int2vector", "1 2", id="int2vector"),
    pytest.param("''::int2vector", "", id="int2vector-empty"),
    pytest.param("'3 4294967295'::oidvector", "3 4294967295", id="oidvector"),
    pytest.param("(SELECT indkey FROM pg_index WHERE indexrelid = 'pg_class_oid_index'::regclass)", "1", id="pg-index-indkey"),
    pytest.param("'{\"b\":  1}'::jsonb", '{"b": 1}', id="jsonb-normalised-text"),
    pytest.param("ARRAY[1, NULL, 3]", [1, None, 3], id="array-null"),
    pytest.param("'{{1,2},{3,4}}'::int4[]", [[1, 2], [3, 4]], id="array-2d"),
    pytest.param("'[1,)'::int4range", Range(1, None, "[)"), id="range-unbounded"),
    pytest.param("'empty'::int4range", Range(empty=True), id="range-empty"),
    pytest.param("'{}'::int4multirange", Multirange([]), id="multirange-empty"),
]


@pytest.mark.parametrize("sql, expected", RESULTS)
def test_result_value(driver, sql, expected):
    assert_same(fetch_one(driver, f"SELECT {sql}"), expected)


def test_json_result_keys_in_byte_order(driver):
    got = fetch_one(driver, "SELECT '{\"b\": 1, \"a\": 2}'::json")
    assert list(got) == ["a", "b"]


@pytest.mark.parametrize(
    "sql, message",
    [
        pytest.param("'10000-01-01'::timestamp", "[22P02] timestamp value is outside the range Python can represent", id="timestamp-year-10000"),
        pytest.param("'10000-01-02'::timestamptz", "[22P02] timestamptz value is outside the range Python can represent", id="timestamptz-year-10000"),
        pytest.param("'10000-01-01'::date", "[22P02] date value is outside the range Python can represent", id="date-year-10000"),
        pytest.param("'1000000000 days'::interval", "[22P02] interval value is outside the range Python can represent", id="interval-too-long"),
        pytest.param("ARRAY['10000-01-01'::date]", "[22P02] date value is outside the range Python can represent", id="date-in-array"),
    ],
)
def test_result_outside_python(driver, sql, message):
    with pytest.raises(RuntimeError) as raised:
        fetch_one(driver, f"SELECT {sql}")
    assert str(raised.value) == message


def test_infinite_timestamp_is_refused_with_column_context(driver):
    with pytest.raises(RuntimeError) as raised:
        fetch_one(driver, "SELECT 'infinity'::timestamp AS t")
    text = str(raised.value)
    assert text.startswith("[22P02] error deserializing column 0 -> ")
    assert text.endswith(' (column "t", pg type timestamp)')


class WithoutObj:
    pass


WithoutObj.__name__ = "Json"


def bad_bounds_range():
    r = Range(1, 2)
    object.__setattr__(r, "_bounds", "<>")
    return r


# (value, SQL type, exception class, exact message or None for the class only)
REFUSED = [
    pytest.param({1: 2}, "json", TypeError, "'int' object is not an instance of 'str'", id="json-int-key"),
    pytest.param({"x": float("nan")}, "json", ValueError, "JSON does not support non-finite floats (NaN/Infinity)", id="json-nan"),
    pytest.param(WithoutObj(), "json", AttributeError, None, id="json-wrapper-without-obj"),
    pytest.param([True, 1], "bool[]", TypeError, "'int' object is not an instance of 'bool'", id="bool-array-int"),
    pytest.param([1, "a"], "int4[]", TypeError, None, id="int-array-str"),
    pytest.param([1, 2**63], "int8[]", OverflowError, None, id="int-array-overflow"),
    pytest.param([[[[[[[1]]]]]]], "int4[]", ValueError, "array nested deeper than PostgreSQL's 6 dimensions", id="array-7d"),
    pytest.param(
        [NOON_UTC, dt.datetime(2024, 1, 1)], "timestamptz[]", ValueError, "invalid datetime in array: premature end of input", id="datetime-array-naive"
    ),
    pytest.param(
        [NOON_UTC, 3], "timestamptz[]", ValueError, "invalid datetime in array: 'int' object is not an instance of 'datetime'", id="datetime-array-int"
    ),
    pytest.param([dt.date(2024, 1, 1), dt.datetime(2024, 1, 1)], "date[]", ValueError, "invalid date in array", id="date-array-datetime"),
    pytest.param(
        [b"ab", "c"], "bytea[]", ValueError, "invalid bytes in array: TypeError: a bytes-like object is required, not 'str'", id="bytes-array-str"
    ),
    pytest.param([U1, "x"], "uuid[]", ValueError, "invalid UUID in array: AttributeError: 'str' object has no attribute 'int'", id="uuid-array-str"),
    pytest.param(bad_bounds_range(), "int4range", ValueError, 'bound flags not valid: "<>"', id="range-bad-bounds"),
    pytest.param("\ud800", "text", UnicodeEncodeError, None, id="str-lone-surrogate"),
]


@pytest.mark.parametrize("value, sql_type, exc_class, message", REFUSED)
def test_refused_parameter(driver, value, sql_type, exc_class, message):
    with pytest.raises(exc_class) as raised:
        select(driver, sql_type, value)
    if message is not None:
        assert str(raised.value) == message


def test_int_beyond_int8_is_refused_not_rounded(driver):
    with pytest.raises(RuntimeError) as raised:
        select(driver, "int8", 2**63)
    text = str(raised.value)
    assert text.startswith("[22P02] ")
    assert "integer 9223372036854775808 out of range for bigint (int8)" in text


def test_nul_in_text_is_refused(driver):
    with pytest.raises(RuntimeError) as raised:
        select(driver, "text", "a\x00b")
    assert "text contains a NUL character, which a PostgreSQL text value cannot hold" in str(raised.value)


def test_list_among_texts_becomes_a_literal_the_server_checks(driver):
    # ["a", ["b"]] travels as the literal {"a",{"b"}}, whose dimensions do
    # not agree: the server, not the driver, refuses it.
    with pytest.raises(RuntimeError) as raised:
        select(driver, "text[]", ["a", ["b"]])
    assert str(raised.value).startswith("[22P02] malformed array literal")


def test_lone_surrogate_through_str_becomes_replacement(driver):
    class Odd:
        def __str__(self):
            return "a\ud800b"

    assert select(driver, "text", Odd()) == "a\ufffdb"


# ---- the direct paths of the common result types ---------------------------
#
# Text that is all ASCII is copied into a str after a word-wide scan; any
# other byte sends it through the UTF-8 decoder. The lengths and positions
# straddle the scan's 8-byte words and its tail.
TEXT_LENGTHS = (0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 62)  # name holds 63 bytes
ASCII = "xyzw0123" * 8


def _with_e_acute(length, at):
    base = ASCII[: length - 1]
    return base[:at] + "\u00e9" + base[at:]


TEXTS = (
    [pytest.param(ASCII[:n], id=f"ascii-{n}") for n in TEXT_LENGTHS]
    + [
        pytest.param(_with_e_acute(n, at), id=f"utf8-{n}-at-{at}")
        for n in TEXT_LENGTHS
        if n > 0
        for at in sorted({0, min(7, n - 1), min(8, n - 1), n - 1})
    ]
    + [pytest.param("\x7f~ \t\n", id="ascii-edges"), pytest.param("\u65e5\u672c\u8a9e", id="utf8-wide")]
)


@pytest.mark.parametrize("text", TEXTS)
@pytest.mark.parametrize("sql_type", ["text", "varchar", "name"])
def test_text_result_paths(driver, sql_type, text):
    assert_same(select(driver, sql_type, text), text)


# One-dimensional arrays of the fixed-width types are read straight into a
# list (without NULLs, with one size check for the whole array); arrays of
# more dimensions take the general decoder. Each case goes through both:
# wrapped in one more dimension, the general path must give the same list.
FIXED_ARRAYS = [
    pytest.param([], "int4", id="int4-empty"),
    pytest.param([0, 1, -1, 256, 257, -5, -6, 2**30, -(2**30), 2**31 - 1, -(2**31)], "int4", id="int4-edges"),
    pytest.param([1, None, 3, None], "int4", id="int4-nulls"),
    pytest.param([None], "int4", id="int4-only-null"),
    pytest.param(list(range(-600, 600, 7)), "int4", id="int4-many"),
    pytest.param([0, 1, -1, 2**15 - 1, -(2**15)], "int2", id="int2-edges"),
    pytest.param([0, 2**31, -(2**31) - 1, 2**62, 2**63 - 1, -(2**63)], "int8", id="int8-edges"),
    pytest.param([1.5, -0.0, float("inf"), float("-inf"), None, 0.25], "float4", id="float4"),
    pytest.param([1e-300, -0.0, float("inf"), 1.7976931348623157e308, 5e-324], "float8", id="float8"),
    pytest.param([True, False, None, True], "bool", id="bool"),
]


@pytest.mark.parametrize("values, element", FIXED_ARRAYS)
def test_fixed_width_array_paths(driver, values, element):
    direct = select(driver, f"{element}[]", values)
    nested = select(driver, f"{element}[][]", [values]) if values else []
    assert direct == values
    assert [direct] == nested if values else nested == []
    assert [type(v) for v in direct] == [type(v) for v in values]
    assert [type(v) for v in direct] == [type(v) for v in (nested[0] if values else [])]


def test_array_lower_bounds_are_dropped_on_both_paths(driver):
    assert fetch_one(driver, "SELECT '[5:7]={1,2,3}'::int4[]") == [1, 2, 3]
    assert fetch_one(driver, "SELECT '[5:6][1:1]={{1},{2}}'::int4[]") == [[1], [2]]


# A result of one column is read by a loop made for its column's type, a
# wider one by the loop over every column: both must give the same objects.
ONE_COLUMN_VALUES = [
    pytest.param("true", id="bool"),
    pytest.param("'x'::\"char\"", id="char"),
    pytest.param("-7::int2", id="int2"),
    pytest.param("123456::int4", id="int4"),
    pytest.param("(2::int8 ^ 40)::int8", id="int8"),
    pytest.param("4294967295::oid", id="oid"),
    pytest.param("'pg_class'::regclass", id="regclass"),
    pytest.param("1.5::float4", id="float4"),
    pytest.param("'-Infinity'::float8", id="float8"),
    pytest.param("'h\u00e9llo w\u00f6rld'::text", id="text"),
    pytest.param("'abc'::varchar", id="varchar"),
    pytest.param("'\\x01ff'::bytea", id="bytea"),
    pytest.param("ARRAY[1, NULL]::int4[]", id="int4-array"),
    pytest.param("'{{1}}'::int8[]", id="int8-array-2d"),
    pytest.param("'1.50'::numeric", id="general-numeric"),
    pytest.param("'2024-02-29'::date", id="general-date"),
]


@pytest.mark.parametrize("expression", ONE_COLUMN_VALUES)
def test_one_column_and_wider_results_agree(driver, expression):
    source = f"(VALUES ({expression}), (NULL), ({expression})) AS t(v)"
    one, _ = driver.query_sync(f"SELECT v FROM {source}", [])
    two, _ = driver.query_sync(f"SELECT v, 0 FROM {source}", [])
    assert [row[0] for row in one] == [row[0] for row in two]
    assert [type(row[0]) for row in one] == [type(row[0]) for row in two]
    assert one[1] == (None,) and one[0][0] is not None


# Ints from 0 to 65535 are made once and then shared by every result. The
# edges of that range, and the values just past them, must come back right
# on every way an integer column is read.
SHARED_RANGE_EDGES = [-(2**15), -257, -1, 0, 1, 255, 256, 257, 2**15 - 1, 2**16 - 1, 2**16, 2**16 + 1, 2**31 - 1]
INT_RANGES = {"int2": (-(2**15), 2**15 - 1), "int4": (-(2**31), 2**31 - 1), "int8": (-(2**63), 2**63 - 1), "oid": (0, 2**32 - 1)}


@pytest.mark.parametrize("sql_type", list(INT_RANGES))
def test_ints_at_the_edges_of_the_shared_range(driver, sql_type):
    low, high = INT_RANGES[sql_type]
    values = [v for v in SHARED_RANGE_EDGES if low <= v <= high]
    source = f"unnest($1::{sql_type}[]) WITH ORDINALITY AS t(v, n)"
    one, _ = driver.query_sync(f"SELECT v FROM {source} ORDER BY n", [values])
    wide, _ = driver.query_sync(f"SELECT v, n FROM {source} ORDER BY n", [values])
    assert [row[0] for row in one] == values
    assert [row[0] for row in wide] == values
    assert select(driver, f"{sql_type}[]", values) == values


# A shared int is handed out with a reference of its own: results that come
# and go leave its count where it was.
@pytest.mark.parametrize(
    "sql",
    [
        pytest.param("SELECT 30000::int2 FROM generate_series(1, 50)", id="one-column"),
        pytest.param("SELECT 30000::int4, 30000::int8 FROM generate_series(1, 50)", id="wide"),
        pytest.param("SELECT ARRAY[30000, 30000]::int4[] FROM generate_series(1, 50)", id="array"),
    ],
)
def test_shared_ints_keep_their_reference_counts(driver, sql):
    rows, _ = driver.query_sync(sql, [])
    first = rows[0][0][0] if isinstance(rows[0][0], list) else rows[0][0]
    assert first == 30000
    del rows
    before = sys.getrefcount(first)
    for _ in range(5):
        rows, _ = driver.query_sync(sql, [])
        del rows
    assert sys.getrefcount(first) == before


# Row tuples of plain values leave the cyclic collector as they are made. One
# that holds a container (an array's list, a range) must stay with it: a
# cycle through the row could otherwise never be collected.
@pytest.mark.parametrize(
    "expression, tracked",
    [
        pytest.param("7::int4", False, id="int4"),
        pytest.param("'h\u00e9'::text", False, id="text"),
        pytest.param("'\\x01'::bytea", False, id="bytea"),
        pytest.param("NULL::int4", False, id="null"),
        pytest.param("'2024-02-29'::date", False, id="date"),
        pytest.param("ARRAY[1, 2]::int4[]", True, id="array"),
        pytest.param("'{{1}}'::int8[]", True, id="array-2d"),
        pytest.param("'[1,3)'::int4range", True, id="range"),
    ],
)
def test_rows_of_plain_values_leave_the_cyclic_collector(driver, expression, tracked):
    for sql in (f"SELECT {expression}", f"SELECT {expression}, 0", f"SELECT 0, {expression}"):
        rows, _ = driver.query_sync(sql, [])
        assert gc.is_tracked(rows[0]) is tracked, sql


class Holder:
    pass


def test_a_cycle_through_a_row_is_collected(driver):
    rows, _ = driver.query_sync("SELECT ARRAY[1]::int4[]", [])
    holder = Holder()
    holder.row = rows[0]
    rows[0][0].append(holder)
    gone = weakref.ref(holder)
    del rows, holder
    gc.collect()
    assert gone() is None
