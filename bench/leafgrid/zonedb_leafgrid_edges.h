// What one edge adds to the polygon test's quadrant count round a point,
// split by the half-axis it crosses: shared by the edge grid's builder and
// its lookup, so that both compute each edge alike.
//
// The polygon test (zonedb_polygon.cpp) sums a step per edge, from the
// quadrant of its first vertex round the point to that of its second; an
// edge that jumps two quadrants turns the way its crossing of the point's
// latitude, in single precision, says. Each step is a path through the
// quadrants, and the steps of a closed ring make a closed path: it crosses
// each of the four half-axes from the point the same number of times, net,
// and the ring's count is four times that number. Counting one half-axis is
// so exact, edge by edge:
//   east  the transitions between north-east and south-east (quadrants 0
//         and 3): +1 northwards
//   north the transitions between north-east and north-west (0 and 1): +1
//         westwards
// A leaf counts its edges on the east half-axis of the point up to the
// leaf's east side, and the north half-axis of that side's point up to the
// leaf's north-east corner; every other edge adds the same to both counts at
// every point of the leaf, which the builder sums into the leaf's constant.
//
// Built with -ffp-contract=off like the polygon test: each single-precision
// step is rounded on its own, as the polygon test rounds it.
#pragma once

#include <cstdint>

#include "timezone/zonedb_polygon.h"
#include "timezone/zonedb_reader.h"

namespace zd {

// The longitude at which the edge prev-cur crosses the latitude `lat`,
// truncated, as the polygon test computes it for an edge that jumps two
// quadrants (EdgeLine, then the rise over the slope). For a fixed edge it
// never decreases or never increases with `lat`: every step is monotonic.
ZD_HOT int32_t LeafCrossing(Vertex prev, Vertex cur, int32_t lat) {
  const float dLat = static_cast<float>(cur.lat) - static_cast<float>(prev.lat);
  const float dLon = static_cast<float>(cur.lon) - static_cast<float>(prev.lon);
  const float a = dLat / dLon;
  const float aLon = a * static_cast<float>(cur.lon);
  const float b = static_cast<float>(cur.lat) - aLon;
  const float rise = static_cast<float>(lat) - b;
  return SaturateToInt32(rise / a);
}

// The edge's crossings of the east and north half-axes of point t. For an
// edge that jumps two quadrants, `crossing` is LeafCrossing at t.lat, and a
// crossing at t's own longitude is taken as west of it (the polygon test
// finds the point on the edge there; the terms are then used only at points
// that are no point of a lookup).
struct EdgeTerms {
  int32_t east;
  int32_t north;
};

ZD_HOT bool JumpsRound(Vertex u, Vertex v, Vertex t) {
  const bool su = u.lat < t.lat, sv = v.lat < t.lat;
  const bool wu = u.lon < t.lon, wv = v.lon < t.lon;
  return su != sv && wu != wv;
}

ZD_HOT EdgeTerms TermsAt(Vertex u, Vertex v, Vertex t, int32_t crossing) {
  const bool su = u.lat < t.lat, sv = v.lat < t.lat;
  const bool wu = u.lon < t.lon, wv = v.lon < t.lon;
  const int32_t eastSign = sv ? -1 : 1;
  const int32_t northSign = wv ? 1 : -1;
  if (su != sv && wu != wv) {
    const bool east = crossing > t.lon;
    // South-west to north-east (or back) passes north of the point when it
    // passes west of it; north-west to south-east when it passes east.
    const bool north = (su == wu) ? !east : east;
    return EdgeTerms{east ? eastSign : 0, north ? northSign : 0};
  }
  return EdgeTerms{su != sv && !wu ? eastSign : 0, wu != wv && !su ? northSign : 0};
}

}  // namespace zd
