"""PgDriver end to end: building a driver from the arguments of `connect`
(conversions, refusals and their texts, TLS set-up, authentication methods
and sslmodes against the test server), the blocking methods (query,
execute, the fused dict and model fetches, batches), server errors with
their `pg_diag`, the prepare gate, the pool (concurrency, limits, recycling,
close), the runtime's worker count and the behaviour after a fork."""

from __future__ import annotations

import asyncio
import math
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import pytest

import django
from django.conf import settings

if not settings.configured:
    settings.configure(INSTALLED_APPS=["django.contrib.contenttypes"])
django.setup()

from django.db import models  # noqa: E402

from django_zun import _zun_driver as zd  # noqa: E402


class Book(models.Model):
    title = models.TextField()
    pages = models.IntegerField()

    class Meta:
        app_label = "zun_driver_tests"

    def __init__(self, *args, **kwargs):
        raise AssertionError("fetch_models_sync must not call __init__")


# ---- helpers ------------------------------------------------------------------


def connect(cluster, **overrides):
    arguments = dict(
        host=cluster.host,
        port=cluster.port,
        dbname=cluster.dbname,
        user=cluster.user_trust,
        password=cluster.password,
        pool_size=2,
        sslmode="disable",
    )
    arguments.update(overrides)
    return zd.PgDriver.connect(**arguments)


def offline(**overrides):
    """A driver for a server nobody asks: connect itself opens nothing."""
    arguments = dict(
        host="127.0.0.1", port=1, dbname="db", user="u", password="p", pool_min_size=0
    )
    arguments.update(overrides)
    return zd.PgDriver.connect(**arguments)


def scalar(driver, sql, params=()):
    rows, _ = driver.query_sync(sql, list(params))
    return rows[0][0]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def driver_script(cluster, pool_size, body):
    """Code for run_python: `zd` is the module and make() opens a PgDriver on the
    cluster (trusted user, no TLS, `pool_size` connections unless it is given
    another count); then `body`."""
    preamble = f"""
import warnings
from django_zun import _zun_driver as zd
warnings.simplefilter("ignore", DeprecationWarning)

def make(pool_size={pool_size}):
    return zd.PgDriver.connect({cluster.host!r}, {cluster.port}, {cluster.dbname!r},
                               {cluster.user_trust!r}, "", pool_size=pool_size, sslmode="disable")
"""
    return preamble + textwrap.dedent(body)


def run_python(code, env=None, timeout=120):
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env={**os.environ, **(env or {})},
        timeout=timeout,
        check=False,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


@pytest.fixture(scope="module")
def driver(cluster):
    drv = connect(cluster, pool_size=4)
    yield drv
    drv.close_sync()


@pytest.fixture
def table(driver):
    name = "t_" + uuid.uuid4().hex[:12]
    driver.batch_execute_sync(
        f"CREATE TABLE {name} (id int PRIMARY KEY, title text NOT NULL, pages int,"
        f" CONSTRAINT {name}_title_key UNIQUE (title))"
    )
    yield name
    driver.batch_execute_sync(f"DROP TABLE IF EXISTS {name}")


# ---- connect: argument conversions and refusals -------------------------------

NOT_INT = "'str' object cannot be interpreted as an integer"
OUT_OF_RANGE = "out of range integral type conversion attempted"


@pytest.mark.parametrize(
    "overrides, exc_class, message, argument",
    [
        (dict(host=5), TypeError, "'int' object is not an instance of 'str'", "host"),
        (dict(host="\ud800"), UnicodeEncodeError, None, "host"),
        (dict(port=70000), OverflowError, OUT_OF_RANGE, "port"),
        (dict(port=-1), OverflowError, OUT_OF_RANGE, "port"),
        (dict(port="5432"), TypeError, NOT_INT, "port"),
        (dict(dbname=None), TypeError, "'None' is not an instance of 'str'", "dbname"),
        (dict(user=b"u"), TypeError, "'bytes' object is not an instance of 'str'", "user"),
        (dict(password=1), TypeError, "'int' object is not an instance of 'str'", "password"),
        (dict(pool_size=-1), OverflowError, None, "pool_size"),
        (dict(pool_size=2**64), OverflowError, None, "pool_size"),
        (dict(pool_size=1.5), TypeError, None, "pool_size"),
        (dict(pool_size=None), TypeError, None, "pool_size"),
        (dict(sslmode=None), TypeError, "'None' is not an instance of 'str'", "sslmode"),
        (dict(ca_cert_path=3), TypeError, "'int' object is not an instance of 'str'", "ca_cert_path"),
        (dict(prepared_statements=1), TypeError, "'int' object is not an instance of 'bool'",
         "prepared_statements"),
        (dict(prepared_statements=None), TypeError, None, "prepared_statements"),
        (dict(prepare_threshold=2**32), OverflowError, OUT_OF_RANGE, "prepare_threshold"),
        (dict(prepare_threshold=-1), OverflowError, OUT_OF_RANGE, "prepare_threshold"),
        (dict(prepare_threshold=None), TypeError, None, "prepare_threshold"),
        (dict(prepared_max=-5), OverflowError, None, "prepared_max"),
        (dict(prepared_max=None), TypeError, None, "prepared_max"),
        (dict(server_settings=[("a", "b")]), TypeError, "'list' object is not an instance of 'dict'",
         "server_settings"),
        (dict(server_settings={"a": 1}), TypeError, "'int' object is not an instance of 'str'",
         "server_settings"),
        (dict(server_settings={1: "a"}), TypeError, "'int' object is not an instance of 'str'",
         "server_settings"),
        (dict(application_name=1), TypeError, None, "application_name"),
        (dict(client_cert_path=1), TypeError, None, "client_cert_path"),
        (dict(client_key_path=1), TypeError, None, "client_key_path"),
        (dict(connect_timeout="1"), TypeError, None, "connect_timeout"),
        (dict(keepalives=1), TypeError, "'int' object is not an instance of 'bool'", "keepalives"),
        (dict(keepalives_idle="x"), TypeError, None, "keepalives_idle"),
        (dict(pool_min_size=-1), OverflowError, None, "pool_min_size"),
        (dict(pool_wait_timeout=[]), TypeError, None, "pool_wait_timeout"),
        (dict(pool_max_lifetime="1"), TypeError, None, "pool_max_lifetime"),
        (dict(pool_max_idle=object()), TypeError, None, "pool_max_idle"),
        (dict(credential_ttl="600"), TypeError, None, "credential_ttl"),
    ],
)
def test_connect_refuses_argument(overrides, exc_class, message, argument):
    with pytest.raises(exc_class) as raised:
        offline(**overrides)
    if message is not None:
        assert str(raised.value) == message
    assert raised.value.__notes__ == [f"while processing '{argument}'"]


