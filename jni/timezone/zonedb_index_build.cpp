// The builder of the zone database's index: reads every index entry of a
// database, lays the grid of cells over their boxes, and writes it all into
// one buffer in the layout of zonedb_index_layout.h.
//
// Everything the build holds is memory of its own (zonedb_index_memory.h),
// given back when the build ends; the blocks of references, most of the
// index, are written in place in the buffer, whose size is known (and
// checked against the bound) before they are.

#include "timezone/zonedb_index_build.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "timezone/crc32c.h"
#include "timezone/zonedb_format.h"
#include "timezone/zonedb_index_entries.h"
#include "timezone/zonedb_index_layout.h"
#include "timezone/zonedb_index_memory.h"
#include "timezone/zonedb_internal.h"
#include "timezone/zonedb_reader.h"

using namespace zd;  // the layout's names

namespace {

// The grid while it is built, in arrays of its own but for the blocks.
struct GridBuild {
  BuildArray<ZDIndexEntry> entries;  // the entries a lookup can test, in file order
  uint32_t entryCount = 0;
  // Bit maps of cells, each with its running counts: per word, the bits set
  // in the words before.
  BuildArray<uint64_t> occupied;  // the cells that have blocks: boxes overlap them, not whole
  BuildArray<uint32_t> occupiedBefore;
  BuildArray<uint64_t> moreCells;  // the cells that have further blocks
  BuildArray<uint32_t> moreCellsBefore;
  BuildArray<uint64_t> wholeCells;  // the whole cells (see WholeRank), which have no block
  BuildArray<uint32_t> wholeCellsBefore;
  ZDRefBlock* firstBlocks = nullptr;  // one per occupied cell, in cell order (in the buffer)
  ZDRefBlock* moreBlocks = nullptr;   // the references after a cell's first eight (in the buffer)
  BuildArray<uint32_t> moreStart;     // per cell with further blocks, and one past: its first one
  BuildArray<uint32_t> wholeEntry;    // per whole cell: the entry whose box covers it
  uint32_t occupiedCells = 0;
  uint32_t moreCellCount = 0;
  uint32_t wholeCellCount = 0;
  uint32_t moreBlockCount = 0;
  uint32_t referenceCount = 0;
  BuildArray<ZDZoneText> zones;
  uint32_t zoneCount = 0;
  BuildArray<Chain> chains;  // the chain records of every long polygon
  uint32_t chainCount = 0;
  uint32_t rectangleCount = 0;
  int64_t origin = 0;         // units run from -origin to +origin on both axes
  int64_t span = 0;           // 2 * origin
  uint32_t shift = 0;         // units per cell = 1 << shift
  uint32_t quantumShift = 0;  // units per relative step = 1 << quantumShift
  uint32_t cellsPerAxis = 0;
};

// The record of a chain with its box relative to its base, or without a box
// where a side lies too far from the base for 16 bits.
Chain PackChain(uint32_t position, int32_t baseLat, int32_t baseLon, int32_t minLat, int32_t minLon,
                int32_t maxLat, int32_t maxLon) {
  const int64_t sides[4] = {int64_t{minLat} - baseLat, int64_t{minLon} - baseLon,
                            int64_t{maxLat} - baseLat, int64_t{maxLon} - baseLon};
  for (const int64_t side : sides) {
    if (side <= kUnboundedChain || side > INT16_MAX) {
      return Chain{position, baseLat, baseLon, kUnboundedChain, 0, 0, 0};
    }
  }
  return Chain{position,
               baseLat,
               baseLon,
               static_cast<int16_t>(sides[0]),
               static_cast<int16_t>(sides[1]),
               static_cast<int16_t>(sides[2]),
               static_cast<int16_t>(sides[3])};
}

// Gives put(j, record) the chain records of the polygon of `count` vertices
// stored from `position`, in order: count / kChainVertices rounded up, and
// one more. False when the polygon does not decode.
template <typename Put>
bool ChainRecordsOf(const ZDDatabase* db, uint32_t position, uint32_t count, Put put) {
  const uint32_t chainTotal = (count + kChainVertices - 1) / kChainVertices;
  // The chain being read: its first vertex's step, its base and its box.
  uint32_t start = position;
  int32_t baseLat = 0, baseLon = 0, minLat = 0, minLon = 0, maxLat = 0, maxLon = 0;
  int32_t lat = 0, lon = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = position;
    int32_t stepLat, stepLon;
    if (!ReadSigned(db, &position, &stepLat) || !ReadSigned(db, &position, &stepLon)) return false;
    const int32_t previousLat = lat, previousLon = lon;
    lat = static_cast<int32_t>(static_cast<uint32_t>(lat) + static_cast<uint32_t>(stepLat));
    lon = static_cast<int32_t>(static_cast<uint32_t>(lon) + static_cast<uint32_t>(stepLon));
    if (i % kChainVertices == 0) {
      if (i > 0)
        put(i / kChainVertices - 1,
            PackChain(start, baseLat, baseLon, minLat, minLon, maxLat, maxLon));
      // Chain 0 has no base: its record holds the first vertex instead.
      start = at;
      baseLat = minLat = maxLat = i == 0 ? lat : previousLat;
      baseLon = minLon = maxLon = i == 0 ? lon : previousLon;
    }
    minLat = std::min(minLat, lat);
    maxLat = std::max(maxLat, lat);
    minLon = std::min(minLon, lon);
    maxLon = std::max(maxLon, lon);
  }
  if (count > 0)
    put(chainTotal - 1, PackChain(start, baseLat, baseLon, minLat, minLon, maxLat, maxLon));
  put(chainTotal, PackChain(position, lat, lon, lat, lon, lat, lon));
  return true;
}

