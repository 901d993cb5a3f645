# SPDX-License-Identifier: MIT
# Run by `cmake --install`: puts the package into the Python package folder
# of the prefix being installed to (--prefix P, else the configured one), so
# that the folder follows the prefix given then. Set by install(CODE):
#   TGAFILTER_PYTHON              the interpreter whose layout is followed
#   TGAFILTER_PYTHON_INSTALL_DIR  the folder relative to the prefix, or empty
#   TGAFILTER_PACKAGE_SOURCE      python/tgafilter of the sources
#   TGAFILTER_INSTALLED_TEMPLATE  python/installed.py.in
#   TGAFILTER_STAGING             a build folder for the written _installed.py
#   TGAFILTER_LIBDIR              the library folder relative to the prefix
#
# The folder relative to the prefix: the interpreter's own folder when one of
# its layouts lies under the prefix (Debian's lib/python3/dist-packages for
# /usr, lib/python3.X/dist-packages for /usr/local), else its system layout
# with the prefix in its place (lib/python3/dist-packages with Debian's
# Python, lib/python3.X/site-packages with others).
set(python_folder "${TGAFILTER_PYTHON_INSTALL_DIR}")
if(NOT python_folder)
  set(python_folder lib/python3/dist-packages)
  if(EXISTS "${TGAFILTER_PYTHON}")
    execute_process(
      COMMAND "${TGAFILTER_PYTHON}" -c [=[
import os, sys, sysconfig
prefix = os.path.normpath(sys.argv[1])
names = sysconfig.get_scheme_names()
for scheme in [sysconfig.get_default_scheme()] + [n for n in ("deb_system", "posix_prefix") if n in names]:
    relative = os.path.relpath(os.path.normpath(sysconfig.get_path("purelib", scheme)), prefix)
    if relative.split(os.sep)[0] == "lib":
        print(relative, end="")
        sys.exit(0)
scheme = "deb_system" if "deb_system" in names else "posix_prefix"
base = "/PREFIX"
print(sysconfig.get_path("purelib", scheme, vars={"base": base, "platbase": base, "installed_base": base,
      "installed_platbase": base})[len(base) + 1:], end="")
]=] "${CMAKE_INSTALL_PREFIX}"
      OUTPUT_VARIABLE found RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND found)
      set(python_folder "${found}")
    endif()
  endif()
endif()

# Where the installed package finds the libraries: the library folder,
# relative to its own folder, so that the prefix can move.
file(RELATIVE_PATH TGAFILTER_PYTHON_TO_LIB "/${python_folder}/tgafilter" "/${TGAFILTER_LIBDIR}")
configure_file("${TGAFILTER_INSTALLED_TEMPLATE}" "${TGAFILTER_STAGING}/_installed.py" @ONLY)

# file(INSTALL) puts $DESTDIR in front and records the files in the manifest.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${python_folder}" TYPE DIRECTORY
  FILES "${TGAFILTER_PACKAGE_SOURCE}"
  FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${python_folder}/tgafilter" TYPE FILE
  FILES "${TGAFILTER_STAGING}/_installed.py")
# Say whether the interpreter finds it there, or what to set.
set(package_parent "${CMAKE_INSTALL_PREFIX}/${python_folder}")
set(searched "")
if(EXISTS "${TGAFILTER_PYTHON}")
  execute_process(COMMAND "${TGAFILTER_PYTHON}" -c
      "import os, sys; print(os.path.normpath(sys.argv[1]) in [os.path.normpath(p) for p in sys.path], end='')"
      "${package_parent}"
    OUTPUT_VARIABLE searched ERROR_QUIET)
endif()
if(searched STREQUAL "True")
  message(STATUS "The Python package is in ${package_parent}/tgafilter, where ${TGAFILTER_PYTHON} finds it")
else()
  message(STATUS "The Python package is in ${package_parent}/tgafilter: "
    "PYTHONPATH=${package_parent} makes it importable")
endif()
