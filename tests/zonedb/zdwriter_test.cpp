// The database writer and its GeoJSON input, checked through the reader.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "timezone/zonedb.h"
#include "zdtool/atomic_file.h"
#include "zdtool/database_inspector.h"
#include "zdtool/database_writer.h"
#include "zdtool/geojson_import.h"

namespace {

using nlohmann::json;
using zdtest::DatabasePtr;
using zdtool::UnitPoint;
using zdtool::UnitRing;

// A scratch directory for one test.
class ScratchDir {
 public:
  // mkdtemp overwrites the XXXXXX in place, so it needs the writable buffer that pattern.data()
  // gives. A constructor cannot use the ASSERT macros, which return from the function, so a
  // failure is recorded with ADD_FAILURE.
  ScratchDir() {
    std::string pattern = ::testing::TempDir() + "zdwriter-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  // rmdir removes an empty directory only, so the files go first. unlink does not remove
  // directories: a test that made a subdirectory would leave it and the scratch directory behind.
  ~ScratchDir() {
    for (const std::string& name : Names()) unlink((path_ + "/" + name).c_str());
    rmdir(path_.c_str());
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // The stream is a temporary that is destroyed at the end of its statement, which flushes and
  // closes the file. The content is therefore on disk before the path is returned.
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream(File(name), std::ios::binary) << content;
    return File(name);
  }
  // readdir gives entries in no fixed order, so the names are sorted to let tests compare the list
  // exactly. A directory that cannot be opened gives an empty list.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path_.c_str())) {
      while (dirent* entry = readdir(dir)) {
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") {
          names.push_back(entry->d_name);
        }
      }
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

// A read error marks the test as failed but does not stop it, because EXPECT goes on; the caller
// then gets whatever bytes were read.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(zdtool::ReadWholeFile(path, &bytes, &error)) << error;
  return bytes;
}

// The notice, version 9 and table type 2 are values the round trip test expects back from the
// reader, so changing them here means changing them there.
zdtool::BuildOptions Options() {
  zdtool::BuildOptions options;
  options.fieldNames = {"tzid", "label"};
  options.notice = "round trip";
  options.version = 9;
  options.tableType = 2;
  return options;
}

// Builds `geojson` with `options`; returns the error text, empty on success.
std::string Build(const ScratchDir& dir, const std::string& geojson, const std::string& output,
                  const zdtool::BuildOptions& options = Options(),
                  zdtool::BuildStats* statsOut = nullptr) {
  // The input lies in the same directory as the output, so a directory listing taken after a
  // failed build still shows input.json.
  const std::string input = dir.Write("input.json", geojson);
  zdtool::BuildStats stats;
  std::string error;
  const bool built =
      zdtool::BuildDatabase(input, dir.File(output), options, nullptr, &stats, &error);
  // The counts are handed out whether or not the build succeeded.
  if (statsOut) *statsOut = stats;
  // Callers take an empty string for success. A failure that left no message must therefore be
  // turned into some text, or it would pass as a good build.
  return built ? "" : (error.empty() ? "failed without a message" : error);
}

json Feature(const std::string& tzid, const json& geometry, const std::string& label = "") {
  return {{"type", "Feature"},
          {"properties", {{"tzid", tzid}, {"label", label}}},
          {"geometry", geometry}};
}
// The vector parameter supplies the outer array, so Polygon({ring}) nests as coordinates need: an
// array of rings, each an array of positions.
json Polygon(const std::vector<json>& rings) {
  return {{"type", "Polygon"}, {"coordinates", rings}};
}
json Collection(const std::vector<json>& features) {
  return {{"type", "FeatureCollection"}, {"features", features}};
}

// ---------------------------------------------------------------------------
// Round trip: lookups answer as the source polygons say.

using Ring = std::vector<std::pair<double, double>>;  // (lon, lat)

struct SourceZone {
  std::string id;
  std::vector<std::vector<Ring>> polygons;  // each: outer ring, then holes
};

// Even-odd test: a ray runs east from the point, and each edge it meets flips the answer. For the
// triangle (12,0), (20,0), (16,8) and the point (16,2), the left edge is met at longitude 13,
// which lies west and does not count. The right edge is met at 19 and flips the answer once, so
// the point is inside.
bool InRing(const Ring& ring, double lon, double lat) {
  bool inside = false;
  for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const auto [x1, y1] = ring[i];
    const auto [x2, y2] = ring[j];
    // Comparing with > on both ends makes a vertex exactly at this latitude belong to one side, so
    // it is not counted twice. The same test skips horizontal edges, for which the division by y2
    // - y1 would be a division by zero.
    if ((y1 > lat) != (y2 > lat) && lon < (x2 - x1) * (lat - y1) / (y2 - y1) + x1) inside = !inside;
  }
  return inside;
}

