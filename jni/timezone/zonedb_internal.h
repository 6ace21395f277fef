// Reader internals shared with tests and benchmarks: the plain index scan
// (the reference the accelerated lookup must match) and the grid's cost.
#pragma once

#include <cstddef>
#include <cstdint>

#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"

// ZDLookup by scanning the whole index region in file order, never using the
// bounding-box grid.
ZDResult* ZDLookupByScan(const ZDDatabase* db, float latitude, float longitude, float* safezone);

// The work of one lookup: the polygons it tested and their vertices (each
// polygon counted whole, whatever its test stepped over).
struct ZDLookupWork {
  uint64_t polygons;
  uint64_t vertices;
  bool scanned;  // the plain scan answered (by request, or the index could not)
};

// ZDLookup (through the index when `useIndex`, else ZDLookupByScan) that
// also tells its work.
ZDResult* ZDLookupCounted(const ZDDatabase* db, float latitude, float longitude, float* safezone,
                          bool useIndex, ZDLookupWork* work);

// ZDAttachIndexFile, but the file's claims taken on trust, as those of an
// index built here: no row of it is checked. For tests that show what a
// forged file would change, were its claims not checked.
ZDIndexStatus ZDAttachIndexFileUnchecked(ZDDatabase* db, const char* path);

// The rows of the database's index whose claims were checked on first use
// and found not to hold (their lookups scan), and those checked so far.
size_t ZDIndexRowsRefused(const ZDDatabase* db);
size_t ZDIndexRowsChecked(const ZDDatabase* db);

// The indexes the process holds for database files, shared by their
// handles, and the index builds it has made.
size_t ZDSharedIndexCount();
uint64_t ZDIndexBuildCount();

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
constexpr uint64_t kZDMostItemUnits = 32768;
constexpr uint64_t kZDMostCallUnits = 400000;

struct ZDIndexStats {
  size_t entries;     // index entries held by the grid
  size_t cells;       // grid cells
  size_t references;  // entry references over all cells
  size_t chains;      // chain records of long polygons
  size_t rectangles;  // entries answered without reading their polygon
  size_t bytes;       // heap memory of the grid
};

// False when the database has no grid (not well formed for it).
bool ZDGetIndexStats(const ZDDatabase* db, ZDIndexStats* stats);
