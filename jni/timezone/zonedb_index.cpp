// The zone database's index: the bounding-box grid that takes a lookup to the
// few index entries near its point, how it is built from a database, laid out
// in one buffer (an index file, or memory), checked against its database, and
// read by the lookup. The plain lookup it speeds up is in zonedb.cpp; every
// answer through the index equals the plain scan's, bit for bit.

#include "timezone/zonedb_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// ZD_PLAIN_BOX_TESTS builds the plain loop of BlockHolds in place of the
// vector instructions, so that it can be checked against them.
#if defined(__SSE2__) && !defined(ZD_PLAIN_BOX_TESTS)
#define ZD_BOX_TESTS_SSE2 1
#include <emmintrin.h>
#elif defined(__ARM_NEON) && defined(__aarch64__) && !defined(ZD_PLAIN_BOX_TESTS)
#define ZD_BOX_TESTS_NEON 1
#include <arm_neon.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "timezone/crc32c.h"
#include "timezone/zonedb_format.h"
#include "timezone/zonedb_internal.h"
#include "timezone/zonedb_reader.h"

using zd::AppendResult;
using zd::Chain;
using zd::kChainVertices;
using zd::LocateString;
using zd::LookupState;
using zd::PolygonOutcome;
using zd::ReadSigned;
using zd::ReadUnsigned;
using zd::ResultList;
using zd::Vertex;

// ---------------------------------------------------------------------------
// Bounding-box grid.
//
// A lookup must visit, in file order, the entries whose box holds the point,
// up to the first entry lying north of it. For a file whose entries all parse,
// are sorted by minimum latitude and name readable polygons, that is exactly
// the entries listed in the point's grid cell whose box holds it: a box that
// holds the point overlaps the point's cell, and every entry before the stop
// lies in the sorted prefix. Such files get a grid at open; any other file is
// looked up by the plain scan.

struct ZDIndexEntry {
  int32_t minLat, minLon, maxLat, maxLon;
  uint32_t zoneRun;  // zone record offset within the metadata region
  uint32_t polyRun;  // polygon offset within the polygon data region
  uint32_t chains;   // first chain record of the polygon, or kNoChains
  uint32_t shape;    // kShapeOutline, or a rectangle (see RectangleEast)
};

// Shapes of an entry's polygon. A rectangle's four vertices are the corners
// of the entry's box, or of the box cut short on the east (a writer may let
// boxes reach past their polygons' eastern vertices, as far as the lookup's
// test point lies west of the point), all within 2^23 units of 0, listed
// clockwise (a zone) or counter-clockwise (an excluded area). For a test
// point strictly inside it the polygon test's answer is known without
// reading the polygon: the quadrant count is -4 or +4, no vertex or edge
// touches the point, and the four edges give the squared distances to the
// four sides, exactly (every single-precision step of the distance is exact
// on such coordinates). The shape's low bits give the direction, the bits
// above them how far the rectangle's east side lies west of the box's.
constexpr uint32_t kShapeOutline = 0;
constexpr uint32_t kShapeClockwiseRectangle = 1;
constexpr uint32_t kShapeCounterClockwiseRectangle = 2;
constexpr uint32_t kShapeDirectionMask = 3;
constexpr uint32_t kShapeInsetShift = 2;

namespace {
int32_t RectangleEast(const ZDIndexEntry& e) {
  return e.maxLon - static_cast<int32_t>(e.shape >> kShapeInsetShift);
}
}  // namespace

// A cell's reference to an entry: its box in 16-bit coordinates relative to
// the cell's south-west corner, so that a cell's box tests read half the
// memory that full coordinates and entries would. A reference to a rectangle
// whose corners all fit carries everything a hit needs (the distances to its
// sides come out the same relative to the corner); any other reference names
// its entry, which the lookup then reads.
//
// Relative coordinates are in steps of 2^quantumShift units (1 unit when a
// cell spans at most 2^kRelativeCellBits units), rounded down like the
// point's, which keeps their order, and clamped to the 16-bit range. So the
// relative box holds every point its entry's box holds, among the points
// whose relative coordinates lie inside the clamp's bounds (a lookup whose
// point lies outside them scans the file). With steps of one unit and no
// clamping the relative box is the entry's, exactly. Besides its box a
// reference holds a target word (see below) and a word that a reference to
// a rectangle answered from it fills with the entry's zone (see ZDZoneText),
// and any other reference with where the entry's polygon lies in the data:
// the lookup asks for the polygon's bytes while it waits for the entry,
// instead of only once the entry has arrived. That word is a hint and no
// more: the polygon is read where the entry says.
//
// A cell's references are stored in blocks of eight, each side in a row of
// its own, so that one block's box tests are a few vector comparisons of one
// cache line with no branch per box: whether a box holds the point is a coin
// toss, and each wrong guess of a branch costs more than the comparisons.
//
// Every cell that any box overlaps, but for a whole cell (one that a single
// box overlaps and covers, see WholeRank), has a first block of its own,
// found from the cell's number without reading anything the lookup does not
// hold in its caches (see CellRank): most lookups then wait for one memory
// access. The block holds the cell's first eight references; the rest
// continue in further blocks of their own, located the same way from a bit
// map of the cells that have them (see MoreRank): the lookup asks for them
// together with the first block instead of once it has arrived. Unused
// slots hold boxes that hold no point.
constexpr uint32_t kBlockRefs = 8;
constexpr uint32_t kFirstBlockRefs = kBlockRefs;
struct alignas(64) ZDRefBlock {
  int16_t minLat[kBlockRefs], minLon[kBlockRefs], maxLat[kBlockRefs], maxLon[kBlockRefs];
  uint32_t zone[kBlockRefs];  // or, in references read from their entries, the polygon's offset
  uint32_t target[kBlockRefs];
};
static_assert(sizeof(ZDRefBlock) == 128, "a line of boxes, a line of the rest");

