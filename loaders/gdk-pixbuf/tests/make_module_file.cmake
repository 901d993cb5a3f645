# SPDX-License-Identifier: MIT
# Writes a gdk-pixbuf module file (loaders.cache) with gdk-pixbuf-query-loaders:
#   -DQUERY_LOADERS=tool -DLOADER=built .so -DOUT=file
#   [-DSYSTEM_MODULEDIR=folder -DWORK=folder]  the system's loaders beside ours:
#       a folder of links to them all, written with --update-cache as a
#       package's trigger writes the system's module file (loaders in file
#       name order)
#   [-DPRELOAD=libraries]  for sanitized builds, whose loader the tool can only
#       open with the sanitizer runtimes loaded first
if(PRELOAD)
  set(ENV{LD_PRELOAD} "${PRELOAD}")
  set(ENV{ASAN_OPTIONS} "detect_leaks=0")
endif()
if(SYSTEM_MODULEDIR)
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${WORK}")
  file(GLOB system_loaders "${SYSTEM_MODULEDIR}/*.so")
  foreach(loader ${system_loaders} "${LOADER}")
    get_filename_component(name "${loader}" NAME)
    file(CREATE_LINK "${loader}" "${WORK}/${name}" SYMBOLIC)
  endforeach()
  set(ENV{GDK_PIXBUF_MODULEDIR} "${WORK}")
  set(ENV{GDK_PIXBUF_MODULE_FILE} "${OUT}")
  file(REMOVE "${OUT}")
  execute_process(COMMAND "${QUERY_LOADERS}" --update-cache RESULT_VARIABLE status ERROR_VARIABLE errors)
else()
  execute_process(COMMAND "${QUERY_LOADERS}" "${LOADER}" OUTPUT_FILE "${OUT}" RESULT_VARIABLE status ERROR_VARIABLE errors)
endif()
file(READ "${OUT}" written)
if(NOT status EQUAL 0 OR NOT written MATCHES "\"Targa \\(tgafilter module\\)\" \"MIT\"")
  message(FATAL_ERROR "gdk-pixbuf-query-loaders did not list the tgafilter loader (${status}): ${errors}")
endif()
