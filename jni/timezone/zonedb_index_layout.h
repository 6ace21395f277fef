// The layout of the zone database's index, shared by its builder
// (zonedb_index_build.cpp) and by the checks and lookup that read it
// (zonedb_index.cpp): the entries, the grid of cells and their blocks of
// references, and the file that holds them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "timezone/zonedb.h"
#include "timezone/zonedb_format.h"
#include "timezone/zonedb_polygon.h"
#include "timezone/zonedb_reader.h"

namespace zd {

constexpr uint32_t kNoChains = UINT32_MAX;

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

// An index entry as the builder reads it from the database (see
// zonedb_index_entries.h); the index file holds less of it (ZDPackedEntry).
struct ZDIndexEntry {
  int32_t minLat, minLon, maxLat, maxLon;
  uint32_t zoneRun;  // zone record offset within the metadata region
  uint32_t polyRun;  // polygon offset within the polygon data region
  uint32_t chains;   // first chain record of the polygon, or kNoChains
  uint32_t shape;    // kShapeOutline, or a rectangle (see RectangleEast)
};

// What a lookup reads of an entry, in one 64-bit word: the polygon's offset,
// its zone record's offset and its first chain record, each in as many bits
// as the header says (the fewest that hold the database's largest value). The box is not there: a
// reference's relative box tests the point exactly for points of its cell (see ZDRefBlock), and on
// a grid whose relative steps are wider than a unit the exact boxes are a section of their own
// (kBoxes). A chain field of all ones says the polygon has no chain records.
struct PackedFields {
  uint32_t polyBits, zoneBits, chainBits;
};
using ZDPackedEntry = uint64_t;

inline uint64_t FieldMask(uint32_t bits) {
  return bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
}
inline uint32_t PackedPolyRun(const PackedFields& f, ZDPackedEntry e) {
  return static_cast<uint32_t>(e & FieldMask(f.polyBits));
}
inline uint32_t PackedZoneRun(const PackedFields& f, ZDPackedEntry e) {
  return static_cast<uint32_t>((e >> f.polyBits) & FieldMask(f.zoneBits));
}
inline uint32_t PackedChains(const PackedFields& f, ZDPackedEntry e) {
  const uint64_t chains = (e >> (f.polyBits + f.zoneBits)) & FieldMask(f.chainBits);
  return chains == FieldMask(f.chainBits) ? kNoChains : static_cast<uint32_t>(chains);
}
inline ZDPackedEntry PackEntry(const PackedFields& f, uint32_t polyRun, uint32_t zoneRun,
                               uint32_t chains) {
  const uint64_t chainField = chains == kNoChains ? FieldMask(f.chainBits) : chains;
  return uint64_t{polyRun} | (uint64_t{zoneRun} << f.polyBits) |
         (chainField << (f.polyBits + f.zoneBits));
}
// The bits that hold every value up to `largest`.
inline uint32_t BitsFor(uint64_t largest) {
  uint32_t bits = 0;
  while (bits < 64 && (largest >> bits) != 0) ++bits;
  return bits;
}
// Whether the widths fit one word, each field in 32 bits.
inline bool FieldsFit(const PackedFields& f) {
  return f.polyBits <= 32 && f.zoneBits <= 32 && f.chainBits >= 1 && f.chainBits <= 32 &&
         f.polyBits + f.zoneBits + f.chainBits <= 64;
}

// An exact box, for the grids that need them (see ZDPackedEntry).
struct ZDEntryBox {
  int32_t minLat, minLon, maxLat, maxLon;
};

// What the lookup in a whole cell (see WholeRank) needs of the entry whose
// box covers it, so that it goes from the cell to the polygon's vertices
// without reading the entry: the box, exact, for a rectangle's distances to
// its sides, and the rest of the entry as the builder read it. One per
// entry that covers whole cells.
struct ZDWholeRecord {
  int32_t minLat, minLon, maxLat, maxLon;
  uint32_t zoneRun, polyRun, chains, shape;
  uint32_t entry;
  uint32_t reserved;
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

inline int32_t RectangleEast(const ZDIndexEntry& e) {
  return e.maxLon - static_cast<int32_t>(e.shape >> kShapeInsetShift);
}

// A cell's reference to an entry: its box in 16-bit coordinates relative to
// the cell's south-west corner, so that a cell's box tests read half the
// memory that full coordinates would. A reference to a rectangle whose
// corners all fit carries everything a hit needs (the distances to its
// sides come out the same relative to the corner); any other reference names
// its entry, which the lookup then reads.
//
// Relative coordinates are in steps of 2^quantumShift units (1 unit when a
// cell spans at most 2^kRelativeCellBits units), rounded down like the
// point's, which keeps their order, and clamped to the 16-bit range. With
// steps of one unit the relative box holds a point exactly when the entry's
// box does, for every point whose relative coordinates lie strictly inside
// the range (a lookup of any other point scans the file): a side clamped to
// the end of the range it lies beyond decides as the side itself would.
// With wider steps the relative box holds every point its entry's box
// holds, and more: the exact box is then read from kBoxes. Besides its
// box a reference holds a target word (see below) and a word that a
// reference to a rectangle answered from it fills with the entry's zone
// (see ZDZoneText), and any other reference with where the entry's polygon
// lies in the data: the lookup asks for the polygon's bytes while it waits
// for the entry, instead of only once the entry has arrived. That word is a
// hint and no more: the polygon is read where the entry says.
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
// 4-31 the entry number. A rectangle of a larger inset, or whose relative
// box is clamped, is referred to as an entry; a file of more entries than
// the number holds gets no grid.
//
// In a reference of kind kRefEntry bit 2 (kRefWalkNow) says that its box
// test is the entry's own (steps of one unit) and the polygon has no chain
// records: the polygon is then walked from the offset the reference holds
// (which the checks prove the entry's), while the entry, needed only for the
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

// The grid has at most 257 cells a side (one more than 256 so that +origin
// has a cell of its own); with fewer grid units it has one cell per unit.
// Lookups are bound by memory latency, the file's size by its references.
// On the world database, whose boxes are mostly small pieces of outlines
// and rectangles of a few hundredths of a degree, this size keeps the file
// under half the database's (12.0 MB against 18.5 MB at 513 cells a side:
// a box overlaps fewer cells, and a cell's blocks fill better) for lookups
// about as fast: answers alone as fast near populated places and faster on
// borders, with the safezone some 10 ns slower near populated places, where
// a cell four times the area holds more boxes to test. A grid of 129 cells a
// side waits on about half a read from memory more per lookup.
constexpr uint32_t kGridCellBits = 8;
// A database whose index would be larger than its bound (IndexSizeLimit) at
// that size, a small one with polygons over wide areas, gets a coarser grid,
// down to this.
constexpr uint32_t kMinGridCellBits = 4;
// A grid whose references would outgrow this many per entry (boxes far larger
// than their cells) is not built; such a file uses the plain scan.
constexpr uint64_t kMaxReferencesPerEntry = 64;
constexpr uint64_t kMinReferenceBudget = 1 << 22;
// Far beyond any memory the grid could have; keeps the counts in 32 bits.
constexpr uint64_t kMaxReferences = uint64_t{1} << 30;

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

// The number of cells before `cell` whose bit is set in `bits`, from the
// bits and their running counts per word (`before`).
ZD_HOT uint32_t BitRank(const uint64_t* bits, const uint32_t* before, uint64_t cell) {
  const uint64_t below = (uint64_t{1} << (cell % 64)) - 1;
  return before[cell / 64] + CountBits(bits[cell / 64] & below);
}

// The number of the cell's first block: the cells before it that have
// blocks. Read from the bit map and its running counts, 12 KB on a grid of
// 257 cells a side, which stay in the core's caches.
template <typename Grid>
ZD_HOT uint32_t CellRank(const Grid* index, uint64_t cell) {
  return BitRank(index->occupied, index->occupiedBefore, cell);
}

// The number of the whole cell's word in wholeEntry, which holds the number
// of the covering entry's whole record (ZDWholeRecord). The interiors of
// large zones are whole cells, most of them covered by a few large
// rectangles: the lookup goes from the table (about 38 KB on the world
// database, read like the bit maps) straight to the record, which many cells
// share and which so stays in the caches too, instead of to a block of the
// cell's own.
template <typename Grid>
ZD_HOT uint32_t WholeRank(const Grid* index, uint64_t cell) {
  return BitRank(index->wholeCells, index->wholeCellsBefore, cell);
}

// The number of the cell's word in moreStart: the cells before it that have
// further blocks. The bit map, its counts and moreStart take about 45 KB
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

// ---------------------------------------------------------------------------
// The index file.
//
// One buffer, the same whether it is a file mapped read-only or memory built
// at open: a header, fifteen sections (each starting on a 64-byte boundary,
// the gaps zero) and a CRC-32C of every byte before it in the last four
// bytes. Numbers are stored in the byte order of the targets this builds
// for, little-endian. Everything the header says is checked when the buffer
// is attached, before anything it locates is read; the sections are checked
// against the database a row of cells at a time, on the first lookup in
// the row (zonedb_index_claims.cpp): a file that passes its CRC but was made
// to lie answers no lookup from a row it lies in. The numbers a lookup
// follows (entry, zone, chain and block numbers) are checked again where it
// follows them, so that it reads nothing outside the sections. The CRC is
// for a check of the whole file (ZDIndexPolicy::checkClaims); lookups do not
// need it.

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the index file is little-endian");

constexpr uint8_t kIndexMagic[8] = {'Z', 'D', 'I', 'N', 'D', 'E', 'X', '\n'};
// Changes whenever the layout or the meaning of a section changes.
constexpr uint32_t kIndexFormatVersion = 5;
constexpr uint32_t kSectionAlignment = 64;
constexpr uint32_t kCrcSize = 4;
// An index is at most twice its database and this many bytes more; a
// database whose index would be larger is looked up by the plain scan, and a
// larger file is not read.
constexpr uint64_t kIndexSizeSlack = uint64_t{256} << 10;

inline uint64_t IndexSizeLimit(const ZDDatabase* db) {
  const uint64_t databaseBytes = static_cast<uint64_t>(db->length) + kZDDigestSize;
  return 2 * databaseBytes + kIndexSizeSlack;
}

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
  kBoxes,
  kWholeRecords,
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
  // The widths of the fields of a packed entry (see ZDPackedEntry).
  uint8_t polyBits, zoneBits, chainBits;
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
  uint32_t boxCount;  // entryCount on a grid of relative steps wider than a unit, else 0
  uint32_t wholeRecordCount;
  uint32_t reserved2[3];
  SectionPlace sections[kSectionCount];
};
static_assert(sizeof(IndexFileHeader) == 368, "no padding the compiler chose");
static_assert(sizeof(ZDPackedEntry) == 8 && sizeof(ZDEntryBox) == 16 &&
                  sizeof(ZDWholeRecord) == 40 && sizeof(Chain) == 20 && sizeof(ZDZoneText) == 16,
              "section records have fixed sizes");

struct GridGeometry {
  int64_t origin;
  int64_t span;
  uint32_t shift;
  uint32_t quantumShift;
  uint32_t cellsPerAxis;
};

// The grid of 2^cellBits cells a side (plus one) over a database of the
// precision.
inline GridGeometry GeometryFor(uint8_t precision, uint32_t cellBits) {
  GridGeometry g;
  const uint32_t unitBits = precision;  // the grid spans 2^precision units
  g.origin = int64_t{1} << (precision - 1);
  g.span = 2 * g.origin;
  g.shift = unitBits > cellBits ? unitBits - cellBits : 0;
  g.quantumShift = g.shift > kRelativeCellBits ? g.shift - kRelativeCellBits : 0;
  g.cellsPerAxis = static_cast<uint32_t>((g.span >> g.shift) + 1);
  return g;
}

// Whether a header's geometry is one the builder makes for the precision.
inline bool GeometryIsBuilders(uint8_t precision, uint32_t shift, uint32_t quantumShift,
                               uint32_t cellsPerAxis, GridGeometry* geometry) {
  for (uint32_t bits = kGridCellBits; bits >= kMinGridCellBits; --bits) {
    const GridGeometry g = GeometryFor(precision, bits);
    if (g.shift == shift && g.quantumShift == quantumShift && g.cellsPerAxis == cellsPerAxis) {
      *geometry = g;
      return true;
    }
  }
  return false;
}

inline uint64_t OccupiedWords(uint32_t cellsPerAxis) {
  return (uint64_t{cellsPerAxis} * cellsPerAxis + 63) / 64;
}

inline uint64_t AlignUp(uint64_t value) {
  return (value + kSectionAlignment - 1) / kSectionAlignment * kSectionAlignment;
}

// The section sizes the counts of a header call for.
inline void ExpectedSectionBytes(const IndexFileHeader& h, uint64_t bytes[kSectionCount]) {
  const uint64_t words = OccupiedWords(h.cellsPerAxis);
  bytes[kEntries] = uint64_t{h.entryCount} * sizeof(ZDPackedEntry);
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
  bytes[kBoxes] = uint64_t{h.boxCount} * sizeof(ZDEntryBox);
  bytes[kWholeRecords] = uint64_t{h.wholeRecordCount} * sizeof(ZDWholeRecord);
}

}  // namespace zd
