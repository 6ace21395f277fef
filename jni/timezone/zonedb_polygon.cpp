// The polygon test: a walk round a ring of vertices that counts the
// quadrant steps of its edges round the test point, meets the point on a
// vertex or an edge, and measures the nearest edge; with the chain records
// of a long polygon it steps over the chains that cannot change its answer.
//
// The single-precision steps are written one operation per expression and
// this file is built with -ffp-contract=off, so that each step is rounded on
// its own and host and device compute the same answers.

#include "timezone/zonedb_polygon.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "timezone/zonedb_polygon_testing.h"
#include "timezone/zonedb_reader.h"

using zd::Chain;
using zd::ChainBox;
using zd::kChainVertices;
using zd::LookupState;
using zd::PolygonOutcome;
using zd::ReadVertexStep;
using zd::SaturateToInt32;
using zd::SaturateToInt64;
using zd::Vertex;
using zd::WrapAdd;

namespace {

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

// Written with values and bitwise ands, so that it compiles to conditional
// moves: whether a foot lies on its edge is a coin toss near a border. 1 when
// it lies between, else 0: an integer, so that callers may and two of them.
unsigned Between(int32_t value, int32_t end1, int32_t end2) {
  const int32_t low = end1 < end2 ? end1 : end2;
  const int32_t high = end1 < end2 ? end2 : end1;
  return static_cast<unsigned>(low <= value) & static_cast<unsigned>(value <= high);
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
  if (Between(SaturateToInt32(footLon), prev.lon, cur.lon) &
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

void MarkOnBorder(LookupState* state) {
  if (state->wantDistance) state->best = 0;
}

// Whether the chain can be stepped over (see Chain): the test point lies
// strictly outside its box, and the box is no nearer than the nearest edge
// so far.
bool ChainCannotMatter(const LookupState* state, const Chain& chain) {
  const Vertex p = state->p;
  Vertex min, max;
  if (!ChainBox(chain, &min, &max)) return false;
  if (!(min.lat > p.lat || max.lat < p.lat || min.lon > p.lon || max.lon < p.lon)) {
    return false;
  }
  if (!state->wantDistance) return true;
  return !EdgeMayBeCloser(state, min, max);
}

// The quadrant count of a path that stays in two neighbouring quadrants.
int32_t NeighbourStep(int from, int to) {
  if (to == from) return 0;
  return to == (from + 1) % 4 ? 1 : -1;
}

// The quadrant count of each step from quadrant `from` (row) to `to`
// (column): 0 in place, +1 counter-clockwise, -1 clockwise; kJump for a
// step across two quadrants, which the edge's crossing decides. A table
// rather than comparisons: which way a border's edges turn round a point
// near it is a coin toss for the branch predictor.
constexpr int8_t kJump = 2;
constexpr int8_t kQuadrantStep[16] = {0,     1,     kJump, -1,     //
                                      -1,    0,     1,     kJump,  //
                                      kJump, -1,    0,     1,      //
                                      1,     kJump, -1,    0};

// A walk along a ring: the vertex it stands on, that vertex's quadrant, and
// the quadrant count of the edges walked.
struct RingWalk {
  Vertex prev;
  int prevQuadrant;
  int32_t winding;
};

enum class WalkOutcome { Walked, OnVertex, OnSegment, ReadFailed };

// Counts the edge from walk.prev to cur into walk.winding, lowers state.best
// to its distance when that is wanted, and moves the walk on to cur.
template <bool kWantDistance>
ZD_HOT WalkOutcome WalkEdge(LookupState* state, Vertex cur, RingWalk* walk) {
  const Vertex p = state->p;
  const Vertex prev = walk->prev;
  if (cur.lat == p.lat && cur.lon == p.lon) return WalkOutcome::OnVertex;
  const int quadrant = Quadrant(cur, p);
  const int8_t step = kQuadrantStep[walk->prevQuadrant * 4 + quadrant];
  if (step != kJump) {
    walk->winding += step;
  } else {
    // The edge jumps two quadrants: which way round it passes depends on
    // where it crosses the point's latitude.
    float a, b;
    EdgeLine(prev, cur, &a, &b);
    const float rise = static_cast<float>(p.lat) - b;
    const int32_t crossing = SaturateToInt32(rise / a);
    if (crossing == p.lon) return WalkOutcome::OnSegment;
    const int32_t turn = p.lon > crossing ? 2 : -2;
    walk->winding += cur.lat < p.lat ? turn : -turn;
  }
  if (kWantDistance && EdgeMayBeCloser(state, prev, cur)) UpdateDistance(state, prev, cur);
  walk->prev = cur;
  walk->prevQuadrant = quadrant;
  return WalkOutcome::Walked;
}

// Where four vertices of one-byte steps (see OneByteVertices) may be taken
// at once, a run of them is four edges whose vertices lie within `sums`'
// reaches of walk.prev. When that box lies strictly on one side of the
// point's latitude or of its longitude, every vertex of the run stays in
// two neighbouring quadrants: the run's quadrant steps add up to the step
// from walk.prev to its last vertex, no vertex is the point and no edge
// jumps two quadrants. Coordinates within 2^30 of 0 keep the box from
// wrapping round.
ZD_HOT bool RunKeepsToOneSide(Vertex from, Vertex p, const zd::OneByteSums& sums) {
  constexpr uint32_t kLimit = 1u << 30;
  const bool near0 = ((static_cast<uint32_t>(from.lat) + kLimit) |
                      (static_cast<uint32_t>(from.lon) + kLimit)) < 2 * kLimit;
  const int64_t dLat = int64_t{from.lat} - p.lat;
  const int64_t dLon = int64_t{from.lon} - p.lon;
  return near0 & ((dLat > sums.latReach) | (dLat < -sums.latReach) | (dLon > sums.lonReach) |
                  (dLon < -sums.lonReach));
}

// A lower bound of the distance of each edge of a run that keeps to one
// side: the run's box (RunKeepsToOneSide, which also keeps its sides from
// overflowing) holds each of its edges' boxes, so no edge lies nearer than
// the box does.
ZD_HOT uint64_t RunDistanceLowerBound(const LookupState* state, Vertex from,
                                      const zd::OneByteSums& sums) {
  const Vertex min{from.lat - sums.latReach, from.lon - sums.lonReach};
  const Vertex max{from.lat + sums.latReach, from.lon + sums.lonReach};
  return DistanceLowerBound(state, min, max);
}

// Moves the walk over a run that keeps to one side, to its last vertex.
ZD_HOT void StepOverRun(Vertex p, const zd::OneByteSums& sums, RingWalk* walk) {
  const Vertex last{WrapAdd(walk->prev.lat, sums.lat), WrapAdd(walk->prev.lon, sums.lon)};
  const int quadrant = Quadrant(last, p);
  walk->winding += kQuadrantStep[walk->prevQuadrant * 4 + quadrant];  // never kJump here
  walk->prev = last;
  walk->prevQuadrant = quadrant;
}

// The next run of four vertices of one-byte steps at `at`, if the walk has
// that many left to read and the bytes lie inside the data.
ZD_HOT bool NextRun(const ZDDatabase* db, uint32_t at, uint32_t left, uint64_t* word) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (left < zd::kOneByteVertices ||
      uint64_t{at} + zd::kOneByteVertexBytes > static_cast<uint64_t>(db->length)) {
    return false;
  }
  memcpy(word, db->mapping + at, sizeof(*word));
  return zd::OneByteVertices(*word);
#else
  (void)db, (void)at, (void)left, (void)word;
  return false;
#endif
}

// The vertex k of a run, from the vertex before it.
ZD_HOT Vertex RunVertex(uint64_t word, uint32_t k, Vertex prev) {
  return Vertex{WrapAdd(prev.lat, zd::OneByteStep(word, 2 * k)),
                WrapAdd(prev.lon, zd::OneByteStep(word, 2 * k + 1))};
}

// Walks the `n` vertices stored from *position on, each joined to the one
// before, for the answer alone. With kRuns, runs of one-byte steps that
// keep to one side of the point are stepped over on their sums (see
// RunKeepsToOneSide) and the other runs decoded from their one load; the
// vertices outside runs are read one by one.
template <bool kRuns>
WalkOutcome WalkVerticesForAnswer(LookupState* state, uint32_t* position, uint32_t n,
                                  RingWalk* walk) {
  const ZDDatabase* db = state->db;
  const Vertex p = state->p;
  RingWalk w = *walk;
  uint32_t at = *position;
  const auto handBack = [&](WalkOutcome outcome) {
    *walk = w;
    *position = at;
    return outcome;
  };
  uint32_t i = 0;
  while (i < n) {
    uint64_t word;
    if (kRuns && NextRun(db, at, n - i, &word)) {
      const zd::OneByteSums sums = zd::SumOneByteSteps(word);
      at += zd::kOneByteVertexBytes;
      i += zd::kOneByteVertices;
      if (RunKeepsToOneSide(w.prev, p, sums)) {
        StepOverRun(p, sums, &w);
        continue;
      }
      for (uint32_t k = 0; k < zd::kOneByteVertices; ++k) {
        const WalkOutcome outcome = WalkEdge<false>(state, RunVertex(word, k, w.prev), &w);
        if (outcome != WalkOutcome::Walked) return handBack(outcome);
      }
      continue;
    }
    int32_t stepLat, stepLon;
    if (!ReadVertexStep(db, &at, &stepLat, &stepLon)) return handBack(WalkOutcome::ReadFailed);
    const Vertex cur{WrapAdd(w.prev.lat, stepLat), WrapAdd(w.prev.lon, stepLon)};
    const WalkOutcome outcome = WalkEdge<false>(state, cur, &w);
    if (outcome != WalkOutcome::Walked) return handBack(outcome);
    ++i;
  }
  return handBack(WalkOutcome::Walked);
}

// The edges of a piece of a walk, measured after it: single edges, and runs
// of one-byte steps (see RunKeepsToOneSide) whose four edges are measured
// only if the run's box may still be nearer by then. Each item has a lower
// bound of its distance: an edge its own (DistanceLowerBound), a run its
// box's, which no edge of it is nearer than.
//
// The item whose bound is smallest is measured first: that one mostly
// brings state.best down to what the others cannot beat, and their tests
// then fail. Along an outline the edges come nearer the point one after
// the other, and measured in their order every one of them would be nearer
// than the last.
struct PieceEdges {
  Vertex from[kChainVertices];
  Vertex to[kChainVertices];     // an edge's end
  uint64_t run[kChainVertices];  // a run's word of steps, or kNoRun
  uint64_t bound[kChainVertices];
  uint32_t count = 0;
  uint32_t nearest = 0;
  // Not a word of one-byte steps (their bytes have bit 7 clear).
  static constexpr uint64_t kNoRun = ~uint64_t{0};

  void Clear() {
    count = 0;
    nearest = 0;
  }

  ZD_HOT void Put(Vertex start, Vertex end, uint64_t word, uint64_t itemBound) {
    from[count] = start;
    to[count] = end;
    run[count] = word;
    bound[count] = itemBound;
    if (itemBound < bound[nearest]) nearest = count;
    ++count;
  }

  ZD_HOT void AddEdge(const LookupState* state, Vertex prev, Vertex cur) {
    Put(prev, cur, kNoRun, DistanceLowerBound(state, prev, cur));
  }

  ZD_HOT void AddRun(Vertex start, uint64_t word, uint64_t runBound) {
    Put(start, start, word, runBound);
  }

  void MeasureItem(LookupState* state, uint32_t i) const {
    if (run[i] == kNoRun) {
      UpdateDistance(state, from[i], to[i]);
      return;
    }
    Vertex prev = from[i];
    for (uint32_t k = 0; k < zd::kOneByteVertices; ++k) {
      const Vertex cur = RunVertex(run[i], k, prev);
      if (EdgeMayBeCloser(state, prev, cur)) UpdateDistance(state, prev, cur);
      prev = cur;
    }
  }

  // Measures the items, nearest first.
  void Measure(LookupState* state) const {
    if (count == 0) return;  // a piece whose first read failed
    if (bound[nearest] < state->best) MeasureItem(state, nearest);
    for (uint32_t i = 0; i < count; ++i) {
      if (i != nearest && bound[i] < state->best) MeasureItem(state, i);
    }
  }
};

// Walks the `n` vertices stored from *position on, each joined to the one
// before, and measures their edges. Edges are counted as they are read and
// measured after each piece of up to kChainVertices of them (see
// PieceEdges): the smallest distance does not depend on the order, and
// where the walk ends early it has measured every edge it read. With kRuns,
// runs of one-byte steps that keep to one side of the point are counted on
// their sums, and their edges measured only where the run's box may lie
// nearer than state.best, then and after the piece.
template <bool kRuns>
WalkOutcome WalkVerticesMeasuring(LookupState* state, uint32_t* position, uint32_t n,
                                  RingWalk* walk) {
  const ZDDatabase* db = state->db;
  const Vertex p = state->p;
  // The walk and the position in locals, kept in registers through the
  // loop, and handed back on every way out.
  RingWalk w = *walk;
  uint32_t at = *position;
  const auto handBack = [&](WalkOutcome outcome) {
    *walk = w;
    *position = at;
    return outcome;
  };
  PieceEdges edges;
  while (n > 0) {
    const uint32_t piece = std::min(n, kChainVertices);
    edges.Clear();
    uint32_t i = 0;
    while (i < piece) {
      uint64_t word;
      if (kRuns && NextRun(db, at, piece - i, &word)) {
        const zd::OneByteSums sums = zd::SumOneByteSteps(word);
        at += zd::kOneByteVertexBytes;
        i += zd::kOneByteVertices;
        if (RunKeepsToOneSide(w.prev, p, sums)) {
          // Counted on its sums; its edges are measured if they may be
          // nearer than the nearest so far.
          const uint64_t runBound = RunDistanceLowerBound(state, w.prev, sums);
          if (runBound < state->best) edges.AddRun(w.prev, word, runBound);
          StepOverRun(p, sums, &w);
          continue;
        }
        for (uint32_t k = 0; k < zd::kOneByteVertices; ++k) {
          const Vertex prev = w.prev;
          const Vertex cur = RunVertex(word, k, prev);
          // A walk that meets the point ends on the border, where the
          // distance is 0 whatever the edges before measured.
          const WalkOutcome outcome = WalkEdge<false>(state, cur, &w);
          if (outcome != WalkOutcome::Walked) return handBack(outcome);
          edges.AddEdge(state, prev, cur);
        }
        continue;
      }
      int32_t stepLat, stepLon;
      if (!ReadVertexStep(db, &at, &stepLat, &stepLon)) {
        edges.Measure(state);
        return handBack(WalkOutcome::ReadFailed);
      }
      const Vertex prev = w.prev;
      const Vertex cur{WrapAdd(prev.lat, stepLat), WrapAdd(prev.lon, stepLon)};
      const WalkOutcome outcome = WalkEdge<false>(state, cur, &w);
      if (outcome != WalkOutcome::Walked) return handBack(outcome);
      edges.AddEdge(state, prev, cur);
      ++i;
    }
    edges.Measure(state);
    n -= piece;
  }
  return handBack(WalkOutcome::Walked);
}

template <bool kWantDistance, bool kRuns>
WalkOutcome WalkVertices(LookupState* state, uint32_t* position, uint32_t n, RingWalk* walk) {
  return kWantDistance ? WalkVerticesMeasuring<kRuns>(state, position, n, walk)
                       : WalkVerticesForAnswer<kRuns>(state, position, n, walk);
}

// Starts a walk on the ring's first vertex, stored at *position: no edge
// leads into it.
WalkOutcome StartWalk(LookupState* state, uint32_t* position, RingWalk* walk) {
  int32_t stepLat, stepLon;
  if (!ReadVertexStep(state->db, position, &stepLat, &stepLon)) return WalkOutcome::ReadFailed;
  const Vertex first{stepLat, stepLon};
  if (first.lat == state->p.lat && first.lon == state->p.lon) return WalkOutcome::OnVertex;
  *walk = RingWalk{first, Quadrant(first, state->p), 0};
  return WalkOutcome::Walked;
}

constexpr uint32_t kNoChain = UINT32_MAX;

// The safezone is the smallest distance over every edge of every polygon
// tested, and neither the order in which edges are measured changes a
// minimum nor the order in which they are counted changes a quadrant count.
// The chain whose box lies nearest the point is walked first, on its own:
// that brings state.best close to its final value at once, so the walk of
// the others steps over chains and skips edges that cannot be nearer,
// instead of measuring everything before the point's own neighbourhood.
// Returns the chain and sets *winding to its count, or kNoChain when no
// chain may be nearer than state.best already is, or the walk of the
// chain met the point or a read that failed: the walk in order then comes
// to that in its place, as it would without this one.
template <bool kRuns>
uint32_t WalkNearestChain(LookupState* state, uint32_t count, const Chain* chains,
                          int32_t* winding) {
  const uint32_t chainCount = (count + kChainVertices - 1) / kChainVertices;
  uint64_t nearest = UINT64_MAX;
  uint32_t pick = 0;
  for (uint32_t j = 0; j < chainCount; ++j) {
    Vertex min, max;
    // A chain without a box may be as near as the point itself.
    const uint64_t bound =
        ChainBox(chains[j], &min, &max) ? DistanceLowerBound(state, min, max) : 0;
    if (bound < nearest) {
      nearest = bound;
      pick = j;
    }
  }
  if (nearest >= state->best) return kNoChain;
  const Chain& chain = chains[pick];
  uint32_t position = chain.position;
  uint32_t begin = pick * kChainVertices;
  const uint32_t end = std::min(count, begin + kChainVertices);
  RingWalk walk;
  if (pick == 0) {
    if (StartWalk(state, &position, &walk) != WalkOutcome::Walked) return kNoChain;
    begin = 1;
  } else {
    // A later chain starts at the edge from its base.
    const Vertex base{chain.baseLat, chain.baseLon};
    walk = RingWalk{base, Quadrant(base, state->p), 0};
  }
  if (WalkVertices<true, kRuns>(state, &position, end - begin, &walk) != WalkOutcome::Walked) {
    return kNoChain;
  }
  *winding = walk.winding;
  return pick;
}

// Tests whether the ring of `count` vertices whose first step is at
// `position` holds the test point, by counting quadrant steps around it:
// -4 for a clockwise ring around the point, +4 for a counter-clockwise one.
// With chains, the walk goes chain by chain and steps over those that
// cannot matter, and over the one walked first.
template <bool kWantDistance, bool kRuns>
PolygonOutcome WalkRing(LookupState* state, uint32_t position, uint32_t count, const Chain* chains,
                        ZDLookupResult* code) {
  // A ring without vertices has no edge and holds nothing.
  if (count == 0) return PolygonOutcome::NoResult;
  const Vertex p = state->p;
  uint32_t walked = kNoChain;
  int32_t walkedWinding = 0;
  if (kWantDistance && chains != nullptr) {
    walked = WalkNearestChain<kRuns>(state, count, chains, &walkedWinding);
  }
  RingWalk walk{{0, 0}, 0, 0};
  Vertex first{0, 0};
  WalkOutcome outcome = WalkOutcome::Walked;
  // Vertices [begin, end) are walked in one run; a run ends where a chain
  // that may be stepped over starts.
  const uint32_t runLength = chains != nullptr ? kChainVertices : count;
  for (uint32_t begin = 0; begin < count && outcome == WalkOutcome::Walked; begin += runLength) {
    const uint32_t end = std::min(count, begin + runLength);
    if (chains != nullptr) {
      const uint32_t chain = begin / kChainVertices;
      const bool stepOver = chain == walked || ChainCannotMatter(state, chains[chain]);
      if (stepOver) {
        // Step over the chain to its last vertex, the next record's base.
        const Chain& next = chains[chain + 1];
        const Vertex last{next.baseLat, next.baseLon};
        const int quadrant = Quadrant(last, p);
        if (begin == 0) {
          first = Vertex{chains[0].baseLat, chains[0].baseLon};
          walk.prevQuadrant = Quadrant(first, p);
        }
        walk.winding +=
            chain == walked ? walkedWinding : NeighbourStep(walk.prevQuadrant, quadrant);
        walk.prev = last;
        walk.prevQuadrant = quadrant;
        position = next.position;
        continue;
      }
    }
    uint32_t n = end - begin;
    if (begin == 0) {
      outcome = StartWalk(state, &position, &walk);
      if (outcome != WalkOutcome::Walked) break;
      first = walk.prev;
      --n;
    }
    outcome = WalkVertices<kWantDistance, kRuns>(state, &position, n, &walk);
  }
  // The closing edge, back to the first vertex.
  if (outcome == WalkOutcome::Walked) outcome = WalkEdge<kWantDistance>(state, first, &walk);
  switch (outcome) {
    case WalkOutcome::Walked:
      break;
    case WalkOutcome::ReadFailed:
      return PolygonOutcome::ReadFailed;
    case WalkOutcome::OnVertex:
      *code = ZDLookupResult::OnBorderVertex;
      MarkOnBorder(state);
      return PolygonOutcome::Result;
    case WalkOutcome::OnSegment:
      *code = ZDLookupResult::OnBorderSegment;
      MarkOnBorder(state);
      return PolygonOutcome::Result;
  }

  switch (walk.winding) {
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

template <bool kRuns>
PolygonOutcome TestRing(LookupState* state, uint32_t position, uint32_t count, const Chain* chains,
                        ZDLookupResult* code) {
  state->polygons += 1;
  state->vertices += count;
  return state->wantDistance ? WalkRing<true, kRuns>(state, position, count, chains, code)
                             : WalkRing<false, kRuns>(state, position, count, chains, code);
}

}  // namespace

zd::PolygonOutcome zd::TestPolygon(LookupState* state, uint32_t position, uint32_t count,
                                   const Chain* chains, ZDLookupResult* code) {
  return TestRing<true>(state, position, count, chains, code);
}

zd::PolygonOutcome zd::TestPolygonVertexByVertex(LookupState* state, uint32_t position,
                                                 uint32_t count, const Chain* chains,
                                                 ZDLookupResult* code) {
  return TestRing<false>(state, position, count, chains, code);
}