// Gives the distance in degrees to the closest point of the outline, the closing edge from the
// last vertex to the first included. The ring must not repeat a vertex: an edge of length zero
// would divide zero by zero. That is why the source rings are kept unclosed.
double DistanceToRing(const Ring& ring, double lon, double lat) {
  double best = INFINITY;
  for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const auto [x1, y1] = ring[j];
    const auto [x2, y2] = ring[i];
    const double dx = x2 - x1, dy = y2 - y1;
    double t = ((lon - x1) * dx + (lat - y1) * dy) / (dx * dx + dy * dy);
    // Without the clamp the distance would be measured to the endless line through the edge. For
    // the edge (0,0) to (10,0) and the point (13,4), t is 1.3 and becomes 1, so the distance is
    // taken to the corner (10,0) and is 5, not 4.
    t = std::clamp(t, 0.0, 1.0);
    best = std::min(best, std::hypot(lon - (x1 + t * dx), lat - (y1 + t * dy)));
  }
  return best;
}

// Positions are written longitude first. The ring must not be empty, because its first vertex is
// read again for the closing position.
json RingJson(const Ring& ring) {
  json positions = json::array();
  for (const auto& [lon, lat] : ring) positions.push_back({lon, lat});
  positions.push_back({ring[0].first, ring[0].second});  // GeoJSON closes rings
  return positions;
}

TEST(ZoneDbRoundTrip, LookupsAnswerAsTheSourcePolygons) {
  // The shapes are chosen to defeat shortcuts. The square from (5,5) to (9,9) lies in the notch of
  // the L, within the bounding box of the L but outside its outline, so an answer by box alone
  // would be wrong. Two zones have holes, and one zone has two separate polygons. No two zones
  // overlap, so at most one id is expected at a point.
  const std::vector<SourceZone> zones = {
      {"Round/L",
       {{{{0, 0}, {10, 0}, {10, 4}, {4, 4}, {4, 10}, {0, 10}}, {{1, 1}, {1, 2}, {2, 2}, {2, 1}}}}},
      {"Round/Triangle", {{{{12, 0}, {20, 0}, {16, 8}}}}},
      {"Round/Multi",
       {{{{5, 5}, {9, 5}, {9, 9}, {5, 9}}}, {{{-5, -5}, {-2, -8}, {1, -5}, {-2, -2}}}}},
      {"Round/West",
       {{{{-20, 10}, {-10, 10}, {-10, 20}, {-20, 20}}, {{-17, 13}, {-13, 13}, {-15, 17}}}}},
  };
  std::vector<json> features;
  for (const SourceZone& zone : zones) {
    json multi = json::array();
    for (const auto& polygon : zone.polygons) {
      json rings = json::array();
      for (const Ring& ring : polygon) rings.push_back(RingJson(ring));
      multi.push_back(rings);
    }
    // The label differs from the id, so a lookup that answered with the second field would not
    // match the expected set.
    features.push_back(
        Feature(zone.id, {{"type", "MultiPolygon"}, {"coordinates", multi}}, zone.id + "!"));
  }
  ScratchDir dir;
  ASSERT_EQ(Build(dir, Collection(features).dump(), "db.bin"), "");

  DatabasePtr db(ZDOpenDatabase(dir.File("db.bin").c_str()));
  ASSERT_NE(db, nullptr);
  EXPECT_STREQ(ZDGetNotice(db.get()), "round trip");
  EXPECT_EQ(ZDgetDBVersion(db.get()), 9);
  EXPECT_EQ(ZDGetTableType(db.get()), 2);
  ASSERT_EQ(db->fieldCount, 2);
  EXPECT_STREQ(db->fieldNames[0], "tzid");
  EXPECT_STREQ(db->fieldNames[1], "label");

  int checked = 0;
  // The grid runs past the shapes on all sides, and its odd steps keep it from lining up with
  // their whole-number edges. It has 82 latitudes and 104 longitudes, 8528 points in all.
  for (double lat = -9.1; lat < 21; lat += 0.37) {
    for (double lon = -21.3; lon < 21; lon += 0.41) {
      std::set<std::string> expected;
      bool nearEdge = false;
      for (const SourceZone& zone : zones) {
        bool inZone = false;
        for (const auto& polygon : zone.polygons) {
          // A point is in a polygon when it is in the outer ring and in none of the holes, which
          // start at index 1. It is in the zone when one of the zone's polygons holds it.
          bool inPolygon = InRing(polygon[0], lon, lat);
          for (size_t h = 1; h < polygon.size(); ++h)
            inPolygon = inPolygon && !InRing(polygon[h], lon, lat);
          inZone = inZone || inPolygon;
          for (const Ring& ring : polygon)
            nearEdge = nearEdge || DistanceToRing(ring, lon, lat) < 0.01;
        }
        if (inZone) expected.insert(zone.id);
      }
      // Close to an edge the database may rightly disagree with the exact source: vertices are
      // rounded to a grid, the query is a float, and the lookup tests a point 3 units to the west.
      // Points within 0.01 degrees of an outline or a hole edge are therefore left out.
      if (nearEdge) continue;
      // LookUp takes latitude first, the reverse of the order used in Ring and in GeoJSON.
      const zdtest::Answer answer =
          zdtest::LookUp(db.get(), static_cast<float>(lat), static_cast<float>(lon));
      std::set<std::string> found;
      for (const zdtest::Found& zone : answer.zones) {
        found.insert(zone.value);
        EXPECT_EQ(zone.code, ZDLookupResult::InZone) << lat << ", " << lon;
      }
      // Comparing sets catches a missing zone as well as a surplus one, and does not depend on the
      // order of the answers.
      EXPECT_EQ(found, expected) << "at latitude " << lat << ", longitude " << lon;
      ++checked;
    }
  }
  // Guards the test itself: if the edge filter skipped too much, the loop would pass while
  // checking next to nothing.
  EXPECT_GT(checked, 5000);
}

