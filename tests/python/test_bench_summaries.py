"""The closing line of bench_async's one-client run: each goal has its own
verdict, so that a miss says which goal it is."""

from __future__ import annotations

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
try:
    from bench_async import one_client_summary
finally:
    sys.path.pop(0)


@pytest.mark.parametrize(
    ("ratios", "verdicts"),
    [
        ([(1.1, "pg_type"), (1.05, "large_rows")], "[MISSED pg_type >=1.2x, met none below 1.0x]"),
        ([(1.3, "pg_type"), (0.9, "large_rows")], "[met pg_type >=1.2x, MISSED none below 1.0x]"),
        ([(1.1, "pg_type"), (0.9, "large_rows")], "[MISSED pg_type >=1.2x, MISSED none below 1.0x]"),
        ([(1.3, "pg_type"), (1.1, "large_rows")], "[met pg_type >=1.2x, met none below 1.0x]"),
        ([(1.1, "large_rows")], "[met none below 1.0x]"),
    ],
    ids=["pg_type missed", "a workload behind", "both missed", "both met", "pg_type not run"],
)
def test_the_one_client_line_gives_each_goal_its_verdict(ratios, verdicts):
    line = one_client_summary(ratios)
    assert line.startswith("zun vs asyncpg, one client: min ratio ")
    assert line.endswith(" " + verdicts)
