// The checks of what an index says of its database, made where a lookup
// first relies on it rather than at open (zonedb_index.cpp checks only the
// header there): with them, a file that was damaged, or made to lie and
// sealed with a new CRC, gives no answer that is not the plain scan's,
// whoever wrote it.
//
// The lookup through a cell tests the entries the cell lists, in their
// order, through the boxes of their references. It answers as the plain
// scan does when the entries it reads are the database's, the cell lists
// exactly the entries whose boxes overlap it, in ascending order, each
// reference as the builder makes it, and the rectangles, zones and chain
// records it relies on are its polygons'. Those claims are checked a row of
// cells at a time, on the first lookup in the row, before it answers:
//  - the entries: one pass through the database's index region, in file
//    order, compares each entry with the index's (its packed word, and its
//    box where the index keeps boxes), as far as the row needs (every entry
//    whose box may reach into it: those up to the first whose minimum
//    latitude lies north of the row; the entries are sorted by it) and no
//    further, and notes where each lies, so that the checks of the cells
//    read its box again from the database. The pass is made once for all
//    rows and goes on where the last one stopped;
//  - the cells: every reference of the row names a distinct entry the pass
//    has checked, after the cell's previous one, whose box overlaps the
//    cell, and is the builder's reference to it (a reference that sends the
//    lookup to the entry's polygon is sound whatever the polygon's shape,
//    and is taken as the builder's to an outline); a whole cell names the
//    builder's record of one such entry, whose box covers the cell. So a
//    cell lists no more than the entries over it. And the row's
//    references add up to what the pass counted for the row: the sum, over
//    the entries whose boxes reach into the row, of the columns each box
//    spans (found as the pass goes, in a difference array over the rows).
//    So no cell of the row lists fewer;
//  - the rectangles, zones and the extent of chain records its references
//    rely on, once per entry or zone: a rectangle's polygon read, a zone's
//    first value located, a polygon's vertex count read;
//  - chain records, which only a walk of their polygon can prove, on the
//    polygon's first use by a lookup (ChainsUsable).
// A row whose claims fail is refused (its lookups scan); the others stand,
// since what proved them is not changed by what was found elsewhere. Rows
// are checked by whichever lookup meets them first: two threads that meet
// one together each check it, and find the same.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "timezone/zonedb_index_build.h"
#include "timezone/zonedb_index_entries.h"
#include "timezone/zonedb_index_layout.h"
#include "timezone/zonedb_index_memory.h"
#include "timezone/zonedb_index_view.h"
#include "timezone/zonedb_reader.h"

using namespace zd;  // the layout's names

namespace zd {

// What the checks on first use keep: the pass through the database's
// entries, and what was found of rows, entries and zones. The arrays are
// one piece of memory of its own, zero until used.
struct LazyChecks {
  // The pass, extended under the mutex; `passRows` and `passFailed` are
  // read without it.
  pthread_mutex_t mutex;
  EntryReader reader;
  uint32_t passed;      // index entries found to be the database's (atomic)
  uint32_t passRows;    // rows whose counts are final (atomic)
  uint8_t passFailed;   // the index's entries are not the database's (atomic)
  int64_t* rowCounts;   // cellsPerAxis + 1: the difference array of the rows' counts
  uint8_t* rows;        // per row: kRowUnchecked, kRowHolds or kRowRefused (atomic)
  uint32_t* positions;  // per entry the pass checked: where it lies in the index region
  uint8_t* shapes;      // per entry: 0, or kShapeKnown and its shape (kShapeOther if large)
  uint64_t* zones;      // two bits per zone: its text checked, and found where it lies
  uint64_t* chains;     // two bits per entry: its chain records checked, and found its own
  uint64_t* ranges;     // two bits per entry: its chain records found to lie in their section
  void* memory;
  size_t memoryBytes;
};

}  // namespace zd

