# SPDX-License-Identifier: MIT
"""The tgafilter package as a wheel that carries its libraries.

`pip install --no-build-isolation ./python` builds the module, the kernel
library and the host kit with the project's own CMake build (the
repository's root above this folder), installs them into a staging prefix
(so that their run paths are the installation's, not the build tree's) and
puts them inside the package folder, where the package looks first
(_installed.py says "."). $TGAFILTER_LIBRARY_DIR names a folder that holds
an already built or installed set instead (a build tree or a prefix's
library folder). The wheel holds native code, so it is tagged for its
platform; the package itself is plain Python on ctypes, so any Python 3.
"""
import os
import re
import shutil
import subprocess

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

try:  # setuptools 70.1 and later have their own; before, the wheel package's
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:
    try:
        from wheel.bdist_wheel import bdist_wheel
    except ImportError:  # no wheel can be built; pip says so
        bdist_wheel = None

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(HERE)
# The names the package opens (tgafilter/_native.py); each library is copied
# whole under that name, since a wheel holds no symbolic links.
LIBRARIES = ("libtgafilter.so", "libtgakernel.so", "libtgahostkit.so")
# setuptools' build folder and its metadata away from the sources: the
# repository ignores build*/ at its root.
BUILD_BASE = os.path.join(SOURCE_ROOT, "build-python")


def project_version():
    with open(os.path.join(SOURCE_ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake_lists:
        found = re.search(r"project\(tgafilter VERSION ([0-9.]+)", cmake_lists.read())
    if not found:
        raise SystemExit("tgafilter: no project(tgafilter VERSION ...) in the CMakeLists.txt of " + SOURCE_ROOT)
    return found.group(1)


def library_path(folder, name):
    """name, or its soname (name.1) as an installation keeps it, in folder."""
    for candidate in (name, name + ".1"):
        path = os.path.join(folder, candidate)
        if os.path.exists(path):
            return path
    return None


def build_jobs():
    if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
        return []  # CMake reads it itself
    try:
        jobs = len(os.sched_getaffinity(0))
    except AttributeError:
        jobs = os.cpu_count() or 1
    return ["--parallel", str(jobs)]


def run(command):
    print(" ".join(command), flush=True)
    subprocess.run(command, check=True)


def built_libraries(work):
    """The library folder of a Release build of the three libraries alone,
    installed into a staging prefix under work."""
    build = os.path.join(work, "cmake")
    staging = os.path.join(work, "staging")
    if not os.path.isfile(os.path.join(SOURCE_ROOT, "CMakeLists.txt")):
        raise SystemExit("tgafilter: no CMakeLists.txt at %s; set TGAFILTER_LIBRARY_DIR to a folder holding %s"
                         % (SOURCE_ROOT, ", ".join(LIBRARIES)))
    if shutil.which("cmake") is None:
        raise SystemExit("tgafilter: cmake is needed to build the libraries (or set TGAFILTER_LIBRARY_DIR)")
    run(["cmake", "-S", SOURCE_ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_INSTALL_LIBDIR=lib",
         "-DTGAFILTER_BUILD_TESTS=OFF", "-DTGAFILTER_BUILD_HOST=OFF", "-DTGAFILTER_BUILD_BENCH=OFF",
         "-DTGAFILTER_BUILD_FUZZ=OFF", "-DTGAFILTER_BUILD_GDK_PIXBUF_LOADER=OFF", "-DTGAFILTER_BUILD_QT_PLUGIN=OFF"])
    run(["cmake", "--build", build, "--target", "tgafilter", "tgakernel", "tgahostkit"] + build_jobs())
    shutil.rmtree(staging, ignore_errors=True)
    run(["cmake", "--install", build, "--prefix", staging, "--strip"])
    return os.path.join(staging, "lib")


class BuildWithLibraries(build_py):
    """The package's files, then the libraries and _installed.py beside them."""

    def run(self):
        super().run()
        folder = os.environ.get("TGAFILTER_LIBRARY_DIR")
        if not folder:
            folder = built_libraries(os.path.join(self.get_finalized_command("build").build_temp, "tgafilter"))
        package = os.path.join(self.build_lib, "tgafilter")
        for name in LIBRARIES:
            source = library_path(folder, name)
            if source is None:
                raise SystemExit("tgafilter: %s (or %s.1) not found in %s" % (name, name, folder))
            target = os.path.join(package, name)
            if os.path.lexists(target):
                os.remove(target)
            shutil.copyfile(source, target)  # follows the links of an installation
            shutil.copymode(source, target)
        with open(os.path.join(package, "_installed.py"), "w", encoding="utf-8") as installed:
            installed.write('"""Written by the wheel\'s build: the libraries lie in the package\'s own folder."""\n'
                            'LIBRARY_FOLDER_FROM_PACKAGE = "."\n')


class NativeDistribution(Distribution):
    """Installed into the platform's package folder, as native code is."""

    def has_ext_modules(self):
        return True


commands = {"build_py": BuildWithLibraries}
if bdist_wheel is not None:
    class PlatformWheel(bdist_wheel):
        """Tagged py3-none-<platform>: native libraries, no extension module."""

        def finalize_options(self):
            super().finalize_options()
            self.root_is_pure = False

        def get_tag(self):
            platform = super().get_tag()[2]
            return "py3", "none", platform

    commands["bdist_wheel"] = PlatformWheel

os.makedirs(BUILD_BASE, exist_ok=True)
setup(
    version=project_version(),
    packages=["tgafilter"],
    package_data={"tgafilter": ["py.typed"]},
    distclass=NativeDistribution,
    cmdclass=commands,
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
    zip_safe=False,
)
