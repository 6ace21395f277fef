// Zone database reader: opening and checking the file, decoding its numbers
// and strings in place from the mapping, and the point-in-zone lookup.
//
// Every read is bounded by db->length, the bytes before the digest, so a
// damaged file gives a shorter answer and never a read outside the mapping.
// The single-precision steps of the lookup are written one operation per
// expression and this file is built with -ffp-contract=off, so that each step
// is rounded on its own and host and device compute the same answers.

#include "timezone/zonedb.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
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
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "timezone/zonedb_format.h"
#include "timezone/zonedb_internal.h"

// ---------------------------------------------------------------------------
// Conversions shared with the fallback zones.

namespace {

// The conversions themselves, file-local so that the lookup's inner loops get
// them inlined (the exported names below may be interposed in a shared
// library, which keeps the compiler from inlining them).
inline int32_t SaturateToInt32(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return INT32_MAX;
  if (value <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(value);
}

inline int64_t SaturateToInt64(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0f) return INT64_MAX;
  if (value <= -9223372036854775808.0f) return INT64_MIN;
  return static_cast<int64_t>(value);
}

inline float Scale(uint8_t precision) {
  return static_cast<float>(static_cast<int32_t>(1) << (precision - 1));
}

inline int32_t LatitudeToUnits(float latitude, float scale) {
  const float fraction = latitude / 90.0f;
  const float units = fraction * scale;
  return SaturateToInt32(units);
}

inline int32_t LongitudeToUnits(float longitude, float scale) {
  const float fraction = longitude / 180.0f;
  const float units = fraction * scale;
  return SaturateToInt32(units);
}

}  // namespace

int32_t ZDSaturateToInt32(float value) { return SaturateToInt32(value); }

int64_t ZDSaturateToInt64(float value) { return SaturateToInt64(value); }

float ZDScale(uint8_t precision) { return Scale(precision); }

int32_t ZDLatitudeToUnits(float latitude, float scale) { return LatitudeToUnits(latitude, scale); }

int32_t ZDLongitudeToUnits(float longitude, float scale) {
  return LongitudeToUnits(longitude, scale);
}

namespace {

// ---------------------------------------------------------------------------
// Numbers.

// Reads the variable-length number starting at `position`: 7 bits per byte,
// least significant group first, bit 7 set on all bytes but the last. Every
// byte taken lies before db->length. Returns the value and its byte count.
// Numbers are read once per vertex in every lookup: always inlined.
#define ZD_HOT inline __attribute__((always_inline))

ZD_HOT bool ReadNumberAt(const ZDDatabase* db, uint64_t position, uint32_t* value, uint32_t* size) {
  const uint64_t length = static_cast<uint64_t>(db->length);
  if (position + kZDMaxNumberBytes <= length) {
    // All five bytes a number may take lie inside the data: no further
    // bound checks are needed byte by byte.
    const uint8_t* bytes = db->mapping + position;
    uint32_t result = 0;
    for (uint32_t i = 0; i < kZDMaxNumberBytes; ++i) {
      const uint8_t byte = bytes[i];
      result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) {
        *value = result;
        *size = i + 1;
        return true;
      }
    }
    return false;  // a sixth byte would not fit in 32 bits
  }
  uint32_t result = 0;
  for (uint32_t i = 0; i < kZDMaxNumberBytes; ++i) {
    const uint64_t at = position + i;
    if (at >= length) return false;
    const uint8_t byte = db->mapping[at];
    result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      *value = result;
      *size = i + 1;
      return true;
    }
  }
  return false;
}

// Reads an unsigned number at *position and advances past it.
ZD_HOT bool ReadUnsigned(const ZDDatabase* db, uint32_t* position, uint32_t* value) {
  uint32_t size;
  if (!ReadNumberAt(db, *position, value, &size)) return false;
  *position += size;
  return true;
}

// A signed number is a magnitude in the upper 31 bits and a sign in bit 0
// (so -n is stored as 2n + 1 and a stored 1 means 0); not zig-zag.
ZD_HOT bool ReadSigned(const ZDDatabase* db, uint32_t* position, int32_t* value) {
  uint32_t raw;
  if (!ReadUnsigned(db, position, &raw)) return false;
  const int32_t magnitude = static_cast<int32_t>(raw >> 1);
  *value = (raw & 1) ? -magnitude : magnitude;
  return true;
}

// ---------------------------------------------------------------------------
// Opening.

const char* SourceFileName() {
  const char* slash = strrchr(__FILE__, '/');
  return slash ? slash + 1 : __FILE__;
}

ZDDatabase* FailOpen(ZDDatabase* db) {
  ZDCloseDatabase(db);
  return nullptr;
}

}  // namespace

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

// A long polygon is cut into chains of kChainVertices consecutive vertices.
// Chain j (j >= 1) starts at the edge from vertex jK-1, its base, and its box
// holds the base and the chain's vertices; chain 0 has no edge into it, and
// its record holds the first vertex in place of a base. A lookup that finds the test point
// strictly outside a chain's box, and the box farther than the nearest edge
// so far, steps over the chain without decoding it: inside such a box every
// vertex lies in two neighbouring quadrants, so the chain's quadrant steps add
// up to the step from its base to its last vertex, no vertex is the point, no
// edge jumps two quadrants and no edge is nearer. Record j of a polygon with C
// chains is chain j; record C holds the last vertex as its base.
struct ZDChain {
  uint32_t position;  // where the step of the chain's first vertex is stored
  int32_t baseLat, baseLon;
  int32_t minLat, minLon, maxLat, maxLon;
};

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
// reference holds the entry's zone (see ZDZoneText) and a target word (see
// below).
//
// A cell's references are stored in blocks of eight, each side in a row of
// its own, so that one block's box tests are a few vector comparisons of one
// cache line with no branch per box: whether a box holds the point is a coin
// toss, and each wrong guess of a branch costs more than the comparisons.
//
// Every cell that any box overlaps has a first block of its own, found from
// the cell's number without reading anything the lookup does not hold in
// its caches (see CellRank): most lookups then wait for one memory access.
// It holds the cell's first seven references; its last slot is a box that
// holds no point and tells where the rest continue, in blocks of their own,
// and the minimum latitude of the first of them. Unused slots hold boxes
// that hold no point.
constexpr uint32_t kBlockRefs = 8;
constexpr uint32_t kFirstBlockRefs = kBlockRefs - 1;
constexpr uint32_t kMoreSlot = kFirstBlockRefs;  // zone: first further block; target: their count
struct alignas(64) ZDRefBlock {
  int16_t minLat[kBlockRefs], minLon[kBlockRefs], maxLat[kBlockRefs], maxLon[kBlockRefs];
  uint32_t zone[kBlockRefs];
  uint32_t target[kBlockRefs];
};
static_assert(sizeof(ZDRefBlock) == 128, "a line of boxes, a line of the rest");

// target: bits 0-1 the kind (kRefEntry, or the direction of a rectangle
// answered from the reference, as in the entry's shape), bits 2-3 a
// rectangle's inset (how far its east side lies west of its box's), bits
// 4-31 the entry number. A rectangle of a larger inset is referred to as an
// entry; a file of more entries than the number holds gets no grid.
constexpr uint32_t kRefEntry = 0;  // everything is read from the entry
constexpr uint32_t kRefKindMask = 3;
constexpr uint32_t kRefInsetShift = 2;
constexpr uint32_t kRefInsetMask = 3;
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

