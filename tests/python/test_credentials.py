"""Drivers built with a `credential_provider`: what the provider is called
with and which answers it may give (every refusal and its text, none of them
showing a returned secret), real logins with the provider's password and user
name, the forced refresh after a rejected credential, an expired credential,
an interrupt or exit request raised in the provider, many callers behind one
provider call that hangs, a closed driver, a provider that calls back into
its own driver, `close_sync` stopping the background refresher without
waiting for a provider call that hangs, and an interpreter that exits while
a provider runs or hangs."""

from __future__ import annotations

import asyncio
import collections.abc
import contextlib
import datetime
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from django_zun import _zun_driver as zd
from test_copy import returns_within

SECRET = "hunter2-do-not-show"
FAILED = "django_zun credential_provider failed: "
REENTERED = (
    "django_zun: the credential_provider called back into the driver whose credential it is renewing; a "
    "provider must not use that driver"
)
PAST_EXPIRY = (
    "django_zun: the database credential is past its stated expiry and the provider returned another expired one"
)
MUST_RETURN = (
    "credential_provider must return str, or a mapping with a 'password' key (optionally 'username' and "
    "'expires_at'); got {}"
)
UNRECOGNISED = (
    "credential_provider returned an unrecognised key {}; accepted keys are 'password', 'username' and 'expires_at'"
)
NO_PASSWORD = "the mapping returned by credential_provider has no 'password' key"
CLOSED = "pool error: Pool has been closed"
FAR_FUTURE = 4_000_000_000  # seconds since the epoch, in 2096


def offline(provider, **overrides):
    """A driver for a server nobody asks: connect only calls the provider."""
    arguments = dict(
        host="127.0.0.1",
        port=1,
        dbname="db",
        user="u",
        password="p",
        pool_min_size=0,
        sslmode="require",
        credential_provider=provider,
    )
    arguments.update(overrides)
    return zd.PgDriver.connect(**arguments)


def online(cluster, provider, **overrides):
    """A driver whose every connection logs in through `provider`; the
    configured password is wrong, so only the provider's can work."""
    arguments = dict(
        host=cluster.host,
        port=cluster.port,
        dbname=cluster.dbname,
        user=cluster.user_scram,
        password="not the password",
        pool_size=2,
        pool_min_size=0,
        sslmode="require",
        credential_provider=provider,
    )
    arguments.update(overrides)
    return zd.PgDriver.connect(**arguments)


