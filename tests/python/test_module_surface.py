"""The extension module as the interpreter sees it: what importing it does, the
names it exports, its classes' flags, members, signatures and docstrings, and
the argument errors shared by every member that takes parameters."""

from __future__ import annotations

import inspect
import subprocess
import sys
import textwrap
import types

import pytest

from django_zun import _zun_driver as zd

CLASSES = [zd.PgDriver, zd.PgTransaction, zd.PgCopyOut, zd.PgCopyIn, zd.PgAwaitable]

PY_TPFLAGS_HAVE_GC = 1 << 14


def run_python(code: str) -> None:
    """Runs `code` in a fresh interpreter, so the module is imported anew."""
    done = subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == 0, done.stderr


def test_import_starts_no_thread_imports_nothing_and_leaves_environ_alone():
    run_python(
        """
        import os, sys, threading

        import django_zun

        def snapshot():
            return (
                threading.active_count(),
                len(os.listdir("/proc/self/task")),
                dict(os.environ),
                set(sys.modules),
            )

        before = snapshot()
        import django_zun._zun_driver
        after = snapshot()
        assert after[:3] == before[:3], (before[:2], after[:2])
        assert after[3] - before[3] == {"django_zun._zun_driver"}, after[3] - before[3]
        """
    )


def test_all_lists_the_exports_in_order_of_creation():
    assert zd.__all__ == [
        "PgDriver",
        "PgTransaction",
        "PgCopyOut",
        "PgCopyIn",
        "PgAwaitable",
        "encode_copy_chunk",
    ]
    # Each name is bound to the object of that name, not to a stand-in.
    assert [getattr(zd, name).__name__ for name in zd.__all__] == zd.__all__


def test_a_second_import_adds_the_same_classes_again():
    run_python(
        """
        import importlib, sys

        first = importlib.import_module("django_zun._zun_driver")
        del sys.modules["django_zun._zun_driver"]
        second = importlib.import_module("django_zun._zun_driver")
        assert second is not first
        assert second.__all__ == first.__all__
        for name in first.__all__[:-1]:
            assert getattr(second, name) is getattr(first, name), name
        assert second.encode_copy_chunk.__self__ is second
        """
    )


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_is_named_alone_and_belongs_to_builtins(cls):
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__
    assert cls.__name__ in zd.__all__


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_cannot_be_called(cls):
    with pytest.raises(TypeError, match=rf"^cannot create '{cls.__name__}' instances$"):
        cls()


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_cannot_be_subclassed(cls):
    with pytest.raises(TypeError, match=rf"^type '{cls.__name__}' is not an acceptable base type$"):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_only_the_awaitable_takes_part_in_cyclic_gc(cls):
    # A PgAwaitable holds done callbacks, a value or an exception, which can
    # refer back to it; the other classes hold no Python objects of callers.
    assert bool(cls.__flags__ & PY_TPFLAGS_HAVE_GC) == (cls is zd.PgAwaitable)


METHOD, STATIC, PROPERTY, SLOT = "method", "static", "property", "slot"

MEMBERS = {
    zd.PgDriver: {
        "connect": STATIC,
        "close_sync": METHOD,
        "query": METHOD,
        "execute": METHOD,
        "query_many": METHOD,
        "fetch_dicts": METHOD,
        "fetch_models": METHOD,
        "copy_in": METHOD,
        "server_version": METHOD,
        "query_sync": METHOD,
        "execute_sync": METHOD,
        "fetch_dicts_sync": METHOD,
        "fetch_models_sync": METHOD,
        "copy_in_sync": METHOD,
        "copy_out_sync": METHOD,
        "batch_execute_sync": METHOD,
        "begin": METHOD,
        "pin": METHOD,
        "credential_error": PROPERTY,
    },
    zd.PgTransaction: {
        "query": METHOD,
        "execute": METHOD,
        "query_sync": METHOD,
        "execute_sync": METHOD,
        "batch_execute_sync": METHOD,
        "commit": METHOD,
        "rollback": METHOD,
        "commit_sync": METHOD,
        "rollback_sync": METHOD,
        "release_sync": METHOD,
        "transaction_status": METHOD,
        "savepoint": METHOD,
        "savepoint_release": METHOD,
        "savepoint_rollback": METHOD,
        "copy_in": METHOD,
        "copy_in_sync": METHOD,
        "copy_out_sync": METHOD,
    },
    zd.PgAwaitable: {
        "_asyncio_future_blocking": PROPERTY,
        "_loop": PROPERTY,
        "_cancel_message": PROPERTY,
        "get_loop": METHOD,
        "_wake": METHOD,
        "add_done_callback": METHOD,
        "remove_done_callback": METHOD,
        "_make_cancelled_error": METHOD,
        "result": METHOD,
        "exception": METHOD,
        "cancel": METHOD,
        "cancelled": METHOD,
        "done": METHOD,
        "__await__": SLOT,
        "__iter__": SLOT,
        "__next__": SLOT,
    },
    zd.PgCopyIn: {
        "write": METHOD,
        "finish": METHOD,
        "write_sync": METHOD,
        "finish_sync": METHOD,
        "close": METHOD,
    },
    zd.PgCopyOut: {
        "__enter__": METHOD,
        "__exit__": METHOD,
        "close": METHOD,
        "__iter__": SLOT,
        "__next__": SLOT,
    },
}

