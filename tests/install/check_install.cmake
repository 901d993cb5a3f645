# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix, builds the consumer and the example
# host against it with find_package and with pkg-config, and runs them: the
# consumer on a small file, the example host on every sample of tgasamples.
# The module is opened by the path the package files give, and by plain
# dlopen with no kernel library preloaded.
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "cmake --install failed")
endif()
foreach(installed include/tgafilter.h include/tgakernel.h include/tgahostkit.h bin/tgahost
    lib/libtgahostkit.so.1 lib/pkgconfig/tgafilter.pc lib/pkgconfig/tgahostkit.pc)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
set(module ${prefix}/lib/libtgafilter.so.1)

# Hosts link the kernel library and the kit, never the module.
file(READ ${prefix}/lib/pkgconfig/tgafilter.pc pc)
if(pc MATCHES "-ltgafilter")
  message(FATAL_ERROR "tgafilter.pc links the module: ${pc}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/consumer -B ${WORK}/consumer
  -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_BUILD_RPATH=${prefix}/lib"
  RESULT_VARIABLE failed OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(failed)
  message(FATAL_ERROR "the consumer did not configure against the installation:\n${log}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/consumer RESULT_VARIABLE failed OUTPUT_VARIABLE log)
if(failed)
  message(FATAL_ERROR "the consumer did not build against the installation:\n${log}")
endif()
file(STRINGS ${WORK}/consumer/module-paths.txt paths)
foreach(path IN LISTS paths)
  get_filename_component(real ${path} REALPATH)
  get_filename_component(expected ${module} REALPATH)
  if(NOT real STREQUAL expected)
    message(FATAL_ERROR "the package names the module '${path}', expected '${module}'")
  endif()
endforeach()

# The module opened by path alone: its run path finds the kernel library.
execute_process(COMMAND env -u LD_LIBRARY_PATH -u LD_PRELOAD ${WORK}/consumer/dlopen_module ${module}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE failed)
if(failed OR NOT out MATCHES "^opened")
  message(FATAL_ERROR "dlopen of the installed module failed: ${out}${err} (${failed})")
endif()

# 3 x 2, 24 bits, run-length: header only is enough for fltInfo.
execute_process(COMMAND printf "\\000\\000\\012\\000\\000\\000\\000\\000\\000\\000\\000\\000\\003\\000\\002\\000\\030\\040"
  OUTPUT_FILE ${WORK}/small.tga)
foreach(consumer consumer_cmake consumer_pkgconfig)
  execute_process(COMMAND ${WORK}/consumer/${consumer} ${WORK}/small.tga
    OUTPUT_VARIABLE out RESULT_VARIABLE failed)
  if(failed OR NOT out MATCHES "^3x2 24 Run Length")
    message(FATAL_ERROR "${consumer}: '${out}' (${failed})")
  endif()
endforeach()
execute_process(COMMAND ${prefix}/bin/tgahost info ${WORK}/small.tga RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "the installed tgahost did not find its module")
endif()

# The example host of examples/, as a host developer builds it.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${EXAMPLES} -B ${WORK}/examples
  -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_BUILD_RPATH=${prefix}/lib" "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror"
  RESULT_VARIABLE failed OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(failed)
  message(FATAL_ERROR "the example host did not configure against the installation:\n${log}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/examples RESULT_VARIABLE failed OUTPUT_VARIABLE log)
if(failed)
  message(FATAL_ERROR "the example host did not build against the installation:\n${log}")
endif()
if(NOT EXISTS ${WORK}/examples/tga_example_host_pkgconfig)
  message(FATAL_ERROR "the example host was not built through pkg-config")
endif()
execute_process(COMMAND ${SAMPLES} ${WORK}/samples RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "tgasamples failed")
endif()
file(GLOB samples ${WORK}/samples/*.tga)
list(LENGTH samples count)
if(count LESS 10)
  message(FATAL_ERROR "only ${count} samples")
endif()
foreach(sample IN LISTS samples)
  get_filename_component(stem ${sample} NAME_WE)
  foreach(example tga_example_host tga_example_host_pkgconfig)
    set(saved ${WORK}/${stem}.${example}.tga)
    execute_process(COMMAND env -u TGAFILTER_MODULE ${WORK}/examples/${example} ${sample} ${saved}
      OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${example} ${stem}: ${out}${err} (${failed})")
    endif()
    # The saved picture has the sample's pixels: tgahost converts both alike.
    execute_process(COMMAND ${prefix}/bin/tgahost convert ${sample} ${WORK}/${stem}.in.pam RESULT_VARIABLE failed1)
    execute_process(COMMAND ${prefix}/bin/tgahost convert ${saved} ${WORK}/${stem}.out.pam RESULT_VARIABLE failed2)
    if(failed1 OR failed2)
      message(FATAL_ERROR "tgahost could not convert ${stem} or its saved copy")
    endif()
    execute_process(COMMAND ${PYTHON} ${SOURCE}/same_pixels.py ${WORK}/${stem}.in.pam ${WORK}/${stem}.out.pam
      RESULT_VARIABLE failed OUTPUT_VARIABLE out)
    if(failed)
      message(FATAL_ERROR "${example} ${stem}: the saved file's pixels differ: ${out}")
    endif()
  endforeach()
endforeach()
message(STATUS "the example host loaded and saved ${count} samples, built both ways")
file(REMOVE_RECURSE ${WORK})