// Appends the chain records of the polygon of `count` vertices stored from
// `position`. False when the polygon does not decode (it is then left to the
// lookup to meet the damage exactly where the plain scan does).
bool AddChains(const ZDDatabase* db, uint32_t position, uint32_t count, BuildArray<Chain>* chains,
               uint32_t* used) {
  const uint32_t chainTotal = (count + kChainVertices - 1) / kChainVertices;
  const uint64_t needed = static_cast<uint64_t>(*used) + chainTotal + 1;
  if (needed >= UINT32_MAX || !chains->Reserve(needed)) return false;
  Chain* record = chains->data + *used;
  if (!ChainRecordsOf(db, position, count, [&](uint32_t j, const Chain& c) { record[j] = c; })) {
    return false;
  }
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

}  // namespace

bool zd::ChainRecordsMatch(const ZDDatabase* db, uint32_t position, uint32_t count,
                           const Chain* records) {
  bool same = true;
  const bool read = ChainRecordsOf(db, position, count, [&](uint32_t j, const Chain& c) {
    const Chain& r = records[j];
    same = same && r.position == c.position && r.baseLat == c.baseLat && r.baseLon == c.baseLon &&
           r.south == c.south && r.west == c.west && r.north == c.north && r.east == c.east;
  });
  return read && same;
}

void zd::BuildersReference(const GridGeometry& grid, const ZDIndexEntry& e, uint32_t entryNumber,
                           uint32_t zone, uint32_t row, uint32_t column, ZDRefBlock* block,
                           uint32_t k) {
  PutCellRef(&grid, e, entryNumber, zone, row, column, block, k);
}

