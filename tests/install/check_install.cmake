# Installs the build into a fresh prefix, builds the consumer against it with
# find_package and with pkg-config, and runs both on a small file.
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "cmake --install failed")
endif()
foreach(installed include/tgafilter.h include/tgakernel.h bin/tgahost)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/consumer -B ${WORK}/consumer
  -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_BUILD_RPATH=${prefix}/lib"
  RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "the consumer did not configure against the installation")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/consumer RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "the consumer did not build against the installation")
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
file(REMOVE_RECURSE ${WORK})
