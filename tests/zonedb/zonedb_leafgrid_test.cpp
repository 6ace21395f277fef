// The edge grid prototype (zonedb_leafgrid.h) answers as the plain scan does,
// record for record (codes, zone offsets, order), at points on and beside
// vertices, halfway along edges and on a grid, on a written database of
// awkward rings and on the world database when one is given (ZELK_WORLD_DB).
#include "leafgrid/zonedb_leafgrid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "leafgrid/zonedb_leafgrid_build.h"
#include "test_support.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_internal.h"
#include "timezone/zonedb_polygon.h"
#include "timezone/zonedb_reader.h"
#include "zdtool/database_writer.h"

namespace {

using zdtest::DatabasePtr;
using zdtest::LatitudeFor;
using zdtest::LongitudeFor;
using zdtool::UnitRing;

constexpr int32_t kS = 1 << 20;  // the scale at precision 21

UnitRing Box(int32_t south, int32_t west, int32_t north, int32_t east) {
  return {{south, west}, {north, west}, {north, east}, {south, east}};
}

// Rings that reach each rule of the polygon test: a hole, overlapping zones,
// a ring wound twice (a count of 8, a border everywhere inside), a ring
// touching itself at a vertex, edges so flat or so steep that their
// crossing in single precision lands units away from the exact one, a zone
// split at +-180, one reaching the south pole, rings of one and two
// vertices, and a round ring of many short edges.
struct Fixture {
  std::vector<uint8_t> file;
  std::vector<UnitRing> rings;
};

Fixture AwkwardDatabase() {
  Fixture f;
  zdtool::DatabaseHeader header;
  header.precision = 21;
  header.fieldNames = {"tzid"};
  zdtool::DatabaseWriter writer(header);
  std::string error;
  auto polygon = [&](const std::string& zone, const std::vector<UnitRing>& rings) {
    EXPECT_TRUE(writer.AddPolygon({zone}, rings, &error)) << error;
    for (const UnitRing& r : rings) f.rings.push_back(r);
  };
  auto raw = [&](const std::string& zone, const UnitRing& ring) {
    EXPECT_TRUE(writer.AddRing({zone}, ring, &error)) << error;
    f.rings.push_back(ring);
  };
  polygon("T/Box", {Box(1000, 1000, 5000, 9000)});
  polygon("T/Overlap", {Box(3000, 5000, 7000, 12000)});
  polygon("T/Hole", {Box(10000, 10000, 20000, 20000), Box(12000, 12000, 14000, 14000)});
  UnitRing twice = Box(30000, 30000, 31000, 31000);
  const UnitRing again = twice;
  twice.insert(twice.end(), again.begin(), again.end());
  raw("T/Twice", twice);
  raw("T/Touch", {{40000, 40000},
                  {40000, 42000},
                  {41000, 41000},
                  {42000, 42000},
                  {42000, 40000},
                  {41000, 41000}});
  polygon("T/Flat", {{{50000, -500000}, {50003, 500000}, {50001, 0}}});
  polygon("T/Steep", {{{-400000, 60000}, {400000, 60002}, {0, 60010}}});
  polygon("T/Split", {Box(-100000, kS - 60000, 100000, kS)});
  polygon("T/Split", {Box(-100000, -kS, 100000, -kS + 60000)});
  polygon("T/Pole", {Box(-kS, -kS, -kS + 80000, 0)});
  // Its south edge on the test points' southernmost row, where the box
  // points 1 unit south of them fall outside its box.
  polygon("T/NearPole", {Box(-kS + 1, 1000, -kS + 5000, 9000)});
  raw("T/Single", {{70000, 70000}});
  raw("T/Pair", {{70100, 70100}, {70200, 70300}});
  UnitRing round;
  for (int i = 0; i < 80; ++i) {
    // An octagon-like ring of 80 short steps round (80000, 80000).
    const int side = i / 10, step = i % 10;
    const int32_t dx[8] = {300, 200, 0, -200, -300, -200, 0, 200};
    const int32_t dy[8] = {0, 200, 300, 200, 0, -200, -300, -200};
    const int32_t x = dx[side] + (dx[(side + 1) % 8] - dx[side]) * step / 10;
    const int32_t y = dy[side] + (dy[(side + 1) % 8] - dy[side]) * step / 10;
    round.push_back({80000 + y, 80000 + x});
  }
  polygon("T/Round", {round});
  EXPECT_TRUE(writer.Build(&f.file, &error)) << error;
  return f;
}

// A point given as its box point (latF, lonF) in units.
struct Units {
  int32_t lat, lon;
};

// Test points on every vertex, beside it and halfway to the next one; the
// box point is 3 units east of the test point.
void AddRingPoints(const UnitRing& ring, std::vector<Units>* points) {
  for (size_t i = 0; i < ring.size(); ++i) {
    const auto& v = ring[i];
    const auto& next = ring[(i + 1) % ring.size()];
    const int32_t near[9][2] = {{0, 0}, {1, 0},   {-1, 0}, {0, 1}, {0, -1},
                                {1, 1}, {-1, -1}, {1, -1}, {-1, 1}};
    for (const auto& d : near) points->push_back({v.lat + d[0], v.lon + d[1] + 3});
    points->push_back({v.lat + (next.lat - v.lat) / 2, v.lon + (next.lon - v.lon) / 2 + 3});
  }
}

struct Records {
  bool answered = false;
  std::vector<std::pair<int, uint32_t>> records;  // code, zone offset
};

Records ByScan(const ZDDatabase* db, float lat, float lon) {
  Records r;
  r.answered = true;
  ZDResult* results = ZDLookupByScan(db, lat, lon, nullptr);
  EXPECT_NE(results, nullptr);
  for (const ZDResult* x = results; x != nullptr && x->code != ZDLookupResult::End; ++x) {
    r.records.emplace_back(static_cast<int>(x->code), x->zoneOffset);
  }
  ZDFreeResults(results);
  return r;
}

Records ByGrid(const ZDDatabase* db, const zd::LeafGridImage& image, float lat, float lon) {
  Records r;
  zd::LeafGridRecord records[32];
  size_t count = 0;
  r.answered = zd::LeafGridLookup(db, image.bytes.data(), image.bytes.size(), lat, lon, records, 32,
                                  &count, nullptr, nullptr);
  for (size_t i = 0; r.answered && i < count; ++i) {
    r.records.emplace_back(static_cast<int>(records[i].code), records[i].zoneOffset);
  }
  return r;
}

// Compares the grid with the plain scan at every point; returns the number
// of border records met (so a caller can tell the points reached borders).
size_t ExpectSameAsScan(const ZDDatabase* db, const zd::LeafGridImage& image,
                        const std::vector<Units>& points) {
  size_t borders = 0, differ = 0;
  for (const Units& u : points) {
    const float lat = LatitudeFor(u.lat), lon = LongitudeFor(u.lon);
    const Records grid = ByGrid(db, image, lat, lon);
    if (!grid.answered) continue;  // outside the grid's range: the scan answers
    const Records scan = ByScan(db, lat, lon);
    for (const auto& r : scan.records) {
      borders += r.first == static_cast<int>(ZDLookupResult::OnBorderVertex) ||
                 r.first == static_cast<int>(ZDLookupResult::OnBorderSegment);
    }
    if (grid.records != scan.records && ++differ <= 10) {
      ADD_FAILURE() << "box point " << u.lat << ", " << u.lon << " (" << lat << ", " << lon
                    << "): the grid's " << grid.records.size() << " records differ from the scan's "
                    << scan.records.size();
    }
  }
  EXPECT_EQ(differ, 0u);
  return borders;
}

struct Variant {
  const char* name;
  zd::LeafGridOptions options;
};

std::vector<Variant> Variants() {
  std::vector<Variant> v;
  for (bool referenced : {false, true}) {
    for (uint32_t edges : {2u, 16u}) {
      zd::LeafGridOptions o;
      o.safezone = false;
      o.leafEdges = edges;
      o.minLeafShift = 4;
      o.referenced = referenced;
      o.mergeGap = referenced ? 3 : 0;
      v.push_back({referenced ? "referenced" : "inline", o});
    }
  }
  return v;
}

TEST(ZoneDbLeafGrid, AwkwardRingsAnswerAsThePlainScan) {
  const Fixture f = AwkwardDatabase();
  DatabasePtr db = zdtest::OpenBytes(f.file);
  ASSERT_NE(db, nullptr);
  std::vector<Units> points;
  for (const UnitRing& ring : f.rings) AddRingPoints(ring, &points);
  // The meridian's and the pole's special places: box points at -180 and
  // the 3 units east of it, at +180, and on the south pole's row.
  for (int32_t lat : {-kS, -kS + 1, -kS + 2, 0, 50000, 99999}) {
    for (int32_t lon :
         {-kS, -kS + 1, -kS + 2, -kS + 3, -kS + 4, -kS + 5, kS - 1, kS, -5, 0, 1003, 5003, 9003}) {
      points.push_back({lat, lon});
    }
  }
  // A coarse grid over the world, and a fine one over the rings' parts.
  for (int32_t i = -50; i <= 50; ++i) {
    for (int32_t j = -50; j <= 50; ++j) points.push_back({i * (kS / 50), j * (kS / 50) + 7});
  }
  for (int32_t i = 0; i <= 60; ++i) {
    for (int32_t j = 0; j <= 60; ++j) points.push_back({i * 800 + 13, j * 800 + 29});
  }
  for (const Variant& v : Variants()) {
    SCOPED_TRACE(std::string(v.name) + ", leaves of " + std::to_string(v.options.leafEdges) +
                 " edges");
    zd::LeafGridImage image;
    std::string error;
    ASSERT_TRUE(zd::BuildLeafGrid(db.get(), v.options, &image, &error)) << error;
    EXPECT_GT(image.stats.leaves, 1u);
    const size_t borders = ExpectSameAsScan(db.get(), image, points);
    EXPECT_GT(borders, 100u);  // the points reached vertices and edges
  }
}

TEST(ZoneDbLeafGrid, RefusesWhatItCannotAnswerWhole) {
  const Fixture f = AwkwardDatabase();
  DatabasePtr db = zdtest::OpenBytes(f.file);
  ASSERT_NE(db, nullptr);
  zd::LeafGridImage image;
  std::string error;
  zd::LeafGridOptions o;
  o.topShift = 3;  // smaller than the smallest leaf
  EXPECT_FALSE(zd::BuildLeafGrid(db.get(), o, &image, &error));
  EXPECT_FALSE(error.empty());
  // An image answers only its own database's precision, and no safezone
  // when built without the candidates.
  o = zd::LeafGridOptions{};
  o.safezone = false;
  ASSERT_TRUE(zd::BuildLeafGrid(db.get(), o, &image, &error)) << error;
  zd::LeafGridRecord records[4];
  size_t count = 0;
  float safezone = 0;
  EXPECT_FALSE(zd::LeafGridLookup(db.get(), image.bytes.data(), image.bytes.size(), 0.1f, 0.1f,
                                  records, 4, &count, &safezone, nullptr));
  EXPECT_FALSE(zd::LeafGridLookup(db.get(), image.bytes.data(), 10, 0.1f, 0.1f, records, 4, &count,
                                  nullptr, nullptr));
  EXPECT_FALSE(zd::LeafGridLookup(db.get(), image.bytes.data(), image.bytes.size(), 91.0f, 0.1f,
                                  records, 4, &count, nullptr, nullptr));
}

// Every n-th vertex of the world database, as test points on, beside and
// halfway along its edges.
std::vector<Units> WorldRingPoints(const ZDDatabase* db, uint32_t every) {
  std::vector<Units> points;
  uint32_t position = db->bboxOffset, polyRun = 0, seen = 0;
  while (position < db->metadataOffset) {
    int32_t fields[5];
    uint32_t polyStep;
    bool ok = true;
    for (int32_t& x : fields) ok = ok && zd::ReadSigned(db, &position, &x);
    if (!ok || !zd::ReadUnsigned(db, &position, &polyStep)) break;
    polyRun += polyStep;
    uint32_t at = db->dataOffset + polyRun, count;
    if (!zd::ReadUnsigned(db, &at, &count)) break;
    UnitRing ring;
    zd::Vertex v{0, 0};
    for (uint32_t i = 0; i < count; ++i) {
      int32_t stepLat, stepLon;
      if (!zd::ReadVertexStep(db, &at, &stepLat, &stepLon)) break;
      v = i == 0 ? zd::Vertex{stepLat, stepLon}
                 : zd::Vertex{zd::WrapAdd(v.lat, stepLat), zd::WrapAdd(v.lon, stepLon)};
      ring.push_back({v.lat, v.lon});
    }
    for (size_t i = 0; i < ring.size(); ++i) {
      if (++seen % every != 0) continue;
      UnitRing two = {ring[i], ring[(i + 1) % ring.size()]};
      std::vector<Units> around;
      AddRingPoints(two, &around);
      points.insert(points.end(), around.begin(), around.begin() + 10);  // the first vertex's
    }
  }
  return points;
}

TEST(ZoneDbLeafGrid, WorldDatabaseAnswersAsThePlainScan) {
  const char* path = getenv("ZELK_WORLD_DB");
  if (path == nullptr) GTEST_SKIP() << "set ZELK_WORLD_DB to the world database";
  DatabasePtr db(ZDOpenDatabase(path));
  ASSERT_NE(db, nullptr);
  zd::LeafGridOptions o;
  o.safezone = false;
  o.leafEdges = 16;
  o.minLeafShift = 8;
  o.referenced = true;
  o.mergeGap = 4;
  zd::LeafGridImage image;
  std::string error;
  ASSERT_TRUE(zd::BuildLeafGrid(db.get(), o, &image, &error)) << error;
  std::vector<Units> points = WorldRingPoints(db.get(), 90001);
  EXPECT_GT(points.size(), 500u);
  const size_t borders = ExpectSameAsScan(db.get(), image, points);
  EXPECT_GT(borders, 100u);
}

}  // namespace