class Script:
    """A provider answering from a list (the last answer repeats); counts its
    calls and remembers the thread of each."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.threads = []
        self.arguments = []

    @property
    def calls(self):
        return len(self.threads)

    def __call__(self, coordinates):
        self.arguments.append(coordinates)
        self.threads.append(threading.current_thread())
        answer = self.answers[min(len(self.threads), len(self.answers)) - 1]
        if isinstance(answer, BaseException):
            raise answer
        return answer() if callable(answer) else answer


# ---- the provider's answers --------------------------------------------------------


class TimestampReturning:
    def __init__(self, value):
        self.value = value

    def timestamp(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class PlainMapping(collections.abc.Mapping):
    def __init__(self, **items):
        self.items_ = items

    def __getitem__(self, key):
        return self.items_[key]

    def __iter__(self):
        return iter(self.items_)

    def __len__(self):
        return len(self.items_)


def raising_from_key_error():
    try:
        raise KeyError("x")
    except KeyError as cause:
        raise ValueError("boom") from cause


@pytest.mark.parametrize(
    "answer, text",
    [
        (None, MUST_RETURN.format("<class 'NoneType'>")),
        (42, MUST_RETURN.format("<class 'int'>")),
        ([SECRET], MUST_RETURN.format("<class 'list'>")),
        ("\ud800" + SECRET, MUST_RETURN.format("<class 'str'>")),  # cannot be UTF-8
        ({"pwd": SECRET}, UNRECOGNISED.format('"pwd"')),
        ({"password": SECRET, 1: 2}, UNRECOGNISED.format('""')),
        ({"password": SECRET, "user\n": "x"}, UNRECOGNISED.format('"user\\n"')),
        ({}, NO_PASSWORD),
        ({"username": "u"}, NO_PASSWORD),
        ({"password": None}, "'password' must be a str, got <class 'NoneType'>"),
        ({"password": SECRET.encode()}, "'password' must be a str, got <class 'bytes'>"),
        ({"password": SECRET, "username": 5}, "'username' must be a str, got <class 'int'>"),
        ({"password": SECRET, "expires_at": "tomorrow"},
         "expires_at must be a datetime or a POSIX timestamp, got <class 'str'>"),
        ({"password": SECRET, "expires_at": -5.0},
         "expires_at is not a usable timestamp (-5): cannot convert float seconds to Duration: value is negative"),
        ({"password": SECRET, "expires_at": float("inf")},
         "expires_at is not a usable timestamp (inf): cannot convert float seconds to Duration: value is either "
         "too big or NaN"),
        ({"password": SECRET, "expires_at": 1e19}, "expires_at is out of range: 10000000000000000000"),
        ({"password": SECRET, "expires_at": TimestampReturning("soon")},
         "expires_at.timestamp() did not return a number: TypeError: must be real number, not str"),
        ({"password": SECRET, "expires_at": TimestampReturning(OSError("no clock"))},
         "expires_at.timestamp() failed: OSError: no clock"),
        (ValueError("cannot reach the vault"), "credential_provider raised ValueError: cannot reach the vault"),
        (raising_from_key_error, "credential_provider raised ValueError: boom (caused by 'x')"),
    ],
)
def test_refused_answers_fail_connect_with_their_text(answer, text):
    with pytest.raises(ConnectionError) as raised:
        offline(Script(answer))
    assert str(raised.value) == FAILED + text
    assert SECRET not in str(raised.value)


class Unclassifiable:
    """An answer whose instance check raises, and whose repr is a secret."""

    @property
    def __class__(self):
        raise LookupError("no class today")

    def __repr__(self):
        return SECRET


def test_an_answer_that_cannot_be_classified_is_no_mapping_and_is_never_shown(monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    with pytest.raises(ConnectionError) as raised:
        offline(lambda _coordinates: Unclassifiable())
    assert str(raised.value) == FAILED + MUST_RETURN.format(str(Unclassifiable))
    (report,) = reported
    assert isinstance(report.exc_value, LookupError)
    assert report.object is Unclassifiable
    assert SECRET not in str(raised.value)


def test_a_provider_that_cannot_be_called_fails_at_its_first_call():
    with pytest.raises(ConnectionError) as raised:
        offline(42)
    assert str(raised.value) == FAILED + "credential_provider raised TypeError: 'int' object is not callable"


@pytest.mark.parametrize(
    "answer",
    [
        "plain",
        type("Secret", (str,), {})("a str subclass"),
        {"password": "p", "username": "someone", "expires_at": None},
        {"password": "p", "expires_at": datetime.datetime(2090, 1, 1, tzinfo=datetime.timezone.utc)},
        {"password": "p", "expires_at": FAR_FUTURE},
        {"password": "p", "expires_at": 1e18},  # beyond the clock: never reached
        PlainMapping(password="p", username=None),
    ],
)
def test_accepted_answers(answer):
    drv = offline(Script(answer))
    assert drv.credential_error is None
    assert SECRET not in repr(drv)


def test_the_provider_is_told_the_configured_coordinates():
    script = Script("p")
    offline(script, host="db.example", port=6543, user="app", dbname="main")
    (coordinates,) = script.arguments
    assert type(coordinates) is dict
    assert list(coordinates.items()) == [("host", "db.example"), ("port", 6543), ("user", "app"), ("dbname", "main")]
    assert type(coordinates["port"]) is int
    # The first call runs on the thread that called connect.
    assert script.threads == [threading.current_thread()]


@pytest.mark.parametrize("expires_at", [0, -0.0, time.time() - 1])
def test_an_expired_credential_is_refused_at_the_call(expires_at):
    script = Script({"password": "p", "expires_at": expires_at})
    drv = offline(script)
    with pytest.raises(ConnectionError) as raised:
        drv.query_sync("SELECT 1", [])
    # Nothing is due for five seconds after a fetch: no second call.
    assert str(raised.value) == PAST_EXPIRY
    assert script.calls == 1


@pytest.mark.parametrize(
    "call",
    [
        lambda drv: drv.query("SELECT 1", []),
        lambda drv: drv.execute("SELECT 1", []),
        lambda drv: drv.fetch_dicts("SELECT 1 AS a", [], ["a"]),
        lambda drv: drv.query_many([("SELECT 1", [])]),
        lambda drv: drv.server_version(),
    ],
    ids=["query", "execute", "fetch_dicts", "query_many", "server_version"],
)
@pytest.mark.asyncio
async def test_an_expired_credential_is_refused_at_the_await(call):
    # The awaitable methods leave the renewal to their task: the call returns
    # its awaitable at once and the refusal comes at the await.
    script = Script({"password": "p", "expires_at": 0})
    drv = offline(script)
    awaitable = call(drv)
    with pytest.raises(ConnectionError) as raised:
        await awaitable
    assert str(raised.value) == PAST_EXPIRY
    assert script.calls == 1


@pytest.mark.parametrize("fresh", [True, False], ids=["fresh", "expired"])
@pytest.mark.parametrize("awaited", [False, True], ids=["blocking", "awaitable"])
def test_a_closed_driver_says_it_is_closed_whatever_its_credentials_age(fresh, awaited):
    script = Script({"password": "p", "expires_at": FAR_FUTURE if fresh else 0})
    drv = offline(script)
    drv.close_sync()
    async def awaited_query():
        return await drv.query("SELECT 1", [])

    with pytest.raises(ConnectionError) as raised:
        if awaited:
            asyncio.run(awaited_query())
        else:
            drv.query_sync("SELECT 1", [])
    assert str(raised.value) == CLOSED
    assert script.calls == 1


# ---- interrupts and exit requests from the provider -------------------------------

ESCAPES = [KeyboardInterrupt, SystemExit, GeneratorExit]


@pytest.mark.parametrize("kind", ESCAPES, ids=lambda kind: kind.__name__)
def test_an_interrupt_or_exit_from_the_provider_at_connect_is_raised_as_it_is(kind):
    raised = kind("from the provider")
    with pytest.raises(kind) as caught:
        offline(Script(raised))
    assert caught.value is raised


class RefusedThenExpired:
    """A provider whose first two credentials the server refuses; a
    `credential_ttl` this short lets each refusal force a refresh at once.
    The first never expires, so the background refresher sleeps throughout;
    the second expires two seconds after it is fetched. Every later call
    raises a new `kind`, remembering it with its thread, until `answer` is
    set."""

    def __init__(self, kind):
        self.kind = kind
        self.expires_at = None
        self.raised = []
        self.answer = None
        self.fetched = 0

    def __call__(self, _coordinates):
        self.fetched += 1
        if self.fetched == 1:
            return {"password": "rejected", "expires_at": FAR_FUTURE}
        if self.fetched == 2:
            self.expires_at = time.time() + 2
            return {"password": "rejected", "expires_at": self.expires_at}
        if self.answer is not None:
            return self.answer
        error = self.kind(f"call {self.fetched}")
        self.raised.append((threading.current_thread(), error))
        raise error

    def raised_on(self, thread):
        return [error for on, error in self.raised if on is thread]


def expired_and_due(cluster, provider):
    """A driver whose credential has expired and whose renewal is due. The
    first refused login forced a refresh that answered a credential the
    server refuses too; the second one forced a refresh whose call raised on
    the blocking pool, for that login's caller, who raised it: recorded
    nowhere and spaced by nothing."""
    drv = online(cluster, provider, credential_ttl=1e-6)
    with pytest.raises(ConnectionError) as refused:
        drv.query_sync("SELECT 1", [])
    assert "password authentication failed" in str(refused.value)
    with pytest.raises(provider.kind) as raised:
        drv.query_sync("SELECT 1", [])
    [(thread, error)] = provider.raised
    assert error is raised.value and thread is not threading.current_thread()
    while time.time() <= provider.expires_at:
        time.sleep(0.05)
    return drv


@pytest.mark.parametrize("kind", ESCAPES, ids=lambda kind: kind.__name__)
def test_an_interrupt_or_exit_from_the_provider_at_the_call_is_raised_as_it_is(cluster, kind):
    provider = RefusedThenExpired(kind)
    drv = expired_and_due(cluster, provider)
    try:
        here = threading.current_thread()
        caught = []
        for _ in range(2):  # the first holds nothing back: the second call asks again
            with pytest.raises(kind) as raised:
                drv.query_sync("SELECT 1", [])
            caught.append(raised.value)
        assert [id(error) for error in caught] == [id(error) for error in provider.raised_on(here)]
        assert drv.credential_error is None
        provider.answer = {"password": cluster.password, "expires_at": FAR_FUTURE}
        assert drv.query_sync("SELECT 1", [])[0] == [(1,)]
    finally:
        drv.close_sync()


@pytest.mark.parametrize("kind", ESCAPES, ids=lambda kind: kind.__name__)
@pytest.mark.asyncio
async def test_an_interrupt_or_exit_from_the_provider_run_for_an_awaitable_fails_that_awaitable(cluster, kind):
    # The provider runs on the blocking pool for the awaitable's task; what
    # it raises is that awaitable's outcome, the very same object.
    provider = RefusedThenExpired(kind)
    drv = expired_and_due(cluster, provider)
    try:
        with pytest.raises(kind) as raised:
            await drv.query("SELECT 1", [])
        thread, error = provider.raised[-1]
        assert raised.value is error
        assert thread is not threading.current_thread()
        assert drv.credential_error is None
        provider.answer = {"password": cluster.password, "expires_at": FAR_FUTURE}
        assert (await drv.query("SELECT 1", []))[0] == [(1,)]
    finally:
        drv.close_sync()


def test_ctrl_c_in_a_provider_on_the_main_thread_is_raised_as_keyboard_interrupt(cluster):
    # A real SIGINT while the provider sleeps: at connect, and when the call
    # itself renews an expired credential. Neither is recorded, and the next
    # call asks the provider again at once.
    script = textwrap.dedent(
        """
        import os, signal, sys, threading, time
        from django_zun import _zun_driver as zd

        signal.signal(signal.SIGINT, signal.default_int_handler)
        HOST, PORT, DB, USER, PASSWORD = sys.argv[1], int(sys.argv[2]), *sys.argv[3:6]
        asleep = threading.Event()
        calls = []
        expires_at = None

        def provider(_coordinates):
            global expires_at
            calls.append(threading.current_thread())
            step = len(calls)
            if step == 2:
                # Half a second from now: a slow login cannot make it an
                # answer that came expired.
                expires_at = time.time() + 0.5
                return {"password": "rejected", "expires_at": expires_at}
            if step == 3:
                raise SystemExit("raised to the refused login's caller")
            if step in (1, 4):
                asleep.set()
                time.sleep(30)
            return PASSWORD

        def interrupt_when_asleep():
            asleep.wait(30)
            asleep.clear()
            time.sleep(0.2)
            os.kill(os.getpid(), signal.SIGINT)

        def connect():
            return zd.PgDriver.connect(HOST, PORT, DB, USER, "not the password", pool_size=1, pool_min_size=0,
                                       sslmode="require", credential_provider=provider, credential_ttl=1e-6)

        threading.Thread(target=interrupt_when_asleep).start()
        try:
            connect()
        except KeyboardInterrupt:
            print("connect interrupted")
        drv = connect()
        try:
            drv.query_sync("SELECT 1", [])
        except SystemExit as error:
            print(error)
        while time.time() <= expires_at:
            time.sleep(0.05)
        threading.Thread(target=interrupt_when_asleep).start()
        try:
            drv.query_sync("SELECT 1", [])
        except KeyboardInterrupt:
            print("call interrupted", drv.credential_error)
        print(drv.query_sync("SELECT 1", [])[0], len(calls))
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script, cluster.host, str(cluster.port), cluster.dbname, cluster.user_scram,
         cluster.password],
        capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "connect interrupted", "raised to the refused login's caller", "call interrupted None", "[(1,)] 5"
    ]


