// The checks of what an index says of its database's cells, beyond the
// checks that bind it to the database (zonedb_index.cpp): with them, a file
// that was made to lie and sealed with a new CRC is refused before any
// answer comes from it, whoever wrote it.
//
// The lookup through a cell tests the entries the cell lists, in their
// order, through the boxes of their references. It answers as the plain
// scan does when the cell lists exactly the entries whose boxes overlap it,
// in ascending order, each reference as the builder makes it, and the
// rectangles and chain records it relies on are its polygons'. Listing
// exactly is checked by counting: every reference is checked to name a
// distinct entry that overlaps its cell, so a cell lists no more than the
// entries over it; and the references of all cells add up to the sum, over
// the entries, of the cells each overlaps, so no cell lists fewer. That
// costs one pass over the cells and reads no polygon but the rectangles';
// the chain records, which only a walk of their polygon can prove, are
// checked on the polygon's first use by a lookup.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>

#include "timezone/zonedb_index_build.h"
#include "timezone/zonedb_index_entries.h"
#include "timezone/zonedb_index_layout.h"
#include "timezone/zonedb_index_view.h"

using namespace zd;  // the layout's names

namespace {

bool HoldsPoints(const ZDIndexEntry& e) { return e.minLat <= e.maxLat && e.minLon <= e.maxLon; }

bool Overlaps(const ZDIndex* index, const ZDIndexEntry& e, uint32_t row, uint32_t column) {
  return HoldsPoints(e) && CellOf(index, e.minLat) <= row && row <= CellOf(index, e.maxLat) &&
         CellOf(index, e.minLon) <= column && column <= CellOf(index, e.maxLon);
}

// Whether every entry the index calls a rectangle is one in the database:
// its polygon the four corners of its box (or of the box cut short on the
// east by the inset the shape gives), in the direction the shape gives. An
// outline the database holds as a rectangle is still an outline: its polygon
// test gives the same answers.
constexpr uint32_t kRectanglesAhead = 16;
bool RectanglesHold(const ZDDatabase* db, const ZDIndex* index) {
  uint32_t rectangles = 0;
  const uint64_t dataBytes = static_cast<uint64_t>(db->length) - db->dataOffset;
  for (uint32_t i = 0; i < index->entryCount; ++i) {
    // The polygons lie far apart: the ones ahead are asked for meanwhile.
    if (i + kRectanglesAhead < index->entryCount) {
      const ZDIndexEntry& ahead = index->entries[i + kRectanglesAhead];
      if (ahead.shape != kShapeOutline && ahead.polyRun < dataBytes) {
        __builtin_prefetch(db->mapping + db->dataOffset + ahead.polyRun);
      }
    }
    const ZDIndexEntry& e = index->entries[i];
    if (e.shape == kShapeOutline) continue;
    if (ShapeOf(db, e) != e.shape) return false;
    ++rectangles;
  }
  return rectangles == index->rectangleCount;
}

bool SlotUnused(const ZDRefBlock& block, uint32_t k) {
  return block.minLat[k] == kRelativeMax && block.minLon[k] == kRelativeMax &&
         block.maxLat[k] == kRelativeMin && block.maxLon[k] == kRelativeMin && block.zone[k] == 0 &&
         block.target[k] == 0;
}

// One cell's references, slot after slot.
struct CellCheck {
  const ZDIndex* index;
  GridGeometry grid;
  uint32_t row, column;
  uint64_t previous;  // entry number of the last reference, or none
  bool ended;         // an unused slot was met: only unused slots may follow
  uint64_t listed;    // references met so far, over every cell
};

// Whether slot k is unused, or the builder's reference from the cell to a
// distinct entry, after the cell's previous one, that overlaps the cell.
bool SlotHolds(CellCheck* check, const ZDRefBlock& block, uint32_t k) {
  if (SlotUnused(block, k)) {
    check->ended = true;
    return true;
  }
  const ZDIndex* index = check->index;
  const uint32_t entry = block.target[k] >> kRefEntryShift;
  if (check->ended || entry >= index->entryCount ||
      (check->previous != UINT64_MAX && entry <= check->previous)) {
    return false;
  }
  check->previous = entry;
  const ZDIndexEntry& e = index->entries[entry];
  if (!Overlaps(index, e, check->row, check->column)) return false;
  // The zone number matters only to a rectangle answered from its
  // reference, and the zone table is the database's, in ascending order:
  // the slot's number is the builder's when it names the entry's record.
  uint32_t zone = UINT32_MAX;
  if ((block.target[k] & kRefKindMask) != kRefEntry && block.zone[k] < index->zoneCount &&
      index->zones[block.zone[k]].zoneRun == e.zoneRun) {
    zone = block.zone[k];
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

// Asks for the entries that the checks of a block ahead will read.
void PrefetchEntries(const ZDIndex* index, const ZDRefBlock& block) {
  for (uint32_t k = 0; k < kBlockRefs; ++k) {
    const uint32_t entry = block.target[k] >> kRefEntryShift;
    if (entry < index->entryCount) __builtin_prefetch(index->entries + entry);
  }
}

// The references that a grid of exactly the entries' overlaps holds: per
// entry that holds a point, the cells its box overlaps (whole cells count
// one each).
uint64_t OverlapsOfEntries(const ZDIndex* index) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < index->entryCount; ++i) {
    const ZDIndexEntry& e = index->entries[i];
    if (!HoldsPoints(e)) continue;
    const uint64_t rows = CellOf(index, e.maxLat) - CellOf(index, e.minLat) + 1;
    const uint64_t columns = CellOf(index, e.maxLon) - CellOf(index, e.minLon) + 1;
    total += rows * columns;
  }
  return total;
}

// The cells' references jump about the entries: those of the blocks a few
// ahead are asked for while one is checked.
constexpr uint32_t kPrefetchAhead = 8;

// Whether every cell lists exactly the entries whose boxes overlap it (see
// the top of this file). Every number followed is checked against its
// section here again, whatever the checks at attach found.
bool CellListsHold(const ZDIndex* index) {
  CellCheck check{index,
                  GridGeometry{index->origin, index->span, index->shift, index->quantumShift,
                               index->cellsPerAxis},
                  0,
                  0,
                  UINT64_MAX,
                  false,
                  0};
  const uint64_t cells = uint64_t{index->cellsPerAxis} * index->cellsPerAxis;
  const uint64_t words = OccupiedWords(index->cellsPerAxis);
  uint32_t rank = 0, moreRank = 0, wholeRank = 0;
  for (uint64_t w = 0; w < words; ++w) {
    const uint64_t occupied = index->occupied[w], whole = index->wholeCells[w];
    if ((occupied & whole) != 0 || (index->moreCells[w] & ~occupied) != 0) return false;
    for (uint64_t bits = whole; bits != 0; bits &= bits - 1) {
      const uint64_t cell = w * 64 + static_cast<uint64_t>(__builtin_ctzll(bits));
      if (cell >= cells || wholeRank >= index->wholeCellCount) return false;
      const uint32_t entry = index->wholeEntry[wholeRank++];
      if (entry >= index->entryCount ||
          !Overlaps(index, index->entries[entry], static_cast<uint32_t>(cell / index->cellsPerAxis),
                    static_cast<uint32_t>(cell % index->cellsPerAxis))) {
        return false;
      }
      ++check.listed;
    }
    for (uint64_t bits = occupied; bits != 0; bits &= bits - 1) {
      const uint64_t cell = w * 64 + static_cast<uint64_t>(__builtin_ctzll(bits));
      if (cell >= cells || rank >= index->occupiedCells) return false;
      check.row = static_cast<uint32_t>(cell / index->cellsPerAxis);
      check.column = static_cast<uint32_t>(cell % index->cellsPerAxis);
      check.previous = UINT64_MAX;
      check.ended = false;
      if (rank + kPrefetchAhead < index->occupiedCells) {
        PrefetchEntries(index, index->firstBlocks[rank + kPrefetchAhead]);
      }
      if (!BlockHolds(&check, index->firstBlocks[rank++])) return false;
      if ((index->moreCells[w] & (uint64_t{1} << (cell % 64))) == 0) continue;
      if (moreRank >= index->moreCellCount) return false;
      const uint32_t start = index->moreStart[moreRank], stop = index->moreStart[moreRank + 1];
      ++moreRank;
      if (start > stop || stop > index->moreBlockCount) return false;
      for (uint32_t b = start; b < stop; ++b) {
        if (b + kPrefetchAhead < stop)
          PrefetchEntries(index, index->moreBlocks[b + kPrefetchAhead]);
        if (!BlockHolds(&check, index->moreBlocks[b])) return false;
      }
    }
  }
  return rank == index->occupiedCells && wholeRank == index->wholeCellCount &&
         moreRank == index->moreCellCount && check.listed == OverlapsOfEntries(index) &&
         check.listed == index->referenceCount;
}

}  // namespace