@pytest.mark.parametrize(
    "overrides",
    [
        dict(port=True, prepare_threshold=False),  # bool is an int
        dict(pool_size=True, prepared_max=0, pool_min_size=0),
        dict(connect_timeout=3, keepalives_idle=2, pool_wait_timeout=1, pool_max_lifetime=5, pool_max_idle=5),
        dict(connect_timeout=0, keepalives_idle=-1.0, pool_max_lifetime=math.nan, pool_max_idle=0),
        dict(connect_timeout=math.inf, pool_wait_timeout=1e300),
        dict(keepalives=False, prepared_statements=False),
        dict(server_settings={}, application_name="app", ca_cert_path="/nonexistent/ignored.crt"),
        dict(credential_ttl=0),  # only checked with a provider
        dict(credential_provider=None),
    ],
)
def test_connect_accepts(overrides):
    assert isinstance(offline(**overrides), zd.PgDriver)


SSLMODE_ERROR = "unknown sslmode: {} (expected one of disable, allow, prefer, require, verify-ca, verify-full)"
NEVER_AVAILABLE = "pool_size is 0 and no pool_wait_timeout is set: every checkout would wait for ever"
PROVIDER_SSLMODE = (
    "credential_provider requires sslmode 'require', 'verify-ca' or 'verify-full' (got {}): a short-lived "
    "credential is sent as a cleartext password and must not cross an unencrypted connection. 'verify-full' "
    "is recommended."
)
TTL_ERROR = "credential_ttl must be a finite number > 0"


def never_called(_coordinates):
    raise AssertionError("the provider must not be called")


@pytest.mark.parametrize(
    "overrides, message",
    [
        (dict(sslmode="VERIFY-FULL"), SSLMODE_ERROR.format('"VERIFY-FULL"')),
        (dict(sslmode=""), SSLMODE_ERROR.format('""')),
        (dict(sslmode='pre"fer\n'), SSLMODE_ERROR.format('"pre\\"fer\\n"')),
        (dict(sslmode="back\\slash"), SSLMODE_ERROR.format('"back\\\\slash"')),
        (dict(pool_size=0), NEVER_AVAILABLE),
        (dict(pool_size=0, pool_wait_timeout=0), NEVER_AVAILABLE),
        (dict(pool_size=0, pool_wait_timeout=-1.0), NEVER_AVAILABLE),
        (dict(credential_provider=never_called, sslmode="prefer"), PROVIDER_SSLMODE.format('"prefer"')),
        (dict(credential_provider=never_called, sslmode="allow"), PROVIDER_SSLMODE.format('"allow"')),
        (dict(credential_provider=never_called, sslmode="disable"), PROVIDER_SSLMODE.format('"disable"')),
        (dict(credential_provider=never_called, sslmode="require", credential_ttl=0), TTL_ERROR),
        (dict(credential_provider=never_called, sslmode="require", credential_ttl=-1), TTL_ERROR),
        (dict(credential_provider=never_called, sslmode="require", credential_ttl=math.nan), TTL_ERROR),
        (dict(credential_provider=never_called, sslmode="require", credential_ttl=math.inf), TTL_ERROR),
    ],
)
def test_connect_refuses_value(overrides, message):
    with pytest.raises(ValueError) as raised:
        offline(**overrides)
    assert str(raised.value) == message


def test_connect_refuses_bad_connection_settings():
    with pytest.raises(RuntimeError) as raised:
        offline(dbname="")
    assert str(raised.value) == (
        'Failed to create pool: Bad PG config: configuration property "dbname" not found'
    )


# ---- connect: TLS configuration ----------------------------------------------


def encrypted_copy(key, path, *form):
    """`key` written to `path` with a passphrase, by openssl: in PKCS#8 form
    ("ENCRYPTED PRIVATE KEY"), or with `-traditional` in the key type's own
    form with an encryption header."""
    subprocess.run(
        ["openssl", "pkey", "-in", key, *form, "-aes256", "-passout", "pass:secret", "-out", str(path)],
        check=True,
        capture_output=True,
    )
    return str(path)


ENCRYPTED_KEY = "Encrypted private key in {}: encrypted keys are not supported; give the key without a passphrase"


def tls_cases(cluster, tmp_path):
    empty = tmp_path / "empty.pem"
    empty.write_text("")
    missing = str(tmp_path / "missing.pem")
    pkcs8 = encrypted_copy(cluster.client_key, tmp_path / "pkcs8.key")
    traditional = encrypted_copy(cluster.client_key, tmp_path / "traditional.key", "-traditional")
    return {
        "cert-without-key": (
            dict(sslmode="disable", client_cert_path=cluster.client_cert),
            "sslcert and sslkey must both be set or both unset",
        ),
        "key-without-cert": (
            dict(sslmode="require", client_key_path=cluster.client_key),
            "sslcert and sslkey must both be set or both unset",
        ),
        "cert-file-missing": (
            dict(client_cert_path=missing, client_key_path=cluster.client_key),
            f"Failed to open client cert {missing}: ",
        ),
        "cert-file-without-certificate": (
            dict(client_cert_path=str(empty), client_key_path=cluster.client_key),
            f"No certificates found in client cert file {empty}",
        ),
        "key-file-missing": (
            dict(client_cert_path=cluster.client_cert, client_key_path=missing),
            f"Failed to open client key {missing}: ",
        ),
        "key-file-without-key": (
            dict(client_cert_path=cluster.client_cert, client_key_path=cluster.client_cert),
            f"No private key found in {cluster.client_cert}",
        ),
        "key-of-another-certificate": (
            dict(client_cert_path=cluster.client_cert, client_key_path=cluster.other_client_key),
            "client auth: ",
        ),
        "key-encrypted-pkcs8": (
            dict(client_cert_path=cluster.client_cert, client_key_path=pkcs8),
            ENCRYPTED_KEY.format(pkcs8),
        ),
        "key-encrypted-traditional": (
            dict(client_cert_path=cluster.client_cert, client_key_path=traditional),
            ENCRYPTED_KEY.format(traditional),
        ),
        "ca-file-missing": (
            dict(sslmode="verify-ca", ca_cert_path=missing),
            f"Failed to open CA cert {missing}: ",
        ),
    }


