# Assembles SOURCE with `SPKDRV asm` into a host-script `bytes` line, appends
# SCRIPT_TAIL (lines separated by `|`), runs the script with SPKDRV run and
# fails unless it exits 0 and prints EXPECT.
execute_process(COMMAND ${SPKDRV} asm ${SOURCE} --script TUNE -o ${OUTPUT} --force RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "assembling ${SOURCE} failed (${rc})")
endif()
string(REPLACE "|" "\n" tail "${SCRIPT_TAIL}")
file(APPEND ${OUTPUT} "${tail}\n")
execute_process(COMMAND ${SPKDRV} run ${OUTPUT} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "spkdrv run ${OUTPUT}: exit code ${rc}\n${err}")
endif()
string(FIND "${out}" "${EXPECT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "spkdrv run ${OUTPUT}: output lacks '${EXPECT}':\n${out}")
endif()
