# SPDX-License-Identifier: MIT
"""The package where users meet it: installed by cmake --install into a
prefix, and in the source tree beside a build, each finding the libraries
without TGAFILTER_MODULE."""
import glob
import json
import os
import shutil
import subprocess

import pytest

from conftest import BUILD, REPOSITORY, have_compiler, run_python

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


@pytest.mark.parametrize("prefix", ["/usr", "/usr/local"])
def test_package_folder_follows_the_prefix_installed_to(tmp_path, prefix):
    """Whatever prefix the build was configured for, installed to this one
    (staged under DESTDIR) the package lands in the first package folder the
    interpreter searches under it (Debian's interpreter also searches
    lib/python3.X/dist-packages under /usr, after lib/python3/dist-packages),
    and finds the libraries installed with it."""
    require_build()
    python = os.environ.get("TGAFILTER_TEST_PYTHON", "/usr/bin/python3")
    if not os.path.exists(python):
        pytest.skip("no interpreter at %s" % python)
    searched = json.loads(subprocess.run([python, "-c", "import json, sys; print(json.dumps(sys.path))"],
                                         capture_output=True, text=True, timeout=60).stdout)
    folders = [os.path.normpath(p) for p in searched if p.startswith(prefix + "/lib/") and p.endswith("-packages")]
    if not folders:
        pytest.skip("%s searches no package folder under %s" % (python, prefix))
    staged = tmp_path / "staged"
    install = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], capture_output=True, text=True,
                             timeout=120, env=dict(os.environ, DESTDIR=str(staged)))
    assert install.returncode == 0, install.stderr
    packages = glob.glob(str(staged / "**" / "tgafilter" / "__init__.py"), recursive=True)
    assert len(packages) == 1, packages
    package_folder = os.path.dirname(os.path.dirname(packages[0]))
    assert "/" + os.path.relpath(package_folder, staged) == folders[0], (package_folder, folders)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    run = run_python(ROUND_TRIP.format(work=str(elsewhere)), dict(clean_environment(), PYTHONPATH=package_folder),
                     cwd=str(elsewhere))
    assert run.returncode == 0, run.stderr
    module = os.path.realpath(run.stdout.split("\n")[1])
    assert module.startswith(os.path.realpath(staged) + "/"), run.stdout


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


# -- pip ---------------------------------------------------------------------

# Run by the virtual environment's interpreter, away from any source tree: a
# file Pillow wrote, read by the package and by the plugin, each compared
# with Pillow's own pixels; then where the package, its libraries and the
# kernel library (mapped once: the kit and the module share it) came from.
FROM_THE_WHEEL = """
import json, os, sys
from PIL import Image
import tgafilter, tgafilter.pillow
from tgafilter import _native
work = sys.argv[1]
gradient = Image.new("RGB", (37, 11))
gradient.putdata([(x * 7, y * 23, (x * y) & 255) for y in range(11) for x in range(37)])
path = os.path.join(work, "gradient.tga")
gradient.save(path, compression="tga_rle")
picture = tgafilter.load(path)
assert (picture.width, picture.height, picture.mode) == (37, 11, "RGB"), picture
assert bytes(picture.pixels) == gradient.tobytes()
tgafilter.pillow.register()
with Image.open(path) as opened:
    assert isinstance(opened, tgafilter.pillow.TgaFilterImageFile), type(opened)
    assert opened.convert("RGB").tobytes() == gradient.tobytes()
libraries = _native.libraries()
with open("/proc/self/maps") as maps:
    kernels = sorted({line.split()[-1] for line in maps if "libtgakernel" in line})
print(json.dumps({"package": tgafilter.__file__, "module": libraries.module_path, "kit": libraries.kit_path,
                  "kernel": libraries.kernel_path, "mapped_kernels": kernels}))
"""


def clean_copy_of_the_tree(target):
    """The repository's files as a clone has them (tracked, or new and not
    ignored), without build trees: git's list, or the folder less build*/."""
    listed = subprocess.run(["git", "-C", REPOSITORY, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True, timeout=60)
    if listed.returncode != 0:
        shutil.copytree(REPOSITORY, target, symlinks=True,
                        ignore=lambda folder, names: [n for n in names if n.startswith("build") or n == "__pycache__"])
        return
    for name in sorted(set(os.fsdecode(n) for n in listed.stdout.split(b"\0") if n)):
        source = os.path.join(REPOSITORY, name)
        if not os.path.lexists(source):
            continue  # deleted in the working tree
        os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
        shutil.copy2(source, os.path.join(target, name), follow_symlinks=False)


def fresh_environment(tmp_path):
    """A virtual environment that sees the system's packages (Pillow,
    setuptools, wheel), or a skip naming what is missing."""
    python = os.environ.get("TGAFILTER_TEST_PYTHON", "/usr/bin/python3")
    if not os.path.exists(python):
        pytest.skip("no interpreter at %s" % python)
    probe = subprocess.run([python, "-c", "import venv, ensurepip, setuptools, wheel, PIL"], capture_output=True,
                           text=True, timeout=60)
    if probe.returncode != 0:
        pytest.skip("%s cannot build and install a wheel here (python3-venv, python3-setuptools, python3-wheel, "
                    "python3-pil): %s" % (python, probe.stderr.strip().splitlines()[-1:]))
    venv = tmp_path / "venv"
    made = subprocess.run([python, "-m", "venv", "--system-site-packages", str(venv)], capture_output=True,
                          text=True, timeout=120)
    if made.returncode != 0 or not (venv / "bin" / "pip").exists():
        pytest.skip("no virtual environment with pip (python3-venv, python3-pip): " + made.stderr.strip())
    return str(venv / "bin" / "python")


def installed_set(tmp_path):
    """The build's libraries as cmake --install lays them out: an installed
    set for the wheel to carry."""
    require_build()
    prefix = tmp_path / "installed"
    install = subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)], capture_output=True, text=True,
                             timeout=120)
    assert install.returncode == 0, install.stderr
    return {"TGAFILTER_LIBRARY_DIR": str(prefix / "lib")}


