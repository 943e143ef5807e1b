"""Runs the Python tests on a busy machine: one CPU-bound process per core
beside them (bench/busy_load.py), each run on a throwaway server of its own
(tests/with_cluster.sh), by default twice in a row. Every test waits for the
state it asserts, never for a moment, so the runs must pass as they do on a
quiet machine; the first run that fails ends the script with its status.

Usage: .venv/bin/python scripts/busy_tests.py [RUNS] [PYTEST ARGS...]
(the arguments default to tests/python; given, they choose the tests)
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

from busy_load import busy_processes  # noqa: E402


def main(argv: list[str]) -> int:
    runs = int(argv[0]) if argv and argv[0].isdigit() else 2
    chosen = (argv[1:] if argv and argv[0].isdigit() else argv) or ["tests/python"]
    # -P: the package installed in .venv, not the copy under python/.
    command = 'unset PYTHONPATH; exec .venv/bin/python -P -m pytest -q "$@"'
    cores = os.cpu_count() or 1
    for run in range(1, runs + 1):
        print(f"busy_tests: run {run} of {runs}, {cores} CPU-bound processes beside it", flush=True)
        with busy_processes(cores):
            cluster = ["bash", "tests/with_cluster.sh", "bash", "-c", command, "busy_tests", *chosen]
            status = subprocess.call(cluster, cwd=ROOT)
        if status != 0:
            print(f"busy_tests: run {run} failed (status {status})", flush=True)
            return status
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
