#!/usr/bin/env bash
# `SELECT 1+1` from 10 clients: pgbench's own C client next to django_zun's
# blocking query_sync from 10 Python threads, against the same server in the
# same run. pgbench shows what the server and the machine can do for this
# query at all; the ratio says how much of that the driver leaves.
#
# Usage (from the checkout's root):
#   bash tests/with_cluster.sh bash bench/bench_pgbench.sh [SECONDS] [MODULE_DIR]
#
# SECONDS is the length of each timed run (default 10). MODULE_DIR holds the
# django_zun package to measure (default: the installed one). pgbench runs
# with -M prepared -c 10 -j 1 (one pgbench thread driving 10 connections),
# over TCP without TLS, as the trust-authenticated user; zun's figure is the
# best of three rounds of bench_select.py --mode sync.
set -euo pipefail

seconds=${1:-10}
module_dir=${2:-}
python=${PYTHON:-.venv/bin/python}
here=$(cd "$(dirname "$0")" && pwd)
host=${ZUN_TEST_HOST:-127.0.0.1}
port=${ZUN_TEST_PORT:-5432}
db=${ZUN_TEST_DB:-postgres}
user=${ZUN_TEST_USER_TRUST:-postgres}

pgbench=$(command -v pgbench || ls /usr/lib/postgresql/*/bin/pgbench 2>/dev/null | sort -V | tail -n 1)
script=$(mktemp)
trap 'rm -f "$script"' EXIT
echo 'SELECT 1+1;' >"$script"

pg_out=$(PGSSLMODE=disable "$pgbench" -n -M prepared -c 10 -j 1 -T "$seconds" -f "$script" \
    -h "$host" -p "$port" -U "$user" "$db" 2>&1)
pg_tps=$(sed -n 's/^tps = \([0-9.]*\).*/\1/p' <<<"$pg_out" | head -n 1)
if [ -z "$pg_tps" ]; then
    echo "pgbench failed:" >&2
    echo "$pg_out" >&2
    exit 1
fi

select_args=(--mode sync --threads 10 --seconds "$seconds" --rounds 3 --host "$host" --port "$port"
    --dbname "$db" --user "$user")
[ -n "$module_dir" ] && select_args+=(--current "$module_dir")
zun_out=$("$python" "$here/bench_select.py" "${select_args[@]}")
zun_qps=$(sed -n 's/^  current *: sync *\([0-9.]*\) q\/s.*/\1/p' <<<"$zun_out" | head -n 1)

echo "SELECT 1+1, 10 clients, ${seconds}s runs"
printf '  pgbench -M prepared -c 10 -j 1: %10.0f q/s\n' "$pg_tps"
printf '  zun query_sync, 10 threads:     %10.0f q/s\n' "$zun_qps"
"$python" -c "import sys; print(f'  zun/pgbench: {float(sys.argv[1]) / float(sys.argv[2]):.2f}x')" "$zun_qps" "$pg_tps"
