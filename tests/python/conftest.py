"""Shared fixtures: the coordinates of the throwaway server started by
tests/with_cluster.sh. Tests that need a server skip when run without it,
except under CI=true, where a missing server is a broken run and fails them."""

from __future__ import annotations

import os
from dataclasses import dataclass

import pytest


@dataclass(frozen=True)
class Cluster:
    host: str
    host_alt: str
    port: int
    socket_dir: str
    dbname: str
    password: str
    server_version: int
    ca: str
    other_ca: str
    server_cert: str
    server_key: str
    client_cert: str
    client_key: str
    other_client_cert: str
    other_client_key: str
    user_trust: str
    user_password: str
    user_md5: str
    user_scram: str
    user_cert: str
    user_nossl: str
    user_ssl: str


def _cluster_from_env() -> Cluster | None:
    env = os.environ
    if "ZUN_TEST_PORT" not in env:
        return None
    # Once the port is there a missing variable is a broken harness, not a
    # reason to skip: let the KeyError say which one.
    return Cluster(
        host=env["ZUN_TEST_HOST"],
        host_alt=env["ZUN_TEST_HOST_ALT"],
        port=int(env["ZUN_TEST_PORT"]),
        socket_dir=env["ZUN_TEST_SOCKET_DIR"],
        dbname=env["ZUN_TEST_DB"],
        password=env["ZUN_TEST_PASSWORD"],
        server_version=int(env["ZUN_TEST_SERVER_VERSION"]),
        ca=env["ZUN_TEST_CA"],
        other_ca=env["ZUN_TEST_OTHER_CA"],
        server_cert=env["ZUN_TEST_SERVER_CERT"],
        server_key=env["ZUN_TEST_SERVER_KEY"],
        client_cert=env["ZUN_TEST_CLIENT_CERT"],
        client_key=env["ZUN_TEST_CLIENT_KEY"],
        other_client_cert=env["ZUN_TEST_OTHER_CLIENT_CERT"],
        other_client_key=env["ZUN_TEST_OTHER_CLIENT_KEY"],
        user_trust=env["ZUN_TEST_USER_TRUST"],
        user_password=env["ZUN_TEST_USER_PASSWORD"],
        user_md5=env["ZUN_TEST_USER_MD5"],
        user_scram=env["ZUN_TEST_USER_SCRAM"],
        user_cert=env["ZUN_TEST_USER_CERT"],
        user_nossl=env["ZUN_TEST_USER_NOSSL"],
        user_ssl=env["ZUN_TEST_USER_SSL"],
    )


@pytest.fixture(scope="session")
def cluster() -> Cluster:
    found = _cluster_from_env()
    if found is None:
        if os.environ.get("CI") == "true":
            pytest.fail("no test server under CI=true: run under tests/with_cluster.sh")
        pytest.skip("no test server: run under tests/with_cluster.sh")
    return found
