#!/usr/bin/python3
"""The layer check on copies of jni/timezone given one include each: an
include that goes up, or out of every layer, fails the check and is named;
one that goes down passes."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "check-layers")
SOURCES = os.path.join(ROOT, "jni", "timezone")

# (file given the line, the line, the text the check must print, or None
# when the check must pass)
CASES = [
    ("zonedb_polygon.cpp", '#include "timezone/TimeZoneDB.h"',
     "zonedb_polygon.cpp:1: includes timezone/TimeZoneDB.h: up from polygon test and decoding"
     " to manager"),
    ("zonedb_index_build.cpp", '#include "timezone/zonedb_index_share.h"',
     "up from builder to reader and index lookup"),
    ("zonedb_index.cpp", '#include "timezone/zonedb_internal.h"',
     "up from reader and index lookup to tests"),
    ("zonedb_index_slices.cpp", '#include "timezone/TimeZoneDB.h"', "up from store to manager"),
    ("zonedb_index_store.cpp", '#include "platform/log.h"', "up from store to manager"),
    ("TimeZoneDB.cpp", '#include "onload.h"', "up from manager to bridge"),
    ("zonedb.h", '#include "timezone/zonedb_reader.h"', "an interface header includes"),
    ("zonedb_reader.h", '#include "timezone/zonedb_nowhere.h"', "which is in no layer"),
    ("zonedb_stray.cpp", '#include "timezone/zonedb.h"', "zonedb_stray.cpp: in no layer"),
    # Down, within a layer and to the interface: allowed.
    ("TimeZoneDB.cpp", '#include "timezone/zonedb_polygon.h"', None),
    ("zonedb_index_store.cpp", '#include "timezone/zonedb_index_view.h"', None),
    ("zonedb_index_entries.cpp", '#include "timezone/zonedb_index.h"', None),
]


def run(directory):
    return subprocess.run([CHECK, directory], capture_output=True, text=True, check=False)


class CheckLayers(unittest.TestCase):

    def test_the_tree_keeps_its_layers(self):
        result = run(SOURCES)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(result.stdout, "")

    def test_one_include_each(self):
        for name, line, expected in CASES:
            with self.subTest(name=name, line=line), tempfile.TemporaryDirectory() as scratch:
                copy = os.path.join(scratch, "timezone")
                shutil.copytree(SOURCES, copy)
                path = os.path.join(copy, name)
                old = ""
                if os.path.exists(path):
                    with open(path, encoding="utf-8") as source:
                        old = source.read()
                with open(path, "w", encoding="utf-8") as source:
                    source.write(line + "\n" + old)
                result = run(copy)
                if expected is None:
                    self.assertEqual(result.returncode, 0, result.stdout)
                else:
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn(expected, result.stdout)

    def test_usage(self):
        self.assertEqual(subprocess.run([CHECK, "a", "b"], capture_output=True,
                                        check=False).returncode, 2)
        self.assertEqual(subprocess.run([CHECK, "/nonexistent-dir"], capture_output=True,
                                        check=False).returncode, 2)
        helped = subprocess.run([CHECK, "--help"], capture_output=True, text=True, check=False)
        self.assertEqual(helped.returncode, 0)
        self.assertIn("Usage: check-layers", helped.stdout)


if __name__ == "__main__":
    unittest.main()