struct ZDIndex {
  ZDIndexEntry* entries;  // the entries a lookup can test, in file order
  uint32_t entryCount;
  uint64_t* occupied;        // one bit per cell: whether any box overlaps it
  uint32_t* occupiedBefore;  // per word of occupied: the cells with a bit set in the words before
  ZDRefBlock* firstBlocks;   // one per occupied cell, in cell order
  ZDRefBlock* moreBlocks;    // the references after a cell's first seven, in entry order
  uint32_t occupiedCells;
  uint32_t moreBlockCount;
  uint32_t referenceCount;
  ZDZoneText* zones;
  uint32_t zoneCount;
  ZDChain* chains;  // the chain records of every long polygon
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
constexpr uint32_t kChainVertices = 32;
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

void FreeIndex(ZDIndex* index) {
  if (index == nullptr) return;
  free(index->entries);
  free(index->occupied);
  free(index->occupiedBefore);
  free(index->firstBlocks);
  free(index->moreBlocks);
  free(index->chains);
  free(index->zones);
  free(index);
}

// Appends the chain records of the polygon of `count` vertices stored from
// `position`. False when the polygon does not decode (it is then left to the
// lookup to meet the damage exactly where the plain scan does).
bool AddChains(const ZDDatabase* db, uint32_t position, uint32_t count, ZDChain** chains,
               uint32_t* used, uint32_t* capacity) {
  const uint32_t chainTotal = (count + kChainVertices - 1) / kChainVertices;
  const uint64_t needed = static_cast<uint64_t>(*used) + chainTotal + 1;
  if (needed >= UINT32_MAX) return false;
  if (needed > *capacity) {
    uint64_t grown = std::max<uint64_t>(needed, uint64_t{*capacity} * 2);
    if (grown >= UINT32_MAX) grown = needed;
    void* more = realloc(*chains, grown * sizeof(ZDChain));
    if (more == nullptr) return false;
    *chains = static_cast<ZDChain*>(more);
    *capacity = static_cast<uint32_t>(grown);
  }
  ZDChain* record = *chains + *used;
  int32_t lat = 0, lon = 0;
  for (uint32_t i = 0; i < count; ++i) {
    ZDChain& chain = record[i / kChainVertices];
    const uint32_t start = position;
    int32_t stepLat, stepLon;
    if (!ReadSigned(db, &position, &stepLat) || !ReadSigned(db, &position, &stepLon)) return false;
    const int32_t previousLat = lat, previousLon = lon;
    lat = static_cast<int32_t>(static_cast<uint32_t>(lat) + static_cast<uint32_t>(stepLat));
    lon = static_cast<int32_t>(static_cast<uint32_t>(lon) + static_cast<uint32_t>(stepLon));
    // Chain 0 has no base: its record holds the first vertex instead.
    if (i == 0) {
      chain = ZDChain{start, lat, lon, lat, lon, lat, lon};
    } else if (i % kChainVertices == 0) {
      chain = ZDChain{start,       previousLat, previousLon, previousLat,
                      previousLon, previousLat, previousLon};
    }
    chain.minLat = std::min(chain.minLat, lat);
    chain.maxLat = std::max(chain.maxLat, lat);
    chain.minLon = std::min(chain.minLon, lon);
    chain.maxLon = std::max(chain.maxLon, lon);
  }
  record[chainTotal] = ZDChain{position, lat, lon, lat, lon, lat, lon};
  *used += chainTotal + 1;
  return true;
}

uint32_t CellOf(const ZDIndex* index, int64_t units) {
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

// The number of the cell's first block: the cells before it that have
// references. Read from the bit map and its running counts, 49 KB on a grid
// of 513 cells a side, which stay in the core's caches.
ZD_HOT uint32_t CellRank(const ZDIndex* index, uint64_t cell) {
  const uint64_t below = (uint64_t{1} << (cell % 64)) - 1;
  return index->occupiedBefore[cell / 64] + CountBits(index->occupied[cell / 64] & below);
}

// The units of the south (west) side of the cells in row (column) `cell`.
int64_t CellCorner(const ZDIndex* index, uint32_t cell) {
  return (static_cast<int64_t>(cell) << index->shift) - index->origin;
}

// `units` less the cell's corner, in relative steps rounded down, not
// clamped. The difference of two int32 values fits an int64 with room; the
// right shift of a negative value is arithmetic (rounds down) in the
// compilers this builds with, as C++20 requires of all.
int64_t RelativeFloor(const ZDIndex* index, int64_t units, int64_t corner) {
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
void PutCellRef(const ZDIndex* index, const ZDIndexEntry& e, uint32_t entryNumber, uint32_t zone,
                uint32_t row, uint32_t column, ZDRefBlock* block, uint32_t k) {
  const int64_t south = CellCorner(index, row), west = CellCorner(index, column);
  bool exact = index->quantumShift == 0;
  block->minLat[k] = ClampRelative(RelativeFloor(index, e.minLat, south), &exact);
  block->minLon[k] = ClampRelative(RelativeFloor(index, e.minLon, west), &exact);
  block->maxLat[k] = ClampRelative(RelativeFloor(index, e.maxLat, south), &exact);
  block->maxLon[k] = ClampRelative(RelativeFloor(index, e.maxLon, west), &exact);
  block->zone[k] = zone;
  const uint32_t inset = e.shape >> kShapeInsetShift;
  const uint32_t kind = exact && e.shape != kShapeOutline && inset <= kRefInsetMask
                            ? e.shape & kShapeDirectionMask
                            : kRefEntry;
  block->target[k] =
      kind | (kind == kRefEntry ? 0 : inset << kRefInsetShift) | (entryNumber << kRefEntryShift);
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
bool CollectEntries(const ZDDatabase* db, ZDIndex* index) {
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

bool LocateString(const ZDDatabase* db, uint32_t* position, bool* isInline, uint64_t* textStart,
                  uint32_t* textLength, bool* textOk);

// The zone records the entries name, and where their first values lie.
// False when memory runs out.
bool CollectZones(const ZDDatabase* db, ZDIndex* index) {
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
uint32_t ZoneNumber(const ZDIndex* index, uint32_t zoneRun) {
  const ZDZoneText* begin = index->zones;
  const ZDZoneText* at =
      std::lower_bound(begin, begin + index->zoneCount, zoneRun,
                       [](const ZDZoneText& zone, uint32_t run) { return zone.zoneRun < run; });
  return static_cast<uint32_t>(at - index->zones);
}

// Null when the file is not well formed for a grid or memory runs out.
ZDIndex* BuildIndex(const ZDDatabase* db) {
  ZDIndex* index = static_cast<ZDIndex*>(calloc(1, sizeof(ZDIndex)));
  if (index == nullptr) return nullptr;
  if (!CollectEntries(db, index) || index->entryCount > kMaxGridEntries ||
      !CollectZones(db, index)) {
    FreeIndex(index);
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
    FreeIndex(index);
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
    FreeIndex(index);
    return nullptr;
  }

  // Second pass: which cells have references, where each cell's further
  // blocks start, then the references in entry order.
  const size_t words = (cells + 63) / 64;
  index->occupied = static_cast<uint64_t*>(calloc(words, sizeof(uint64_t)));
  index->occupiedBefore = static_cast<uint32_t*>(malloc(words * sizeof(uint32_t)));
  if (index->occupied == nullptr || index->occupiedBefore == nullptr) {
    free(counts);
    FreeIndex(index);
    return nullptr;
  }
  uint32_t more = 0;
  for (uint64_t cell = 0; cell < cells; ++cell) {
    const uint32_t n = counts[cell];
    if (n != 0) index->occupied[cell / 64] |= uint64_t{1} << (cell % 64);
    counts[cell] = more;  // now the cell's first further block
    if (n > kFirstBlockRefs) more += (n - kFirstBlockRefs + kBlockRefs - 1) / kBlockRefs;
  }
  uint32_t occupiedCells = 0;
  for (size_t w = 0; w < words; ++w) {
    index->occupiedBefore[w] = occupiedCells;
    occupiedCells += CountBits(index->occupied[w]);
  }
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
    FreeIndex(index);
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
        const uint32_t slot = fill[cell]++;
        ZDRefBlock& first = index->firstBlocks[CellRank(index, cell)];
        if (slot < kFirstBlockRefs) {
          PutCellRef(index, e, i, zone, r, c, &first, slot);
          continue;
        }
        const uint32_t further = (slot - kFirstBlockRefs) / kBlockRefs;
        ZDRefBlock* block = &index->moreBlocks[counts[cell] + further];
        const uint32_t k = (slot - kFirstBlockRefs) % kBlockRefs;
        PutCellRef(index, e, i, zone, r, c, block, k);
        if (slot == kFirstBlockRefs) {
          first.minLat[kMoreSlot] = block->minLat[k];
          first.zone[kMoreSlot] = counts[cell];
        }
        first.target[kMoreSlot] = further + 1;
      }
    }
  }
  free(counts);
  free(fill);
  return index;
}

}  // namespace

namespace {

// Where the text of the string at *position lies. Advances *position past
// the string's number (and past an inline text); false, with *position left
// unchanged, when the number cannot be read.
bool LocateString(const ZDDatabase* db, uint32_t* position, bool* isInline, uint64_t* textStart,
                  uint32_t* textLength, bool* textOk) {
  uint32_t number, numberSize;
  if (!ReadNumberAt(db, *position, &number, &numberSize)) return false;
  *position += numberSize;
  *isInline = number < kZDFirstReference;
  *textOk = false;
  if (*isInline) {
    *textStart = *position;
    *textLength = number;
  } else {
    // Header strings are read while metadataOffset is still 0, so their
    // references resolve from the first byte of the file.
    const uint32_t target = db->metadataOffset + (number - kZDFirstReference);
    uint32_t lengthSize;
    if (!ReadNumberAt(db, target, textLength, &lengthSize)) return true;
    if (*textLength > kZDMaxReferencedLength) return true;
    *textStart = static_cast<uint64_t>(target) + lengthSize;
  }
  // The text must lie before db->length like every number does. A string
  // whose text would run past the data (into the digest or beyond the end
  // of the file) is refused rather than cut short. The position then stays
  // right after the string's number.
  *textOk = *textStart + *textLength <= static_cast<uint64_t>(db->length);
  return true;
}

// Unmasks the text into copy and ends it with a NUL. Eight bytes at a time:
// zone names are a dozen or two bytes long and copied on every lookup. With
// `spare`, the caller has room for 6 more bytes after the NUL, and the tail
// is then one more word too: a byte loop of a varying count is a branch the
// processor guesses wrong on most lookups. The word stays inside the mapping
// for any text that ends before the digest (its 20 bytes are mapped after
// the data); the check keeps that so for any other caller.
void CopyText(const ZDDatabase* db, uint64_t textStart, uint32_t textLength, char* copy,
              bool spare) {
  const uint8_t* text = db->mapping + textStart;
  constexpr uint64_t kWordMask = uint64_t{kZDTextMask} * 0x0101010101010101u;
  uint32_t i = 0;
  for (; i + 8 <= textLength; i += 8) {
    uint64_t word;
    memcpy(&word, text + i, sizeof(word));
    word ^= kWordMask;
    memcpy(copy + i, &word, sizeof(word));
  }
  const uint64_t mapped = static_cast<uint64_t>(db->length) + kZDDigestSize;
  if (spare && i < textLength && textStart + i + 8 <= mapped) {
    uint64_t word;
    memcpy(&word, text + i, sizeof(word));
    word ^= kWordMask;
    memcpy(copy + i, &word, sizeof(word));
  } else {
    for (; i < textLength; ++i) copy[i] = static_cast<char>(text[i] ^ kZDTextMask);
  }
  copy[textLength] = '\0';
}

}  // namespace

char* ZDParseString(const ZDDatabase* db, uint32_t* position) {
  bool isInline, textOk;
  uint64_t textStart;
  uint32_t textLength;
  if (!LocateString(db, position, &isInline, &textStart, &textLength, &textOk) || !textOk) {
    return nullptr;
  }
  char* copy = static_cast<char*>(malloc(textLength + 1));
  if (isInline) *position += textLength;
  if (copy == nullptr) return nullptr;
  CopyText(db, textStart, textLength, copy, false);
  return copy;
}

namespace {
std::atomic<FILE*> diagnosticStream{nullptr};

FILE* DiagnosticStream() {
  FILE* stream = diagnosticStream.load();
  return stream != nullptr ? stream : stdout;
}
}  // namespace

void ZDSetDiagnosticStream(FILE* stream) { diagnosticStream.store(stream); }

ZDDatabase* ZDOpenDatabase(const char* path) {
  ZDDatabase* db = static_cast<ZDDatabase*>(calloc(1, sizeof(ZDDatabase)));
  if (db == nullptr) return nullptr;
  db->fd = -1;

  fprintf(DiagnosticStream(), "%s %d , open file : %s \n", SourceFileName(), __LINE__,
          path ? path : "(null)");
  if (path == nullptr) return FailOpen(db);

  db->fd = open(path, O_RDONLY | O_CLOEXEC);
  if (db->fd < 0) return FailOpen(db);

  const off_t size = lseek(db->fd, 0, SEEK_END);
  if (size < kZDMinFileSize) return FailOpen(db);
  if (lseek(db->fd, 0, SEEK_SET) != 0) return FailOpen(db);

  // The whole file is mapped, digest included, so ZDGetChecksum can be read.
  void* mapping = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, db->fd, 0);
  if (mapping == MAP_FAILED) return FailOpen(db);
  db->mapping = static_cast<const uint8_t*>(mapping);
  db->length = size - kZDDigestSize;
  db->checksum = db->mapping + db->length;

  if (db->length < kZDFixedHeaderSize) return FailOpen(db);
  if (memcmp(db->mapping, kZDMagic, kZDMagicSize) != 0) return FailOpen(db);
  db->tableType = db->mapping[3];
  db->version = db->mapping[4];
  db->precision = db->mapping[5];
  db->fieldCount = db->mapping[6];

  // The coordinate scale 1 << (precision - 1) must be a positive int32.
  if (db->precision < kZDMinPrecision || db->precision > kZDMaxPrecision) return FailOpen(db);

  uint32_t position = kZDFixedHeaderSize;
  if (db->fieldCount > 0) {
    db->fieldNames = static_cast<char**>(calloc(db->fieldCount, sizeof(char*)));
    if (db->fieldNames == nullptr) return FailOpen(db);
    for (uint32_t i = 0; i < db->fieldCount; ++i) {
      db->fieldNames[i] = ZDParseString(db, &position);  // null is kept
    }
  }
  db->notice = ZDParseString(db, &position);
  if (db->notice == nullptr) return FailOpen(db);

  uint32_t indexSize, metadataSize, dataSize;
  if (!ReadUnsigned(db, &position, &indexSize) || !ReadUnsigned(db, &position, &metadataSize) ||
      !ReadUnsigned(db, &position, &dataSize)) {
    return FailOpen(db);
  }
  db->bboxOffset = position;
  db->metadataOffset = position + indexSize;
  db->dataOffset = position + indexSize + metadataSize;

  // The regions must fill the data exactly. The sum is taken without
  // wrapping: sizes that only add up modulo 2^32 would put the regions out
  // of order.
  const uint64_t end = static_cast<uint64_t>(position) + indexSize + metadataSize + dataSize;
  if (end != static_cast<uint64_t>(db->length)) return FailOpen(db);

  // Without a grid (a file it does not fit, or no memory) lookups scan.
  db->index = BuildIndex(db);
  return db;
}

void ZDCloseDatabase(ZDDatabase* db) {
  if (db == nullptr) return;
  if (db->fieldNames != nullptr) {
    for (uint32_t i = 0; i < db->fieldCount; ++i) free(db->fieldNames[i]);
    free(db->fieldNames);
  }
  free(db->notice);
  FreeIndex(db->index);
  if (db->mapping != nullptr) {
    munmap(const_cast<uint8_t*>(db->mapping), static_cast<size_t>(db->length + kZDDigestSize));
  }
  if (db->fd >= 0) close(db->fd);
  free(db);
}

uint8_t ZDgetDBVersion(const ZDDatabase* db) { return db->version; }
uint8_t ZDGetTableType(const ZDDatabase* db) { return db->tableType; }
const char* ZDGetNotice(const ZDDatabase* db) { return db->notice; }
const uint8_t* ZDGetChecksum(const ZDDatabase* db) { return db->checksum; }
const uint8_t* ZDGetMapping(const ZDDatabase* db) { return db->mapping; }
int32_t ZDGetLength(const ZDDatabase* db) { return static_cast<int32_t>(db->length); }

// ---------------------------------------------------------------------------
// Lookup.

namespace {

struct Vertex {
  int32_t lat;
  int32_t lon;
};

// Coordinates are accumulated with two's-complement wrap-around, as the
// device does, without signed overflow.
int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

struct LookupState {
  const ZDDatabase* db;
  int32_t latF;  // the point in units, for the bounding boxes
  int32_t lonF;
  Vertex p;  // the test point: 3 longitude units west of lonF
  bool wantDistance;
  bool pointIsSmall;  // both coordinates of p within [-2^23, 2^23)
  uint64_t best;      // smallest squared distance so far
};

// Records found so far. They are gathered on the stack (on the heap once
// there are more than a few) and copied into the caller's array at the end,
// which is then allocated once at its final size: most points lie in one or
// two zones, and an exact-size allocation is served from the allocator's
// per-thread cache without splitting or merging chunks.
constexpr size_t kInlineRecords = 8;

constexpr uint32_t kNoZone = UINT32_MAX;

struct ResultList {
  ZDResult* records;
  size_t count;
  size_t capacity;
  // The zone number (see ZDZoneText) of the lone record, when it is known.
  uint32_t loneZone;
  ZDResult inlineRecords[kInlineRecords];

