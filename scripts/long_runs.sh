#!/usr/bin/env bash
# Usage: scripts/long_runs.sh [--quick] [SCRIPT...]
#
# The long-run reliability checks of tests/long/ (server restarts and killed
# backends under load, 10,000 awaits and a cancel storm on a small pool, memory
# over a million calls, fork in a busy process), each against the installed
# module of .venv, on one throwaway server started here through
# tests/with_cluster.sh (the restarts need its pg_ctl and data directory).
# Each script runs under a time bound and prints its figures and a PASS/FAIL
# line; the exit status is non-zero if any failed. --quick runs each for
# seconds instead of minutes. SCRIPT names a subset (e.g. fork_busy).
set -uo pipefail
cd "$(dirname "$0")/.."

unset PYTHONPATH
python=.venv/bin/python
[ -x "$python" ] || { echo "long_runs: no .venv (build and install the module first)" >&2; exit 1; }

all=(server_faults load_and_cancel memory_flat fork_busy)

run_all() {
  local quick="" bound=600 names=() failed=() name rc started
  if [ "${1:-}" = "--quick" ]; then
    quick=--quick
    bound=150
    shift
  fi
  names=("$@")
  [ ${#names[@]} -gt 0 ] || names=("${all[@]}")
  for name in "${names[@]}"; do
    echo "==== $name $quick"
    started=$SECONDS
    # The script's own watchdog ends a hang with every thread's stack; this
    # bound is the last resort should the interpreter itself be stuck.
    timeout --kill-after=10 "$bound" "$python" "tests/long/$name.py" $quick
    rc=$?
    [ "$rc" -eq 124 ] && echo "$name: FAIL (killed after $bound s)"
    [ "$rc" -eq 0 ] || failed+=("$name (status $rc)")
    echo "==== $name: $((SECONDS - started)) s"
  done
  echo
  if [ ${#failed[@]} -eq 0 ]; then
    echo "long runs: PASS (${names[*]})"
    return 0
  fi
  echo "long runs: FAIL: ${failed[*]}"
  return 1
}

if [ "${1:-}" = "--in-cluster" ]; then
  shift
  run_all "$@"
  exit $?
fi

exec bash tests/with_cluster.sh bash scripts/long_runs.sh --in-cluster "$@"