// ---------------------------------------------------------------------------
// Input forms.

TEST(GeoJsonInput, EveryFormGivesTheSameDatabase) {
  const json square = Polygon({RingJson({{0, 0}, {0, 10}, {10, 10}, {10, 0}})});
  const json triangle = Polygon({RingJson({{20, 0}, {30, 0}, {25, 5}})});
  const std::vector<json> features = {Feature("A/Square", square, "sq"),
                                      Feature("B/Triangle", triangle)};

  // Both texts hold one feature per line. In the second one an RS byte also stands before each
  // feature, so that input starts with a byte that is not JSON.
  std::string lines, records;
  for (const json& feature : features) {
    lines += feature.dump() + "\n";
    records += "\x1e" + feature.dump() + "\n";
  }
  // The text around the array is written by hand because nlohmann::json sorts the keys of an
  // object when it dumps them, which would leave the member order out of the test's control.
  const std::string typeLast =
      R"({"features": )" + json(features).dump() + R"(, "type": "FeatureCollection"})";

  ScratchDir dir;
  // The indent of 2 spreads the collection over many lines, so the reference input has line breaks
  // inside a single value, unlike the newline-delimited forms.
  ASSERT_EQ(Build(dir, Collection(features).dump(2), "collection.bin"), "");
  const std::vector<uint8_t> reference = ReadFile(dir.File("collection.bin"));
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"newline-delimited features", lines},
           {"RS-separated features", records},
           {"FeatureCollection with its type last", typeLast},
           {"newline-delimited without a final newline", lines.substr(0, lines.size() - 1)}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Build(dir, text, "other.bin"), "");
    // Comparing bytes rather than lookups also demands that a build is repeatable: the same
    // features and options must give the same file, digest included.
    EXPECT_EQ(ReadFile(dir.File("other.bin")), reference);
  }
}

TEST(GeoJsonInput, IdPropertyNullGeometryAndGeometryCollection) {
  const json square = Polygon({RingJson({{0, 0}, {0, 10}, {10, 10}, {10, 0}})});
  const std::vector<json> features = {
      {{"type", "Feature"}, {"properties", {{"zone_id", "Nowhere"}}}, {"geometry", nullptr}},
      {{"type", "Feature"},
       {"properties", {{"zone_id", "Collected"}, {"rank", 3}}},
       {"geometry", {{"type", "GeometryCollection"}, {"geometries", {square}}}}},
  };
  // Starts from default options instead of Options(), since the test is about another id property.
  // The features have no property called "id"; that field is filled from the one named by
  // idProperty.
  zdtool::BuildOptions options;
  options.idProperty = "zone_id";
  options.fieldNames = {"id", "rank"};
  ScratchDir dir;
  zdtool::BuildStats stats;
  ASSERT_EQ(Build(dir, Collection(features).dump(), "db.bin", options, &stats), "");
  // A feature with null geometry is read and counted but is not an error, and it adds no zone.
  // Hence two features and one zone.
  EXPECT_EQ(stats.features, 2u);
  EXPECT_EQ(stats.featuresWithoutGeometry, 1u);
  EXPECT_EQ(stats.zones, 1u);

  DatabasePtr db(ZDOpenDatabase(dir.File("db.bin").c_str()));
  ASSERT_NE(db, nullptr);
  EXPECT_STREQ(db->fieldNames[0], "id");
  EXPECT_EQ(zdtest::LookUp(db.get(), 5, 5).zones,
            (std::vector<zdtest::Found>{{"Collected", ZDLookupResult::InZone}}));
  // The second field holds the property as text.
  uint32_t position = db->metadataOffset;
  // ZDParseString moves the position past each string it reads, so two calls give the two fields
  // of the first record in order. The rank was the number 3 in the input and comes back as the
  // text "3". Each returned string belongs to the caller and is released with free.
  for (const char* want : {"Collected", "3"}) {
    char* value = ZDParseString(db.get(), &position);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, want);
    free(value);
  }
}

