// The polygon test of the zone lookup: whether a ring of vertices holds the
// lookup's test point, on its border or not, and how far its nearest edge
// lies. The plain scan (zonedb.cpp) and the index (zonedb_index.cpp) both
// call it; it reads nothing but the mapping and the chain records it is given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "timezone/zonedb.h"

namespace zd {

struct Vertex {
  int32_t lat;
  int32_t lon;
};

// Coordinates are accumulated with two's-complement wrap-around, as the
// device does, without signed overflow.
inline int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

struct LookupState {
  const ZDDatabase* db;
  int32_t latF;  // the point in units, for the bounding boxes and the grid's cells
  int32_t lonF;
  Vertex p;  // the test point: 3 longitude units west of lonF (see PlacePoint in zonedb.cpp)
  bool wantDistance;
  bool pointIsSmall;  // both coordinates of p within [-2^23, 2^23)
  uint64_t best;      // smallest squared distance so far
  // The work done: polygons tested and their vertex counts.
  uint64_t polygons;
  uint64_t vertices;
};

// A long polygon is cut into chains of kChainVertices consecutive vertices;
// the index keeps a record per chain (see zonedb_index.cpp) that lets the
// polygon test step over a chain that cannot change its answer. On the world
// database chains of 64 vertices take half the records of chains of 32 and
// make border lookups no slower: a record stepped over saves twice the walk.
constexpr uint32_t kChainVertices = 64;

// Chain j (j >= 1) starts at the edge from vertex jK-1, its base, and its box
// holds the base and the chain's vertices; chain 0 has no edge into it, and
// its record holds the first vertex in place of a base. A lookup that finds
// the test point strictly outside a chain's box, and the box farther than the
// nearest edge so far, steps over the chain without decoding it: inside such
// a box every vertex lies in two neighbouring quadrants, so the chain's
// quadrant steps add up to the step from its base to its last vertex, no
// vertex is the point, no edge jumps two quadrants and no edge is nearer.
// Record j of a polygon with C chains is chain j; record C holds the last
// vertex as its base.
//
// The box is stored relative to the base, in 16 bits a side: a chain's 32
// edges span far less than 2^15 units but on outlines drawn with a few
// long edges, whose chains get the box kUnboundedChain and are never
// stepped over.
struct Chain {
  uint32_t position;  // where the step of the chain's first vertex is stored
  int32_t baseLat, baseLon;
  int16_t south, west, north, east;  // the box less the base
};
constexpr int16_t kUnboundedChain = INT16_MIN;  // in south: no box

// The chain's box; false for a chain without one. Sums wrap rather than
// overflow on records that were not made by the builder.
inline bool ChainBox(const Chain& chain, Vertex* min, Vertex* max) {
  if (chain.south == kUnboundedChain) return false;
  auto add = [](int32_t base, int16_t offset) {
    return static_cast<int32_t>(static_cast<uint32_t>(base) +
                                static_cast<uint32_t>(int32_t{offset}));
  };
  *min = Vertex{add(chain.baseLat, chain.south), add(chain.baseLon, chain.west)};
  *max = Vertex{add(chain.baseLat, chain.north), add(chain.baseLon, chain.east)};
  return true;
}

enum class PolygonOutcome { ReadFailed, NoResult, Result };

// The exact test of the ring of `count` vertices whose first step is at
// `position`; with `chains` (count / kChainVertices rounded up, plus one
// records), chains that cannot matter are stepped over.
PolygonOutcome TestPolygon(LookupState* state, uint32_t position, uint32_t count,
                           const Chain* chains, ZDLookupResult* code);

}  // namespace zd