namespace {

constexpr uint64_t kChecked = 1, kHolds = 2;
constexpr uint8_t kShapeKnown = 0x80, kShapeOther = 0x7F;

// A two-bit verdict kept per item in `bits`, found by `check` the first time.
template <typename Check>
bool Remembered(uint64_t* bits, uint32_t item, Check check) {
  uint64_t* word = &bits[item / 32];
  const uint32_t shift = (item % 32) * 2;
  const uint64_t known = __atomic_load_n(word, __ATOMIC_RELAXED) >> shift;
  if ((known & kChecked) != 0) return (known & kHolds) != 0;
  const bool holds = check();
  __atomic_fetch_or(word, (holds ? kChecked | kHolds : kChecked) << shift, __ATOMIC_RELAXED);
  return holds;
}

bool HoldsPoints(const ZDIndexEntry& e) { return e.minLat <= e.maxLat && e.minLon <= e.maxLon; }

bool Overlaps(const ZDIndex* index, const ZDIndexEntry& e, uint32_t row, uint32_t column) {
  return HoldsPoints(e) && CellOf(index, e.minLat) <= row && row <= CellOf(index, e.maxLat) &&
         CellOf(index, e.minLon) <= column && column <= CellOf(index, e.maxLon);
}

// Takes the pass through the database's entries on until the counts of row
// `row` are final, or the entries end, or they are found not to be the
// index's. Returns whether the row's counts are final.
bool PassBeyond(const ZDIndex* index, uint32_t row) {
  LazyChecks* lazy = index->lazy;
  if (__atomic_load_n(&lazy->passRows, __ATOMIC_ACQUIRE) > row) return true;
  if (__atomic_load_n(&lazy->passFailed, __ATOMIC_ACQUIRE) != 0) return false;
  pthread_mutex_lock(&lazy->mutex);
  uint32_t rows = lazy->passRows;
  bool failed = lazy->passFailed != 0;
  while (rows <= row && !failed) {
    ZDIndexEntry e;
    const uint32_t position = lazy->reader.position;
    const EntryRead read = ReadEntryBox(&lazy->reader, &e);
    if (read == EntryRead::Skipped) continue;
    if (read == EntryRead::End) {
      // Every entry of the index is one of the database's.
      failed = lazy->passed != index->entryCount;
      rows = index->cellsPerAxis;
      break;
    }
    // A database whose entries do not all parse in order gets no index from
    // the builder: this one is not the builder's.
    if (read == EntryRead::Bad || lazy->passed >= index->entryCount) {
      failed = true;
      break;
    }
    // The entry's polygon, zone record and chains, and its box where the
    // index has one.
    const ZDPackedEntry f = index->entries[lazy->passed];
    const uint32_t chains = PackedChains(index->fields, f);
    const PackedFields& w = index->fields;
    // The word is the builder's: no bit set above its fields.
    if ((f & ~FieldMask(w.polyBits + w.zoneBits + w.chainBits)) != 0 ||
        PackedPolyRun(index->fields, f) != e.polyRun ||
        PackedZoneRun(index->fields, f) != e.zoneRun ||
        (chains != kNoChains && chains >= index->chainCount)) {
      failed = true;
      break;
    }
    if (index->boxes != nullptr) {
      const ZDEntryBox& box = index->boxes[lazy->passed];
      if (box.minLat != e.minLat || box.minLon != e.minLon || box.maxLat != e.maxLat ||
          box.maxLon != e.maxLon) {
        failed = true;
        break;
      }
    }
    lazy->positions[lazy->passed] = position;
    __atomic_store_n(&lazy->passed, lazy->passed + 1, __ATOMIC_RELEASE);
    // No later entry lies south of this one: the rows south of its own
    // get nothing more. Its own count is final once one lies north of it.
    const uint32_t first = CellOf(index, e.minLat);
    if (first > rows) rows = first;
    if (HoldsPoints(e)) {
      const int64_t columns = CellOf(index, e.maxLon) - CellOf(index, e.minLon) + 1;
      lazy->rowCounts[first] += columns;
      lazy->rowCounts[CellOf(index, e.maxLat) + 1] -= columns;
    }
  }
  __atomic_store_n(&lazy->passRows, rows, __ATOMIC_RELEASE);
  if (failed) __atomic_store_n(&lazy->passFailed, uint8_t{1}, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&lazy->mutex);
  return rows > row;
}

// The references the row's cells list when each lists exactly the entries
// over it. Final once the pass is beyond the row: the counts of the rows up
// to it are not written again.
int64_t RowCount(const ZDIndex* index, uint32_t row) {
  int64_t count = 0;
  for (uint32_t r = 0; r <= row; ++r) count += index->lazy->rowCounts[r];
  return count;
}

// Entry `entry`, which the pass checked, as the builder read it from the
// database: its box decoded again where the pass found it, the rest the
// index's own, which the pass found to be the database's. Its shape is left
// an outline.
bool DatabaseEntry(const ZDDatabase* db, const ZDIndex* index, uint32_t entry, ZDIndexEntry* e) {
  uint32_t position = index->lazy->positions[entry];
  if (!ReadSigned(db, &position, &e->minLat) || !ReadSigned(db, &position, &e->minLon) ||
      !ReadSigned(db, &position, &e->maxLat) || !ReadSigned(db, &position, &e->maxLon)) {
    return false;  // it parsed in the pass
  }
  const ZDPackedEntry f = index->entries[entry];
  e->zoneRun = PackedZoneRun(index->fields, f);
  e->polyRun = PackedPolyRun(index->fields, f);
  e->chains = PackedChains(index->fields, f);
  e->shape = kShapeOutline;
  return true;
}

// Whether the entry's chain records, if it has any, lie in their section:
// as many as its polygon's vertex count calls for, read once per entry.
bool ChainsInRange(const ZDDatabase* db, const ZDIndex* index, uint32_t entry,
                   const ZDIndexEntry& e) {
  if (e.chains == kNoChains) return true;
  return Remembered(index->lazy->ranges, entry, [&] {
    uint32_t at = db->dataOffset + e.polyRun;
    uint32_t count;
    if (!ReadUnsigned(db, &at, &count)) return false;
    const uint64_t records = (uint64_t{count} + kChainVertices - 1) / kChainVertices + 1;
    return e.chains < index->chainCount && records <= index->chainCount - e.chains;
  });
}

// The shape of the entry's polygon (see ShapeOf), read once per entry; a
// rectangle of an inset too large for a reference is kShapeOther.
uint32_t SmallShapeOf(const ZDDatabase* db, const ZDIndex* index, uint32_t entry,
                      const ZDIndexEntry& e) {
  uint8_t* known = &index->lazy->shapes[entry];
  const uint8_t was = __atomic_load_n(known, __ATOMIC_RELAXED);
  if (was != 0) return was & ~kShapeKnown;
  const uint32_t shape = ShapeOf(db, e);
  const uint8_t small = shape <= kShapeOther - 1 ? static_cast<uint8_t>(shape) : kShapeOther;
  __atomic_store_n(known, static_cast<uint8_t>(kShapeKnown | small), __ATOMIC_RELAXED);
  return small;
}

// Whether zone number `zone` of the table is the database's zone record at
// its offset, and its first value lies where the table says.
bool ZoneHolds(const ZDDatabase* db, const ZDIndex* index, uint32_t zone) {
  if (zone >= index->zoneCount) return false;
  return Remembered(index->lazy->zones, zone, [&] {
    const ZDZoneText& text = index->zones[zone];
    const ZDZoneText own = ZoneTextOf(db, text.zoneRun);
    return text.textStart == own.textStart && text.textLength == own.textLength &&
           text.textOk == own.textOk;
  });
}

bool SlotUnused(const ZDRefBlock& block, uint32_t k) {
  return block.minLat[k] == kRelativeMax && block.minLon[k] == kRelativeMax &&
         block.maxLat[k] == kRelativeMin && block.maxLon[k] == kRelativeMin && block.zone[k] == 0 &&
         block.target[k] == 0;
}

// One cell's references, slot after slot.
struct CellCheck {
  const ZDDatabase* db;
  const ZDIndex* index;
  GridGeometry grid;
  uint32_t row, column;
  uint64_t previous;  // entry number of the last reference, or none
  bool ended;         // an unused slot was met: only unused slots may follow
  int64_t listed;     // references met so far in the row
  uint32_t passed;    // the entries the pass had checked when the row's counts were final
};

// Whether slot k is unused, or the builder's reference from the cell to a
// distinct entry the pass checked, after the cell's previous one, that
// overlaps the cell, with the rectangle and zone it relies on the
// database's.
bool SlotHolds(CellCheck* check, const ZDRefBlock& block, uint32_t k) {
  if (SlotUnused(block, k)) {
    check->ended = true;
    return true;
  }
  const ZDIndex* index = check->index;
  const uint32_t entry = block.target[k] >> kRefEntryShift;
  if (check->ended || entry >= check->passed ||
      (check->previous != UINT64_MAX && entry <= check->previous)) {
    return false;
  }
  check->previous = entry;
  ZDIndexEntry e;
  if (!DatabaseEntry(check->db, index, entry, &e) ||
      !Overlaps(index, e, check->row, check->column) ||
      !ChainsInRange(check->db, index, entry, e)) {
    return false;
  }
  // A rectangle answered from its reference: the entry's polygon must be
  // that rectangle, and the zone number name the entry's record, whose first
  // value lies where the table says. Any other reference is tested through
  // the entry's polygon, which gives the plain scan's answer whatever its
  // shape: it is the builder's taken as an outline.
  uint32_t zone = UINT32_MAX;
  if ((block.target[k] & kRefKindMask) != kRefEntry) {
    e.shape = SmallShapeOf(check->db, index, entry, e);
    zone = block.zone[k];
    if (!ZoneHolds(check->db, index, zone) || index->zones[zone].zoneRun != e.zoneRun) return false;
  }
  ZDRefBlock made;
  BuildersReference(check->grid, e, entry, zone, check->row, check->column, &made, 0);
  ++check->listed;
  return block.minLat[k] == made.minLat[0] && block.minLon[k] == made.minLon[0] &&
         block.maxLat[k] == made.maxLat[0] && block.maxLon[k] == made.maxLon[0] &&
         block.zone[k] == made.zone[0] && block.target[k] == made.target[0];
}

bool BlockHolds(CellCheck* check, const ZDRefBlock& block) {
  for (uint32_t k = 0; k < kBlockRefs; ++k) {
    if (!SlotHolds(check, block, k)) return false;
  }
  return true;
}

// Asks for where the entries lie that the checks of a block ahead will
// read, among the `passed` entries the pass had checked.
void PrefetchEntries(const ZDIndex* index, const ZDRefBlock& block, uint32_t passed) {
  for (uint32_t k = 0; k < kBlockRefs; ++k) {
    const uint32_t entry = block.target[k] >> kRefEntryShift;
    if (entry < passed) __builtin_prefetch(index->lazy->positions + entry);
  }
}

// Whether the cell's references, as the lookup finds them (through the same
// bit maps, ranks and block numbers), hold.
bool CellHolds(CellCheck* check, uint64_t cell) {
  const ZDIndex* index = check->index;
  const uint64_t bit = uint64_t{1} << (cell % 64);
  const bool occupied = (index->occupied[cell / 64] & bit) != 0;
  const bool whole = (index->wholeCells[cell / 64] & bit) != 0;
  if (occupied && whole) return false;
  if (whole) {
    // The record's entry must be one the pass checked, whose box covers the
    // cell (the lookup tests no box there), with the record's box and shape.
    const uint32_t rank = WholeRank(index, cell);
    if (rank >= index->wholeCellCount) return false;
    const uint32_t record = index->wholeEntry[rank];
    if (record >= index->wholeRecordCount) return false;
    const ZDWholeRecord& w = index->wholeRecords[record];
    ZDIndexEntry e;
    if (w.entry >= check->passed || !DatabaseEntry(check->db, index, w.entry, &e) ||
        w.minLat != e.minLat || w.minLon != e.minLon || w.maxLat != e.maxLat ||
        w.maxLon != e.maxLon || w.zoneRun != e.zoneRun || w.polyRun != e.polyRun ||
        w.chains != e.chains || w.reserved != 0 || !Overlaps(index, e, check->row, check->column) ||
        !ChainsInRange(check->db, index, w.entry, e)) {
      return false;
    }
    const int64_t south = CellCorner(index, check->row), west = CellCorner(index, check->column);
    const int64_t size = int64_t{1} << index->shift;
    if (e.minLat > south || e.maxLat < south + size - 1 || e.minLon > west ||
        e.maxLon < west + size - 1 || w.shape != ShapeOf(check->db, e)) {
      return false;
    }
    ++check->listed;
    return true;
  }
  if (!occupied) return true;
  const uint32_t rank = CellRank(index, cell);
  if (rank >= index->occupiedCells) return false;
  check->previous = UINT64_MAX;
  check->ended = false;
  if (!BlockHolds(check, index->firstBlocks[rank])) return false;
  if ((index->moreCells[cell / 64] & bit) == 0) return true;
  const uint32_t more = MoreRank(index, cell);
  if (more >= index->moreCellCount) return false;
  const uint32_t start = index->moreStart[more], stop = index->moreStart[more + 1];
  if (start > stop || stop > index->moreBlockCount) return false;
  constexpr uint32_t kAhead = 4;
  for (uint32_t b = start; b < stop && b < start + kAhead; ++b) {
    PrefetchEntries(index, index->moreBlocks[b], check->passed);
  }
  for (uint32_t b = start; b < stop; ++b) {
    if (b + kAhead < stop) PrefetchEntries(index, index->moreBlocks[b + kAhead], check->passed);
    if (!BlockHolds(check, index->moreBlocks[b])) return false;
  }
  return true;
}

// Whether every cell of the row lists exactly the entries whose boxes
// overlap it (see the top of this file).
bool RowHolds(const ZDDatabase* db, const ZDIndex* index, uint32_t row) {
  if (!PassBeyond(index, row)) return false;
  CellCheck check{db,
                  index,
                  GridGeometry{index->origin, index->span, index->shift, index->quantumShift,
                               index->cellsPerAxis},
                  row,
                  0,
                  UINT64_MAX,
                  false,
                  0,
                  __atomic_load_n(&index->lazy->passed, __ATOMIC_ACQUIRE)};
  const uint64_t first = uint64_t{row} * index->cellsPerAxis;
  // The first blocks of the row's cells lie one after another: the
  // entries of those a few ahead are asked for meanwhile.
  constexpr uint32_t kAhead = 4;
  for (uint32_t column = 0; column < index->cellsPerAxis; ++column) {
    const uint64_t ahead = first + column + kAhead;
    if (column + kAhead < index->cellsPerAxis &&
        (index->occupied[ahead / 64] & (uint64_t{1} << (ahead % 64))) != 0) {
      const uint32_t rank = CellRank(index, ahead);
      if (rank < index->occupiedCells)
        PrefetchEntries(index, index->firstBlocks[rank], check.passed);
    }
    check.column = column;
    if (!CellHolds(&check, first + column)) return false;
  }
  return check.listed == RowCount(index, row);
}

}  // namespace