def cmake_build(tmp_path):
    if shutil.which("cmake") is None or not have_compiler():
        pytest.skip("no cmake or C++ compiler to build the libraries with")
    return {}


@pytest.mark.parametrize("libraries", [cmake_build, installed_set], ids=["built-by-cmake", "installed-set"])
def test_pip_installs_a_platform_wheel_that_carries_the_libraries(tmp_path, libraries):
    python = fresh_environment(tmp_path)
    source = tmp_path / "source"
    clean_copy_of_the_tree(str(source))
    env = dict(clean_environment(), **libraries(tmp_path))
    env.pop("LD_LIBRARY_PATH", None)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    install = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-cache-dir",
                              str(source / "python")], env=env, cwd=str(elsewhere), capture_output=True, text=True,
                             timeout=900)
    assert install.returncode == 0, install.stdout + install.stderr
    # pip builds in the tree it is given; its build folder stays out of the
    # package's sources.
    leftovers = [name for name in os.listdir(source / "python") if name.endswith(".egg-info") or name == "build"]
    assert not leftovers, leftovers

    site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"], env=env,
                          capture_output=True, text=True, timeout=60).stdout.strip()
    dist_info = glob.glob(os.path.join(site, "tgafilter-*.dist-info"))
    assert len(dist_info) == 1, os.listdir(site)
    with open(os.path.join(dist_info[0], "WHEEL"), encoding="utf-8") as wheel:
        tags = wheel.read()
    assert "Root-Is-Purelib: false" in tags, tags
    tag_lines = [line.split(":", 1)[1].strip() for line in tags.splitlines() if line.startswith("Tag:")]
    assert tag_lines and all(tag.startswith("py3-none-") and not tag.endswith("-any") for tag in tag_lines), tags
    with open(os.path.join(dist_info[0], "RECORD"), encoding="utf-8") as record:
        recorded = {line.split(",")[0] for line in record}
    for name in ("libtgafilter.so", "libtgakernel.so", "libtgahostkit.so", "_installed.py", "pillow.py"):
        assert "tgafilter/" + name in recorded, sorted(recorded)
    if os.path.exists(os.path.join(REPOSITORY, "python", "tgafilter", "py.typed")):
        assert "tgafilter/py.typed" in recorded, sorted(recorded)

    run = subprocess.run([python, "-c", FROM_THE_WHEEL, str(elsewhere)], env=env, cwd=str(elsewhere),
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    found = json.loads(run.stdout.strip().splitlines()[-1])
    package_folder = os.path.realpath(os.path.join(site, "tgafilter"))
    assert os.path.dirname(os.path.realpath(found["package"])) == package_folder, found
    for key in ("module", "kit", "kernel"):
        assert os.path.dirname(os.path.realpath(found[key])) == package_folder, found
    assert found["mapped_kernels"] == [os.path.realpath(found["kernel"])], found


def test_pip_refuses_a_library_folder_that_lacks_a_library(tmp_path):
    """$TGAFILTER_LIBRARY_DIR without the kit: the build stops naming it,
    and nothing is installed."""
    python = fresh_environment(tmp_path)
    libraries = installed_set(tmp_path)["TGAFILTER_LIBRARY_DIR"]
    for name in glob.glob(os.path.join(libraries, "libtgahostkit.so*")):
        os.remove(name)
    source = tmp_path / "source"
    clean_copy_of_the_tree(str(source))
    env = dict(clean_environment(), TGAFILTER_LIBRARY_DIR=libraries)
    install = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-cache-dir",
                              str(source / "python")], env=env, cwd=str(tmp_path), capture_output=True, text=True,
                             timeout=300)
    assert install.returncode != 0, install.stdout
    assert "libtgahostkit.so (or libtgahostkit.so.1) not found in " + libraries in install.stdout + install.stderr
    listed = subprocess.run([python, "-m", "pip", "list", "--format=freeze"], env=env, capture_output=True,
                            text=True, timeout=120)
    assert "tgafilter" not in listed.stdout
