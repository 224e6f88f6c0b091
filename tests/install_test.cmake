# Installs the build under PREFIX and checks that the tool, its manual page, the shell completions
# and the documents are there, and that the tool runs (through EMULATOR, for a cross build).
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
foreach(installed bin/druvisk${EXECUTABLE_SUFFIX} share/man/man1/druvisk.1
                  share/bash-completion/completions/druvisk ${ZSH_COMPLETIONS}/_druvisk
                  share/fish/vendor_completions.d/druvisk.fish share/doc/druvisk/README.md
                  share/doc/druvisk/copyright share/doc/druvisk/changelog)
  if(NOT EXISTS "${PREFIX}/${installed}")
    message(FATAL_ERROR "${installed} is not installed")
  endif()
endforeach()
execute_process(COMMAND ${EMULATOR} "${PREFIX}/bin/druvisk${EXECUTABLE_SUFFIX}" OUTPUT_VARIABLE banner
                RESULT_VARIABLE status)
if(NOT status EQUAL 1 OR NOT banner MATCHES "^druvisk - ")
  message(FATAL_ERROR "the installed tool does not run: ${status} ${banner}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
