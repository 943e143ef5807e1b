"""Checks, with libpq through psycopg, that the throwaway server offers exactly
the doors the driver's tests rely on: every role and authentication method
over TCP and the Unix socket, TLS with both CAs and both host names, client
certificates and SCRAM channel binding."""

from __future__ import annotations

import psycopg
import pytest

TCP, UNIX = "tcp", "unix"


def connect(cluster, role, *, via=TCP, host=None, sslmode="disable", password=None, **extra):
    """Connects as the role behind the `cluster` attribute `role`. Every TLS
    setting is explicit so that no libpq default or file under ~/.postgresql
    changes the outcome."""
    if via == UNIX:
        host = cluster.socket_dir
    return psycopg.connect(
        host=host or cluster.host,
        port=cluster.port,
        dbname=cluster.dbname,
        user=getattr(cluster, role),
        password=cluster.password if password is None else password,
        sslmode=sslmode,
        gssencmode="disable",
        connect_timeout=10,
        **extra,
    )


def session_facts(conn):
    """(current user, TLS in use as the server sees it)."""
    with conn.cursor() as cur:
        cur.execute(
            "SELECT current_user, coalesce((SELECT ssl FROM pg_stat_ssl"
            " WHERE pid = pg_backend_pid()), false)"
        )
        return cur.fetchone()


@pytest.mark.parametrize(
    "role, via, sslmode",
    [
        ("user_trust", TCP, "disable"),
        ("user_trust", TCP, "require"),
        ("user_trust", UNIX, "disable"),
        ("user_password", TCP, "disable"),
        ("user_password", TCP, "require"),
        ("user_password", UNIX, "disable"),
        ("user_md5", TCP, "disable"),
        ("user_md5", UNIX, "disable"),
        ("user_scram", TCP, "disable"),
        ("user_scram", TCP, "require"),
        ("user_scram", UNIX, "disable"),
        ("user_nossl", TCP, "disable"),
        ("user_ssl", TCP, "require"),
    ],
)
def test_role_reaches_server(cluster, role, via, sslmode):
    with connect(cluster, role, via=via, sslmode=sslmode) as conn:
        user, ssl = session_facts(conn)
        assert user == getattr(cluster, role)
        expect_tls = sslmode == "require"
        assert ssl is expect_tls
        assert conn.info.pgconn.ssl_in_use is expect_tls


@pytest.mark.parametrize(
    "role, via, sslmode, message",
    [
        ("user_nossl", TCP, "require", "no pg_hba.conf entry"),
        ("user_nossl", UNIX, "disable", "no pg_hba.conf entry"),
        ("user_ssl", TCP, "disable", "no pg_hba.conf entry"),
        ("user_ssl", UNIX, "disable", "no pg_hba.conf entry"),
        ("user_cert", TCP, "disable", "no pg_hba.conf entry"),
        ("user_cert", UNIX, "disable", "no pg_hba.conf entry"),
        ("user_cert", TCP, "require", "certificate"),
    ],
)
def test_role_refused_on_wrong_transport(cluster, role, via, sslmode, message):
    with pytest.raises(psycopg.OperationalError, match=message):
        connect(cluster, role, via=via, sslmode=sslmode)


@pytest.mark.parametrize("via, sslmode", [(TCP, "disable"), (TCP, "require"), (UNIX, "disable")])
@pytest.mark.parametrize("role", ["user_password", "user_md5", "user_scram"])
def test_wrong_password_refused(cluster, role, via, sslmode):
    with pytest.raises(psycopg.OperationalError, match="password authentication failed"):
        connect(cluster, role, via=via, sslmode=sslmode, password="not-" + cluster.password)


@pytest.mark.parametrize(
    "host, ca, sslmode, accepted",
    [
        ("localhost", "ca", "verify-full", True),
        ("host", "ca", "verify-full", True),
        ("host", "ca", "verify-ca", True),
        ("localhost", "other_ca", "verify-full", False),
        ("host", "other_ca", "verify-ca", False),
        # The alternative address is the same server under a name its
        # certificate does not carry.
        ("host_alt", "ca", "verify-full", False),
        ("host_alt", "ca", "verify-ca", True),
    ],
)
def test_server_certificate_verification(cluster, host, ca, sslmode, accepted):
    # `host` names a cluster attribute, or is a literal host name.
    kwargs = dict(
        host=getattr(cluster, host, host), sslmode=sslmode, sslrootcert=getattr(cluster, ca)
    )
    if not accepted:
        with pytest.raises(psycopg.OperationalError, match="certificate"):
            connect(cluster, "user_trust", **kwargs)
        return
    with connect(cluster, "user_trust", **kwargs) as conn:
        assert session_facts(conn) == (cluster.user_trust, True)


def test_client_certificate_authenticates(cluster):
    with connect(
        cluster,
        "user_cert",
        host="localhost",
        sslmode="verify-full",
        sslrootcert=cluster.ca,
        sslcert=cluster.client_cert,
        sslkey=cluster.client_key,
        password="",
    ) as conn:
        assert session_facts(conn) == (cluster.user_cert, True)


def test_client_certificate_from_other_ca_refused(cluster):
    with pytest.raises(psycopg.OperationalError, match="unknown ca"):
        connect(
            cluster,
            "user_cert",
            sslmode="require",
            sslcert=cluster.other_client_cert,
            sslkey=cluster.other_client_key,
            password="",
        )


@pytest.mark.parametrize(
    "role, sslmode, accepted",
    [
        # SCRAM over TLS offers SCRAM-SHA-256-PLUS, which libpq then must use.
        ("user_scram", "require", True),
        # Without TLS there is nothing to bind to; cleartext never binds.
        ("user_scram", "disable", False),
        ("user_password", "require", False),
    ],
)
def test_scram_channel_binding(cluster, role, sslmode, accepted):
    kwargs = dict(sslmode=sslmode, channel_binding="require")
    if not accepted:
        with pytest.raises(psycopg.OperationalError, match="channel binding"):
            connect(cluster, role, **kwargs)
        return
    with connect(cluster, role, **kwargs) as conn:
        assert session_facts(conn) == (getattr(cluster, role), True)


def test_database_contents(cluster):
    with connect(cluster, "user_trust") as conn:
        assert conn.info.server_version // 10000 == cluster.server_version
        with conn.cursor() as cur:
            cur.execute("SELECT extname FROM pg_extension WHERE extname IN ('citext', 'hstore')")
            assert sorted(row[0] for row in cur) == ["citext", "hstore"]
            cur.execute("SELECT 'Zun'::citext = 'zUN'::citext, 'a=>1'::hstore -> 'a'")
            assert cur.fetchone() == (True, "1")


@pytest.mark.parametrize("role", ["user_password", "user_scram", "user_nossl"])
def test_every_role_may_create_tables(cluster, role):
    with connect(cluster, role) as conn:
        with conn.cursor() as cur:
            cur.execute("CREATE TABLE public.harness_probe (x int)")
            cur.execute("CREATE TEMP TABLE harness_tmp (x int)")
        conn.rollback()