TEST(GeoJsonInput, BadInputFailsWithOneLineAndNoOutput) {
  const json square = Polygon({RingJson({{0, 0}, {0, 10}, {10, 10}, {10, 0}})});
  const std::string good = Feature("A", square).dump();
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // part of the error
  };
  // Features, polygons, rings and positions are counted from 1 in the messages: the 7 after one
  // good feature is feature 2. In the unclosed ring the longitudes go -100, 0, 100, steps of 100
  // degrees. Only the implied step from 100 back to -100 spans 200, more than half the circle, so
  // the error must name the last and first positions.
  const std::vector<Case> cases = {
      {"cut-off JSON", R"({"type":"FeatureCollection","features":[)" + good + ",",
       "invalid JSON near byte"},
      {"second line broken", good + "\n{\"type\": \"Feature\", \n", "invalid JSON near byte"},
      {"empty input", " \n ", "no JSON value"},
      {"top-level array", "[" + good + "]", "top-level value is not an object"},
      {"features not an array", R"({"type":"FeatureCollection","features":{}})",
       "\"features\" is not an array"},
      {"feature not an object", R"({"type":"FeatureCollection","features":[)" + good + ",7]",
       "feature 2 is not a Feature"},
      {"wrong collection type", R"({"type":"Topology","features":[]})", "not a FeatureCollection"},
      {"geometry instead of a feature", square.dump(), "found a \"Polygon\""},
      {"top-level type with a line break", R"({"type": "Polygon\n", "coordinates": []})",
       "found a \"Polygon\\n\""},
      {"missing zone id",
       Collection({{{"type", "Feature"}, {"properties", json::object()}, {"geometry", square}}})
           .dump(),
       "feature 1: property \"tzid\" is missing"},
      {"point geometry", Feature("A", {{"type", "Point"}, {"coordinates", {1, 2}}}).dump(),
       "type \"Point\" is not a Polygon"},
      {"geometry type with a line break",
       Feature("A", {{"type", "Polygon\n"}, {"coordinates", {1, 2}}}).dump(),
       "type \"Polygon\\n\" is not a Polygon"},
      {"longitude out of range",
       Feature("A", Polygon({RingJson({{0, 0}, {0, 10}, {200, 10}})})).dump(), "outside the range"},
      {"ring across the antimeridian",
       Feature("A", Polygon({RingJson({{170, 0}, {-170, 0}, {-170, 10}, {170, 10}})})).dump(),
       "feature 1: polygon 1 ring 1 (outer): crosses the antimeridian between positions 1 and 2 "
       "(longitude 170.0 to -170.0)"},
      {"hole across the antimeridian, second polygon",
       Feature("A", {{"type", "MultiPolygon"},
                     {"coordinates",
                      {{RingJson({{0, 0}, {0, 10}, {10, 10}, {10, 0}})},
                       {RingJson({{100, 0}, {100, 10}, {179, 10}, {179, 0}}),
                        RingJson({{178, 1}, {178, 2}, {-179, 2}, {-179, 1}})}}}})
           .dump(),
       "feature 1: polygon 2 ring 2 (hole): crosses the antimeridian between positions 2 and 3"},
      {"unclosed ring that closes across the antimeridian",
       Feature("A", Polygon({json::array({{-100, 0}, {0, 10}, {100, 0}})})).dump(),
       "ring 1 (outer): crosses the antimeridian between its last and first positions"},
      {"no feature", R"({"type":"FeatureCollection","features":[]})",
       "no zone was built (0 features"},
      {"only features without geometry",
       R"({"type":"Feature","properties":{"tzid":"A"},"geometry":null})",
       "no zone was built (1 features, 1 without geometry, 0 rings dropped); --allow-empty"},
      {"position not numbers",
       Feature("A", Polygon({json::array({{"x", 1}, {1, 2}, {2, 2}})})).dump(),
       "not [longitude, latitude]"},
      {"zone id too long", Feature(std::string(300, 'z'), square).dump(), "longer than 255 bytes"},
      {"zone id too long, with a line break",
       Feature("Test/\n" + std::string(300, 'z'), square).dump(), "value \"Test/\\x0azzz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case keeps a file left by one case from being blamed on the next.
    ScratchDir dir;
    const std::string error = Build(dir, c.text, "db.bin");
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // Messages quote text from the input, so line breaks in it must come out escaped. The cases
    // with a break in a type or a zone id depend on this check.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"input.json"});  // no output, no temporary
  }
}

