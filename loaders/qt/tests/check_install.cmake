# SPDX-License-Identifier: MIT
# The Qt plugin as installed: cmake --install into a test prefix puts it in the
# prefix's Qt plugin folders, says that Qt does not scan them, writes the
# environment.d and profile files that name them in QT_PLUGIN_PATH, and reads
# go through the installed plugin with the module found by the installation's
# layout (no TGAFILTER_MODULE).
#   -DBUILD=build tree -DWORK=folder -DPLUGINDIRS=plugin folders under the prefix
#   -DTESTS=the test programs, one a folder (both lists separated by |)
string(REPLACE "|" ";" PLUGINDIRS "${PLUGINDIRS}")
string(REPLACE "|" ";" TESTS "${TESTS}")
file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}"
  OUTPUT_VARIABLE installed ERROR_VARIABLE installed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}): ${installed}")
endif()
string(REGEX REPLACE "[ \n]+" " " installed "${installed}")  # message(WARNING) wraps its lines
file(READ "${prefix}/lib/environment.d/60-tgafilter-qt.conf" environment)
file(READ "${prefix}/share/tgafilter/tgafilter-qt.sh" profile)
foreach(dir tests IN ZIP_LISTS PLUGINDIRS TESTS)
  set(plugin "${prefix}/${dir}/imageformats/imageformat_tgafilter.so")
  if(NOT EXISTS "${plugin}")
    message(FATAL_ERROR "the plugin is not in the prefix's Qt plugin folder: ${plugin}")
  endif()
  if(NOT installed MATCHES "image-format plugin is installed in ${prefix}/${dir}, a folder the system does not scan")
    message(FATAL_ERROR "the installation did not say that Qt does not scan ${prefix}/${dir}:\n${installed}")
  endif()
  string(FIND "${environment}" "QT_PLUGIN_PATH=" at_environment)
  string(FIND "${environment}" "${prefix}/${dir}" in_environment)
  string(FIND "${profile}" "${prefix}/${dir}" in_profile)
  if(at_environment LESS 0 OR in_environment LESS 0 OR in_profile LESS 0)
    message(FATAL_ERROR "QT_PLUGIN_PATH does not name ${prefix}/${dir}:\n${environment}\n${profile}")
  endif()
  set(ENV{QT_PLUGIN_PATH} "${prefix}/${dir}")
  set(ENV{TGAFILTER_QT_TEST_AS_INSTALLED} 1)
  unset(ENV{TGAFILTER_MODULE})
  execute_process(COMMAND "${tests}" "--gtest_filter=Options.*:Threads.*"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "reads through the installed plugin failed:\n${output}")
  endif()
endforeach()
