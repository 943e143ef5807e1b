"""A login that is refused (a wrong password) fails the call that needed
the new connection with the refusal's own reason in its text, whichever
entry point made the call: blocking and awaited statements, a batch, the
server version, a transaction or pin, a COPY in either direction; with a
password, and with a credential provider (whose forced refresh and retry
run first where the refusal is of class 28). Straight on the server, and
behind a real PgBouncer that checks the password itself (SCRAM), which
refuses with its own reason."""

from __future__ import annotations

import asyncio
import itertools

import pytest

from django_zun import _zun_driver as zd

from test_pgbouncer import bouncer_config, bouncer_directory, start_on_a_free_port, stop

PREFIX = "pool error: Error occurred while creating a new object: db error -> FATAL: "


def awaited(method):
    async def run(driver):
        return await method(driver)

    return lambda driver: asyncio.run(run(driver))


ENTRY_POINTS = {
    "query_sync": lambda d: d.query_sync("SELECT 1", []),
    "query": awaited(lambda d: d.query("SELECT 1", [])),
    "execute_sync": lambda d: d.execute_sync("SELECT 1", []),
    "execute": awaited(lambda d: d.execute("SELECT 1", [])),
    "fetch_dicts_sync": lambda d: d.fetch_dicts_sync("SELECT 1", [], ["a"]),
    "fetch_dicts": awaited(lambda d: d.fetch_dicts("SELECT 1", [], ["a"])),
    "query_many": awaited(lambda d: d.query_many([("SELECT 1", [])])),
    "server_version": awaited(lambda d: d.server_version()),
    "batch_execute_sync": lambda d: d.batch_execute_sync("SELECT 1"),
    "begin": lambda d: d.begin(),
    "pin": lambda d: d.pin(),
    "copy_in_sync": lambda d: d.copy_in_sync("COPY pg_temp.nothing FROM STDIN"),
    "copy_in": awaited(lambda d: d.copy_in("COPY pg_temp.nothing FROM STDIN")),
    "copy_out_sync": lambda d: d.copy_out_sync("COPY (SELECT 1) TO STDOUT"),
}


@pytest.fixture(scope="module")
def checking_bouncer(cluster):
    """The port of a PgBouncer that takes TLS from its clients and checks
    their passwords itself against its users file, logging in to the server
    as each client's own role."""
    tls = (
        f"client_tls_sslmode = require\n"
        f"client_tls_cert_file = {cluster.server_cert}\n"
        f"client_tls_key_file = {cluster.server_key}\n"
    )
    with bouncer_directory() as (directory, run_as):
        process, port = start_on_a_free_port(
            cluster,
            directory,
            run_as,
            lambda port: bouncer_config(
                cluster, directory, port, auth_type="scram-sha-256", server_login=None, more=tls
            ),
        )
        try:
            # The right password logs in: what is refused below is the password.
            right = connect(cluster, port, password=cluster.password)
            try:
                assert right.query_sync("SELECT current_user", [])[0] == [(cluster.user_scram,)]
            finally:
                right.close_sync()
            yield port
        finally:
            stop(process)


def connect(cluster, port, **credential):
    return zd.PgDriver.connect(
        host=cluster.host, port=port, dbname=cluster.dbname, user=cluster.user_scram, sslmode="require",
        pool_size=1, pool_min_size=0, prepared_statements=False, **credential,
    )


def wrong_every_time():
    # A new wrong password at each call, so that a forced refresh after a
    # refusal has another one to try.
    counter = itertools.count()
    return lambda context: f"wrong {next(counter)}"


CREDENTIALS = {
    "password": lambda: {"password": "wrong"},
    "provider": lambda: {"password": "", "credential_provider": wrong_every_time(), "credential_ttl": 1e-6},
}

# Where the call goes, and the reason its refusal gives.
THROUGH = {
    "server": (None, 'password authentication failed for user "zun_scram"'),
    "pooler": ("checking_bouncer", "SASL authentication failed"),
}


@pytest.mark.parametrize("credential", CREDENTIALS)
@pytest.mark.parametrize("through", THROUGH)
@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_a_refused_login_names_its_reason(cluster, request, through, credential, entry):
    fixture, reason = THROUGH[through]
    port = request.getfixturevalue(fixture) if fixture else cluster.port
    driver = connect(cluster, port, **CREDENTIALS[credential]())
    try:
        with pytest.raises(ConnectionError) as refused:
            ENTRY_POINTS[entry](driver)
        assert str(refused.value) == PREFIX + reason
    finally:
        driver.close_sync()
