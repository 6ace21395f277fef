// The builder of the zone database's index: reads every index entry of a
// database, lays the grid of cells over their boxes, and writes it all into
// one buffer in the layout of zonedb_index_layout.h.
//
// The build is a sequence of passes, each over entries, rows of cells, cells,
// blocks or bytes, and every pass can stop after any of its items and go on
// later from there: a caller that must not wait for the whole build carries
// it out a slice at a time (StepIndexBuild), one that may wait in one go
// (BuildIndexBuffer). The bytes are the same either way. Work is counted in
// units (see zonedb_index_build.h), charged per item by its size, so that a
// slice's length is bounded without reading a clock.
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
#include <new>

#include "timezone/crc32c.h"
#include "timezone/zonedb_format.h"
#include "timezone/zonedb_index_build_testing.h"
#include "timezone/zonedb_index_entries.h"
#include "timezone/zonedb_index_layout.h"
#include "timezone/zonedb_index_memory.h"
#include "timezone/zonedb_reader.h"

using namespace zd;  // the layout's names

namespace {

// What each item of a pass is charged, in units (zonedb_index_build.h): the
// passes' times on the world database over their items, where a first touch
// of a page took 1.5 us and giving one back 0.25 us; the first touches of
// the arrays a pass fills are in its items' charges.
constexpr uint64_t kEntryReadUnits = 45;  // an entry read and kept (its box, a rectangle's corners)
constexpr uint64_t kVertexUnits = 6;      // a vertex decoded for the chain records
constexpr uint64_t kEntryStartUnits = 8;  // an entry taken up by a pass over the grid
constexpr uint64_t kRowUnits = 8;         // a row of an entry's box, besides its cells
// Per four cells of a row:
constexpr uint64_t kCountCellUnits = 2;      // cells counted
constexpr uint64_t kWholeCellUnits = 1;      // cells tested for being whole
constexpr uint64_t kRefCellUnits = 56;       // references written into their blocks
constexpr uint64_t kCellWordUnits = 140;     // 64 cells of a pass over all cells
constexpr uint64_t kCountWordUnits = 2;      // a word of a bit map's running counts
constexpr uint64_t kZoneUnits = 60;          // a zone record located
constexpr uint64_t kBlockClearUnits = 55;    // a block of references cleared (a page is 32 blocks)
constexpr uint64_t kPageReleaseUnits = 250;  // a page of memory given back
// Bytes copied into the buffer (its pages touched first here) and taken into
// its CRC, per KiB.
constexpr uint64_t kCopyUnitsPerKiB = 720;
constexpr uint64_t kCrcUnitsPerKiB = 90;
// The longest stretch of bytes copied or taken into the CRC at once.
constexpr uint64_t kByteStretch = 64 << 10;
// The largest items: a row of the finest grid, a word of zones, the running
// counts of the three bit maps of the finest grid.
constexpr uint64_t kFinestCellsPerAxis = (uint64_t{1} << kGridCellBits) + 1;
static_assert(kRowUnits + kFinestCellsPerAxis * kRefCellUnits / 4 + 1 <= zd::kMaxItemUnits &&
                  64 * kZoneUnits + kCellWordUnits <= zd::kMaxItemUnits &&
                  3 * kCountWordUnits * ((kFinestCellsPerAxis * kFinestCellsPerAxis + 63) / 64) <=
                      zd::kMaxItemUnits,
              "an item of a pass stays within the bound on a slice's overshoot");

// Polygons of more vertices than this get chain records. A polygon of four
// chains or fewer is walked whole about as fast as its records are read and
// tested, since the walk takes runs of one-byte steps four vertices at a
// time (measured on the world database's border points), and the records
// of the polygons of three and four chains would be half of all (0.8 MB).
constexpr uint32_t kChainedVertices = 4 * kChainVertices;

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
  BuildArray<uint32_t> wholeEntry;    // per whole cell: the whole record of the entry over it
  BuildArray<ZDWholeRecord> wholeRecords;  // per entry that covers whole cells
  BuildArray<uint32_t> wholeOf;            // per entry: its whole record + 1, or 0
  uint32_t wholeRecordCount = 0;
  PackedFields fields{};
  uint32_t largestPolyRun = 0;
  uint32_t largestZoneRun = 0;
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

// The chain records of one polygon, read a stretch of vertices at a time:
// count / kChainVertices records rounded up, and one more that holds the
// last vertex (see TestPolygon).
struct ChainReader {
  uint32_t position;  // where the next vertex's step is stored
  uint32_t count;     // the polygon's vertices
  uint32_t done = 0;  // vertices read
  // The chain being read: its first vertex's step, its base and its box.
  uint32_t start = 0;
  int32_t baseLat = 0, baseLon = 0, minLat = 0, minLon = 0, maxLat = 0, maxLon = 0;
  int32_t lat = 0, lon = 0;

  ChainReader(uint32_t first, uint32_t vertices) : position(first), count(vertices), start(first) {}

  static uint32_t Records(uint32_t vertices) {
    return (vertices + kChainVertices - 1) / kChainVertices + 1;
  }

