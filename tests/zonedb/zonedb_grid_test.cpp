// The bounding-box grid and the chains of long polygons must not change a
// single answer: for every point, the grid lookup gives the same records in
// the same order, the same codes, zone offsets and values, and the same
// safezone bits as the plain scan of the index. Checked on written databases
// built to stress borders, holes and long outlines, on damaged copies of
// them, on an unsorted file, and on the world database when one is given
// (ZELK_WORLD_DB).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"
#include "timezone/zonedb_internal.h"
#include "zdtool/database_writer.h"

namespace {

using zdtest::DatabasePtr;
using zdtest::Describe;
using zdtest::OpenBytes;

// Number of points whose answers differ (the first few are reported).
int CompareAt(const ZDDatabase* db, const std::vector<std::pair<float, float>>& points) {
  int differences = 0;
  for (const auto& [lat, lon] : points) {
    float gridSafezone = -1, scanSafezone = -1;
    ZDResult* grid = ZDLookup(db, lat, lon, &gridSafezone);
    ZDResult* scan = ZDLookupByScan(db, lat, lon, &scanSafezone);
    const std::string a = Describe(grid, gridSafezone), b = Describe(scan, scanSafezone);
    if (a != b && ++differences <= 5) {
      ADD_FAILURE() << "at " << lat << ", " << lon << "\n  grid: " << a << "\n  scan: " << b;
    }
    ZDFreeResults(grid);
    ZDFreeResults(scan);
  }
  return differences;
}

// The same through the database's index file, mapped: no difference from
// the plain scan either. A database that suits no grid gets no file.
int CompareMapped(const std::vector<uint8_t>& file,
                  const std::vector<std::pair<float, float>>& points) {
  ZDIndexStatus status = ZDIndexStatus::Missing;
  DatabasePtr db = zdtest::OpenWithIndexFile(file, &status);
  if (db == nullptr) return 0;  // the file does not open at all
  if (status == ZDIndexStatus::NotIndexable) {
    EXPECT_EQ(ZDGetIndexOrigin(db.get()), ZDIndexOrigin::None);
  } else {
    EXPECT_EQ(status, ZDIndexStatus::Ok);
    EXPECT_EQ(ZDGetIndexOrigin(db.get()), ZDIndexOrigin::File);
  }
  return CompareAt(db.get(), points);
}

constexpr double kUnitsPerDegreeLat = (1 << 20) / 90.0;
constexpr double kUnitsPerDegreeLon = (1 << 20) / 180.0;

zdtool::UnitPoint Units(double lat, double lon) {
  return {static_cast<int32_t>(std::lround(lat * kUnitsPerDegreeLat)),
          static_cast<int32_t>(std::lround(lon * kUnitsPerDegreeLon))};
}

// A ring of `n` vertices around (lat, lon) with a wobbly radius, so that long
// outlines have chains of every orientation.
zdtool::UnitRing Blob(double lat, double lon, double radius, int n, int wobble) {
  zdtool::UnitRing ring;
  for (int i = 0; i < n; ++i) {
    const double t = 2 * M_PI * i / n;
    const double r = radius * (1 + 0.3 * std::sin(wobble * t));
    ring.push_back(Units(lat + r * std::sin(t), lon + r * std::cos(t)));
  }
  return ring;
}

// Zones that touch, overlap, nest and have holes, with short and long
// outlines, in a small area so that random points hit borders often.
std::vector<uint8_t> StressDatabase() {
  zdtool::DatabaseHeader header;
  header.fieldNames = {"tzid"};
  zdtool::DatabaseWriter writer(header);
  std::string error;
  auto add = [&](const std::string& zone, std::vector<zdtool::UnitRing> rings) {
    EXPECT_TRUE(writer.AddPolygon({zone}, rings, &error)) << error;
  };
  add("Test/Box", {{Units(0, 0), Units(2, 0), Units(2, 2), Units(0, 2)}});
  // A rectangle with a rectangular hole of the same zone, and a lone
  // rectangle stored as an excluded area of another zone.
  add("Test/Framed", {{Units(-2, 4.5), Units(-1, 4.5), Units(-1, 5.5), Units(-2, 5.5)},
                      {Units(-1.8, 4.8), Units(-1.2, 4.8), Units(-1.2, 5.2), Units(-1.8, 5.2)}});
  {
    const zdtool::UnitRing hole = {Units(4, 5), Units(4.5, 5), Units(4.5, 5.5), Units(4, 5.5)};
    zdtool::UnitRing counterClockwise(hole.rbegin(), hole.rend());
    if (zdtool::RingOrientation(counterClockwise) < 0) counterClockwise = hole;
    EXPECT_TRUE(writer.AddRing({"Test/Lone"}, counterClockwise, &error)) << error;
  }
  add("Test/Touching", {{Units(0, 2), Units(2, 2), Units(2, 4), Units(0, 4)}});
  add("Test/Blob", {Blob(1, 1, 0.8, 500, 7), Blob(1, 1, 0.3, 120, 3)});  // with a hole
  add("Test/Blob", {Blob(1, 3, 0.6, 97, 5)});                            // same zone again
  add("Test/Long", {Blob(3, 2, 1.5, 4000, 31)});
  // A long outline with a rectangular hole: the two are answered by
  // different paths and must still cancel out inside the hole.
  add("Test/Holed", {Blob(-1.2, 2, 0.9, 300, 4),
                     {Units(-1.5, 1.7), Units(-0.9, 1.7), Units(-0.9, 2.3), Units(-1.5, 2.3)}});
  add("Test/Inner", {Blob(3, 2, 0.5, 64, 2)});
  // A long outline of long edges: its chains span too far for boxes of
  // their own and are walked, never stepped over.
  add("Test/Wide", {Blob(1.5, 2.5, 3, 40, 0)});
  add("Test/Diagonal", {{Units(-1, -1), Units(0.5, 5), Units(-0.5, 5.5), Units(-2, -0.5)}});
  std::vector<uint8_t> file;
  EXPECT_TRUE(writer.Build(&file, &error)) << error;
  return file;
}

// Points spread over the area, and points right on and next to vertices.
std::vector<std::pair<float, float>> StressPoints(const std::vector<uint8_t>& file, int count) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> lat(-2.5f, 5.0f), lon(-1.5f, 6.0f);
  std::vector<std::pair<float, float>> points;
  for (int i = 0; i < count; ++i) points.emplace_back(lat(rng), lon(rng));
  // Exact grid positions: unit coordinates converted back to degrees hit
  // vertices and edges of the axis-aligned boxes.
  std::uniform_int_distribution<int> unit(-20, 20);
  const std::pair<double, double> corners[] = {{2, 2},     {-1, 4.5},   {-1.2, 5.2},
                                               {4.5, 5.5}, {-0.9, 1.7}, {0, 0}};
  for (int i = 0; i < count / 4; ++i) {
    const auto& [cornerLat, cornerLon] = corners[i % 6];
    const double la = cornerLat + unit(rng) / kUnitsPerDegreeLat;
    const double lo = cornerLon + (unit(rng) + 3) / kUnitsPerDegreeLon;
    points.emplace_back(static_cast<float>(la), static_cast<float>(lo));
  }
  (void)file;
  return points;
}

