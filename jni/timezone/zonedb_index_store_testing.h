// The store's hooks for tests and benchmarks (zonedb_index_slices.cpp): the
// work of the index builds done in slices.
#pragma once

#include <cstdint>

// The work of the index builds done in slices (ZDIndexSlice) in this
// process: the calls that did any, the units they did, and the most units
// one of them did. A call does at most its units and kZDMostItemUnits more,
// or one system call alone, charged at most kZDMostCallUnits.
struct ZDSliceWork {
  uint64_t slices;
  uint64_t units;
  uint64_t largest;
};
ZDSliceWork ZDGetSliceWork();
constexpr uint64_t kZDMostCallUnits = 400000;
