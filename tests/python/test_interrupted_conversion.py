"""A Ctrl-C (or SystemExit, or any BaseException that is not an Exception)
raised by Python code that the driver runs while it converts a value
(__index__, __float__, an isinstance hook, a UUID's `int`, a buffer export,
a sequence's __len__) stops the call: it is raised as it is, and nothing
reaches the server. Only ordinary errors (Exception subclasses) fall back to
the next reading of the value, in the end to its str(). Every method that
takes parameters, blocking and awaited, and the data of a COPY write.
Against the real server, on a one-connection driver, so that a statement
sent by mistake would show in the table and a connection left out of step
would show in the next call."""

from __future__ import annotations

import asyncio
import uuid

import pytest

from test_copy import admin, drv, table  # noqa: F401: fixtures

pytestmark = pytest.mark.usefixtures("admin")


class Stop(BaseException):
    """A BaseException of the caller's own, neither KeyboardInterrupt nor SystemExit."""


STOPS = [KeyboardInterrupt, SystemExit, Stop]


def raising(exception):
    def hook(*_args):
        raise exception("from the hook")

    return hook


# Each maker gives a value whose conversion runs Python code that raises
# `exception`, and whose str() is "7": what an ordinary error falls back to.
def with_index(exception):
    return type("WithIndex", (), {"__index__": raising(exception), "__str__": lambda self: "7"})()


def with_float(exception):
    return type("WithFloat", (), {"__float__": raising(exception), "__str__": lambda self: "7"})()


def with_isinstance_hook(exception):
    # isinstance(obj, uuid.UUID) reads __class__ of an object whose type is
    # no subclass: the property runs inside the driver's type test.
    return type("Disguised", (), {"__class__": property(raising(exception)), "__str__": lambda self: "7"})()


def with_uuid_int(exception):
    # A UUID whose `int` cannot be read (the driver reads the 16 bytes from
    # it) and whose str() is no UUID text.
    cls = type("BrokenUuid", (uuid.UUID,), {"int": property(raising(exception)), "__str__": lambda self: "7"})
    return object.__new__(cls)


def with_buffer(exception):
    return type("Exporter", (), {"__buffer__": raising(exception), "__str__": lambda self: "7"})()


# (id, value maker, how the value is passed as one parameter)
HOOKS = [
    ("__index__", with_index, lambda v: v),
    ("__float__", with_float, lambda v: v),
    ("isinstance hook", with_isinstance_hook, lambda v: v),
    ("UUID int", with_uuid_int, lambda v: v),
    ("__index__ in a JSON value", with_index, lambda v: {"k": v}),
    ("__float__ in a JSON list", with_float, lambda v: {"k": [v]}),
    ("UUID int in a list", with_uuid_int, lambda v: [uuid.uuid4(), v]),
    ("__buffer__", with_buffer, lambda v: v),
    ("__buffer__ in a list of bytes", with_buffer, lambda v: [b"a", v]),
    ("isinstance hook as a list's first element", with_isinstance_hook, lambda v: [v]),
]


def statement(table):
    return f"INSERT INTO {table} (id, note) VALUES (1, $1::text)"


def assert_nothing_sent(drv, table):
    # The insert did not run, and the one connection answers the next call.
    assert drv.query_sync(f"SELECT count(*) FROM {table}", [])[0] == [(0,)]
    assert drv.query_sync("SELECT $1::int + 1", [41])[0] == [(42,)]


@pytest.mark.parametrize("exception", STOPS, ids=lambda e: e.__name__)
@pytest.mark.parametrize(("hook", "make", "wrap"), HOOKS, ids=[h[0] for h in HOOKS])
def test_a_stop_raised_by_a_conversion_hook_stops_a_blocking_call(drv, table, hook, make, wrap, exception):
    with pytest.raises(exception, match="from the hook"):
        drv.execute_sync(statement(table), [wrap(make(exception))])
    assert_nothing_sent(drv, table)


@pytest.mark.asyncio
@pytest.mark.parametrize("exception", STOPS, ids=lambda e: e.__name__)
@pytest.mark.parametrize(("hook", "make", "wrap"), HOOKS, ids=[h[0] for h in HOOKS])
async def test_a_stop_raised_by_a_conversion_hook_stops_an_awaited_call(drv, table, hook, make, wrap, exception):
    with pytest.raises(exception, match="from the hook"):
        await drv.execute(statement(table), [wrap(make(exception))])
    assert_nothing_sent(drv, table)


