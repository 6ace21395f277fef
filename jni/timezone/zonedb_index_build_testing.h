// The index builder's hooks for tests and benchmarks
// (zonedb_index_build.cpp): the builds made, and the most units one item of
// a build in slices may take past its slice.
#pragma once

#include <cstdint>

// The index builds this process has made.
uint64_t ZDIndexBuildCount();

// A slice of a build (ZDIndexSlice) does at most its units and this many
// more.
constexpr uint64_t kZDMostItemUnits = 32768;
