"""zelkzone's lookups on the fixture databases: one point, many points
against zdtool lookup and against one point at a time, threads, the inputs
numpy takes, errors with the library's reasons, closing and sharing."""

import array
import pickle
import shutil
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from conftest import LONGITUDE_UNIT, assert_same_as_zdtool, zdtool_lookup

import zelkzone


def grid(vertices=True):
    """Points over the fixtures' zones and the sea around them, the
    vertices of their outlines (as the points 3.5 units east of them: the
    exact test runs 3 units west of the point), and points just before the
    band boundaries at 7.5 and 37.5 degrees, east and west."""
    lats, lons = np.meshgrid((np.arange(181) - 60) / 10.0, (np.arange(307) - 40) * 3 / 20.0,
                             indexing="ij")
    lats, lons = list(lats.ravel()), list(lons.ravel())
    if vertices:
        for lat in (0, 4, 4.5, 5, 5.5, 6, 10, 11, 12):
            for lon in (0, 4, 4.5, 5.5, 6, 10, 20, 25, 30, 35):
                lats.append(float(lat))
                lons.append(lon + 3.5 * LONGITUDE_UNIT)
    for lon in (7.5, 37.5, -7.5, -37.5):
        for before in (0.00005, LONGITUDE_UNIT / 2, 1e-7):
            lats.append(-3.0)
            lons.append(lon - before if lon > 0 else lon + before)
    return np.array(lats), np.array(lons)


@pytest.mark.parametrize("name, lat, lon, zones", [
    ("tiny", 2, 5, ["Test/Square"]),
    ("tiny", 5, 5, ["Test/Island"]),
    ("tiny", 5, 4.2, ["Etc/GMT"]),  # in the square's hole: no zone, the band
    ("tiny", 2, 22, ["Test/Multi"]),
    ("tiny", 2, 32, ["Test/Multi"]),  # the zone's second polygon
    ("tiny", -40, -100, ["Etc/GMT+7"]),
    ("tiny", 0, -30, ["Etc/GMT+2"]),
    ("tiny", 90, 180, ["Etc/GMT-12"]),
    ("tiny", -90, -180, ["Etc/GMT+12"]),
    ("overlap", 8, 8, ["Test/West", "Test/East", "Test/Top"]),
    ("overlap", 5, 7, ["Test/West", "Test/East"]),
])
def test_one_point(databases, name, lat, lon, zones):
    with zelkzone.open(databases[name]) as db:
        assert db.lookup(lat, lon) == zones
        codes, names = db.lookup_many([lat], [lon])
        assert names == [",".join(zones)] and codes.tolist() == [0]


@pytest.mark.parametrize("name", ["tiny", "overlap"])
def test_many_points_answer_as_zdtool_lookup(databases, zdtool, tmp_path, name):
    lats, lons = grid()
    with zelkzone.open(databases[name]) as db:
        codes, names = db.lookup_many(lats, lons)
    ours = [names[c] for c in codes]
    tool = zdtool_lookup(zdtool, databases[name], lats, lons, tmp_path)
    # Of the points placed before the boundaries at 7.5 and 37.5 degrees,
    # east and west, those in the unit that the device puts in the farther
    # band differ, each checked: the three before 7.5 (its unit 43690 starts
    # 0.000114 degrees before it) and two before 37.5 (0.000057 degrees; not
    # half a unit before it).
    assert assert_same_as_zdtool(lons, ours, tool) == 10
    assert len(set(ours)) > 3 and any("," in answer for answer in ours) == (name == "overlap")


@pytest.mark.parametrize("name", ["tiny", "overlap"])
def test_many_points_answer_as_one_at_a_time(databases, name):
    lats, lons = grid()
    with zelkzone.open(databases[name]) as db:
        codes, names, kinds = db.lookup_many(lats, lons, kinds=True)
        assert codes.dtype == np.int32 and kinds.dtype == np.int32
        assert len(names) == len(set(names))
        # The names in the order of their first point.
        assert [names.index(names[c]) for c in dict.fromkeys(codes.tolist())] == list(
            range(len(names)))
        for lat, lon, code, kind in zip(lats, lons, codes, kinds):
            zones = db.lookup(lat, lon)
            assert names[code] == ",".join(zones), (lat, lon)
            assert (kind == zelkzone.NOT_IN_ZONE) == zones[0].startswith("Etc/GMT")
        on_border = np.isin(kinds, [zelkzone.ON_BORDER_VERTEX, zelkzone.ON_BORDER_SEGMENT])
        assert on_border.sum() > 5 and (kinds == zelkzone.IN_ZONE).sum() > 1000


