# The icon container decoder (record, transform, container reading): plain
# C++ with no platform or JNI dependency, linked into the JNI library, the
# icon packer, tests and fuzzers. Included from each of them that needs it.
if(NOT TARGET zelk_icon)
  add_library(zelk_icon STATIC
    ${CMAKE_CURRENT_LIST_DIR}/IconData.cpp
    ${CMAKE_CURRENT_LIST_DIR}/IconTransform.cpp
    ${CMAKE_CURRENT_LIST_DIR}/IconDecoder.cpp)
  set_target_properties(zelk_icon PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(zelk_icon PUBLIC ${CMAKE_CURRENT_LIST_DIR})
endif()
