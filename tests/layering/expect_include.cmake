# SPDX-License-Identifier: MIT
# Builds one layering probe (tests/layering/CMakeLists.txt) and checks the
# outcome: EXPECTED=missing: the build fails because HEADER cannot be found;
# EXPECTED=builds: it compiles.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target ${TARGET}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REPLACE "." "\\." header_pattern "${HEADER}")
if(EXPECTED STREQUAL "missing")
  if(result EQUAL 0)
    message(FATAL_ERROR "${TARGET}: the include of ${HEADER} compiled; the layering lets it through")
  endif()
  if(NOT output MATCHES "${header_pattern}[^\n]*(No such file|not found|cannot open)")
    message(FATAL_ERROR "${TARGET} failed, but not for want of ${HEADER}:\n${output}")
  endif()
  message(STATUS "${TARGET}: ${HEADER} cannot be included, as the layering says")
elseif(EXPECTED STREQUAL "builds")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TARGET}: the include of ${HEADER} should compile:\n${output}")
  endif()
else()
  message(FATAL_ERROR "EXPECTED is missing or builds, not '${EXPECTED}'")
endif()
