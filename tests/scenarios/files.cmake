# What `plyra run` does with the files it is given: PLYRA is the program, SCENARIO a scenario that
# runs cleanly, WORK a scratch directory.
function(expect_run expected_status expected_text)
  execute_process(COMMAND ${PLYRA} run ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL ${expected_status})
    message(FATAL_ERROR "plyra run ${ARGN}: exit status ${status}, expected ${expected_status}\n${out}${err}")
  endif()
  if(NOT "${out}${err}" MATCHES "${expected_text}")
    message(FATAL_ERROR "plyra run ${ARGN}: no \"${expected_text}\" in\n${out}${err}")
  endif()
endfunction()

file(MAKE_DIRECTORY ${WORK})
configure_file(${SCENARIO} ${WORK}/input.json COPYONLY)
file(READ ${WORK}/input.json before)

# The output is the input: refused before the input is truncated.
expect_run(2 "is the input" ${WORK}/input.json -o ${WORK}/input.json)
file(READ ${WORK}/input.json after)
if(NOT before STREQUAL after)
  message(FATAL_ERROR "plyra run x -o x changed the scenario")
endif()

# A directory, an endless device and a file that is not there: one error line naming the file.
expect_run(2 "is a directory" ${WORK})
expect_run(2 "holds more than 16 MiB" /dev/zero)
expect_run(2 "cannot read .*No such file" ${WORK}/missing.json)

# A trace given where a scenario belongs: said so, with the command that reads it.
file(WRITE ${WORK}/trace.jsonl "{\"t\":0,\"kind\":\"step\",\"index\":0,\"step\":\"boot\"}\n{\"t\":0,\"kind\":\"summary\"}\n")
expect_run(2 "is a trace .*plyra report" ${WORK}/trace.jsonl)

# A trace that cannot be written: a message and exit status 3.
expect_run(3 "cannot write the trace" ${WORK}/input.json -o /dev/full)

# "-" reads the scenario from standard input; the trace is the same as from the file.
execute_process(COMMAND ${PLYRA} run - INPUT_FILE ${WORK}/input.json RESULT_VARIABLE status OUTPUT_VARIABLE piped)
execute_process(COMMAND ${PLYRA} run ${WORK}/input.json OUTPUT_VARIABLE direct)
if(NOT status EQUAL 0 OR NOT piped STREQUAL direct OR piped STREQUAL "")
  message(FATAL_ERROR "plyra run - (status ${status}) differs from plyra run FILE")
endif()
