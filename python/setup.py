"""Builds the zelkzone extension against the installed zelkzone library.

The library is found through pkg-config (zelkzone-static: the archive is
linked into the extension, so the wheel needs no libzelkzone.so at run
time); set PKG_CONFIG_PATH to PREFIX/lib/pkgconfig for a library installed
with `cmake --install build --prefix PREFIX`. The package's version is the
library's. ZELKZONE_WERROR=1 turns compiler warnings into errors.
"""

import os
import shlex
import subprocess

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup


def pkg_config(*args):
    try:
        out = subprocess.run(["pkg-config", *args, "zelkzone-static"], check=True,
                             capture_output=True, text=True).stdout
    except FileNotFoundError:
        raise SystemExit("zelkzone: pkg-config not found (Debian package pkg-config)")
    except subprocess.CalledProcessError as failed:
        raise SystemExit("zelkzone: the zelkzone library is not found by pkg-config "
                         "(set PKG_CONFIG_PATH to PREFIX/lib/pkgconfig of its install): "
                         + failed.stderr.strip())
    return out


warnings = ["-Wall", "-Wextra"]
if os.environ.get("ZELKZONE_WERROR") == "1":
    warnings.append("-Werror")

extension = Pybind11Extension(
    "zelkzone._zelkzone",
    ["ext/zelkzone_module.cpp"],
    cxx_std=17,
    extra_compile_args=shlex.split(pkg_config("--cflags")) + warnings,
    # The archive's symbols stay inside the extension.
    extra_link_args=shlex.split(pkg_config("--libs")) + ["-Wl,--exclude-libs,ALL"],
)

setup(version=pkg_config("--modversion").strip(), ext_modules=[extension])