  // Reads up to `vertices` more vertices, giving put(j, record) each record
  // that they complete; Bad when the polygon does not decode, Done after
  // its last record.
  enum class Read { More, Done, Bad };
  template <typename Put>
  Read Next(const ZDDatabase* db, uint32_t vertices, Put put) {
    const uint32_t stop = count - done > vertices ? done + vertices : count;
    for (; done < stop; ++done) {
      const uint32_t i = done;
      const uint32_t at = position;
      int32_t stepLat, stepLon;
      if (!ReadSigned(db, &position, &stepLat) || !ReadSigned(db, &position, &stepLon)) {
        return Read::Bad;
      }
      const int32_t previousLat = lat, previousLon = lon;
      lat = static_cast<int32_t>(static_cast<uint32_t>(lat) + static_cast<uint32_t>(stepLat));
      lon = static_cast<int32_t>(static_cast<uint32_t>(lon) + static_cast<uint32_t>(stepLon));
      if (i % kChainVertices == 0) {
        if (i > 0) {
          put(i / kChainVertices - 1,
              PackChain(start, baseLat, baseLon, minLat, minLon, maxLat, maxLon));
        }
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
    if (done < count) return Read::More;
    const uint32_t chainTotal = Records(count) - 1;
    if (count > 0)
      put(chainTotal - 1, PackChain(start, baseLat, baseLon, minLat, minLon, maxLat, maxLon));
    put(chainTotal, PackChain(position, lat, lon, lat, lon, lat, lon));
    return Read::Done;
  }
};

void SetCellBit(uint64_t* bits, uint64_t cell) { bits[cell / 64] |= uint64_t{1} << (cell % 64); }

bool CellBit(const uint64_t* bits, uint64_t cell) {
  return (bits[cell / 64] & (uint64_t{1} << (cell % 64))) != 0;
}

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
  const bool walkNow = index->quantumShift == 0 && e.chains == kNoChains;
  const uint32_t flags = kind != kRefEntry ? inset << kRefInsetShift : (walkNow ? kRefWalkNow : 0);
  block->target[k] = kind | flags | (entryNumber << kRefEntryShift);
}

}  // namespace

bool zd::ChainRecordsMatch(const ZDDatabase* db, uint32_t position, uint32_t count,
                           const Chain* records) {
  bool same = true;
  ChainReader reader(position, count);
  const ChainReader::Read read = reader.Next(db, count, [&](uint32_t j, const Chain& c) {
    const Chain& r = records[j];
    same = same && r.position == c.position && r.baseLat == c.baseLat && r.baseLon == c.baseLon &&
           r.south == c.south && r.west == c.west && r.north == c.north && r.east == c.east;
  });
  return read == ChainReader::Read::Done && same;
}

void zd::BuildersReference(const GridGeometry& grid, const ZDIndexEntry& e, uint32_t entryNumber,
                           uint32_t zone, uint32_t row, uint32_t column, ZDRefBlock* block,
                           uint32_t k) {
  PutCellRef(&grid, e, entryNumber, zone, row, column, block, k);
}

namespace {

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
  h.boxCount = grid->quantumShift != 0 ? grid->entryCount : 0;
  h.wholeRecordCount = grid->wholeRecordCount;
  h.polyBits = static_cast<uint8_t>(grid->fields.polyBits);
  h.zoneBits = static_cast<uint8_t>(grid->fields.zoneBits);
  h.chainBits = static_cast<uint8_t>(grid->fields.chainBits);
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

// A cell of one reference whose box covers it is whole: its count then
// holds kWholeMark and the entry number, which fits below it.
constexpr uint32_t kWholeMark = 1u << 31;
static_assert(kMaxGridEntries <= kWholeMark, "entry numbers fit beside the mark");

// The passes, in order. The grid's passes run once per grid size tried: the
// finest whose index keeps within the bound.
enum class Pass {
  Entries,    // every entry read, the chain records of long polygons made
  ZoneCount,  // the zone records the entries name, counted
  Zones,      // and located
  Grid,       // a grid size taken up
  Count,      // references per cell, and a bound on their total
  Whole,      // the whole cells
  Cells,      // which cells have blocks, which are whole (and their entries), which
              // have further blocks and where those start
  Buffer,     // the buffer, once its size is known to be within the bound
  Clear,      // its blocks emptied
  Refs,       // the references, in entry order
  Copy,       // the other sections, each copied from its array
  Crc,        // the CRC of the buffer
  Done,
};

// The sections copied from arrays of the grid, in their order.
// The entries and boxes are written from the entries read, the others copied
// from arrays of their own.
constexpr Section kCopied[] = {kEntries,    kOccupied,         kOccupiedBefore,  kZones,
                               kChains,     kMoreCells,        kMoreCellsBefore, kMoreStart,
                               kWholeCells, kWholeCellsBefore, kWholeEntry,      kWholeRecords,
                               kBoxes};
constexpr uint32_t kCopiedCount = sizeof(kCopied) / sizeof(kCopied[0]);

// The work a slice may still do.
struct Budget {
  uint64_t left;
  uint64_t spent = 0;
  bool Out() const { return spent >= left; }
  void Spend(uint64_t units) { spent += units; }
  // How many items of `unitsEach` fit, at least one.
  uint64_t Fit(uint64_t unitsEach) const {
    const uint64_t room = spent < left ? left - spent : 0;
    return std::max<uint64_t>(1, room / std::max<uint64_t>(unitsEach, 1));
  }
  // How many bytes at `unitsPerKiB` fit, at least one and at most a stretch.
  uint64_t FitBytes(uint64_t unitsPerKiB) const {
    const uint64_t units = Fit(1);
    if (units >= kByteStretch * unitsPerKiB / 1024) return kByteStretch;
    return std::max<uint64_t>(1, units * 1024 / unitsPerKiB);
  }
  void SpendBytes(uint64_t bytes, uint64_t unitsPerKiB) {
    Spend((bytes * unitsPerKiB + 1023) / 1024);
  }
};

}  // namespace

// The build and where each of its passes stopped.
struct zd::IndexBuild {
  const ZDDatabase* db;
  GridBuild grid;
  Pass pass = Pass::Entries;
  ZDIndexStatus status = ZDIndexStatus::Ok;  // how it ended, at Done
  uint64_t units = 0;