// target: bits 0-1 the kind (kRefEntry, or the direction of a rectangle
// answered from the reference, as in the entry's shape), bits 2-3 a
// rectangle's inset (how far its east side lies west of its box's), bits
// 4-31 the entry number. A rectangle of a larger inset is referred to as an
// entry; a file of more entries than the number holds gets no grid.
//
// In a reference of kind kRefEntry bit 2 (kRefWalkNow) says that its box is
// the entry's exactly and the entry is an outline without chains: the test
// of the box is then the entry's own, and the outline is walked from the
// polygon offset the reference holds, while the entry, needed only for the
// zone of an answer, is still on its way.
constexpr uint32_t kRefEntry = 0;  // everything is read from the entry
constexpr uint32_t kRefKindMask = 3;
constexpr uint32_t kRefInsetShift = 2;
constexpr uint32_t kRefInsetMask = 3;
constexpr uint32_t kRefWalkNow = 1u << kRefInsetShift;
constexpr uint32_t kRefEntryShift = 4;
constexpr uint32_t kMaxGridEntries = 1u << (32 - kRefEntryShift);
constexpr uint32_t kRelativeCellBits = 14;
constexpr int32_t kRelativeMin = INT16_MIN;
constexpr int32_t kRelativeMax = INT16_MAX;

// Where each zone's first field value lies, found at open: the answer of a
// lookup then reads the text without first walking the zone record and the
// string it refers to, two more dependent reads of the mapping. One per
// zone record that entries name, in the order of their offsets.
struct ZDZoneText {
  uint32_t zoneRun;  // zone record offset within the metadata region
  uint32_t textStart;
  uint32_t textLength;
  uint32_t textOk;  // whether the text can be read (see LocateString)
};

// The grid while it is built, in arrays of its own; then laid out in one
// buffer (see the file layout below) that ZDIndex reads.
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

