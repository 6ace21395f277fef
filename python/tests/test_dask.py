"""The Dask recipe of docs/python.md on a LocalCluster of worker processes:
a table of a few million points in CSV files, one partition each, answered
on the workers as zdtool lookup answers the same files; each worker opens
the database once and maps it and its index file without copying their
pages."""

import io
import logging
import os
import shutil
import subprocess

import numpy as np
import pandas as pd
import pytest
from conftest import assert_same_as_zdtool

import zelkzone

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

WORKERS = 3
PARTITIONS = 6
POINTS_PER_PARTITION = 500_000


def write_table(directory, db_is_world, rng):
    """PARTITIONS files of "lat,lon" lines, the shortest round-trip text of
    each double (zdtool lookup reads such lines as they are)."""
    paths = []
    for part in range(PARTITIONS):
        if db_is_world:
            lats = np.degrees(np.arcsin(rng.uniform(-1, 1, POINTS_PER_PARTITION)))
            lons = rng.uniform(-180, 180, POINTS_PER_PARTITION)
        else:
            lats = rng.uniform(-6, 12, POINTS_PER_PARTITION)
            lons = rng.uniform(-6, 40, POINTS_PER_PARTITION)
        path = directory / f"points-{part:02}.csv"
        path.write_text("".join(f"{a!r},{o!r}\n" for a, o in zip(lats.tolist(), lons.tolist())))
        paths.append(path)
    return paths


def opens_in_this_process():
    return zelkzone._shared_opens


def mapping_of(path):
    """The sums of the fields of /proc/self/smaps over this process's
    mappings of path (kB), or None when it maps none."""
    real = os.path.realpath(path)
    totals, inside = {}, False
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and not fields[0].endswith(":"):  # a mapping's first line
                inside = len(fields) >= 6 and fields[5] == real
            elif inside and fields[0].endswith(":") and len(fields) >= 2 and fields[1].isdigit():
                totals[fields[0][:-1]] = totals.get(fields[0][:-1], 0) + int(fields[1])
    return totals or None


def test_a_cluster_of_worker_processes_answers_as_zdtool_lookup(databases, zdtool, tmp_path):
    world = os.environ.get("ZELK_WORLD_DB")
    # A copy with its index file, written once as the recipe says, so that
    # each worker maps both rather than building the index in memory.
    database = str(tmp_path / "zones.bin")
    shutil.copy(world or databases["overlap"], database)
    subprocess.run([zdtool, "index", database], check=True)
    paths = write_table(tmp_path, bool(world), np.random.default_rng(2029))
    opened_here = zelkzone._shared_opens

    with distributed.LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  silence_logs=logging.ERROR,
                                  local_directory=str(tmp_path / "dask")) as cluster, \
            distributed.Client(cluster) as client:
        table = dd.read_csv(str(tmp_path / "points-*.csv"), header=None, names=["lat", "lon"],
                            blocksize=None, float_precision="round_trip")
        assert table.npartitions == PARTITIONS
        meta = table._meta.assign(zone=pd.Categorical([]))
        with distributed.get_task_stream(client) as stream:
            # The recipe (docs/python.md): each partition answered on a
            # worker, the database given by its path and opened once in each
            # worker process.
            zoned = table.map_partitions(zelkzone.add_zone_column, database, threads=1,
                                         meta=meta)
            result = zoned.compute()
        ran = {task["worker"] for task in stream.data if "add_zone_column" in task["key"]}
        opens = client.run(opens_in_this_process)
        mappings = client.run(mapping_of, database)
        index_mappings = client.run(mapping_of, database + ".idx")

    # Each worker that answered a partition opened the database once; the
    # client opened none.
    assert len(ran) >= 2, f"only {ran} answered"
    assert {worker: opens[worker] for worker in ran} == {worker: 1 for worker in ran}
    assert zelkzone._shared_opens == opened_here
    # The database and its index mapped, their pages the page cache's: none
    # copied into a worker.
    for found in (mappings, index_mappings):
        for worker in ran:
            mapped = found[worker]
            assert mapped and mapped["Rss"] > 0, worker
            assert mapped["Private_Dirty"] == 0 and mapped["Anonymous"] == 0, (worker, mapped)
        # Pages mapped by more than one worker count as shared (dirty while
        # the copy's pages are not yet written back).
        assert any(found[worker]["Shared_Clean"] + found[worker]["Shared_Dirty"] > 0
                   for worker in ran), found

    # The answers are zdtool lookup's on the same files, row for row.
    assert len(result) == PARTITIONS * POINTS_PER_PARTITION
    with open(tmp_path / "all.csv", "w") as table_file:
        for path in paths:
            table_file.write(path.read_text())
    tool = subprocess.run([zdtool, "lookup", database, str(tmp_path / "all.csv"), "-j", "2"],
                          capture_output=True, text=True, check=True)
    answers = pd.read_csv(io.StringIO(tool.stdout), sep="\t", header=None,
                          names=["lat", "lon", "zone"], dtype=str)["zone"].to_numpy()
    ours = result["zone"].astype(str).to_numpy()
    assert len(answers) == len(ours)
    differ = np.flatnonzero(ours != answers)
    assert len(differ) < 50
    assert_same_as_zdtool(result["lon"].to_numpy()[differ], ours[differ], answers[differ])
    assert result["zone"].nunique() > (300 if world else 4)


# The recipe for a cluster whose workers share no file system with the
# client (docs/python.md): the database and its index file uploaded to each
# worker's directory.
def zones_of_uploaded(part):
    path = os.path.join(distributed.get_worker().local_directory, "world.bin")
    return zelkzone.add_zone_column(part, path, threads=1)


def shared_paths():
    return sorted({key[0] for key in zelkzone._shared})


def test_the_database_uploaded_to_each_worker(databases, zdtool, tmp_path):
    upload = tmp_path / "upload"
    upload.mkdir()
    shutil.copy(databases["overlap"], upload / "world.bin")
    subprocess.run([zdtool, "index", str(upload / "world.bin")], check=True)
    rng = np.random.default_rng(7)
    frame = pd.DataFrame({"lat": rng.uniform(-6, 12, 40_000), "lon": rng.uniform(-6, 40, 40_000)})
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  silence_logs=logging.ERROR,
                                  local_directory=str(tmp_path / "dask")) as cluster, \
            distributed.Client(cluster) as client:
        client.upload_file(str(upload / "world.bin"))
        client.upload_file(str(upload / "world.bin.idx"))
        table = dd.from_pandas(frame, npartitions=4)
        meta = table._meta.assign(zone=pd.Categorical([]))
        result = table.map_partitions(zones_of_uploaded, meta=meta).compute()
        opened = client.run(shared_paths)
        directories = client.run(lambda dask_worker: dask_worker.local_directory)
    with zelkzone.open(upload / "world.bin") as db:
        codes, names = db.lookup_many(frame["lat"], frame["lon"])
    assert result["zone"].astype(str).tolist() == [names[c] for c in codes]
    # Each worker that answered opened its own copy, in its own directory.
    used = {worker: paths for worker, paths in opened.items() if paths}
    assert used and all(paths == [os.path.realpath(os.path.join(directories[worker],
                                                                "world.bin"))]
                        for worker, paths in used.items())
