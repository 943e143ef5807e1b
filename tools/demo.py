"""PLACEHOLDER demo, to be replaced by a demo of the driver itself once
PgDriver can connect and query.

For now it shows that the installed extension module imports and that the
throwaway server started by tests/with_cluster.sh is reachable; the server is
queried through psycopg (libpq), not through django_zun."""

import os

import psycopg

import django_zun._zun_driver as driver


def main() -> None:
    env = os.environ
    print(f"django_zun._zun_driver imported from {driver.__file__}")
    print(
        f"server: {env['ZUN_TEST_HOST']}:{env['ZUN_TEST_PORT']} "
        f"(also {env['ZUN_TEST_HOST_ALT']}, socket in {env['ZUN_TEST_SOCKET_DIR']}), "
        f"database {env['ZUN_TEST_DB']}"
    )
    with psycopg.connect(
        host=env["ZUN_TEST_HOST"],
        port=env["ZUN_TEST_PORT"],
        dbname=env["ZUN_TEST_DB"],
        user=env["ZUN_TEST_USER_TRUST"],
        sslmode="verify-full",
        sslrootcert=env["ZUN_TEST_CA"],
    ) as conn:
        version = conn.execute("SHOW server_version").fetchone()[0]
        print(f"server version (read with psycopg, TLS verified): {version}")


if __name__ == "__main__":
    main()
