# Rewrites the static archive ARCHIVE as one object whose only global
# definitions are the zelkzone_* functions: its objects are linked into one
# (CXX -r) and every other symbol they define is made local. The library's
# internals then cannot clash with a consumer's symbols, and nothing but the
# C interface can be linked against. Undefined symbols (the C++ runtime,
# libm) stay global.
#
#   cmake -DCXX=... -DOBJCOPY=... -DAR=... -DARCHIVE=... -P hide-symbols.cmake
foreach(var CXX OBJCOPY AR ARCHIVE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "hide-symbols: ${var} not given")
  endif()
endforeach()
get_filename_component(dir "${ARCHIVE}" DIRECTORY)
set(object "${dir}/zelkzone-hidden.o")
set(staged "${dir}/zelkzone-hidden.a")
file(REMOVE "${object}" "${staged}")
execute_process(
  COMMAND "${CXX}" -r -nostdlib -o "${object}" -Wl,--whole-archive "${ARCHIVE}" -Wl,--no-whole-archive
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "hide-symbols: the partial link of ${ARCHIVE} failed")
endif()
execute_process(
  COMMAND "${OBJCOPY}" --wildcard "--keep-global-symbol=zelkzone_*" "${object}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "hide-symbols: objcopy failed on ${object}")
endif()
execute_process(COMMAND "${AR}" qcs "${staged}" "${object}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "hide-symbols: ${AR} failed")
endif()
file(RENAME "${staged}" "${ARCHIVE}")
file(REMOVE "${object}")