# ---- many callers behind one provider call that hangs -------------------------------


def process_threads():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.asyncio
async def test_a_hung_provider_call_holds_no_thread_per_waiting_caller(cluster):
    hung = threading.Event()
    release = threading.Event()
    calls = []
    expires_at = None

    def provider(_coordinates):
        nonlocal expires_at
        calls.append(threading.current_thread())
        if len(calls) == 1:
            # Half a second after the fetch, however long the connect took.
            expires_at = time.time() + 0.5
            return {"password": "rejected", "expires_at": expires_at}
        hung.set()
        release.wait(60)
        return {"password": cluster.password, "expires_at": FAR_FUTURE}

    drv = online(cluster, provider, credential_ttl=1e-6)
    outcomes = {}

    def remember(name, call):
        try:
            outcomes[name] = call()
        except Exception as error:  # noqa: BLE001 - the test reads it
            outcomes[name] = error

    # The refused login forces a refresh, whose provider call hangs.
    refused = threading.Thread(target=remember, args=("refused", lambda: drv.query_sync("SELECT 1", [])))
    refused.start()
    waiter = None
    try:
        assert await asyncio.to_thread(hung.wait, 30)
        while time.time() <= expires_at:
            await asyncio.sleep(0.05)
        # A blocking caller waits on its own thread; an awaitable waits
        # without any, for as long as it takes.
        waiter = threading.Thread(target=remember, args=("blocking", lambda: drv.query_sync("SELECT 1", [])))
        waiter.start()
        patient = asyncio.ensure_future(drv.query("SELECT 1", []))
        before = process_threads()

        async def impatient(n):
            # A receiver-mode method among the statements.
            call = drv.server_version() if n % 10 == 0 else drv.query("SELECT 1", [])
            with contextlib.suppress(asyncio.TimeoutError):
                await asyncio.wait_for(call, 2)

        started = time.monotonic()
        gathered = asyncio.gather(*(impatient(n) for n in range(600)))
        peak = before
        while not gathered.done():
            assert time.monotonic() - started < 30, "the cancelled awaitables did not end"
            peak = max(peak, process_threads())
            await asyncio.sleep(0.05)
        await gathered
        peak = max(peak, process_threads())
        assert peak <= before + 30, f"{before} threads grew to {peak}"
        assert len(calls) == 2 and not patient.done()

        # The blocking pool is free: another driver resolves its host name
        # and answers at once.
        other = zd.PgDriver.connect("localhost", cluster.port, cluster.dbname, cluster.user_trust, "", pool_size=1,
                                    pool_min_size=0, sslmode="disable")
        try:
            assert returns_within(10, lambda: other.query_sync("SELECT 42", []))[0] == [(42,)]
        finally:
            other.close_sync()

        # close_sync ends every wait for the hung call with the closed error.
        started = time.monotonic()
        drv.close_sync()
        assert time.monotonic() - started < 5.5
        with pytest.raises(ConnectionError) as raised:
            await asyncio.wait_for(patient, 10)
        assert str(raised.value) == CLOSED
        waiter.join(10)
        assert isinstance(outcomes["blocking"], ConnectionError) and str(outcomes["blocking"]) == CLOSED
        assert len(calls) == 2
    finally:
        release.set()
        refused.join(30)
        if waiter is not None:
            waiter.join(30)
        drv.close_sync()


