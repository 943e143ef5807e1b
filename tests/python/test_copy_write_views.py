"""A PgCopyIn write from a memoryview: the view's bytes, whatever its
layout (a slice, a stride, reversed, more than one dimension, readonly or
writable), as bytes(view) gives them; a view of another format keeps the
rule for sequences (each item an integer 0 to 255); a released view is
refused. The view's export is let go when the write returns. An object of
a class that defines __buffer__ (PEP 688) is read as memoryview() reads it,
by the same rules. Blocking and awaited, against the real server."""

from __future__ import annotations

import array

import pytest

from test_copy import admin, drv, rows, table  # noqa: F401: fixtures

BODY = b"1\tone\n2\ttwo\n"
STORED = [(1, "one"), (2, "two")]


class Exporter:
    """A class of its own that exports a buffer: `view` is what its
    __buffer__ returns (or raises, when it is an exception); it counts the
    releases of what it exported."""

    def __init__(self, view):
        self.view = view
        self.released = 0

    def __buffer__(self, flags):
        if isinstance(self.view, BaseException):
            raise self.view
        return self.view

    def __release_buffer__(self, view):
        self.released += 1


def doubled(body):
    # Every byte twice, so that a view with stride 2 (or -2) sees the body.
    return bytes(b for byte in body for b in (byte, byte))


VIEWS = [
    pytest.param(lambda: memoryview(BODY), STORED, id="readonly"),
    pytest.param(lambda: memoryview(bytearray(BODY)), STORED, id="writable"),
    pytest.param(lambda: memoryview(b"xx" + BODY + b"yy")[2:-2], STORED, id="slice"),
    pytest.param(lambda: memoryview(doubled(BODY))[::2], STORED, id="stride 2"),
    pytest.param(lambda: memoryview(bytearray(doubled(BODY)))[1::2], STORED, id="writable, stride 2"),
    pytest.param(lambda: memoryview(BODY[::-1])[::-1], STORED, id="reversed"),
    pytest.param(lambda: memoryview(BODY).cast("B", (2, len(BODY) // 2)), STORED, id="two dimensions"),
    pytest.param(lambda: memoryview(b""), [], id="empty"),
    pytest.param(lambda: memoryview(array.array("i", list(BODY))), STORED, id="format i, items 0 to 255"),
    pytest.param(lambda: Exporter(memoryview(BODY)), STORED, id="__buffer__"),
    pytest.param(lambda: Exporter(memoryview(doubled(BODY))[::2]), STORED, id="__buffer__, stride 2"),
    pytest.param(lambda: Exporter(memoryview(array.array("i", list(BODY)))), STORED, id="__buffer__, format i"),
]


async def write(copy, data, awaited):
    if awaited:
        await copy.write(data)
    else:
        copy.write_sync(data)


@pytest.mark.asyncio
@pytest.mark.parametrize("awaited", [False, True], ids=["write_sync", "write"])
@pytest.mark.parametrize(("make", "stored"), VIEWS)
async def test_a_view_writes_its_bytes(drv, table, make, stored, awaited):
    copy = await drv.copy_in(f"COPY {table} FROM STDIN")
    try:
        await write(copy, make(), awaited)
        assert await copy.finish() == len(stored)
    finally:
        copy.close()
    assert rows(drv, table) == stored


def released():
    view = memoryview(BODY)
    view.release()
    return view


@pytest.mark.asyncio
@pytest.mark.parametrize("awaited", [False, True], ids=["write_sync", "write"])
@pytest.mark.parametrize(("make", "error", "text"), [
    pytest.param(released, ValueError, "operation forbidden on released memoryview object", id="released"),
    pytest.param(lambda: memoryview(array.array("i", [49, 256])), OverflowError,
                 "out of range integral type conversion attempted", id="format i, an item above 255"),
    pytest.param(lambda: memoryview(BODY).cast("c"), TypeError, None, id="format c"),
    pytest.param(lambda: Exporter(ValueError("no buffer today")), ValueError, "no buffer today",
                 id="__buffer__ raises"),
    pytest.param(lambda: Exporter(released()), ValueError, "operation forbidden on released memoryview object",
                 id="__buffer__ gives a released view"),
])
async def test_a_view_that_is_refused_leaves_the_copy_untouched(drv, table, make, error, text, awaited):
    copy = await drv.copy_in(f"COPY {table} FROM STDIN")
    try:
        with pytest.raises(error) as info:
            await write(copy, make(), awaited)
        if text:
            assert str(info.value) == text
        await write(copy, b"3\tthree\n", awaited)
        assert await copy.finish() == 1
    finally:
        copy.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("awaited", [False, True], ids=["write_sync", "write"])
async def test_the_write_lets_the_view_go(drv, table, awaited):
    source = bytearray(BODY)
    view = memoryview(source)
    copy = await drv.copy_in(f"COPY {table} FROM STDIN")
    try:
        await write(copy, view, awaited)
        # A view with an export still held cannot be released, nor its
        # bytearray resized.
        view.release()
        source.extend(b"3\tthree\n")
        await write(copy, source[len(BODY):], awaited)
        assert await copy.finish() == 3
    finally:
        copy.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("awaited", [False, True], ids=["write_sync", "write"])
async def test_the_write_releases_what_a_class_exported(drv, table, awaited):
    exporter = Exporter(memoryview(BODY))
    copy = await drv.copy_in(f"COPY {table} FROM STDIN")
    try:
        await write(copy, exporter, awaited)
        assert exporter.released == 1
        assert await copy.finish() == 2
    finally:
        copy.close()
