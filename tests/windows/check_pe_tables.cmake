# SPDX-License-Identifier: MIT
# The DLLs and programs of the Windows build as the loader sees them, read
# with the cross toolchain's objdump:
#   - tgafilter.dll exports exactly DllMain (ordinal 1), fltInfo (100),
#     fltLoad (101) and fltSave (102), by those plain names;
#   - no binary imports a DLL that is not shipped or part of Windows (the
#     compiler's runtime is linked in); the lifetime test's probe DLL is the
#     one test DLL a test program may import.
# OBJDUMP: the objdump; MODULE: tgafilter.dll; BINARIES: every binary to check.
cmake_minimum_required(VERSION 3.22)
set(failures "")

execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE table RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${MODULE} failed")
endif()
string(REGEX MATCH "Ordinal Base[ \t]+([0-9]+)" ignored "${table}")
set(base ${CMAKE_MATCH_1})
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(\t[^\n]*\n)*" names "${table}")
string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [^\n]+" entries "${names}")
set(exports "")
foreach(entry ${entries})
  string(REGEX MATCH "\\[ *([0-9]+)\\] (.+)" ignored "${entry}")
  math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
  list(APPEND exports "${CMAKE_MATCH_2} ${ordinal}")
endforeach()
list(SORT exports)
set(expected "DllMain 1;fltInfo 100;fltLoad 101;fltSave 102")
if(NOT "${exports}" STREQUAL "${expected}")
  list(APPEND failures "${MODULE} exports '${exports}', expected '${expected}'")
else()
  message(STATUS "exports: ${exports}")
endif()

foreach(binary ${BINARIES})
  execute_process(COMMAND ${OBJDUMP} -p ${binary} OUTPUT_VARIABLE table RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    list(APPEND failures "${OBJDUMP} -p ${binary} failed")
    continue()
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${table}")
  foreach(import ${imports})
    string(REPLACE "DLL Name: " "" name "${import}")
    string(TOLOWER "${name}" name)
    if(NOT name MATCHES "^(kernel32|msvcrt|tgakernel|tgahostkit|tgafilter_lifetime_probe)\\.dll$")
      get_filename_component(shown ${binary} NAME)
      list(APPEND failures "${shown} imports ${name}, which is not shipped")
    endif()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "\n  ${text}")
endif()
