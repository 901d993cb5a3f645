# SPDX-License-Identifier: MIT
# The module's floors meet at link time only where docs/architecture.md says:
# of every name the objects of one floor leave undefined, the ones another
# floor's objects define are checked against the arrows allowed. The one
# arrow that runs up is module/ -> load/: readerRecordKind, the reader's
# record kind that the thread state makes and releases blocks with.
#
#   cmake -DNM=<nm> -DOBJECTS=<folder of <floor>.objects lists> -P link_arrows.cmake
cmake_minimum_required(VERSION 3.22)
set(floors module filter load save)
# Arrows allowed, as allowed_<from>_<to>; any other
# name that crosses between two floors fails the test.
set(allowed_module_load readerRecordKind)
set(down filter>module load>filter load>module save>filter save>module)

function(symbols floor kind out)
  file(READ ${OBJECTS}/${floor}.objects list)
  string(STRIP "${list}" list)
  set(names "")
  foreach(object ${list})
    execute_process(COMMAND ${NM} -P ${kind} ${object} OUTPUT_VARIABLE text RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${NM} failed on ${object}")
    endif()
    string(REPLACE "\n" ";" lines "${text}")
    foreach(line ${lines})
      if(line MATCHES "^([^ ]+) ")
        list(APPEND names ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

foreach(floor ${floors})
  symbols(${floor} --undefined-only undefined_${floor})
  symbols(${floor} --defined-only defined_${floor})
  list(LENGTH defined_${floor} count)
  if(count EQUAL 0)
    message(FATAL_ERROR "no symbols defined by the ${floor} floor's objects: wrong object list?")
  endif()
endforeach()

set(failures "")
foreach(from ${floors})
  foreach(to ${floors})
    if(from STREQUAL to)
      continue()
    endif()
    set(crossing "")
    foreach(name ${undefined_${from}})
      if(name IN_LIST defined_${to})
        list(APPEND crossing ${name})
      endif()
    endforeach()
    list(SORT crossing)
    # Calls down the floors are what floors are for: only names that cross
    # up or sideways are checked.
    if("${from}>${to}" IN_LIST down)
      continue()
    endif()
    set(expected "${allowed_${from}_${to}}")
    if(NOT "${crossing}" STREQUAL "${expected}")
      list(APPEND failures "${from} -> ${to}: [${crossing}], expected [${expected}]")
    endif()
  endforeach()
endforeach()

if(failures)
  string(REPLACE ";" "\n  " text "${failures}")
  message(FATAL_ERROR "names crossing the floors at link time other than allowed:\n  ${text}")
endif()
message(STATUS "module -> load: ${allowed_module_load}; no other name crosses up or sideways")
