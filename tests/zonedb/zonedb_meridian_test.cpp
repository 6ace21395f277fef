// The -180 meridian is the +180 one, and the south pole answers as the rings
// that reach it. The lookup's test point lies 3 units west of the point, and a
// point on a ring's west or south edge lies outside the ring, so near -180 and
// at -90 the lookup moves its test point (to the +180 side, and 1 unit north).
// Checked on a small written database through the plain scan, the index
// built in memory and the index file, which must answer alike bit for bit,
// and on the world database when one is given (ZELK_WORLD_DB).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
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
using zdtest::LatitudeFor;
using zdtest::LongitudeFor;
using zdtool::UnitPoint;
using zdtool::UnitRing;

constexpr int32_t kS = 1 << 20;  // the scale at precision 21: +-180 and +-90 degrees

// The fixture's units: the scale s (+-180 and +-90 degrees) at a precision,
// and a distance of precision 21 there (k times as many units). Precision 21
// keeps every reference of the grid exact near the meridian; at 24 the grid's
// cells hold references in steps of 2 units, which the lookup then checks
// against their entries.
struct Units {
  uint8_t precision;
  int32_t s;
  int32_t k;
  explicit Units(uint8_t p) : precision(p), s(int32_t{1} << (p - 1)), k(int32_t{1} << (p - 21)) {}
  int32_t operator()(int32_t at21) const { return at21 * k; }
  float Lat(int32_t units) const { return LatitudeFor(units, precision); }
  float Lon(int32_t units) const { return LongitudeFor(units, precision); }
};
const Units kPrecisions[] = {Units(21), Units(24)};

// The zones of a lookup, in order, and its whole answer (codes, offsets,
// values, safezone bits) for exact comparison.
struct Looked {
  std::vector<std::string> zones;
  std::string exact;
};

Looked Look(const ZDDatabase* db, float lat, float lon, bool byScan) {
  float safezone = -1;
  ZDResult* results =
      byScan ? ZDLookupByScan(db, lat, lon, &safezone) : ZDLookup(db, lat, lon, &safezone);
  Looked out;
  if (results == nullptr) {
    ADD_FAILURE() << "lookup returned null";
    return out;
  }
  for (const ZDResult* r = results; r->code != ZDLookupResult::End; ++r) {
    out.zones.push_back(r->values && r->values[0] ? r->values[0] : "(null)");
  }
  out.exact = Describe(results, safezone);
  ZDFreeResults(results);
  return out;
}

// A ring from south-west to north-east, as UnitPoints (lat, lon).
UnitRing Box(int32_t south, int32_t west, int32_t north, int32_t east) {
  return {{south, west}, {north, west}, {north, east}, {south, east}};
}

