#!/usr/bin/env python3
"""The benchmark scripts as command-line tools (help, version, usage errors,
failures, files they must not replace) and the point sets they write (the
same points on every run; border points that really lie near a border).

The border cases need the pinned geo-tz: GEO_TZ_MODULES names the
node_modules that holds it (the world database build installs one)."""

import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BENCH = os.path.dirname(os.path.abspath(__file__))
MAKE_POINTS = os.path.join(BENCH, "make-points")
RUN_COMPARISON = os.path.join(BENCH, "run-comparison")
GOALS = os.path.join(BENCH, "comparison_goals.py")
BORDER_POINTS = os.path.join(BENCH, "border-points.js")
CITIES = os.path.join(BENCH, "cities.tsv")
GEO_TZ_MODULES = os.environ.get("GEO_TZ_MODULES", "")
LOOKUP_RUNNER = os.environ.get("LOOKUP_RUNNER", "")
WORLD_DB = os.environ.get("ZELK_WORLD_DB", "")
ZDTOOL = os.environ.get("ZDTOOL", "")


def run(*args, env=None):
    return subprocess.run(list(args), capture_output=True, text=True, env=env, timeout=600)


def read_points(path):
    with open(path, encoding="ascii") as f:
        return [tuple(float(v) for v in line.split()) for line in f]


def read_cities(path=CITIES):
    with open(path, encoding="utf-8") as f:
        rows = [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]
    return [(name, float(lat), float(lon)) for name, lat, lon in rows]


def distance_km(lat1, lon1, lat2, lon2):
    """Great-circle distance on the sphere of radius 6371 km (haversine)."""
    p1, p2 = math.radians(lat1), math.radians(lat2)
    h = (math.sin((p2 - p1) / 2) ** 2 +
         math.cos(p1) * math.cos(p2) * math.sin(math.radians(lon2 - lon1) / 2) ** 2)
    return 2 * 6371.0 * math.asin(math.sqrt(h))


def bearing_deg(lat1, lon1, lat2, lon2):
    p1, p2 = math.radians(lat1), math.radians(lat2)
    dl = math.radians(lon2 - lon1)
    y = math.sin(dl) * math.cos(p2)
    x = math.cos(p1) * math.sin(p2) - math.sin(p1) * math.cos(p2) * math.cos(dl)
    return math.degrees(math.atan2(y, x)) % 360


