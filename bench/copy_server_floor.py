"""The server's own share of bench_copy.py's load, with no client in the loop.

The rows of bench_copy.py are written once to two files on the server's
machine, as COPY text (what encode_copy_chunk makes) and as binary COPY (what
asyncpg sends), and the server then loads each file into an empty UNLOGGED
table with `COPY ... FROM '<file>'`, round after round. Nothing crosses a
socket during the timed part, so its time is the least a COPY of these rows
in that format can take on this server, whatever the driver does: a COPY FROM
STDIN of COPY text cannot end sooner than the text file's load.

Run it as root under the throwaway server of tests/with_cluster.sh:

    bash tests/with_cluster.sh .venv/bin/python bench/copy_server_floor.py

Reading and writing server-side files needs the roles pg_read_server_files and
pg_write_server_files; the script grants them to the test user through psql as
the server's operating-system user (ZUN_TEST_SERVER_USER), and the files go to
a temporary directory that only that user and root can reach.
"""

from __future__ import annotations

import argparse
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_copy import COLUMNS, CHUNK_BYTES, source_rows  # noqa: E402

SOURCE = "copy_floor_source"
TARGET = "copy_floor_target"


def parse_args(argv):
    env = os.environ
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rows", type=int, default=1_000_000)
    p.add_argument("--rounds", type=int, default=5, help="loads per format, best kept (default 5)")
    p.add_argument("--host", default=env.get("ZUN_TEST_HOST", "127.0.0.1"))
    p.add_argument("--port", type=int, default=int(env["ZUN_TEST_PORT"]) if "ZUN_TEST_PORT" in env else None)
    p.add_argument("--dbname", default=env.get("ZUN_TEST_DB"))
    p.add_argument("--user", default=env.get("ZUN_TEST_USER_TRUST"))
    args = p.parse_args(argv)
    if args.port is None or args.dbname is None or args.user is None:
        p.error("no server given: run under tests/with_cluster.sh")
    return args


def grant_file_roles(args) -> None:
    env = os.environ
    server_user = env.get("ZUN_TEST_SERVER_USER")
    socket_dir = env.get("ZUN_TEST_SOCKET_DIR")
    psql = os.path.join(env.get("ZUN_TEST_BIN_DIR", "/usr/bin"), "psql")
    if not server_user or not socket_dir:
        raise SystemExit("ZUN_TEST_SERVER_USER and ZUN_TEST_SOCKET_DIR are needed: run under tests/with_cluster.sh")
    # The role name comes from the environment; quote it as an identifier.
    role = '"' + args.user.replace('"', '""') + '"'
    subprocess.run(["runuser", "-u", server_user, "--", psql, "-X", "-q", "-h", socket_dir, "-p", str(args.port),
                    "-d", args.dbname, "-c", f"GRANT pg_read_server_files, pg_write_server_files TO {role}"],
                   check=True, env={**os.environ, "PGOPTIONS": "-c client_min_messages=warning"})


def main(argv=None) -> int:
    import psycopg
    from django_zun import _zun_driver as zd

    args = parse_args(argv)
    grant_file_roles(args)
    server_uid = pwd.getpwnam(os.environ["ZUN_TEST_SERVER_USER"]).pw_uid
    folder = tempfile.mkdtemp(prefix="zun-copy-floor.")
    os.chown(folder, server_uid, -1)
    os.chmod(folder, 0o700)
    files = {"text": (os.path.join(folder, "rows.txt"), ""),
             "binary": (os.path.join(folder, "rows.bin"), " (FORMAT binary)")}
    try:
        with psycopg.connect(host=args.host, port=args.port, dbname=args.dbname, user=args.user,
                             sslmode="disable", autocommit=True) as conn:
            for table in (SOURCE, TARGET):
                conn.execute(f"DROP TABLE IF EXISTS {table}")
                conn.execute(f"CREATE UNLOGGED TABLE {table} {COLUMNS}")
            rows = source_rows(args.rows)
            with conn.cursor().copy(f"COPY {SOURCE} FROM STDIN") as copy:
                while chunk := zd.encode_copy_chunk(rows, CHUNK_BYTES):
                    copy.write(chunk)
            for path, options in files.values():
                conn.execute(f"COPY {SOURCE} TO '{path}'{options}")
            best = {name: float("inf") for name in files}
            for _ in range(args.rounds):
                for name, (path, options) in files.items():
                    conn.execute(f"TRUNCATE {TARGET}")
                    start = time.perf_counter()
                    conn.execute(f"COPY {TARGET} FROM '{path}'{options}")
                    best[name] = min(best[name], time.perf_counter() - start)
            conn.execute(f"DROP TABLE {SOURCE}, {TARGET}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print(f"server-side COPY FROM file of {args.rows:,} rows {COLUMNS}, best of {args.rounds}:")
    for name, seconds in best.items():
        print(f"  {name:6}  {seconds:6.3f} s  {args.rows / seconds:>12,.0f} rows/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
