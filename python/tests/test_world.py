"""zelkzone on the world database (ZELK_WORLD_DB): random points and points
near large cities answered as zdtool lookup answers them, and the README's
Python example run as it is written."""

import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest
from conftest import SOURCE, assert_same_as_zdtool, zdtool_lookup

import zelkzone


def city_points(count, rng):
    """Points within about 20 km of the large cities of bench/cities.tsv."""
    cities = [line.split("\t") for line in (SOURCE / "bench/cities.tsv").read_text().splitlines()
              if line and not line.startswith("#")]
    centres = np.array([[float(c[1]), float(c[2])] for c in cities])
    picked = centres[rng.integers(0, len(centres), count)]
    lats = np.clip(picked[:, 0] + rng.uniform(-0.18, 0.18, count), -90, 90)
    lons = np.clip(picked[:, 1] + rng.uniform(-0.25, 0.25, count), -180, 180)
    return lats, lons


def test_world_points_answer_as_zdtool_lookup(world_db, zdtool, tmp_path):
    rng = np.random.default_rng(29)
    uniform = (np.degrees(np.arcsin(rng.uniform(-1, 1, 150_000))),
               rng.uniform(-180, 180, 150_000))
    near = city_points(150_000, rng)
    lats = np.concatenate([uniform[0], near[0]])
    lons = np.concatenate([uniform[1], near[1]])
    with zelkzone.open(world_db) as db:
        codes, names = db.lookup_many(lats, lons)
    ours = [names[c] for c in codes]
    tool = zdtool_lookup(zdtool, world_db, lats, lons, tmp_path, jobs=4)
    assert_same_as_zdtool(lons, ours, tool)
    assert len(names) > 300  # zones and bands of the whole world


@pytest.mark.parametrize("lat, lon, zones", [
    (48.8566, 2.3522, ["Europe/Paris"]),
    (35.6762, 139.6503, ["Asia/Tokyo"]),
    (43.8, 87.58, ["Asia/Urumqi", "Asia/Shanghai"]),
    (0, -30, ["Etc/GMT+2"]),
])
def test_world_one_point(world_db, lat, lon, zones):
    with zelkzone.open(world_db) as db:
        assert db.lookup(lat, lon) == zones


def test_the_readme_example_runs_as_written(world_db, tmp_path):
    readme = (SOURCE / "README.md").read_text()
    section = readme[readme.index("## Python"):]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    assert len(code.strip().splitlines()) == 5
    (tmp_path / "world.bin").symlink_to(pathlib.Path(world_db).resolve())
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                         text=True, check=True)
    # Each printed line is what its comment says.
    expected = [m.group(1) for m in re.finditer(r"print\(.*\)\s+# (.*)", code)]
    assert run.stdout.splitlines() == expected and len(expected) >= 2
