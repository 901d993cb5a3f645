# SPDX-License-Identifier: MIT
"""The package where users meet it: installed by cmake --install into a
prefix, and in the source tree beside a build, each finding the libraries
without TGAFILTER_MODULE."""
import glob
import os
import shutil
import subprocess

import pytest

from conftest import BUILD, REPOSITORY, run_python

# Saves a picture, reads it back and says which module did it.
ROUND_TRIP = """
import os, sys
import tgafilter
from tgafilter import _native
path = os.path.join(sys.argv[1] if len(sys.argv) > 1 else {work!r}, "round.tga")
tgafilter.save(path, 2, 1, "RGB", bytes([1, 2, 3, 4, 5, 6]))
image = tgafilter.load(path)
assert image.pixels == bytes([1, 2, 3, 4, 5, 6]), image.pixels
assert tgafilter.info(path)["bitsPerPixel"] == 24
libraries = _native.libraries()
print(tgafilter.__file__)
print(libraries.module_path)
print(libraries.kit_path)
"""


def clean_environment():
    env = {key: value for key, value in os.environ.items()
           if key not in ("TGAFILTER_MODULE", "TGAFILTER_BUILD_DIR", "PYTHONPATH")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def require_build():
    if not os.path.isfile(os.path.join(BUILD, "CMakeCache.txt")):
        pytest.skip("no build tree at %s" % BUILD)


def test_installed_package_finds_the_installed_libraries(tmp_path):
    require_build()
    prefix = tmp_path / "prefix"
    install = subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)], capture_output=True,
                             text=True, timeout=120)
    assert install.returncode == 0, install.stderr
    packages = glob.glob(str(prefix / "**" / "tgafilter" / "__init__.py"), recursive=True)
    assert len(packages) == 1, packages
    package_folder = os.path.dirname(os.path.dirname(packages[0]))
    assert os.path.relpath(package_folder, prefix).endswith("-packages")
    installed = sorted(os.path.basename(path) for path in glob.glob(os.path.join(os.path.dirname(packages[0]),
                                                                                 "*.py")))
    assert installed == ["__init__.py", "_files.py", "_installed.py", "_native.py", "pillow.py"]
    # Away from the source tree, so that nothing but the prefix can be found.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    env = dict(clean_environment(), PYTHONPATH=package_folder)
    run = run_python(ROUND_TRIP.format(work=str(elsewhere)), env, cwd=str(elsewhere))
    assert run.returncode == 0, run.stderr
    package, module, kit = run.stdout.split("\n")[:3]
    for path in (package, module, kit):
        assert os.path.realpath(path).startswith(os.path.realpath(prefix)), run.stdout
    # The prefix can move: the package finds the libraries relative to itself.
    moved = tmp_path / "moved"
    shutil.move(str(prefix), str(moved))
    env["PYTHONPATH"] = package_folder.replace(str(prefix), str(moved))
    run = run_python(ROUND_TRIP.format(work=str(elsewhere)), env, cwd=str(elsewhere))
    assert run.returncode == 0, run.stderr
    assert os.path.realpath(run.stdout.split("\n")[1]).startswith(os.path.realpath(moved))


def test_source_tree_package_finds_the_build(tmp_path):
    require_build()
    env = dict(clean_environment(), PYTHONPATH=os.path.join(REPOSITORY, "python"), TGAFILTER_BUILD_DIR=BUILD)
    run = run_python(ROUND_TRIP.format(work=str(tmp_path)), env, cwd=str(tmp_path))
    assert run.returncode == 0, run.stderr
    module = run.stdout.split("\n")[1]
    assert os.path.realpath(module) == os.path.realpath(os.path.join(BUILD, "libtgafilter.so"))


def test_source_tree_package_looks_in_build_beside_it(tmp_path):
    """PYTHONPATH=python after scripts/build.sh: the build/ folder of the
    repository, with nothing set."""
    default_build = os.path.join(REPOSITORY, "build")
    if not os.path.isfile(os.path.join(default_build, "libtgafilter.so")):
        pytest.skip("no build in %s" % default_build)
    env = dict(clean_environment(), PYTHONPATH=os.path.join(REPOSITORY, "python"))
    run = run_python(ROUND_TRIP.format(work=str(tmp_path)), env, cwd=str(tmp_path))
    assert run.returncode == 0, run.stderr
    assert os.path.dirname(os.path.realpath(run.stdout.split("\n")[1])) == os.path.realpath(default_build)