TEST(ZoneDbGrid, WrittenDatabaseAnswersAsThePlainScan) {
  const std::vector<uint8_t> file = StressDatabase();
  DatabasePtr db = OpenBytes(file);
  ASSERT_NE(db, nullptr);
  ZDIndexStats stats{};
  ASSERT_TRUE(ZDGetIndexStats(db.get(), &stats));
  EXPECT_GT(stats.chains, 0u);      // the long outlines have chains
  EXPECT_GE(stats.rectangles, 5u);  // boxes, the frame and its hole, the lone area
  const auto points = StressPoints(file, 40000);
  EXPECT_EQ(CompareAt(db.get(), points), 0);
  EXPECT_EQ(CompareMapped(file, points), 0);
}

TEST(ZoneDbGrid, PointsOutsideTheGridAnswerAsThePlainScan) {
  const std::vector<uint8_t> file = StressDatabase();
  DatabasePtr db = OpenBytes(file);
  ASSERT_NE(db, nullptr);
  const float inf = INFINITY;
  std::vector<std::pair<float, float>> points = {
      {95, 1},  {-95, 1},       {1, 200},  {1, -200},   {inf, 1}, {1, -inf}, {NAN, 1},
      {1, NAN}, {3e38f, 3e38f}, {90, 180}, {-90, -180}, {0, 0},   {2, 2}};
  EXPECT_EQ(CompareAt(db.get(), points), 0);
  EXPECT_EQ(CompareMapped(file, points), 0);

  // Rectangles reaching past the pole and the antimeridian cover the grid's
  // last cells whole; points beyond the grid fall in those cells, inside the
  // rectangles or past them, where the plain scan tests no polygon and its
  // safezone stays the largest.
  zdtool::DatabaseHeader header;
  header.fieldNames = {"tzid"};
  zdtool::DatabaseWriter writer(header);
  std::string error;
  ASSERT_TRUE(writer.AddPolygon(
      {"Test/Beyond"}, {{Units(80, 170), Units(95, 170), Units(95, 185), Units(80, 185)}}, &error))
      << error;
  ASSERT_TRUE(writer.AddPolygon(
      {"Test/South"}, {{Units(-96, -10), Units(-85, -10), Units(-85, 10), Units(-96, 10)}}, &error))
      << error;
  std::vector<uint8_t> beyond;
  ASSERT_TRUE(writer.Build(&beyond, &error)) << error;
  DatabasePtr beyondDb = OpenBytes(beyond);
  ASSERT_NE(beyondDb, nullptr);
  const std::vector<std::pair<float, float>> past = {
      {96, 175}, {91, 175},       {94.9f, 184}, {88, 186},   {95.5f, 186},
      {97, 190}, {90.2f, 180.3f}, {-97, 0},     {-95.5f, 5}, {-91, -9}};
  EXPECT_EQ(CompareAt(beyondDb.get(), past), 0);
  EXPECT_EQ(CompareMapped(beyond, past), 0);
}