def test_threads_do_not_change_the_answers(databases):
    lats, lons = grid()
    lats, lons = np.tile(lats, 4), np.tile(lons, 4)  # enough points for 8 threads and more
    with zelkzone.open(databases["overlap"]) as db:
        first_codes, first_names = db.lookup_many(lats, lons, threads=1)
        for threads in (2, 7, 0, None, 1000):
            codes, names = db.lookup_many(lats, lons, threads=threads)
            assert names == first_names and np.array_equal(codes, first_codes), threads


@pytest.mark.parametrize("convert", [
    lambda x: np.asarray(x, dtype=np.float64),
    lambda x: np.asarray(x, dtype=np.float32),  # converted to float64 first
    lambda x: list(x),
    lambda x: array.array("d", x),
    lambda x: memoryview(array.array("d", x)),
    lambda x: np.repeat(np.asarray(x), 2)[::2],  # not contiguous
    lambda x: __import__("pandas").Series(x, index=range(100, 100 + len(x))),
], ids=["float64", "float32", "list", "array", "memoryview", "strided", "series"])
def test_inputs_numpy_takes(databases, convert):
    lats = [2.0, 5.0, -40.0, 2.0, 5.0]
    lons = [5.0, 5.0, -100.0, 22.0, 5.0]
    with zelkzone.open(databases["tiny"]) as db:
        codes, names = db.lookup_many(convert(lats), convert(lons))
    assert [names[c] for c in codes] == [
        "Test/Square", "Test/Island", "Etc/GMT+7", "Test/Multi", "Test/Island"]
    assert names == ["Test/Square", "Test/Island", "Etc/GMT+7", "Test/Multi"]


def test_codes_take_the_shape_of_the_points(databases):
    lats = np.array([[2.0, 5.0, -40.0], [2.0, 5.0, 2.0]])
    lons = np.array([[5.0, 5.0, -100.0], [22.0, 5.0, 5.0]])
    with zelkzone.open(databases["tiny"]) as db:
        codes, names = db.lookup_many(lats, lons)
        assert codes.shape == (2, 3)
        assert [[names[c] for c in row] for row in codes] == [
            ["Test/Square", "Test/Island", "Etc/GMT+7"], ["Test/Multi", "Test/Island",
                                                          "Test/Square"]]
        empty_codes, empty_names = db.lookup_many(np.array([]), np.array([]))
        assert empty_codes.shape == (0,) and empty_names == []
        with pytest.raises(ValueError, match="differ in shape"):
            db.lookup_many(np.zeros(3), np.zeros(4))
        with pytest.raises(ValueError, match="differ in shape"):
            db.lookup_many(np.zeros((2, 3)), np.zeros((3, 2)))
        with pytest.raises(TypeError):
            db.lookup_many(["north"], ["east"])
        for threads, error in ((-1, ValueError), (1.5, TypeError), (True, TypeError)):
            with pytest.raises(error):
                db.lookup_many([2.0], [5.0], threads=threads)
        with pytest.raises(ValueError, match="errors must be"):
            db.lookup_many([2.0], [5.0], errors="ignore")


BAD_POINTS = [(np.nan, 5.0), (5.0, np.nan), (90.5, 0.0), (-90.0001, 0.0), (0.0, 180.001),
              (0.0, -np.inf)]


@pytest.mark.parametrize("lat, lon", BAD_POINTS)
def test_a_point_out_of_range_is_a_coordinate_error(databases, lat, lon):
    with zelkzone.open(databases["tiny"]) as db:
        with pytest.raises(zelkzone.CoordinateError) as raised:
            db.lookup(lat, lon)
        error = raised.value
        assert isinstance(error, ValueError) and isinstance(error, zelkzone.ZelkzoneError)
        assert error.code == 2 and error.reason == "coordinates out of range or not a number"
        assert error.index is None and str(error).endswith(error.reason)

        lats = [2.0, 5.0, lat, 2.0, lat]
        lons = [5.0, 5.0, lon, 22.0, lon]
        with pytest.raises(zelkzone.CoordinateError) as raised:
            db.lookup_many(lats, lons)
        assert raised.value.index == 2 and raised.value.code == 2
        assert f"point 2 ({lat!r}, {lon!r})" in str(raised.value)
        # Coerced, the bad points get -1 and the others their answers.
        codes, names, kinds = db.lookup_many(lats, lons, errors="coerce", kinds=True)
        assert codes.tolist()[2] == -1 and codes.tolist()[4] == -1
        assert kinds.tolist()[2] == -2 and kinds.tolist()[4] == -2
        assert [names[c] for c in codes[[0, 1, 3]]] == ["Test/Square", "Test/Island",
                                                        "Test/Multi"]


