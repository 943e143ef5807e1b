"""Draws the results of bench_async.py as a bar chart: queries/s per workload
and driver.

    .venv/bin/python bench/plot_results.py OUT.png RESULTS.json [RESULTS.json ...]

Each RESULTS.json is what `bench_async.py --json` wrote. zun's bars are labelled
with the runtime's worker count of their run (ZUN_WORKER_THREADS). Figures are
compared within one run only, so with several files each peer's bars are
labelled with the run they come from.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def workers_text(run: dict) -> str:
    workers = int(run.get("zun_worker_threads", "1") or 1)
    return f"{workers} runtime worker{'s' if workers != 1 else ''}"


def label_of(driver: str, run: dict, several: bool) -> str:
    if driver == "zun":
        return f"zun, {workers_text(run)}"
    return f"{driver}, run beside zun with {workers_text(run)}" if several else driver


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    out, files = Path(argv[0]), [Path(a) for a in argv[1:]]
    workloads: list[str] = []
    series: dict[str, dict[str, float]] = {}
    title = ""
    for path in files:
        run = json.loads(path.read_text())
        title = run.get("title", title)
        for r in run["results"]:
            if r["workload"] not in workloads:
                workloads.append(r["workload"])
            bars = series.setdefault(label_of(r["driver"], run, len(files) > 1), {})
            bars[r["workload"]] = max(bars.get(r["workload"], 0.0), r["qps"])
    # Each run's peer right after its zun bar.
    labels = sorted(series, key=lambda s: (s.split("with ")[-1] if not s.startswith("zun") else s.split(", ")[1],
                                           not s.startswith("zun")))

    fig, ax = plt.subplots(figsize=(9, 3.8), dpi=90)
    width = 0.8 / len(labels)
    for i, label in enumerate(labels):
        xs = [w + (i - (len(labels) - 1) / 2) * width for w in range(len(workloads))]
        values = [series[label].get(w, 0.0) for w in workloads]
        bars = ax.bar(xs, values, width, label=label)
        ax.bar_label(bars, labels=[f"{v / 1000:.1f}k" for v in values], fontsize=6, padding=1)
    ax.set_yscale("log")
    ax.set_xticks(range(len(workloads)), workloads, fontsize=8)
    ax.set_ylabel("queries/s (log scale)")
    ax.set_title(f"Awaitable queries/s, higher is better ({title})", fontsize=9)
    ax.legend(fontsize=7, loc="upper left")
    ax.margins(y=0.15)
    fig.tight_layout()
    fig.savefig(out)
    print(f"wrote {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