// Boxes far wider than a cell, and files of finer units than the grid keeps
// exactly in its cells: the grid then holds widened boxes and reads the
// entries themselves. Rectangles of every size, one with a hole, an outline,
// at several precisions; points at random and right next to the corners.
TEST(ZoneDbGrid, WideBoxesAndFineUnitsAnswerAsThePlainScan) {
  struct Rect {
    double south, west, north, east;
  };
  const Rect rects[] = {{-30, -50, 30, 40}, {5, 5, 6.5, 9}, {-1, -1, -0.9, -0.8}, {10, 10, 25, 35}};
  const Rect hole = {12, 12, 20, 30};
  for (uint8_t precision : {21, 23, 24, 27, 31}) {
    SCOPED_TRACE(static_cast<int>(precision));
    const double unitsPerDegreeLat = std::ldexp(1.0, precision - 1) / 90.0;
    const double unitsPerDegreeLon = std::ldexp(1.0, precision - 1) / 180.0;
    auto units = [&](double lat, double lon) {
      return zdtool::UnitPoint{static_cast<int32_t>(std::lround(lat * unitsPerDegreeLat)),
                               static_cast<int32_t>(std::lround(lon * unitsPerDegreeLon))};
    };
    auto ring = [&](const Rect& r) {
      return zdtool::UnitRing{units(r.south, r.west), units(r.north, r.west),
                              units(r.north, r.east), units(r.south, r.east)};
    };
    zdtool::DatabaseHeader header;
    header.precision = precision;
    header.fieldNames = {"tzid"};
    zdtool::DatabaseWriter writer(header);
    std::string error;
    for (size_t i = 0; i < std::size(rects); ++i) {
      std::vector<zdtool::UnitRing> rings = {ring(rects[i])};
      if (i == 3) rings.push_back(ring(hole));
      ASSERT_TRUE(writer.AddPolygon({"Test/Rect" + std::to_string(i)}, rings, &error)) << error;
    }
    zdtool::UnitRing blob;
    for (int i = 0; i < 200; ++i) {
      const double t = 2 * M_PI * i / 200;
      blob.push_back(
          units(-10 + 25 * std::sin(t), 20 + 40 * std::cos(t) * (1 + 0.2 * std::sin(5 * t))));
    }
    ASSERT_TRUE(writer.AddPolygon({"Test/Blob"}, {blob}, &error)) << error;
    std::vector<uint8_t> file;
    ASSERT_TRUE(writer.Build(&file, &error)) << error;
    DatabasePtr db = OpenBytes(file);
    ASSERT_NE(db, nullptr);
    ZDIndexStats stats{};
    ASSERT_TRUE(ZDGetIndexStats(db.get(), &stats));
    // Rectangles are answered from their boxes while their corners lie
    // within 2^23 units; at finer units the larger ones are outlines.
    if (precision <= 24) {
      EXPECT_EQ(stats.rectangles, std::size(rects) + 1);
    }

    std::mt19937 rng(precision);
    std::uniform_real_distribution<float> lat(-40, 40), lon(-70, 70);
    std::vector<std::pair<float, float>> points;
    for (int i = 0; i < 6000; ++i) points.emplace_back(lat(rng), lon(rng));
    std::uniform_int_distribution<int32_t> near(-40, 40);
    std::vector<Rect> all(std::begin(rects), std::end(rects));
    all.push_back(hole);
    for (const Rect& r : all) {
      for (const auto& [cornerLat, cornerLon] :
           {std::pair{r.south, r.west}, std::pair{r.north, r.east}, std::pair{r.south, r.east},
            std::pair{r.north, r.west}}) {
        const zdtool::UnitPoint corner = units(cornerLat, cornerLon);
        // Single precision holds every unit up to 2^24; beyond, the
        // nearest float is as close as a point gets.
        for (int i = 0; i < 100; ++i) {
          const int32_t la = corner.lat + near(rng), lo = corner.lon + near(rng);
          points.emplace_back(precision <= 24 ? zdtest::LatitudeFor(la, precision)
                                              : static_cast<float>(la / unitsPerDegreeLat),
                              precision <= 24 ? zdtest::LongitudeFor(lo, precision)
                                              : static_cast<float>(lo / unitsPerDegreeLon));
        }
      }
    }
    EXPECT_EQ(CompareAt(db.get(), points), 0);
    EXPECT_EQ(CompareMapped(file, points), 0);
  }
}

