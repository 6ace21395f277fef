// What the reader asks of the database's index (zonedb_index.cpp): the
// lookup through it, the place of a zone's first value, and its release.
#pragma once

#include <cstdint>

#include "timezone/zonedb.h"
#include "timezone/zonedb_polygon.h"
#include "timezone/zonedb_results.h"

namespace zd {

// The index the database's lookups use now (see AttachTo): read once per
// lookup, which then uses that one throughout.
inline const ZDIndex* CurrentIndex(const ZDDatabase* db) {
  return __atomic_load_n(&db->index, __ATOMIC_ACQUIRE);
}

// The lookup through the database's index: false when the index cannot
// answer this point (or shows damage), and the plain scan must; the records
// and state it left are then to be discarded.
bool IndexLookup(LookupState* state, const ZDIndex* index, ResultList* list);

// Releases the database's index and those it replaced.
void ReleaseIndexes(ZDDatabase* db);

// Where the first value of zone number `zone` of the index (see
// ResultList::loneZone) lies; false when the index does not know.
bool IndexZoneText(const ZDIndex* index, const ZDDatabase* db, uint32_t zone, uint64_t* textStart,
                   uint32_t* textLength);

}  // namespace zd