// Rings split at the antimeridian, as RFC 7946 asks, build and answer on both
// sides; a ring may run along +-180 without crossing it. An empty build is
// written when allowed.
TEST(GeoJsonInput, SplitAntimeridianRingsBuildAndEmptyBuildsNeedConsent) {
  // The two parts meet at the antimeridian: one ends at 180 and the other starts at -180. Neither
  // has an edge that jumps from one sign to the other.
  const json split = {{"type", "MultiPolygon"},
                      {"coordinates",
                       {{RingJson({{170, -10}, {170, 10}, {180, 10}, {180, -10}})},
                        {RingJson({{-180, -10}, {-180, 10}, {-170, 10}, {-170, -10}})}}}};
  ScratchDir dir;
  ASSERT_EQ(Build(dir, Feature("Pacific/Split", split).dump(), "db.bin"), "");
  DatabasePtr db(ZDOpenDatabase(dir.File("db.bin").c_str()));
  ASSERT_NE(db, nullptr);
  // -180 and +180 are one meridian: the points within 3 units east of -180,
  // whose test point lies on or west of it, answer from the +180 side.
  for (double lon : {175.0, -175.0, 179.9, -179.9, 180.0, -180.0, 179.9997, -179.9997, -179.9999}) {
    SCOPED_TRACE(lon);
    // The zone is stored as two polygons but must be reported once, also at the seam where they
    // touch.
    EXPECT_EQ(zdtest::LookUp(db.get(), 0, lon).zones,
              (std::vector<zdtest::Found>{{"Pacific/Split", ZDLookupResult::InZone}}));
  }
  // Not the other way round the earth.
  EXPECT_TRUE(zdtest::LookUp(db.get(), 0, 0).zones.empty());

  // The same empty collection without allowEmpty is refused, as the bad input test shows. With it,
  // the result must be a database that opens and answers lookups with nothing.
  zdtool::BuildOptions allowEmpty = Options();
  allowEmpty.allowEmpty = true;
  ASSERT_EQ(Build(dir, R"({"type":"FeatureCollection","features":[]})", "empty.bin", allowEmpty),
            "");
  DatabasePtr empty(ZDOpenDatabase(dir.File("empty.bin").c_str()));
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(zdtest::LookUp(empty.get(), 0, 0).zones.empty());
}

TEST(GeoJsonInput, FailedBuildKeepsTheOldOutput) {
  ScratchDir dir;
  // The old content need not be a database; it only has to survive byte for byte. The input "{" is
  // cut-off JSON, so the build fails after being given this very path as its output.
  const std::string old = dir.Write("db.bin", "previous content");
  EXPECT_NE(Build(dir, "{", "db.bin"), "");
  std::ifstream in(old);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "previous content");
}

// ---------------------------------------------------------------------------
// Writer rules.

DatabasePtr WriteRings(const std::vector<std::pair<std::string, std::vector<UnitRing>>>& polygons) {
  zdtool::DatabaseHeader header;
  header.fieldNames = {"tzid"};
  zdtool::DatabaseWriter writer(header);
  std::string error;
  // Each pair is added as a polygon of its own: the first ring of its list is the outline and the
  // others are its holes. Two pairs with the same zone name therefore give one zone with two
  // outlines.
  for (const auto& [zone, rings] : polygons)
    EXPECT_TRUE(writer.AddPolygon({zone}, rings, &error)) << error;
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(writer.Build(&bytes, &error)) << error;
  return zdtest::OpenBytes(bytes);
}

// Points are (latitude, longitude), the reverse of GeoJSON. With lat0 < lat1 and lon0 < lon1 the
// list goes north along the west side, then east, then south, which is clockwise. Square(0, 0, 10,
// 10, true) gives (0,0), (10,0), (10,10), (0,10).
UnitRing Square(int32_t lat0, int32_t lon0, int32_t lat1, int32_t lon1, bool clockwise) {
  UnitRing ring = {{lat0, lon0}, {lat1, lon0}, {lat1, lon1}, {lat0, lon1}};
  if (!clockwise) std::reverse(ring.begin(), ring.end());
  return ring;
}