ZDIndexStatus zd::PrepareLazyChecks(const ZDDatabase* db, ZDIndex* index) {
  LazyChecks* lazy = static_cast<LazyChecks*>(calloc(1, sizeof(LazyChecks)));
  if (lazy == nullptr) return ZDIndexStatus::NoMemory;
  const size_t rows = index->cellsPerAxis;
  const size_t entryWords = (size_t{index->entryCount} + 31) / 32;
  const size_t zoneWords = (size_t{index->zoneCount} + 31) / 32;
  const size_t countBytes = (rows + 1) * sizeof(int64_t);
  const size_t rowBytes = (rows + 7) / 8 * 8;
  const size_t positionBytes = (size_t{index->entryCount} * sizeof(uint32_t) + 7) / 8 * 8;
  const size_t shapeBytes = (size_t{index->entryCount} + 7) / 8 * 8;
  const size_t bytes = countBytes + rowBytes + positionBytes + shapeBytes +
                       (2 * entryWords + zoneWords) * sizeof(uint64_t);
  uint8_t* memory = static_cast<uint8_t*>(MapMemory(bytes));
  if (memory == nullptr || pthread_mutex_init(&lazy->mutex, nullptr) != 0) {
    UnmapMemory(memory, bytes);
    free(lazy);
    return ZDIndexStatus::NoMemory;
  }
  lazy->reader = StartEntries(db);
  lazy->rowCounts = reinterpret_cast<int64_t*>(memory);
  lazy->rows = memory + countBytes;
  lazy->positions = reinterpret_cast<uint32_t*>(memory + countBytes + rowBytes);
  lazy->shapes = memory + countBytes + rowBytes + positionBytes;
  lazy->chains = reinterpret_cast<uint64_t*>(lazy->shapes + shapeBytes);
  lazy->ranges = lazy->chains + entryWords;
  lazy->zones = lazy->ranges + entryWords;
  lazy->memory = memory;
  lazy->memoryBytes = bytes;
  index->lazy = lazy;
  return ZDIndexStatus::Ok;
}