// Zones split at the meridian as RFC 7946 asks (a rectangle, a four-sided
// outline, a long outline with chains, each half on either side of it), two
// zones reaching the south pole (a rectangle west of 0, an outline east of
// it), and one reaching the north pole.
std::vector<uint8_t> MeridianDatabase(const Units& u) {
  zdtool::DatabaseHeader header;
  header.precision = u.precision;
  header.fieldNames = {"tzid"};
  zdtool::DatabaseWriter writer(header);
  std::string error;
  auto add = [&](const std::string& zone, const UnitRing& ring) {
    EXPECT_TRUE(writer.AddPolygon({zone}, {ring}, &error)) << error;
  };
  const int32_t s = u.s;
  add("Test/Split", Box(u(-100000), s - u(60000), u(100000), s));
  add("Test/Split", Box(u(-100000), -s, u(100000), -s + u(60000)));
  add("Test/SplitOutline",
      {{u(150000), s - u(50000)}, {u(250000), s - u(30000)}, {u(250000), s}, {u(150000), s}});
  add("Test/SplitOutline",
      {{u(150000), -s}, {u(250000), -s}, {u(250000), -s + u(30000)}, {u(150000), -s + u(50000)}});
  UnitRing east, west;
  for (int i = 0; i < 160; ++i) {  // up the meridian, on either side
    const int32_t lat = u(300000 + 625 * i);
    east.push_back({lat, s});
    west.push_back({lat, -s});
  }
  for (int i = 159; i >= 0; --i) {  // and back down a wobbly side
    const int32_t lat = u(300000 + 625 * i);
    const int32_t reach = u(40000 + static_cast<int32_t>(5000 * std::sin(i * 0.35)));
    east.push_back({lat, s - reach});
    west.push_back({lat, -s + reach});
  }
  add("Test/SplitLong", east);
  add("Test/SplitLong", west);
  // Narrow enough for the grid's last column to hold them exactly (at
  // precision 21): the rectangle is answered from its reference, the outline
  // walked at once.
  add("Test/SplitNarrow", Box(u(450000), s - u(2000), u(460000), s));
  add("Test/SplitNarrow", Box(u(450000), -s, u(460000), -s + u(2000)));
  add("Test/SplitNarrowOutline",
      {{u(470000), s - u(2000)}, {u(480000), s - u(1000)}, {u(480000), s}, {u(470000), s}});
  add("Test/SplitNarrowOutline",
      {{u(470000), -s}, {u(480000), -s}, {u(480000), -s + u(1000)}, {u(470000), -s + u(2000)}});
  add("Test/Pole", Box(-s, -s, -s + u(80000), 0));
  add("Test/PoleWedge", {{-s, 0}, {-s + u(60000), 0}, {-s + u(90000), s}, {-s, s}});
  add("Test/North", Box(s - u(80000), u(-100000), s, u(100000)));
  std::vector<uint8_t> file;
  EXPECT_TRUE(writer.Build(&file, &error)) << error;
  return file;
}

// The database three ways: the index built in memory, its index file
// mapped, and (with the first) the plain scan.
struct ThreeWays {
  DatabasePtr memory;
  DatabasePtr mapped;

  explicit ThreeWays(const std::vector<uint8_t>& file) : memory(zdtest::OpenBytes(file)) {
    ZDIndexStatus status = ZDIndexStatus::Missing;
    mapped = zdtest::OpenWithIndexFile(file, &status);
    EXPECT_EQ(status, ZDIndexStatus::Ok);
    EXPECT_EQ(ZDGetIndexOrigin(memory.get()), ZDIndexOrigin::Memory);
    EXPECT_EQ(ZDGetIndexOrigin(mapped.get()), ZDIndexOrigin::File);
  }

  // The plain scan's answer, after checking that both indexes give it.
  Looked Answer(float lat, float lon) const {
    const Looked scan = Look(memory.get(), lat, lon, true);
    EXPECT_EQ(Look(memory.get(), lat, lon, false).exact, scan.exact)
        << "index in memory at " << lat << ", " << lon;
    EXPECT_EQ(Look(mapped.get(), lat, lon, false).exact, scan.exact)
        << "index file at " << lat << ", " << lon;
    return scan;
  }
};

using Zones = std::vector<std::string>;

