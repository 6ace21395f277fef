// The builder of the zone database's index (zonedb_index_build.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"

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

}  // namespace zd