@pytest.mark.parametrize(
    "case",
    [
        "cert-without-key",
        "key-without-cert",
        "cert-file-missing",
        "cert-file-without-certificate",
        "key-file-missing",
        "key-file-without-key",
        "key-of-another-certificate",
        "key-encrypted-pkcs8",
        "key-encrypted-traditional",
        "ca-file-missing",
    ],
)
def test_connect_tls_config_error(cluster, tmp_path, case):
    overrides, start = tls_cases(cluster, tmp_path)[case]
    with pytest.raises(RuntimeError) as raised:
        offline(**overrides)
    assert str(raised.value).startswith("TLS config error: " + start), str(raised.value)


# ---- authentication and sslmodes against the server ---------------------------

SSL_IN_USE = "SELECT current_user, ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"


@pytest.mark.parametrize(
    "user_attr, sslmode, with_ca, with_client_cert, expect_ssl",
    [
        ("user_trust", "disable", False, False, False),
        ("user_trust", "allow", False, False, True),
        ("user_trust", "prefer", False, False, True),
        ("user_trust", "require", False, False, True),
        ("user_password", "disable", False, False, False),
        ("user_password", "require", False, False, True),
        ("user_md5", "disable", False, False, False),
        ("user_md5", "prefer", False, False, True),
        ("user_scram", "disable", False, False, False),
        ("user_scram", "require", False, False, True),
        ("user_nossl", "disable", False, False, False),
        ("user_ssl", "require", False, False, True),
        ("user_ssl", "require", True, False, True),
        ("user_ssl", "verify-ca", True, False, True),
        ("user_ssl", "verify-full", True, False, True),
        ("user_cert", "verify-full", True, True, True),
        ("user_cert", "require", False, True, True),
    ],
)
def test_authenticates(cluster, user_attr, sslmode, with_ca, with_client_cert, expect_ssl):
    user = getattr(cluster, user_attr)
    extra = {}
    if with_ca:
        extra["ca_cert_path"] = cluster.ca
    if with_client_cert:
        extra.update(client_cert_path=cluster.client_cert, client_key_path=cluster.client_key)
    drv = connect(cluster, user=user, sslmode=sslmode, pool_size=1, pool_min_size=0, **extra)
    try:
        rows, _ = drv.query_sync(SSL_IN_USE, [])
        assert rows == [(user, expect_ssl)]
    finally:
        drv.close_sync()


@pytest.mark.parametrize("ca", ["missing", "right", "wrong", "empty", "text", "private-key"])
@pytest.mark.parametrize("sslmode", ["prefer", "require", "verify-ca", "verify-full"])
def test_ca_file_under_each_sslmode(cluster, tmp_path, sslmode, ca):
    # prefer and require verify the server against a CA file that exists and
    # ignore one that does not; the verify modes need the file. A file that
    # exists but holds no certificate is refused at connect by every mode.
    (tmp_path / "empty.crt").write_text("")
    (tmp_path / "text.crt").write_text("not a certificate\n")
    path = {
        "missing": str(tmp_path / "missing" / "root.crt"),
        "right": cluster.ca,
        "wrong": cluster.other_ca,
        "empty": str(tmp_path / "empty.crt"),
        "text": str(tmp_path / "text.crt"),
        "private-key": cluster.client_key,
    }[ca]
    verifies = sslmode.startswith("verify")
    if ca == "missing" and verifies:
        with pytest.raises(RuntimeError, match=f"^TLS config error: Failed to open CA cert {path}: "):
            connect(cluster, user=cluster.user_ssl, sslmode=sslmode, ca_cert_path=path, pool_size=1)
        return
    if ca in ("empty", "text", "private-key"):
        refused = "TLS config error: failed to build server certificate verifier: no root trust anchors were provided"
        with pytest.raises(RuntimeError) as raised:
            connect(cluster, user=cluster.user_ssl, sslmode=sslmode, ca_cert_path=path, pool_size=1)
        assert str(raised.value) == refused
        return
    drv = connect(cluster, user=cluster.user_ssl, sslmode=sslmode, ca_cert_path=path, pool_size=1, pool_min_size=0)
    try:
        if ca == "wrong":
            with pytest.raises(ConnectionError, match="certificate"):
                drv.query_sync("SELECT 1", [])
        else:
            assert drv.query_sync(SSL_IN_USE, [])[0] == [(cluster.user_ssl, True)]
    finally:
        drv.close_sync()


@pytest.mark.parametrize("sslmode", ["verify-ca", "verify-full"])
def test_verify_modes_without_a_ca_file_need_the_system_trust_store(cluster, tmp_path, monkeypatch, sslmode):
    # With no ca_cert_path the system's roots are the trusted CAs: none at
    # all is refused at connect, as a CA file with no certificate is.
    (tmp_path / "empty.pem").write_text("")
    (tmp_path / "certs").mkdir()
    monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "empty.pem"))
    monkeypatch.setenv("SSL_CERT_DIR", str(tmp_path / "certs"))
    with pytest.raises(RuntimeError) as raised:
        connect(cluster, user=cluster.user_ssl, sslmode=sslmode, pool_size=1)
    assert str(raised.value) == "TLS config error: No system certificates found: []"


def test_unix_socket(cluster):
    drv = connect(cluster, host=cluster.socket_dir, user=cluster.user_scram, pool_size=1)
    try:
        assert scalar(drv, "SELECT current_user") == cluster.user_scram
        assert scalar(drv, "SELECT inet_server_addr() IS NULL") is True
    finally:
        drv.close_sync()