TEST(ZoneDbMeridian, SplitRingsAnswerOnBothSidesOfTheMeridian) {
  for (const Units& u : kPrecisions) {
    SCOPED_TRACE("precision " + std::to_string(u.precision));
    const ThreeWays db(MeridianDatabase(u));
    ASSERT_NE(db.memory, nullptr);
    ASSERT_NE(db.mapped, nullptr);
    ZDIndexStats stats{};
    ASSERT_TRUE(ZDGetIndexStats(db.memory.get(), &stats));
    EXPECT_GT(stats.chains, 0u);  // the long outline has chains
    // The split boxes, the pole's and the north's, while their corners lie
    // within 2^23 units.
    if (u.precision == 21) {
      EXPECT_EQ(stats.rectangles, 6u);
    }
    struct Row {
      int32_t lat;
      const char* zone;
    };
    const Row rows[] = {{u(0), "Test/Split"},
                        {u(200000), "Test/SplitOutline"},
                        {u(350000), "Test/SplitLong"},
                        {u(455000), "Test/SplitNarrow"},
                        {u(475000), "Test/SplitNarrowOutline"}};
    struct Column {
      int32_t lon;
      bool inZone;
      const char* why;
    };
    const int32_t s = u.s;
    const Column columns[] = {
        {-s - 1, false, "west of -180: nothing is there"},
        {-s, true, "-180 itself: the +180 side's ring, as at +180"},
        {-s + 1, true, "test point 2 units west of +180"},
        {-s + 2, true, "test point 1 unit west of +180"},
        {-s + 3, true, "test point on +180, the east edge of the +180 side's ring"},
        {-s + 4, true, "test point 1 unit east of -180: the -180 side's ring"},
        {-s + u(1000), true, "inside the -180 side's ring"},
        {s - 3, true, "+180 side"},
        {s - 1, true, "+180 side"},
        {s, true, "+180 itself"},
    };
    for (const Row& row : rows) {
      const float lat = u.Lat(row.lat);
      for (const Column& column : columns) {
        SCOPED_TRACE(std::string(row.zone) + " at " + std::to_string(column.lon) + ": " +
                     column.why);
        const Looked answer = db.Answer(lat, u.Lon(column.lon));
        EXPECT_EQ(answer.zones, column.inZone ? Zones{row.zone} : Zones{});
      }
      // One meridian: -180 answers exactly as +180, safezone included.
      EXPECT_EQ(db.Answer(lat, u.Lon(-s)).exact, db.Answer(lat, u.Lon(s)).exact) << row.zone;
    }
  }
}

TEST(ZoneDbMeridian, SouthPoleAnswersAsTheRingsThatReachIt) {
  for (const Units& u : kPrecisions) {
    SCOPED_TRACE("precision " + std::to_string(u.precision));
    const ThreeWays db(MeridianDatabase(u));
    ASSERT_NE(db.memory, nullptr);
    ASSERT_NE(db.mapped, nullptr);
    const int32_t s = u.s;
    struct Case {
      int32_t lon;
      const char* zone;
    };
    const Case cases[] = {
        {-s, "Test/PoleWedge"},  // -180 at the pole: the +180 side, as at +180
        {-s + 4, "Test/Pole"},   // just east of -180
        {u(-700000), "Test/Pole"},     {-3, "Test/Pole"},  // test point 6 units west of 0
        {u(500000), "Test/PoleWedge"}, {s, "Test/PoleWedge"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.lon);
      const float lon = u.Lon(c.lon);
      const Looked pole = db.Answer(u.Lat(-s), lon);
      EXPECT_EQ(pole.zones, Zones{c.zone});
      // As one unit north of it.
      EXPECT_EQ(pole.zones, db.Answer(u.Lat(-s + 1), lon).zones);
      // Beyond the pole nothing is there.
      EXPECT_EQ(db.Answer(u.Lat(-s - 1), lon).zones, Zones{});
    }
    // The north pole needed nothing: a point on a ring's north edge is inside.
    EXPECT_EQ(db.Answer(u.Lat(s), 0).zones, Zones{"Test/North"});
    EXPECT_EQ(db.Answer(u.Lat(s - 1), 0).zones, Zones{"Test/North"});
  }
}