ZDIndexStatus zd::CheckClaims(const ZDDatabase* db, ZDIndex* index) {
  if (index->claimsChecked.load(std::memory_order_acquire)) return ZDIndexStatus::Ok;
  if (!RectanglesHold(db, index) || !CellListsHold(index)) return ZDIndexStatus::Misleading;
  if (index->chainCount > 0 && index->chainChecks.load(std::memory_order_acquire) == nullptr) {
    const size_t words = (size_t{index->entryCount} + 31) / 32;
    std::atomic<uint64_t>* checks = new (std::nothrow) std::atomic<uint64_t>[words]();
    if (checks == nullptr) return ZDIndexStatus::NoMemory;
    std::atomic<uint64_t>* none = nullptr;
    // Another thread that checked the same index at the same time may have
    // given it its own.
    if (!index->chainChecks.compare_exchange_strong(none, checks, std::memory_order_acq_rel)) {
      delete[] checks;
    }
  }
  index->claimsChecked.store(true, std::memory_order_release);
  return ZDIndexStatus::Ok;
}

bool zd::ChainsUsable(const ZDDatabase* db, std::atomic<uint64_t>* checks, uint32_t entry,
                      uint32_t position, uint32_t count, const Chain* records) {
  constexpr uint64_t kChecked = 1, kTheirs = 2;
  std::atomic<uint64_t>& word = checks[entry / 32];
  const uint32_t shift = (entry % 32) * 2;
  const uint64_t known = word.load(std::memory_order_relaxed) >> shift;
  if ((known & kChecked) != 0) return (known & kTheirs) != 0;
  // Threads that meet the entry first at the same time each check it, and
  // find the same.
  const bool theirs = ChainRecordsMatch(db, position, count, records);
  word.fetch_or((theirs ? kChecked | kTheirs : kChecked) << shift, std::memory_order_relaxed);
  return theirs;
}
