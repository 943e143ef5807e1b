#!/usr/bin/env bash
# Prepares a fresh Debian 12 or 13 machine (run as root): system packages, the
# Python virtual environment in .venv, the C++ build with its tests in
# build/dev, and the extension module, built there too, installed into the venv.
set -euo pipefail
cd "$(dirname "$0")/.."

. /etc/os-release
case "${VERSION_ID:-}" in
  12) boost=libboost1.81-dev ;;
  13) boost=libboost1.83-dev ;;
  *) echo "unsupported Debian release: ${PRETTY_NAME:-unknown}" >&2; exit 1 ;;
esac

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  g++ make "$boost" libssl-dev libidn-dev libfmt-dev libgtest-dev rapidjson-dev \
  postgresql postgresql-contrib pgbouncer openssl ca-certificates util-linux >/dev/null

# pyenv's 3.12 is the project's interpreter; the machine's default python3 is not.
py=""
for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12 /root/.pyenv/versions/3.12*/bin/python3.12; do
  [ -x "$candidate" ] && { py=$candidate; break; }
done
[ -n "$py" ] || py=$(command -v python3.12 || true)
[ -n "$py" ] || { echo "python3.12 not found" >&2; exit 1; }

[ -x .venv/bin/python ] || "$py" -m venv .venv
.venv/bin/pip install -q --upgrade pip 2> >(grep -v "is ignored: it is neither" >&2)
.venv/bin/pip install -q -r requirements-dev.txt

# The venv's cmake and ninja build everything: a fresh machine has no other.
# One build serves both test suites: the module is installed from build/dev,
# where the C++ tests are built beside it, so the sources compile once.
export PATH="$PWD/.venv/bin:$PATH"
.venv/bin/pip install -q --no-build-isolation -C build-dir=build/dev \
  -C cmake.define.ZUN_BUILD_TESTS=ON .
