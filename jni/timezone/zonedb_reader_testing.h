// The reader's hooks for tests and benchmarks: the plain index scan (the
// reference the accelerated lookup must match) and the work of a lookup.
#pragma once

#include <cstdint>

#include "timezone/zonedb.h"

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
