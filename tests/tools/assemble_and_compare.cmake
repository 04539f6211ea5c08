# Assembles SOURCE with `SPKDRV asm` into OUTPUT and fails unless OUTPUT
# equals EXPECTED byte for byte.
execute_process(COMMAND ${SPKDRV} asm ${SOURCE} -o ${OUTPUT} --force RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "assembling ${SOURCE} failed (${rc})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${EXPECTED} RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "${OUTPUT} differs from ${EXPECTED}: re-assemble the example and check it in")
endif()
