// The database's index entries as the zone index holds them, read from the
// database alike by the index's builder and by the checks of an index file
// against its database.
#pragma once

#include <cstdint>

#include "timezone/zonedb.h"
#include "timezone/zonedb_index_layout.h"

namespace zd {

// A walk through the index region in file order, with the running zone and
// polygon offsets.
struct EntryReader {
  const ZDDatabase* db;
  uint32_t position;
  uint32_t zoneRun;
  uint32_t polyRun;
  int32_t previousMinLat;
};

EntryReader StartEntries(const ZDDatabase* db);

enum class EntryRead {
  Kept,     // *entry is an entry of the index (its chains kNoChains)
  Skipped,  // an entry whose zone record or polygon lies outside its region: never tested
  End,      // past the last entry
  Bad,      // an entry that does not parse, is out of order or names a polygon too large
};

// Reads the next entry; for a kept entry also where its polygon's first
// vertex lies and its vertex count, and its shape.
EntryRead ReadEntry(EntryReader* reader, ZDIndexEntry* entry, uint32_t* polygon,
                    uint32_t* vertexCount);

// ReadEntry without reading the polygon: the entry's shape is left an
// outline, and an entry whose polygon is unreadable or too large is kept.
EntryRead ReadEntryBox(EntryReader* reader, ZDIndexEntry* entry);

// The shape ReadEntry gives the entry (its box and polygon offset the
// database's): a rectangle's, or kShapeOutline.
uint32_t ShapeOf(const ZDDatabase* db, const ZDIndexEntry& entry);

// Where the first field value of the zone record at `zoneRun` lies.
ZDZoneText ZoneTextOf(const ZDDatabase* db, uint32_t zoneRun);

}  // namespace zd