def damaged_copy(path, out):
    """A copy of the database whose first zone record's id cannot be read:
    its inline string becomes a reference past the end of the file."""
    data = bytearray(open(path, "rb").read())

    def number(at):
        value, shift = 0, 0
        while True:
            byte = data[at]
            value |= (byte & 0x7F) << shift
            at, shift = at + 1, shift + 7
            if byte < 0x80:
                return value, at

    at = 7
    for _ in range(data[6] + 1):  # the field names and the notice
        length, at = number(at)
        at += length if length < 256 else 0
    index_size, at = number(at)
    _, at = number(at)
    _, at = number(at)
    metadata = at + index_size
    assert data[metadata] < 0x80
    data[metadata:metadata + 2] = b"\xff\x7f"
    open(out, "wb").write(bytes(data))
    return str(out)


def test_a_zone_record_that_cannot_be_read_is_a_database_error(databases, tmp_path):
    path = damaged_copy(databases["tiny"], tmp_path / "damaged.bin")
    lats, lons = grid(vertices=False)
    with zelkzone.open(path) as db, zelkzone.open(databases["tiny"]) as whole:
        codes, names, kinds = db.lookup_many(lats, lons, errors="coerce", kinds=True)
        whole_codes, whole_names = whole.lookup_many(lats, lons)
        damaged = codes < 0
        assert damaged.sum() > 100 and (kinds[damaged] == -17).all()
        # One zone is lost; the others answer as in the whole database.
        lost = {whole_names[c] for c in whole_codes[damaged]}
        assert len(lost) == 1
        assert [names[c] for c in codes[~damaged]] == [whole_names[c]
                                                       for c in whole_codes[~damaged]]
        first = int(np.flatnonzero(damaged)[0])
        with pytest.raises(zelkzone.DatabaseError) as raised:
            db.lookup(lats[first], lons[first])
        assert raised.value.code == 17
        assert raised.value.reason == "damaged: a zone record cannot be read"
        assert isinstance(raised.value, OSError)
        with pytest.raises(zelkzone.DatabaseError) as raised:
            db.lookup_many(lats, lons)
        assert raised.value.index == first and raised.value.code == 17


def test_open_errors_carry_the_library_reasons(databases, tmp_path):
    tiny = open(databases["tiny"], "rb").read()
    (tmp_path / "empty.bin").write_bytes(b"")
    (tmp_path / "text.bin").write_text("not a zone database\n" * 10)
    (tmp_path / "short.bin").write_bytes(tiny[:-1])
    altered = bytearray(tiny)
    altered[-21] ^= 1  # the last byte of the polygons: only the digest tells
    (tmp_path / "altered.bin").write_bytes(bytes(altered))
    cases = [
        ("missing.bin", {}, zelkzone.DatabaseNotFoundError, FileNotFoundError, 3, "not found"),
        (".", {}, zelkzone.DatabaseError, OSError, 5, "not a regular file"),
        ("empty.bin", {}, zelkzone.DatabaseError, OSError, 6, "not a zone database"),
        ("text.bin", {}, zelkzone.DatabaseError, OSError, 6, "not a zone database"),
        ("short.bin", {}, zelkzone.DatabaseError, OSError, 11,
         "damaged: its regions do not add up to its size"),
        ("altered.bin", {"verify_digest": True}, zelkzone.DatabaseError, OSError, 12,
         "damaged: its digest does not match its contents"),
    ]
    for name, options, cls, builtin, code, reason in cases:
        path = str(tmp_path / name)
        with pytest.raises(cls) as raised:
            zelkzone.open(path, **options)
        error = raised.value
        assert isinstance(error, builtin) and isinstance(error, zelkzone.ZelkzoneError), name
        assert (error.code, error.reason, error.path) == (code, reason, path), name
        assert str(error) == f"{path}: {reason}"
        # An exception raised on a worker reaches the client whole.
        back = pickle.loads(pickle.dumps(error))
        assert type(back) is cls and (back.code, back.reason, str(back)) == (code, reason,
                                                                            str(error))
    assert zelkzone.open(tmp_path / "altered.bin").lookup(2, 5) == ["Test/Square"]