@pytest.mark.parametrize(
    "overrides, fragment",
    [
        (dict(user_attr="user_scram", password="wrong"), "password authentication failed"),
        (dict(user_attr="user_md5", password="wrong"), "password authentication failed"),
        (dict(user_attr="user_password", password="wrong"), "password authentication failed"),
        (dict(user_attr="user_ssl", sslmode="disable"), "no pg_hba.conf entry"),
        (dict(user_attr="user_nossl", sslmode="require"), "no pg_hba.conf entry"),
        (dict(user_attr="user_ssl", sslmode="verify-ca", ca_cert_path="other_ca"), "certificate"),
        (dict(user_attr="user_ssl", sslmode="require", ca_cert_path="other_ca"), "certificate"),
        (dict(user_attr="user_ssl", sslmode="verify-full", ca_cert_path="ca", host="host_alt"), "certificate"),
        (
            # The server's refusal of the certificate comes as a TLS alert or,
            # when the connection is already torn down, as a reset: either
            # way a failure to communicate, not an authentication message.
            dict(user_attr="user_cert", sslmode="require", client_cert_path="other_client_cert",
                 client_key_path="other_client_key"),
            "error communicating with the server -> ",
        ),
    ],
)
def test_connection_refused_surfaces_at_first_use(cluster, overrides, fragment):
    overrides = dict(overrides)
    overrides["user"] = getattr(cluster, overrides.pop("user_attr"))
    for key in ("ca_cert_path", "client_cert_path", "client_key_path", "host"):
        if key in overrides:
            overrides[key] = getattr(cluster, overrides[key])
    drv = connect(cluster, pool_size=1, pool_min_size=0, **overrides)
    with pytest.raises(ConnectionError) as raised:
        drv.query_sync("SELECT 1", [])
    message = str(raised.value)
    assert message.startswith("pool error: Error occurred while creating a new object: "), message
    assert fragment in message
    assert not hasattr(raised.value, "pg_diag")


def test_verify_ca_accepts_a_host_the_certificate_does_not_name(cluster):
    drv = connect(cluster, host=cluster.host_alt, user=cluster.user_ssl, sslmode="verify-ca",
                  ca_cert_path=cluster.ca, pool_size=1)
    try:
        assert scalar(drv, "SELECT 1") == 1
    finally:
        drv.close_sync()


def test_unreachable_server_fails_at_first_use(cluster):
    drv = connect(cluster, port=free_port(), pool_size=1)
    with pytest.raises(ConnectionError) as raised:
        drv.query_sync("SELECT 1", [])
    assert str(raised.value).startswith("pool error: Error occurred while creating a new object: ")


# What follows the NUL would be cut off by anything that reads the text as
# a C string, leaving the server's own address or a name that resolves.
@pytest.mark.parametrize(
    "host",
    ["{host}\x00.db.example.com", "{host}\x00", "::1\x00.db.example.com", "localhost\x00.db.example.com"],
    ids=["ip-then-name", "ip-then-nothing", "ipv6-then-name", "name-then-name"],
)
def test_a_host_holding_a_nul_byte_is_refused_at_first_use(cluster, host):
    drv = connect(cluster, host=host.format(host=cluster.host), pool_size=1, pool_min_size=0)
    with pytest.raises(ConnectionError) as raised:
        drv.query_sync("SELECT 1", [])
    message = str(raised.value)
    assert message.startswith("pool error: Error occurred while creating a new object: "), message
    assert "NUL byte" in message, message


@pytest.mark.parametrize(
    "name, value",
    [
        ("search_path", '"$user", public'),
        ("application_name", "two words"),
        ("zun.note", "back\\slash, quote ' and\ttab"),
        ("TimeZone", "UTC"),
    ],
)
def test_server_settings_reach_the_session(cluster, name, value):
    drv = connect(cluster, server_settings={name: value}, pool_size=1)
    try:
        assert scalar(drv, f"SHOW {name}") == value
    finally:
        drv.close_sync()


def test_application_name(cluster):
    drv = connect(cluster, application_name="zun app", sslmode="prefer", pool_size=1)
    try:
        assert scalar(drv, "SELECT current_setting('application_name')") == "zun app"
    finally:
        drv.close_sync()


# ---- query_sync, execute_sync, batch_execute_sync -----------------------------


def test_query_rows_and_description(driver):
    rows, description = driver.query_sync(
        "SELECT 1 AS a, 'x' AS b UNION ALL SELECT $1, $2 UNION ALL SELECT NULL, NULL", [7, "z"]
    )
    assert rows == [(1, "x"), (7, "z"), (None, None)]
    assert description == [("a", 23, -1), ("b", 25, -1)]


def test_description_keeps_type_modifiers(driver):
    _, description = driver.query_sync("SELECT NULL::varchar(12) AS c, 2.5::numeric(6,2) AS d, 1::int8 AS e", [])
    assert description == [("c", 1043, 16), ("d", 1700, (6 << 16 | 2) + 4), ("e", 20, -1)]


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT 1 AS one WHERE false", ([], [("one", 23, -1)])),
        ("DO $$ BEGIN END $$", ([], [])),
        ("SELECT", ([()], [])),
        ("", ([], [])),
    ],
)
def test_query_without_rows(driver, sql, expected):
    assert driver.query_sync(sql, []) == expected


@pytest.mark.parametrize("params", [[], (), range(0)])
def test_params_any_sequence(driver, params):
    assert driver.query_sync("SELECT 3", params)[0] == [(3,)]


@pytest.mark.parametrize(
    "method, args, argument, exc_class, message",
    [
        ("query_sync", (1, []), "sql", TypeError, "'int' object is not an instance of 'str'"),
        ("query_sync", ("SELECT 1", "ab"), "params", TypeError, None),
        ("query_sync", ("SELECT 1", {"a": 1}), "params", TypeError, "'dict' object is not an instance of 'Sequence'"),
        ("query_sync", ("SELECT 1", None), "params", TypeError, "'None' is not an instance of 'Sequence'"),
        ("execute_sync", ("SELECT 1", 5), "params", TypeError, "'int' object is not an instance of 'Sequence'"),
        ("fetch_dicts_sync", ("SELECT 1", [], [1]), "attnames", TypeError, "'int' object is not an instance of 'str'"),
        ("fetch_dicts_sync", ("SELECT 1", [], "a"), "attnames", TypeError, None),
        ("fetch_models_sync", ("SELECT 1", [], ["a"], Book, 1), "db_alias", TypeError,
         "'int' object is not an instance of 'str'"),
        ("batch_execute_sync", (b"SELECT 1",), "sql", TypeError, "'bytes' object is not an instance of 'str'"),
    ],
)
def test_method_refuses_argument(driver, method, args, argument, exc_class, message):
    with pytest.raises(exc_class) as raised:
        getattr(driver, method)(*args)
    if message is not None:
        assert str(raised.value) == message
    assert raised.value.__notes__ == [f"while processing '{argument}'"]


@pytest.mark.parametrize("method", ["query_sync", "execute_sync", "fetch_dicts_sync", "fetch_models_sync"])
def test_refused_parameter_ends_the_call_before_the_pool(method):
    # A pool that can never hand out a connection: reaching it would raise
    # ConnectionError.
    drv = offline(pool_size=0, pool_wait_timeout=60.0)
    args = ("SELECT $1, $2, $3", [1, 2, [True, 1]])
    if method.startswith("fetch"):
        args += (["a"],)
    if method == "fetch_models_sync":
        args += (Book, "default")
    with pytest.raises(TypeError) as raised:
        getattr(drv, method)(*args)
    assert str(raised.value) == "'int' object is not an instance of 'bool'"


