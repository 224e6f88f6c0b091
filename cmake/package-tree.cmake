# Run by CPack on the tree it has installed, before it packs it: the tree as Debian wants it. The
# manual page and the changelog compressed at the most, without a name or a time in the header;
# zsh's completion in the folder Debian's zsh reads packages' own from (an install elsewhere puts
# it in site-functions, which zsh reads under /usr/local).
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

set(zsh_completion ${installed})
list(FILTER zsh_completion INCLUDE REGEX "/share/zsh/site-functions/_druvisk$")
foreach(completion IN LISTS zsh_completion)
  get_filename_component(zsh "${completion}" DIRECTORY)
  get_filename_component(zsh "${zsh}" DIRECTORY)
  file(MAKE_DIRECTORY "${zsh}/vendor-completions")
  file(RENAME "${completion}" "${zsh}/vendor-completions/_druvisk")
  file(GLOB left "${zsh}/site-functions/*")
  if(NOT left)
    file(REMOVE_RECURSE "${zsh}/site-functions")
  endif()
endforeach()
