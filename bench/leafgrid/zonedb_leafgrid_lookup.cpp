// The edge grid's lookup (zonedb_leafgrid.h): the point placed as the plain
// scan places it, its leaf found from the directory (and its slot), and each
// polygon of the leaf answered from its constant and its runs' edges:
// the count on the east half-axis of the test point is the constant plus,
// per stored edge, its east term at the point less its east term at the
// point's place on the leaf's east side, plus its north term there.
//
// Built with -ffp-contract=off, as the polygon test is.

#include <cstring>

#include "leafgrid/zonedb_leafgrid.h"
#include "leafgrid/zonedb_leafgrid_edges.h"
#include "timezone/zonedb_polygon.h"
#include "timezone/zonedb_reader.h"
#include "timezone/zonedb_results.h"

using zd::EdgeTerms;
using zd::LeafGridHeader;
using zd::LeafGridRecord;
using zd::Vertex;

namespace {

template <typename T>
ZD_HOT T Load(const uint8_t*& at) {
  T value;
  memcpy(&value, at, sizeof value);
  at += sizeof value;
  return value;
}

ZD_HOT uint32_t CountAt(const uint8_t*& at) {
  const uint8_t count = *at++;
  return count == zd::kManyPolygons ? Load<uint16_t>(at) : count;
}

ZD_HOT Vertex LoadVertex(const uint8_t*& at, bool wide, Vertex origin) {
  int32_t dLat, dLon;
  if (wide) {
    dLat = Load<int32_t>(at);
    dLon = Load<int32_t>(at);
  } else {
    dLat = Load<int16_t>(at);
    dLon = Load<int16_t>(at);
  }
  return Vertex{zd::WrapAdd(origin.lat, dLat), zd::WrapAdd(origin.lon, dLon)};
}

enum class Event { None, OnVertex, OnSegment };

// The polygon's answer at p from one leaf's runs.
struct PolygonCount {
  int32_t count;
  Event event;
  bool onFirstVertex;  // p is the ring's first vertex, met before every other event
};

ZD_HOT void CountEdge(Vertex u, Vertex v, Vertex p, int32_t east, bool last, PolygonCount* pc) {
  if (v.lat == p.lat && v.lon == p.lon) {
    if (last) pc->onFirstVertex = true;
    if (pc->event == Event::None) pc->event = Event::OnVertex;
  }
  const Vertex q{p.lat, east};
  const bool jumpP = zd::JumpsRound(u, v, p);
  int32_t crossing = 0;
  if (jumpP || zd::JumpsRound(u, v, q)) crossing = zd::LeafCrossing(u, v, p.lat);
  if (jumpP && crossing == p.lon && pc->event == Event::None) pc->event = Event::OnSegment;
  const EdgeTerms atP = zd::TermsAt(u, v, p, crossing);
  const EdgeTerms atQ = zd::TermsAt(u, v, q, crossing);
  pc->count += atP.east - atQ.east + atQ.north;
}

// Reads the runs at `at` and counts their edges (when `count` is not null;
// else steps over them). False when a referenced step does not read.
bool Runs(const ZDDatabase* db, const uint8_t*& at, bool referenced, Vertex origin, Vertex p,
          int32_t east, PolygonCount* pc, uint32_t* edges) {
  const uint32_t runs = CountAt(at);
  for (uint32_t r = 0; r < runs; ++r) {
    const uint8_t head = *at++;
    const uint32_t m = (head & zd::kRunEdgesMask) + 1u;
    const bool wide = (head & zd::kWideRun) != 0;
    const bool closing = (head & zd::kClosingRun) != 0;
    const size_t vertexBytes = wide ? 8 : 4;
    if (!referenced) {
      if (pc == nullptr) {
        at += (m + 1) * vertexBytes;
        continue;
      }
      Vertex u = LoadVertex(at, wide, origin);
      for (uint32_t i = 0; i < m; ++i) {
        const Vertex v = LoadVertex(at, wide, origin);
        CountEdge(u, v, p, east, closing && i + 1 == m, pc);
        u = v;
      }
      *edges += m;
      continue;
    }
    Vertex u = LoadVertex(at, wide, origin);
    uint32_t position = Load<uint32_t>(at);
    Vertex first{0, 0};
    if (closing) first = LoadVertex(at, wide, origin);
    if (pc == nullptr) continue;
    for (uint32_t i = 0; i < m; ++i) {
      const bool last = closing && i + 1 == m;
      Vertex v = first;
      if (!last) {
        int32_t stepLat, stepLon;
        if (!zd::ReadVertexStep(db, &position, &stepLat, &stepLon)) return false;
        v = Vertex{zd::WrapAdd(u.lat, stepLat), zd::WrapAdd(u.lon, stepLon)};
      }
      CountEdge(u, v, p, east, last, pc);
      u = v;
    }
    *edges += m;
  }
  return true;
}

// The zones' records folded as the plain scan folds them.
size_t Fold(LeafGridRecord* records, size_t count) { return zd::FoldRecordsByZone(records, count); }

}  // namespace

