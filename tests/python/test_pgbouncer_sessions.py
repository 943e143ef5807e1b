"""What a client of PgBouncer in transaction mode keeps, and what it does
not: server settings given to `connect` travel in the start-up packet's
`options`, which the pooler refuses unless told to ignore it, and then
drops; settings of the role reach every server session. A pin holds one
connection to the pooler, not one server session: only inside a transaction
block do its statements share one.

The poolers are those of test_pgbouncer.py: several server sessions, used in
turn, so that consecutive transactions of one client land on different ones.
"""

from __future__ import annotations

import contextlib
import uuid

import pytest

import test_pgbouncer as pgb
from test_driver import connect, free_port
from test_pgbouncer import SERVER_SESSIONS, bouncer, pooled  # noqa: F401 - fixtures

SETTINGS = {"search_path": "app, public", "TimeZone": "Asia/Tokyo"}
SHOW_SETTINGS = "SELECT current_setting('search_path'), current_setting('TimeZone')"
ROUNDS = 4 * SERVER_SESSIONS


@contextlib.contextmanager
def own_bouncer(cluster, ignored="extra_float_digits, options"):
    """A pooler of its own, whose server sessions open after the call,
    ignoring the start-up parameters `ignored`."""
    with pgb.bouncer_directory() as (directory, run_as):
        port = free_port()
        config = pgb.bouncer_config(cluster, directory, port).replace(
            "ignore_startup_parameters = extra_float_digits, options", f"ignore_startup_parameters = {ignored}"
        )
        process = pgb.start_bouncer(cluster, directory, config, port, run_as)
        try:
            yield port
        finally:
            pgb.stop(process)


def settings_seen(cluster, **arguments):
    driver = connect(cluster, pool_size=1, prepared_statements=False, **arguments)
    try:
        return {driver.query_sync(SHOW_SETTINGS, [])[0][0] for _ in range(ROUNDS)}
    finally:
        driver.close_sync()


# ---- server_settings -----------------------------------------------------------


def test_server_settings_are_refused_by_a_pooler_that_does_not_ignore_options(cluster):
    with own_bouncer(cluster, ignored="extra_float_digits") as port:
        with pytest.raises(ConnectionError, match="unsupported startup parameter: options"):
            settings_seen(cluster, port=port, server_settings=SETTINGS)
        # Without server_settings the driver sends no `options`.
        assert len(settings_seen(cluster, port=port)) == 1


def test_server_settings_are_dropped_by_a_pooler_that_ignores_options(cluster, bouncer):  # noqa: F811
    defaults = settings_seen(cluster)
    assert settings_seen(cluster, server_settings=SETTINGS) == {tuple(SETTINGS.values())}  # straight to the server
    assert defaults != {tuple(SETTINGS.values())}
    assert settings_seen(cluster, port=bouncer, server_settings=SETTINGS) == defaults  # silently dropped


def test_settings_of_the_role_reach_every_server_session(cluster):
    owner = connect(cluster, pool_size=1)
    role = f"ALTER ROLE {cluster.user_trust} IN DATABASE {cluster.dbname}"
    owner.batch_execute_sync(f"{role} SET search_path = app, public; {role} SET TimeZone = 'Asia/Tokyo'")
    try:
        # They apply to server sessions opened afterwards: a pooler started now.
        with own_bouncer(cluster) as port:
            assert settings_seen(cluster, port=port) == {tuple(SETTINGS.values())}
    finally:
        owner.batch_execute_sync(f"{role} RESET ALL")
        owner.close_sync()


# ---- which statements share a server session -------------------------------------


def pin_alone(driver):
    return driver.pin()


def transaction_after_its_own_commit(driver):
    txn = driver.begin()
    txn.execute_sync("COMMIT", [])
    return txn


def pin_with_its_own_begin(driver):
    pin = driver.pin()
    pin.execute_sync("BEGIN", [])
    return pin


def transaction(driver):
    return driver.begin()


def what_each_statement_sees(target):
    """A SET and a temporary table made on `target`, then, statement by
    statement: the server session, whether the SET holds, whether the table
    is there. Both are named for this call alone: what stays behind on the
    pooler's sessions concerns no other test."""
    mark = f"pgb_{uuid.uuid4().hex[:12]}"
    target.execute_sync(f"SET pgb.mark = '{mark}'", [])
    target.execute_sync(f"CREATE TEMP TABLE {mark} (n int)", [])
    sql = (f"SELECT pg_backend_pid(), current_setting('pgb.mark', true) IS NOT DISTINCT FROM '{mark}', "
           f"to_regclass('{mark}') IS NOT NULL")
    return [target.query_sync(sql, [])[0][0] for _ in range(ROUNDS)]


@pytest.mark.parametrize("start", [pin_alone, transaction_after_its_own_commit], ids=lambda start: start.__name__)
def test_outside_a_block_statements_land_on_several_server_sessions(pooled, start):  # noqa: F811
    target = start(pooled)
    try:
        seen = what_each_statement_sees(target)
        assert len({pid for pid, _, _ in seen}) > 1
        assert not all(kept for _, kept, _ in seen)  # the SET stayed behind on its session
        assert not all(found for _, _, found in seen)  # and so did the table
    finally:
        target.release_sync()


@pytest.mark.parametrize("start", [transaction, pin_with_its_own_begin], ids=lambda start: start.__name__)
def test_inside_a_block_statements_share_one_server_session(pooled, start):  # noqa: F811
    target = start(pooled)
    try:
        seen = what_each_statement_sees(target)
        assert len({pid for pid, _, _ in seen}) == 1
        assert all(kept and found for _, kept, found in seen)
    finally:
        target.rollback_sync() if start is transaction else target.release_sync()


def test_the_pooler_carries_over_the_few_settings_it_tracks_itself(pooled):  # noqa: F811
    # PgBouncer follows TimeZone for each client and sets it on whichever
    # server session it hands out; a setting it does not track stays behind.
    pin = pooled.pin()
    mark = f"pgb_{uuid.uuid4().hex[:12]}"
    try:
        pin.execute_sync("SET TimeZone = 'Asia/Tokyo'", [])
        pin.execute_sync(f"SET pgb.mark = '{mark}'", [])
        sql = "SELECT pg_backend_pid(), current_setting('TimeZone'), current_setting('pgb.mark', true)"
        seen = [pin.query_sync(sql, [])[0][0] for _ in range(ROUNDS)]
        assert len({pid for pid, _, _ in seen}) > 1
        assert {zone for _, zone, _ in seen} == {"Asia/Tokyo"}
        assert {kept for _, _, kept in seen} != {mark}
    finally:
        pin.execute_sync("RESET TimeZone", [])
        pin.release_sync()
