# Runs one golden host script and compares what it printed with the expected
# file; on a mismatch prints a unified diff and fails.
#   SPKDRV, SCRIPT, EXPECTED, ACTUAL (where to keep the output),
#   MODE (trace|err, or runs: exit status 0 and nothing on standard error,
#   whatever the output),
#   IMAGE (optional: run the i386 driver image in the emulator)
cmake_minimum_required(VERSION 3.25)

set(image_args)
if(DEFINED IMAGE)
  set(image_args --image ${IMAGE})
endif()
execute_process(COMMAND ${SPKDRV} run ${image_args} ${SCRIPT}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
file(READ ${EXPECTED} expected)

set(failed FALSE)
macro(fail text)
  message(NOTICE "${text}")
  set(failed TRUE)
endmacro()

if(MODE STREQUAL "err")
  set(want_rc 2)
  set(actual "${err}")
  if(NOT out STREQUAL "")
    fail("a failing script printed on standard output:\n${out}")
  endif()
else()
  set(want_rc 0)
  set(actual "${out}")
  if(NOT err STREQUAL "")
    fail("standard error:\n${err}")
  endif()
endif()

if(NOT rc STREQUAL want_rc)
  fail("exit status ${rc}, expected ${want_rc}")
endif()

if(NOT MODE STREQUAL "runs" AND NOT actual STREQUAL expected)
  get_filename_component(dir ${ACTUAL} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${ACTUAL} "${actual}")
  execute_process(COMMAND diff -u ${EXPECTED} ${ACTUAL} OUTPUT_VARIABLE diff)
  fail("output differs from the expected file (- expected, + actual):\n${diff}")
endif()

if(failed)
  message(FATAL_ERROR "golden script ${SCRIPT} failed")
endif()
