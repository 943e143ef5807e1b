#!/usr/bin/env bash
# Prepares the machine (scripts/setup.sh), checks that the extension module
# also builds and imports on CPython 3.13, runs the long runs' quick smoke
# run, then the C++ tests and the Python tests against a throwaway server
# (tests/with_cluster.sh). Every part runs even when an earlier one failed;
# the exit status is non-zero if any did.
# The test runners' own summaries are the last lines printed.
set -uo pipefail
cd "$(dirname "$0")/.."

# The Python tests must import the package installed in .venv, not the copy
# under python/ in the tree.
unset PYTHONPATH

in_cluster() {
  local failed=0 rc
  local ctest=ctest
  [ -x .venv/bin/ctest ] && ctest=.venv/bin/ctest
  "$ctest" --test-dir build/dev --output-on-failure --no-tests=error -j "$(nproc)" || failed=1
  if [ "$failed" -ne 0 ]; then
    echo "C++ tests failed; running the Python tests all the same"
  fi
  # -P: neither the working directory nor a script's directory on sys.path.
  .venv/bin/python -P -m pytest tests/python -q
  rc=$?
  # Exit status 5 means pytest collected nothing, which is a failure here.
  [ "$rc" -eq 0 ] || failed=1
  return "$failed"
}

if [ "${1:-}" = "--in-cluster" ]; then
  in_cluster
  exit $?
fi

bash scripts/setup.sh || exit 1

py313_check() {
  local py here=$PWD venv=build/py313-venv log=build/py313-install.log
  py=$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13 /root/.pyenv/versions/3.13*/bin/python3.13 \
    2>/dev/null | sort -V | tail -n 1)
  if [ -z "$py" ]; then
    echo "CPython 3.13 check skipped: no pyenv python3.13 found"
    return 0
  fi
  rm -rf "$venv"
  # The project venv's cmake and ninja on PATH spare the isolated build from
  # fetching its own.
  if "$py" -m venv "$venv" >"$log" 2>&1 &&
    PATH="$PWD/.venv/bin:$PATH" "$venv/bin/pip" install -q --disable-pip-version-check . >>"$log" 2>&1 &&
    (cd / && "$here/$venv/bin/python" -P -c "import django_zun._zun_driver") >>"$log" 2>&1; then
    echo "CPython 3.13 check: django_zun._zun_driver builds and imports ($("$py" -V 2>&1))"
    rm -rf "$venv"
    return 0
  fi
  echo "CPython 3.13 check FAILED; last lines of $log:"
  tail -n 40 "$log"
  return 1
}

status=0
py313_check || status=1
# A smoke run of the long reliability runs of tests/long/ (about half a
# minute, on a server of its own); their full runs are not run here.
bash scripts/long_runs.sh --quick || status=1
bash tests/with_cluster.sh bash scripts/run_tests.sh --in-cluster || status=1
exit "$status"
