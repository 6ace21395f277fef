// The builder of the zone database's index: reads every index entry of a
// database, lays the grid of cells over their boxes, and writes it all into
// one buffer in the layout of zonedb_index_layout.h.

#include "timezone/zonedb_index_build.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "timezone/crc32c.h"
#include "timezone/zonedb_format.h"
#include "timezone/zonedb_index_layout.h"
#include "timezone/zonedb_reader.h"

using namespace zd;  // the layout's names

namespace {

struct GridBuild {
  ZDIndexEntry* entries;  // the entries a lookup can test, in file order
  uint32_t entryCount;
  // Bit maps of cells, each with its running counts: per word, the bits set
  // in the words before.
  uint64_t* occupied;  // the cells that have blocks: boxes overlap them, and they are not whole
  uint32_t* occupiedBefore;
  uint64_t* moreCells;  // the cells that have further blocks
  uint32_t* moreCellsBefore;
  uint64_t* wholeCells;  // the whole cells (see WholeRank), which have no block
  uint32_t* wholeCellsBefore;
  ZDRefBlock* firstBlocks;  // one per occupied cell, in cell order
  ZDRefBlock* moreBlocks;   // the references after a cell's first eight, in entry order
  uint32_t* moreStart;      // per cell with further blocks, and one past them: its first one
  uint32_t* wholeEntry;     // per whole cell: the entry whose box covers it
  uint32_t occupiedCells;
  uint32_t moreCellCount;
  uint32_t wholeCellCount;
  uint32_t moreBlockCount;
  uint32_t referenceCount;
  ZDZoneText* zones;
  uint32_t zoneCount;
  Chain* chains;  // the chain records of every long polygon
  uint32_t chainCount;
  uint32_t rectangleCount;
  int64_t origin;         // units run from -origin to +origin on both axes
  int64_t span;           // 2 * origin
  uint32_t shift;         // units per cell = 1 << shift
  uint32_t quantumShift;  // units per relative step = 1 << quantumShift
  uint32_t cellsPerAxis;
};

// Allocates a grid array. Lookups jump around the large ones at random, so
// they are asked for in huge pages where the kernel offers them (fewer TLB
// misses); the memory is released with free() either way.
void* AllocateIndexArray(size_t bytes) {
  constexpr size_t kHugePage = 2 << 20;
  if (bytes < kHugePage) return malloc(std::max<size_t>(bytes, 1));
  void* memory = nullptr;
  const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  if (posix_memalign(&memory, kHugePage, rounded) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
  madvise(memory, rounded, MADV_HUGEPAGE);
#endif
  return memory;
}

void FreeBuild(GridBuild* index) {
  if (index == nullptr) return;
  free(index->entries);
  free(index->occupied);
  free(index->occupiedBefore);
  free(index->firstBlocks);
  free(index->moreBlocks);
  free(index->moreCells);
  free(index->moreCellsBefore);
  free(index->moreStart);
  free(index->wholeCells);
  free(index->wholeCellsBefore);
  free(index->wholeEntry);
  free(index->chains);
  free(index->zones);
  free(index);
}

// Appends the chain records of the polygon of `count` vertices stored from
// `position`. False when the polygon does not decode (it is then left to the
// lookup to meet the damage exactly where the plain scan does).
bool AddChains(const ZDDatabase* db, uint32_t position, uint32_t count, Chain** chains,
               uint32_t* used, uint32_t* capacity) {
  const uint32_t chainTotal = (count + kChainVertices - 1) / kChainVertices;
  const uint64_t needed = static_cast<uint64_t>(*used) + chainTotal + 1;
  if (needed >= UINT32_MAX) return false;
  if (needed > *capacity) {
    uint64_t grown = std::max<uint64_t>(needed, uint64_t{*capacity} * 2);
    if (grown >= UINT32_MAX) grown = needed;
    void* more = realloc(*chains, grown * sizeof(Chain));
    if (more == nullptr) return false;
    *chains = static_cast<Chain*>(more);
    *capacity = static_cast<uint32_t>(grown);
  }
  Chain* record = *chains + *used;
  int32_t lat = 0, lon = 0;
  for (uint32_t i = 0; i < count; ++i) {
    Chain& chain = record[i / kChainVertices];
    const uint32_t start = position;
    int32_t stepLat, stepLon;
    if (!ReadSigned(db, &position, &stepLat) || !ReadSigned(db, &position, &stepLon)) return false;
    const int32_t previousLat = lat, previousLon = lon;
    lat = static_cast<int32_t>(static_cast<uint32_t>(lat) + static_cast<uint32_t>(stepLat));
    lon = static_cast<int32_t>(static_cast<uint32_t>(lon) + static_cast<uint32_t>(stepLon));
    // Chain 0 has no base: its record holds the first vertex instead.
    if (i == 0) {
      chain = Chain{start, lat, lon, lat, lon, lat, lon};
    } else if (i % kChainVertices == 0) {
      chain = Chain{start,       previousLat, previousLon, previousLat,
                    previousLon, previousLat, previousLon};
    }
    chain.minLat = std::min(chain.minLat, lat);
    chain.maxLat = std::max(chain.maxLat, lat);
    chain.minLon = std::min(chain.minLon, lon);
    chain.maxLon = std::max(chain.maxLon, lon);
  }
  record[chainTotal] = Chain{position, lat, lon, lat, lon, lat, lon};
  *used += chainTotal + 1;
  return true;
}

void SetCellBit(uint64_t* bits, uint64_t cell) { bits[cell / 64] |= uint64_t{1} << (cell % 64); }

// Fills the running counts of a bit map of cells (per word, the bits set in
// the words before) and returns the bits set in all.
uint32_t FillRunningCounts(const uint64_t* bits, uint32_t* before, size_t words) {
  uint32_t running = 0;
  for (size_t w = 0; w < words; ++w) {
    before[w] = running;
    running += CountBits(bits[w]);
  }
  return running;
}
int16_t ClampRelative(int64_t relative, bool* exact) {
  if (relative < kRelativeMin || relative > kRelativeMax) {
    *exact = false;
    return static_cast<int16_t>(relative < kRelativeMin ? kRelativeMin : kRelativeMax);
  }
  return static_cast<int16_t>(relative);
}

// Writes slot k of the block: the reference to entry `entryNumber` from
// the cell in `row` and `column`.
template <typename Grid>
void PutCellRef(const Grid* index, const ZDIndexEntry& e, uint32_t entryNumber, uint32_t zone,
                uint32_t row, uint32_t column, ZDRefBlock* block, uint32_t k) {
  const int64_t south = CellCorner(index, row), west = CellCorner(index, column);
  bool exact = index->quantumShift == 0;
  block->minLat[k] = ClampRelative(RelativeFloor(index, e.minLat, south), &exact);
  block->minLon[k] = ClampRelative(RelativeFloor(index, e.minLon, west), &exact);
  block->maxLat[k] = ClampRelative(RelativeFloor(index, e.maxLat, south), &exact);
  block->maxLon[k] = ClampRelative(RelativeFloor(index, e.maxLon, west), &exact);
  const uint32_t inset = e.shape >> kShapeInsetShift;
  const uint32_t kind = exact && e.shape != kShapeOutline && inset <= kRefInsetMask
                            ? e.shape & kShapeDirectionMask
                            : kRefEntry;
  block->zone[k] = kind == kRefEntry ? e.polyRun : zone;
  const bool walkNow = exact && e.shape == kShapeOutline && e.chains == kNoChains;
  const uint32_t flags = kind != kRefEntry ? inset << kRefInsetShift : (walkNow ? kRefWalkNow : 0);
  block->target[k] = kind | flags | (entryNumber << kRefEntryShift);
}

// Whether the four vertices stored at `position` are the corners of the box
// (or of the box cut short on the east), in which direction they run, and
// how far short.
uint32_t RectangleShape(const ZDDatabase* db, uint32_t position, int32_t minLat, int32_t minLon,
                        int32_t maxLat, int32_t maxLon) {
  constexpr int32_t kLimit = 1 << 23;
  auto within = [](int32_t v) { return v > -kLimit && v < kLimit; };
  if (!within(minLat) || !within(minLon) || !within(maxLat) || !within(maxLon) ||
      minLat >= maxLat || minLon >= maxLon) {
    return kShapeOutline;
  }
  int32_t lat[4], lon[4];
  int32_t curLat = 0, curLon = 0;
  for (int i = 0; i < 4; ++i) {
    int32_t stepLat, stepLon;
    if (!ReadSigned(db, &position, &stepLat) || !ReadSigned(db, &position, &stepLon)) {
      return kShapeOutline;
    }
    curLat = static_cast<int32_t>(static_cast<uint32_t>(curLat) + static_cast<uint32_t>(stepLat));
    curLon = static_cast<int32_t>(static_cast<uint32_t>(curLon) + static_cast<uint32_t>(stepLon));
    lat[i] = curLat;
    lon[i] = curLon;
  }
  const int32_t east = std::max(std::max(lon[0], lon[1]), std::max(lon[2], lon[3]));
  if (east <= minLon || east > maxLon) return kShapeOutline;
  for (int i = 0; i < 4; ++i) {
    if ((lat[i] != minLat && lat[i] != maxLat) || (lon[i] != minLon && lon[i] != east)) {
      return kShapeOutline;
    }
  }
  // Consecutive corners share exactly one coordinate: the ring goes round.
  int64_t area2 = 0;
  for (int i = 0; i < 4; ++i) {
    const int j = (i + 1) % 4;
    if ((lat[i] == lat[j]) == (lon[i] == lon[j])) return kShapeOutline;
    area2 += static_cast<int64_t>(lon[i]) * lat[j] - static_cast<int64_t>(lon[j]) * lat[i];
  }
  // A ring that walks back and forth over the corners (A B A B, A B C B)
  // passes the checks above but encloses nothing: its quadrant count is 0.
  if (area2 == 0) return kShapeOutline;
  const uint32_t direction = area2 < 0 ? kShapeClockwiseRectangle : kShapeCounterClockwiseRectangle;
  return direction | (static_cast<uint32_t>(maxLon - east) << kShapeInsetShift);
}

// Reads every entry; false when one does not parse, is out of order, or names
// an unreadable or oversized polygon.
bool CollectEntries(const ZDDatabase* db, GridBuild* index) {
  uint32_t chainsUsed = 0, chainCapacity = 0;
  size_t capacity = 1024;
  size_t used = 0;
  ZDIndexEntry* entries = static_cast<ZDIndexEntry*>(malloc(capacity * sizeof(ZDIndexEntry)));
  if (entries == nullptr) return false;
  uint32_t position = db->bboxOffset;
  uint32_t zoneRun = 0, polyRun = 0;
  int32_t previousMinLat = INT32_MIN;
  while (position < db->metadataOffset) {
    int32_t minLat, minLon, maxLat, maxLon, zoneStep;
    uint32_t polyStep;
    if (!ReadSigned(db, &position, &minLat) || !ReadSigned(db, &position, &minLon) ||
        !ReadSigned(db, &position, &maxLat) || !ReadSigned(db, &position, &maxLon) ||
        !ReadSigned(db, &position, &zoneStep) || !ReadUnsigned(db, &position, &polyStep) ||
        minLat < previousMinLat) {
      free(entries);
      return false;
    }
    previousMinLat = minLat;
    zoneRun += static_cast<uint32_t>(zoneStep);
    polyRun += polyStep;
    // Entries whose records lie outside their regions are always skipped.
    if (static_cast<uint64_t>(db->metadataOffset) + zoneRun >= db->dataOffset) continue;
    if (static_cast<uint64_t>(db->dataOffset) + polyRun >= static_cast<uint64_t>(db->length)) {
      continue;
    }
    uint32_t polygon = db->dataOffset + polyRun;
    uint32_t vertexCount;
    if (!ReadUnsigned(db, &polygon, &vertexCount) || vertexCount > kZDMaxPolygonVertices ||
        used == UINT32_MAX) {
      free(entries);
      return false;
    }
    if (used == capacity) {
      capacity *= 2;
      void* grown = realloc(entries, capacity * sizeof(ZDIndexEntry));
      if (grown == nullptr) {
        free(entries);
        return false;
      }
      entries = static_cast<ZDIndexEntry*>(grown);
    }
    const uint32_t shape = vertexCount == 4
                               ? RectangleShape(db, polygon, minLat, minLon, maxLat, maxLon)
                               : kShapeOutline;
    uint32_t chains = kNoChains;
    if (vertexCount > kChainVertices) {
      const uint32_t first = chainsUsed;
      if (AddChains(db, polygon, vertexCount, &index->chains, &chainsUsed, &chainCapacity)) {
        chains = first;
      }
    }
    entries[used++] = ZDIndexEntry{minLat, minLon, maxLat, maxLon, zoneRun, polyRun, chains, shape};
    index->rectangleCount += shape != kShapeOutline;
  }
  index->entries = entries;
  index->entryCount = static_cast<uint32_t>(used);
  index->chainCount = chainsUsed;
  return true;
}

// The zone records the entries name, and where their first values lie.
// False when memory runs out.
bool CollectZones(const ZDDatabase* db, GridBuild* index) {
  uint32_t* runs =
      static_cast<uint32_t*>(malloc(std::max<size_t>(index->entryCount, 1) * sizeof(uint32_t)));
  if (runs == nullptr) return false;
  for (uint32_t i = 0; i < index->entryCount; ++i) runs[i] = index->entries[i].zoneRun;
  std::sort(runs, runs + index->entryCount);
  const uint32_t count = static_cast<uint32_t>(std::unique(runs, runs + index->entryCount) - runs);
  index->zones = static_cast<ZDZoneText*>(malloc(std::max<size_t>(count, 1) * sizeof(ZDZoneText)));
  if (index->zones == nullptr) {
    free(runs);
    return false;
  }
  for (uint32_t z = 0; z < count; ++z) {
    ZDZoneText& zone = index->zones[z];
    uint32_t position = db->metadataOffset + runs[z];
    bool isInline, textOk = false;
    uint64_t textStart = 0;
    uint32_t textLength = 0;
    const bool located = LocateString(db, &position, &isInline, &textStart, &textLength, &textOk);
    zone = ZDZoneText{runs[z], static_cast<uint32_t>(textStart), textLength,
                      located && textOk ? 1u : 0u};
  }
  index->zoneCount = count;
  free(runs);
  return true;
}

// The number of the zone record at `zoneRun`, which an entry names.
uint32_t ZoneNumber(const GridBuild* index, uint32_t zoneRun) {
  const ZDZoneText* begin = index->zones;
  const ZDZoneText* at =
      std::lower_bound(begin, begin + index->zoneCount, zoneRun,
                       [](const ZDZoneText& zone, uint32_t run) { return zone.zoneRun < run; });
  return static_cast<uint32_t>(at - index->zones);
}

// Null when the file is not well formed for a grid or memory runs out.
GridBuild* BuildGrid(const ZDDatabase* db) {
  GridBuild* index = static_cast<GridBuild*>(calloc(1, sizeof(GridBuild)));
  if (index == nullptr) return nullptr;
  if (!CollectEntries(db, index) || index->entryCount > kMaxGridEntries ||
      !CollectZones(db, index)) {
    FreeBuild(index);
    return nullptr;
  }
  const uint32_t unitBits = db->precision;  // the grid spans 2^precision units
  index->origin = int64_t{1} << (db->precision - 1);
  index->span = 2 * index->origin;
  index->shift = unitBits > kGridCellBits ? unitBits - kGridCellBits : 0;
  index->quantumShift = index->shift > kRelativeCellBits ? index->shift - kRelativeCellBits : 0;
  index->cellsPerAxis = static_cast<uint32_t>((index->span >> index->shift) + 1);
  const uint64_t cells = static_cast<uint64_t>(index->cellsPerAxis) * index->cellsPerAxis;

  // First pass: references per cell, and a bound on their total.
  uint32_t* counts = static_cast<uint32_t*>(calloc(cells + 1, sizeof(uint32_t)));
  if (counts == nullptr) {
    FreeBuild(index);
    return nullptr;
  }
  const uint64_t budget =
      std::min(kMaxReferences,
               std::max<uint64_t>(kMinReferenceBudget, kMaxReferencesPerEntry * index->entryCount));
  uint64_t total = 0;
  for (uint32_t i = 0; i < index->entryCount && total <= budget; ++i) {
    const ZDIndexEntry& e = index->entries[i];
    if (e.minLat > e.maxLat || e.minLon > e.maxLon) continue;  // holds no point
    const uint64_t rows = CellOf(index, e.maxLat) - CellOf(index, e.minLat) + 1;
    const uint64_t columns = CellOf(index, e.maxLon) - CellOf(index, e.minLon) + 1;
    total += rows * columns;
    if (total > budget) break;
    for (uint32_t r = CellOf(index, e.minLat); r <= CellOf(index, e.maxLat); ++r) {
      for (uint32_t c = CellOf(index, e.minLon); c <= CellOf(index, e.maxLon); ++c) {
        counts[static_cast<uint64_t>(r) * index->cellsPerAxis + c]++;
      }
    }
  }
  if (total > budget) {
    free(counts);
    FreeBuild(index);
    return nullptr;
  }

  // Second pass: the whole cells, which cells have blocks, where each cell's
  // further blocks start, then the references in entry order.
  const size_t words = (cells + 63) / 64;
  index->occupied = static_cast<uint64_t*>(calloc(words, sizeof(uint64_t)));
  index->occupiedBefore = static_cast<uint32_t*>(malloc(words * sizeof(uint32_t)));
  index->wholeCells = static_cast<uint64_t*>(calloc(words, sizeof(uint64_t)));
  index->wholeCellsBefore = static_cast<uint32_t*>(malloc(words * sizeof(uint32_t)));
  if (index->occupied == nullptr || index->occupiedBefore == nullptr ||
      index->wholeCells == nullptr || index->wholeCellsBefore == nullptr) {
    free(counts);
    FreeBuild(index);
    return nullptr;
  }
  // A cell of one reference whose box covers it is whole: counts[cell] then
  // holds kWholeMark and the entry number, which fits below it.
  constexpr uint32_t kWholeMark = 1u << 31;
  static_assert(kMaxGridEntries <= kWholeMark, "entry numbers fit beside the mark");
  const int64_t cellUnits = int64_t{1} << index->shift;
  for (uint32_t i = 0; i < index->entryCount; ++i) {
    const ZDIndexEntry& e = index->entries[i];
    if (e.minLat > e.maxLat || e.minLon > e.maxLon) continue;
    for (uint32_t r = CellOf(index, e.minLat); r <= CellOf(index, e.maxLat); ++r) {
      const int64_t south = CellCorner(index, r);
      if (e.minLat > south || e.maxLat < south + cellUnits - 1) continue;
      for (uint32_t c = CellOf(index, e.minLon); c <= CellOf(index, e.maxLon); ++c) {
        const int64_t west = CellCorner(index, c);
        const uint64_t cell = static_cast<uint64_t>(r) * index->cellsPerAxis + c;
        if (counts[cell] != 1 || e.minLon > west || e.maxLon < west + cellUnits - 1) continue;
        counts[cell] = kWholeMark | i;
      }
    }
  }
  for (uint64_t cell = 0; cell < cells; ++cell) {
    if (counts[cell] == 0) continue;
    SetCellBit((counts[cell] & kWholeMark) != 0 ? index->wholeCells : index->occupied, cell);
  }
  const uint32_t wholeCellCount =
      FillRunningCounts(index->wholeCells, index->wholeCellsBefore, words);
  index->wholeCellCount = wholeCellCount;
  index->wholeEntry =
      static_cast<uint32_t*>(malloc(std::max<size_t>(wholeCellCount, 1) * sizeof(uint32_t)));
  if (index->wholeEntry == nullptr) {
    free(counts);
    FreeBuild(index);
    return nullptr;
  }
  for (uint64_t cell = 0, whole = 0; cell < cells; ++cell) {
    if ((counts[cell] & kWholeMark) == 0) continue;
    index->wholeEntry[whole++] = counts[cell] & ~kWholeMark;
    counts[cell] = 0;  // no block
  }
  const uint32_t occupiedCells = FillRunningCounts(index->occupied, index->occupiedBefore, words);
  index->moreCells = static_cast<uint64_t*>(calloc(words, sizeof(uint64_t)));
  index->moreCellsBefore = static_cast<uint32_t*>(malloc(words * sizeof(uint32_t)));
  uint32_t moreCellCount = 0;
  for (uint64_t cell = 0; cell < cells; ++cell) moreCellCount += counts[cell] > kFirstBlockRefs;
  index->moreStart = static_cast<uint32_t*>(malloc((size_t{moreCellCount} + 1) * sizeof(uint32_t)));
  if (index->moreCells == nullptr || index->moreCellsBefore == nullptr ||
      index->moreStart == nullptr) {
    free(counts);
    FreeBuild(index);
    return nullptr;
  }
  uint32_t more = 0, rank = 0;
  for (uint64_t cell = 0; cell < cells; ++cell) {
    const uint32_t n = counts[cell];
    counts[cell] = more;  // now the cell's first further block
    if (n <= kFirstBlockRefs) continue;
    SetCellBit(index->moreCells, cell);
    index->moreStart[rank++] = more;
    more += (n - kFirstBlockRefs + kBlockRefs - 1) / kBlockRefs;
  }
  index->moreStart[moreCellCount] = more;
  index->moreCellCount = moreCellCount;
  FillRunningCounts(index->moreCells, index->moreCellsBefore, words);
  index->referenceCount = static_cast<uint32_t>(total);
  index->occupiedCells = occupiedCells;
  index->moreBlockCount = more;
  index->firstBlocks =
      static_cast<ZDRefBlock*>(AllocateIndexArray(size_t{occupiedCells} * sizeof(ZDRefBlock)));
  index->moreBlocks =
      static_cast<ZDRefBlock*>(AllocateIndexArray(size_t{more} * sizeof(ZDRefBlock)));
  uint32_t* fill = static_cast<uint32_t*>(calloc(cells, sizeof(uint32_t)));  // references so far
  if (index->firstBlocks == nullptr || index->moreBlocks == nullptr || fill == nullptr) {
    free(fill);
    free(counts);
    FreeBuild(index);
    return nullptr;
  }
  auto clear = [](ZDRefBlock* block) {
    for (uint32_t k = 0; k < kBlockRefs; ++k) {
      block->minLat[k] = block->minLon[k] = kRelativeMax;
      block->maxLat[k] = block->maxLon[k] = kRelativeMin;
      block->zone[k] = block->target[k] = 0;
    }
  };
  for (uint32_t b = 0; b < more; ++b) clear(&index->moreBlocks[b]);
  for (uint32_t b = 0; b < occupiedCells; ++b) clear(&index->firstBlocks[b]);
  for (uint32_t i = 0; i < index->entryCount; ++i) {
    const ZDIndexEntry& e = index->entries[i];
    if (e.minLat > e.maxLat || e.minLon > e.maxLon) continue;
    const uint32_t zone = ZoneNumber(index, e.zoneRun);
    for (uint32_t r = CellOf(index, e.minLat); r <= CellOf(index, e.maxLat); ++r) {
      for (uint32_t c = CellOf(index, e.minLon); c <= CellOf(index, e.maxLon); ++c) {
        const uint64_t cell = static_cast<uint64_t>(r) * index->cellsPerAxis + c;
        if ((index->occupied[cell / 64] & (uint64_t{1} << (cell % 64))) == 0) continue;  // whole
        const uint32_t slot = fill[cell]++;
        if (slot < kFirstBlockRefs) {
          PutCellRef(index, e, i, zone, r, c, &index->firstBlocks[CellRank(index, cell)], slot);
          continue;
        }
        const uint32_t further = (slot - kFirstBlockRefs) / kBlockRefs;
        ZDRefBlock* block = &index->moreBlocks[counts[cell] + further];
        PutCellRef(index, e, i, zone, r, c, block, (slot - kFirstBlockRefs) % kBlockRefs);
      }
    }
  }
  free(counts);
  free(fill);
  return index;
}

// Allocates the buffer of an index kept in memory; freed with free().
uint8_t* AllocateBuffer(size_t bytes) {
  void* memory = AllocateIndexArray(bytes);
  if (memory != nullptr) memset(memory, 0, bytes);
  return static_cast<uint8_t*>(memory);
}

// Lays the built grid out in one buffer (see above).
bool Serialize(const ZDDatabase* db, const GridBuild* grid, uint8_t** out, size_t* outSize) {
  IndexFileHeader h;
  memset(&h, 0, sizeof(h));
  memcpy(h.magic, kIndexMagic, sizeof(h.magic));
  h.formatVersion = kIndexFormatVersion;
  h.headerBytes = sizeof(IndexFileHeader);
  h.databaseLength = db->length;
  memcpy(h.databaseDigest, db->checksum, kZDDigestSize);
  h.precision = db->precision;
  h.shift = grid->shift;
  h.quantumShift = grid->quantumShift;
  h.cellsPerAxis = grid->cellsPerAxis;
  h.entryCount = grid->entryCount;
  h.occupiedCells = grid->occupiedCells;
  h.moreBlockCount = grid->moreBlockCount;
  h.referenceCount = grid->referenceCount;
  h.zoneCount = grid->zoneCount;
  h.chainCount = grid->chainCount;
  h.rectangleCount = grid->rectangleCount;
  h.moreCellCount = grid->moreCellCount;
  h.wholeCellCount = grid->wholeCellCount;
  h.sectionCount = kSectionCount;
  uint64_t bytes[kSectionCount];
  ExpectedSectionBytes(h, bytes);
  uint64_t at = AlignUp(sizeof(IndexFileHeader));
  for (uint32_t s = 0; s < kSectionCount; ++s) {
    h.sections[s] = SectionPlace{at, bytes[s]};
    at = AlignUp(at + bytes[s]);
  }
  h.fileBytes = at + kCrcSize;
  if (h.fileBytes > kMaxIndexFileSize || h.fileBytes > SIZE_MAX) return false;
  uint8_t* buffer = AllocateBuffer(static_cast<size_t>(h.fileBytes));
  if (buffer == nullptr) return false;
  memcpy(buffer, &h, sizeof(h));
  const void* sources[kSectionCount] = {grid->entries,     grid->occupied,   grid->occupiedBefore,
                                        grid->firstBlocks, grid->moreBlocks, grid->zones,
                                        grid->chains,      grid->moreCells,  grid->moreCellsBefore,
                                        grid->moreStart,   grid->wholeCells, grid->wholeCellsBefore,
                                        grid->wholeEntry};
  for (uint32_t s = 0; s < kSectionCount; ++s) {
    if (bytes[s] != 0) memcpy(buffer + h.sections[s].offset, sources[s], bytes[s]);
  }
  const uint32_t crc = ZDCrc32c(0, buffer, h.fileBytes - kCrcSize);
  memcpy(buffer + h.fileBytes - kCrcSize, &crc, kCrcSize);
  *out = buffer;
  *outSize = static_cast<size_t>(h.fileBytes);
  return true;
}

ZDIndexStatus MakeBytes(const ZDDatabase* db, uint8_t** out, size_t* outSize) {
  GridBuild* grid = BuildGrid(db);
  if (grid == nullptr) return ZDIndexStatus::NotIndexable;
  const bool made = Serialize(db, grid, out, outSize);
  FreeBuild(grid);
  return made ? ZDIndexStatus::Ok : ZDIndexStatus::NoMemory;
}

}  // namespace

ZDIndexStatus zd::MakeIndexBytes(const ZDDatabase* db, uint8_t** bytes, size_t* size) {
  return MakeBytes(db, bytes, size);
}

ZDIndexStatus ZDMakeIndexBytes(const ZDDatabase* db, uint8_t** bytes, size_t* size) {
  return MakeBytes(db, bytes, size);
}