  ResultList() : records(inlineRecords), count(0), capacity(kInlineRecords), loneZone(kNoZone) {}
  ~ResultList() {
    if (records != inlineRecords) free(records);
  }
  ResultList(const ResultList&) = delete;
  ResultList& operator=(const ResultList&) = delete;
};

// Quadrants around the test point, counted counter-clockwise from north-east:
// 0 north-east, 1 north-west, 2 south-west, 3 south-east (a vertex on the
// point's latitude counts as north, on its longitude as east). Computed
// without a branch: a polygon's vertices wander round the point.
int Quadrant(Vertex v, Vertex p) {
  const int south = v.lat < p.lat;
  const int west = v.lon < p.lon;
  return (south << 1) | (south ^ west);
}

// The edge's line as lat = a * lon + b, in single precision.
void EdgeLine(Vertex prev, Vertex cur, float* a, float* b) {
  const float dLat = static_cast<float>(cur.lat) - static_cast<float>(prev.lat);
  const float dLon = static_cast<float>(cur.lon) - static_cast<float>(prev.lon);
  *a = dLat / dLon;
  const float aLon = *a * static_cast<float>(cur.lon);
  *b = static_cast<float>(cur.lat) - aLon;
}

bool Between(int32_t value, int32_t end1, int32_t end2) {
  return end1 <= end2 ? (end1 <= value && value <= end2) : (end2 <= value && value <= end1);
}

// Keeps in state.best the squared distance (latitude units) from the test
// point to the edge prev-cur, when it is smaller.
void UpdateDistance(LookupState* state, Vertex prev, Vertex cur) {
  const float pLat = static_cast<float>(state->p.lat);
  const float pLon = static_cast<float>(state->p.lon);

  // The foot of the perpendicular from the point on the edge's line.
  float footLat, footLon;
  if (cur.lat != prev.lat && cur.lon != prev.lon) {
    float a, b;
    EdgeLine(prev, cur, &a, &b);
    const float aLat = a * pLat;
    const float along = aLat + pLon;
    const float aa = a * a;
    const float denominator = aa + 1.0f;
    const float ab = a * b;
    const float lonNumerator = along - ab;
    footLon = lonNumerator / denominator;
    const float aAlong = a * along;
    const float latNumerator = b + aAlong;
    footLat = latNumerator / denominator;
  } else if (cur.lat == prev.lat && cur.lon != prev.lon) {  // east-west edge
    footLat = static_cast<float>(cur.lat);
    footLon = pLon;
  } else {  // north-south edge, or a repeated vertex
    footLat = pLat;
    footLon = static_cast<float>(prev.lon);
  }

  int64_t dLat, dLon;
  if (Between(SaturateToInt32(footLon), prev.lon, cur.lon) &&
      Between(SaturateToInt32(footLat), prev.lat, cur.lat)) {
    const float footDLat = footLat - pLat;
    const float footDLon = footLon - pLon;
    dLat = SaturateToInt64(footDLat);
    dLon = SaturateToInt64(footDLon);
  } else {  // the foot is off the segment: measure to the current vertex
    dLat = static_cast<int64_t>(cur.lat) - state->p.lat;
    dLon = static_cast<int64_t>(cur.lon) - state->p.lon;
  }
  // A longitude unit is twice a latitude unit, hence the factor 4.
  const uint64_t uLat = static_cast<uint64_t>(dLat);
  const uint64_t uLon = static_cast<uint64_t>(dLon);
  const uint64_t squared = uLat * uLat + 4 * (uLon * uLon);
  if (squared < state->best) state->best = squared;
}

// How far `value` lies outside [min(end1, end2), max(end1, end2)], less 2
// and at least 0. Written with values, not std::min's references, so that it
// compiles to conditional moves: which end is the smaller one depends on the
// edge's direction, a branch guessed wrong on every other edge.
ZD_HOT int32_t Gap(int32_t end1, int32_t end2, int32_t value) {
  const int32_t low = end1 < end2 ? end1 : end2;
  const int32_t high = end1 < end2 ? end2 : end1;
  const int32_t below = low - value;
  const int32_t above = value - high;
  const int32_t outside = below > above ? below : above;
  return (outside > 2 ? outside : 2) - 2;
}

// Whether the edge prev-cur could bring state.best down. The squared distance
// UpdateDistance computes for an edge is never below the one from the point
// to the edge's bounding box with each axis shortened by 2 units: a foot
// accepted as on the segment truncates into the box, so it lies less than one
// unit outside it, and rounding the difference to the point and truncating it
// cost at most one more unit while every coordinate is below 2^23 in
// magnitude (so every difference is exact in single precision). Edges that
// cannot win are skipped without changing the result; beyond 2^23 every edge
// is computed (the bound is then 0).
ZD_HOT uint64_t DistanceLowerBound(const LookupState* state, Vertex prev, Vertex cur) {
  // All four coordinates within [-2^23, 2^23): each offset fits 24 bits.
  constexpr uint32_t kHalf = 1u << 23;
  const uint32_t spread =
      (static_cast<uint32_t>(prev.lat) + kHalf) | (static_cast<uint32_t>(prev.lon) + kHalf) |
      (static_cast<uint32_t>(cur.lat) + kHalf) | (static_cast<uint32_t>(cur.lon) + kHalf);
  if (spread >= 2 * kHalf || !state->pointIsSmall) return 0;
  const Vertex p = state->p;
  const int32_t gapLat = Gap(prev.lat, cur.lat, p.lat);
  const int32_t gapLon = Gap(prev.lon, cur.lon, p.lon);
  return static_cast<uint64_t>(static_cast<int64_t>(gapLat) * gapLat) +
         4 * static_cast<uint64_t>(static_cast<int64_t>(gapLon) * gapLon);
}

ZD_HOT bool EdgeMayBeCloser(const LookupState* state, Vertex prev, Vertex cur) {
  return DistanceLowerBound(state, prev, cur) < state->best;
}

enum class PolygonOutcome { ReadFailed, NoResult, Result };

void MarkOnBorder(LookupState* state) {
  if (state->wantDistance) state->best = 0;
}

// Tests whether the ring of `count` vertices whose first step is at
// `position` holds the test point, by counting quadrant steps around it:
// -4 for a clockwise ring around the point, +4 for a counter-clockwise one.
// Whether the chain can be stepped over (see ZDChain): the test point lies
// strictly outside its box, and the box is no nearer than the nearest edge
// so far.
bool ChainCannotMatter(const LookupState* state, const ZDChain& chain) {
  const Vertex p = state->p;
  if (!(chain.minLat > p.lat || chain.maxLat < p.lat || chain.minLon > p.lon ||
        chain.maxLon < p.lon)) {
    return false;
  }
  if (!state->wantDistance) return true;
  return !EdgeMayBeCloser(state, Vertex{chain.minLat, chain.minLon},
                          Vertex{chain.maxLat, chain.maxLon});
}

// The quadrant count of a path that stays in two neighbouring quadrants.
int32_t NeighbourStep(int from, int to) {
  if (to == from) return 0;
  return to == (from + 1) % 4 ? 1 : -1;
}

// The safezone is the smallest distance over every edge of every polygon
// tested, and the order in which edges are measured does not change a
// minimum. Measuring first the edges of the chain whose box lies nearest the
// point brings state.best close to its final value at once, so the walk
// below steps over the chains and skips the edges that cannot be nearer,
// instead of measuring everything before the point's own neighbourhood.
void MeasureNearestChain(LookupState* state, uint32_t count, const ZDChain* chains) {
  const uint32_t chainCount = (count + kChainVertices - 1) / kChainVertices;
  uint64_t nearest = UINT64_MAX;
  uint32_t pick = 0;
  for (uint32_t j = 0; j < chainCount; ++j) {
    const uint64_t bound = DistanceLowerBound(state, Vertex{chains[j].minLat, chains[j].minLon},
                                              Vertex{chains[j].maxLat, chains[j].maxLon});
    if (bound < nearest) {
      nearest = bound;
      pick = j;
    }
  }
  if (nearest >= state->best) return;
  const ZDChain& chain = chains[pick];
  uint32_t position = chain.position;
  // Chain 0 starts at the first vertex, which has no edge into it; a later
  // chain starts at the edge from its base.
  Vertex cur = pick == 0 ? Vertex{0, 0} : Vertex{chain.baseLat, chain.baseLon};
  const uint32_t end = std::min(count, (pick + 1) * kChainVertices);
  for (uint32_t i = pick * kChainVertices; i < end; ++i) {
    int32_t stepLat, stepLon;
    if (!ReadSigned(state->db, &position, &stepLat) ||
        !ReadSigned(state->db, &position, &stepLon)) {
      return;
    }
    const Vertex prev = cur;
    cur.lat = WrapAdd(cur.lat, stepLat);
    cur.lon = WrapAdd(cur.lon, stepLon);
    if (i > 0 && EdgeMayBeCloser(state, prev, cur)) UpdateDistance(state, prev, cur);
  }
}

PolygonOutcome TestPolygon(LookupState* state, uint32_t position, uint32_t count,
                           const ZDChain* chains, ZDLookupResult* code) {
  // A ring without vertices has no edge and holds nothing.
  if (count == 0) return PolygonOutcome::NoResult;
  if (chains != nullptr && state->wantDistance) MeasureNearestChain(state, count, chains);

  const Vertex p = state->p;
  Vertex cur{0, 0}, prev{0, 0}, first{0, 0};
  int prevQuadrant = 0;
  int32_t winding = 0;
  for (uint32_t i = 0; i <= count; ++i) {
    if (chains != nullptr && i % kChainVertices == 0 && i < count) {
      const uint32_t chain = i / kChainVertices;
      if (ChainCannotMatter(state, chains[chain])) {
        // Step over the chain to its last vertex, the next record's base.
        const ZDChain& next = chains[chain + 1];
        const Vertex last{next.baseLat, next.baseLon};
        const int quadrant = Quadrant(last, p);
        if (i == 0) {
          first = Vertex{chains[0].baseLat, chains[0].baseLon};
          prevQuadrant = Quadrant(first, p);
        }
        winding += NeighbourStep(prevQuadrant, quadrant);
        cur = prev = last;
        prevQuadrant = quadrant;
        position = next.position;
        i = std::min(count, (chain + 1) * kChainVertices) - 1;
        continue;
      }
    }
    if (i < count) {
      int32_t stepLat, stepLon;
      if (!ReadSigned(state->db, &position, &stepLat) ||
          !ReadSigned(state->db, &position, &stepLon)) {
        return PolygonOutcome::ReadFailed;
      }
      cur.lat = WrapAdd(cur.lat, stepLat);
      cur.lon = WrapAdd(cur.lon, stepLon);
      if (i == 0) first = cur;
    } else {
      cur = first;  // the closing edge
    }

    if (cur.lat == p.lat && cur.lon == p.lon) {
      *code = ZDLookupResult::OnBorderVertex;
      MarkOnBorder(state);
      return PolygonOutcome::Result;
    }
    const int quadrant = Quadrant(cur, p);
    if (i > 0) {
      if (quadrant == prevQuadrant) {
        // same quadrant: no turn around the point
      } else if (quadrant == (prevQuadrant + 1) % 4) {
        winding += 1;
      } else if ((quadrant + 1) % 4 == prevQuadrant) {
        winding -= 1;
      } else {
        // The edge jumps two quadrants: which way round it passes
        // depends on where it crosses the point's latitude.
        float a, b;
        EdgeLine(prev, cur, &a, &b);
        const float rise = static_cast<float>(p.lat) - b;
        const int32_t crossing = SaturateToInt32(rise / a);
        if (crossing == p.lon) {
          *code = ZDLookupResult::OnBorderSegment;
          MarkOnBorder(state);
          return PolygonOutcome::Result;
        }
        const int32_t turn = p.lon > crossing ? 2 : -2;
        winding += cur.lat < p.lat ? turn : -turn;
      }
      if (state->wantDistance && EdgeMayBeCloser(state, prev, cur)) {
        UpdateDistance(state, prev, cur);
      }
    }
    prev = cur;
    prevQuadrant = quadrant;
  }

  switch (winding) {
    case -4:
      *code = ZDLookupResult::InZone;
      return PolygonOutcome::Result;
    case 0:
      return PolygonOutcome::NoResult;
    case 4:
      *code = ZDLookupResult::InExcludedZone;
      return PolygonOutcome::Result;
    default:
      *code = ZDLookupResult::OnBorderSegment;
      MarkOnBorder(state);
      return PolygonOutcome::Result;
  }
}

// Appends a record. False when out of memory.
bool AppendResult(ResultList* list, ZDLookupResult code, uint32_t zoneOffset,
                  const ZDDatabase* db) {
  if (list->count == list->capacity) {
    const size_t capacity = list->capacity * 2;
    const bool onStack = list->records == list->inlineRecords;
    void* grown = onStack ? malloc(capacity * sizeof(ZDResult))
                          : realloc(list->records, capacity * sizeof(ZDResult));
    if (grown == nullptr) return false;
    if (onStack) memcpy(grown, list->inlineRecords, sizeof(list->inlineRecords));
    list->records = static_cast<ZDResult*>(grown);
    list->capacity = capacity;
  }
  list->records[list->count++] =
      ZDResult{code, zoneOffset, db->fieldCount, db->fieldNames, nullptr};
  return true;
}

// Scans the index entries from `begin` up to `end` (an entry boundary), with
// the running zone and polygon offsets as they stand at `begin`, and appends
// a record for every polygon that gives a code. Stops at the first entry
// lying wholly north of the point, and at the first sign of damage.
void ScanIndexRange(LookupState* state, uint32_t begin, uint32_t end, uint32_t zoneRun,
                    uint32_t polyRun, ResultList* list) {
  const ZDDatabase* db = state->db;
  uint32_t position = begin;
  while (position < end) {
    if (position >= static_cast<uint64_t>(db->length)) return;
    int32_t minLat, minLon, maxLat, maxLon, zoneStep;
    uint32_t polyStep;
    if (!ReadSigned(db, &position, &minLat) || !ReadSigned(db, &position, &minLon) ||
        !ReadSigned(db, &position, &maxLat) || !ReadSigned(db, &position, &maxLon) ||
        !ReadSigned(db, &position, &zoneStep) || !ReadUnsigned(db, &position, &polyStep)) {
      return;
    }
    if (minLat > state->latF) return;  // sorted by minimum latitude
    zoneRun += static_cast<uint32_t>(zoneStep);
    polyRun += polyStep;

    // Closed box: a point on its edge is inside.
    if (minLon > state->lonF || maxLat < state->latF || maxLon < state->lonF) continue;
    // The zone record and the polygon must lie inside their regions.
    if (static_cast<uint64_t>(db->metadataOffset) + zoneRun >= db->dataOffset) continue;
    if (static_cast<uint64_t>(db->dataOffset) + polyRun >= static_cast<uint64_t>(db->length)) {
      continue;
    }

    uint32_t polygon = db->dataOffset + polyRun;
    uint32_t vertexCount;
    if (!ReadUnsigned(db, &polygon, &vertexCount)) return;
    if (vertexCount > kZDMaxPolygonVertices) return;

    ZDLookupResult code;
    switch (TestPolygon(state, polygon, vertexCount, nullptr, &code)) {
      case PolygonOutcome::ReadFailed:
        return;
      case PolygonOutcome::NoResult:
        break;
      case PolygonOutcome::Result:
        if (!AppendResult(list, code, zoneRun, db)) return;
        break;
    }
  }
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

// A scan that runs out of memory ends there, as the plain scan does.
enum class GridScan { Answered, ScanTheFile };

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

// Tests the entry's polygon (reading it from the file) and appends its
// record when it gives a code. False when the scan ends here.
bool TestEntryPolygon(LookupState* state, const ZDIndex* index, const ZDIndexEntry& e,
                      ResultList* list) {
  const ZDDatabase* db = state->db;
  uint32_t polygon = db->dataOffset + e.polyRun;
  uint32_t vertexCount = 0;
  ReadUnsigned(db, &polygon, &vertexCount);  // proven readable when the grid was built
  ZDLookupResult code;
  const ZDChain* chains = e.chains == kNoChains ? nullptr : index->chains + e.chains;
  switch (TestPolygon(state, polygon, vertexCount, chains, &code)) {
    case PolygonOutcome::ReadFailed:
      return false;
    case PolygonOutcome::NoResult:
      return true;
    case PolygonOutcome::Result:
      return AppendResult(list, code, e.zoneRun, db);
  }
  return false;
}

// Looks further at the boxes of the block that hold the point (bit k of
// `holds` for box k), in order. `p` is the test point relative to the
// cell's corner. False when the scan ends here.
ZD_HOT bool TestBlockHits(LookupState* state, const ZDIndex* index, const ZDRefBlock& block,
                          uint32_t holds, Vertex p, ResultList* list) {
  while (holds != 0) {
    const uint32_t k = static_cast<uint32_t>(__builtin_ctz(holds));
    holds &= holds - 1;
    const uint32_t target = block.target[k];
    const uint32_t kind = target & kRefKindMask;
    if (kind != kRefEntry) {
      const int32_t east =
          block.maxLon[k] - static_cast<int32_t>((target >> kRefInsetShift) & kRefInsetMask);
      const ZDZoneText& zone = index->zones[block.zone[k]];
      const RectangleHit hit = TestRectangle(state, p, block.minLat[k], block.minLon[k],
                                             block.maxLat[k], east, kind, zone.zoneRun, list);
      if (hit.inside) {
        if (!hit.appended) return false;
        list->loneZone = block.zone[k];  // read when this is the only record
        continue;
      }
      // On or near its sides: the polygon test decides.
      if (!TestEntryPolygon(state, index, index->entries[target >> kRefEntryShift], list))
        return false;
      continue;
    }
    // The relative box may be wider than the entry's: test the entry's.
    const ZDIndexEntry& e = index->entries[target >> kRefEntryShift];
    if (e.minLat > state->latF) return false;  // the plain scan stops here
    if ((e.minLon > state->lonF) | (e.maxLat < state->latF) | (e.maxLon < state->lonF)) continue;
    if (e.shape != kShapeOutline) {
      const RectangleHit hit =
          TestRectangle(state, state->p, e.minLat, e.minLon, e.maxLat, RectangleEast(e),
                        e.shape & kShapeDirectionMask, e.zoneRun, list);
      if (hit.inside) {
        if (!hit.appended) return false;
        continue;
      }
    }
    if (!TestEntryPolygon(state, index, e, list)) return false;
  }
  return true;
}

// The same visit as ScanIndexRange over the whole index, through the grid:
// only the entries listed in the point's cell can hold it, in file order.
// Every box after the first one lying north of the point lies north of it
// too (the plain scan stops there), so a box test fails on them and the
// scan of the blocks ends where a block starts north of the point. A point
// too far outside the grid for relative coordinates is left to the plain
// scan.
GridScan ScanGrid(LookupState* state, const ZDIndex* index, ResultList* list) {
  const uint32_t row = CellOf(index, state->latF), column = CellOf(index, state->lonF);
  const uint64_t cell = static_cast<uint64_t>(row) * index->cellsPerAxis + column;
  if ((index->occupied[cell / 64] & (uint64_t{1} << (cell % 64))) == 0) return GridScan::Answered;
  const ZDRefBlock& first = index->firstBlocks[CellRank(index, cell)];
  // Both lines of the block, asked for together.
  __builtin_prefetch(first.minLat);
  __builtin_prefetch(first.zone);
  const int64_t south = CellCorner(index, row), west = CellCorner(index, column);
  const int64_t relativeLat = RelativeFloor(index, state->latF, south);
  const int64_t relativeLon = RelativeFloor(index, state->lonF, west);
  if (relativeLat <= kRelativeMin || relativeLat >= kRelativeMax || relativeLon <= kRelativeMin ||
      relativeLon >= kRelativeMax) {
    return GridScan::ScanTheFile;
  }
  const int16_t lat = static_cast<int16_t>(relativeLat), lon = static_cast<int16_t>(relativeLon);
  // The test point relative to the corner; used only with references whose
  // relative coordinates are exact, which are in single units.
  const Vertex p{static_cast<int32_t>(state->p.lat - south),
                 static_cast<int32_t>(state->p.lon - west)};
  if (!TestBlockHits(state, index, first, BlockHolds(first, lat, lon), p, list))
    return GridScan::Answered;
  if (first.minLat[kMoreSlot] > lat) return GridScan::Answered;  // also when there are no more
  const ZDRefBlock* block = index->moreBlocks + first.zone[kMoreSlot];
  const ZDRefBlock* end = block + first.target[kMoreSlot];
  for (const ZDRefBlock* ahead = block; ahead < end && ahead < block + 2; ++ahead) {
    __builtin_prefetch(ahead->minLat);
    __builtin_prefetch(ahead->zone);
  }
  for (; block < end; ++block) {
    if (block->minLat[0] > lat) return GridScan::Answered;
    if (!TestBlockHits(state, index, *block, BlockHolds(*block, lat, lon), p, list))
      return GridScan::Answered;
  }
  return GridScan::Answered;
}

// Folds the records of each zone into one: a border code wins, otherwise the
// zone holds the point when its outlines outnumber its excluded areas (or the
// other way round: a lone counter-clockwise outline still counts as in zone).
// Zones that cancel out are dropped. The order of first appearance is kept.
void FoldByZone(ResultList* list) {
  ZDResult* records = list->records;
  if (list->count == 1) {
    // A lone record: an outline or an excluded area alone folds to in zone.
    if (records[0].code == ZDLookupResult::InExcludedZone) records[0].code = ZDLookupResult::InZone;
    return;
  }
  list->loneZone = kNoZone;  // whichever record is left, its zone is found from its offset
  for (size_t i = 0; i < list->count; ++i) {
    if (records[i].code == ZDLookupResult::Ignore) continue;
    const uint32_t zone = records[i].zoneOffset;
    int32_t tally = 0;
    bool onBorder = false;
    ZDLookupResult borderCode = ZDLookupResult::Ignore;
    for (size_t j = i; j < list->count; ++j) {
      if (records[j].zoneOffset != zone) continue;
      if (records[j].code == ZDLookupResult::InZone) {
        tally += 1;
      } else if (records[j].code == ZDLookupResult::InExcludedZone) {
        tally -= 1;
      } else {
        onBorder = true;
        borderCode = records[j].code;
      }
      records[j].code = ZDLookupResult::Ignore;
    }
    if (onBorder) {
      records[i].code = borderCode;
    } else if (tally != 0) {
      records[i].code = ZDLookupResult::InZone;
    }
  }

  size_t kept = 0;
  for (size_t i = 0; i < list->count; ++i) {
    if (records[i].code != ZDLookupResult::Ignore) records[kept++] = records[i];
  }
  list->count = kept;
}

// The caller's array: the records, the terminator, and after it each
// record's value slots and the text of its zone's first field value, in one
// allocation; ZDFreeResults tells by the terminator's mark. A database
// without fields has no slot for a value, so its records keep values null.
// Where the one allocation cannot be had, the records get an array of their
// own and each record separate allocations, as before.
constexpr uint32_t kSeparateValues = 0;
constexpr uint32_t kValuesInArray = 1;
constexpr uint32_t kValuesInAnswerBlock = 2;  // the same, in a block of kAnswerBlockBytes

// Answers that fit (no zone, or one zone and its name) are made in blocks of
// one size, and each thread keeps the last such block it released for its
// next answer. Most lookups then make and release their answer without the
// allocator, whose two calls cost more than the rest of a lookup at sea.
//
// The kept block is a thread_local of a trivial type (no destructor for the
// runtime to run); a thread-specific key, set once per thread on its first
// kept block, frees it when the thread ends. Key destructors run after the
// thread's C++ thread_local destructors and before its thread-local storage
// goes; a block released from another key's destructor after this one ran
// is kept again and the key set again, which makes the thread run this
// destructor once more. The destructor is code of this library, which the
// system server, like any process that loads it through the VM, never
// unloads.
constexpr size_t kAnswerBlockBytes = 128;

struct KeptAnswerBlock {
  void* block;
  bool keyed;  // the thread's key value is set
};
thread_local KeptAnswerBlock tKept;

void FreeKeptAnswerBlock(void* value) {
  KeptAnswerBlock* kept = static_cast<KeptAnswerBlock*>(value);
  free(kept->block);
  kept->block = nullptr;
  kept->keyed = false;
}

struct AnswerBlockKey {
  pthread_key_t key;
  bool ready;
};

const AnswerBlockKey& KeptAnswerBlockKey() {
  static const AnswerBlockKey kept = [] {
    AnswerBlockKey k{};
    k.ready = pthread_key_create(&k.key, FreeKeptAnswerBlock) == 0;
    return k;
  }();
  return kept;
}

void* NewAnswerBlock() {
  KeptAnswerBlock& kept = tKept;
  if (kept.block != nullptr) {
    void* block = kept.block;
    kept.block = nullptr;
    return block;
  }
  return malloc(kAnswerBlockBytes);
}

void ReleaseAnswerBlock(void* block) {
  KeptAnswerBlock& kept = tKept;
  if (kept.block == nullptr) {
    if (!kept.keyed) {
      const AnswerBlockKey& key = KeptAnswerBlockKey();
      kept.keyed = key.ready && pthread_setspecific(key.key, &kept) == 0;
    }
    if (kept.keyed) {
      kept.block = block;
      return;
    }
  }
  free(block);
}

// The array for a lone record, the answer of most lookups, in the same
// layout: without the loops and the text table of the general case, whose
// varying trip counts cost more than the copy itself. Null when its text
// cannot be read or memory runs out; the general case then decides. The
// text's place comes from the grid's zone table when the lookup knows the
// zone's number.
ZDResult* MakeLoneResult(const ZDDatabase* db, const ZDResult& record, uint32_t zone) {
  uint64_t textStart;
  uint32_t textLength;
  if (zone != kNoZone) {
    const ZDZoneText& text = db->index->zones[zone];
    if (!text.textOk) return nullptr;
    textStart = text.textStart;
    textLength = text.textLength;
  } else {
    uint32_t position = db->metadataOffset + record.zoneOffset;
    bool isInline, textOk;
    if (!LocateString(db, &position, &isInline, &textStart, &textLength, &textOk) || !textOk) {
      return nullptr;
    }
  }
  const size_t slots = db->fieldCount;
  // Spare bytes after the text (see CopyText).
  const size_t bytes = 2 * sizeof(ZDResult) + slots * sizeof(char*) + textLength + 1 + 7;
  const bool inBlock = bytes <= kAnswerBlockBytes;
  ZDResult* out = static_cast<ZDResult*>(inBlock ? NewAnswerBlock() : malloc(bytes));
  if (out == nullptr) return nullptr;
  char** values = reinterpret_cast<char**>(out + 2);
  char* text = reinterpret_cast<char*>(values + slots);
  out[0] = record;
  out[0].values = values;
  values[0] = text;
  CopyText(db, textStart, textLength, text, true);
  out[1] = ZDResult{ZDLookupResult::End, inBlock ? kValuesInAnswerBlock : kValuesInArray, 0,
                    nullptr, nullptr};
  return out;
}

ZDResult* MakeResults(const ZDDatabase* db, const ResultList& list) {
  const size_t count = list.count;
  if (count == 0) {  // no zone holds the point: the terminator alone
    ZDResult* out = static_cast<ZDResult*>(NewAnswerBlock());
    if (out == nullptr) return nullptr;
    out[0] = ZDResult{ZDLookupResult::End, kValuesInAnswerBlock, 0, nullptr, nullptr};
    return out;
  }
  if (count == 1 && db->fieldCount != 0) {
    ZDResult* lone = MakeLoneResult(db, list.records[0], list.loneZone);
    if (lone != nullptr) return lone;
  }
  const size_t recordBytes = (count + 1) * sizeof(ZDResult);
  const bool withValues = db->fieldCount != 0;
  struct Text {
    uint64_t start;
    uint32_t length;
    bool ok;
  };
  Text inlineTexts[kInlineRecords];
  Text* texts = nullptr;
  ZDResult* out = nullptr;
  if (withValues) {
    texts =
        count <= kInlineRecords ? inlineTexts : static_cast<Text*>(malloc(count * sizeof(Text)));
  }
  if (texts != nullptr) {
    size_t textBytes = 0;
    for (size_t i = 0; i < count; ++i) {
      uint32_t position = db->metadataOffset + list.records[i].zoneOffset;
      bool isInline;
      Text& t = texts[i];
      t.ok = LocateString(db, &position, &isInline, &t.start, &t.length, &t.ok) && t.ok;
      if (t.ok) textBytes += t.length + 1;
    }
    const size_t slots = count * db->fieldCount;
    // Spare bytes after the last text (see CopyText).
    out = static_cast<ZDResult*>(malloc(recordBytes + slots * sizeof(char*) + textBytes + 7));
    if (out != nullptr) {
      memcpy(out, list.records, count * sizeof(ZDResult));
      char** values = reinterpret_cast<char**>(out + count + 1);
      char* text = reinterpret_cast<char*>(values + slots);
      for (size_t i = 0; i < count; ++i) {
        // Only the first slot is ever filled or read; the others stay unset.
        out[i].values = values + i * db->fieldCount;
        out[i].values[0] = nullptr;
        if (!texts[i].ok) continue;
        CopyText(db, texts[i].start, texts[i].length, text, true);
        out[i].values[0] = text;
        text += texts[i].length + 1;
      }
      out[count] = ZDResult{ZDLookupResult::End, kValuesInArray, 0, nullptr, nullptr};
    }
    if (texts != inlineTexts) free(texts);
    if (out != nullptr) return out;
  }
  out = static_cast<ZDResult*>(malloc(recordBytes));
  if (out == nullptr) return nullptr;
  memcpy(out, list.records, count * sizeof(ZDResult));
  if (withValues) {
    for (size_t i = 0; i < count; ++i) {
      out[i].values = static_cast<char**>(malloc(db->fieldCount * sizeof(char*)));
      if (out[i].values == nullptr) continue;
      uint32_t position = db->metadataOffset + out[i].zoneOffset;
      out[i].values[0] = ZDParseString(db, &position);
    }
  }
  out[count] = ZDResult{ZDLookupResult::End, kSeparateValues, 0, nullptr, nullptr};
  return out;
}

}  // namespace

namespace {

ZDResult* Lookup(const ZDDatabase* db, float latitude, float longitude, float* safezone,
                 bool useGrid) {
  ResultList list;
  const float scale = Scale(db->precision);
  LookupState state;
  state.db = db;
  state.latF = LatitudeToUnits(latitude, scale);
  state.lonF = LongitudeToUnits(longitude, scale);
  state.p = Vertex{state.latF, WrapAdd(state.lonF, -3)};
  state.wantDistance = safezone != nullptr;
  state.pointIsSmall = ((static_cast<uint32_t>(state.p.lat) + (1u << 23)) |
                        (static_cast<uint32_t>(state.p.lon) + (1u << 23))) < (1u << 24);
  state.best = UINT64_MAX;

  if (useGrid && db->index != nullptr &&
      ScanGrid(&state, db->index, &list) != GridScan::ScanTheFile) {
    // answered by the grid
  } else if (db->bboxOffset < db->metadataOffset) {
    ScanIndexRange(&state, db->bboxOffset, db->metadataOffset, 0, 0, &list);
  }
  FoldByZone(&list);
  ZDResult* results = MakeResults(db, list);
  if (results == nullptr) return nullptr;

  if (safezone != nullptr) {
    // With no edge met, best is still UINT64_MAX, which converts to 2^64
    // exactly; its root is 2^32, exactly.
    const float root =
        state.best == UINT64_MAX ? 4294967296.0f : std::sqrt(static_cast<float>(state.best));
    const float degrees = root * 90.0f;
    // scale is a power of two, 2^(precision-1) with precision 1..31, so
    // its reciprocal is exact and the product is the quotient, rounded
    // the same way, at a fraction of a division's latency.
    uint32_t reciprocalBits = static_cast<uint32_t>(127 - (db->precision - 1)) << 23;
    float reciprocal;
    memcpy(&reciprocal, &reciprocalBits, sizeof(reciprocal));
    *safezone = degrees * reciprocal;
  }
  return results;
}

}  // namespace

ZDResult* ZDLookup(const ZDDatabase* db, float latitude, float longitude, float* safezone) {
  return Lookup(db, latitude, longitude, safezone, true);
}

ZDResult* ZDLookupByScan(const ZDDatabase* db, float latitude, float longitude, float* safezone) {
  return Lookup(db, latitude, longitude, safezone, false);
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
  stats->bytes = sizeof(ZDIndex) + (cells + 63) / 64 * (sizeof(uint64_t) + sizeof(uint32_t)) +
                 index->entryCount * sizeof(ZDIndexEntry) +
                 (size_t{index->occupiedCells} + index->moreBlockCount) * sizeof(ZDRefBlock) +
                 index->chainCount * sizeof(ZDChain) + index->zoneCount * sizeof(ZDZoneText);
  return true;
}

void ZDFreeResults(ZDResult* results) {
  if (results == nullptr) return;
  ZDResult* end = results;
  while (end->code != ZDLookupResult::End) ++end;
  // The terminator's zone offset tells whether the values live in the
  // array's own allocation, and whether that is an answer block (see
  // MakeResults).
  if (end->zoneOffset == kSeparateValues) {
    for (ZDResult* record = results; record != end; ++record) {
      if (record->values != nullptr) {
        free(record->values[0]);
        free(record->values);
      }
    }
  }
  if (end->zoneOffset == kValuesInAnswerBlock) {
    ReleaseAnswerBlock(results);
  } else {
    free(results);
  }
}

const char* ZDLookupResultToString(int32_t code) {
  switch (static_cast<ZDLookupResult>(code)) {
    case ZDLookupResult::Ignore:
      return "Ignore";
    case ZDLookupResult::End:
      return "End";
    case ZDLookupResult::ParsingError:
      return "Parsing error";
    case ZDLookupResult::NotInZone:
      return "Not in zone";
    case ZDLookupResult::InZone:
      return "In zone";
    case ZDLookupResult::InExcludedZone:
      return "In excluded zone";
    case ZDLookupResult::OnBorderVertex:
      return "Target point is border vertex";
    case ZDLookupResult::OnBorderSegment:
      return "Target point is on border";
  }
  return "Unknown";
}
