"""CPU-bound processes that keep the machine's cores busy beside a benchmark.

A loaded web server runs a Python worker on every core; there every hand-off
between threads waits for the scheduler. `busy_processes(n)` starts n plain
CPU loops before the block and stops them after it, also when it fails. Each
loop also ends by itself once its parent is gone (a benchmark ended by its
watchdog's os._exit runs no cleanup), so none outlives the benchmark.
"""

from __future__ import annotations

import contextlib
import subprocess
import sys
from typing import Iterator

# Spins, and looks at its parent every few million steps.
_LOOP = """
import os
parent = os.getppid()
while True:
    for _ in range(2_000_000):
        pass
    if os.getppid() != parent:
        break
"""


@contextlib.contextmanager
def busy_processes(count: int) -> Iterator[None]:
    procs: list[subprocess.Popen] = []
    try:
        for _ in range(max(0, count)):
            procs.append(subprocess.Popen([sys.executable, "-c", _LOOP], stdin=subprocess.DEVNULL))
        yield
    finally:
        for proc in procs:
            proc.kill()
        for proc in procs:
            proc.wait()


def busy_note(count: int) -> str:
    return f"{count} CPU-bound processes beside it" if count > 0 else "no other load of its own"