// Damaged copies: bytes changed anywhere after the header. Some no longer
// open, some open without a grid, some keep a grid; all must agree.
TEST(ZoneDbGrid, DamagedDatabasesAnswerAsThePlainScan) {
  const std::vector<uint8_t> original = StressDatabase();
  std::mt19937 rng(11);
  std::uniform_int_distribution<size_t> at(16, original.size() - 21);
  std::uniform_int_distribution<int> byte(0, 255);
  int opened = 0, withGrid = 0;
  for (int round = 0; round < 150; ++round) {
    std::vector<uint8_t> damaged = original;
    for (int k = 0; k < 1 + round % 4; ++k) damaged[at(rng)] = static_cast<uint8_t>(byte(rng));
    DatabasePtr db = OpenBytes(damaged);
    if (db == nullptr) continue;
    ++opened;
    ZDIndexStats stats{};
    withGrid += ZDGetIndexStats(db.get(), &stats);
    const auto points = StressPoints(damaged, 800);
    ASSERT_EQ(CompareAt(db.get(), points), 0) << "round " << round;
    ASSERT_EQ(CompareMapped(damaged, points), 0) << "round " << round;
  }
  EXPECT_GT(opened, 50);
  EXPECT_GT(withGrid, 10);
}

// More zones at one point than a lookup gathers on the stack: every one of
// them is answered, in scan order, with its name.
TEST(ZoneDbGrid, ManyZonesAtOnePointAreAllAnswered) {
  zdtool::DatabaseHeader header;
  header.fieldNames = {"tzid"};
  zdtool::DatabaseWriter writer(header);
  std::string error;
  constexpr int kZones = 19;
  for (int i = 0; i < kZones; ++i) {
    const double r = 0.5 + 0.1 * i;
    const zdtool::UnitRing ring = i % 2 == 0
                                      ? Blob(1, 1, r, 40 + 7 * i, 3)
                                      : zdtool::UnitRing{Units(1 - r, 1 - r), Units(1 + r, 1 - r),
                                                         Units(1 + r, 1 + r), Units(1 - r, 1 + r)};
    ASSERT_TRUE(writer.AddPolygon({"Test/Zone" + std::to_string(i)}, {ring}, &error)) << error;
  }
  std::vector<uint8_t> file;
  ASSERT_TRUE(writer.Build(&file, &error)) << error;
  DatabasePtr db = OpenBytes(file);
  ASSERT_NE(db, nullptr);
  float safezone = -1;
  ZDResult* results = ZDLookup(db.get(), 1.01f, 0.99f, &safezone);
  ASSERT_NE(results, nullptr);
  std::vector<std::string> names;
  for (ZDResult* r = results; r->code != ZDLookupResult::End; ++r) {
    EXPECT_EQ(r->code, ZDLookupResult::InZone);
    ASSERT_NE(r->values, nullptr);
    ASSERT_NE(r->values[0], nullptr);
    names.push_back(r->values[0]);
  }
  ZDFreeResults(results);
  ASSERT_EQ(names.size(), static_cast<size_t>(kZones));
  std::sort(names.begin(), names.end());
  for (int i = 1; i < kZones; ++i) EXPECT_NE(names[i - 1], names[i]);
  EXPECT_EQ(CompareAt(db.get(), {{1.01f, 0.99f}, {1.3f, 1.4f}, {0.2f, 1.9f}}), 0);
  EXPECT_EQ(CompareMapped(file, {{1.01f, 0.99f}, {1.3f, 1.4f}, {0.2f, 1.9f}}), 0);
}