def test_execute_counts(driver, table):
    insert = f"INSERT INTO {table} (id, title, pages) VALUES ($1, $2, $3)"
    assert driver.execute_sync(insert, [1, "a", 10]) == 1
    assert driver.execute_sync(f"INSERT INTO {table} SELECT g, 't' || g, g FROM generate_series(2, 4) g", []) == 3
    assert driver.execute_sync(f"UPDATE {table} SET pages = 0 WHERE id > $1", [1]) == 3
    assert driver.execute_sync(f"UPDATE {table} SET pages = 0 WHERE id > $1", [100]) == 0
    assert driver.execute_sync(f"SELECT * FROM {table}", []) == 4
    assert driver.execute_sync(f"CREATE INDEX ON {table} (pages)", []) == 0
    assert driver.execute_sync("", []) == 0


def test_batch_execute_runs_every_statement(driver, table):
    assert driver.batch_execute_sync(
        f"INSERT INTO {table} VALUES (1, 'a', 10); INSERT INTO {table} VALUES (2, 'b', 20);"
        f" UPDATE {table} SET pages = pages + 1 WHERE id = 2"
    ) is None
    assert driver.query_sync(f"SELECT id, pages FROM {table} ORDER BY id", [])[0] == [(1, 10), (2, 21)]


@pytest.mark.parametrize(
    "sql",
    [
        "",
        "-- only a comment",
        "CREATE TEMP TABLE batch_tmp (a int); INSERT INTO batch_tmp VALUES (1); DROP TABLE batch_tmp",
        "SELECT 1; SELECT generate_series(1, 3)",
    ],
)
def test_batch_execute_leaves_nothing_for_the_next_statement(cluster, sql):
    # One connection: whatever the batch's answers held must not reach the
    # query after it.
    drv = connect(cluster, pool_size=1)
    try:
        assert drv.batch_execute_sync(sql) is None
        assert drv.query_sync("SELECT 42, to_regclass('batch_tmp') IS NULL", []) == (
            [(42, True)], [("?column?", 23, -1), ("?column?", 16, -1)])
    finally:
        drv.close_sync()


def test_batch_execute_error(driver):
    with pytest.raises(RuntimeError) as raised:
        driver.batch_execute_sync("SELECT 1; SELEC 2")
    assert str(raised.value).startswith("[42601] ")
    assert raised.value.pg_diag["sqlstate"] == "42601"


# ---- server errors ------------------------------------------------------------


def test_unique_violation(driver, table):
    driver.execute_sync(f"INSERT INTO {table} VALUES (1, 'dup', 1)", [])
    with pytest.raises(ValueError) as raised:
        driver.execute_sync(f"INSERT INTO {table} VALUES (2, 'dup', 1)", [])
    assert str(raised.value) == (
        f"[23505] duplicate key value violates unique constraint \"{table}_title_key\"\n"
        "DETAIL:  Key (title)=(dup) already exists.\n"
        f"CONSTRAINT:  {table}_title_key"
    )
    diag = raised.value.pg_diag
    assert diag["sqlstate"] == "23505"
    assert diag["constraint_name"] == f"{table}_title_key"
    assert diag["table_name"] == table
    assert diag["message_detail"] == "Key (title)=(dup) already exists."
    assert diag["severity"] == diag["severity_nonlocalized"] == "ERROR"


def test_syntax_error_position(driver):
    with pytest.raises(RuntimeError) as raised:
        driver.query_sync("SELECT 1 FROM WHERE", [])
    assert str(raised.value) == '[42601] syntax error at or near "WHERE"'
    assert raised.value.pg_diag["statement_position"] == "15"
    assert "internal_position" not in raised.value.pg_diag


def test_raised_exception_with_hint(driver):
    with pytest.raises(RuntimeError) as raised:
        driver.batch_execute_sync(
            "DO $$ BEGIN RAISE EXCEPTION 'custom failure' USING HINT = 'try again', ERRCODE = 'P0001'; END $$"
        )
    assert str(raised.value) == "[P0001] custom failure\nHINT:  try again"
    assert raised.value.pg_diag["message_hint"] == "try again"
    assert "PL/pgSQL" in raised.value.pg_diag["context"]


def test_undefined_table_is_runtime_error(driver):
    with pytest.raises(RuntimeError) as raised:
        driver.query_sync("SELECT * FROM no_such_table_zun", [])
    assert str(raised.value).startswith("[42P01] ")


def test_driver_usable_after_errors(driver):
    for _ in range(3):
        with pytest.raises(RuntimeError):
            driver.query_sync("SELECT 1/0", [])
    assert scalar(driver, "SELECT 42") == 42


# ---- fetch_dicts_sync, fetch_models_sync --------------------------------------


@pytest.mark.parametrize(
    "sql, names, expected",
    [
        ("SELECT 1 AS x, 'a' AS y UNION ALL SELECT 2, 'b'", ["a", "b"], [{"a": 1, "b": "a"}, {"a": 2, "b": "b"}]),
        ("SELECT 1 AS x, 2 AS y", ["k", "k"], [{"k": 2}]),
        ("SELECT 1, 2, 3", ["only"], [{"only": 1}]),
        ("SELECT 1, 2", [], [{}]),
        ("SELECT 1 WHERE false", ["a"], []),
    ],
)
def test_fetch_dicts(driver, sql, names, expected):
    got = driver.fetch_dicts_sync(sql, [], names)
    assert got == expected
    for row in got:
        assert list(row) == list(dict.fromkeys(names))


@pytest.mark.parametrize("method", ["fetch_dicts_sync", "fetch_models_sync"])
def test_fetch_with_more_names_than_columns_is_refused(driver, method):
    args = ("SELECT 1 AS a, 2 AS b", [], ["a", "b", "c"])
    if method == "fetch_models_sync":
        args += (Book, "default")
    with pytest.raises(ValueError) as raised:
        getattr(driver, method)(*args)
    assert str(raised.value) == "3 attribute names given for a result of 2 columns"


def test_fetch_dicts_error(driver):
    with pytest.raises(RuntimeError) as raised:
        driver.fetch_dicts_sync("SELECT nope", [], ["a"])
    assert str(raised.value).startswith("[42703] ")