  // Entries: the reader, and the polygon whose chain records are being made.
  EntryReader reader;
  uint32_t used = 0, chainsUsed = 0;
  bool inPolygon = false;
  ZDIndexEntry pending{};
  ChainReader chainReader{0, 0};
  BuildArray<uint64_t> zoneRuns;  // a bit per byte of the zone records' region: an entry names it
  uint64_t zoneWords = 0;
  uint32_t zoneRank = 0;

  // The grid being tried.
  uint32_t cellBits = kGridCellBits;
  uint64_t cells = 0;
  size_t words = 0;
  BuildArray<uint32_t>
      counts;  // per cell: its references, then whole marks, then its first further block
  BuildArray<uint32_t> fill;  // references so far, per cell
  uint64_t referenceBudget = 0;
  uint64_t total = 0;
  uint64_t more = 0;
  uint32_t rank = 0;
  // Passes over entries: the entry, and within its box the next row.
  uint32_t entry = 0;
  bool inEntry = false;
  uint32_t row = 0;
  uint32_t zone = 0;  // the zone number of the entry (Refs)
  // Passes over cells, blocks or bytes: the next one.
  uint64_t at = 0;
  uint32_t copied = 0;  // Copy: sections done

  IndexFileHeader header{};
  uint8_t* buffer = nullptr;
  size_t size = 0;
  uint32_t crc = 0;

