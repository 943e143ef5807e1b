#!/usr/bin/env bash
# Prepares the machine (scripts/setup.sh), then runs the demo against a
# throwaway server (tests/with_cluster.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
unset PYTHONPATH
bash scripts/setup.sh
exec bash tests/with_cluster.sh .venv/bin/python -P tools/demo.py