@pytest.mark.parametrize("make", [with_index, with_float, with_isinstance_hook, with_uuid_int, with_buffer],
                         ids=["__index__", "__float__", "isinstance hook", "UUID int", "__buffer__"])
def test_an_ordinary_error_of_a_hook_still_falls_back_to_str(drv, table, make):
    drv.execute_sync(statement(table), [make(ValueError)])
    assert drv.query_sync(f"SELECT note FROM {table}", [])[0] == [("7",)]


class StoppingParams:
    """A parameter sequence whose __len__ stops the call; iterating it works."""

    def __init__(self, exception, items):
        self.exception, self.items = exception, items

    def __len__(self):
        raise self.exception("from the hook")

    def __getitem__(self, index):
        return self.items[index]

    def __iter__(self):
        return iter(self.items)


PARAMS = [
    pytest.param(lambda e: [with_index(e)], id="a parameter's __index__"),
    pytest.param(lambda e: StoppingParams(e, ["7"]), id="the parameter sequence's __len__"),
]


@pytest.mark.parametrize("params", PARAMS)
def test_every_blocking_method_that_takes_parameters(drv, table, params):
    sql = statement(table)
    returning = sql + " RETURNING id"
    for call in [
        lambda p: drv.query_sync(returning, p),
        lambda p: drv.execute_sync(sql, p),
        lambda p: drv.fetch_dicts_sync(returning, p, ["id"]),
    ]:
        with pytest.raises(KeyboardInterrupt):
            call(params(KeyboardInterrupt))
    # The transaction holds the one connection from here on.
    txn = drv.begin()
    for call in [lambda p: txn.query_sync(returning, p), lambda p: txn.execute_sync(sql, p)]:
        with pytest.raises(KeyboardInterrupt):
            call(params(KeyboardInterrupt))
    assert txn.query_sync(f"SELECT count(*) FROM {table}", [])[0] == [(0,)]
    txn.rollback_sync()
    assert_nothing_sent(drv, table)


@pytest.mark.asyncio
@pytest.mark.parametrize("params", PARAMS)
async def test_every_awaited_method_that_takes_parameters(drv, table, params):
    sql = statement(table)
    returning = sql + " RETURNING id"
    for call in [
        lambda p: drv.query(returning, p),
        lambda p: drv.execute(sql, p),
        lambda p: drv.fetch_dicts(returning, p, ["id"]),
        lambda p: drv.query_many([("SELECT 1", []), (sql, p)]),
    ]:
        with pytest.raises(KeyboardInterrupt):
            await call(params(KeyboardInterrupt))
    txn = await asyncio.to_thread(drv.begin)
    for call in [lambda p: txn.query(returning, p), lambda p: txn.execute(sql, p)]:
        with pytest.raises(KeyboardInterrupt):
            await call(params(KeyboardInterrupt))
    assert (await txn.query(f"SELECT count(*) FROM {table}", []))[0] == [(0,)]
    await txn.rollback()
    assert_nothing_sent(drv, table)


class StoppingData(StoppingParams):
    """COPY data whose __len__ stops the write; its items are the bytes."""


@pytest.mark.asyncio
@pytest.mark.parametrize("awaited", [False, True], ids=["write_sync", "write"])
async def test_a_stop_raised_while_taking_copy_data_writes_nothing(drv, table, awaited):
    copy = await drv.copy_in(f"COPY {table} FROM STDIN")
    data = StoppingData(KeyboardInterrupt, list(b"1\tsent\n"))
    try:
        with pytest.raises(KeyboardInterrupt):
            if awaited:
                await copy.write(data)
            else:
                copy.write_sync(data)
        # The COPY is untouched: the next write and the finish store only it.
        await copy.write(b"2\tnext\n")
        assert await copy.finish() == 1
    finally:
        copy.close()  # an open COPY would hold the table against its drop
    assert drv.query_sync(f"SELECT id, note FROM {table}", [])[0] == [(2, "next")]