// Four-vertex rings on the corners of their box that do not go round it: a
// back-and-forth walk encloses nothing, so the grid must not answer them as
// rectangles. Beside them a real rectangle in each direction.
TEST(ZoneDbGrid, CornerWalksThatEncloseNothingAnswerAsThePlainScan) {
  using zdtest::Bytes;
  constexpr int32_t kSize = 10000;
  const std::pair<int32_t, int32_t> a{0, 0}, b{kSize, 0}, c{kSize, kSize}, d{0, kSize};
  const std::vector<std::vector<std::pair<int32_t, int32_t>>> rings = {
      {a, b, a, b}, {a, b, c, b}, {a, d, a, d}, {c, b, c, d}, {a, b, c, d}, {a, d, c, b}};
  for (size_t r = 0; r < rings.size(); ++r) {
    zdtest::FileParts parts;
    parts.metadata.Inline("Test/Walk");
    parts.data.Unsigned(4);
    int32_t lat = 0, lon = 0;
    for (const auto& [vLat, vLon] : rings[r]) {
      parts.data.Signed(vLat - lat).Signed(vLon - lon);
      lat = vLat;
      lon = vLon;
    }
    parts.index.Signed(0).Signed(0).Signed(kSize).Signed(kSize).Signed(0).Unsigned(0);
    const std::vector<uint8_t> file = zdtest::Compose(parts);
    DatabasePtr db = OpenBytes(file);
    ASSERT_NE(db, nullptr);
    ZDIndexStats stats{};
    ASSERT_TRUE(ZDGetIndexStats(db.get(), &stats));
    EXPECT_EQ(stats.rectangles, r < 4 ? 0u : 1u) << "ring " << r;
    std::vector<std::pair<float, float>> points;
    for (int32_t u : {1, 2500, 5000, 9996, 9999}) {
      for (int32_t v : {4, 5003, 9998, 10002}) {
        points.emplace_back(zdtest::LatitudeFor(u), zdtest::LongitudeFor(v));
      }
    }
    EXPECT_EQ(CompareAt(db.get(), points), 0) << "ring " << r;
    EXPECT_EQ(CompareMapped(file, points), 0) << "ring " << r;
  }
}