class Conventions(unittest.TestCase):
    """--help, --version, usage errors and failures of both scripts."""

    def test_help_lists_every_option_with_its_default(self):
        for script, options in [
            (MAKE_POINTS, {"--count": "200000", "--zone-tab": "/usr/share/zoneinfo/zone1970.tab",
                           "--sets": "uniform,zone1970,border", "--node-modules": "$NODE_PATH"}),
            (RUN_COMPARISON, {"--rounds": "5", "--passes": "3", "--open-runs": "7",
                              "--batch-runs": "3", "--count": "200000", "--jobs": "4",
                              "BUILD_DIR": "build-bench"}),
            (MAKE_POINTS, {"--cities": "bench/cities.tsv"}),
        ]:
            with self.subTest(script=os.path.basename(script)):
                r = run(script, "--help")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")
                self.assertTrue(r.stdout.startswith("usage:"), r.stdout)
                text = " ".join(r.stdout.split())
                for option, default in options.items():
                    self.assertRegex(text, re.escape(option) + r"\b[^()]*\(default:? [^)]*" +
                                     re.escape(default))
                self.assertIn("--version", text)

    def test_version_is_the_projects(self):
        with open(os.path.join(BENCH, "..", "CMakeLists.txt"), encoding="utf-8") as f:
            m = re.search(r"project\s*\([^)]*\bVERSION\s+([0-9][0-9A-Za-z.+-]*)", f.read())
        expected = m.group(1) if m else "unknown"
        for script in (MAKE_POINTS, RUN_COMPARISON, GOALS):
            with self.subTest(script=os.path.basename(script)):
                r = run(script, "--version")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, f"{os.path.basename(script)} (zelk_servers) {expected}\n")

    def test_usage_errors_are_one_line_and_a_hint_with_status_2(self):
        cases = [
            (MAKE_POINTS, []),
            (MAKE_POINTS, ["out", "--count", "0"]),
            (MAKE_POINTS, ["out", "--count", "many"]),
            (MAKE_POINTS, ["out", "--sets", "uniform,coast"]),
            (MAKE_POINTS, ["out", "--bogus"]),
            (RUN_COMPARISON, ["--bogus"]),
            (RUN_COMPARISON, ["--rounds", "4"]),
            (RUN_COMPARISON, ["--passes", "0"]),
            (RUN_COMPARISON, ["--open-runs"]),
            (RUN_COMPARISON, ["a", "b"]),
            (RUN_COMPARISON, ["/dev/null"]),
            (RUN_COMPARISON, ["--quick", "--rounds", "2"]),
            (GOALS, []),
            (GOALS, ["a", "b"]),
            (GOALS, ["--bogus"]),
        ]
        env = dict(os.environ, NODE_PATH="")
        for script, args in cases:
            with self.subTest(script=os.path.basename(script), args=args):
                r = run(script, *args, env=env)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                name = os.path.basename(script)
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertTrue(lines[0].startswith(name + ": "), lines[0])
                self.assertTrue(lines[0].endswith(f" (try '{name} --help')"), lines[0])

    def test_quick_sets_smaller_defaults_and_the_options_beside_it_apply(self):
        def defaults(*args):
            r = run(RUN_COMPARISON, *args, "--help")
            self.assertEqual(r.returncode, 0, r.stderr)
            text = " ".join(r.stdout.split())
            return {o: re.search(re.escape(o) + r" N [^()]*\(default: (\d+)\)", text).group(1)
                    for o in ("--rounds", "--passes", "--open-runs", "--batch-runs", "--count")}
        full = {"--rounds": "5", "--passes": "3", "--open-runs": "7", "--batch-runs": "3",
                "--count": "200000"}
        quick = {"--rounds": "1", "--passes": "1", "--open-runs": "3", "--batch-runs": "1",
                 "--count": "20000"}
        cases = [([], full), (["--quick"], quick),
                 (["--quick", "--count", "500"], dict(quick, **{"--count": "500"})),
                 (["--rounds", "3", "--quick"], dict(quick, **{"--rounds": "3"}))]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(defaults(*args), want)

    def test_reference_page_shows_each_help_text(self):
        with open(os.path.join(BENCH, "..", "docs", "tools.md"), encoding="utf-8") as f:
            page = f.read()
        for command in ([MAKE_POINTS], [RUN_COMPARISON], ["node", BORDER_POINTS]):
            with self.subTest(command=os.path.basename(command[-1])):
                r = run(*command, "--help")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue("```text\n" + r.stdout + "```\n" in page,
                                "docs/tools.md lacks this help text (or holds an older one)")

    def test_border_set_without_geo_tz_is_a_usage_error(self):
        env = dict(os.environ, NODE_PATH="")
        with tempfile.TemporaryDirectory() as tmp:
            r = run(MAKE_POINTS, "--count", "3", os.path.join(tmp, "out"), env=env)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn("--node-modules", r.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp, "out")))

    def test_failures_exit_1_and_replace_nothing_but_regular_files(self):
        with tempfile.TemporaryDirectory() as tmp:
            not_a_dir = os.path.join(tmp, "file")
            with open(not_a_dir, "w") as f:
                f.write("kept\n")
            r = run(MAKE_POINTS, "--count", "3", "--sets", "uniform", not_a_dir)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("is not a directory", r.stderr)
            with open(not_a_dir) as f:
                self.assertEqual(f.read(), "kept\n")

            out = os.path.join(tmp, "out")
            os.makedirs(os.path.join(out, "uniform.txt"))
            os.symlink(not_a_dir, os.path.join(out, "zone1970.txt"))
            for name in ("uniform", "zone1970"):
                with self.subTest(name=name):
                    r = run(MAKE_POINTS, "--count", "3", "--sets", name, out)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn("is not a regular file", r.stderr)
            self.assertTrue(os.path.isdir(os.path.join(out, "uniform.txt")))
            with open(not_a_dir) as f:
                self.assertEqual(f.read(), "kept\n")

            r = run(MAKE_POINTS, "--count", "3", "--sets", "zone1970", "--zone-tab",
                    os.path.join(tmp, "missing.tab"), os.path.join(tmp, "out2"))
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("No such file or directory", r.stderr)


