# plyra demo --scenario writes exactly the scenario file the demo is built from.
execute_process(COMMAND ${PLYRA} demo --scenario OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "plyra demo --scenario exited with ${status}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${EXPECTED} RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "plyra demo --scenario differs from ${EXPECTED}")
endif()
