#!/usr/bin/env bash
# Instructions per query of `SELECT 1+1` through django_zun, per thread, under
# callgrind: a measure of the driver's own work per round trip that, unlike
# queries per second, does not move with the machine's other load.
#
# Usage (from the checkout's root):
#   bash tests/with_cluster.sh bash bench/callgrind_select.sh [sync|async] [MODULE_DIR]
#
# MODULE_DIR holds the django_zun package to measure (default: the installed
# one). Runs bench_select.py twice with 10 threads/tasks, once with LOW and
# once with HIGH queries each (env, default 100 and 400), and divides the
# difference of the instruction counts by the difference of the query
# counts, so that start-up, connecting and warm-up cancel out. Per thread of
# the process (callgrind numbers them in order of creation: 1 is the main
# thread, which runs the event loop in async mode), then in total. The
# server's own work is not counted: it runs outside valgrind.
set -euo pipefail

mode=${1:-async}
module_dir=${2:-}
low=${LOW:-100}
high=${HIGH:-400}
threads=10
python=${PYTHON:-.venv/bin/python}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {
    local queries=$1
    mkdir -p "$work/$queries"
    PYTHONPATH=${module_dir}${PYTHONPATH:+:$PYTHONPATH} valgrind --tool=callgrind --separate-threads=yes \
        --callgrind-out-file="$work/$queries/cg.out" "$python" "$here/bench_select.py" --child --mode "$mode" \
        --threads "$threads" --queries "$queries" --host "${ZUN_TEST_HOST:-127.0.0.1}" \
        --port "${ZUN_TEST_PORT:-5432}" --dbname "${ZUN_TEST_DB:-postgres}" \
        --user "${ZUN_TEST_USER_TRUST:-postgres}" >/dev/null 2>"$work/$queries/valgrind.log"
}

run "$low"
run "$high"

"$python" - "$work" "$low" "$high" "$threads" "$mode" <<'EOF'
import re, sys
from pathlib import Path

work, low, high, threads, mode = Path(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]

def totals(d: Path) -> dict[int, int]:
    out = {}
    for f in d.glob("cg.out-*"):
        m = re.search(r"-(\d+)$", f.name)
        text = f.read_text(errors="replace")
        t = re.search(r"^(?:totals|summary): (\d+)", text, re.M)
        if m and t:
            out[int(m.group(1))] = int(t.group(1))
    return out

a, b = totals(work / str(low)), totals(work / str(high))
queries = (high - low) * threads
print(f"{mode}: instructions per query of 'SELECT 1+1', {threads} threads/tasks ({queries} queries measured)")
total = 0.0
for tid in sorted(set(a) | set(b)):
    per = (b.get(tid, 0) - a.get(tid, 0)) / queries
    total += per
    if abs(per) >= 50:
        print(f"  thread {tid:2}: {per:10.0f}")
print(f"  total    : {total:10.0f}")
EOF
