// The polygon test's hook for tests: the same walk vertex by vertex, the
// reference the walk's runs of one-byte steps must match.
#pragma once

#include <cstdint>

#include "timezone/zonedb.h"
#include "timezone/zonedb_polygon.h"

namespace zd {

// TestPolygon with each vertex decoded and walked on its own: where
// TestPolygon takes runs of vertices stored in one-byte steps at once, this
// one does not. Its outcome, code and state are TestPolygon's.
PolygonOutcome TestPolygonVertexByVertex(LookupState* state, uint32_t position, uint32_t count,
                                         const Chain* chains, ZDLookupResult* code);

// One polygon test of the ring of `count` vertices stored from the start of
// `db`'s data, from a lookup state made as the lookup makes it for the test
// point `p`, and what it gave: the outcome, the code (Ignore unless the
// outcome is a result), the best distance after it and its work.
struct PolygonTestRun {
  PolygonOutcome outcome;
  ZDLookupResult code;
  uint64_t best;
  uint64_t polygons, vertices;

  bool operator==(const PolygonTestRun& o) const {
    return outcome == o.outcome && code == o.code && best == o.best && polygons == o.polygons &&
           vertices == o.vertices;
  }
};

using PolygonTest = PolygonOutcome (*)(LookupState*, uint32_t, uint32_t, const Chain*,
                                       ZDLookupResult*);

inline PolygonTestRun RunPolygonTest(PolygonTest test, const ZDDatabase& db, uint32_t count,
                                     const Chain* chains, Vertex p, bool wantDistance,
                                     uint64_t best) {
  LookupState state{};
  state.db = &db;
  state.latF = p.lat;
  state.lonF = WrapAdd(p.lon, 3);
  state.p = p;
  state.wantDistance = wantDistance;
  state.pointIsSmall = ((static_cast<uint32_t>(p.lat) + (1u << 23)) |
                        (static_cast<uint32_t>(p.lon) + (1u << 23))) < (1u << 24);
  state.best = best;
  ZDLookupResult code = ZDLookupResult::Ignore;
  const PolygonOutcome outcome = test(&state, 0, count, chains, &code);
  return PolygonTestRun{outcome, outcome == PolygonOutcome::Result ? code : ZDLookupResult::Ignore,
                        state.best, state.polygons, state.vertices};
}

}  // namespace zd
