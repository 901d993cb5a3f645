# SPDX-License-Identifier: MIT
# The version of project(VERSION) in CMakeLists.txt is the one every other
# place states: tgahost --version, the pkg-config file (its Version: line and
# pkg-config --modversion), the CMake package's version file, and a section of
# CHANGELOG.md. Run by ctest as version_agrees_everywhere:
#   cmake -DVERSION=1.0.0 -DTGAHOST=... -DPC_FILE=... -DCONFIG_VERSION_FILE=...
#         -DCHANGELOG=... -P check_version.cmake
foreach(variable VERSION TGAHOST PC_FILE CONFIG_VERSION_FILE CHANGELOG)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "check_version.cmake: -D${variable}= is missing")
  endif()
endforeach()
set(failures "")

execute_process(COMMAND ${TGAHOST} --version OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status
  OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "\n.*" "" first_line "${out}")
if(NOT status EQUAL 0 OR NOT first_line STREQUAL "tgahost ${VERSION}")
  string(APPEND failures "\n  tgahost --version: '${out}' (exit ${status}), project(VERSION) is '${VERSION}'")
endif()

file(STRINGS ${PC_FILE} pc_version REGEX "^Version:")
if(NOT pc_version STREQUAL "Version: ${VERSION}")
  string(APPEND failures "\n  ${PC_FILE}: '${pc_version}', project(VERSION) is '${VERSION}'")
endif()
find_program(PKG_CONFIG_EXECUTABLE pkg-config)
if(PKG_CONFIG_EXECUTABLE)
  get_filename_component(pc_dir ${PC_FILE} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --modversion tgafilter OUTPUT_VARIABLE out
    RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR NOT out STREQUAL VERSION)
    string(APPEND failures "\n  pkg-config --modversion tgafilter: '${out}' (exit ${status})")
  endif()
endif()

file(STRINGS ${CONFIG_VERSION_FILE} package_version REGEX "set\\(PACKAGE_VERSION ")
if(NOT package_version MATCHES "\"${VERSION}\"")
  string(APPEND failures "\n  ${CONFIG_VERSION_FILE}: '${package_version}'")
endif()

# A version is not released without its changelog section: "## [1.0.0] - date".
string(REPLACE "." "\\." version_pattern ${VERSION})
file(STRINGS ${CHANGELOG} section REGEX "^## \\[${version_pattern}\\]")
if(NOT section)
  string(APPEND failures "\n  ${CHANGELOG} has no section '## [${VERSION}]'")
endif()

if(failures)
  message(FATAL_ERROR "the version differs from project(VERSION) ${VERSION}:${failures}")
endif()
message(STATUS "version ${VERSION}: tgahost --version, tgafilter.pc, the CMake package and CHANGELOG.md agree")