KIND_OF_DESCRIPTOR = {
    types.MethodDescriptorType: METHOD,
    staticmethod: STATIC,
    types.GetSetDescriptorType: PROPERTY,
    types.WrapperDescriptorType: SLOT,
}


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_has_exactly_its_members_of_their_kinds(cls):
    own = {
        name: KIND_OF_DESCRIPTOR.get(type(value), type(value).__name__)
        for name, value in vars(cls).items()
        if name not in ("__doc__", "__module__")
    }
    assert own == MEMBERS[cls]


SIGNATURES = [
    (
        zd.PgDriver.connect,
        "(host, port, dbname, user, password, pool_size=100, sslmode='prefer', "
        "ca_cert_path=None, prepared_statements=True, prepare_threshold=5, prepared_max=100, "
        "server_settings=None, application_name=None, client_cert_path=None, "
        "client_key_path=None, connect_timeout=None, keepalives=None, keepalives_idle=None, "
        "pool_min_size=None, pool_wait_timeout=None, pool_max_lifetime=None, pool_max_idle=None, "
        "credential_provider=None, credential_ttl=None)",
    ),
    (zd.PgDriver.close_sync, "(self, /)"),
    (zd.PgDriver.query, "(self, /, sql, params)"),
    (zd.PgDriver.execute, "(self, /, sql, params)"),
    (zd.PgDriver.query_many, "(self, /, queries)"),
    (zd.PgDriver.fetch_dicts, "(self, /, sql, params, attnames)"),
    (zd.PgDriver.fetch_models, "(self, /, sql, params, attnames, model_cls, db_alias)"),
    (zd.PgDriver.copy_in, "(self, /, sql)"),
    (zd.PgDriver.server_version, "(self, /)"),
    (zd.PgDriver.query_sync, "(self, /, sql, params)"),
    (zd.PgDriver.execute_sync, "(self, /, sql, params)"),
    (zd.PgDriver.fetch_dicts_sync, "(self, /, sql, params, attnames)"),
    (zd.PgDriver.fetch_models_sync, "(self, /, sql, params, attnames, model_cls, db_alias)"),
    (zd.PgDriver.copy_in_sync, "(self, /, sql)"),
    (zd.PgDriver.copy_out_sync, "(self, /, sql)"),
    (zd.PgDriver.batch_execute_sync, "(self, /, sql)"),
    (zd.PgDriver.begin, "(self, /)"),
    (zd.PgDriver.pin, "(self, /)"),
    (zd.PgTransaction.query, "(self, /, sql, params)"),
    (zd.PgTransaction.execute, "(self, /, sql, params)"),
    (zd.PgTransaction.query_sync, "(self, /, sql, params)"),
    (zd.PgTransaction.execute_sync, "(self, /, sql, params)"),
    (zd.PgTransaction.batch_execute_sync, "(self, /, sql)"),
    (zd.PgTransaction.commit, "(self, /)"),
    (zd.PgTransaction.rollback, "(self, /)"),
    (zd.PgTransaction.commit_sync, "(self, /)"),
    (zd.PgTransaction.rollback_sync, "(self, /)"),
    (zd.PgTransaction.release_sync, "(self, /)"),
    (zd.PgTransaction.transaction_status, "(self, /)"),
    (zd.PgTransaction.savepoint, "(self, /, name)"),
    (zd.PgTransaction.savepoint_release, "(self, /, name)"),
    (zd.PgTransaction.savepoint_rollback, "(self, /, name)"),
    (zd.PgTransaction.copy_in, "(self, /, sql)"),
    (zd.PgTransaction.copy_in_sync, "(self, /, sql)"),
    (zd.PgTransaction.copy_out_sync, "(self, /, sql)"),
    (zd.PgAwaitable.get_loop, "(self, /)"),
    (zd.PgAwaitable._wake, "(self, /)"),
    (zd.PgAwaitable.add_done_callback, "(self, /, fn_cb, *, context=None)"),
    (zd.PgAwaitable.remove_done_callback, "(self, /, fn)"),
    (zd.PgAwaitable._make_cancelled_error, "(self, /)"),
    (zd.PgAwaitable.result, "(self, /)"),
    (zd.PgAwaitable.exception, "(self, /)"),
    (zd.PgAwaitable.cancel, "(self, /, msg=None)"),
    (zd.PgAwaitable.cancelled, "(self, /)"),
    (zd.PgAwaitable.done, "(self, /)"),
    (zd.PgCopyIn.write, "(self, /, data)"),
    (zd.PgCopyIn.finish, "(self, /)"),
    (zd.PgCopyIn.write_sync, "(self, /, data)"),
    (zd.PgCopyIn.finish_sync, "(self, /)"),
    (zd.PgCopyIn.close, "(self, /)"),
    (zd.PgCopyOut.__enter__, "(self, /)"),
    (zd.PgCopyOut.__exit__, "(self, /, _exc_type, _exc, _tb)"),
    (zd.PgCopyOut.close, "(self, /)"),
    (zd.encode_copy_chunk, "(rows, min_bytes)"),
]


