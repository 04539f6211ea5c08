# Runs COMMAND with the comma-separated ARGS and fails unless it exits with
# CODE and, when STDERR_MATCH is given, its standard error contains it.
string(REPLACE "," ";" args "${ARGS}")
execute_process(COMMAND ${COMMAND} ${args} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc STREQUAL CODE)
  message(FATAL_ERROR "${COMMAND} ${args}: exit code ${rc}, expected ${CODE}\n${err}")
endif()
if(NOT STDERR_MATCH STREQUAL "")
  string(FIND "${err}" "${STDERR_MATCH}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${COMMAND} ${args}: standard error lacks '${STDERR_MATCH}':\n${err}")
  endif()
endif()
