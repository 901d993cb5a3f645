# SPDX-License-Identifier: MIT
# The module's code as one build target per floor (docs/architecture.md):
#
#   include/   tgafilter_contract          the public headers
#   format/    tgaformat                   the format's rules (header-only)
#   module/    <core>_module               per-thread records, notifications, platform header
#   filter/    <core>_filter               the 18-byte header and fltInfo
#   load/      <core>_load                 fltLoad, the run-length reader, the palette set-up
#   save/      <core>_save                 fltSave and the header/colour-map writer
#
# Each floor is an object library whose own folder is a PUBLIC include folder
# only when the floors above may use its headers (module/, filter/), PRIVATE
# otherwise (load/, save/), and which links the floor below it. An include of
# a higher floor, or of load/ from save/ and back, then fails to compile
# (tests/layering checks that it does).
#
# The floors name the kernel library by its interface only (the contract);
# whoever links <core> also links a kernel: tgakernel for the shipped module,
# the test kernel for the test binaries.

# The format's rules, floor 1 beside the public headers: header-only, seen by
# the filter floor (and so load/ and save/), the host kit and the plug-ins.
if(NOT TARGET tgaformat)
  add_library(tgaformat INTERFACE)
  target_include_directories(tgaformat INTERFACE ${PROJECT_SOURCE_DIR}/format)
endif()

# The public headers, floor 1: the host contract and the kernel interface.
if(NOT TARGET tgafilter_contract)
  add_library(tgafilter_contract INTERFACE)
  target_include_directories(tgafilter_contract INTERFACE ${PROJECT_SOURCE_DIR}/include)
endif()

# tgafilter_add_core(<core> [COMPILE_OPTIONS <option>...])
#
# Builds the floors as <core>_module, <core>_filter, <core>_load and
# <core>_save, with the extra compile options (a sanitizer or fuzzing
# build's), and <core>, an interface target that carries their objects and
# the include folders a caller of the module's internals may see. Linking
# <core> gives the module's code; the platform layer (module/platform_posix.cpp
# or Windows itself) and the kernel come from the caller.
function(tgafilter_add_core core)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "COMPILE_OPTIONS")
  set(src ${PROJECT_SOURCE_DIR})

  add_library(${core}_module OBJECT ${src}/module/thread_state.cpp)
  if(NOT WIN32)
    # Windows has its own DllMain in the shipped library (module/dll_main_win32.cpp).
    target_sources(${core}_module PRIVATE ${src}/module/dll_main_posix.cpp)
  endif()
  target_include_directories(${core}_module PUBLIC ${src}/module)
  target_compile_definitions(${core}_module PUBLIC TGAFILTER_BUILDING_MODULE)
  target_link_libraries(${core}_module PUBLIC tgafilter_contract)

  add_library(${core}_filter OBJECT ${src}/filter/file_header.cpp ${src}/filter/info.cpp)
  target_include_directories(${core}_filter PUBLIC ${src}/filter)
  target_link_libraries(${core}_filter PUBLIC ${core}_module tgaformat)

  add_library(${core}_load OBJECT ${src}/load/palette_setup.cpp ${src}/load/rle_reader.cpp ${src}/load/load.cpp)
  target_include_directories(${core}_load PRIVATE ${src}/load)
  target_link_libraries(${core}_load PUBLIC ${core}_filter)

  add_library(${core}_save OBJECT ${src}/save/save.cpp)
  target_include_directories(${core}_save PRIVATE ${src}/save)
  target_link_libraries(${core}_save PUBLIC ${core}_filter)

  foreach(floor module filter load save)
    target_compile_options(${core}_${floor} PRIVATE ${ARG_COMPILE_OPTIONS})
  endforeach()

  # An object library's objects go only into targets that link it directly,
  # so the interface target hands them on as sources.
  add_library(${core} INTERFACE)
  target_link_libraries(${core} INTERFACE ${core}_load ${core}_save)
  target_sources(${core} INTERFACE
    $<TARGET_OBJECTS:${core}_module> $<TARGET_OBJECTS:${core}_filter>
    $<TARGET_OBJECTS:${core}_load> $<TARGET_OBJECTS:${core}_save>)
endfunction()