@pytest.mark.parametrize(("member", "expected"), SIGNATURES, ids=lambda v: getattr(v, "__qualname__", ""))
def test_signature_is_read_from_the_docstring(member, expected):
    assert str(inspect.signature(member)) == expected


DOCSTRINGS = [
    (zd.PgDriver, None),
    (zd.PgTransaction, None),
    (zd.PgAwaitable, None),
    (
        zd.PgCopyIn,
        "An in-flight ``COPY ... FROM STDIN``. Obtained by awaiting\n"
        "``PgDriver.copy_in`` / ``PgTransaction.copy_in`` (or their\n"
        "``_sync`` variants). Dropping it without ``finish`` aborts the COPY\n"
        "(``CopyFail``) — the server discards every row and the connection\n"
        "returns to the pool usable.",
    ),
    (
        zd.PgCopyOut,
        "Streaming counterpart to ``cursor.copy()``. Each ``__next__`` call\n"
        "pulls one CopyData chunk; rows aren't aligned to chunk boundaries,\n"
        "so the Python wrapper handles line-splitting. EOF or close()\n"
        "drops the inner session, returning the connection to the pool.",
    ),
    (
        zd.encode_copy_chunk,
        "Encode rows pulled from `rows` (an iterator of sequences) as COPY\n"
        "text lines until at least `min_bytes` accumulate or the iterator is\n"
        "exhausted. Returns the encoded chunk; empty bytes mean exhaustion.\n"
        "The Python COPY context managers loop this to stream a batch in\n"
        "bounded chunks — the GIL is held per chunk, not per batch.",
    ),
    (zd.PgDriver.server_version, "Get server version as integer (e.g., 160001 for 16.1)"),
    (zd.PgTransaction.query, "Query within the transaction — uses the pinned connection."),
    (zd.PgTransaction.batch_execute_sync, "Multi-statement DDL inside the pinned transaction."),
    (zd.PgTransaction.commit, "Commit the transaction — sends COMMIT and returns connection to pool."),
    (zd.PgTransaction.rollback, "Rollback the transaction — sends ROLLBACK and returns connection to pool."),
    (zd.PgTransaction.rollback_sync, "Sync rollback — paired with commit_sync for the test rollback path."),
    (zd.PgTransaction.copy_in_sync, "Blocking ``copy_in`` for the sync cursor path (releases the GIL)."),
    (zd.PgAwaitable.cancel, None),
    (zd.PgAwaitable.cancelled, None),
    (zd.PgAwaitable.done, None),
    (zd.PgCopyIn.write, "Send one chunk of encoded COPY body. Awaitable; resolves to None."),
    (zd.PgCopyIn.finish, "Complete the COPY. Awaitable; resolves to the server row count."),
    (zd.PgCopyIn.write_sync, "Blocking `write` for the sync cursor path (releases the GIL)."),
    (zd.PgCopyIn.finish_sync, "Blocking `finish` for the sync cursor path (releases the GIL)."),
    (
        zd.PgCopyIn.close,
        "Abort the COPY (``CopyFail``): the server discards all rows and the\n"
        "connection is reusable. Idempotent; safe after finish. Fast — it\n"
        "only drops the sink — so a single blocking variant serves both the\n"
        "sync and async context-manager error paths.",
    ),
    (
        zd.PgCopyOut.close,
        "Drop the in-flight stream and return the pool connection. Safe\n"
        "to call multiple times; subsequent ``__next__`` calls raise\n"
        "``StopIteration``.",
    ),
    (zd.PgCopyOut.__enter__, None),
    (zd.PgCopyOut.__exit__, None),
]