void zd::FreeLazyChecks(ZDIndex* index) {
  LazyChecks* lazy = index->lazy;
  if (lazy == nullptr) return;
  pthread_mutex_destroy(&lazy->mutex);
  UnmapMemory(lazy->memory, lazy->memoryBytes);
  free(lazy);
  index->lazy = nullptr;
}

uint8_t zd::RowStateOf(const ZDIndex* index, uint32_t row) {
  return __atomic_load_n(&index->lazy->rows[row], __ATOMIC_ACQUIRE);
}

bool zd::CheckRow(const ZDDatabase* db, const ZDIndex* index, uint32_t row) {
  if (row >= index->cellsPerAxis) return false;
  const uint8_t known = RowStateOf(index, row);
  if (known != kRowUnchecked) return known == kRowHolds;
  const bool holds = RowHolds(db, index, row);
  __atomic_store_n(&index->lazy->rows[row], holds ? kRowHolds : kRowRefused, __ATOMIC_RELEASE);
  if (!holds) NoteRowRefused(index);
  return holds;
}

ZDIndexStatus zd::CheckClaims(const ZDDatabase* db, ZDIndex* index) {
  if (index->claimsChecked.load(std::memory_order_acquire)) return ZDIndexStatus::Ok;
  if (index->lazy == nullptr) return ZDIndexStatus::NoMemory;
  for (uint32_t row = 0; row < index->cellsPerAxis; ++row) {
    if (!CheckRow(db, index, row)) return ZDIndexStatus::Misleading;
  }
  // The last row's counts are final only once the pass reached the end of
  // the database's entries with every entry of the index found there.
  index->claimsChecked.store(true, std::memory_order_release);
  return ZDIndexStatus::Ok;
}

bool zd::ChainsUsable(const ZDDatabase* db, const ZDIndex* index, uint32_t entry, uint32_t position,
                      uint32_t count, const Chain* records) {
  if (index->lazy == nullptr) return true;
  // Threads that meet the entry first at the same time each check it, and
  // find the same.
  return Remembered(index->lazy->chains, entry,
                    [&] { return ChainRecordsMatch(db, position, count, records); });
}
