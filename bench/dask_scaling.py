"""How the Dask recipe of docs/python.md scales from 1 to N worker processes.

For each number of workers, one LocalCluster (one thread per worker, each
partition looked up on its worker's thread) over the same table: PARTITIONS
CSV files of POINTS points each, uniform over the sphere's area, with the
database's index file beside it. Two figures, ROUNDS rounds each, medians:

  zone column   the table read and persisted on the workers first; timed:
                map_partitions(add_zone_column) persisted and waited for
                (the lookups and the categorical columns, nothing sent back);
  end to end    from the CSV files to the count of points per zone on the
                client (read, look up, reduce).

Prints a markdown table with points per second and the speed-up over one
worker. Run through bench/dask-scaling (the venv of python/build-wheel).
"""

import argparse
import logging
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd


def zones(part, database, column):
    import zelkzone

    return zelkzone.add_zone_column(part, database, column=column, threads=1)


def write_table(directory, partitions, points, seed):
    rng = np.random.default_rng(seed)
    for part in range(partitions):
        lats = np.degrees(np.arcsin(rng.uniform(-1, 1, points)))
        lons = rng.uniform(-180, 180, points)
        (directory / f"points-{part:03}.csv").write_text(
            "".join(f"{a!r},{o!r}\n" for a, o in zip(lats.tolist(), lons.tolist())))


def measure(workers, args, directory, database):
    import dask.dataframe as dd
    import distributed

    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  silence_logs=logging.ERROR,
                                  local_directory=str(directory / "dask")) as cluster, \
            distributed.Client(cluster) as client:

        def table():
            return dd.read_csv(str(directory / "points-*.csv"), header=None,
                               names=["lat", "lon"], blocksize=None,
                               float_precision="round_trip")

        def zoned(frame, name):
            # A column name of its own per pass, so that no pass reuses the
            # results of another (Dask names tasks by what they compute).
            meta = frame._meta.assign(**{name: pd.Categorical([])})
            return frame.map_partitions(zones, database, name, meta=meta)

        persisted = table().persist()
        distributed.wait(persisted)
        # One untimed pass: every worker opens the database and warms up.
        distributed.wait(zoned(persisted, "warm").persist())
        column, end_to_end = [], []
        total = args.partitions * args.points
        for round_ in range(args.rounds):
            started = time.perf_counter()
            done = zoned(persisted, f"zone{round_}").persist()
            distributed.wait(done)
            column.append(total / (time.perf_counter() - started))
            del done
            started = time.perf_counter()
            name = f"counted{round_}"
            counted = zoned(table(), name)[name].value_counts().compute()
            end_to_end.append(total / (time.perf_counter() - started))
            assert counted.sum() == total
    return statistics.median(column), statistics.median(end_to_end), column, end_to_end


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--db", required=True, help="the zone database (world.bin)")
    parser.add_argument("--zdtool", default=None, help="zdtool, to write the index file "
                        "(default: build/bin/zdtool of the tree)")
    parser.add_argument("--workers", default=None,
                        help="comma-separated worker counts (default: 1,2,4,... up to the "
                        "processors, at most 8)")
    parser.add_argument("--partitions", type=int, default=24)
    parser.add_argument("--points", type=int, default=500_000, help="points per partition")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    cpus = len(os.sched_getaffinity(0))
    if args.workers:
        counts = [int(n) for n in args.workers.split(",")]
    else:
        counts = [n for n in (1, 2, 4, 8) if n <= min(cpus, 8)]
    zdtool = args.zdtool or str(pathlib.Path(__file__).resolve().parents[1] / "build/bin/zdtool")

    with tempfile.TemporaryDirectory(prefix="dask-scaling-") as where:
        directory = pathlib.Path(where)
        database = str(directory / "world.bin")
        shutil.copy(args.db, database)
        subprocess.run([zdtool, "index", database], check=True)
        print(f"dask-scaling: writing {args.partitions} x {args.points} points", file=sys.stderr)
        write_table(directory, args.partitions, args.points, seed=2029)
        rows = []
        for workers in counts:
            print(f"dask-scaling: {workers} worker(s)", file=sys.stderr)
            rows.append((workers, *measure(workers, args, directory, database)))

    base_column, base_end = rows[0][1], rows[0][2]
    print(f"Dask LocalCluster, {args.partitions} partitions of {args.points} points "
          f"({args.partitions * args.points} in all), one thread per worker, {cpus} processors; "
          f"medians of {args.rounds} rounds, points per second\n")
    print("| workers | zone column (persisted table) | speed-up | end to end (CSV to counts) "
          "| speed-up |")
    print("|---|---|---|---|---|")
    for workers, column, end, columns, ends in rows:
        print(f"| {workers} | {column / 1e6:.2f} M/s | {column / base_column:.2f} | "
              f"{end / 1e6:.2f} M/s | {end / base_end:.2f} |")
    print("\nrounds (M points/s): " + "; ".join(
        f"{w}: " + " ".join(f"{c / 1e6:.2f}" for c in cs) + " / " + " ".join(
            f"{e / 1e6:.2f}" for e in es) for w, _, _, cs, es in rows))


if __name__ == "__main__":
    main()