namespace {

// The grid has at most 513 cells a side (one more than 512 so that +origin
// has a cell of its own); with fewer grid units it has one cell per unit.
// Lookups are bound by memory latency. On the world database, whose boxes
// are mostly small pieces of outlines and rectangles of a few hundredths of
// a degree, this size puts seven of ten lookups near populated places in a
// cell whose references fill one block; a grid of 257 cells a side reads
// more blocks, one of 1025 more cache lines of the bit map and its counts.
constexpr uint32_t kGridCellBits = 9;
// A grid whose references would outgrow this many per entry (boxes far larger
// than their cells) is not built; such a file uses the plain scan.
constexpr uint64_t kMaxReferencesPerEntry = 64;
constexpr uint64_t kMinReferenceBudget = 1 << 22;
// Far beyond any memory the grid could have; keeps the counts in 32 bits.
constexpr uint64_t kMaxReferences = uint64_t{1} << 30;
constexpr uint32_t kNoChains = UINT32_MAX;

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

template <typename Grid>
uint32_t CellOf(const Grid* index, int64_t units) {
  int64_t offset = units + index->origin;
  if (offset < 0) offset = 0;
  if (offset > index->span) offset = index->span;
  return static_cast<uint32_t>(offset >> index->shift);
}

// The number of bits set. Compilers turn the builtin into one instruction
// where the target has it (arm64, x86-64 with POPCNT) and into a call of a
// library routine otherwise; the additions below are a fraction of that.
ZD_HOT uint32_t CountBits(uint64_t bits) {
#if defined(__aarch64__) || defined(__POPCNT__)
  return static_cast<uint32_t>(__builtin_popcountll(bits));
#else
  bits -= (bits >> 1) & 0x5555555555555555u;
  bits = (bits & 0x3333333333333333u) + ((bits >> 2) & 0x3333333333333333u);
  bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<uint32_t>((bits * 0x0101010101010101u) >> 56);
#endif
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

// The number of cells before `cell` whose bit is set in `bits`, from the
// bits and their running counts per word (`before`).
ZD_HOT uint32_t BitRank(const uint64_t* bits, const uint32_t* before, uint64_t cell) {
  const uint64_t below = (uint64_t{1} << (cell % 64)) - 1;
  return before[cell / 64] + CountBits(bits[cell / 64] & below);
}

// The number of the cell's first block: the cells before it that have
// blocks. Read from the bit map and its running counts, 49 KB on a grid of
// 513 cells a side, which stay in the core's caches.
template <typename Grid>
ZD_HOT uint32_t CellRank(const Grid* index, uint64_t cell) {
  return BitRank(index->occupied, index->occupiedBefore, cell);
}

// The number of the whole cell's word in wholeEntry. The interiors of large
// zones are whole cells, most of them covered by a few large rectangles: the
// lookup goes from the table (about 170 KB on the world database, read like
// the bit maps) straight to the entry, which many cells share and which so
// stays in the caches too, instead of to a block of the cell's own.
template <typename Grid>
ZD_HOT uint32_t WholeRank(const Grid* index, uint64_t cell) {
  return BitRank(index->wholeCells, index->wholeCellsBefore, cell);
}

// The number of the cell's word in moreStart: the cells before it that have
// further blocks. The bit map, its counts and moreStart take about 120 KB
// on the world database and stay in the core's caches too.
template <typename Grid>
ZD_HOT uint32_t MoreRank(const Grid* index, uint64_t cell) {
  return BitRank(index->moreCells, index->moreCellsBefore, cell);
}

// The units of the south (west) side of the cells in row (column) `cell`.
template <typename Grid>
int64_t CellCorner(const Grid* index, uint32_t cell) {
  return (static_cast<int64_t>(cell) << index->shift) - index->origin;
}

// `units` less the cell's corner, in relative steps rounded down, not
// clamped. The difference of two int32 values fits an int64 with room; the
// right shift of a negative value is arithmetic (rounds down) in the
// compilers this builds with, as C++20 requires of all.
template <typename Grid>
int64_t RelativeFloor(const Grid* index, int64_t units, int64_t corner) {
  static_assert((int64_t{-3} >> 1) == -2, "arithmetic right shift");
  return (units - corner) >> index->quantumShift;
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

// ---------------------------------------------------------------------------
// The index file.
//
// One buffer, the same whether it is a file mapped read-only or memory built
// at open: a header, thirteen sections (each starting on a 64-byte boundary,
// the gaps zero) and a CRC-32C of every byte before it in the last four
// bytes. Numbers are stored in the byte order of the targets this builds
// for, little-endian. Everything the header says is checked when the buffer
// is attached; the references inside the sections (entry, zone, chain and
// block numbers) are checked by the lookup where it follows them, so that a
// file that passes its CRC but was made to lie still reads nothing outside
// its sections.

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the index file is little-endian");

constexpr uint8_t kIndexMagic[8] = {'Z', 'D', 'I', 'N', 'D', 'E', 'X', '\n'};
// Changes whenever the layout or the meaning of a section changes.
constexpr uint32_t kIndexFormatVersion = 3;
constexpr uint32_t kSectionAlignment = 64;
constexpr uint32_t kCrcSize = 4;
// Far beyond any index a database of 4 GiB could have.
constexpr uint64_t kMaxIndexFileSize = uint64_t{1} << 36;

enum Section : uint32_t {
  kEntries,
  kOccupied,
  kOccupiedBefore,
  kFirstBlocks,
  kMoreBlocks,
  kZones,
  kChains,
  kMoreCells,
  kMoreCellsBefore,
  kMoreStart,
  kWholeCells,
  kWholeCellsBefore,
  kWholeEntry,
  kSectionCount
};

struct SectionPlace {
  uint64_t offset;
  uint64_t bytes;
};

struct IndexFileHeader {
  uint8_t magic[8];
  uint32_t formatVersion;
  uint32_t headerBytes;
  uint64_t fileBytes;
  // The database this index belongs to.
  int64_t databaseLength;
  uint8_t databaseDigest[kZDDigestSize];
  uint8_t precision;
  uint8_t reserved[3];
  // The grid's geometry, which follows from the precision.
  uint32_t shift;
  uint32_t quantumShift;
  uint32_t cellsPerAxis;
  uint32_t entryCount;
  uint32_t occupiedCells;
  uint32_t moreBlockCount;
  uint32_t referenceCount;
  uint32_t zoneCount;
  uint32_t chainCount;
  uint32_t rectangleCount;
  uint32_t sectionCount;
  uint32_t moreCellCount;
  uint32_t wholeCellCount;
  uint32_t reserved2;
  SectionPlace sections[kSectionCount];
};
static_assert(sizeof(IndexFileHeader) == 320, "no padding the compiler chose");
static_assert(sizeof(ZDIndexEntry) == 32 && sizeof(Chain) == 28 && sizeof(ZDZoneText) == 16,
              "section records have fixed sizes");

struct GridGeometry {
  int64_t origin;
  int64_t span;
  uint32_t shift;
  uint32_t quantumShift;
  uint32_t cellsPerAxis;
};

GridGeometry GeometryFor(uint8_t precision) {
  GridGeometry g;
  const uint32_t unitBits = precision;  // the grid spans 2^precision units
  g.origin = int64_t{1} << (precision - 1);
  g.span = 2 * g.origin;
  g.shift = unitBits > kGridCellBits ? unitBits - kGridCellBits : 0;
  g.quantumShift = g.shift > kRelativeCellBits ? g.shift - kRelativeCellBits : 0;
  g.cellsPerAxis = static_cast<uint32_t>((g.span >> g.shift) + 1);
  return g;
}

uint64_t OccupiedWords(uint32_t cellsPerAxis) {
  return (uint64_t{cellsPerAxis} * cellsPerAxis + 63) / 64;
}

uint64_t AlignUp(uint64_t value) {
  return (value + kSectionAlignment - 1) / kSectionAlignment * kSectionAlignment;
}

// The section sizes the counts of a header call for.
void ExpectedSectionBytes(const IndexFileHeader& h, uint64_t bytes[kSectionCount]) {
  const uint64_t words = OccupiedWords(h.cellsPerAxis);
  bytes[kEntries] = uint64_t{h.entryCount} * sizeof(ZDIndexEntry);
  bytes[kOccupied] = words * sizeof(uint64_t);
  bytes[kOccupiedBefore] = words * sizeof(uint32_t);
  bytes[kFirstBlocks] = uint64_t{h.occupiedCells} * sizeof(ZDRefBlock);
  bytes[kMoreBlocks] = uint64_t{h.moreBlockCount} * sizeof(ZDRefBlock);
  bytes[kZones] = uint64_t{h.zoneCount} * sizeof(ZDZoneText);
  bytes[kChains] = uint64_t{h.chainCount} * sizeof(Chain);
  bytes[kMoreCells] = words * sizeof(uint64_t);
  bytes[kMoreCellsBefore] = words * sizeof(uint32_t);
  bytes[kMoreStart] = (uint64_t{h.moreCellCount} + 1) * sizeof(uint32_t);
  bytes[kWholeCells] = words * sizeof(uint64_t);
  bytes[kWholeCellsBefore] = words * sizeof(uint32_t);
  bytes[kWholeEntry] = uint64_t{h.wholeCellCount} * sizeof(uint32_t);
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

// The index a database's lookups read: a view of the sections of a buffer
// (see above), with the geometry that was checked against the database.
struct ZDIndex {
  const uint8_t* buffer;
  size_t bufferSize;
  ZDIndexOrigin kind;  // File: mapped (munmap); Memory: allocated (free)
  const ZDIndexEntry* entries;
  uint32_t entryCount;
  // Bit maps of cells with their running counts, as in GridBuild.
  const uint64_t* occupied;
  const uint32_t* occupiedBefore;
  const uint64_t* moreCells;
  const uint32_t* moreCellsBefore;
  const uint64_t* wholeCells;
  const uint32_t* wholeCellsBefore;
  const ZDRefBlock* firstBlocks;  // one per occupied cell, in cell order
  const ZDRefBlock* moreBlocks;   // the references after a cell's first eight, in entry order
  // Per cell with further blocks (by MoreRank), and one past the last: the
  // number of its first further block; they run up to the next one's.
  const uint32_t* moreStart;
  const uint32_t* wholeEntry;  // per whole cell: the entry whose box covers it
  uint32_t moreCellCount;
  uint32_t wholeCellCount;
  uint32_t occupiedCells;
  uint32_t moreBlockCount;
  uint32_t referenceCount;
  const ZDZoneText* zones;
  uint32_t zoneCount;
  const Chain* chains;
  uint32_t chainCount;
  uint32_t rectangleCount;
  int64_t origin;  // see GridGeometry
  int64_t span;
  uint32_t shift;
  uint32_t quantumShift;
  uint32_t cellsPerAxis;
};

namespace {

// Whether the running counts of a bit map of cells are its bits' and end at
// `count`, with no bit set past the last cell.
bool RanksHold(const uint64_t* bits, const uint32_t* before, uint32_t cellsPerAxis,
               uint32_t count) {
  const uint64_t cells = uint64_t{cellsPerAxis} * cellsPerAxis;
  const uint64_t words = OccupiedWords(cellsPerAxis);
  uint64_t running = 0;
  for (uint64_t w = 0; w < words; ++w) {
    if (before[w] != running) return false;
    running += CountBits(bits[w]);
  }
  return running == count && (cells % 64 == 0 || (bits[words - 1] >> (cells % 64)) == 0);
}

// Checks a buffer against the database and fills the view. Every field of
// the header is checked before anything it locates is read.
ZDIndexStatus CheckBuffer(const ZDDatabase* db, const uint8_t* buffer, size_t size, ZDIndex* view) {
  if (size < sizeof(kIndexMagic) || memcmp(buffer, kIndexMagic, sizeof(kIndexMagic)) != 0) {
    return ZDIndexStatus::Foreign;
  }
  if (size < sizeof(IndexFileHeader) + kCrcSize) return ZDIndexStatus::Truncated;
  IndexFileHeader h;
  memcpy(&h, buffer, sizeof(h));
  if (h.formatVersion != kIndexFormatVersion || h.headerBytes != sizeof(IndexFileHeader) ||
      h.sectionCount != kSectionCount) {
    return ZDIndexStatus::Foreign;
  }
  if (h.fileBytes != size) return ZDIndexStatus::Truncated;
  if (h.databaseLength != db->length || h.precision != db->precision ||
      memcmp(h.databaseDigest, db->checksum, kZDDigestSize) != 0) {
    return ZDIndexStatus::Stale;
  }
  uint32_t stored;
  memcpy(&stored, buffer + size - kCrcSize, kCrcSize);
  if (ZDCrc32c(0, buffer, size - kCrcSize) != stored) return ZDIndexStatus::Damaged;

  // A whole file of this format; from here on its structure is checked.
  const GridGeometry g = GeometryFor(db->precision);
  if (h.shift != g.shift || h.quantumShift != g.quantumShift || h.cellsPerAxis != g.cellsPerAxis ||
      h.entryCount > kMaxGridEntries) {
    return ZDIndexStatus::Damaged;
  }
  uint64_t bytes[kSectionCount];
  ExpectedSectionBytes(h, bytes);
  const uint64_t end = size - kCrcSize;
  for (uint32_t s = 0; s < kSectionCount; ++s) {
    const SectionPlace& place = h.sections[s];
    if (place.bytes != bytes[s] || place.offset % kSectionAlignment != 0 ||
        place.offset < sizeof(IndexFileHeader) || place.offset > end ||
        place.bytes > end - place.offset) {
      return ZDIndexStatus::Damaged;
    }
  }
  auto at = [&](Section s) { return buffer + h.sections[s].offset; };
  view->buffer = buffer;
  view->bufferSize = size;
  view->entries = reinterpret_cast<const ZDIndexEntry*>(at(kEntries));
  view->entryCount = h.entryCount;
  view->occupied = reinterpret_cast<const uint64_t*>(at(kOccupied));
  view->occupiedBefore = reinterpret_cast<const uint32_t*>(at(kOccupiedBefore));
  view->firstBlocks = reinterpret_cast<const ZDRefBlock*>(at(kFirstBlocks));
  view->moreBlocks = reinterpret_cast<const ZDRefBlock*>(at(kMoreBlocks));
  view->moreCells = reinterpret_cast<const uint64_t*>(at(kMoreCells));
  view->moreCellsBefore = reinterpret_cast<const uint32_t*>(at(kMoreCellsBefore));
  view->moreStart = reinterpret_cast<const uint32_t*>(at(kMoreStart));
  view->moreCellCount = h.moreCellCount;
  view->wholeCells = reinterpret_cast<const uint64_t*>(at(kWholeCells));
  view->wholeCellsBefore = reinterpret_cast<const uint32_t*>(at(kWholeCellsBefore));
  view->wholeEntry = reinterpret_cast<const uint32_t*>(at(kWholeEntry));
  view->wholeCellCount = h.wholeCellCount;
  view->occupiedCells = h.occupiedCells;
  view->moreBlockCount = h.moreBlockCount;
  view->referenceCount = h.referenceCount;
  view->zones = reinterpret_cast<const ZDZoneText*>(at(kZones));
  view->zoneCount = h.zoneCount;
  view->chains = reinterpret_cast<const Chain*>(at(kChains));
  view->chainCount = h.chainCount;
  view->rectangleCount = h.rectangleCount;
  view->origin = g.origin;
  view->span = g.span;
  view->shift = g.shift;
  view->quantumShift = g.quantumShift;
  view->cellsPerAxis = g.cellsPerAxis;

  // The rank of a cell (its first block, its word in moreStart or in
  // wholeEntry) must lie below the count of its bit map.
  if (!RanksHold(view->occupied, view->occupiedBefore, g.cellsPerAxis, h.occupiedCells) ||
      !RanksHold(view->moreCells, view->moreCellsBefore, g.cellsPerAxis, h.moreCellCount) ||
      !RanksHold(view->wholeCells, view->wholeCellsBefore, g.cellsPerAxis, h.wholeCellCount)) {
    return ZDIndexStatus::Damaged;
  }
  return ZDIndexStatus::Ok;
}

// Takes the buffer into a new index record that owns it; null when the
// buffer does not pass (the status says why) or memory runs out.
ZDIndex* AdoptBuffer(const ZDDatabase* db, const uint8_t* buffer, size_t size, ZDIndexOrigin kind,
                     ZDIndexStatus* status) {
  ZDIndex* index = static_cast<ZDIndex*>(calloc(1, sizeof(ZDIndex)));
  if (index == nullptr) {
    *status = ZDIndexStatus::NoMemory;
    return nullptr;
  }
  *status = CheckBuffer(db, buffer, size, index);
  if (*status != ZDIndexStatus::Ok) {
    free(index);
    return nullptr;
  }
  index->kind = kind;
  return index;
}

void Replace(ZDDatabase* db, ZDIndex* index) {
  zd::ReleaseIndex(db->index);
  db->index = index;
}

// Whether the point lies strictly inside the rectangle of the entry's box
// with its east side `east`; if so, appends its record and lowers the
// distance to its nearest side. Coordinates may be relative to any corner,
// the point's and the rectangle's alike. False when out of memory.
struct RectangleHit {
  bool inside;
  bool appended;
};
ZD_HOT RectangleHit TestRectangle(LookupState* state, Vertex p, int32_t minLat, int32_t minLon,
                                  int32_t maxLat, int32_t east, uint32_t direction,
                                  uint32_t zoneRun, ResultList* list) {
  if (!(minLat < p.lat && p.lat < maxLat && minLon < p.lon && p.lon < east)) return {false, false};
  if (state->wantDistance) {
    const uint64_t south = static_cast<uint64_t>(p.lat - minLat);
    const uint64_t north = static_cast<uint64_t>(maxLat - p.lat);
    const uint64_t west = static_cast<uint64_t>(p.lon - minLon);
    const uint64_t eastward = static_cast<uint64_t>(east - p.lon);
    const uint64_t nearest = std::min(std::min(south * south, north * north),
                                      4 * std::min(west * west, eastward * eastward));
    if (nearest < state->best) state->best = nearest;
  }
  const ZDLookupResult code = direction == kShapeClockwiseRectangle
                                  ? ZDLookupResult::InZone
                                  : ZDLookupResult::InExcludedZone;
  return {true, AppendResult(list, code, zoneRun, state->db)};
}

// Bit k set when box k of the block holds the point (closed boxes).
ZD_HOT uint32_t BlockHolds(const ZDRefBlock& block, int16_t lat, int16_t lon) {
#if defined(ZD_BOX_TESTS_SSE2)
  const __m128i pointLat = _mm_set1_epi16(lat), pointLon = _mm_set1_epi16(lon);
  const __m128i minLat = _mm_load_si128(reinterpret_cast<const __m128i*>(block.minLat));
  const __m128i minLon = _mm_load_si128(reinterpret_cast<const __m128i*>(block.minLon));
  const __m128i maxLat = _mm_load_si128(reinterpret_cast<const __m128i*>(block.maxLat));
  const __m128i maxLon = _mm_load_si128(reinterpret_cast<const __m128i*>(block.maxLon));
  const __m128i outside = _mm_or_si128(
      _mm_or_si128(_mm_cmpgt_epi16(minLat, pointLat), _mm_cmpgt_epi16(minLon, pointLon)),
      _mm_or_si128(_mm_cmpgt_epi16(pointLat, maxLat), _mm_cmpgt_epi16(pointLon, maxLon)));
  // Lanes of all ones or all zeros pack to bytes of the same.
  const uint32_t outsideBits =
      static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(outside, _mm_setzero_si128())));
  return ~outsideBits & 0xFFu;
#elif defined(ZD_BOX_TESTS_NEON)
  const int16x8_t pointLat = vdupq_n_s16(lat), pointLon = vdupq_n_s16(lon);
  const uint16x8_t outside = vorrq_u16(vorrq_u16(vcgtq_s16(vld1q_s16(block.minLat), pointLat),
                                                 vcgtq_s16(vld1q_s16(block.minLon), pointLon)),
                                       vorrq_u16(vcgtq_s16(pointLat, vld1q_s16(block.maxLat)),
                                                 vcgtq_s16(pointLon, vld1q_s16(block.maxLon))));
  static const uint8_t kLaneBits[8] = {1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x8_t inside = vmvn_u8(vmovn_u16(outside));
  return vaddv_u8(vand_u8(inside, vld1_u8(kLaneBits)));
#else
  uint32_t holds = 0;
  for (uint32_t k = 0; k < kBlockRefs; ++k) {
    const bool in = (block.minLat[k] <= lat) & (block.minLon[k] <= lon) & (block.maxLat[k] >= lat) &
                    (block.maxLon[k] >= lon);
    holds |= static_cast<uint32_t>(in) << k;
  }
  return holds;
#endif
}

// What a step of the grid lookup tells the rest of it.
enum class Step {
  GoOn,      // look at the next reference
  Stop,      // the answer is complete (or memory ran out, where the plain scan stops too)
  Distrust,  // the index names something it does not hold: the plain scan answers
};

// Tests the entry's polygon (reading it from the database) and appends its
// record when it gives a code.
// The polygon is the one at polyRun, with the chain records from `chainRecord`
// on (kNoChains for none); the entry is read only for the zone of an answer.
Step TestPolygonOf(LookupState* state, const ZDIndex* index, const ZDIndexEntry& e,
                   uint32_t polyRun, uint32_t chainRecord, ResultList* list) {
  const ZDDatabase* db = state->db;
  // The chain records are read right after the polygon's first vertices:
  // asked for together.
  if (chainRecord < index->chainCount) __builtin_prefetch(index->chains + chainRecord);
  uint32_t polygon = db->dataOffset + polyRun;
  uint32_t vertexCount = 0;
  // Proven readable when the index was built: a failure here means the
  // index does not belong to this database after all.
  if (!ReadUnsigned(db, &polygon, &vertexCount) || vertexCount > kZDMaxPolygonVertices) {
    return Step::Distrust;
  }
  const Chain* chains = nullptr;
  if (chainRecord != kNoChains) {
    const uint64_t records = (uint64_t{vertexCount} + kChainVertices - 1) / kChainVertices + 1;
    if (chainRecord > index->chainCount || records > index->chainCount - chainRecord) {
      return Step::Distrust;
    }
    chains = index->chains + chainRecord;
  }
  ZDLookupResult code;
  switch (zd::TestPolygon(state, polygon, vertexCount, chains, &code)) {
    case PolygonOutcome::ReadFailed:
      return Step::Distrust;
    case PolygonOutcome::NoResult:
      return Step::GoOn;
    case PolygonOutcome::Result:
      return AppendResult(list, code, e.zoneRun, db) ? Step::GoOn : Step::Stop;
  }
  return Step::Distrust;
}

Step TestEntryPolygon(LookupState* state, const ZDIndex* index, const ZDIndexEntry& e,
                      ResultList* list) {
  return TestPolygonOf(state, index, e, e.polyRun, e.chains, list);
}

// The visit of the plain scan to the entry: its box, then its rectangle or
// its polygon.
ZD_HOT Step TestEntry(LookupState* state, const ZDIndex* index, const ZDIndexEntry& e,
                      ResultList* list) {
  if (e.minLat > state->latF) return Step::Stop;  // the plain scan stops here
  if ((e.minLon > state->lonF) | (e.maxLat < state->latF) | (e.maxLon < state->lonF)) {
    return Step::GoOn;
  }
  if (e.shape != kShapeOutline) {
    const RectangleHit hit =
        TestRectangle(state, state->p, e.minLat, e.minLon, e.maxLat, RectangleEast(e),
                      e.shape & kShapeDirectionMask, e.zoneRun, list);
    if (hit.inside) return hit.appended ? Step::GoOn : Step::Stop;
  }
  return TestEntryPolygon(state, index, e, list);
}

// Asks for what the tests of the boxes that hold the point (bit k of
// `holds` for box k) will read: their entries, and the polygons of those
// read from their entries.
constexpr uint64_t kPolygonPrefetchBytes = 64;
ZD_HOT void PrefetchHits(const LookupState* state, const ZDIndex* index, const ZDRefBlock& block,
                         uint32_t holds) {
  const ZDDatabase* db = state->db;
  const uint64_t dataBytes = static_cast<uint64_t>(db->length) - db->dataOffset;
  for (; holds != 0; holds &= holds - 1) {
    const uint32_t k = static_cast<uint32_t>(__builtin_ctz(holds));
    const uint32_t target = block.target[k];
    const uint32_t entry = target >> kRefEntryShift;
    if (entry < index->entryCount) __builtin_prefetch(index->entries + entry);
    if ((target & kRefKindMask) == kRefEntry && block.zone[k] < dataBytes) {
      // Most polygons a lookup walks take one or two lines of the data.
      const uint8_t* polygon = db->mapping + db->dataOffset + block.zone[k];
      __builtin_prefetch(polygon);
      if (block.zone[k] + kPolygonPrefetchBytes < dataBytes) {
        __builtin_prefetch(polygon + kPolygonPrefetchBytes);
      }
    }
  }
}

// Looks further at the boxes of the block that hold the point (bit k of
// `holds` for box k), in order. `p` is the test point relative to the
// cell's corner.
ZD_HOT Step TestBlockHits(LookupState* state, const ZDIndex* index, const ZDRefBlock& block,
                          uint32_t holds, Vertex p, ResultList* list) {
  while (holds != 0) {
    const uint32_t k = static_cast<uint32_t>(__builtin_ctz(holds));
    holds &= holds - 1;
    const uint32_t target = block.target[k];
    const uint32_t kind = target & kRefKindMask;
    const uint32_t entry = target >> kRefEntryShift;
    if (entry >= index->entryCount) return Step::Distrust;
    if (kind != kRefEntry) {
      const uint32_t zoneNumber = block.zone[k];
      if (zoneNumber >= index->zoneCount) return Step::Distrust;
      const int32_t east =
          block.maxLon[k] - static_cast<int32_t>((target >> kRefInsetShift) & kRefInsetMask);
      const ZDZoneText& zone = index->zones[zoneNumber];
      const RectangleHit hit = TestRectangle(state, p, block.minLat[k], block.minLon[k],
                                             block.maxLat[k], east, kind, zone.zoneRun, list);
      if (hit.inside) {
        if (!hit.appended) return Step::Stop;
        list->loneZone = zoneNumber;  // read when this is the only record
        continue;
      }
      // On or near its sides: the polygon test decides.
      const Step step = TestEntryPolygon(state, index, index->entries[entry], list);
      if (step != Step::GoOn) return step;
      continue;
    }
    if ((target & kRefWalkNow) != 0) {
      const Step step =
          TestPolygonOf(state, index, index->entries[entry], block.zone[k], kNoChains, list);
      if (step != Step::GoOn) return step;
      continue;
    }
    // The relative box may be wider than the entry's: the entry's is tested.
    const Step step = TestEntry(state, index, index->entries[entry], list);
    if (step != Step::GoOn) return step;
  }
  return Step::GoOn;
}

}  // namespace

// The same visit as ScanIndexRange over the whole index, through the grid:
// only the entries listed in the point's cell can hold it, in file order.
// Every box after the first one lying north of the point lies north of it
// too (the plain scan stops there), so a box test fails on them and the
// scan of the blocks ends where a block starts north of the point. A point
// too far outside the grid for relative coordinates is left to the plain
// scan, and so is any lookup that meets a reference the index cannot hold.
bool zd::IndexLookup(LookupState* state, const ZDIndex* index, ResultList* list) {
  const uint32_t row = CellOf(index, state->latF), column = CellOf(index, state->lonF);
  const uint64_t cell = static_cast<uint64_t>(row) * index->cellsPerAxis + column;
  const uint64_t bit = uint64_t{1} << (cell % 64);
  if ((index->occupied[cell / 64] & bit) == 0) {
    if ((index->wholeCells[cell / 64] & bit) == 0) return true;
    // Below wholeCellCount: the counts were checked against the bits at open.
    const uint32_t entry = index->wholeEntry[WholeRank(index, cell)];
    if (entry >= index->entryCount) return false;
    return TestEntry(state, index, index->entries[entry], list) != Step::Distrust;
  }
  // Below occupiedCells: the counts were checked against the bits at open.
  const uint32_t rank = CellRank(index, cell);
  const ZDRefBlock& first = index->firstBlocks[rank];
  // Both lines of the block, asked for together.
  __builtin_prefetch(first.minLat);
  __builtin_prefetch(first.zone);
  const int64_t south = CellCorner(index, row), west = CellCorner(index, column);
  const int64_t relativeLat = RelativeFloor(index, state->latF, south);
  const int64_t relativeLon = RelativeFloor(index, state->lonF, west);
  if (relativeLat <= kRelativeMin || relativeLat >= kRelativeMax || relativeLon <= kRelativeMin ||
      relativeLon >= kRelativeMax) {
    return false;
  }
  const int16_t lat = static_cast<int16_t>(relativeLat), lon = static_cast<int16_t>(relativeLon);
  // The test point relative to the corner; used only with references whose
  // relative coordinates are exact, which are in single units.
  const Vertex p{static_cast<int32_t>(state->p.lat - south),
                 static_cast<int32_t>(state->p.lon - west)};
  // The further blocks, asked for with the first block; their numbers are
  // checked against the blocks here, since a file may lie about them.
  const ZDRefBlock* block = index->moreBlocks;
  const ZDRefBlock* end = block;
  if ((index->moreCells[cell / 64] & bit) != 0) {
    // Below moreCellCount: the counts were checked against the bits at open.
    const uint32_t more = MoreRank(index, cell);
    const uint32_t start = index->moreStart[more], stop = index->moreStart[more + 1];
    if (start > stop || stop > index->moreBlockCount) return false;
    block += start;
    end += stop;
  }
  for (const ZDRefBlock* ahead = block; ahead < end && ahead < block + 2; ++ahead) {
    __builtin_prefetch(ahead->minLat);
    __builtin_prefetch(ahead->zone);
  }
  // The boxes that hold the point are found first, in the first block and
  // in up to kGathered further blocks, and what their tests read is asked
  // for as they are found; then they are tested in order. So the entries
  // and polygons of a cell's hits arrive together, not one after another.
  constexpr uint32_t kGathered = 8;
  const ZDRefBlock* gathered[kGathered];
  uint32_t gatheredHolds[kGathered];
  uint32_t gatheredCount = 0;
  const uint32_t firstHolds = BlockHolds(first, lat, lon);
  PrefetchHits(state, index, first, firstHolds);
  for (; block < end && gatheredCount < kGathered; ++block) {
    if (block->minLat[0] > lat) {
      end = block;  // this block and those after it lie north of the point
      break;
    }
    const uint32_t holds = BlockHolds(*block, lat, lon);
    if (holds == 0) continue;
    PrefetchHits(state, index, *block, holds);
    gathered[gatheredCount] = block;
    gatheredHolds[gatheredCount++] = holds;
  }
  Step step = TestBlockHits(state, index, first, firstHolds, p, list);
  if (step != Step::GoOn) return step == Step::Stop;
  for (uint32_t g = 0; g < gatheredCount; ++g) {
    step = TestBlockHits(state, index, *gathered[g], gatheredHolds[g], p, list);
    if (step != Step::GoOn) return step == Step::Stop;
  }
  for (; block < end; ++block) {
    if (block->minLat[0] > lat) return true;
    step = TestBlockHits(state, index, *block, BlockHolds(*block, lat, lon), p, list);
    if (step != Step::GoOn) return step == Step::Stop;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Attaching, building and writing.

void zd::ReleaseIndex(ZDIndex* index) {
  if (index == nullptr) return;
  if (index->kind == ZDIndexOrigin::File) {
    munmap(const_cast<uint8_t*>(index->buffer), index->bufferSize);
  } else {
    free(const_cast<uint8_t*>(index->buffer));
  }
  free(index);
}

bool zd::IndexZoneText(const ZDDatabase* db, uint32_t zone, uint64_t* textStart,
                       uint32_t* textLength) {
  const ZDIndex* index = db->index;
  if (index == nullptr || zone >= index->zoneCount) return false;
  const ZDZoneText& text = index->zones[zone];
  // The text must lie in the data, as the reader's own check demands.
  if (!text.textOk || text.textLength > kZDMaxReferencedLength ||
      uint64_t{text.textStart} + text.textLength > static_cast<uint64_t>(db->length)) {
    return false;
  }
  *textStart = text.textStart;
  *textLength = text.textLength;
  return true;
}

const char* ZDIndexStatusToString(ZDIndexStatus status) {
  switch (status) {
    case ZDIndexStatus::Ok:
      return "ok";
    case ZDIndexStatus::Missing:
      return "missing";
    case ZDIndexStatus::Unreadable:
      return "unreadable";
    case ZDIndexStatus::Foreign:
      return "not an index file of this version";
    case ZDIndexStatus::Stale:
      return "stale (made for another database)";
    case ZDIndexStatus::Truncated:
      return "truncated";
    case ZDIndexStatus::Damaged:
      return "damaged";
    case ZDIndexStatus::NotIndexable:
      return "database not indexable";
    case ZDIndexStatus::NoMemory:
      return "out of memory";
    case ZDIndexStatus::WriteFailed:
      return "write failed";
  }
  return "unknown";
}

ZDIndexStatus ZDAttachIndexFile(ZDDatabase* db, const char* path) {
  if (db == nullptr || path == nullptr) return ZDIndexStatus::Missing;
  // Without blocking: a FIFO at the path is refused below, not waited on.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ZDIndexStatus::Missing : ZDIndexStatus::Unreadable;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return ZDIndexStatus::Unreadable;
  }
  if (st.st_size == 0) {  // nothing to map; a shorter file is told apart by its magic
    close(fd);
    return ZDIndexStatus::Truncated;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxIndexFileSize) {
    close(fd);
    return ZDIndexStatus::Foreign;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // Read-only and private: the pages are the page cache's own, clean, and
  // shared with every other mapping of the file.
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) return ZDIndexStatus::Unreadable;
  ZDIndexStatus status;
  ZDIndex* index =
      AdoptBuffer(db, static_cast<const uint8_t*>(mapped), size, ZDIndexOrigin::File, &status);
  if (index == nullptr) {
    munmap(mapped, size);
    return status;
  }
  Replace(db, index);
  return ZDIndexStatus::Ok;
}

ZDIndexStatus ZDMakeIndexBytes(const ZDDatabase* db, uint8_t** bytes, size_t* size) {
  return MakeBytes(db, bytes, size);
}

ZDIndexStatus ZDAdoptIndexBytes(ZDDatabase* db, uint8_t* bytes, size_t size) {
  if (db == nullptr || bytes == nullptr) return ZDIndexStatus::Missing;
  ZDIndexStatus status;
  ZDIndex* index = AdoptBuffer(db, bytes, size, ZDIndexOrigin::Memory, &status);
  if (index == nullptr) return status;
  Replace(db, index);
  return ZDIndexStatus::Ok;
}

ZDIndexStatus ZDBuildIndex(ZDDatabase* db) {
  uint8_t* buffer;
  size_t size;
  const ZDIndexStatus made = MakeBytes(db, &buffer, &size);
  if (made != ZDIndexStatus::Ok) return made;
  const ZDIndexStatus status = ZDAdoptIndexBytes(db, buffer, size);
  if (status != ZDIndexStatus::Ok) free(buffer);
  return status;
}

namespace {

bool WriteAll(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Flushes the directory holding `path`, so that a rename into it survives a
// power cut.
void SyncDirectoryOf(const char* path) {
  const char* slash = strrchr(path, '/');
  const std::string dir = slash == nullptr ? std::string(".")
                          : slash == path  ? std::string("/")
                                           : std::string(path, slash);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

ZDIndexStatus ZDWriteIndexFile(const ZDDatabase* db, const char* path) {
  if (db == nullptr || path == nullptr) return ZDIndexStatus::WriteFailed;
  struct stat st;
  if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    errno = EEXIST;
    return ZDIndexStatus::WriteFailed;
  }
  uint8_t* bytes;
  size_t size;
  const ZDIndexStatus made = MakeBytes(db, &bytes, &size);
  if (made != ZDIndexStatus::Ok) return made;
  std::string temporary = std::string(path) + ".tmp-XXXXXX";
  const int fd = mkostemp(&temporary[0], O_CLOEXEC);
  if (fd < 0) {
    const int saved = errno;
    free(bytes);
    errno = saved;
    return ZDIndexStatus::WriteFailed;
  }
  // mkostemp creates the file 0600; the index is as readable as a database.
  bool ok = WriteAll(fd, bytes, size) && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(temporary.c_str(), path) != 0) {
    ok = false;
    saved = errno;
  }
  free(bytes);
  if (!ok) {
    unlink(temporary.c_str());
    errno = saved;
    return ZDIndexStatus::WriteFailed;
  }
  SyncDirectoryOf(path);
  return ZDIndexStatus::Ok;
}

ZDIndexOrigin ZDGetIndexOrigin(const ZDDatabase* db) {
  return db->index == nullptr ? ZDIndexOrigin::None : db->index->kind;
}

bool ZDGetIndexStats(const ZDDatabase* db, ZDIndexStats* stats) {
  const ZDIndex* index = db->index;
  if (index == nullptr) return false;
  const size_t cells = static_cast<size_t>(index->cellsPerAxis) * index->cellsPerAxis;
  stats->entries = index->entryCount;
  stats->cells = cells;
  stats->references = index->referenceCount;
  stats->chains = index->chainCount;
  stats->rectangles = index->rectangleCount;
  stats->bytes = index->bufferSize;
  return true;
}