# ---- logins against the server -------------------------------------------------


@pytest.mark.parametrize("role", ["user_scram", "user_md5"])
def test_logins_use_the_providers_password(cluster, role):
    script = Script(cluster.password)
    drv = online(cluster, script, user=getattr(cluster, role))
    try:
        assert drv.query_sync("SELECT current_user", [])[0] == [(getattr(cluster, role),)]
        assert script.calls == 1
    finally:
        drv.close_sync()


@pytest.mark.parametrize("role", ["user_scram", "user_md5"])
def test_the_providers_user_name_replaces_the_configured_one(cluster, role):
    script = Script({"password": cluster.password, "username": getattr(cluster, role)})
    drv = online(cluster, script, user="nobody_configured")
    try:
        assert drv.query_sync("SELECT current_user", [])[0] == [(getattr(cluster, role),)]
        # The provider is still told the configured user.
        assert script.arguments[0]["user"] == "nobody_configured"
    finally:
        drv.close_sync()


def forced(cluster, *later_answers):
    """A provider whose first password is rejected; a credential_ttl this
    short lets the rejection force a refresh at once, and the stated expiry
    keeps the background refresher away meanwhile."""
    first = {"password": "rejected", "expires_at": FAR_FUTURE}
    return Script(first, *later_answers)


