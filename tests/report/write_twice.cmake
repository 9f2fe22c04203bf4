# Runs PLYRA report TRACE twice and checks that the two reports and the two pairs of CSV files
# (samples, and the events beside them) are the same byte for byte.
foreach(n 1 2)
  execute_process(COMMAND ${PLYRA} report ${TRACE} -o ${OUTPUT}.${n}.html --csv ${OUTPUT}.${n}.csv
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "plyra report ${TRACE} exited with ${status}")
  endif()
endforeach()
foreach(kind .html .csv -events.csv)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT}.1${kind} ${OUTPUT}.2${kind} RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "the two ${kind} files of ${TRACE} differ")
  endif()
endforeach()
