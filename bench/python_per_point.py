"""The cost per point of zelkzone's batch call from Python beside the C
library's, in one run: bench/run-python-comparison's per-point rows.

For each points FILE (one "LAT LON" a line), ROUNDS rounds, alternating:
  C        bin/zelkzone_per_point (a pass to warm up, then one timed): the C
           library one point at a time (zelkzone_lookup, the ids read,
           zelkzone_answer_free; the band at sea) and its batch call on one
           thread;
  Python   Database.lookup_many(lats, lons, threads=1) on numpy arrays, and
           with threads=None; Database.lookup one point at a time (the
           first 50 000 points).
Prints one markdown row per file and figure: medians of the rounds in ns
per point, and the ratios.

    python python_per_point.py --db DB --c-timer PATH [--rounds N] FILE...
"""

import argparse
import os
import statistics
import subprocess
import time

import numpy as np

import zelkzone


def c_pass(timer, db, path):
    out = subprocess.run([timer, db, path, "2"], check=True, capture_output=True,
                         text=True).stdout.split("\n")[1].split()
    return float(out[1]), float(out[3])


def timed(call, count):
    started = time.perf_counter()
    call()
    return (time.perf_counter() - started) * 1e9 / count


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--db", required=True)
    parser.add_argument("--c-timer", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    db = zelkzone.open(args.db)
    rows = []
    for path in args.files:
        values = np.fromstring(open(path, "rb").read(), dtype=np.float64, sep=" ")
        lats, lons = values[0::2].copy(), values[1::2].copy()
        count = len(lats)
        few = 50_000
        db.lookup_many(lats, lons, threads=1)  # warm
        figures = {"c_one": [], "c_batch": [], "py_batch": [], "py_batch_all": [], "py_one": []}
        for _ in range(args.rounds):
            one, batch = c_pass(args.c_timer, args.db, path)
            figures["c_one"].append(one)
            figures["c_batch"].append(batch)
            figures["py_batch"].append(timed(lambda: db.lookup_many(lats, lons, threads=1), count))
            figures["py_batch_all"].append(timed(lambda: db.lookup_many(lats, lons), count))
            figures["py_one"].append(timed(
                lambda: [db.lookup(a, o) for a, o in zip(lats[:few].tolist(), lons[:few].tolist())],
                few))
        medians = {k: statistics.median(v) for k, v in figures.items()}
        rows.append((os.path.basename(path), count, medians, figures))

    print(f"| Per point, ns (median of {args.rounds} rounds) | "
          + " | ".join(f"{name} ({count} points)" for name, count, _, _ in rows) + " |")
    print("|---|" + "---|" * len(rows))

    def row(label, cell):
        print(f"| {label} | " + " | ".join(cell(m, f) for _, _, m, f in rows) + " |")

    def runs(key):
        return lambda m, f: f"{m[key]:.1f} ({' '.join(f'{x:.0f}' for x in f[key])})"

    row("C: zelkzone_lookup one point at a time (ids read, answer freed)", runs("c_one"))
    row("C: zelkzone_lookup_many, 1 thread", runs("c_batch"))
    row("Python: lookup_many(threads=1) on numpy arrays", runs("py_batch"))
    row(f"Python: lookup_many(threads=None), {len(os.sched_getaffinity(0))} processors",
        runs("py_batch_all"))
    row("Python: lookup one point at a time (first 50000 points)", runs("py_one"))
    row("**Python batch / C one point at a time** (goal ≤ 1.5)",
        lambda m, f: f"**{m['py_batch'] / m['c_one']:.2f}**")
    row("Python batch / C batch, 1 thread", lambda m, f: f"{m['py_batch'] / m['c_batch']:.2f}")
    row("Python one point / C one point", lambda m, f: f"{m['py_one'] / m['c_one']:.1f}")


if __name__ == "__main__":
    main()