def test_a_rejected_credential_is_refreshed_once_and_retried(cluster):
    script = forced(cluster, {"password": cluster.password, "expires_at": FAR_FUTURE})
    drv = online(cluster, script, credential_ttl=1e-6)
    try:
        assert drv.query_sync("SELECT current_user", [])[0] == [(cluster.user_scram,)]
        assert script.calls == 2
        # The forced refresh ran on a thread of the runtime's blocking pool.
        assert script.threads[1] is not threading.current_thread()
        assert drv.credential_error is None
    finally:
        drv.close_sync()


def test_a_provider_that_keeps_answering_a_rejected_credential_gives_the_servers_error(cluster):
    script = forced(cluster)  # the rejected answer repeats
    drv = online(cluster, script, credential_ttl=1e-6)
    try:
        with pytest.raises(Exception) as raised:
            drv.query_sync("SELECT 1", [])
        assert "password authentication failed for user" in str(raised.value)
        assert "rejected" not in str(raised.value)
        assert script.calls == 2  # one forced refresh, never a third attempt
    finally:
        drv.close_sync()


def test_a_failed_forced_refresh_is_told_by_credential_error(cluster):
    script = forced(cluster, RuntimeError("token service down"))
    drv = online(cluster, script, credential_ttl=1e-6)
    try:
        with pytest.raises(Exception) as raised:
            drv.query_sync("SELECT 1", [])
        assert "password authentication failed" in str(raised.value)
        assert drv.credential_error == "credential_provider raised RuntimeError: token service down"
        assert script.calls == 2
    finally:
        drv.close_sync()


