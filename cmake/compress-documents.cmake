# Run by CPack on the tree it has installed, before it packs it: the manual page and the changelog
# compressed at the most, without a name or a time in the header, as Debian's policy asks.
file(GLOB_RECURSE installed LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
set(documents ${installed})
list(FILTER documents INCLUDE REGEX "/(man/man1/druvisk\\.1|doc/druvisk/changelog)$")
list(LENGTH documents count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "the manual page and the changelog are not both under "
                      "${CPACK_TEMPORARY_INSTALL_DIRECTORY}: ${documents}")
endif()
foreach(document IN LISTS documents)
  execute_process(COMMAND gzip -9nf "${document}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${document} failed: ${status}")
  endif()
endforeach()
