// The builder of the zone database's index (zonedb_index_build.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"

namespace zd {

// The bytes of the database's index, built from the database: a buffer the
// caller releases with free(). NotIndexable when the database does not suit
// a grid, NoMemory when memory runs out.
ZDIndexStatus MakeIndexBytes(const ZDDatabase* db, uint8_t** bytes, size_t* size);

}  // namespace zd
