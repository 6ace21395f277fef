# The zone database module (reader, its index, fallback zones, SHA-1, CRC-32C): plain C++ with no
# platform dependency, linked into the JNI library, the writer tool and tests.
add_library(zelk_zonedb STATIC
  ${CMAKE_CURRENT_LIST_DIR}/zonedb.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zonedb_polygon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zonedb_index.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zonedb_index_build.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zonedb_index_claims.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zonedb_index_entries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zonedb_index_slices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zonedb_index_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zonedb_index_cleanup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crc32c.cpp
  ${CMAKE_CURRENT_LIST_DIR}/etc_area.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sha1.cpp)
set_target_properties(zelk_zonedb PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(zelk_zonedb PUBLIC ${PROJECT_SOURCE_DIR}/jni)
# The lookup's single-precision steps must each be rounded on their own: no
# fused multiply-add and no fast-math reassociation, on any target.
target_compile_options(zelk_zonedb PRIVATE -ffp-contract=off -fno-fast-math)
include(${PROJECT_SOURCE_DIR}/bench/leafgrid/leafgrid.cmake)
