# The installed program stands alone: cmake --install of the build into a fresh prefix gives a plyra
# that tells its version and runs the demo, writing its report and samples, from another folder.
# BUILD is the build tree, WORK a scratch folder.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/prefix ${WORK}/elsewhere)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/prefix
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install: exit status ${status}\n${out}${err}")
endif()
set(plyra ${WORK}/prefix/bin/plyra)
if(NOT EXISTS ${plyra})
  message(FATAL_ERROR "no ${plyra} after the install:\n${out}")
endif()
execute_process(COMMAND ${plyra} --version RESULT_VARIABLE status OUTPUT_VARIABLE version)
if(NOT status EQUAL 0 OR NOT version MATCHES "^plyra [0-9]+\\.[0-9]+\\.[0-9]+")
  message(FATAL_ERROR "${plyra} --version: exit status ${status}, said \"${version}\"")
endif()
execute_process(COMMAND ${plyra} demo WORKING_DIRECTORY ${WORK}/elsewhere
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed plyra demo: exit status ${status}\n${out}${err}")
endif()
foreach(output plyra-report.html plyra-samples.csv)
  if(NOT EXISTS ${WORK}/elsewhere/${output})
    message(FATAL_ERROR "the installed plyra demo wrote no ${output}:\n${out}")
  endif()
endforeach()