def test_fetch_models(driver, table):
    driver.execute_sync(f"INSERT INTO {table} VALUES (1, 'one', 10), (2, 'two', NULL)", [])
    books = driver.fetch_models_sync(
        f"SELECT id, title, pages FROM {table} WHERE id >= $1 ORDER BY id", [1], ["id", "title", "pages"], Book, "other"
    )
    assert [type(b) for b in books] == [Book, Book]
    assert [(b.pk, b.title, b.pages) for b in books] == [(1, "one", 10), (2, "two", None)]
    for book in books:
        assert book._state.db == "other"
        assert book._state.adding is False
        assert set(vars(book)) == {"id", "title", "pages", "_state"}


def test_fetch_models_without_rows_and_errors(driver):
    assert driver.fetch_models_sync("SELECT 1 AS id WHERE false", [], ["id"], Book, "default") == []
    with pytest.raises(RuntimeError) as raised:
        driver.fetch_models_sync("SELECT nope", [], ["id"], Book, "default")
    assert str(raised.value).startswith("[42703] ")


def test_fetch_models_needs_a_dict(driver):
    class Slotted:
        __slots__ = ()

    with pytest.raises(AttributeError):
        driver.fetch_models_sync("SELECT 1", [], ["a"], Slotted, "default")

    class OddDict:
        def __getattribute__(self, name):
            if name == "__dict__":
                return []
            return object.__getattribute__(self, name)

    with pytest.raises(TypeError) as raised:
        driver.fetch_models_sync("SELECT 1", [], ["a"], OddDict, "default")
    assert str(raised.value) == "'list' object is not an instance of 'dict'"


# ---- the prepare gate -----------------------------------------------------------

PREPARED = "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1"


def prepared_count(drv, sql):
    return scalar(drv, PREPARED, [sql])


def test_statement_prepared_from_the_threshold_on(cluster):
    drv = connect(cluster, pool_size=1, prepare_threshold=3)
    sql = "SELECT 'gate' || $1::text"
    try:
        seen = []
        for i in range(5):
            assert scalar(drv, sql, [str(i)]) == f"gate{i}"
            seen.append(prepared_count(drv, sql))
        assert seen == [0, 0, 1, 1, 1]
        rows, _ = drv.query_sync("SELECT name FROM pg_prepared_statements WHERE statement = $1", [sql])
        assert rows[0][0].startswith("s")
    finally:
        drv.close_sync()


def test_prepared_max_empties_the_cache(cluster):
    drv = connect(cluster, pool_size=1, prepare_threshold=0, prepared_max=2)
    probe = "SELECT statement FROM pg_prepared_statements ORDER BY statement"
    try:
        assert scalar(drv, "SELECT 'first'") == "first"
        rows, _ = drv.query_sync(probe, [])
        assert sorted(r[0] for r in rows) == sorted(["SELECT 'first'", probe])
        assert scalar(drv, "SELECT 'second'") == "second"  # third entry: the cache is emptied
        rows, _ = drv.query_sync(probe, [])
        assert [r[0] for r in rows] == [probe]
    finally:
        drv.close_sync()


def test_prepared_statements_off(cluster):
    drv = connect(cluster, pool_size=1, prepared_statements=False, prepare_threshold=0)
    try:
        for i in range(3):
            assert scalar(drv, "SELECT $1::int + 1", [i]) == i + 1
        assert scalar(drv, "SELECT count(*) FROM pg_prepared_statements") == 0
        assert drv.execute_sync("SELECT generate_series(1, $1)", [4]) == 4
        assert drv.fetch_dicts_sync("SELECT $1 AS v", ["t"], ["v"]) == [{"v": "t"}]
    finally:
        drv.close_sync()


# ---- the pool -----------------------------------------------------------------


def test_many_threads_share_a_small_pool(cluster):
    drv = connect(cluster, pool_size=5)
    failures = []
    backends = set()
    lock = threading.Lock()

    def work(n):
        try:
            for i in range(10):
                value = n * 1000 + i
                rows, _ = drv.query_sync("SELECT $1::int, pg_backend_pid()", [value])
                if rows[0][0] != value:
                    failures.append((value, rows))
                with lock:
                    backends.add(rows[0][1])
        except Exception as error:  # noqa: BLE001 - collected for the assertion
            failures.append(error)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    try:
        assert failures == []
        assert 1 <= len(backends) <= 5
    finally:
        drv.close_sync()


def test_threads_taking_the_interpreter_lock_back_in_line_all_finish_with_their_own_rows(cluster):
    # Callers of results that take a short conversion wait in line for the
    # interpreter lock; others around them release it in ways the line does
    # not see (sleeps, the interpreter's own switching, threads that end just
    # after a call). Nobody may stall or get another caller's rows.
    drv = connect(cluster, pool_size=8)
    failures = []
    stop = threading.Event()

    def caller(n, calls=60):
        try:
            for i in range(calls):
                first = n * 100_000 + i
                rows, _ = drv.query_sync("SELECT generate_series($1::int, $1::int + 999)", [first])
                # Cheap enough to keep the holds short, so the line stays in use.
                if len(rows) != 1000 or rows[0] != (first,) or rows[-1] != (first + 999,):
                    failures.append((n, i))
        except Exception as error:  # noqa: BLE001 - collected for the assertion
            failures.append(error)

    def sleeper():
        while not stop.is_set():
            time.sleep(0)

    def spinner():
        while not stop.is_set():
            sum(range(2000))

    others = [threading.Thread(target=sleeper), threading.Thread(target=spinner)]
    callers = [threading.Thread(target=caller, args=(n,)) for n in range(8)]
    callers += [threading.Thread(target=caller, args=(100 + n, 1)) for n in range(4)]
    for t in others + callers:
        t.start()
    try:
        for t in callers:
            t.join(timeout=120)
        assert not any(t.is_alive() for t in callers)
        assert failures == []
    finally:
        stop.set()
        for t in others:
            t.join()
        drv.close_sync()


def test_pool_wait_timeout(cluster):
    drv = connect(cluster, pool_size=0, pool_wait_timeout=0.05)
    with pytest.raises(ConnectionError) as raised:
        drv.query_sync("SELECT 1", [])
    assert str(raised.value) == "pool error: Timeout occurred while waiting for a slot to become available"


