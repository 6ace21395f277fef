// The index a database's lookups read (zonedb_index.cpp), and the checks of
// the claims it makes about its database (zonedb_index_claims.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"
#include "timezone/zonedb_index_layout.h"
#include "timezone/zonedb_index_share.h"
#include "timezone/zonedb_polygon.h"

// A view of the sections of a buffer (see zonedb_index_layout.h), with the
// geometry that was checked against the database. The counts and the
// geometry are copies taken when the buffer was checked; the sections are
// read where they lie, in the mapping of a file or in memory.
struct ZDIndex {
  const uint8_t* buffer;
  size_t bufferSize;
  ZDIndexOrigin kind;  // File: a mapped file; Memory: bytes in memory
  bool mapped;         // the buffer is a mapping (munmap), else allocated (free)
  // Holds of it (handles, and callers on their way); released with the last (see ReleaseHold).
  std::atomic<uint32_t> users;
  bool shared;  // held in the process's table of indexes (zonedb_index_share.h)
  zd::IndexKey key;
  const zd::ZDIndexEntry* entries;
  uint32_t entryCount;
  // Bit maps of cells with their running counts, as the builder makes them.
  const uint64_t* occupied;
  const uint32_t* occupiedBefore;
  const uint64_t* moreCells;
  const uint32_t* moreCellsBefore;
  const uint64_t* wholeCells;
  const uint32_t* wholeCellsBefore;
  const zd::ZDRefBlock* firstBlocks;  // one per occupied cell, in cell order
  const zd::ZDRefBlock* moreBlocks;   // the references after a cell's first eight, in entry order
  // Per cell with further blocks (by MoreRank), and one past the last: the
  // number of its first further block; they run up to the next one's.
  const uint32_t* moreStart;
  const uint32_t* wholeEntry;  // per whole cell: the entry whose box covers it
  uint32_t moreCellCount;
  uint32_t wholeCellCount;
  uint32_t occupiedCells;
  uint32_t moreBlockCount;
  uint32_t referenceCount;
  const zd::ZDZoneText* zones;
  uint32_t zoneCount;
  const zd::Chain* chains;
  uint32_t chainCount;
  uint32_t rectangleCount;
  int64_t origin;  // see GridGeometry
  int64_t span;
  uint32_t shift;
  uint32_t quantumShift;
  uint32_t cellsPerAxis;
  // The most vertices one lookup through the index walks: as many as the
  // database's polygon data can hold (two bytes a vertex at least). Past
  // it, or past one polygon test per entry, the index is not telling the
  // truth (a file changed under its mapping) and the plain scan answers.
  uint64_t vertexBudget;
  // Whether every claim the lookup relies on was checked against the
  // database (see CheckClaims), or the index was built in this process.
  std::atomic<bool> claimsChecked;
  // Once its claims are checked, for a file: two bits per entry telling
  // whether its chain records were checked (bit 0) and are its polygon's
  // (bit 1), which the lookup checks on the entry's first use. Null where
  // the chain records are used as they stand (an index built here, or a
  // file trusted for its owner alone).
  std::atomic<std::atomic<uint64_t>*> chainChecks;
};

namespace zd {

// Checks every claim of the index that a lookup relies on and that its
// other checks leave open, against the database: that every cell lists
// exactly the entries whose boxes overlap it, each reference as the builder
// makes it (its box, its kind, its zone), whole cells each overlapped by
// their entry alone, and the rectangles the entries name the database's.
// Then marks the index checked, and its chain records to be checked on
// their polygon's first use (ChainsUsable). The index passed the checks of
// CheckBuffer before. Ok, Misleading, or NoMemory.
ZDIndexStatus CheckClaims(const ZDDatabase* db, ZDIndex* index);

// Whether the chain records of entry `entry`, `records` on, are those its
// polygon (`count` vertices, the first one's step at `position`) gives:
// found out on the entry's first use and kept in `checks`.
bool ChainsUsable(const ZDDatabase* db, std::atomic<uint64_t>* checks, uint32_t entry,
                  uint32_t position, uint32_t count, const Chain* records);

}  // namespace zd
