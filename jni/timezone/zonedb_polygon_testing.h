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

}  // namespace zd