  // Memory given back a stretch at a time, before the passes go on.
  static constexpr uint32_t kMostReleasing = 24;
  Releasing releasing[kMostReleasing];
  uint32_t releasingCount = 0;
  bool hugePages = true;  // see MapMemory: not for a build in slices
};

namespace {

using zd::IndexBuild;

void Finish(IndexBuild* b, ZDIndexStatus status) {
  b->status = status;
  b->pass = Pass::Done;
}

// Hands a region over to be given back by the next passes (see GiveBack);
// at once when too many wait.
void RetireRegion(IndexBuild* b, Releasing region) {
  if (region.memory == nullptr) return;
  if (b->releasingCount == IndexBuild::kMostReleasing) {
    UnmapMemory(region.memory, region.bytes);
    return;
  }
  b->releasing[b->releasingCount++] = region;
}

template <typename T>
void Retire(IndexBuild* b, BuildArray<T>* array) {
  RetireRegion(b, array->Hand());
}

// Gives back what was retired, within the budget; true when all of it is.
bool GiveBack(IndexBuild* b, Budget* budget) {
  while (b->releasingCount > 0 && !budget->Out()) {
    Releasing* region = &b->releasing[b->releasingCount - 1];
    const uint64_t pages =
        std::min<uint64_t>(budget->Fit(kPageReleaseUnits), kReleaseStretchBytes / kPageBytes);
    budget->Spend(kPageReleaseUnits * ReleaseStretch(region, pages * kPageBytes));
    if (region->memory == nullptr) --b->releasingCount;
  }
  return b->releasingCount == 0;
}

void RetireGridArrays(IndexBuild* b) {
  GridBuild* g = &b->grid;
  Retire(b, &g->occupied);
  Retire(b, &g->occupiedBefore);
  Retire(b, &g->moreCells);
  Retire(b, &g->moreCellsBefore);
  Retire(b, &g->wholeCells);
  Retire(b, &g->wholeCellsBefore);
  Retire(b, &g->moreStart);
  Retire(b, &g->wholeEntry);
  Retire(b, &g->wholeRecords);
  Retire(b, &g->wholeOf);
  g->wholeRecordCount = 0;
}

// The grid size tried failed (too many references, or a buffer past the
// bound): the next coarser one, or the end with that status.
void NextGrid(IndexBuild* b, ZDIndexStatus status) {
  RetireRegion(b, Releasing{b->buffer, b->size});
  b->buffer = nullptr;
  Retire(b, &b->fill);
  Retire(b, &b->counts);
  if (b->cellBits == kMinGridCellBits) return Finish(b, status);
  --b->cellBits;
  b->pass = Pass::Grid;
}

// Marks the zone record an entry names; false when memory runs out.
bool NoteZone(IndexBuild* b, uint32_t zoneRun) {
  if (!b->zoneRuns.Reserve(size_t{zoneRun} / 64 + 1)) return false;
  SetCellBit(b->zoneRuns.data, zoneRun);
  b->zoneWords = std::max<uint64_t>(b->zoneWords, uint64_t{zoneRun} / 64 + 1);
  return true;
}

void Keep(IndexBuild* b, const ZDIndexEntry& e) {
  b->grid.largestPolyRun = std::max(b->grid.largestPolyRun, e.polyRun);
  b->grid.largestZoneRun = std::max(b->grid.largestZoneRun, e.zoneRun);
  b->grid.entries.data[b->used++] = e;
  b->grid.rectangleCount += e.shape != kShapeOutline;
}

// Reads entries, and the vertices of long polygons for their chain records.
// Ends the build when the entries do not suit a grid.
void ReadEntries(IndexBuild* b, Budget* budget) {
  GridBuild* g = &b->grid;
  while (!budget->Out()) {
    if (b->inPolygon) {
      const uint32_t vertices =
          static_cast<uint32_t>(std::min<uint64_t>(budget->Fit(kVertexUnits), UINT32_MAX));
      Chain* record = g->chains.data + b->chainsUsed;
      const uint32_t before = b->chainReader.done;
      const ChainReader::Read read =
          b->chainReader.Next(b->db, vertices, [&](uint32_t j, const Chain& c) { record[j] = c; });
      budget->Spend(kVertexUnits * (b->chainReader.done - before));
      if (read == ChainReader::Read::More) continue;
      // A polygon that does not decode gets no chains: the lookup meets the
      // damage exactly where the plain scan does.
      if (read == ChainReader::Read::Done) {
        b->pending.chains = b->chainsUsed;
        b->chainsUsed += ChainReader::Records(b->chainReader.count);
      }
      b->inPolygon = false;
      Keep(b, b->pending);
      continue;
    }
    ZDIndexEntry e;
    uint32_t polygon, vertexCount;
    const EntryRead read = ReadEntry(&b->reader, &e, &polygon, &vertexCount);
    budget->Spend(kEntryReadUnits);
    if (read == EntryRead::End) {
      g->entryCount = b->used;
      g->chainCount = b->chainsUsed;
      if (g->entryCount > kMaxGridEntries) return Finish(b, ZDIndexStatus::NotIndexable);
      b->pass = Pass::ZoneCount;
      b->at = 0;
      return;
    }
    if (read == EntryRead::Skipped) continue;
    if (read == EntryRead::Bad || b->used == UINT32_MAX ||
        !g->entries.Reserve(size_t{b->used} + 1)) {
      return Finish(b, ZDIndexStatus::NotIndexable);
    }
    if (!NoteZone(b, e.zoneRun)) return Finish(b, ZDIndexStatus::NoMemory);
    if (vertexCount > kChainedVertices) {
      const uint64_t needed = uint64_t{b->chainsUsed} + ChainReader::Records(vertexCount);
      if (needed < UINT32_MAX && g->chains.Reserve(needed)) {
        b->inPolygon = true;
        b->pending = e;
        b->chainReader = ChainReader(polygon, vertexCount);
        continue;
      }
    }
    Keep(b, e);
  }
}

// Counts the zone records the entries name, then locates each, in the order
// of their offsets.
void ReadZones(IndexBuild* b, Budget* budget) {
  GridBuild* g = &b->grid;
  const uint64_t* runs = b->zoneRuns.data;
  if (b->pass == Pass::ZoneCount) {
    for (; b->at < b->zoneWords && !budget->Out(); ++b->at) {
      g->zoneCount += CountBits(runs[b->at]);
      budget->Spend(kCellWordUnits);
    }
    if (b->at < b->zoneWords) return;
    if (!g->zones.Reserve(std::max<size_t>(g->zoneCount, 1))) {
      return Finish(b, ZDIndexStatus::NoMemory);
    }
    b->pass = Pass::Zones;
    b->at = 0;
    b->zoneRank = 0;
  }
  for (; b->at < b->zoneWords && !budget->Out(); ++b->at) {
    for (uint64_t bits = runs[b->at]; bits != 0; bits &= bits - 1) {
      const uint32_t zoneRun = static_cast<uint32_t>(b->at * 64 + __builtin_ctzll(bits));
      g->zones.data[b->zoneRank++] = ZoneTextOf(b->db, zoneRun);
      budget->Spend(kZoneUnits);
    }
    budget->Spend(kCellWordUnits);
  }
  if (b->at < b->zoneWords) return;
  Retire(b, &b->zoneRuns);
  // The widths of the packed entries' fields; a chain field of all ones
  // says "none", so it holds the count itself.
  g->fields = PackedFields{BitsFor(g->largestPolyRun), BitsFor(g->largestZoneRun),
                           std::max<uint32_t>(1, BitsFor(g->chainCount))};
  if (!FieldsFit(g->fields)) return Finish(b, ZDIndexStatus::NotIndexable);
  b->pass = Pass::Grid;
}

// Takes up the grid of 2^cellBits cells a side.
void StartGrid(IndexBuild* b) {
  GridBuild* g = &b->grid;
  // What an attempt at another size left.
  RetireGridArrays(b);
  const GridGeometry geometry = GeometryFor(b->db->precision, b->cellBits);
  g->origin = geometry.origin;
  g->span = geometry.span;
  g->shift = geometry.shift;
  g->quantumShift = geometry.quantumShift;
  g->cellsPerAxis = geometry.cellsPerAxis;
  b->cells = static_cast<uint64_t>(g->cellsPerAxis) * g->cellsPerAxis;
  b->words = (b->cells + 63) / 64;
  if (!b->counts.Reserve(b->cells + 1)) return Finish(b, ZDIndexStatus::NoMemory);
  b->referenceBudget =
      std::min(kMaxReferences,
               std::max<uint64_t>(kMinReferenceBudget, kMaxReferencesPerEntry * g->entryCount));
  b->total = 0;
  b->entry = 0;
  b->inEntry = false;
  b->pass = Pass::Count;
}

// A pass over the rows of every entry's box, from where it stopped, charging
// `quarterUnits` per four cells. start(e, i) takes up an entry (false: the
// pass ends here); row(e, i, r) does one row of its box. True when the pass
// is through.
template <typename Start, typename Row>
bool WalkEntryRows(IndexBuild* b, Budget* budget, uint64_t quarterUnits, Start start, Row row) {
  const GridBuild* g = &b->grid;
  while (b->entry < g->entryCount) {
    if (budget->Out()) return false;
    const uint32_t i = b->entry;
    const ZDIndexEntry& e = g->entries.data[i];
    if (!b->inEntry) {
      budget->Spend(kEntryStartUnits);
      if (e.minLat > e.maxLat || e.minLon > e.maxLon) {  // holds no point
        ++b->entry;
        continue;
      }
      if (!start(e, i)) return true;
      b->inEntry = true;
      b->row = CellOf(g, e.minLat);
    }
    const uint32_t columns = CellOf(g, e.maxLon) - CellOf(g, e.minLon) + 1;
    row(e, i, b->row);
    budget->Spend(kRowUnits + (quarterUnits * columns + 3) / 4);
    if (++b->row > CellOf(g, e.maxLat)) {
      b->inEntry = false;
      ++b->entry;
    }
  }
  return true;
}

// A pass over the cells, 64 at a time, from where it stopped: cell(c) for
// each. True when it is through.
template <typename Cell>
bool WalkCells(IndexBuild* b, Budget* budget, Cell cell) {
  while (b->at < b->cells) {
    if (budget->Out()) return false;
    const uint64_t end = std::min(b->cells, b->at + 64);
    for (; b->at < end; ++b->at) cell(b->at);
    budget->Spend(kCellWordUnits);
  }
  return true;
}

void StartCellPass(IndexBuild* b, Pass pass) {
  b->pass = pass;
  b->at = 0;
}

// Carries the build on until the budget is spent or it ends.
void Step(IndexBuild* b, Budget* budget) {
  GridBuild* g = &b->grid;
  uint32_t* count = b->counts.data;
  while (b->pass != Pass::Done && !budget->Out()) {
    if (!GiveBack(b, budget)) break;
    switch (b->pass) {
      case Pass::Entries:
        ReadEntries(b, budget);
        break;
      case Pass::ZoneCount:
      case Pass::Zones:
        ReadZones(b, budget);
        break;
      case Pass::Grid:
        StartGrid(b);
        count = b->counts.data;
        break;
      case Pass::Count: {
        bool over = false;
        const bool through = WalkEntryRows(
            b, budget, kCountCellUnits,
            [&](const ZDIndexEntry& e, uint32_t) {
              const uint64_t rows = CellOf(g, e.maxLat) - CellOf(g, e.minLat) + 1;
              const uint64_t columns = CellOf(g, e.maxLon) - CellOf(g, e.minLon) + 1;
              b->total += rows * columns;
              over = b->total > b->referenceBudget;
              return !over;
            },
            [&](const ZDIndexEntry& e, uint32_t, uint32_t r) {
              for (uint32_t c = CellOf(g, e.minLon); c <= CellOf(g, e.maxLon); ++c) {
                count[static_cast<uint64_t>(r) * g->cellsPerAxis + c]++;
              }
            });
        if (over) {
          NextGrid(b, ZDIndexStatus::NotIndexable);
        } else if (through) {
          if (!g->occupied.Reserve(b->words) || !g->occupiedBefore.Reserve(b->words) ||
              !g->wholeCells.Reserve(b->words) || !g->wholeCellsBefore.Reserve(b->words) ||
              !g->moreCells.Reserve(b->words) || !g->moreCellsBefore.Reserve(b->words)) {
            Finish(b, ZDIndexStatus::NoMemory);
            break;
          }
          b->entry = 0;
          b->inEntry = false;
          b->pass = Pass::Whole;
        }
        break;
      }
      case Pass::Whole: {
        const int64_t cellUnits = int64_t{1} << g->shift;
        const bool through = WalkEntryRows(
            b, budget, kWholeCellUnits, [](const ZDIndexEntry&, uint32_t) { return true; },
            [&](const ZDIndexEntry& e, uint32_t i, uint32_t r) {
              const int64_t south = CellCorner(g, r);
              if (e.minLat > south || e.maxLat < south + cellUnits - 1) return;
              for (uint32_t c = CellOf(g, e.minLon); c <= CellOf(g, e.maxLon); ++c) {
                const int64_t west = CellCorner(g, c);
                const uint64_t cell = static_cast<uint64_t>(r) * g->cellsPerAxis + c;
                if (count[cell] != 1 || e.minLon > west || e.maxLon < west + cellUnits - 1)
                  continue;
                count[cell] = kWholeMark | i;
              }
            });
        if (through) {
          b->rank = 0;
          b->more = 0;
          g->moreCellCount = 0;
          StartCellPass(b, Pass::Cells);
        }
        break;
      }
      case Pass::Cells:
        if (!WalkCells(b, budget, [&](uint64_t cell) {
              const uint32_t n = count[cell];
              if ((n & kWholeMark) != 0) {
                if (!g->wholeEntry.Reserve(size_t{b->rank} + 1)) {
                  b->status = ZDIndexStatus::NoMemory;
                  return;
                }
                const uint32_t entry = n & ~kWholeMark;
                if (!g->wholeOf.Reserve(g->entryCount) ||
                    !g->wholeRecords.Reserve(size_t{g->wholeRecordCount} + 1)) {
                  b->status = ZDIndexStatus::NoMemory;
                  return;
                }
                if (g->wholeOf.data[entry] == 0) {
                  const ZDIndexEntry& e = g->entries.data[entry];
                  g->wholeRecords.data[g->wholeRecordCount++] =
                      ZDWholeRecord{e.minLat,  e.minLon, e.maxLat, e.maxLon, e.zoneRun,
                                    e.polyRun, e.chains, e.shape,  entry,    0};
                  g->wholeOf.data[entry] = g->wholeRecordCount;
                }
                SetCellBit(g->wholeCells.data, cell);
                g->wholeEntry.data[b->rank++] = g->wholeOf.data[entry] - 1;
                return;
              }
              if (n == 0) return;
              SetCellBit(g->occupied.data, cell);
              // Now the cell's first further block (the references' pass reads it
              // of the cells with blocks alone).
              count[cell] = static_cast<uint32_t>(b->more);
              if (n <= kFirstBlockRefs) return;
              if (!g->moreStart.Reserve(size_t{g->moreCellCount} + 2)) {
                b->status = ZDIndexStatus::NoMemory;
                return;
              }
              SetCellBit(g->moreCells.data, cell);
              g->moreStart.data[g->moreCellCount++] = static_cast<uint32_t>(b->more);
              b->more += (n - kFirstBlockRefs + kBlockRefs - 1) / kBlockRefs;
            })) {
          if (b->status == ZDIndexStatus::NoMemory) Finish(b, ZDIndexStatus::NoMemory);
          break;
        }
        if (b->status == ZDIndexStatus::NoMemory || !g->wholeEntry.Reserve(1) ||
            !g->wholeRecords.Reserve(1) || !g->moreStart.Reserve(size_t{g->moreCellCount} + 1)) {
          Finish(b, ZDIndexStatus::NoMemory);
          break;
        }
        g->wholeCellCount =
            FillRunningCounts(g->wholeCells.data, g->wholeCellsBefore.data, b->words);
        g->occupiedCells = FillRunningCounts(g->occupied.data, g->occupiedBefore.data, b->words);
        FillRunningCounts(g->moreCells.data, g->moreCellsBefore.data, b->words);
        budget->Spend(3 * kCountWordUnits * b->words);
        g->moreStart.data[g->moreCellCount] = static_cast<uint32_t>(b->more);
        g->referenceCount = static_cast<uint32_t>(b->total);
        g->moreBlockCount = static_cast<uint32_t>(b->more);
        Retire(b, &g->wholeOf);
        b->pass = Pass::Buffer;
        break;
      case Pass::Buffer: {
        b->header = HeaderFor(b->db, g);
        const IndexFileHeader& h = b->header;
        if (h.fileBytes > IndexSizeLimit(b->db) || h.fileBytes > SIZE_MAX) {
          NextGrid(b, ZDIndexStatus::TooLarge);
          break;
        }
        b->size = static_cast<size_t>(h.fileBytes);
        b->buffer = static_cast<uint8_t*>(MapMemory(b->size, b->hugePages));
        if (b->buffer == nullptr || !b->fill.Reserve(b->cells)) {
          Finish(b, ZDIndexStatus::NoMemory);
          break;
        }
        g->firstBlocks = reinterpret_cast<ZDRefBlock*>(b->buffer + h.sections[kFirstBlocks].offset);
        g->moreBlocks = reinterpret_cast<ZDRefBlock*>(b->buffer + h.sections[kMoreBlocks].offset);
        budget->Spend(kCellWordUnits);
        StartCellPass(b, Pass::Clear);
        break;
      }
      case Pass::Clear: {
        // The further blocks, then the first ones: every slot a box that
        // holds no point.
        const uint64_t blocks = uint64_t{g->moreBlockCount} + g->occupiedCells;
        const uint64_t end = b->at + std::min(blocks - b->at, budget->Fit(kBlockClearUnits));
        for (; b->at < end; ++b->at) {
          ZDRefBlock* block = b->at < g->moreBlockCount
                                  ? &g->moreBlocks[b->at]
                                  : &g->firstBlocks[b->at - g->moreBlockCount];
          for (uint32_t k = 0; k < kBlockRefs; ++k) {
            block->minLat[k] = block->minLon[k] = kRelativeMax;
            block->maxLat[k] = block->maxLon[k] = kRelativeMin;
            block->zone[k] = block->target[k] = 0;
          }
          budget->Spend(kBlockClearUnits);
        }
        if (b->at < blocks) break;
        b->entry = 0;
        b->inEntry = false;
        b->pass = Pass::Refs;
        break;
      }
      case Pass::Refs: {
        const uint64_t* occupied = g->occupied.data;
        const bool through = WalkEntryRows(
            b, budget, kRefCellUnits,
            [&](const ZDIndexEntry& e, uint32_t) {
              b->zone = ZoneNumber(g, e.zoneRun);
              return true;
            },
            [&](const ZDIndexEntry& e, uint32_t i, uint32_t r) {
              for (uint32_t c = CellOf(g, e.minLon); c <= CellOf(g, e.maxLon); ++c) {
                const uint64_t cell = static_cast<uint64_t>(r) * g->cellsPerAxis + c;
                if (!CellBit(occupied, cell)) continue;  // whole
                const uint32_t slot = b->fill.data[cell]++;
                if (slot < kFirstBlockRefs) {
                  const uint32_t first = BitRank(occupied, g->occupiedBefore.data, cell);
                  PutCellRef(g, e, i, b->zone, r, c, &g->firstBlocks[first], slot);
                  continue;
                }
                const uint32_t further = (slot - kFirstBlockRefs) / kBlockRefs;
                ZDRefBlock* block = &g->moreBlocks[count[cell] + further];
                PutCellRef(g, e, i, b->zone, r, c, block, (slot - kFirstBlockRefs) % kBlockRefs);
              }
            });
        if (!through) break;
        Retire(b, &b->fill);
        Retire(b, &b->counts);
        count = nullptr;
        memcpy(b->buffer, &b->header, sizeof(b->header));
        b->copied = 0;
        StartCellPass(b, Pass::Copy);
        break;
      }
      case Pass::Copy: {
        // Each section copied from its array, which is then given back.
        const Section s = kCopied[b->copied];
        const SectionPlace& place = b->header.sections[s];
        const uint8_t* from = nullptr;
        if (s == kEntries || s == kBoxes) {
          // Written an entry at a time from the entries read.
          const size_t itemBytes = s == kEntries ? sizeof(ZDPackedEntry) : sizeof(ZDEntryBox);
          const uint64_t items = place.bytes / itemBytes;
          uint8_t* to = b->buffer + place.offset;
          uint64_t i = b->at / itemBytes;
          const uint64_t end =
              i + std::min(items - i, budget->Fit(kCopyUnitsPerKiB * itemBytes / 1024 + 1));
          for (; i < end; ++i) {
            const ZDIndexEntry& e = g->entries.data[i];
            if (s == kEntries) {
              const ZDPackedEntry packed = PackEntry(g->fields, e.polyRun, e.zoneRun, e.chains);
              memcpy(to + i * itemBytes, &packed, itemBytes);
            } else {
              const ZDEntryBox box{e.minLat, e.minLon, e.maxLat, e.maxLon};
              memcpy(to + i * itemBytes, &box, itemBytes);
            }
            budget->Spend(kCopyUnitsPerKiB * itemBytes / 1024 + 1);
          }
          b->at = i * itemBytes;
          if (i < items) break;
          b->at = 0;
          if (s == kBoxes) Retire(b, &g->entries);
          if (++b->copied == kCopiedCount) {
            b->crc = 0;
            b->pass = Pass::Crc;
          }
          break;
        }
        switch (s) {
          case kOccupied:
            from = reinterpret_cast<const uint8_t*>(g->occupied.data);
            break;
          case kOccupiedBefore:
            from = reinterpret_cast<const uint8_t*>(g->occupiedBefore.data);
            break;
          case kZones:
            from = reinterpret_cast<const uint8_t*>(g->zones.data);
            break;
          case kChains:
            from = reinterpret_cast<const uint8_t*>(g->chains.data);
            break;
          case kMoreCells:
            from = reinterpret_cast<const uint8_t*>(g->moreCells.data);
            break;
          case kMoreCellsBefore:
            from = reinterpret_cast<const uint8_t*>(g->moreCellsBefore.data);
            break;
          case kMoreStart:
            from = reinterpret_cast<const uint8_t*>(g->moreStart.data);
            break;
          case kWholeCells:
            from = reinterpret_cast<const uint8_t*>(g->wholeCells.data);
            break;
          case kWholeCellsBefore:
            from = reinterpret_cast<const uint8_t*>(g->wholeCellsBefore.data);
            break;
          case kWholeRecords:
            from = reinterpret_cast<const uint8_t*>(g->wholeRecords.data);
            break;
          default:
            from = reinterpret_cast<const uint8_t*>(g->wholeEntry.data);
            break;
        }
        while (b->at < place.bytes && !budget->Out()) {
          const uint64_t n = std::min(place.bytes - b->at, budget->FitBytes(kCopyUnitsPerKiB));
          memcpy(b->buffer + place.offset + b->at, from + b->at, n);
          b->at += n;
          budget->SpendBytes(n, kCopyUnitsPerKiB);
        }
        if (b->at < place.bytes) break;
        switch (s) {
          case kOccupied:
            Retire(b, &g->occupied);
            break;
          case kOccupiedBefore:
            Retire(b, &g->occupiedBefore);
            break;
          case kZones:
            Retire(b, &g->zones);
            break;
          case kChains:
            Retire(b, &g->chains);
            break;
          case kMoreCells:
            Retire(b, &g->moreCells);
            break;
          case kMoreCellsBefore:
            Retire(b, &g->moreCellsBefore);
            break;
          case kMoreStart:
            Retire(b, &g->moreStart);
            break;
          case kWholeCells:
            Retire(b, &g->wholeCells);
            break;
          case kWholeCellsBefore:
            Retire(b, &g->wholeCellsBefore);
            break;
          case kWholeRecords:
            Retire(b, &g->wholeRecords);
            break;
          default:
            Retire(b, &g->wholeEntry);
            break;
        }
        b->at = 0;
        if (++b->copied == kCopiedCount) {
          b->crc = 0;
          b->pass = Pass::Crc;
        }
        break;
      }
      case Pass::Crc: {
        const uint64_t end = b->header.fileBytes - kCrcSize;
        while (b->at < end && !budget->Out()) {
          const uint64_t n = std::min(end - b->at, budget->FitBytes(kCrcUnitsPerKiB));
          b->crc = ZDCrc32c(b->crc, b->buffer + b->at, n);
          b->at += n;
          budget->SpendBytes(n, kCrcUnitsPerKiB);
        }
        if (b->at < end) break;
        memcpy(b->buffer + end, &b->crc, kCrcSize);
        Finish(b, ZDIndexStatus::Ok);
        break;
      }
      case Pass::Done:
        break;
    }
  }
}

std::atomic<uint64_t> builds{0};

IndexBuild* Start(const ZDDatabase* db) {
  IndexBuild* b = new (std::nothrow) IndexBuild();
  if (b == nullptr) return nullptr;
  b->db = db;
  b->reader = StartEntries(db);
  return b;
}

// Runs the build to its end.
ZDIndexStatus BuildBuffer(const ZDDatabase* db, zd::IndexBuffer* out) {
  IndexBuild* b = Start(db);
  if (b == nullptr) return ZDIndexStatus::NoMemory;
  ZDIndexStatus status;
  while (zd::StepIndexBuild(b, UINT64_MAX, &status, out) == zd::BuildStep::Working) {
  }
  zd::EndIndexBuild(b);
  return status;
}

}  // namespace

zd::IndexBuild* zd::StartIndexBuild(const ZDDatabase* db) {
  IndexBuild* b = Start(db);
  if (b == nullptr) return nullptr;
  builds.fetch_add(1);
  // No huge pages: their first touch may wait on the kernel (see MapMemory).
  b->hugePages = false;
  GridBuild* g = &b->grid;
  g->entries.hugePages = g->occupied.hugePages = g->occupiedBefore.hugePages = false;
  g->moreCells.hugePages = g->moreCellsBefore.hugePages = g->wholeCells.hugePages = false;
  g->wholeCellsBefore.hugePages = g->moreStart.hugePages = g->wholeEntry.hugePages = false;
  g->wholeRecords.hugePages = g->wholeOf.hugePages = false;
  g->zones.hugePages = g->chains.hugePages = false;
  b->zoneRuns.hugePages = b->counts.hugePages = b->fill.hugePages = false;
  return b;
}

zd::BuildStep zd::StepIndexBuild(IndexBuild* build, uint64_t units, ZDIndexStatus* status,
                                 IndexBuffer* buffer) {
  Budget budget{std::max<uint64_t>(units, 1)};
  Step(build, &budget);
  // What the passes gave up is given back before the build is done.
  const bool givenBack = build->pass == Pass::Done && GiveBack(build, &budget);
  build->units += budget.spent;
  if (!givenBack) return BuildStep::Working;
  *status = build->status;
  if (build->status == ZDIndexStatus::Ok) {
    *buffer = IndexBuffer{build->buffer, build->size};
    build->buffer = nullptr;  // the caller's now
  }
  return BuildStep::Done;
}

uint64_t zd::IndexBuildUnits(const IndexBuild* build) { return build->units; }

void zd::EndIndexBuild(IndexBuild* build) {
  if (build == nullptr) return;
  UnmapMemory(build->buffer, build->size);
  for (uint32_t r = 0; r < build->releasingCount; ++r) {
    UnmapMemory(build->releasing[r].memory, build->releasing[r].bytes);
  }
  delete build;  // its arrays give their memory back
}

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