// Orientation is invisible to a single outline (the fold counts either sign
// as in zone), but not to outlines that overlap or holes.
TEST(ZoneDbWriter, OutlinesClockwiseHolesCounterClockwise) {
  // The point (50000, 50000) lies in both overlapping squares, 0 to 100000 and 40000 to 140000,
  // and also in the middle of the hole from 40000 to 60000. One query thus serves all three
  // databases.
  const float lat = zdtest::LatitudeFor(50000);
  const float lon = zdtest::LongitudeFor(50000);
  const std::vector<zdtest::Found> inA = {{"A", ZDLookupResult::InZone}};

  // Two overlapping outlines listed in opposite directions would cancel.
  DatabasePtr overlap = WriteRings({{"A", {Square(0, 0, 100000, 100000, true)}},
                                    {"A", {Square(40000, 40000, 140000, 140000, false)}}});
  EXPECT_EQ(zdtest::LookUp(overlap.get(), lat, lon).zones, inA);

  // A hole listed like its outline would add to it instead of cutting it out.
  DatabasePtr hole = WriteRings(
      {{"A", {Square(0, 0, 100000, 100000, true), Square(40000, 40000, 60000, 60000, true)}}});
  EXPECT_TRUE(zdtest::LookUp(hole.get(), lat, lon).zones.empty());
  DatabasePtr reversed = WriteRings(
      {{"A", {Square(0, 0, 100000, 100000, false), Square(40000, 40000, 60000, 60000, false)}}});
  EXPECT_TRUE(zdtest::LookUp(reversed.get(), lat, lon).zones.empty());
  // At latitude 20000 the same longitude is in the outline but south of the hole. This shows that
  // the hole is cut out and not the whole polygon lost.
  EXPECT_EQ(zdtest::LookUp(reversed.get(), zdtest::LatitudeFor(20000), lon).zones, inA);
}

TEST(ZoneDbWriter, BoxesReachAsFarEastAsTheTestPoint) {
  // The lookup tests a point 3 units west of the longitude it is given, so
  // the zone answers from 3 units east of its western edge to 3 units east
  // of its eastern edge. A box ending at the eastern edge would lose the
  // last three.
  DatabasePtr db = WriteRings({{"A", {Square(0, 0, 1000, 1000, true)}}});
  ASSERT_NE(db, nullptr);
  const float lat = zdtest::LatitudeFor(500);
  const std::vector<zdtest::Found> inA = {{"A", ZDLookupResult::InZone}};
  // Longitude 4 tests the point at 1, and 1003 tests the point at 1000, which is on the eastern
  // edge and counts as inside.
  for (int32_t lon : {4, 500, 1001, 1002, 1003}) {
    EXPECT_EQ(zdtest::LookUp(db.get(), lat, zdtest::LongitudeFor(lon)).zones, inA) << "at " << lon;
  }
  // Longitude 3 tests the point at 0, on the western edge, which counts as outside; 1004 tests
  // 1001, just past the eastern edge. Neighbouring zones that share an edge thus do not both claim
  // it.
  for (int32_t lon : {3, 1004}) {
    EXPECT_TRUE(zdtest::LookUp(db.get(), lat, zdtest::LongitudeFor(lon)).zones.empty())
        << "at " << lon;
  }
}