def test_pool_wait_limit_with_every_connection_busy(cluster):
    # No warm-up: the wait limit is then only a wait for a place held by a
    # caller, not for a login that a loaded machine may slow.
    drv = connect(cluster, pool_size=2, pool_min_size=0, pool_wait_timeout=0.2)
    holder = connect(cluster, pool_size=1)
    key = 4343
    try:
        holder.query_sync("SELECT pg_advisory_lock($1)", [key])
        busy = [threading.Thread(target=lambda: drv.query_sync("SELECT pg_advisory_xact_lock($1)", [key]))
                for _ in range(2)]
        for t in busy:
            t.start()
        deadline = time.monotonic() + 30
        while scalar(holder, WAITERS_ON_LOCK, [key]) < 2:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        with pytest.raises(ConnectionError) as raised:
            drv.query_sync("SELECT 1", [])
        assert str(raised.value) == "pool error: Timeout occurred while waiting for a slot to become available"
        holder.query_sync("SELECT pg_advisory_unlock($1)", [key])
        for t in busy:
            t.join(30)
            assert not t.is_alive()
        assert scalar(drv, "SELECT 7") == 7
    finally:
        holder.close_sync()
        drv.close_sync()


def backend_pid(drv):
    return scalar(drv, "SELECT pg_backend_pid()")


def test_idle_pooled_connection_terminated_by_the_server(cluster, driver):
    drv = connect(cluster, pool_size=1)
    try:
        killed = backend_pid(drv)
        assert scalar(driver, "SELECT pg_terminate_backend($1)", [killed]) is True
        # The pool sees the connection closed at its next checkout, or the
        # first query reports it; either way the one after runs elsewhere.
        # The server's notice of the termination can still reach a query
        # sent before the driver read it.
        try:
            replacement = backend_pid(drv)
        except (ConnectionError, RuntimeError) as error:
            assert str(error).startswith(("[57P01] ", "connection closed", "error communicating")), str(error)
            replacement = backend_pid(drv)
        assert replacement != killed
    finally:
        drv.close_sync()


def test_busy_pooled_connection_terminated_by_the_server(cluster):
    # The statement fails with the server's own error; the connection is
    # never handed out again, so the next call runs on a fresh one at once.
    drv = connect(cluster, pool_size=1)
    driver = connect(cluster, pool_size=1)
    try:
        killed = backend_pid(drv)
        key = 4444
        driver.query_sync("SELECT pg_advisory_lock($1)", [key])
        try:
            outcome = []

            def blocked():
                try:
                    drv.query_sync("SELECT pg_advisory_lock($1)", [key])
                except Exception as error:  # noqa: BLE001 - checked below
                    outcome.append(error)

            thread = threading.Thread(target=blocked)
            thread.start()
            wait_for_lock_waiter(driver, key)
            assert scalar(driver, "SELECT pg_terminate_backend($1)", [killed]) is True
            thread.join(30)
        finally:
            driver.query_sync("SELECT pg_advisory_unlock($1)", [key])
        assert len(outcome) == 1 and isinstance(outcome[0], RuntimeError), outcome
        assert str(outcome[0]).startswith("[57P01] terminating connection due to administrator command")
        for _ in range(3):
            assert backend_pid(drv) != killed
    finally:
        drv.close_sync()
        driver.close_sync()


@pytest.mark.parametrize("limit", ["pool_max_lifetime", "pool_max_idle"])
def test_connection_recycled_after_limit(cluster, limit):
    drv = connect(cluster, pool_size=1, **{limit: 0.2})
    try:
        first = backend_pid(drv)
        time.sleep(0.4)  # beyond the limit, jitter included
        assert backend_pid(drv) != first
    finally:
        drv.close_sync()


def test_connection_kept_without_limits(cluster):
    drv = connect(cluster, pool_size=1)
    try:
        assert len({backend_pid(drv) for _ in range(5)}) == 1
    finally:
        drv.close_sync()


def test_connection_left_in_a_transaction_is_not_reused(cluster):
    drv = connect(cluster, pool_size=1)
    try:
        first = backend_pid(drv)
        drv.batch_execute_sync("BEGIN")
        assert backend_pid(drv) != first
    finally:
        drv.close_sync()


def test_close_sync(cluster, driver):
    name = "zun_close_" + uuid.uuid4().hex[:8]
    drv = connect(cluster, pool_size=3, pool_min_size=0, application_name=name)
    count = "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1"
    assert scalar(drv, count, [name]) == 1
    assert drv.close_sync() is None
    with pytest.raises(ConnectionError) as raised:
        drv.query_sync("SELECT 1", [])
    assert str(raised.value) == "pool error: Pool has been closed"
    assert drv.close_sync() is None
    # The socket is closed; the server's backend leaves on its own schedule.
    deadline = time.monotonic() + 10
    while scalar(driver, count, [name]) != 0:
        assert time.monotonic() < deadline, "the backend outlived the closed pool"
        time.sleep(0.05)


# ---- runtime and processes ------------------------------------------------------


def thread_delta(cluster, workers):
    env = {} if workers is None else {"ZUN_WORKER_THREADS": workers}
    out = run_python(
        f"""
        import os
        from django_zun import _zun_driver as zd
        before = len(os.listdir("/proc/self/task"))
        drv = zd.PgDriver.connect({cluster.socket_dir!r}, {cluster.port}, {cluster.dbname!r},
                                  {cluster.user_trust!r}, "", pool_size=1, pool_min_size=0)
        drv.query_sync("SELECT 1", [])
        print(len(os.listdir("/proc/self/task")) - before)
        """,
        env=env,
    )
    return int(out)


def test_worker_thread_count(cluster):
    base = thread_delta(cluster, "1")
    assert thread_delta(cluster, "4") == base + 3
    assert thread_delta(cluster, "+0003") == base + 2
    for junk in (None, "0", "-1", " 4", "four"):
        assert thread_delta(cluster, junk) == base, junk


WAITERS_ON_LOCK = "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objid = $1"


def wait_for_lock_waiter(holder, key):
    deadline = time.monotonic() + 30
    while scalar(holder, WAITERS_ON_LOCK, [key]) == 0:
        assert time.monotonic() < deadline, "the blocking call never reached the server"
        time.sleep(0.01)


