// An edge grid over the zone lookup's test point: an adaptive grid whose
// leaves hold the edges that cross them, in 16-bit coordinates relative to
// the leaf, and per polygon the part of its quadrant count that no stored
// edge changes inside the leaf. A point's answer is that part plus the
// crossings of the leaf's few edges: no walk of a polygon's vertices.
//
// A prototype beside the bounding-box index (zonedb_index*.cpp), which the
// library uses: nothing of the library calls it. Its builder is
// zonedb_leafgrid_build.cpp, its lookup zonedb_leafgrid_lookup.cpp.
//
// Layout (host byte order; every offset from the image's first byte):
//
//   Header      kLeafGridHeaderBytes, see LeafGridHeader
//   Zones       uint32 zoneRun per zone number (the zone record's offset in
//               the metadata region, as the results carry it)
//   Directory   uint32 per top cell, row-major (latitude rows): the cell's
//               first slot << 4 | the depth d of its split (0..15)
//   Slots       uint32 per slot: the leaf record's offset. A top cell of
//               depth d has 4^d slots, row-major over its 2^d x 2^d leaves.
//   Leaves      leaf records (identical records stored once)
//   Safezones   safezone records (only with the candidates)
//
// Leaf record:
//   [uint32 safezone record offset, with the candidates]
//   uint8 the leaf's size: 2^this units on both axes (its slots may stand
//     for a smaller cell); its origin is the point's coordinates rounded
//     down to a multiple of the size from the grid's origin
//   uint8 polygon count (kManyPolygons: a uint16 count follows)
//   per polygon, in the database's entry order:
//     uint16 zone number; uint8 flags (kPartialBox, kHasRuns); int8 count K
//     [int16 south, west, north, east: the box relative to the leaf's
//      origin, clamped: with kPartialBox]
//     [uint8 run count (kManyPolygons: a uint16 count follows), runs: with
//      kHasRuns]
//   run: uint8 head (edges - 1 in bits 0-5, kWideRun, kClosingRun), then
//     edges + 1 vertices as (lat, lon) relative to the leaf's origin, int16
//     each, or int32 each with kWideRun. The run holds consecutive edges of
//     the ring in ring order; kClosingRun marks the run whose last edge
//     returns to the ring's first vertex.
//   With kReferencedRuns in the header's flags, a run holds its first
//     vertex only (as above), the uint32 position in the database of the
//     step of its second one, from which the others are read, and, when it
//     is the closing run, the ring's first vertex after.
//   A polygon's box is left out (no kPartialBox) where the database's box
//   holds the ring's box reaching 3 units east: outside it the ring's count
//   is 0 and it has no point on its border, so the box test cannot change
//   the answer. It is kept on the leaves of the southernmost row of test
//   points, which also take box points 1 unit south of them.
// Safezone record: uint8 polygon count (kManyPolygons as above), per
//   polygon uint8 flags (kPartialBox) [box], uint8 run count, runs: the
//   polygons the point's box test may select and their edges that can be
//   nearest to some point of the leaf.
#pragma once

#include <cstddef>
#include <cstdint>

#include "timezone/zonedb.h"

namespace zd {

constexpr uint32_t kLeafGridMagic = 0x3147'4C5A;  // "ZLG1"
constexpr size_t kLeafGridHeaderBytes = 64;

struct LeafGridHeader {
  uint32_t magic;
  uint8_t precision;
  uint8_t topShift;   // a top cell spans 1 << topShift units on both axes
  uint8_t safezone;   // 1 when leaves name safezone records
  uint8_t flags;      // kReferencedRuns
  int32_t origin;     // the smallest test point coordinate, both axes
  uint32_t topCells;  // top cells per axis
  uint32_t zoneCount;
  uint32_t zonesOffset;
  uint32_t directoryOffset;
  uint32_t slotsOffset;
  uint32_t leavesOffset;
  uint32_t safezonesOffset;
  uint32_t totalBytes;
  uint32_t padding[5];
};
static_assert(sizeof(LeafGridHeader) == kLeafGridHeaderBytes, "header layout");

constexpr uint8_t kReferencedRuns = 1;
constexpr uint8_t kManyPolygons = 255;
constexpr uint8_t kPartialBox = 1;
constexpr uint8_t kHasRuns = 2;
constexpr uint8_t kRunEdgesMask = 0x3F;
constexpr uint8_t kWideRun = 0x40;
constexpr uint8_t kClosingRun = 0x80;
constexpr uint32_t kMaxRunEdges = kRunEdgesMask + 1;
constexpr uint32_t kDepthBits = 4;

// One zone found, before the zones are folded.
struct LeafGridRecord {
  ZDLookupResult code;
  uint32_t zoneOffset;
};

// What a lookup through the grid did.
struct LeafGridWork {
  uint32_t polygons;    // polygon entries of the leaf read
  uint32_t edges;       // edges counted
  uint32_t candidates;  // safezone edges measured
};

// The lookup of (latitude, longitude) through the grid image: the records as
// the plain scan folds them (in its order, *count of them, at most
// `capacity`), and the safezone in degrees when `safezone` is not null and
// the image has the candidates. False when the grid does not answer the
// point (outside its range, or a record it cannot read): the plain scan
// must then. The first value of a single record's zone is not read here.
// The image must be one BuildLeafGrid made for this database: a lookup
// trusts its offsets (a grid read from a file would need every one checked
// first).
bool LeafGridLookup(const ZDDatabase* db, const uint8_t* image, size_t size, float latitude,
                    float longitude, LeafGridRecord* records, size_t capacity, size_t* count,
                    float* safezone, LeafGridWork* work);

}  // namespace zd