TEST(ZoneDbWriter, CleansRings) {
  struct Case {
    const char* name;
    std::vector<UnitRing> rings;
    size_t entries;
    uint64_t vertices;
    uint64_t dropped;
  };
  const UnitRing square = Square(0, 0, 10, 10, true);
  // The first ring has seven points. Dropping the two repeats and the closing point leaves four. A
  // ring needs three distinct points that enclose some area, so the three on a diagonal line are
  // dropped too. A hole means nothing without its outline, so both count as dropped when the
  // outline collapses, while a collapsed hole leaves its outline in place.
  const std::vector<Case> cases = {
      {"repeated points and the closing point removed",
       {{{0, 0}, {0, 0}, {10, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}},
       1,
       4,
       0},
      {"one point", {{{5, 5}, {5, 5}, {5, 5}}}, 0, 0, 1},
      {"two points", {{{5, 5}, {6, 6}, {5, 5}}}, 0, 0, 1},
      {"collinear points", {{{0, 0}, {5, 5}, {10, 10}}}, 0, 0, 1},
      {"collapsed outline takes its hole along", {{{{1, 1}, {1, 1}}}, square}, 0, 0, 2},
      {"collapsed hole alone dropped", {square, {{2, 2}, {3, 3}}}, 1, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zdtool::DatabaseHeader header;
    header.fieldNames = {"tzid"};
    zdtool::DatabaseWriter writer(header);
    std::string error;
    // Dropping a ring is not an error: AddPolygon succeeds even when nothing of the polygon is
    // left, and the loss shows only in droppedRingCount.
    ASSERT_TRUE(writer.AddPolygon({"A"}, c.rings, &error)) << error;
    EXPECT_EQ(writer.entryCount(), c.entries);
    EXPECT_EQ(writer.vertexCount(), c.vertices);
    EXPECT_EQ(writer.droppedRingCount(), c.dropped);
  }

  // From GeoJSON: a ring finer than the grid rounds to one point.
  ScratchDir dir;
  zdtool::BuildStats stats;
  const json tiny = Polygon({RingJson({{1, 1}, {1 + 1e-9, 1}, {1 + 1e-9, 1 + 1e-9}})});
  zdtool::BuildOptions allowEmpty = Options();
  allowEmpty.allowEmpty = true;  // the only ring is dropped: no zone
  ASSERT_EQ(Build(dir, Feature("A", tiny).dump(), "db.bin", allowEmpty, &stats), "");
  // The ring count includes rings that are dropped later, so one ring read, one dropped and no
  // entry agree with each other.
  EXPECT_EQ(stats.rings, 1u);
  EXPECT_EQ(stats.droppedRings, 1u);
  EXPECT_EQ(stats.entries, 0u);
}

TEST(ZoneDbWriter, RepeatedStringsAreStoredOnce) {
  zdtool::DatabaseHeader header;
  header.fieldNames = {"tzid", "country"};
  zdtool::DatabaseWriter writer(header);
  const std::string shared = "Shared/Long/Country/Name";
  std::string error;
  ASSERT_TRUE(writer.AddRing({"A", shared}, Square(0, 0, 10, 10, true), &error));
  ASSERT_TRUE(writer.AddRing({"B", shared}, Square(20, 0, 30, 10, true), &error));
  ASSERT_TRUE(
      writer.AddRing({"A", shared}, Square(40, 0, 50, 10, true), &error));  // same zone record
  // Zones are told apart by all their field values together, so the third ring joins the first
  // one's record although it lies elsewhere.
  EXPECT_EQ(writer.zoneCount(), 2u);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(writer.Build(&bytes, &error));
  DatabasePtr db = zdtest::OpenBytes(bytes);
  ASSERT_NE(db, nullptr);

  uint32_t position = db->metadataOffset;
  // Records are stored in the order in which their zones were first added. Reading gives the
  // shared text twice, because ZDParseString follows a reference without the caller noticing.
  for (const std::string& want : {std::string("A"), shared, std::string("B"), shared}) {
    char* value = ZDParseString(db.get(), &position);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(want, value);
    free(value);
  }
  // Ending exactly at the data region shows that there are two records and no third.
  EXPECT_EQ(position, db->dataOffset);
  // The shared text has 24 characters and takes 25 bytes with its length; "A" and "B" take 2 bytes
  // each. Two full copies would need 54 bytes, which is exactly the bound, so the strict
  // comparison fails for them. With a two-byte reference the region is 31 bytes.
  EXPECT_LT(db->dataOffset - db->metadataOffset,
            2 * (1 + shared.size()) + 4);  // the second copy is a reference
}

TEST(ZoneDbWriter, RefusesWhatTheFormatCannotHold) {
  zdtool::DatabaseHeader header;
  header.fieldNames = {"tzid"};
  const UnitRing square = Square(0, 0, 10, 10, true);
  std::string error;
  {
    zdtool::DatabaseWriter writer(header);
    EXPECT_FALSE(writer.AddRing({"A", "extra"}, square, &error));
    EXPECT_NE(error.find("2 values for 1 fields"), std::string::npos) << error;
    // A string may have at most 255 bytes, because from 256 on the length number means a reference
    // to an earlier string.
    EXPECT_FALSE(writer.AddRing({std::string(256, 'x')}, square, &error));
    EXPECT_FALSE(writer.AddRing({"A"}, {}, &error));
    // All the points are equal and would clean down to one, yet the ring is refused: the limit
    // applies to the points as given. One million is the last count allowed, and the ring below
    // has exactly that many.
    EXPECT_FALSE(writer.AddRing({"A"}, UnitRing(1000001, UnitPoint{1, 1}), &error));
    EXPECT_NE(error.find("limit"), std::string::npos) << error;
    EXPECT_TRUE(writer.AddRing({"A"}, UnitRing(1000000, UnitPoint{1, 1}), &error)) << error;
  }
  // These faults are in the header, and it is Build that must report them. Each change is made to
  // a fresh copy, so a refusal can be put down to that one change.
  for (auto change : std::vector<void (*)(zdtool::DatabaseHeader*)>{
           [](zdtool::DatabaseHeader* h) { h->precision = 0; },
           [](zdtool::DatabaseHeader* h) { h->precision = 32; },
           [](zdtool::DatabaseHeader* h) { h->notice = std::string(256, 'n'); },
           [](zdtool::DatabaseHeader* h) { h->fieldNames.push_back(std::string(256, 'f')); }}) {
    zdtool::DatabaseHeader bad = header;
    change(&bad);
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(zdtool::DatabaseWriter(bad).Build(&bytes, &error));
  }
}

TEST(ZoneDbWriter, IndexIsSortedByMinimumLatitude) {
  zdtool::DatabaseHeader header;
  header.fieldNames = {"tzid"};
  zdtool::DatabaseWriter writer(header);
  std::string error;
  // The latitudes are added out of order, and -3000 comes twice. The repeated value also repeats
  // the zone name, which gives five index entries but four zones, and five squares of four points
  // make 20 vertices.
  for (int32_t lat : {5000, -3000, 9000, 0, -3000}) {
    ASSERT_TRUE(
        writer.AddRing({"Z" + std::to_string(lat)}, Square(lat, 0, lat + 100, 100, true), &error));
  }
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(writer.Build(&bytes, &error));
  const zdtool::DatabaseReport report = zdtool::InspectDatabase(bytes);
  EXPECT_TRUE(report.structureValid) << report.problem;  // checks the order
  EXPECT_TRUE(report.digestValid);
  EXPECT_EQ(report.entries, 5u);
  EXPECT_EQ(report.zones, 4u);
  EXPECT_EQ(report.vertices, 20u);
}

TEST(ZoneDbInspector, TellsDigestFromStructure) {
  zdtool::DatabaseHeader header;
  header.fieldNames = {"tzid"};
  header.notice = "inspected";
  zdtool::DatabaseWriter writer(header);
  std::string error;
  ASSERT_TRUE(writer.AddRing({"A"}, Square(0, 0, 10, 10, true), &error));
  std::vector<uint8_t> good;
  ASSERT_TRUE(writer.Build(&good, &error));

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool structure;
    bool digest;
  };
  std::vector<uint8_t> lastByte = good, cut = good, magic = good, vertex = good;
  // The last byte belongs to the 20-byte digest at the end, so the structure before it is
  // untouched. This is the case that tells the two verdicts apart.
  lastByte.back() ^= 1;
  // With one byte gone, the last 20 bytes start one byte too early, and the region sizes no longer
  // end where the digest begins.
  cut.pop_back();
  magic[0] = 'Q';
  // The last vertex step: 32 units more or less moves the vertex out of its
  // box whichever way (boxes reach 3 units past their rings on the east).
  vertex[vertex.size() - 21] ^= 0x40;
  for (const Case& c : std::vector<Case>{{"intact", good, true, true},
                                         {"digest byte changed", lastByte, true, false},
                                         {"one byte short", cut, false, false},
                                         {"magic changed", magic, false, false},
                                         {"vertex moved out of its box", vertex, false, false},
                                         {"20 bytes", std::vector<uint8_t>(20, 0), false, false}}) {
    SCOPED_TRACE(c.name);
    const zdtool::DatabaseReport report = zdtool::InspectDatabase(c.bytes);
    EXPECT_EQ(report.structureValid, c.structure) << report.problem;
    EXPECT_EQ(report.digestValid, c.digest);
    // The problem text is about structure alone: a wrong digest in a sound file leaves it empty.
    EXPECT_EQ(report.problem.empty(), c.structure);
  }
}

TEST(AtomicFile, ReplacesWholeOrNotAtAll) {
  ScratchDir dir;
  std::string error;
  // The directory "missing" does not exist, so the write cannot even begin. The error must name
  // the path, and the scratch directory must stay empty.
  EXPECT_FALSE(zdtool::WriteFileAtomically(dir.File("missing/db.bin"), {1, 2, 3}, &error));
  EXPECT_NE(error.find("missing/db.bin"), std::string::npos) << error;
  EXPECT_TRUE(dir.Names().empty());

  dir.Write("db.bin", "old");
  ASSERT_TRUE(zdtool::WriteFileAtomically(dir.File("db.bin"), {'n', 'e', 'w'}, &error)) << error;
  EXPECT_EQ(ReadFile(dir.File("db.bin")), (std::vector<uint8_t>{'n', 'e', 'w'}));
  // Finding just this one name shows that no temporary file is left next to the replaced one.
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"db.bin"});
}

}  // namespace
