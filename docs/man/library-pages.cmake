# Writes the library's pages into MAN_DIR/man3: zelkzone.3 itself and, for
# each function zelkzone.h declares, NAME.3 sourcing it, so that
# `man zelkzone_open` finds the page. The directory holds nothing else: a
# function that is gone loses its page.
#
#   cmake -DHEADER=... -DPAGE=... -DMAN_DIR=... -P library-pages.cmake
foreach(var HEADER PAGE MAN_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "library-pages: ${var} not given")
  endif()
endforeach()
file(READ "${HEADER}" header)
# Comments out, so that names mentioned in them are not taken for
# declarations.
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" code "${header}")
string(REGEX MATCHALL "zelkzone_[a-z0-9_]+[ \t]*\\(" calls "${code}")
set(functions "")
foreach(call IN LISTS calls)
  string(REGEX REPLACE "[ \t]*\\($" "" name "${call}")
  list(APPEND functions ${name})
endforeach()
list(REMOVE_DUPLICATES functions)
if(NOT functions)
  message(FATAL_ERROR "library-pages: no function found in ${HEADER}")
endif()
file(REMOVE_RECURSE "${MAN_DIR}/man3")
file(MAKE_DIRECTORY "${MAN_DIR}/man3")
configure_file("${PAGE}" "${MAN_DIR}/man3/zelkzone.3" COPYONLY)
foreach(name IN LISTS functions)
  file(WRITE "${MAN_DIR}/man3/${name}.3" ".so man3/zelkzone.3\n")
endforeach()
