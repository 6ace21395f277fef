// The builder of the zone database's index (zonedb_index_build.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"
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

}  // namespace zd
