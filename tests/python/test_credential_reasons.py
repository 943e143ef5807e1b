"""Why a credential could not be had, as the caller and `credential_error`
learn it: a call that finds its credential expired while no renewal may run
yet names the last renewal's real outcome (a failure, an answer already
expired, or a good answer that has expired since), and an interrupt or exit request
from the provider reaches the caller the provider ran for, or, when it ran
for nobody (the background refresh, the pool's warm-up), counts as a
failure and goes to `sys.unraisablehook`."""

from __future__ import annotations

import asyncio
import re
import sys
import time

import pytest

from test_credentials import ESCAPES, FAR_FUTURE, PAST_EXPIRY, Script, offline, online
from test_hostile_peers import _eventually

NOT_RENEWED = "django_zun: the database credential expired and could not be renewed: "
VAULT_DOWN = "credential_provider raised ValueError: vault down"
WILL_BE_ASKED = re.compile(
    r"django_zun: the database credential is past its stated expiry; the provider will next be asked for one in "
    r"(\d+\.\d) s"
)


def blocking_query(drv):
    return drv.query_sync("SELECT 1", [])


def awaited_query(drv):
    # What the await raises is taken inside the loop: asyncio lets an
    # interrupt or exit request out of its loop in a way of its own.
    async def run():
        try:
            return await drv.query("SELECT 1", []), None
        except BaseException as error:  # noqa: BLE001 - raised again below
            return None, error

    result, error = asyncio.run(run())
    if error is not None:
        raise error
    return result


CALLS = [blocking_query, awaited_query]
CALL_IDS = ["blocking", "awaitable"]


def rejected_until(expires_at):
    """The first answer: a password the server refuses, so that the first
    login forces a refresh at once (with a tiny `credential_ttl`)."""
    return {"password": "rejected", "expires_at": expires_at}


# ---- the last renewal's outcome ---------------------------------------------------


@pytest.mark.parametrize("call", CALLS, ids=CALL_IDS)
@pytest.mark.parametrize(
    "renewal, expected",
    [
        (ValueError("vault down"), NOT_RENEWED + VAULT_DOWN),
        ({"password": "rejected", "expires_at": 0}, PAST_EXPIRY),
    ],
    ids=["failed", "answered-expired"],
)
def test_a_call_that_may_not_renew_yet_names_the_last_renewals_outcome(cluster, call, renewal, expected):
    # The refused login forces a refresh, whose outcome is recorded; the
    # credential then expires, and within the spacing after that refresh no
    # renewal may run (had one run after all, on a slow machine, it would
    # have met the same answer).
    # Three seconds from the fetch leave a loaded machine time to make the
    # first call before the credential expires.
    expiry = []

    def first_answer():
        expiry.append(time.time() + 3)
        return rejected_until(expiry[0])

    script = Script(first_answer, renewal)
    drv = online(cluster, script, credential_ttl=1e-6)
    try:
        with pytest.raises(ConnectionError) as refused:
            drv.query_sync("SELECT 1", [])
        assert "password authentication failed" in str(refused.value)
        while time.time() <= expiry[0]:
            time.sleep(0.05)
        with pytest.raises(ConnectionError) as raised:
            call(drv)
        assert str(raised.value) == expected
    finally:
        drv.close_sync()


@pytest.mark.parametrize("call", CALLS, ids=CALL_IDS)
def test_a_good_answer_that_expired_since_is_not_called_an_expired_answer(call):
    # With one second left at the fetch, the next fetch is due five seconds
    # after it (the floor): in between, the credential expires and nothing
    # asks the provider, whose answer was good when it came. The call says
    # when the provider will be asked.
    # The expiry is set when the provider is asked, so that a slow connect
    # cannot make the answer an expired one.
    fetched_at = []

    def one_second_left():
        fetched_at.append(time.time())
        return {"password": "p", "expires_at": fetched_at[-1] + 1}

    script = Script(one_second_left)
    drv = offline(script)
    # The driver dates the answer after the provider returns and before
    # connect does: the fetch is due five seconds after that, at the latest.
    due_by = time.time() + 5
    try:
        while time.time() <= fetched_at[0] + 1:
            time.sleep(0.02)
        called_at = time.time()
        with pytest.raises(ConnectionError) as raised:
            call(drv)
        said = WILL_BE_ASKED.fullmatch(str(raised.value))
        assert said, str(raised.value)
        # Rounded up to a tenth of a second.
        assert 0 < float(said.group(1)) <= due_by - called_at + 0.1
        assert script.calls == 1
    finally:
        drv.close_sync()


# ---- interrupts and exit requests ------------------------------------------------


def copy_start(drv):
    return drv.copy_in_sync("COPY pg_temp.never_reached FROM STDIN")


@pytest.mark.parametrize("kind", ESCAPES, ids=lambda kind: kind.__name__)
@pytest.mark.parametrize("call", [*CALLS, copy_start], ids=[*CALL_IDS, "copy-start"])
def test_an_escape_from_a_forced_refresh_reaches_the_call_it_ran_for(cluster, monkeypatch, call, kind):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    raised = kind("from the forced refresh")
    script = Script(rejected_until(FAR_FUTURE), raised, {"password": cluster.password, "expires_at": FAR_FUTURE})
    drv = online(cluster, script, credential_ttl=1e-6)
    try:
        with pytest.raises(kind) as caught:
            call(drv)
        assert caught.value is raised
        # It belonged to that call: recorded nowhere, reported nowhere, and
        # the next call forces a refresh again at once.
        assert drv.credential_error is None
        assert reported == []
        assert blocking_query(drv)[0] == [(1,)]
        assert script.calls == 3
    finally:
        drv.close_sync()


def background_refresh(cluster, raised):
    # No stated expiry and a tiny ttl: the refresher fetches at its first
    # wake-up, a second after connect.
    script = Script("p", raised)
    return offline(script, credential_ttl=0.001), script


def warm_up(cluster, raised):
    # The warm-up's login is refused, which forces a refresh for nobody; the
    # far expiry keeps the background refresher asleep meanwhile.
    script = Script(rejected_until(FAR_FUTURE), raised)
    return online(cluster, script, credential_ttl=1e-6, pool_min_size=1), script


@pytest.mark.parametrize("kind", ESCAPES, ids=lambda kind: kind.__name__)
@pytest.mark.parametrize("where", [background_refresh, warm_up], ids=["background-refresh", "warm-up"])
def test_an_escape_that_no_caller_can_raise_is_a_failure_reported_once(cluster, monkeypatch, where, kind):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    raised = kind("from a provider nobody ran")
    drv, script = where(cluster, raised)
    try:
        assert _eventually(lambda: script.calls >= 2, 20), "the provider was not called for nobody"
        assert _eventually(lambda: drv.credential_error is not None), "the escape was not recorded"
        assert drv.credential_error == f"credential_provider raised {kind.__name__}"
        # The report follows the record, once the reporting thread has the
        # interpreter lock back.
        assert _eventually(lambda: reported), "the escape was not reported"
        assert [(hook.exc_value, hook.object) for hook in reported] == [(raised, script)]
        # Spaced like any failure: the next call comes 5 s after this one,
        # where an escape that held nothing back was asked again within a
        # second.
        time.sleep(2)
        assert script.calls == 2
        assert len(reported) == 1
    finally:
        drv.close_sync()