def test_a_refusal_that_is_no_rejection_of_the_credential_forces_nothing(cluster):
    script = Script({"password": cluster.password, "expires_at": FAR_FUTURE})
    drv = online(cluster, script, credential_ttl=1e-6, dbname="no_such_database_here")
    try:
        with pytest.raises(Exception) as raised:
            drv.query_sync("SELECT 1", [])
        assert "does not exist" in str(raised.value)
        assert script.calls == 1
    finally:
        drv.close_sync()


def test_a_provider_calling_back_into_its_driver_gets_an_error_not_a_deadlock(cluster):
    holder = {}
    seen = []

    def renew():
        try:
            holder["driver"].query_sync("SELECT 1", [])
        except RuntimeError as error:
            seen.append(str(error))
        return {"password": cluster.password, "expires_at": FAR_FUTURE}

    drv = online(cluster, forced(cluster, renew), credential_ttl=1e-6)
    holder["driver"] = drv
    try:
        assert drv.query_sync("SELECT 1", [])[0] == [(1,)]
        assert seen == [REENTERED]
    finally:
        del holder["driver"]
        drv.close_sync()


@pytest.mark.parametrize("where", ["forced refresh", "background refresh"])
def test_a_slow_provider_holds_up_no_other_connection(cluster, where):
    """The runtime has one worker unless told otherwise: a provider call that
    ran there would stall every connection of every driver."""
    blocked = threading.Event()
    release = threading.Event()
    good = {"password": cluster.password, "expires_at": FAR_FUTURE}

    returned = []

    def slow():
        blocked.set()
        release.wait(30)
        returned.append(True)
        return good

    if where == "forced refresh":
        script = forced(cluster, slow)
        waiting = online(cluster, script, credential_ttl=1e-6)
        stuck = threading.Thread(target=waiting.query_sync, args=("SELECT 1", []))
        stuck.start()
    else:
        script = Script(cluster.password, slow)
        waiting = online(cluster, script, credential_ttl=0.001)
        stuck = None
    other = zd.PgDriver.connect(
        cluster.host, cluster.port, cluster.dbname, cluster.user_trust, "", pool_size=1, pool_min_size=0,
        sslmode="disable",
    )
    try:
        assert blocked.wait(30)
        assert other.query_sync("SELECT 42", [])[0] == [(42,)]
        assert other.query_sync("SELECT 43", [])[0] == [(43,)]
        assert not returned  # all of that while the provider was still inside its call
    finally:
        release.set()
        if stuck is not None:
            stuck.join(30)
        other.close_sync()
        waiting.close_sync()


# ---- the background refresher --------------------------------------------------


def test_close_sync_stops_the_refresher_without_waiting_for_a_provider_call_that_hangs():
    hung = threading.Event()
    release = threading.Event()
    returned = threading.Event()
    calls = []

    def provider(_coordinates):
        calls.append(threading.current_thread())
        if len(calls) == 1:
            return "p"
        hung.set()
        try:
            release.wait(40)
            raise RuntimeError("answered after close")
        finally:
            returned.set()

    # No stated expiry and a tiny ttl: the refresher fetches at every wake-up.
    drv = offline(provider, credential_ttl=0.001)
    try:
        assert hung.wait(30), "the background refresher never called the provider"
        assert calls[1] is not threading.current_thread()
        started = time.monotonic()
        drv.close_sync()
        # Within close_sync's own bound, nowhere near the 40 s the call hangs.
        assert time.monotonic() - started < 5.5
        assert not returned.is_set()
    finally:
        release.set()
    assert returned.wait(30)
    # The refresher would have called again within a second or so, and the
    # late answer would have been recorded as the last error.
    time.sleep(1.5)
    assert len(calls) == 2
    assert drv.credential_error is None