namespace {

// Reads every entry; false when one does not parse, is out of order, or names
// an unreadable or oversized polygon, or memory runs out.
bool CollectEntries(const ZDDatabase* db, GridBuild* index) {
  uint32_t used = 0, chainsUsed = 0;
  EntryReader reader = StartEntries(db);
  for (;;) {
    ZDIndexEntry e;
    uint32_t polygon, vertexCount;
    const EntryRead read = ReadEntry(&reader, &e, &polygon, &vertexCount);
    if (read == EntryRead::End) break;
    if (read == EntryRead::Skipped) continue;
    if (read == EntryRead::Bad || used == UINT32_MAX || !index->entries.Reserve(size_t{used} + 1)) {
      return false;
    }
    if (vertexCount > kChainVertices) {
      const uint32_t first = chainsUsed;
      if (AddChains(db, polygon, vertexCount, &index->chains, &chainsUsed)) e.chains = first;
    }
    index->entries.data[used++] = e;
    index->rectangleCount += e.shape != kShapeOutline;
  }
  index->entryCount = used;
  index->chainCount = chainsUsed;
  return true;
}

// The zone records the entries name, and where their first values lie.
// False when memory runs out.
bool CollectZones(const ZDDatabase* db, GridBuild* index) {
  BuildArray<uint32_t> runs;
  if (!runs.Reserve(std::max<size_t>(index->entryCount, 1))) return false;
  for (uint32_t i = 0; i < index->entryCount; ++i) runs.data[i] = index->entries.data[i].zoneRun;
  std::sort(runs.data, runs.data + index->entryCount);
  const uint32_t count =
      static_cast<uint32_t>(std::unique(runs.data, runs.data + index->entryCount) - runs.data);
  if (!index->zones.Reserve(std::max<size_t>(count, 1))) return false;
  for (uint32_t z = 0; z < count; ++z) index->zones.data[z] = ZoneTextOf(db, runs.data[z]);
  index->zoneCount = count;
  return true;
}

// The number of the zone record at `zoneRun`, which an entry names.
uint32_t ZoneNumber(const GridBuild* index, uint32_t zoneRun) {
  const ZDZoneText* begin = index->zones.data;
  const ZDZoneText* at =
      std::lower_bound(begin, begin + index->zoneCount, zoneRun,
                       [](const ZDZoneText& zone, uint32_t run) { return zone.zoneRun < run; });
  return static_cast<uint32_t>(at - begin);
}

// The header of the index file of the grid, its sections placed.
IndexFileHeader HeaderFor(const ZDDatabase* db, const GridBuild* grid) {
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
  return h;
}

// Lays a grid of 2^cellBits cells a side over the collected entries and
// builds the index into a buffer of MapMemory's.
ZDIndexStatus BuildGridBuffer(const ZDDatabase* db, GridBuild* index, uint32_t cellBits,
                              zd::IndexBuffer* out) {
  // What an attempt at another size left.
  index->occupied.Release();
  index->occupiedBefore.Release();
  index->moreCells.Release();
  index->moreCellsBefore.Release();
  index->wholeCells.Release();
  index->wholeCellsBefore.Release();
  index->moreStart.Release();
  index->wholeEntry.Release();
  const GridGeometry g = GeometryFor(db->precision, cellBits);
  index->origin = g.origin;
  index->span = g.span;
  index->shift = g.shift;
  index->quantumShift = g.quantumShift;
  index->cellsPerAxis = g.cellsPerAxis;
  const uint64_t cells = static_cast<uint64_t>(index->cellsPerAxis) * index->cellsPerAxis;
  const ZDIndexEntry* entries = index->entries.data;

  // First pass: references per cell, and a bound on their total.
  BuildArray<uint32_t> counts;
  if (!counts.Reserve(cells + 1)) return ZDIndexStatus::NoMemory;
  const uint64_t budget =
      std::min(kMaxReferences,
               std::max<uint64_t>(kMinReferenceBudget, kMaxReferencesPerEntry * index->entryCount));
  uint64_t total = 0;
  for (uint32_t i = 0; i < index->entryCount && total <= budget; ++i) {
    const ZDIndexEntry& e = entries[i];
    if (e.minLat > e.maxLat || e.minLon > e.maxLon) continue;  // holds no point
    const uint64_t rows = CellOf(index, e.maxLat) - CellOf(index, e.minLat) + 1;
    const uint64_t columns = CellOf(index, e.maxLon) - CellOf(index, e.minLon) + 1;
    total += rows * columns;
    if (total > budget) break;
    for (uint32_t r = CellOf(index, e.minLat); r <= CellOf(index, e.maxLat); ++r) {
      for (uint32_t c = CellOf(index, e.minLon); c <= CellOf(index, e.maxLon); ++c) {
        counts.data[static_cast<uint64_t>(r) * index->cellsPerAxis + c]++;
      }
    }
  }
  if (total > budget) return ZDIndexStatus::NotIndexable;

  // Second pass: the whole cells, which cells have blocks, where each cell's
  // further blocks start.
  const size_t words = (cells + 63) / 64;
  if (!index->occupied.Reserve(words) || !index->occupiedBefore.Reserve(words) ||
      !index->wholeCells.Reserve(words) || !index->wholeCellsBefore.Reserve(words) ||
      !index->moreCells.Reserve(words) || !index->moreCellsBefore.Reserve(words)) {
    return ZDIndexStatus::NoMemory;
  }
  uint32_t* count = counts.data;
  // A cell of one reference whose box covers it is whole: its count then
  // holds kWholeMark and the entry number, which fits below it.
  constexpr uint32_t kWholeMark = 1u << 31;
  static_assert(kMaxGridEntries <= kWholeMark, "entry numbers fit beside the mark");
  const int64_t cellUnits = int64_t{1} << index->shift;
  for (uint32_t i = 0; i < index->entryCount; ++i) {
    const ZDIndexEntry& e = entries[i];
    if (e.minLat > e.maxLat || e.minLon > e.maxLon) continue;
    for (uint32_t r = CellOf(index, e.minLat); r <= CellOf(index, e.maxLat); ++r) {
      const int64_t south = CellCorner(index, r);
      if (e.minLat > south || e.maxLat < south + cellUnits - 1) continue;
      for (uint32_t c = CellOf(index, e.minLon); c <= CellOf(index, e.maxLon); ++c) {
        const int64_t west = CellCorner(index, c);
        const uint64_t cell = static_cast<uint64_t>(r) * index->cellsPerAxis + c;
        if (count[cell] != 1 || e.minLon > west || e.maxLon < west + cellUnits - 1) continue;
        count[cell] = kWholeMark | i;
      }
    }
  }
  for (uint64_t cell = 0; cell < cells; ++cell) {
    if (count[cell] == 0) continue;
    SetCellBit((count[cell] & kWholeMark) != 0 ? index->wholeCells.data : index->occupied.data,
               cell);
  }
  index->wholeCellCount =
      FillRunningCounts(index->wholeCells.data, index->wholeCellsBefore.data, words);
  if (!index->wholeEntry.Reserve(std::max<size_t>(index->wholeCellCount, 1))) {
    return ZDIndexStatus::NoMemory;
  }
  for (uint64_t cell = 0, whole = 0; cell < cells; ++cell) {
    if ((count[cell] & kWholeMark) == 0) continue;
    index->wholeEntry.data[whole++] = count[cell] & ~kWholeMark;
    count[cell] = 0;  // no block
  }
  index->occupiedCells = FillRunningCounts(index->occupied.data, index->occupiedBefore.data, words);
  uint32_t moreCellCount = 0;
  for (uint64_t cell = 0; cell < cells; ++cell) moreCellCount += count[cell] > kFirstBlockRefs;
  if (!index->moreStart.Reserve(size_t{moreCellCount} + 1)) return ZDIndexStatus::NoMemory;
  uint64_t more = 0;
  uint32_t rank = 0;
  for (uint64_t cell = 0; cell < cells; ++cell) {
    const uint32_t n = count[cell];
    count[cell] = static_cast<uint32_t>(more);  // now the cell's first further block
    if (n <= kFirstBlockRefs) continue;
    SetCellBit(index->moreCells.data, cell);
    index->moreStart.data[rank++] = static_cast<uint32_t>(more);
    more += (n - kFirstBlockRefs + kBlockRefs - 1) / kBlockRefs;
  }
  index->moreStart.data[moreCellCount] = static_cast<uint32_t>(more);
  index->moreCellCount = moreCellCount;
  FillRunningCounts(index->moreCells.data, index->moreCellsBefore.data, words);
  index->referenceCount = static_cast<uint32_t>(total);
  index->moreBlockCount = static_cast<uint32_t>(more);

  // The buffer, once its size is known to be within the bound.
  IndexFileHeader h = HeaderFor(db, index);
  if (h.fileBytes > IndexSizeLimit(db) || h.fileBytes > SIZE_MAX) return ZDIndexStatus::TooLarge;
  const size_t size = static_cast<size_t>(h.fileBytes);
  uint8_t* buffer = static_cast<uint8_t*>(MapMemory(size));
  if (buffer == nullptr) return ZDIndexStatus::NoMemory;
  index->firstBlocks = reinterpret_cast<ZDRefBlock*>(buffer + h.sections[kFirstBlocks].offset);
  index->moreBlocks = reinterpret_cast<ZDRefBlock*>(buffer + h.sections[kMoreBlocks].offset);

  // Third pass: the references, in entry order.
  BuildArray<uint32_t> fill;  // references so far, per cell
  if (!fill.Reserve(cells)) {
    UnmapMemory(buffer, size);
    return ZDIndexStatus::NoMemory;
  }
  auto clear = [](ZDRefBlock* block) {
    for (uint32_t k = 0; k < kBlockRefs; ++k) {
      block->minLat[k] = block->minLon[k] = kRelativeMax;
      block->maxLat[k] = block->maxLon[k] = kRelativeMin;
      block->zone[k] = block->target[k] = 0;
    }
  };
  for (uint32_t b = 0; b < index->moreBlockCount; ++b) clear(&index->moreBlocks[b]);
  for (uint32_t b = 0; b < index->occupiedCells; ++b) clear(&index->firstBlocks[b]);
  const uint64_t* occupied = index->occupied.data;
  for (uint32_t i = 0; i < index->entryCount; ++i) {
    const ZDIndexEntry& e = entries[i];
    if (e.minLat > e.maxLat || e.minLon > e.maxLon) continue;
    const uint32_t zone = ZoneNumber(index, e.zoneRun);
    for (uint32_t r = CellOf(index, e.minLat); r <= CellOf(index, e.maxLat); ++r) {
      for (uint32_t c = CellOf(index, e.minLon); c <= CellOf(index, e.maxLon); ++c) {
        const uint64_t cell = static_cast<uint64_t>(r) * index->cellsPerAxis + c;
        if ((occupied[cell / 64] & (uint64_t{1} << (cell % 64))) == 0) continue;  // whole
        const uint32_t slot = fill.data[cell]++;
        if (slot < kFirstBlockRefs) {
          const uint32_t first = BitRank(occupied, index->occupiedBefore.data, cell);
          PutCellRef(index, e, i, zone, r, c, &index->firstBlocks[first], slot);
          continue;
        }
        const uint32_t further = (slot - kFirstBlockRefs) / kBlockRefs;
        ZDRefBlock* block = &index->moreBlocks[count[cell] + further];
        PutCellRef(index, e, i, zone, r, c, block, (slot - kFirstBlockRefs) % kBlockRefs);
      }
    }
  }
  fill.Release();
  counts.Release();

  // The other sections, each copied from its array, which is then given back.
  memcpy(buffer, &h, sizeof(h));
  auto copy = [&](Section s, auto* array) {
    if (h.sections[s].bytes != 0)
      memcpy(buffer + h.sections[s].offset, array->data, h.sections[s].bytes);
    array->Release();
  };
  copy(kEntries, &index->entries);
  copy(kOccupied, &index->occupied);
  copy(kOccupiedBefore, &index->occupiedBefore);
  copy(kZones, &index->zones);
  copy(kChains, &index->chains);
  copy(kMoreCells, &index->moreCells);
  copy(kMoreCellsBefore, &index->moreCellsBefore);
  copy(kMoreStart, &index->moreStart);
  copy(kWholeCells, &index->wholeCells);
  copy(kWholeCellsBefore, &index->wholeCellsBefore);
  copy(kWholeEntry, &index->wholeEntry);
  const uint32_t crc = ZDCrc32c(0, buffer, h.fileBytes - kCrcSize);
  memcpy(buffer + h.fileBytes - kCrcSize, &crc, kCrcSize);
  *out = zd::IndexBuffer{buffer, size};
  return ZDIndexStatus::Ok;
}

// Builds the index of the database into a buffer of MapMemory's: with the
// finest grid whose index keeps within the bound.
ZDIndexStatus BuildBuffer(const ZDDatabase* db, zd::IndexBuffer* out) {
  GridBuild build;
  if (!CollectEntries(db, &build) || build.entryCount > kMaxGridEntries) {
    return ZDIndexStatus::NotIndexable;
  }
  if (!CollectZones(db, &build)) return ZDIndexStatus::NoMemory;
  ZDIndexStatus status = ZDIndexStatus::NotIndexable;
  for (uint32_t bits = kGridCellBits; bits >= kMinGridCellBits; --bits) {
    status = BuildGridBuffer(db, &build, bits, out);
    if (status != ZDIndexStatus::TooLarge && status != ZDIndexStatus::NotIndexable) break;
  }
  return status;
}

}  // namespace

namespace {
std::atomic<uint64_t> builds{0};
}  // namespace

ZDIndexStatus zd::BuildIndexBuffer(const ZDDatabase* db, IndexBuffer* buffer) {
  builds.fetch_add(1);
  return BuildBuffer(db, buffer);
}

uint64_t ZDIndexBuildCount() { return builds.load(); }

ZDIndexStatus ZDMakeIndexBytes(const ZDDatabase* db, uint8_t** bytes, size_t* size) {
  zd::IndexBuffer built;
  const ZDIndexStatus status = BuildBuffer(db, &built);
  if (status != ZDIndexStatus::Ok) return status;
  // The caller frees with free(): a copy, aligned for the blocks.
  void* copy = nullptr;
  if (posix_memalign(&copy, alignof(ZDRefBlock), built.size) != 0) {
    UnmapMemory(built.bytes, built.size);
    return ZDIndexStatus::NoMemory;
  }
  memcpy(copy, built.bytes, built.size);
  UnmapMemory(built.bytes, built.size);
  *bytes = static_cast<uint8_t*>(copy);
  *size = built.size;
  return ZDIndexStatus::Ok;
}
