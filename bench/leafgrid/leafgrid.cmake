# The edge grid over the lookup's test point, a prototype measured beside the
# index (bench/leafgrid.cpp, tests/zonedb): not linked into the library, and
# outside jni/, whose sources are the device's.
add_library(zelk_zonedb_leafgrid STATIC
  ${CMAKE_CURRENT_LIST_DIR}/zonedb_leafgrid_build.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zonedb_leafgrid_lookup.cpp)
target_include_directories(zelk_zonedb_leafgrid PUBLIC ${PROJECT_SOURCE_DIR}/bench)
target_link_libraries(zelk_zonedb_leafgrid PUBLIC zelk_zonedb)
# Its crossings and distances must be rounded step by step as the polygon
# test rounds them.
target_compile_options(zelk_zonedb_leafgrid PRIVATE -ffp-contract=off -fno-fast-math)
