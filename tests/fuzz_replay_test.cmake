# Replays the fuzz inputs with a temporary folder of the test's own, and checks that the replay
# leaves nothing in it.
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "TMPDIR=${SCRATCH}" "${REPLAY}" ${INPUTS}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the fuzz target failed on an input: ${result}")
endif()
file(GLOB left "${SCRATCH}/*")
if(left)
  message(FATAL_ERROR "the replay left files in the temporary folder: ${left}")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