// Two entries out of order by minimum latitude: the plain scan stops early
// at the first; the file gets no grid, and lookups agree.
TEST(ZoneDbGrid, UnsortedIndexGetsNoGrid) {
  using zdtest::Bytes;
  zdtest::FileParts parts;
  const uint32_t north = 2 * 11651, south = 0;  // latitude units of the boxes
  const int32_t width = 2 * 5825;
  Bytes polygonA, polygonB;
  auto square = [](Bytes& b, int32_t lat0, int32_t size) {
    b.Unsigned(4)
        .Signed(lat0)
        .Signed(0)
        .Signed(size)
        .Signed(0)
        .Signed(0)
        .Signed(size)
        .Signed(-size)
        .Signed(0);
  };
  square(polygonA, north, width);
  square(polygonB, south, width);
  parts.metadata.Inline("Test/North").Inline("Test/South");
  parts.data.Append(polygonA).Append(polygonB);
  // North first (larger minimum latitude), then south.
  parts.index.Signed(north).Signed(0).Signed(north + width).Signed(width).Signed(0).Unsigned(0);
  parts.index.Signed(south)
      .Signed(0)
      .Signed(south + width)
      .Signed(width)
      .Signed(11)
      .Unsigned(static_cast<uint32_t>(polygonA.size()));
  const std::vector<uint8_t> file = zdtest::Compose(parts);
  DatabasePtr db = OpenBytes(file);
  ASSERT_NE(db, nullptr);
  ZDIndexStats stats{};
  EXPECT_FALSE(ZDGetIndexStats(db.get(), &stats));
  std::vector<std::pair<float, float>> points;
  for (float lat = -0.1f; lat < 2.2f; lat += 0.01f) points.emplace_back(lat, 0.5f);
  EXPECT_EQ(CompareAt(db.get(), points), 0);
  EXPECT_EQ(CompareMapped(file, points), 0);
}

TEST(ZoneDbGrid, WorldDatabaseAnswersAsThePlainScan) {
  const char* path = getenv("ZELK_WORLD_DB");
  if (path == nullptr) GTEST_SKIP() << "set ZELK_WORLD_DB to the world database";
  // Through its index file, mapped, as the manager answers.
  ZDDatabase* raw = ZDOpenDatabaseUnindexed(path);
  ASSERT_NE(raw, nullptr);
  DatabasePtr db(raw);
  zdtest::TempFile index({}, "world.idx");
  ASSERT_EQ(ZDWriteIndexFile(db.get(), index.path().c_str()), ZDIndexStatus::Ok);
  ASSERT_EQ(ZDAttachIndexFile(db.get(), index.path().c_str()), ZDIndexStatus::Ok);
  ASSERT_EQ(ZDGetIndexOrigin(db.get()), ZDIndexOrigin::File);
  ZDIndexStats stats{};
  ASSERT_TRUE(ZDGetIndexStats(db.get(), &stats));
  // The plain scan takes a few milliseconds a point: a few thousand
  // uniform points and a few thousand near populated places.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> lat(-90, 90), lon(-180, 180);
  std::vector<std::pair<float, float>> points;
  for (int i = 0; i < 3000; ++i) points.emplace_back(lat(rng), lon(rng));
  const std::pair<float, float> places[] = {{48.85f, 2.35f},    {35.68f, 139.65f}, {40.71f, -74.0f},
                                            {-33.87f, 151.2f},  {55.75f, 37.62f},  {1.35f, 103.8f},
                                            {-23.55f, -46.63f}, {64.1f, -21.9f},   {43.8f, 87.58f}};
  std::uniform_real_distribution<float> near(-0.5f, 0.5f);
  for (const auto& [la, lo] : places) {
    for (int i = 0; i < 300; ++i) points.emplace_back(la + near(rng), lo + near(rng));
  }
  EXPECT_EQ(CompareAt(db.get(), points), 0);
}

}  // namespace