bool zd::LeafGridLookup(const ZDDatabase* db, const uint8_t* image, size_t size, float latitude,
                        float longitude, LeafGridRecord* records, size_t capacity, size_t* count,
                        float* safezone, LeafGridWork* work) {
  if (size < kLeafGridHeaderBytes) return false;
  LeafGridHeader h;
  memcpy(&h, image, sizeof h);
  if (h.magic != kLeafGridMagic || h.precision != db->precision || safezone != nullptr) {
    return false;
  }
  // The point as PlacePoint (zonedb.cpp) places it.
  const uint8_t precision = db->precision;
  const float scale = Scale(precision);
  const int32_t s = int32_t{1} << (precision - 1);
  int32_t latF = LatitudeToUnits(latitude, scale);
  int32_t lonF = LongitudeToUnits(longitude, scale);
  Vertex p{latF, WrapAdd(lonF, -3)};
  if (lonF >= -s && lonF <= -s + 3 && lonF < s) {
    p.lon = (lonF + s) + s - 3;
    lonF = s;
  }
  if (latF == -s) p.lat = -s + 1;
  // Beyond the poles or +-180 the plain scan answers.
  if (latF < -s || latF > s || lonF < -s || lonF > s) return false;
  const uint32_t row = static_cast<uint32_t>(p.lat - h.origin);
  const uint32_t col = static_cast<uint32_t>(p.lon - h.origin);
  if ((row | col) >> precision) return false;

  uint32_t top;
  memcpy(&top,
         image + h.directoryOffset +
             4 * (size_t{row >> h.topShift} * h.topCells + (col >> h.topShift)),
         sizeof top);
  uint32_t leafOffset = top >> kDepthBits;
  const uint32_t depth = top & ((1u << kDepthBits) - 1);
  if (depth != 0) {
    const uint32_t fineShift = h.topShift - depth;
    const uint32_t mask = (1u << h.topShift) - 1;
    const uint32_t slot =
        leafOffset + (((row & mask) >> fineShift) << depth) + ((col & mask) >> fineShift);
    memcpy(&leafOffset, image + h.slotsOffset + 4 * size_t{slot}, sizeof leafOffset);
  }
  const uint8_t* at = image + h.leavesOffset + leafOffset;
  if (h.safezone) at += 4;
  const uint32_t leafShift = *at++;
  const Vertex origin{h.origin + static_cast<int32_t>((row >> leafShift) << leafShift),
                      h.origin + static_cast<int32_t>((col >> leafShift) << leafShift)};
  const int32_t east = origin.lon + (int32_t{1} << leafShift);
  const bool referenced = (h.flags & kReferencedRuns) != 0;
  const uint32_t polygons = CountAt(at);
  size_t found = 0;
  uint32_t edges = 0;
  for (uint32_t i = 0; i < polygons; ++i) {
    const uint16_t zone = Load<uint16_t>(at);
    const uint8_t flags = *at++;
    const int8_t constant = Load<int8_t>(at);
    bool tested = true;
    if (flags & kPartialBox) {
      const int32_t south = origin.lat + Load<int16_t>(at);
      const int32_t west = origin.lon + Load<int16_t>(at);
      const int32_t north = origin.lat + Load<int16_t>(at);
      const int32_t eastSide = origin.lon + Load<int16_t>(at);
      tested = south <= latF && latF <= north && west <= lonF && lonF <= eastSide;
    }
    PolygonCount pc{constant, Event::None, false};
    if (flags & kHasRuns) {
      if (!Runs(db, at, referenced, origin, p, east, tested ? &pc : nullptr, &edges)) return false;
    }
    if (!tested) continue;
    ZDLookupResult code;
    if (pc.onFirstVertex) {
      code = ZDLookupResult::OnBorderVertex;
    } else if (pc.event == Event::OnVertex) {
      code = ZDLookupResult::OnBorderVertex;
    } else if (pc.event == Event::OnSegment) {
      code = ZDLookupResult::OnBorderSegment;
    } else if (pc.count == -1) {
      code = ZDLookupResult::InZone;
    } else if (pc.count == 1) {
      code = ZDLookupResult::InExcludedZone;
    } else if (pc.count == 0) {
      continue;
    } else {
      code = ZDLookupResult::OnBorderSegment;
    }
    if (found == capacity || zone >= h.zoneCount) return false;
    uint32_t zoneRun;
    memcpy(&zoneRun, image + h.zonesOffset + 4 * size_t{zone}, sizeof zoneRun);
    records[found++] = LeafGridRecord{code, zoneRun};
  }
  *count = Fold(records, found);
  if (work != nullptr) *work = LeafGridWork{polygons, edges, 0};
  return true;
}
