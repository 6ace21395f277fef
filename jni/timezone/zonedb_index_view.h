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

namespace zd {
struct LazyChecks;

// A file as fstat tells it: the same file with the same bytes, as long as
// index files are replaced by renaming and never written in place.
struct FileIdentity {
  uint64_t device, inode;
  int64_t size, modifiedSeconds, modifiedNanoseconds;
};
}  // namespace zd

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
  const zd::ZDPackedEntry* entries;
  uint32_t entryCount;
  zd::PackedFields fields;      // the widths of a packed entry's fields
  const zd::ZDEntryBox* boxes;  // per entry, or null where relative boxes are exact
  const zd::ZDWholeRecord* wholeRecords;
  uint32_t wholeRecordCount;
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
  const uint32_t* wholeEntry;  // per whole cell: the whole record of the entry that covers it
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
  // database (every row, see CheckClaims), or the index was built in this
  // process.
  std::atomic<bool> claimsChecked;
  // The checks still to be made on first use, for an index not built here
  // (see zonedb_index_claims.cpp); null for one built here, whose claims
  // are the builder's own.
  zd::LazyChecks* lazy;
  // Ok, or once a row's checks failed why (see NoteRowRefused).
  mutable std::atomic<int32_t> foundFalse;
  // For a mapped file: the file, as fstat told it when it was mapped.
  zd::FileIdentity file;
};

namespace zd {

// The checks of an index's claims against its database, made where a
// lookup first relies on them rather than at open (zonedb_index_claims.cpp):
// a row of cells is checked whole, against the database's entries, on the
// first lookup in it, and a lookup in a row whose checks fail is answered
// by the plain scan.

// Gives an index not built here its checks on first use. The buffer passed
// the checks of its header (CheckBuffer). Costs nothing that grows with the
// index: the state is memory of its own, zero until used. Ok or NoMemory.
ZDIndexStatus PrepareLazyChecks(const ZDDatabase* db, ZDIndex* index);
void FreeLazyChecks(ZDIndex* index);

// Checks row `row` of the grid if no lookup has yet, and tells whether its
// claims hold (see the top of zonedb_index_claims.cpp).
bool CheckRow(const ZDDatabase* db, const ZDIndex* index, uint32_t row);

// Called once a row's checks fail: the index is no longer shared with
// opens to come, and the file it maps is not mapped again by this process
// unless it passes every check at once (MapFile), so that whoever builds
// and writes the index finds it wanting;
// ZDIndexFoundFalse tells why (the file's CRC-32C fails: Damaged; else
// Misleading).
void NoteRowRefused(const ZDIndex* index);

// The state of a row, as CheckRow left it.
enum : uint8_t { kRowUnchecked = 0, kRowHolds = 1, kRowRefused = 2 };
uint8_t RowStateOf(const ZDIndex* index, uint32_t row);

// Whether the lookup may answer from row `row` of the index: always for an
// index built here, else once the row's claims are checked and hold.
ZD_HOT bool RowUsable(const ZDDatabase* db, const ZDIndex* index, uint32_t row) {
  if (index->lazy == nullptr) return true;
  const uint8_t known = RowStateOf(index, row);
  if (known == kRowHolds) return true;
  if (known == kRowRefused) return false;
  return CheckRow(db, index, row);
}

// Checks every row now (what a lookup in each would check first) and marks
// the index checked: Ok, Misleading (some row's claims, or its entries, are
// not the database's), or NoMemory.
ZDIndexStatus CheckClaims(const ZDDatabase* db, ZDIndex* index);

// Whether the chain records of entry `entry`, `records` on, are those its
// polygon (`count` vertices, the first one's step at `position`) gives:
// found out on the entry's first use and kept in the index's lazy state.
bool ChainsUsable(const ZDDatabase* db, const ZDIndex* index, uint32_t entry, uint32_t position,
                  uint32_t count, const Chain* records);

}  // namespace zd
