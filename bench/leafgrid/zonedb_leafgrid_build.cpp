// The edge grid's builder: reads the polygons through the reader's functions
// as the plain scan does, splits the grid over the test point from one root
// down while a leaf holds more edges than asked, and writes the image.
//
// Each node keeps, per polygon whose box its points may select, the edges
// whose terms (zonedb_leafgrid_edges.h) are not the same along every row and
// every column of the node's closed square, and the constant the others add;
// a child takes its edges from its parent's and its constant from the
// parent's count at the child's north-east corner. With the safezone, the
// candidates are the edges whose least possible distance to the node is no
// more than the greatest distance of the nearest edge some polygon always
// tested there (or of the polygon's own), a subset of the parent's.
//
// Built with -ffp-contract=off, as the polygon test is.

#include "leafgrid/zonedb_leafgrid_build.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "leafgrid/zonedb_leafgrid.h"
#include "leafgrid/zonedb_leafgrid_edges.h"
#include "timezone/zonedb_format.h"
#include "timezone/zonedb_polygon.h"
#include "timezone/zonedb_reader.h"

using zd::EdgeTerms;
using zd::LeafCrossing;
using zd::TermsAt;
using zd::Vertex;

namespace {

struct Polygon {
  uint32_t zone;  // zone number
  int32_t minLat, minLon, maxLat, maxLon;
  uint32_t first, count;  // its vertices in Source::vertices
  bool boxHoldsRing;      // the box holds the ring's, reaching 3 units east
};

struct Source {
  std::vector<Polygon> polygons;  // in entry order
  std::vector<Vertex> vertices;
  std::vector<uint32_t> steps;     // per vertex: where its step is stored
  std::vector<uint32_t> zoneRuns;  // per zone number
};

// Reads the index entries and their polygons as ScanIndexRange does; false
// at the first thing the plain scan would stop at (the grid answers only
// databases it reads whole), or entries out of latitude order.
bool ReadSource(const ZDDatabase* db, Source* src, std::string* error) {
  std::unordered_map<uint32_t, uint32_t> zoneNumbers;
  uint32_t position = db->bboxOffset, zoneRun = 0, polyRun = 0;
  int32_t previousMinLat = INT32_MIN;
  while (position < db->metadataOffset) {
    int32_t minLat, minLon, maxLat, maxLon, zoneStep;
    uint32_t polyStep;
    if (!zd::ReadSigned(db, &position, &minLat) || !zd::ReadSigned(db, &position, &minLon) ||
        !zd::ReadSigned(db, &position, &maxLat) || !zd::ReadSigned(db, &position, &maxLon) ||
        !zd::ReadSigned(db, &position, &zoneStep) || !zd::ReadUnsigned(db, &position, &polyStep)) {
      *error = "an index entry does not read";
      return false;
    }
    if (minLat < previousMinLat) {
      *error = "index entries out of latitude order";
      return false;
    }
    previousMinLat = minLat;
    zoneRun += static_cast<uint32_t>(zoneStep);
    polyRun += polyStep;
    if (static_cast<uint64_t>(db->metadataOffset) + zoneRun >= db->dataOffset) continue;
    if (static_cast<uint64_t>(db->dataOffset) + polyRun >= static_cast<uint64_t>(db->length)) {
      continue;
    }
    uint32_t at = db->dataOffset + polyRun, count;
    if (!zd::ReadUnsigned(db, &at, &count) || count > kZDMaxPolygonVertices) {
      *error = "a polygon's vertex count does not read";
      return false;
    }
    Polygon p{0,     minLat, minLon, maxLat, maxLon, static_cast<uint32_t>(src->vertices.size()),
              count, false};
    Vertex v{0, 0};
    int64_t ringMinLat = INT64_MAX, ringMaxLat = INT64_MIN;
    int64_t ringMinLon = INT64_MAX, ringMaxLon = INT64_MIN;
    for (uint32_t i = 0; i < count; ++i) {
      int32_t stepLat, stepLon;
      src->steps.push_back(at);
      if (!zd::ReadVertexStep(db, &at, &stepLat, &stepLon)) {
        *error = "a polygon's vertices do not read";
        return false;
      }
      v = i == 0 ? Vertex{stepLat, stepLon}
                 : Vertex{zd::WrapAdd(v.lat, stepLat), zd::WrapAdd(v.lon, stepLon)};
      src->vertices.push_back(v);
      ringMinLat = std::min<int64_t>(ringMinLat, v.lat);
      ringMaxLat = std::max<int64_t>(ringMaxLat, v.lat);
      ringMinLon = std::min<int64_t>(ringMinLon, v.lon);
      ringMaxLon = std::max<int64_t>(ringMaxLon, v.lon);
    }
    p.boxHoldsRing = count > 0 && minLat <= ringMinLat && maxLat >= ringMaxLat &&
                     minLon <= ringMinLon && maxLon >= ringMaxLon + 3;
    auto found = zoneNumbers.emplace(zoneRun, static_cast<uint32_t>(src->zoneRuns.size()));
    if (found.second) src->zoneRuns.push_back(zoneRun);
    p.zone = found.first->second;
    src->polygons.push_back(p);
  }
  if (src->zoneRuns.size() > UINT16_MAX) {
    *error = "more zones than the grid numbers";
    return false;
  }
  return true;
}

// A closed rectangle of points.
struct Square {
  int32_t lat0, lat1, lon0, lon1;
};

// Whether the edge u-v has the same east term along every row and the same
// north term down every column of the closed square, without a crossing on
// its own longitude anywhere in it, and its second vertex (the one the
// polygon test compares with the point) outside it. Such an edge adds the
// same to a leaf's two counts at all of the leaf's points and need not be
// stored.
bool EdgeSettled(Vertex u, Vertex v, const Square& s) {
  if (v.lat >= s.lat0 && v.lat <= s.lat1 && v.lon >= s.lon0 && v.lon <= s.lon1) return false;
  const int32_t loLat = std::min(u.lat, v.lat), hiLat = std::max(u.lat, v.lat);
  const int32_t loLon = std::min(u.lon, v.lon), hiLon = std::max(u.lon, v.lon);
  // Wholly south, north, west or east of the square: the row's or the
  // column's terms do not change inside it.
  if (hiLat < s.lat0 || loLat >= s.lat1 || hiLon < s.lon0 || loLon >= s.lon1) return true;
  // The square cut where a vertex changes sides: below a vertex's latitude
  // + 1 it is north of the point, from there south; likewise west/east.
  int32_t latCuts[4] = {s.lat0, 0, 0, 0}, lonCuts[4] = {s.lon0, 0, 0, 0};
  int latCount = 1, lonCount = 1;
  for (int32_t c : {loLat + 1, hiLat + 1}) {
    if (c > s.lat0 && c <= s.lat1 && c != latCuts[latCount - 1]) latCuts[latCount++] = c;
  }
  for (int32_t c : {loLon + 1, hiLon + 1}) {
    if (c > s.lon0 && c <= s.lon1 && c != lonCuts[lonCount - 1]) lonCuts[lonCount++] = c;
  }
  latCuts[latCount] = s.lat1 + 1;
  lonCuts[lonCount] = s.lon1 + 1;
  EdgeTerms terms[3][3];
  for (int i = 0; i < latCount; ++i) {
    const int32_t la0 = latCuts[i], la1 = latCuts[i + 1] - 1;
    for (int j = 0; j < lonCount; ++j) {
      const int32_t lo0 = lonCuts[j], lo1 = lonCuts[j + 1] - 1;
      const Vertex corner{la0, lo0};
      int32_t crossing = 0;
      if (zd::JumpsRound(u, v, corner)) {
        const int32_t c0 = LeafCrossing(u, v, la0), c1 = LeafCrossing(u, v, la1);
        const int32_t cMin = std::min(c0, c1), cMax = std::max(c0, c1);
        if (!(cMax < lo0 || cMin > lo1)) return false;
        crossing = cMin;  // all on one side of the sub-square
      }
      terms[i][j] = TermsAt(u, v, corner, crossing);
    }
  }
  for (int i = 0; i < latCount; ++i) {
    for (int j = 1; j < lonCount; ++j) {
      if (terms[i][j].east != terms[i][0].east) return false;
    }
  }
  for (int j = 0; j < lonCount; ++j) {
    for (int i = 1; i < latCount; ++i) {
      if (terms[i][j].north != terms[0][j].north) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Distances, as the polygon test's UpdateDistance measures them (squared,
// latitude units, a longitude unit counted twice): a least bound over a
// square of points (the polygon test's own bound, from the edge's box less 2
// units per axis) and a greatest one (the foot's truncation lies in the
// edge's box, so its distance is within the box's farthest corner 1 unit out;
// an edge whose foot is off measures to its second vertex).

uint64_t SquaredOf(int64_t dLat, int64_t dLon) {
  return static_cast<uint64_t>(dLat * dLat) + 4 * static_cast<uint64_t>(dLon * dLon);
}

int64_t GapBetween(int64_t lo1, int64_t hi1, int64_t lo2, int64_t hi2) {
  const int64_t gap = std::max(lo2 - hi1, lo1 - hi2);
  return std::max<int64_t>(gap - 2, 0);
}

uint64_t LeastDistance(Vertex u, Vertex v, const Square& r) {
  return SquaredOf(GapBetween(std::min(u.lat, v.lat), std::max(u.lat, v.lat), r.lat0, r.lat1),
                   GapBetween(std::min(u.lon, v.lon), std::max(u.lon, v.lon), r.lon0, r.lon1));
}

uint64_t GreatestDistance(Vertex u, Vertex v, const Square& r) {
  const int64_t loLat = std::min(u.lat, v.lat) - 1, hiLat = std::max(u.lat, v.lat) + 1;
  const int64_t loLon = std::min(u.lon, v.lon) - 1, hiLon = std::max(u.lon, v.lon) + 1;
  const int64_t aLat = std::max(hiLat - r.lat0, r.lat1 - loLat);
  const int64_t aLon = std::max(hiLon - r.lon0, r.lon1 - loLon);
  const int64_t vLat =
      std::max<int64_t>(std::abs(int64_t{v.lat} - r.lat0), std::abs(int64_t{v.lat} - r.lat1));
  const int64_t vLon =
      std::max<int64_t>(std::abs(int64_t{v.lon} - r.lon0), std::abs(int64_t{v.lon} - r.lon1));
  return std::max(SquaredOf(aLat, aLon), SquaredOf(vLat, vLon));
}

// ---------------------------------------------------------------------------
// The tree.

struct NodePolygon {
  uint32_t polygon;
  int32_t count;                     // the constant of the east count
  bool full;                         // its box holds every point's box point in the node
  std::vector<uint32_t> edges;       // stored edges, in ring order
  std::vector<uint32_t> candidates;  // safezone candidates, in ring order
};

struct LeafOut {
  uint32_t level;
  int32_t lat0, lon0;  // the leaf's origin
  uint32_t record;     // offset in the leaves section
};

class Builder {
 public:
  Builder(const ZDDatabase* db, const Source& src, const zd::LeafGridOptions& o)
      : db_(db), src_(src), o_(o) {
    precision_ = db->precision;
    s_ = int32_t{1} << (precision_ - 1);
    origin_ = -s_ + 1;
  }

  bool Run(zd::LeafGridImage* image, std::string* error);

 private:
  Vertex V(const Polygon& p, uint32_t i) const { return src_.vertices[p.first + i]; }
  Vertex EdgeFrom(const Polygon& p, uint32_t j) const { return V(p, j); }
  Vertex EdgeTo(const Polygon& p, uint32_t j) const { return V(p, j + 1 == p.count ? 0 : j + 1); }

  // The box points (latF, lonF) of the test points of a node, as PlacePoint
  // pairs them: the test point 3 units west; a test point on the first row
  // also from latF = -s; from p.lon = s - 3 on, lonF = s.
  Square BoxSquare(int32_t lat0, int32_t lon0, int32_t size) const {
    const int32_t lat1 = lat0 + size - 1, lon1 = lon0 + size - 1;
    Square b{lat0, lat1, std::min(lon0 + 3, s_), std::min(lon1 + 3, s_)};
    if (lat0 <= -s_ + 1 && lat1 >= -s_ + 1) b.lat0 = -s_;
    return b;
  }

  // The east count at t of the polygon at a node whose east side is `east`.
  int32_t CountAt(const Polygon& p, const NodePolygon& np, int32_t east, Vertex t) const {
    int32_t n = np.count;
    const Vertex q{t.lat, east};
    for (uint32_t j : np.edges) {
      const Vertex u = EdgeFrom(p, j), v = EdgeTo(p, j);
      int32_t crossing = 0;
      if (zd::JumpsRound(u, v, t) || zd::JumpsRound(u, v, q)) crossing = LeafCrossing(u, v, t.lat);
      n += TermsAt(u, v, t, crossing).east - TermsAt(u, v, q, crossing).east +
           TermsAt(u, v, q, crossing).north;
    }
    return n;
  }

  void Node(uint32_t level, int32_t lat0, int32_t lon0, const std::vector<NodePolygon>& parent,
            int32_t parentEast);
  void Leaf(uint32_t level, int32_t lat0, int32_t lon0, const std::vector<NodePolygon>& polys);
  uint32_t Intern(std::unordered_map<std::string, uint32_t>* seen, std::vector<uint8_t>* out,
                  const std::string& bytes, bool* fresh);
  void PutRuns(std::string* out, const Polygon& p, const std::vector<uint32_t>& edges, int32_t lat0,
               int32_t lon0, uint64_t* vertexBytes);

  const ZDDatabase* db_;
  const Source& src_;
  const zd::LeafGridOptions& o_;
  uint32_t precision_;
  int32_t s_, origin_;
  std::vector<uint8_t> leaves_, safezones_;
  std::unordered_map<std::string, uint32_t> leafSeen_, safeSeen_;
  std::vector<LeafOut> out_;
  zd::LeafGridStats stats_;
  std::vector<uint32_t> edgesPerLeaf_, polygonsPerLeaf_, candidatesPerLeaf_;
  bool tooLarge_ = false;
};

void Builder::Node(uint32_t level, int32_t lat0, int32_t lon0,
                   const std::vector<NodePolygon>& parent, int32_t parentEast) {
  const uint32_t shift = precision_ - level;
  const int32_t size = static_cast<int32_t>(int64_t{1} << shift);
  const Square closed{lat0, lat0 + size, lon0, lon0 + size};
  const Square points{lat0, lat0 + size - 1, lon0, lon0 + size - 1};
  const Square boxes = BoxSquare(lat0, lon0, size);
  const Vertex corner{lat0 + size, lon0 + size};
  std::vector<NodePolygon> polys;
  uint64_t edges = 0, candidates = 0;
  for (const NodePolygon& np : parent) {
    const Polygon& p = src_.polygons[np.polygon];
    if (p.minLat > boxes.lat1 || p.maxLat < boxes.lat0 || p.minLon > boxes.lon1 ||
        p.maxLon < boxes.lon0) {
      continue;
    }
    NodePolygon child;
    child.polygon = np.polygon;
    child.full = p.minLat <= boxes.lat0 && p.maxLat >= boxes.lat1 && p.minLon <= boxes.lon0 &&
                 p.maxLon >= boxes.lon1;
    for (uint32_t j : np.edges) {
      if (!EdgeSettled(EdgeFrom(p, j), EdgeTo(p, j), closed)) child.edges.push_back(j);
    }
    int32_t count = CountAt(p, np, parentEast, corner);
    for (uint32_t j : child.edges) {
      const Vertex u = EdgeFrom(p, j), v = EdgeTo(p, j);
      const int32_t crossing = zd::JumpsRound(u, v, corner) ? LeafCrossing(u, v, corner.lat) : 0;
      count -= TermsAt(u, v, corner, crossing).north;
    }
    child.count = count;
    if (!child.edges.empty() || child.count != 0) edges += child.edges.size();
    if (o_.safezone) child.candidates = np.candidates;  // narrowed below
    polys.push_back(std::move(child));
  }
  if (o_.safezone) {
    // The nearest edge of a polygon always tested here is no farther than
    // its candidates' least greatest distance.
    uint64_t always = UINT64_MAX;
    std::vector<uint64_t> own(polys.size(), UINT64_MAX);
    for (size_t i = 0; i < polys.size(); ++i) {
      const Polygon& p = src_.polygons[polys[i].polygon];
      for (uint32_t j : polys[i].candidates) {
        own[i] = std::min(own[i], GreatestDistance(EdgeFrom(p, j), EdgeTo(p, j), points));
      }
      if (polys[i].full) always = std::min(always, own[i]);
    }
    for (size_t i = 0; i < polys.size(); ++i) {
      const Polygon& p = src_.polygons[polys[i].polygon];
      const uint64_t limit = std::min(always, own[i]);
      std::vector<uint32_t> kept;
      for (uint32_t j : polys[i].candidates) {
        if (LeastDistance(EdgeFrom(p, j), EdgeTo(p, j), points) <= limit) kept.push_back(j);
      }
      polys[i].candidates.swap(kept);
      candidates += polys[i].candidates.size();
    }
  }
  const uint32_t topLevel = precision_ - o_.topShift;
  const bool split =
      level < topLevel ||
      (shift > o_.minLeafShift && (edges > o_.leafEdges || (o_.safezone && o_.leafCandidates > 0 &&
                                                            candidates > o_.leafCandidates)));
  if (!split) {
    Leaf(level, lat0, lon0, polys);
    return;
  }
  const int32_t half = size / 2;
  const int32_t east = lon0 + size;
  for (int32_t dLat : {0, half}) {
    for (int32_t dLon : {0, half}) {
      Node(level + 1, lat0 + dLat, lon0 + dLon, polys, east);
    }
  }
}

uint32_t Builder::Intern(std::unordered_map<std::string, uint32_t>* seen, std::vector<uint8_t>* out,
                         const std::string& bytes, bool* fresh) {
  auto found = seen->find(bytes);
  *fresh = found == seen->end();
  if (!*fresh) return found->second;
  if (out->size() + bytes.size() > UINT32_MAX / 2) tooLarge_ = true;
  const uint32_t at = static_cast<uint32_t>(out->size());
  out->insert(out->end(), bytes.begin(), bytes.end());
  seen->emplace(bytes, at);
  return at;
}

template <typename T>
void Put(std::string* out, T value) {
  out->append(reinterpret_cast<const char*>(&value), sizeof(value));
}

void Builder::PutRuns(std::string* out, const Polygon& p, const std::vector<uint32_t>& edges,
                      int32_t lat0, int32_t lon0, uint64_t* vertexBytes) {
  // Runs of consecutive edges, at most kMaxRunEdges long; a run ends at the
  // ring's last edge (the runs keep ring order).
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // first edge, edge count
  for (uint32_t j : edges) {
    if (!runs.empty() && runs.back().first + runs.back().second == j &&
        runs.back().second < zd::kMaxRunEdges) {
      ++runs.back().second;
    } else {
      runs.emplace_back(j, 1);
    }
  }
  if (runs.size() >= zd::kManyPolygons) {
    out->push_back(static_cast<char>(zd::kManyPolygons));
    Put<uint16_t>(out, static_cast<uint16_t>(runs.size()));
  } else {
    out->push_back(static_cast<char>(runs.size()));
  }
  for (const auto& run : runs) {
    const bool closing = run.first + run.second == p.count;
    // The vertices the run holds: all of them, or with references its
    // first one and, closing, the ring's first.
    std::vector<Vertex> held;
    if (o_.referenced) {
      held.push_back(V(p, run.first));
      if (closing) held.push_back(V(p, 0));
    } else {
      for (uint32_t i = 0; i < run.second; ++i) held.push_back(V(p, run.first + i));
      held.push_back(EdgeTo(p, run.first + run.second - 1));
    }
    bool wide = false;
    for (const Vertex& v : held) {
      const int64_t dLat = int64_t{v.lat} - lat0, dLon = int64_t{v.lon} - lon0;
      if (dLat < INT16_MIN || dLat > INT16_MAX || dLon < INT16_MIN || dLon > INT16_MAX) wide = true;
    }
    uint8_t head = static_cast<uint8_t>(run.second - 1);
    if (wide) head |= zd::kWideRun;
    if (closing) head |= zd::kClosingRun;
    out->push_back(static_cast<char>(head));
    const size_t before = out->size();
    for (size_t i = 0; i < held.size(); ++i) {
      const Vertex v = held[i];
      const int32_t dLat = static_cast<int32_t>(int64_t{v.lat} - lat0);
      const int32_t dLon = static_cast<int32_t>(int64_t{v.lon} - lon0);
      if (wide) {
        Put<int32_t>(out, dLat);
        Put<int32_t>(out, dLon);
      } else {
        Put<int16_t>(out, static_cast<int16_t>(dLat));
        Put<int16_t>(out, static_cast<int16_t>(dLon));
      }
      if (o_.referenced && i == 0) {
        // The step of the run's second vertex (unread by a closing run of
        // one edge, whose second vertex is the ring's first).
        const uint32_t next = run.first + 1 < p.count ? run.first + 1 : 0;
        Put<uint32_t>(out, src_.steps[p.first + next]);
      }
    }
    *vertexBytes += out->size() - before;
    ++stats_.runs;
    stats_.wideRuns += wide;
  }
}

// The edges with the gaps of at most `gap` edges between them filled.
std::vector<uint32_t> Joined(const std::vector<uint32_t>& edges, uint32_t gap) {
  std::vector<uint32_t> out;
  for (uint32_t j : edges) {
    if (!out.empty() && j > out.back() + 1 && j - out.back() - 1 <= gap) {
      for (uint32_t k = out.back() + 1; k < j; ++k) out.push_back(k);
    }
    out.push_back(j);
  }
  return out;
}

int16_t RelativeSide(int64_t side, int64_t origin, int32_t size) {
  // Clamped a few units past the node's box points on either side: the
  // comparisons with any of them come out the same.
  const int64_t r = std::clamp<int64_t>(side - origin, -8, int64_t{size} + 8);
  return static_cast<int16_t>(r);
}

void Builder::Leaf(uint32_t level, int32_t lat0, int32_t lon0,
                   const std::vector<NodePolygon>& polys) {
  const int32_t size = static_cast<int32_t>(int64_t{1} << (precision_ - level));
  std::string safe, leaf;
  uint32_t answerPolygons = 0, edges = 0, candidates = 0;
  for (const NodePolygon& np : polys) {
    if (!np.edges.empty() || np.count != 0) ++answerPolygons;
  }
  if (o_.safezone) {
    const uint8_t count =
        polys.size() >= zd::kManyPolygons ? zd::kManyPolygons : static_cast<uint8_t>(polys.size());
    safe.push_back(static_cast<char>(count));
    if (count == zd::kManyPolygons) Put<uint16_t>(&safe, static_cast<uint16_t>(polys.size()));
    for (const NodePolygon& np : polys) {
      const Polygon& p = src_.polygons[np.polygon];
      safe.push_back(static_cast<char>(np.full ? 0 : zd::kPartialBox));
      if (!np.full) {
        Put<int16_t>(&safe, RelativeSide(p.minLat, lat0, size));
        Put<int16_t>(&safe, RelativeSide(p.minLon, lon0, size));
        Put<int16_t>(&safe, RelativeSide(p.maxLat, lat0, size));
        Put<int16_t>(&safe, RelativeSide(p.maxLon, lon0, size));
      }
      if (np.candidates.empty()) {
        safe.push_back(0);
      } else {
        PutRuns(&safe, p, Joined(np.candidates, o_.mergeGap), lat0, lon0,
                &stats_.safezoneVertexBytes);
      }
      candidates += static_cast<uint32_t>(np.candidates.size());
    }
    bool fresh;
    const uint64_t vertexBytesBefore = stats_.safezoneVertexBytes;
    const uint32_t at = Intern(&safeSeen_, &safezones_, safe, &fresh);
    if (!fresh) stats_.safezoneVertexBytes = vertexBytesBefore;
    Put<uint32_t>(&leaf, at);
  }
  leaf.push_back(static_cast<char>(precision_ - level));  // the leaf spans 2^this units
  const uint8_t count = answerPolygons >= zd::kManyPolygons ? zd::kManyPolygons
                                                            : static_cast<uint8_t>(answerPolygons);
  leaf.push_back(static_cast<char>(count));
  if (count == zd::kManyPolygons) Put<uint16_t>(&leaf, static_cast<uint16_t>(answerPolygons));
  const uint64_t vertexBytesBefore = stats_.leafVertexBytes;
  const uint64_t runsBefore = stats_.runs, wideBefore = stats_.wideRuns;
  const uint64_t boxesBefore = stats_.partialBoxes;
  const bool southRow = lat0 <= -s_ + 1 && lat0 + size - 1 >= -s_ + 1;
  const Vertex corner{lat0 + size, lon0 + size};
  for (const NodePolygon& np : polys) {
    if (np.edges.empty() && np.count == 0) continue;
    const Polygon& p = src_.polygons[np.polygon];
    // Edges between two runs stored too: each adds the same at every point
    // of the leaf to both counts, so the constant takes off its north term
    // at the corner, as for every stored edge.
    const std::vector<uint32_t> stored = Joined(np.edges, o_.mergeGap);
    int32_t k = np.count;
    for (size_t i = 0, e = 0; i < stored.size(); ++i) {
      if (e < np.edges.size() && np.edges[e] == stored[i]) {
        ++e;
        continue;
      }
      const Vertex u = EdgeFrom(p, stored[i]), v = EdgeTo(p, stored[i]);
      const int32_t crossing = zd::JumpsRound(u, v, corner) ? LeafCrossing(u, v, corner.lat) : 0;
      k -= TermsAt(u, v, corner, crossing).north;
    }
    const bool box = !np.full && (!p.boxHoldsRing || southRow);
    Put<uint16_t>(&leaf, static_cast<uint16_t>(p.zone));
    uint8_t flags = 0;
    if (box) flags |= zd::kPartialBox;
    if (!stored.empty()) flags |= zd::kHasRuns;
    leaf.push_back(static_cast<char>(flags));
    leaf.push_back(static_cast<char>(static_cast<int8_t>(std::clamp(k, -128, 127))));
    if (box) {
      ++stats_.partialBoxes;
      Put<int16_t>(&leaf, RelativeSide(p.minLat, lat0, size));
      Put<int16_t>(&leaf, RelativeSide(p.minLon, lon0, size));
      Put<int16_t>(&leaf, RelativeSide(p.maxLat, lat0, size));
      Put<int16_t>(&leaf, RelativeSide(p.maxLon, lon0, size));
    }
    if (!stored.empty()) PutRuns(&leaf, p, stored, lat0, lon0, &stats_.leafVertexBytes);
    edges += static_cast<uint32_t>(stored.size());
  }
  bool fresh;
  const uint32_t at = Intern(&leafSeen_, &leaves_, leaf, &fresh);
  if (fresh) {
    ++stats_.distinctLeaves;
  } else {
    // A record met before: its runs were counted then.
    stats_.leafVertexBytes = vertexBytesBefore;
    stats_.runs = runsBefore;
    stats_.wideRuns = wideBefore;
    stats_.partialBoxes = boxesBefore;
  }
  out_.push_back(LeafOut{level, lat0, lon0, at});
  ++stats_.leaves;
  if (stats_.leavesByDepth.size() <= level) stats_.leavesByDepth.resize(level + 1);
  ++stats_.leavesByDepth[level];
  edgesPerLeaf_.push_back(edges);
  polygonsPerLeaf_.push_back(answerPolygons);
  candidatesPerLeaf_.push_back(candidates);
}

zd::CountSpread SpreadOf(std::vector<uint32_t> v) {
  zd::CountSpread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  for (uint32_t x : v) s.total += x;
  auto at = [&](double q) { return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))]; };
  s.median = at(0.5);
  s.p90 = at(0.9);
  s.p99 = at(0.99);
  s.max = v.back();
  return s;
}

bool Builder::Run(zd::LeafGridImage* image, std::string* error) {
  stats_.polygons = src_.polygons.size();
  stats_.vertices = src_.vertices.size();
  // The root: every edge stored, so its constant is 0.
  std::vector<NodePolygon> root;
  root.reserve(src_.polygons.size());
  for (uint32_t i = 0; i < src_.polygons.size(); ++i) {
    NodePolygon np;
    np.polygon = i;
    np.count = 0;
    np.full = false;
    for (uint32_t j = 0; j < src_.polygons[i].count; ++j) np.edges.push_back(j);
    if (o_.safezone) np.candidates = np.edges;
    root.push_back(std::move(np));
  }
  // The root's parent: east of everything, where no edge adds to a count.
  const int32_t size = static_cast<int32_t>(int64_t{1} << precision_);
  Node(0, origin_, origin_, root, origin_ + size);
  root.clear();
  if (tooLarge_) {
    *error = "the grid would exceed 2 GiB";
    return false;
  }

  // The directory and the slots: per top cell, the depth of its deepest
  // leaf, and each leaf in the slots it covers at that depth; a top cell of
  // depth 0 names its leaf record in the directory itself.
  const uint32_t topLevel = precision_ - o_.topShift;
  const uint32_t topCells = 1u << topLevel;
  std::vector<uint32_t> depth(size_t{topCells} * topCells, 0);
  for (const LeafOut& l : out_) {
    const uint32_t row = static_cast<uint32_t>(l.lat0 - origin_) >> o_.topShift;
    const uint32_t col = static_cast<uint32_t>(l.lon0 - origin_) >> o_.topShift;
    uint32_t& d = depth[size_t{row} * topCells + col];
    d = std::max(d, l.level - topLevel);
  }
  std::vector<uint32_t> directory(depth.size());
  uint64_t slotCount = 0;
  for (size_t c = 0; c < depth.size(); ++c) {
    if (depth[c] == 0) continue;
    slotCount += uint64_t{1} << (2 * depth[c]);
    stats_.depthBitmapBits += uint64_t{1} << (2 * depth[c]);
  }
  stats_.slots = slotCount;
  if (slotCount > (UINT32_MAX >> zd::kDepthBits) / 4) {
    stats_.edgesPerLeaf = SpreadOf(edgesPerLeaf_);
    stats_.polygonsPerLeaf = SpreadOf(polygonsPerLeaf_);
    stats_.candidatesPerLeaf = SpreadOf(candidatesPerLeaf_);
    stats_.leafBytes = leaves_.size();
    stats_.safezoneBytes = safezones_.size();
    image->stats = stats_;
    *error = "more slots than the directory reaches";
    return false;
  }
  slotCount = 0;
  for (size_t c = 0; c < depth.size(); ++c) {
    if (depth[c] == 0) continue;
    directory[c] = static_cast<uint32_t>(slotCount << zd::kDepthBits) | depth[c];
    slotCount += uint64_t{1} << (2 * depth[c]);
  }
  std::vector<uint32_t> slots(slotCount, 0);
  for (const LeafOut& l : out_) {
    const uint32_t row = static_cast<uint32_t>(l.lat0 - origin_) >> o_.topShift;
    const uint32_t col = static_cast<uint32_t>(l.lon0 - origin_) >> o_.topShift;
    const size_t c = size_t{row} * topCells + col;
    const uint32_t d = depth[c];
    if (d == 0) {
      directory[c] = l.record << zd::kDepthBits;
      continue;
    }
    const uint32_t fineShift = o_.topShift - d;
    const uint32_t mask = (1u << o_.topShift) - 1;
    const uint32_t r0 = (static_cast<uint32_t>(l.lat0 - origin_) & mask) >> fineShift;
    const uint32_t c0 = (static_cast<uint32_t>(l.lon0 - origin_) & mask) >> fineShift;
    const uint32_t span = 1u << (d - (l.level - topLevel));
    const uint32_t first = directory[c] >> zd::kDepthBits;
    for (uint32_t r = r0; r < r0 + span; ++r) {
      for (uint32_t k = c0; k < c0 + span; ++k) slots[first + (r << d) + k] = l.record;
    }
  }
  if (leaves_.size() > (UINT32_MAX >> zd::kDepthBits)) {
    *error = "leaf records past the directory's reach";
    return false;
  }

  zd::LeafGridHeader h{};
  h.magic = zd::kLeafGridMagic;
  h.precision = static_cast<uint8_t>(precision_);
  h.topShift = static_cast<uint8_t>(o_.topShift);
  h.safezone = o_.safezone ? 1 : 0;
  h.flags = o_.referenced ? zd::kReferencedRuns : 0;
  h.origin = origin_;
  h.topCells = topCells;
  h.zoneCount = static_cast<uint32_t>(src_.zoneRuns.size());
  uint64_t at = zd::kLeafGridHeaderBytes;
  auto place = [&](uint64_t bytes) {
    const uint64_t start = (at + 63) / 64 * 64;
    at = start + bytes;
    return static_cast<uint32_t>(start);
  };
  h.zonesOffset = place(src_.zoneRuns.size() * 4);
  h.directoryOffset = place(directory.size() * 4);
  h.slotsOffset = place(slots.size() * 4);
  h.leavesOffset = place(leaves_.size());
  h.safezonesOffset = place(safezones_.size());
  if (at + 64 > UINT32_MAX) {
    *error = "the grid would exceed 4 GiB";
    return false;
  }
  h.totalBytes = static_cast<uint32_t>(at);
  image->bytes.assign(at + 64, 0);  // 64 spare bytes: a lookup may load a word past a record
  uint8_t* b = image->bytes.data();
  memcpy(b, &h, sizeof h);
  memcpy(b + h.zonesOffset, src_.zoneRuns.data(), src_.zoneRuns.size() * 4);
  memcpy(b + h.directoryOffset, directory.data(), directory.size() * 4);
  memcpy(b + h.slotsOffset, slots.data(), slots.size() * 4);
  if (!leaves_.empty()) memcpy(b + h.leavesOffset, leaves_.data(), leaves_.size());
  if (!safezones_.empty()) memcpy(b + h.safezonesOffset, safezones_.data(), safezones_.size());

  stats_.slots = slotCount;
  stats_.headerBytes = zd::kLeafGridHeaderBytes;
  stats_.zoneBytes = src_.zoneRuns.size() * 4;
  stats_.directoryBytes = directory.size() * 4;
  stats_.slotBytes = slots.size() * 4;
  stats_.leafBytes = leaves_.size();
  stats_.safezoneBytes = safezones_.size();
  stats_.totalBytes = image->bytes.size();
  stats_.edgesPerLeaf = SpreadOf(edgesPerLeaf_);
  stats_.polygonsPerLeaf = SpreadOf(polygonsPerLeaf_);
  stats_.candidatesPerLeaf = SpreadOf(candidatesPerLeaf_);
  image->stats = stats_;
  return true;
}

}  // namespace

bool zd::BuildLeafGrid(const ZDDatabase* db, const LeafGridOptions& options, LeafGridImage* image,
                       std::string* error) {
  if (db->precision < 8 || db->precision > 22) {
    *error = "the grid takes precisions 8 to 22";
    return false;
  }
  if (options.topShift >= db->precision || options.topShift > 14 ||
      options.minLeafShift > options.topShift) {
    *error =
        "top cells must be smaller than the range, at most 2^14 units, and no smaller than "
        "a leaf";
    return false;
  }
  Source src;
  if (!ReadSource(db, &src, error)) return false;
  Builder builder(db, src, options);
  return builder.Run(image, error);
}
