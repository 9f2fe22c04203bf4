# "-" is standard input or standard output, run by CTest with -DPLYRA=... -DSOURCE=... -DOUTPUT=...
# in an empty folder: plyra report - reads the trace from standard input, -o - and --csv - write to
# standard output (the same bytes as to a file), --events-csv - the events, plyra demo -o - writes its
# trace to standard output and its account to standard error; two outputs on standard output are
# refused with exit status 2; and no file named "-" is ever created.
file(REMOVE_RECURSE ${OUTPUT})
file(MAKE_DIRECTORY ${OUTPUT})
set(fixture ${SOURCE}/tests/report/fixture.jsonl)

function(run status)
  cmake_parse_arguments(RUN "" "INPUT;OUT" "" ${ARGN})
  set(input)
  if(RUN_INPUT)
    set(input INPUT_FILE ${RUN_INPUT})
  endif()
  execute_process(COMMAND ${RUN_UNPARSED_ARGUMENTS} ${input} WORKING_DIRECTORY ${OUTPUT} RESULT_VARIABLE got
                  OUTPUT_FILE ${OUTPUT}/${RUN_OUT} ERROR_VARIABLE err)
  if(NOT got EQUAL ${status})
    message(FATAL_ERROR "${RUN_UNPARSED_ARGUMENTS}: exit status ${got}, expected ${status}\n${err}")
  endif()
  if(EXISTS ${OUTPUT}/-)
    message(FATAL_ERROR "${RUN_UNPARSED_ARGUMENTS}: created a file named \"-\"")
  endif()
  set(told "${err}" PARENT_SCOPE)
endfunction()

function(same a b what)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT}/${a} ${OUTPUT}/${b} RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${what}: ${a} and ${b} differ")
  endif()
endfunction()

function(told_has text)
  string(FIND "${told}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected \"${text}\" in:\n${told}")
  endif()
endfunction()

# The files, as plyra report writes them of a named trace.
run(0 ${PLYRA} report ${fixture} -o file.html --csv file.csv OUT none.out)
# The trace from standard input, the page to standard output.
run(0 ${PLYRA} report - -o - INPUT ${fixture} OUT stdout.html)
same(file.html stdout.html "plyra report - -o -")
# The samples CSV to standard output (the events then only where --events-csv names them).
run(0 ${PLYRA} report ${fixture} -o page.html --csv - OUT stdout.csv)
same(file.csv stdout.csv "plyra report --csv -")
run(0 ${PLYRA} report ${fixture} -o page.html --csv samples.csv --events-csv - OUT stdout-events.csv)
same(file-events.csv stdout-events.csv "plyra report --events-csv -")
if(NOT EXISTS ${OUTPUT}/samples.csv OR EXISTS ${OUTPUT}/samples-events.csv)
  message(FATAL_ERROR "--events-csv did not take the place of the events CSV beside the samples")
endif()
# Two outputs on standard output, two traces from standard input: refused before anything is written.
run(2 ${PLYRA} report ${fixture} -o - --csv - OUT refused.out)
told_has("the HTML report and the samples CSV cannot both go to standard output (-)")
run(2 ${PLYRA} report ${fixture} -o x.html --csv - --events-csv - OUT refused.out)
told_has("the samples CSV and the events CSV cannot both go to standard output (-)")
run(2 ${PLYRA} report - - INPUT ${fixture} OUT refused.out)
told_has("both traces are standard input (-)")
if(EXISTS ${OUTPUT}/x.html)
  message(FATAL_ERROR "plyra report wrote an output though it refused the command")
endif()
# plyra demo -o -: the trace alone on standard output, the account on standard error.
run(0 ${PLYRA} demo -o - --report demo.html --csv demo.csv OUT demo.jsonl)
told_has("Plyra demo: a laptop in closed loop")
told_has("written to standard output")
file(STRINGS ${OUTPUT}/demo.jsonl first LIMIT_COUNT 1)
if(NOT first MATCHES "^{\"t\":0,\"kind\":\"format\",\"version\":1,\"scenario\":\"sha256:[0-9a-f]+\",\"plyra\":\"[^\"]+\"}$")
  message(FATAL_ERROR "plyra demo -o -: the first line of standard output is not the trace's: ${first}")
endif()
file(STRINGS ${OUTPUT}/demo.jsonl kinds REGEX "Plyra demo")
if(kinds)
  message(FATAL_ERROR "plyra demo -o -: the account went to standard output with the trace")
endif()
# ... and that trace is the one plyra report reads from standard input, giving the demo's own report.
run(0 ${PLYRA} report - -o demo-again.html INPUT ${OUTPUT}/demo.jsonl OUT none.out)
same(demo.html demo-again.html "plyra demo -o - | plyra report -")
run(2 ${PLYRA} demo -o - --report - OUT refused.out)
told_has("standard output (-) is named for two of the demo's outputs")