@pytest.mark.parametrize("close", [True, False], ids=["closed", "not-closed"])
def test_an_interpreter_exits_while_a_provider_call_hangs_for_ever(close):
    script = textwrap.dedent(
        f"""
        import threading
        from django_zun import _zun_driver as zd

        hung = threading.Event()
        calls = []

        def provider(_coordinates):
            calls.append(1)
            if len(calls) == 2:
                hung.set()
                threading.Event().wait()  # never answers
            return "p"

        drv = zd.PgDriver.connect("127.0.0.1", 1, "db", "u", "p", pool_min_size=0, sslmode="require",
                                  credential_provider=provider, credential_ttl=0.001)
        assert hung.wait(30)
        if {close}:
            drv.close_sync()
        print("exiting", flush=True)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "exiting\n"


def test_a_credential_ttl_under_five_seconds_spaces_the_provider_calls():
    # The five-second spacing holds after a failed call and for a stated
    # expiry; a credential without one is fetched again every credential_ttl
    # seconds, however short (the background refresher wakes at most once a
    # second).
    called_at = []

    def provider(coordinates):
        called_at.append(time.monotonic())
        return "p"

    drv = offline(provider, credential_ttl=1)
    try:
        deadline = time.monotonic() + 15
        while len(called_at) < 4 and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        drv.close_sync()
    gaps = [later - earlier for earlier, later in zip(called_at, called_at[1:4])]
    assert len(gaps) == 3, called_at
    assert all(0.9 < gap < 4 for gap in gaps), gaps


def test_the_refresher_holds_no_strong_reference():
    import gc
    import weakref

    script = Script("p")
    drv = offline(script)
    gone = weakref.ref(script)
    del script, drv
    gc.collect()
    # The sleeping refresher kept nothing alive: the provider went with the driver.
    assert gone() is None


def test_an_interpreter_that_exits_while_a_provider_runs_in_the_background_exits_cleanly():
    # The provider sleeps on a blocking-pool thread while the main thread
    # finalises the interpreter (held there by a finaliser that runs in the
    # last collection): the interpreter then ends the provider's thread when
    # it asks for the lock back, and that must not take the process down.
    script = textwrap.dedent(
        """
        import gc, sys, threading, time
        from django_zun import _zun_driver as zd

        second_call = threading.Event()
        calls = []

        def provider(_coordinates):
            calls.append(1)
            if len(calls) == 2:
                second_call.set()
                time.sleep(0.3)
                print("the provider outlived the interpreter", flush=True)
            return "p"

        class SlowFinaliser:
            def __del__(self):
                print("finalising:", sys.is_finalizing(), flush=True)
                time.sleep(1.0)

        gc.disable()
        cycle = SlowFinaliser()
        cycle.me = cycle
        del cycle

        drv = zd.PgDriver.connect("127.0.0.1", 1, "db", "u", "p", pool_min_size=0, sslmode="require",
                                  credential_provider=provider, credential_ttl=0.001)
        assert second_call.wait(30)
        print("exiting", flush=True)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "exiting\nfinalising: True\n"


def test_a_forked_child_is_refused_before_any_provider_call_and_may_still_ask_credential_error():
    script = textwrap.dedent(
        """
        import os, warnings
        from django_zun import _zun_driver as zd
        warnings.simplefilter("ignore", DeprecationWarning)

        calls = []

        def provider(_coordinates):
            calls.append(os.getpid())
            return {"password": "p", "expires_at": 0}  # expired: every call would renew

        drv = zd.PgDriver.connect("127.0.0.1", 1, "db", "u", "p", pool_min_size=0, sslmode="require",
                                  credential_provider=provider)
        parent = os.getpid()
        child = os.fork()
        if child == 0:
            code = 0
            try:
                drv.query_sync("SELECT 1", [])
                code = 1
            except ConnectionError as error:
                if "inherited across fork" not in str(error):
                    code = 2
            if drv.credential_error is not None or calls != [parent]:
                code = 3
            os._exit(code)
        _, status = os.waitpid(child, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        print("ok")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ok\n"