// Every unit around the meridian and the pole, also where a zone's edge meets
// them: the plain scan and both indexes answer alike (ThreeWays::Answer).
TEST(ZoneDbMeridian, IndexAnswersAsThePlainScanAroundTheMeridianAndThePole) {
  for (const Units& u : kPrecisions) {
    SCOPED_TRACE("precision " + std::to_string(u.precision));
    const ThreeWays db(MeridianDatabase(u));
    ASSERT_NE(db.memory, nullptr);
    ASSERT_NE(db.mapped, nullptr);
    const int32_t s = u.s;
    std::vector<int32_t> lats = {-s - 1, -s, -s + 1, -s + 2, -s + u(80000), -s + u(80000) + 1};
    for (int32_t edge :
         {-100000, 100000, 150000, 250000, 300000, 398750, 450000, 460000, 470000, 480000}) {
      for (int32_t d = -2; d <= 2; ++d) lats.push_back(u(edge) + d);
    }
    std::vector<int32_t> lons;
    for (int32_t d = -3; d <= 8; ++d) lons.push_back(-s + d);
    for (int32_t d = -8; d <= 0; ++d) lons.push_back(s + d);
    for (int32_t d = -4; d <= 4; ++d) lons.push_back(d);
    int answered = 0;
    for (int32_t lat : lats) {
      for (int32_t lon : lons) answered += !db.Answer(u.Lat(lat), u.Lon(lon)).zones.empty();
    }
    EXPECT_GT(answered, 0);
  }
  // The wrapped test point 2 units west of +180 is answered from the
  // rectangle's reference in the grid's last column, without its polygon.
  const Units u(21);
  const ThreeWays db(MeridianDatabase(u));
  ASSERT_NE(db.memory, nullptr);
  ZDLookupWork work{};
  float safezone;
  ZDResult* results =
      ZDLookupCounted(db.memory.get(), u.Lat(u(455000)), u.Lon(-u.s + 1), &safezone, true, &work);
  ASSERT_NE(results, nullptr);
  EXPECT_EQ(Describe(results, safezone), db.Answer(u.Lat(u(455000)), u.Lon(-u.s + 1)).exact);
  EXPECT_FALSE(work.scanned);
  EXPECT_EQ(work.polygons, 0u);
  ZDFreeResults(results);
}

// The world database: Taveuni (Fiji) and Wrangel Island (Russia) straddle the
// meridian; Antarctica's outlines reach the pole.
TEST(ZoneDbMeridian, WorldDatabaseAnswersAlikeOnBothSidesAndAtThePole) {
  const char* path = getenv("ZELK_WORLD_DB");
  if (path == nullptr) GTEST_SKIP() << "set ZELK_WORLD_DB to the world database";
  DatabasePtr db(ZDOpenDatabase(path));
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(ZDGetIndexOrigin(db.get()), ZDIndexOrigin::Memory);
  struct Case {
    float lat, lon;
    const char* zone;
  };
  const Case cases[] = {
      {-16.8f, -180.0f, "Pacific/Fiji"},       {-16.8f, 180.0f, "Pacific/Fiji"},
      {-16.8f, -179.9999f, "Pacific/Fiji"},    {-16.8f, -179.9997f, "Pacific/Fiji"},
      {-16.8f, 179.9997f, "Pacific/Fiji"},     {71.2f, -180.0f, "Asia/Anadyr"},
      {71.2f, 180.0f, "Asia/Anadyr"},          {71.2f, -179.9999f, "Asia/Anadyr"},
      {71.2f, -179.9997f, "Asia/Anadyr"},      {71.2f, 179.9997f, "Asia/Anadyr"},
      {-90.0f, -180.0f, "Antarctica/McMurdo"}, {-90.0f, -90.0f, "Antarctica/McMurdo"},
      {-90.0f, 0.0f, "Antarctica/McMurdo"},    {-90.0f, 45.0f, "Antarctica/McMurdo"},
      {-90.0f, 100.0f, "Antarctica/McMurdo"},  {-90.0f, 180.0f, "Antarctica/McMurdo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lat) + ", " + std::to_string(c.lon));
    const Looked scan = Look(db.get(), c.lat, c.lon, true);
    EXPECT_EQ(scan.zones, Zones{c.zone});
    EXPECT_EQ(Look(db.get(), c.lat, c.lon, false).exact, scan.exact);
  }
  // Every point of a 0.25-degree column at -180 answers exactly as at +180,
  // land and sea (with the safezone), and the pole as one unit north of it.
  int land = 0;
  for (int i = 0; i <= 720; ++i) {
    const float lat = -90.0f + 0.25f * static_cast<float>(i);
    const Looked west = Look(db.get(), lat, -180.0f, false);
    EXPECT_EQ(west.exact, Look(db.get(), lat, 180.0f, false).exact) << lat;
    land += !west.zones.empty();
  }
  EXPECT_GT(land, 100);
  for (float lon : {-180.0f, -135.0f, -0.5f, 60.0f, 179.9997f}) {
    EXPECT_EQ(Look(db.get(), -90.0f, lon, false).zones,
              Look(db.get(), LatitudeFor(-kS + 1), lon, false).zones)
        << lon;
  }
}

}  // namespace
