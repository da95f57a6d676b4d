# Makes the Debian package from the build, as a maker would with cpack, into a
# folder of the tests' own: cmake -DCPACK=… -DCONFIG=<CPackConfig.cmake> -DOUT=<folder> -P …
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CPACK} --config ${CONFIG} -G DEB -B ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${status}")
endif()
