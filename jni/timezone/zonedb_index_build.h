// The builder of the zone database's index (zonedb_index_build.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"
#include "timezone/zonedb_index_build_testing.h"
#include "timezone/zonedb_index_layout.h"
#include "timezone/zonedb_polygon.h"

namespace zd {

// Index bytes in memory of MapMemory's (zonedb_index_memory.h).
struct IndexBuffer {
  uint8_t* bytes;
  size_t size;
};

// Builds the database's index. NotIndexable when the database does not suit
// a grid, TooLarge when the index would exceed IndexSizeLimit (the build
// stops before it takes that memory), NoMemory when memory runs out.
ZDIndexStatus BuildIndexBuffer(const ZDDatabase* db, IndexBuffer* buffer);

// What the checks of an index's claims compare with (zonedb_index_claims.cpp).

// Whether `records` are the chain records the builder makes for the polygon
// of `count` vertices whose first step is stored at `position` (count /
// kChainVertices rounded up, and one more); false too when it does not
// decode.
bool ChainRecordsMatch(const ZDDatabase* db, uint32_t position, uint32_t count,
                       const Chain* records);

// Writes slot k of the block as the builder does: the reference from the
// cell in `row` and `column` of the grid to entry `entryNumber`, whose zone
// record is number `zone` of the zone table.
void BuildersReference(const GridGeometry& grid, const ZDIndexEntry& e, uint32_t entryNumber,
                       uint32_t zone, uint32_t row, uint32_t column, ZDRefBlock* block, uint32_t k);

// The same build carried out a slice at a time, for a caller that must not
// wait for all of it. Its work is counted in units of about a nanosecond
// each on the machine the costs were measured on (an entry read, a row of
// cells, a stretch of bytes copied: each item is charged by its size), so
// that a slice is bounded by its units, without reading a clock. A slice
// ends once its units are spent, at most one item later: kMaxItemUnits.
struct IndexBuild;
constexpr uint64_t kMaxItemUnits = kZDMostItemUnits;

// A build of the database's index that has not begun; null when no memory
// could be had. Counts as a build (ZDIndexBuildCount). The database must
// stay open until the build ends.
IndexBuild* StartIndexBuild(const ZDDatabase* db);

enum class BuildStep { Working, Done };

// Does about `units` more of the build's work. Done: *status says how it
// ended, as BuildIndexBuffer's does, and on Ok *buffer holds the index,
// the caller's from then on. Not called again after Done.
BuildStep StepIndexBuild(IndexBuild* build, uint64_t units, ZDIndexStatus* status,
                         IndexBuffer* buffer);

// The units the build has done so far.
uint64_t IndexBuildUnits(const IndexBuild* build);

// Releases the build and all it holds, done or not (not a buffer it gave
// out); null is ignored.
void EndIndexBuild(IndexBuild* build);

}  // namespace zd