def test_blocking_call_releases_the_interpreter_lock(cluster):
    # The thread inside query_sync waits on a lock that only this thread's
    # Python code can release: had the call kept the interpreter lock, this
    # thread could not run and the statement would time out.
    key = 4242
    holder = connect(cluster, pool_size=1)
    waiter = connect(cluster, pool_size=1, server_settings={"statement_timeout": "20s"})
    try:
        holder.query_sync("SELECT pg_advisory_lock($1)", [key])
        outcome = []
        thread = threading.Thread(
            target=lambda: outcome.append(waiter.query_sync("SELECT pg_advisory_lock($1), 'got it'", [key]))
        )
        thread.start()
        wait_for_lock_waiter(holder, key)
        assert thread.is_alive() and outcome == []
        assert scalar(holder, "SELECT pg_advisory_unlock($1)", [key]) is True
        thread.join(30)
        assert outcome and outcome[0][0][0][1] == "got it"
    finally:
        holder.close_sync()
        waiter.close_sync()


def test_interpreter_exit_during_a_blocking_call(cluster):
    # A daemon thread whose query ends while the interpreter finalises is
    # ended as it takes the lock back; the process still exits cleanly. The
    # interpreter flushes sys.stdout once more after it has begun finalising:
    # that flush releases the server-side lock the daemon's query waits on,
    # so the query ends during finalisation, and never before it.
    out = run_python(
        f"""
        import os, sys, threading, time
        from django_zun import _zun_driver as zd

        def connect():
            return zd.PgDriver.connect({cluster.host!r}, {cluster.port}, {cluster.dbname!r},
                                       {cluster.user_trust!r}, "", pool_size=1, sslmode="disable")

        holder, drv = connect(), connect()
        waiters = {WAITERS_ON_LOCK!r}

        class FinalFlush:
            def write(self, text):
                return len(text)
            def flush(self, finalizing=sys.is_finalizing, write=os.write, sleep=time.sleep):
                if not finalizing():
                    return
                waiting = holder.query_sync(waiters, [77])[0][0][0]
                holder.query_sync("SELECT pg_advisory_unlock(77)", [])
                write(1, f"waiting at finalisation: {{waiting}}\\n".encode())
                # Time for the daemon's query to end and its thread to try
                # to take the interpreter lock back.
                sleep(0.5)

        holder.query_sync("SELECT pg_advisory_lock(77)", [])
        threading.Thread(target=lambda: drv.query_sync("SELECT pg_advisory_lock(77)", []), daemon=True).start()
        while holder.query_sync(waiters, [77])[0][0][0] == 0:
            time.sleep(0.01)
        sys.stdout = FinalFlush()
        """
    )
    assert out == "waiting at finalisation: 1\n"


EXIT_DURING_HANDSHAKE = """
    import os, sys, time
    {prelude}
    from django_zun import _zun_driver as zd

    for _ in range(3):
        zd.PgDriver.connect({host!r}, {port}, {dbname!r}, {user!r}, {password!r},
                            sslmode={sslmode!r}, ca_cert_path={ca!r}, pool_size=10, pool_min_size=10)
    # Ends while the warm-up connections are somewhere in their TLS handshake.
    time.sleep(float(sys.argv[1]))
"""

FORKED_CHILD_PRELUDE = """
if os.fork() != 0:
    _, status = os.wait()
    sys.exit(os.waitstatus_to_exitcode(status) & 0xFF)
"""


@pytest.mark.parametrize(
    "sslmode, prelude",
    [
        ("prefer", ""),
        ("verify-ca", ""),
        # OpenSSL already loaded, and its exit-time cleanup registered, by Python itself.
        ("prefer", "import ssl, hashlib"),
        # A forked child that builds a runtime of its own and ends the same way.
        ("require", FORKED_CHILD_PRELUDE),
    ],
    ids=["prefer", "verify-ca", "ssl-imported-first", "forked-child"],
)
def test_process_exit_during_tls_handshakes_is_clean(cluster, sslmode, prelude):
    # OpenSSL frees its global state at exit; a runtime worker still inside a
    # handshake then crashed the process in a few runs out of twenty. The
    # spread of delays puts the exit at every stage of the handshakes.
    code = textwrap.dedent(EXIT_DURING_HANDSHAKE).format(
        prelude=prelude.strip(),
        host=cluster.host, port=cluster.port, dbname=cluster.dbname,
        user=cluster.user_scram, password=cluster.password, sslmode=sslmode,
        ca=cluster.ca if sslmode == "verify-ca" else None,
    )
    failures = []
    for run in range(30):
        delay = f"{(run % 10) * 0.002:.3f}"
        done = subprocess.run([sys.executable, "-c", code, delay], capture_output=True, text=True,
                              timeout=60, check=False)
        if done.returncode != 0:
            failures.append((delay, done.returncode, done.stderr[-300:]))
    assert failures == []


def test_fork_child_refuses_inherited_driver(cluster):
    run_python(driver_script(
        cluster,
        1,
        """
        import gc, os

        drv = make()
        parent_pid = os.getpid()
        backend = drv.query_sync("SELECT pg_backend_pid()", [])[0][0][0]
        child = os.fork()
        if child == 0:
            code = 0
            expected = (f"django_zun pool inherited across fork (built in pid={parent_pid}, "
                        f"used in pid={os.getpid()}); rebuild the driver in the child process")
            calls = [
                lambda: drv.query_sync("SELECT 1", []),
                lambda: drv.query_sync("SELECT $1", [object()]),
                lambda: drv.execute_sync("SELECT 1", []),
                lambda: drv.fetch_dicts_sync("SELECT 1", [], ["a"]),
                lambda: drv.fetch_models_sync("SELECT 1", [], ["a"], object, "default"),
                lambda: drv.batch_execute_sync("SELECT 1"),
                lambda: drv.close_sync(),
            ]
            for call in calls:
                try:
                    call()
                    code = 10
                except ConnectionError as error:
                    if str(error) != expected:
                        print(error)
                        code = 11
            try:
                drv.query_sync("SELECT 1", "str")
                code = 12
            except TypeError as error:
                if error.__notes__ != ["while processing 'params'"]:
                    code = 13
            if drv.credential_error is not None:
                code = 14
            del drv, calls
            gc.collect()
            fresh = make()
            if fresh.query_sync("SELECT 7", [])[0] != [(7,)]:
                code = 15
            os._exit(code)
        _, status = os.waitpid(child, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        # The child let go of the inherited driver without touching its sockets.
        assert drv.query_sync("SELECT pg_backend_pid()", [])[0] == [(backend,)]
        for _ in range(4):
            assert drv.query_sync("SELECT 1", [])[0] == [(1,)]
        drv.close_sync()
        """,
    ))


def test_credential_error_without_provider(driver):
    assert driver.credential_error is None