@pytest.mark.parametrize(("documented", "expected"), DOCSTRINGS, ids=lambda v: getattr(v, "__qualname__", ""))
def test_docstring_is_exact(documented, expected):
    assert documented.__doc__ == expected


def test_credential_error_property_has_a_docstring_of_its_own():
    prop = zd.PgDriver.__dict__["credential_error"]
    assert type(prop).__name__ == "getset_descriptor"
    # Its own text, about the refresh, not the class's or a generic one.
    assert isinstance(prop.__doc__, str) and prop.__doc__ != zd.PgDriver.__doc__
    assert "credential refresh" in prop.__doc__


def test_encode_copy_chunk_is_bound_to_the_module():
    assert zd.encode_copy_chunk.__self__ is zd
    assert zd.encode_copy_chunk.__module__ == zd.__name__


connect = zd.PgDriver.connect
REQUIRED = ("localhost", 5432, "db", "user", "secret")

ARGUMENT_ERRORS = [
    (
        connect,
        ("localhost",),
        {},
        "PgDriver.connect() missing 4 required positional arguments: 'port', 'dbname', 'user', and 'password'",
    ),
    (
        connect,
        (),
        {},
        "PgDriver.connect() missing 5 required positional arguments: "
        "'host', 'port', 'dbname', 'user', and 'password'",
    ),
    (
        connect,
        ("localhost", 5432, "db", "user"),
        {},
        "PgDriver.connect() missing 1 required positional argument: 'password'",
    ),
    (
        connect,
        ("localhost", 5432, "db"),
        {"password": "secret"},
        "PgDriver.connect() missing 1 required positional argument: 'user'",
    ),
    (
        connect,
        ("localhost",),
        {"dbname": "db"},
        "PgDriver.connect() missing 3 required positional arguments: 'port', 'user', and 'password'",
    ),
    (
        connect,
        REQUIRED + (None,) * 20,
        {},
        "PgDriver.connect() takes from 5 to 24 positional arguments but 25 were given",
    ),
    (connect, REQUIRED, {"host": "other"}, "PgDriver.connect() got multiple values for argument 'host'"),
    (connect, REQUIRED, {"bogus": 1}, "PgDriver.connect() got an unexpected keyword argument 'bogus'"),
    (
        zd.encode_copy_chunk,
        (iter([]),),
        {},
        "encode_copy_chunk() missing 1 required positional argument: 'min_bytes'",
    ),
    (
        zd.encode_copy_chunk,
        (iter([]), 0, 1),
        {},
        "encode_copy_chunk() takes 2 positional arguments but 3 were given",
    ),
    (
        zd.encode_copy_chunk,
        (),
        {"rows": iter([]), "min_bytes": 0, "extra": 1},
        "encode_copy_chunk() got an unexpected keyword argument 'extra'",
    ),
]


@pytest.mark.parametrize(("function", "args", "kwargs", "message"), ARGUMENT_ERRORS)
def test_malformed_call_raises_the_interpreters_type_error(function, args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        function(*args, **kwargs)
    assert str(raised.value) == message


WELL_FORMED_CALLS = [
    (connect, REQUIRED, {"pool_min_size": 0}, zd.PgDriver),
    (connect, (), dict(zip(("host", "port", "dbname", "user", "password"), REQUIRED), pool_min_size=0), zd.PgDriver),
    (connect, REQUIRED[:2], {"dbname": "db", "user": "user", "password": "secret", "pool_min_size": 0}, zd.PgDriver),
    (zd.encode_copy_chunk, (iter([]), 0), {}, bytes),
    (zd.encode_copy_chunk, (), {"min_bytes": 0, "rows": iter([])}, bytes),
]


@pytest.mark.parametrize(("function", "args", "kwargs", "result_type"), WELL_FORMED_CALLS)
def test_well_formed_call_gets_past_argument_extraction(function, args, kwargs, result_type):
    # Positional, keyword and mixed forms all reach the body, which opens no
    # connection (connect) or has nothing to encode.
    assert type(function(*args, **kwargs)) is result_type