class FixedSets(unittest.TestCase):
    """uniform, zone1970 and cities: the same points on every run, in range."""

    def test_same_points_every_run(self):
        with tempfile.TemporaryDirectory() as tmp:
            dirs = [os.path.join(tmp, d) for d in ("a", "b")]
            for d in dirs:
                r = run(MAKE_POINTS, "--count", "500", "--sets", "uniform,zone1970,cities", d)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, "")
            for name in ("uniform.txt", "zone1970.txt", "cities.txt"):
                with self.subTest(name=name):
                    a, b = (read_points(os.path.join(d, name)) for d in dirs)
                    self.assertEqual(a, b)
                    self.assertEqual(len(a), 500)
                    self.assertEqual(len(set(a)), 500)
                    for lat, lon in a:
                        self.assertTrue(-90 <= lat <= 90 and -180 <= lon <= 180, (lat, lon))


class CitySet(unittest.TestCase):
    """cities: points spread evenly over the disc of 20 km around each city."""

    def test_the_list_is_a_few_hundred_distinct_places(self):
        cities = read_cities()
        self.assertGreaterEqual(len(cities), 300)
        self.assertEqual(len({name for name, _, _ in cities}), len(cities), "a name twice")
        places = {(round(lat, 1), round(lon, 1)) for _, lat, lon in cities}
        self.assertEqual(len(places), len(cities), "two cities at one place")
        for name, lat, lon in cities:
            self.assertTrue(-90 <= lat <= 90 and -180 <= lon <= 180, name)

    def test_points_fill_the_disc_around_each_city_in_turn(self):
        # The equator, far north (where a degree of longitude is short) and
        # both sides of the antimeridian.
        fixture = [("Equator", 0.0, 20.0), ("North", 69.0, 33.0), ("Date line", -17.0, 179.95)]
        per_city = 3000
        with tempfile.TemporaryDirectory() as tmp:
            tsv = os.path.join(tmp, "cities.tsv")
            with open(tsv, "w", encoding="utf-8") as f:
                f.write("# a comment\n" + "".join(f"{n}\t{a}\t{o}\n" for n, a, o in fixture))
            r = run(MAKE_POINTS, "--count", str(per_city * len(fixture)), "--sets", "cities",
                    "--cities", tsv, tmp)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("cities (3 cities)", r.stderr)
            points = read_points(os.path.join(tmp, "cities.txt"))
        self.assertEqual(len(points), per_city * len(fixture))
        for k, (name, lat, lon) in enumerate(fixture):
            with self.subTest(city=name):
                mine = points[k::len(fixture)]
                d = [distance_km(lat, lon, a, o) for a, o in mine]
                # Six decimals round a point by at most 0.1 m.
                self.assertLessEqual(max(d), 20.001)
                self.assertGreater(max(d), 19.5)
                # Uniform over the disc's area: half of the points beyond
                # 20 / sqrt(2) km, the mean distance 2/3 of the radius.
                beyond = sum(1 for x in d if x > 20 / math.sqrt(2)) / len(d)
                self.assertAlmostEqual(beyond, 0.5, delta=0.04)
                self.assertAlmostEqual(sum(d) / len(d), 40 / 3, delta=0.4)
                # Every bearing alike: a quarter of the points each way.
                quadrants = [0] * 4
                for a, o in mine:
                    quadrants[int(((bearing_deg(lat, lon, a, o) + 45) % 360) // 90)] += 1
                for q in quadrants:
                    self.assertAlmostEqual(q / len(mine), 0.25, delta=0.03, msg=quadrants)
                for a, o in mine:
                    self.assertTrue(-90 <= a <= 90 and -180 <= o <= 180, (a, o))

    def test_a_bad_cities_file_is_a_failure_naming_its_line(self):
        cases = [("Nowhere\t10\n", ":1: expected NAME<TAB>LAT<TAB>LON"),
                 ("# c\nFar\t91\t0\n", ":2: coordinates out of range"),
                 ("Bad\tten\t0\n", ":1: expected NAME<TAB>LAT<TAB>LON"),
                 ("# nothing but a comment\n", "lists no cities")]
        with tempfile.TemporaryDirectory() as tmp:
            tsv = os.path.join(tmp, "cities.tsv")
            out = os.path.join(tmp, "out")
            for text, message in cases:
                with self.subTest(text=text):
                    with open(tsv, "w", encoding="utf-8") as f:
                        f.write(text)
                    r = run(MAKE_POINTS, "--count", "3", "--sets", "cities", "--cities", tsv, out)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertFalse(os.path.exists(os.path.join(out, "cities.txt")))


class GoalsTable(unittest.TestCase):
    """comparison_goals.py: the goals table of run-comparison, each row met or not."""

    def table(self, rows):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "goals.tsv")
            with open(path, "w", encoding="utf-8") as f:
                f.write("".join("\t".join(row) + "\n" for row in rows))
            return run(GOALS, path)

    def test_each_row_says_whether_its_figure_meets_its_goal(self):
        # value, op, bound, the goal printed, the verdict
        cases = [
            ("0.5", "<=", "0.5", "≤ 0.5", "met"),
            ("0.5001", "<=", "0.5", "≤ 0.5", "**not met**"),
            ("1.21", "<=", "0.5", "≤ 0.5", "**not met**"),
            ("2.99", "<=", "3", "≤ 3", "met"),
            ("1.104", "<=", "1.1", "≤ 1.1", "**not met**"),  # not as 1.10 would round it
            ("10", ">=", "10", "≥ 10", "met"),
            ("9.99", ">=", "10", "≥ 10", "**not met**"),
            ("", "<=", "3", "≤ 3", "not measured"),
            ("12.5", "-", "-", "—", "no goal"),
        ]
        rows = [(f"measure {k}", f"figure **{c[0]}**", c[0], c[1], c[2]) for k, c in enumerate(cases)]
        r = self.table(rows)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        lines = r.stdout.splitlines()
        self.assertEqual(lines[:2], ["| Measure | This run | Goal | Met |", "|---|---|---|---|"])
        self.assertEqual(len(lines), 2 + len(cases))
        for k, (line, case) in enumerate(zip(lines[2:], cases)):
            with self.subTest(case=case):
                self.assertEqual(line, f"| measure {k} | figure **{case[0]}** | {case[3]} | {case[4]} |")

    def test_a_line_that_is_no_row_is_a_failure_naming_it(self):
        good = ("a", "b", "1", "<=", "2")
        cases = [
            (("a", "b", "1", "<="), "line 2: 4 fields, not 5"),
            (("a", "b", "1", "<", "2"), "line 2: the operator '<' is not <=, >= or -"),
            (("a", "b", "1", "<=", "two"), "line 2: the bound 'two' is not a number"),
            (("a", "b", "1,5", "<=", "2"), "line 2: the value '1,5' is not a number"),
            (("a", "b", "1", "-", "3"), "line 2: a row without a goal has '-' as its bound too"),
            (("", "b", "1", "<=", "2"), "line 2: no measure"),
        ]
        for row, message in cases:
            with self.subTest(row=row):
                r = self.table([good, row])
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertIn(message, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        r = run(GOALS, os.path.join(BENCH, "no-such-rows.tsv"))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("No such file or directory", r.stderr)


# For each point, whether geo-tz gives it a zone (not an Etc/GMT band), and
# whether some point at most STEP away (rings of directions, a few radii) gets
# another answer.
CHECK_BORDER = r"""
const fs = require('fs');
const { find } = require('geo-tz/all');
const step = Number(process.argv[2]);
const zones = (lat, lon) => find(lat, lon).slice().sort().join(',');
for (const line of fs.readFileSync(process.argv[1], 'utf8').trim().split('\n')) {
  const [lat, lon] = line.split(' ').map(Number);
  const here = zones(lat, lon);
  let near = false;
  for (let r = step / 8; r <= step * 1.0001 && !near; r += step / 8) {
    for (let k = 0; k < 720 && !near; k++) {
      const a = (k * Math.PI) / 360;
      near = zones(Math.max(-90, Math.min(90, lat + r * Math.sin(a))), lon + r * Math.cos(a)) !== here;
    }
  }
  console.log(`${here !== '' && !here.startsWith('Etc/')} ${near}`);
}
"""


@unittest.skipUnless(GEO_TZ_MODULES and os.path.isdir(os.path.join(GEO_TZ_MODULES, "geo-tz")),
                     "GEO_TZ_MODULES does not hold geo-tz")
class BorderSet(unittest.TestCase):
    """border: land points with another answer a step away, the same on every run."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.env = dict(os.environ, NODE_PATH=GEO_TZ_MODULES)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_points_are_land_points_near_a_border(self):
        out = os.path.join(self.tmp, "near")
        r = run(MAKE_POINTS, "--count", "40", "--sets", "border", "--node-modules", GEO_TZ_MODULES,
                out)
        self.assertEqual(r.returncode, 0, r.stderr)
        path = os.path.join(out, "border.txt")
        points = read_points(path)
        self.assertEqual(len(points), 40)
        self.assertEqual(len(set(points)), 40)
        check = run("node", "-e", CHECK_BORDER, path, "0.02", env=self.env)
        self.assertEqual(check.returncode, 0, check.stderr)
        verdicts = check.stdout.split("\n")[:-1]
        self.assertEqual(len(verdicts), 40)
        for point, verdict in zip(points, verdicts):
            self.assertEqual(verdict, "true true", f"{point}: on land, another answer near")

    def test_same_points_every_run_and_kept_while_inputs_stay(self):
        dirs = [os.path.join(self.tmp, d) for d in ("a", "b")]
        for d in dirs:
            r = run(MAKE_POINTS, "--count", "30", "--sets", "border", "--node-modules",
                    GEO_TZ_MODULES, d)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("border (made)", r.stderr)
        a, b = (read_points(os.path.join(d, "border.txt")) for d in dirs)
        self.assertEqual(a, b)
        # The same inputs again: the file is kept, not made anew.
        r = run(MAKE_POINTS, "--count", "30", "--sets", "border", "--node-modules", GEO_TZ_MODULES,
                dirs[0])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("border (kept)", r.stderr)
        # Another count is another set: made again, and a prefix of the stream.
        r = run(MAKE_POINTS, "--count", "35", "--sets", "border", "--node-modules", GEO_TZ_MODULES,
                dirs[0])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("border (made)", r.stderr)
        self.assertEqual(read_points(os.path.join(dirs[0], "border.txt"))[:30], a)

    def test_every_city_lies_in_a_zone(self):
        # A centre written wrong would most likely fall in the sea, where
        # geo-tz answers an Etc/GMT band.
        script = ("const { find } = require('geo-tz/all');"
                  "for (const l of require('fs').readFileSync(process.argv[1], 'utf8').split('\\n')) {"
                  "  if (l === '' || l.startsWith('#')) continue;"
                  "  const [n, a, o] = l.split('\\t');"
                  "  const z = find(Number(a), Number(o));"
                  "  if (z.length === 0 || z[0].startsWith('Etc/')) console.log(n);"
                  "}")
        r = run("node", "-e", script, CITIES, env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "", "cities at sea")

    def test_generator_conventions(self):
        r = run("node", BORDER_POINTS, "--help", env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        for option in ("--out", "--count", "--step", "--walk", "--seed"):
            self.assertIn(option, r.stdout)
        for args in ([], ["--out", "x", "--step", "0"], ["--out", "x", "--count", "1.5"]):
            with self.subTest(args=args):
                r = run("node", BORDER_POINTS, *args, env=self.env)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.endswith(" (try 'node border-points.js --help')\n"))
        r = run("node", BORDER_POINTS, "--out", self.tmp, "--count", "2", env=self.env)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("is not a regular file", r.stderr)
        self.assertTrue(os.path.isdir(self.tmp))


def zdtool_answers(points):
    """The ZONES column zdtool lookup gives each point on the world database."""
    text = "".join(f"{lat:.9f} {(lon + 180) % 360 - 180:.9f}\n" for lat, lon in points)
    r = subprocess.run([ZDTOOL, "lookup", WORLD_DB, "-", "--quiet"], input=text,
                       capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return [line.split("\t")[2] for line in r.stdout.splitlines()]


# Database units at precision 21, in degrees.
UNIT_LAT = 180 / 2**21
UNIT_LON = 360 / 2**21


def with_another_answer_within(points, units):
    """How many points have another answer some point at most UNITS database
    units away (16 directions) has."""
    here = zdtool_answers(points)
    directions = [(math.sin(k * math.pi / 8), math.cos(k * math.pi / 8)) for k in range(16)]
    around = zdtool_answers([(max(-90, min(90, lat + units * UNIT_LAT * s)),
                              lon + units * UNIT_LON * c)
                             for lat, lon in points for s, c in directions])
    return sum(1 for i, answer in enumerate(here)
               if any(a != answer for a in around[16 * i:16 * i + 16]))


@unittest.skipUnless(GEO_TZ_MODULES and os.path.isdir(os.path.join(GEO_TZ_MODULES, "geo-tz")) and
                     ZDTOOL and os.path.isfile(WORLD_DB),
                     "needs geo-tz in GEO_TZ_MODULES, ZDTOOL and the world database in ZELK_WORLD_DB")
class BisectedSet(unittest.TestCase):
    """bisected: points within a database unit of a border as the database
    draws it, the same on every run."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def make(self, out, count):
        r = run(MAKE_POINTS, "--count", str(count), "--sets", "bisected", "--node-modules",
                GEO_TZ_MODULES, "--db", WORLD_DB, "--zdtool", ZDTOOL, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "")
        return r.stderr

    def test_every_point_has_another_answer_within_one_unit(self):
        out = os.path.join(self.tmp, "near")
        self.make(out, 60)
        points = read_points(os.path.join(out, "bisected.txt"))
        self.assertEqual(len(points), 60)
        for lat, lon in points:
            self.assertTrue(-90 <= lat <= 90 and -180 <= lon <= 180, (lat, lon))
        self.assertEqual(with_another_answer_within(points, 1), 60)
        # The border set it starts from is not as near: most of its points
        # have the same answer a unit around them.
        starts = read_points(os.path.join(out, "border.txt"))
        self.assertLess(with_another_answer_within(starts, 1), 30)

    def test_same_points_every_run_and_kept_while_inputs_stay(self):
        dirs = [os.path.join(self.tmp, d) for d in ("a", "b")]
        for d in dirs:
            self.assertIn("bisected (made)", self.make(d, 30))
        a, b = (read_points(os.path.join(d, "bisected.txt")) for d in dirs)
        self.assertEqual(a, b)
        self.assertIn("bisected (kept)", self.make(dirs[0], 30))
        # Another database is another set.
        stamp = os.path.join(dirs[0], "bisected.txt.stamp")
        with open(stamp, encoding="ascii") as f:
            text = f.read()
        with open(stamp, "w", encoding="ascii") as f:
            f.write(text.replace(" db=", " db=0"))
        self.assertIn("bisected (made)", self.make(dirs[0], 30))
        self.assertEqual(read_points(os.path.join(dirs[0], "bisected.txt")), a)

    def test_needs_a_database_and_a_zdtool(self):
        out = os.path.join(self.tmp, "none")
        r = run(MAKE_POINTS, "--count", "3", "--sets", "bisected", "--node-modules",
                GEO_TZ_MODULES, out)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("--db", r.stderr)
        r = run(MAKE_POINTS, "--count", "3", "--sets", "bisected", "--node-modules",
                GEO_TZ_MODULES, "--db", WORLD_DB, "--zdtool", os.path.join(self.tmp, "missing"),
                out)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("needs zdtool", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(out, "bisected.txt")))


@unittest.skipUnless(LOOKUP_RUNNER and os.path.isfile(WORLD_DB),
                     "needs LOOKUP_RUNNER and the world database in ZELK_WORLD_DB")
class DifferenceReasons(unittest.TestCase):
    """lookup_runner --compare: each differing point classified by the nearest
    place where our lookup gives the peer's answer."""

    # A walk east along 47.2 N from 9.40 E, one longitude unit (at precision
    # 21) a step, each point in the middle of its unit: Zurich, Vaduz, Vienna.
    LAT = 47.2
    START = int(9.40 / 180 * 2**20)
    STEPS = 2000

    def lon(self, k):
        return (self.START + k + 0.5) / 2**20 * 180

    def test_each_reason_from_a_walk_across_two_borders(self):
        with tempfile.TemporaryDirectory() as tmp:
            walk = os.path.join(tmp, "walk.txt")
            with open(walk, "w", encoding="ascii") as f:
                f.write("".join(f"{self.LAT:.6f} {self.lon(k):.8f}\n" for k in range(self.STEPS)))
            answers = os.path.join(tmp, "walk.ours")
            r = run(LOOKUP_RUNNER, "--db", WORLD_DB, "--points", walk, "--answers", answers)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(answers, encoding="utf-8") as f:
                ours = f.read().splitlines()
            self.assertEqual(len(ours), self.STEPS)
            changes = [k for k in range(1, self.STEPS) if ours[k] != ours[k - 1]]
            self.assertTrue(changes and changes[-1] > 1000 and ours[-1] == "Europe/Vienna",
                            "the walk crosses no borders the cases need")
            last = changes[-1]  # the first Vienna step
            cases = []  # (step, peer's answer, expected reason)
            # Ours 3 units east: the lookup's test point lies 3 units west.
            for k in range(20, self.STEPS - 3):
                if ours[k + 3] != ours[k] and ours[k + 1] != ours[k + 3]:
                    cases.append((k, ours[k + 3], "the test point's shift"))
            # Ours 1 unit west, where 3 units east is not the peer's answer.
            for k in changes:
                if ours[k + 3] != ours[k - 1]:
                    cases.append((k, ours[k - 1], "grid rounding at a border"))
            # Six units east of the last border: within 10 units.
            cases.append((last + 5, ours[last - 1], "within 10 units"))
            # 20 units east of the last border, and a zone found nowhere near.
            cases.append((last + 19, ours[last - 1], "the rest: ours gives the peer's answer"))
            cases.append((1900, "Nowhere/Zone", "the rest: not within 64 units"))
            cases.append((10, ours[10], None))  # the same answer
            self.assertGreaterEqual(sum(1 for c in cases if c[2] == "the test point's shift"), 2)
            self.assertGreaterEqual(sum(1 for c in cases if c[2] == "grid rounding at a border"), 1)

            points = os.path.join(tmp, "points.txt")
            peer = os.path.join(tmp, "peer.txt")
            with open(points, "w", encoding="ascii") as f:
                f.write("".join(f"{self.LAT:.6f} {self.lon(k):.8f}\n" for k, _, _ in cases))
            with open(peer, "w", encoding="utf-8") as f:
                f.write("".join(answer + "\n" for _, answer, _ in cases))
            diffs = os.path.join(tmp, "diffs.txt")
            r = run(LOOKUP_RUNNER, "--db", WORLD_DB, "--points", points, "--compare", peer,
                    "--diffs", diffs)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(diffs, encoding="utf-8") as f:
                reasons = [line.rstrip("\n").split(" | ")[3] for line in f
                           if not line.startswith("#")]
        expected = [c for c in cases if c[2] is not None]
        self.assertEqual(len(reasons), len(expected))
        for (k, answer, reason), got in zip(expected, reasons):
            with self.subTest(step=k, peer=answer):
                self.assertTrue(got.startswith(reason), got)
        result = [line for line in r.stdout.splitlines() if line.startswith("result: ")]
        self.assertEqual(len(result), 1, r.stdout)
        counts = dict(kv.split("=") for kv in result[0].split()[1:])
        want = {"shift": "the test point's shift", "rounding": "grid rounding at a border",
                "near": "within 10 units", "rest": "the rest"}
        self.assertEqual(counts["agree"], "1")
        self.assertEqual(counts["total"], str(len(cases)))
        for key, reason in want.items():
            self.assertEqual(int(counts[key]),
                             sum(1 for c in expected if c[2].startswith(reason)), key)


if __name__ == "__main__":
    unittest.main(verbosity=2)
