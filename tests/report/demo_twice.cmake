# Runs PLYRA demo twice, each writing its report, CSV and trace; the demo must succeed and tell its
# summary, and the two reports, CSV files and traces must be the same byte for byte, and the same
# as the report and CSV plyra report writes of the demo's trace.
foreach(n 1 2)
  execute_process(COMMAND ${PLYRA} demo --report ${OUTPUT}.${n}.html --csv ${OUTPUT}.${n}.csv -o ${OUTPUT}.${n}.jsonl
                  RESULT_VARIABLE status OUTPUT_VARIABLE told)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "plyra demo exited with ${status}:\n${told}")
  endif()
  foreach(expected "Participants over 40 min 00.0 s of platform time" "skin " "charger " "fan[0]" "Report: ${OUTPUT}.${n}.html"
                   "The driver unloaded and left nothing behind.")
    string(FIND "${told}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "plyra demo did not tell \"${expected}\":\n${told}")
    endif()
  endforeach()
endforeach()
foreach(kind html csv jsonl)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT}.1.${kind} ${OUTPUT}.2.${kind} RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "the two ${kind} files of plyra demo differ")
  endif()
endforeach()
execute_process(COMMAND ${PLYRA} report ${OUTPUT}.1.jsonl -o ${OUTPUT}.of_trace.html --csv ${OUTPUT}.of_trace.csv
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "plyra report of the demo's trace exited with ${status}")
endif()
foreach(kind html csv)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT}.1.${kind} ${OUTPUT}.of_trace.${kind} RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "the demo's ${kind} differs from plyra report's of its trace")
  endif()
endforeach()
