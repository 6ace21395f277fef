"""Fixtures of the zelkzone package's tests: small databases built with
zdtool from GeoJSON (ZDTOOL names the tool; the build's bin/zdtool), the
world database when ZELK_WORLD_DB names it, and zdtool lookup's answers to
compare with."""

import os
import pathlib
import shutil
import subprocess

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = {
    "tiny": SOURCE / "tests/zonedb/fixtures/tiny_zones.geojson",
    "overlap": SOURCE / "tests/install/c/overlap_zones.geojson",
}

# One unit of longitude at precision 21, in degrees.
LONGITUDE_UNIT = 180.0 / 2**20


@pytest.fixture(scope="session")
def zdtool():
    tool = os.environ.get("ZDTOOL") or shutil.which("zdtool")
    if not tool:
        pytest.fail("set ZDTOOL to the build's bin/zdtool")
    return tool


def build_database(zdtool, geojson, out):
    subprocess.run([zdtool, "build", str(geojson), str(out), "--quiet"], check=True)
    return str(out)


@pytest.fixture(scope="session")
def databases(zdtool, tmp_path_factory):
    """The fixture databases by name: "tiny" (a square with a hole, an island
    in it, a zone of two squares) and "overlap" (three overlapping zones)."""
    where = tmp_path_factory.mktemp("databases")
    return {name: build_database(zdtool, geojson, where / f"{name}.bin")
            for name, geojson in FIXTURES.items()}


@pytest.fixture(scope="session")
def world_db():
    path = os.environ.get("ZELK_WORLD_DB")
    if not path:
        pytest.skip("ZELK_WORLD_DB is not set")
    return path


def write_points(path, lats, lons, separator=" "):
    """Writes the points as zdtool lookup reads them: each double as its
    shortest round-trip text, so the tool reads the same doubles."""
    with open(path, "w") as out:
        out.write("".join(f"{a!r}{separator}{o!r}\n" for a, o in zip(lats, lons)))


def zdtool_lookup(zdtool, db, lats, lons, tmp_path, jobs=2):
    """zdtool lookup's answer text (its third column) for each point."""
    points = tmp_path / "points.txt"
    write_points(points, [float(x) for x in lats], [float(x) for x in lons])
    run = subprocess.run([zdtool, "lookup", db, str(points), "-j", str(jobs)], check=True,
                         capture_output=True, text=True)
    answers = [line.split("\t")[2] for line in run.stdout.splitlines()]
    assert len(answers) == len(lats), run.stderr
    return answers


def is_band_boundary_difference(lon, ours, tool):
    """True when ours and zdtool's answers differ as the library's bands and
    the device's bands (which zdtool lookup follows) are documented to: the
    point lies less than a unit of longitude before a band's boundary (an
    odd multiple of 7.5 degrees), where the library answers from the exact
    longitude (the band nearer Greenwich) and the device from the point
    narrowed to float and to its unit (the band farther from it)."""
    if not (ours.startswith("Etc/GMT") and tool.startswith("Etc/GMT")):
        return False
    nearer = int((abs(lon) + 7.5) // 15)
    if not 0 < nearer * 15 + 7.5 - abs(lon) <= LONGITUDE_UNIT:
        return False

    def band(name):  # signed as the longitude: east of Greenwich they are Etc/GMT-n
        return 0 if name == "Etc/GMT" else -int(name[len("Etc/GMT"):])

    sign = 1 if lon > 0 else -1
    return band(ours) == sign * nearer and band(tool) == sign * (nearer + 1)


def assert_same_as_zdtool(lons, ours, tool):
    """Every answer equals zdtool's but at the band boundaries; returns the
    number of those, each checked."""
    boundary = 0
    for lon, a, b in zip(lons, ours, tool):
        if a == b:
            continue
        assert is_band_boundary_difference(float(lon), a, b), (float(lon), a, b)
        boundary += 1
    return boundary
