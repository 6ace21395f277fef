#!/usr/bin/python3
"""scripts/check-packages on traces written here in strace's format: a
program the suite starts whose package the list does not bring must be named
and fail the check, whoever starts it; the tree's own programs and the
helpers of a program from no package are not looked at. The packages are
this machine's (pkgconf, python3, coreutils: scripts/setup installs them)."""

import os
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "check-packages")
INSTALL_TEST = os.path.join(ROOT, "tests", "install", "run-install-test")  # #!/usr/bin/env bash

# A list that brings the compilers, cmake and python3, not pkg-config.
WITHOUT_PKG_CONFIG = "# a list\nbuild-essential\ncmake\npython3\n"
WITH_PKG_CONFIG = WITHOUT_PKG_CONFIG + "pkg-config\n"


def trace(*programs):
    """A trace of ctest starting each (starter, program) pair: starter None is
    a test ctest starts; otherwise the index of the pair whose process starts
    this one (a fork, then an exec). Some calls are split across lines, as
    strace writes them when processes interleave."""
    lines = ['100 execve("/usr/bin/ctest", ["ctest"], 0x7ffc /* 9 vars */) = 0']
    pids = []
    for i, (starter, program) in enumerate(programs):
        parent = 100 if starter is None else pids[starter]
        pid = 200 + i
        pids.append(pid)
        if i % 2:
            lines.append(f"{parent} clone(child_stack=NULL, flags=SIGCHLD <unfinished ...>")
            lines.append(f'{pid} execve("/nonexistent/{i}", ["x"], 0x1 /* 9 vars */) '
                         "= -1 ENOENT (No such file or directory)")
            lines.append(f'{pid} execve("{program}", ["{os.path.basename(program)}"], 0x1 '
                         "/* 9 vars */ <unfinished ...>")
            lines.append(f"{parent} <... clone resumed>) = {pid}")
            lines.append(f"{pid} <... execve resumed>) = 0")
        else:
            lines.append(f"{parent} vfork() = {pid}")
            lines.append(f'{pid} execve("{program}", ["a ) = 7 b"], 0x1 /* 9 vars */) = 0')
        if program == INSTALL_TEST:  # the kernel starts env, env starts bash
            lines.append(f'{pid} execve("/usr/bin/bash", ["bash", "{program}"], 0x1 '
                         "/* 9 vars */) = 0")
    return "\n".join(lines) + "\n"


class CheckPackages(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.list = os.path.join(self.work.name, "packages.txt")

    def tearDown(self):
        self.work.cleanup()

    def run_check(self, log, packages):
        with open(os.path.join(self.work.name, "trace.log"), "w") as f:
            f.write(log)
        with open(self.list, "w") as f:
            f.write(packages)
        return subprocess.run(
            [SCRIPT, "--trace", os.path.join(self.work.name, "trace.log"), "--list", self.list],
            capture_output=True, text=True)

    def test_a_program_whose_package_the_list_does_not_bring_fails(self):
        # The install test (a script whose bash comes through env) runs
        # pkg-config and the C compiler.
        log = trace((None, INSTALL_TEST), (0, "/usr/bin/pkg-config"), (0, "/usr/bin/cc"))
        run = self.run_check(log, WITHOUT_PKG_CONFIG)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stdout, "")
        self.assertEqual(
            run.stderr,
            f"check-packages: /usr/bin/pkg-config (started by {INSTALL_TEST}) comes from the "
            f"package pkgconf, which {self.list} does not name, no package named there needs, "
            "and a minimal Debian 12 does not have: add it\n")

        run = self.run_check(log, WITH_PKG_CONFIG)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("check-packages: 5 programs from 5 packages ", run.stdout)

    def test_the_trees_own_programs_are_not_looked_at(self):
        log = trace((None, os.path.join(ROOT, "build", "bin", "zdtool_tests")),
                    (0, "./example"), (1, "/usr/bin/ls"),
                    (None, os.path.join(tempfile.gettempdir(), "tool-XXXXXX", "a.out")))
        run = self.run_check(log, WITHOUT_PKG_CONFIG)
        self.assertEqual(run.returncode, 0, run.stderr)

    def test_a_program_from_no_package_passes_by_its_name_and_its_helpers_are_skipped(self):
        # A python3 from elsewhere on PATH stands for Debian's /usr/bin/python3;
        # what it starts from no package is its own; a packaged program it
        # starts is looked at.
        python = "/opt/elsewhere/bin/python3"
        log = trace((None, python), (0, "/opt/elsewhere/libexec/helper"), (1, "/usr/bin/ls"))
        self.assertEqual(self.run_check(log, WITHOUT_PKG_CONFIG).returncode, 0)
        run = self.run_check(log, "build-essential\n")  # python3 not brought
        self.assertEqual(run.returncode, 1)
        self.assertIn(f"{python} (started by {python}) comes from the package python3", run.stderr)
        log = trace((None, python), (0, "/usr/bin/pkg-config"))
        run = self.run_check(log, WITHOUT_PKG_CONFIG)
        self.assertEqual(run.returncode, 1)
        self.assertIn("/usr/bin/pkg-config (started by /opt/elsewhere/bin/python3)", run.stderr)

    def test_a_program_from_no_package_whose_name_debian_lacks_fails(self):
        log = trace((None, INSTALL_TEST), (0, "/usr/local/bin/frobnicate-zz"))
        run = self.run_check(log, WITH_PKG_CONFIG)
        self.assertEqual(run.returncode, 1)
        self.assertIn("/usr/local/bin/frobnicate-zz (started by " + INSTALL_TEST + ") comes from "
                      "no Debian package, and Debian's PATH has no frobnicate-zz", run.stderr)

    def test_a_trace_that_starts_nothing_or_bad_arguments_are_errors(self):
        run = self.run_check("100 +++ exited with 0 +++\n", WITH_PKG_CONFIG)
        self.assertEqual(run.returncode, 1)
        self.assertIn("records no program started", run.stderr)
        for args in (["--bogus"], ["--trace"], ["--trace", "x", "--", "true"], ["--"]):
            run = subprocess.run([SCRIPT, *args], capture_output=True, text=True)
            self.assertEqual(run.returncode, 2, args)
            self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
            self.assertIn("(try 'check-packages --help')", run.stderr)
        run = subprocess.run([SCRIPT, "--help"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0)
        self.assertTrue(run.stdout.startswith("usage: scripts/check-packages"))


if __name__ == "__main__":
    unittest.main()
