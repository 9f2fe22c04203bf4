# The command line's outputs, run by CTest with -DPLYRA=... -DSOURCE=... -DOUTPUT=...: an output
# that is an input (or the other output) is refused with exit status 2 before anything is written;
# an output that cannot be written (/dev/full) gives exit status 3, for plyra report and plyra demo
# alike; a failing plyra check names the failure, also of a line looked for again from an earlier
# match, and prints the trace.
function(expect_status status)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE got OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT got EQUAL ${status})
    message(FATAL_ERROR "${ARGN}: exit status ${got}, expected ${status}\n${out}${err}")
  endif()
  set(told "${out}${err}" PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY ${OUTPUT})
set(trace ${OUTPUT}/trace.jsonl)
file(COPY_FILE ${SOURCE}/tests/report/fixture.jsonl ${trace})

expect_status(2 ${PLYRA} report ${trace} -o ${trace})
expect_status(2 ${PLYRA} report ${trace} -o ${OUTPUT}/a.html --csv ${trace})
expect_status(2 ${PLYRA} report ${trace} -o ${OUTPUT}/same --csv ${OUTPUT}/./same)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${trace} ${SOURCE}/tests/report/fixture.jsonl RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "plyra report overwrote its trace")
endif()
if(EXISTS ${OUTPUT}/same)
  message(FATAL_ERROR "plyra report wrote an output it refused")
endif()
expect_status(3 ${PLYRA} report ${trace} -o /dev/full)
expect_status(3 ${PLYRA} report ${trace} -o ${OUTPUT}/a.html --csv /dev/full)

set(demo --report ${OUTPUT}/demo.html --csv ${OUTPUT}/demo.csv)
expect_status(3 ${PLYRA} demo ${demo} -o /dev/full)
expect_status(2 ${PLYRA} demo ${demo} -o ${OUTPUT}/demo.html)
foreach(command "demo;--no-report" "demo;--scenario")
  execute_process(COMMAND ${PLYRA} ${command} OUTPUT_FILE /dev/full RESULT_VARIABLE got ERROR_VARIABLE err)
  if(NOT got EQUAL 3)
    message(FATAL_ERROR "plyra ${command} > /dev/full: exit status ${got}, expected 3\n${err}")
  endif()
endforeach()

file(WRITE ${OUTPUT}/failing.expect.json
     [=[{"lines": [{"kind": "missing"}, {"kind": "loaded"}], "absent": [{"kind": "summary"}]}]=])
expect_status(1 ${PLYRA} check ${SOURCE}/tests/scenarios/critical.json ${OUTPUT}/failing.expect.json)
foreach(expected "expected line 1 not found in the trace: {\"kind\":\"missing\"}" "matches an absent line {\"kind\":\"summary\"}"
                 "--- expected line 1 of 2" "--- trace lines 1 to 10 of " "\"kind\":\"loaded\"")
  string(FIND "${told}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "plyra check did not tell \"${expected}\":\n${told}")
  endif()
endforeach()
string(FIND "${told}" "expected line 2" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "plyra check did not find the loaded line after the missing one:\n${told}")
endif()
