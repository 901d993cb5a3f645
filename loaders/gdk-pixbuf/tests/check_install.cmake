# SPDX-License-Identifier: MIT
# The loader as installed: cmake --install into a test prefix puts it in
# gdk-pixbuf's loader folder under that prefix, gdk-pixbuf-query-loaders lists
# it, and loads through it find the kit and the module by the installation's
# own layout (no TGAFILTER_MODULE).
#   -DBUILD=build tree -DWORK=folder -DMODULEDIR=loader folder under the prefix
#   -DQUERY_LOADERS=tool -DTESTS=the loader test program [-DPRELOAD=libraries]
file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${WORK}/prefix"
  OUTPUT_VARIABLE installed ERROR_VARIABLE installed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}): ${installed}")
endif()
# A test prefix is one gdk-pixbuf does not scan: the installation says so.
string(REGEX REPLACE "[ \n]+" " " installed "${installed}")  # message(WARNING) wraps its lines
if(NOT installed MATCHES "the gdk-pixbuf loader is installed in [^ ]*, a folder the system does not scan")
  message(FATAL_ERROR "the installation did not say that gdk-pixbuf does not scan its prefix:\n${installed}")
endif()
set(loader "${WORK}/prefix/${MODULEDIR}/libpixbufloader-tgafilter.so")
if(NOT EXISTS "${loader}")
  message(FATAL_ERROR "the loader is not in gdk-pixbuf's loader folder: ${loader}")
endif()

set(saved_preload "$ENV{LD_PRELOAD}")
if(PRELOAD)
  set(ENV{LD_PRELOAD} "${PRELOAD}")
  set(ENV{ASAN_OPTIONS} "detect_leaks=0")
endif()
execute_process(COMMAND "${QUERY_LOADERS}" "${loader}" OUTPUT_FILE "${WORK}/loaders.cache" RESULT_VARIABLE status)
set(ENV{LD_PRELOAD} "${saved_preload}")
unset(ENV{ASAN_OPTIONS})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gdk-pixbuf-query-loaders failed on the installed loader (${status})")
endif()

set(ENV{GDK_PIXBUF_MODULE_FILE} "${WORK}/loaders.cache")
set(ENV{TGAFILTER_LOADER_TEST_AS_INSTALLED} 1)
unset(ENV{TGAFILTER_MODULE})
execute_process(COMMAND "${TESTS}"
    "--gtest_filter=OnlyThisLoader.FourOriginsUprightThroughAColourMap:OnlyThisLoader.ThumbnailerMakesA64PixelThumbnail"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "loads through the installed loader failed:\n${output}")
endif()