def test_a_closed_database_refuses_lookups(databases):
    db = zelkzone.open(databases["tiny"])
    assert not db.closed and "open" in repr(db)
    with db:
        assert db.lookup(2, 5) == ["Test/Square"]
    assert db.closed and "closed" in repr(db)
    for call in (lambda: db.lookup(2, 5), lambda: db.lookup_many([2.0], [5.0]),
                 lambda: db.notice):
        with pytest.raises(ValueError, match="closed database"):
            call()
    db.close()  # again: nothing


def big_grid(copies):
    lats, lons = grid(vertices=False)
    return np.tile(lats, copies), np.tile(lons, copies)


def test_a_batch_runs_without_the_gil(databases):
    # While another thread is inside the batch call, this one runs. With the
    # GIL held through the call it could step only before the call and after
    # it, at the window's edges (and in the switch interval after the other
    # thread took its first time): never in the middle half of the window.
    lats, lons = big_grid(40)  # some 2 million points, a tenth of a second or more
    with zelkzone.open(databases["overlap"]) as db:
        window = []

        def batch():
            window.append(time.perf_counter())
            db.lookup_many(lats, lons, threads=1)
            window.append(time.perf_counter())

        worker = threading.Thread(target=batch)
        steps = []
        worker.start()
        while worker.is_alive():
            steps.append(time.perf_counter())
        worker.join()
    quarter = (window[1] - window[0]) / 4
    middle = [t for t in steps if window[0] + quarter < t < window[1] - quarter]
    assert len(middle) > 100, f"{len(middle)} steps in the middle of the batch"


def test_close_waits_for_a_running_batch(databases):
    # A close that did not wait would unmap the file under the batch (which
    # then crashes or answers from freed memory).
    lats, lons = big_grid(40)
    db = zelkzone.open(databases["overlap"])
    expected = zelkzone.open(databases["overlap"]).lookup_many(lats, lons, threads=1)
    got, times = [], {}

    def batch():
        times["batch start"] = time.perf_counter()
        got.append(db.lookup_many(lats, lons, threads=1))
        times["batch end"] = time.perf_counter()

    worker = threading.Thread(target=batch)
    worker.start()
    while "batch start" not in times:
        time.sleep(0.001)
    time.sleep(0.02)
    times["close"] = time.perf_counter()
    db.close()
    worker.join()
    assert times["close"] < times["batch end"], "the batch ended before the close"
    assert np.array_equal(got[0][0], expected[0]) and got[0][1] == expected[1]
    with pytest.raises(ValueError):
        db.lookup(2, 5)


def test_open_shared_opens_once_and_databases_pickle_as_their_path(databases, tmp_path):
    copy = tmp_path / "copy.bin"
    shutil.copy(databases["tiny"], copy)
    first = zelkzone.open_shared(copy)
    assert zelkzone.open_shared(str(copy)) is first
    assert zelkzone.open_shared(tmp_path / "." / "copy.bin") is first  # the same file
    assert zelkzone.open_shared(copy, verify_digest=True) is not first
    assert pickle.loads(pickle.dumps(first)) is first
    own = zelkzone.open(copy)
    assert pickle.loads(pickle.dumps(own)) is first  # opened once in the receiving process
    first.close()
    again = zelkzone.open_shared(copy)
    assert again is not first and again.lookup(2, 5) == ["Test/Square"]


def test_what_the_database_tells(databases, zdtool):
    with zelkzone.open(databases["tiny"]) as db:
        assert db.precision == 21 and isinstance(db.notice, str)
        assert db.index_origin == "memory" and db.path == databases["tiny"]
    tool = subprocess.run([zdtool, "--version"], capture_output=True, text=True, check=True)
    assert tool.stdout.split()[-1] == zelkzone.__version__ == zelkzone.library_version()


def test_the_package_is_the_installed_wheel():
    # The tests run on the wheel installed in the venv, not on the tree.
    assert zelkzone.__file__.startswith(sys.prefix) and sys.prefix != sys.base_prefix
