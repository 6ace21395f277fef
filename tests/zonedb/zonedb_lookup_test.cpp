// ZDLookup over databases written by the writer (geometry in exact units
// around a test point) and over hand-made bytes for damaged files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_support.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_format.h"
#include "timezone/zonedb_results.h"
#include "zdtool/database_writer.h"

namespace {

using zdtest::Answer;
using zdtest::Bytes;
using zdtest::DatabasePtr;
using zdtest::FileParts;
using zdtest::Found;
using zdtest::LookUp;
using zdtool::UnitPoint;
using zdtool::UnitRing;

constexpr ZDLookupResult kIn = ZDLookupResult::InZone;
constexpr ZDLookupResult kVertex = ZDLookupResult::OnBorderVertex;
constexpr ZDLookupResult kSegment = ZDLookupResult::OnBorderSegment;

// The query point in units, and the test point 3 longitude units west of it.
constexpr int32_t kLatF = 100000;
constexpr int32_t kLonF = 200000;
constexpr UnitPoint kP{kLatF, kLonF - 3};

// Safezone for a squared distance of `squared` latitude units at precision 21.
float Safezone(float squared) { return std::sqrt(squared) * 90.0f / 1048576.0f; }
const float kFarAway = 4096.0f * 90.0f;  // nothing examined: the largest distance

UnitPoint At(int32_t dLat, int32_t dLon, UnitPoint from = kP) {
  return {from.lat + dLat, from.lon + dLon};
}

// Rectangle [lat0, lat1] x [lon0, lon1] relative to `from`, clockwise unless asked.
UnitRing Rect(int32_t lat0, int32_t lon0, int32_t lat1, int32_t lon1, bool clockwise = true,
              UnitPoint from = kP) {
  UnitRing ring = {At(lat0, lon0, from), At(lat1, lon0, from), At(lat1, lon1, from),
                   At(lat0, lon1, from)};
  if (!clockwise) std::reverse(ring.begin(), ring.end());
  return ring;
}

struct Piece {
  std::string zone;
  std::vector<UnitRing> rings;  // outer ring, then holes
  bool asGiven = false;         // AddRing without clean-up (one ring)
};

DatabasePtr Write(const std::vector<Piece>& pieces, uint8_t precision = 21) {
  zdtool::DatabaseHeader header;
  header.precision = precision;
  header.fieldNames = {"tzid"};
  zdtool::DatabaseWriter writer(header);
  std::string error;
  for (const Piece& piece : pieces) {
    const bool added = piece.asGiven ? writer.AddRing({piece.zone}, piece.rings[0], &error)
                                     : writer.AddPolygon({piece.zone}, piece.rings, &error);
    EXPECT_TRUE(added) << error;
  }
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(writer.Build(&bytes, &error)) << error;
  return zdtest::OpenBytes(bytes);
}

Answer LookUpUnits(const ZDDatabase* db, int32_t latF, int32_t lonF) {
  return LookUp(db, zdtest::LatitudeFor(latF, db->precision),
                zdtest::LongitudeFor(lonF, db->precision));
}

struct LookupCase {
  const char* name;
  std::vector<Piece> pieces;
  std::vector<Found> zones;
  float safezone;
};

void RunCases(const std::vector<LookupCase>& cases, int32_t latF = kLatF, int32_t lonF = kLonF) {
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    DatabasePtr db = Write(c.pieces);
    ASSERT_NE(db, nullptr);
    const Answer answer = LookUpUnits(db.get(), latF, lonF);
    EXPECT_EQ(answer.zones, c.zones);
    EXPECT_FLOAT_EQ(answer.safezone, c.safezone);
  }
}

TEST(ZoneDbLookup, OneOutline) {
  // Apart from the border cases, the nearest edge is 100 latitude units
  // away (10000), the east and west edges 200 longitude units (4 * 40000).
  const UnitRing triangleBelowDiagonal = {At(-100, -90), At(100, 110), At(-100, 110)};
  RunCases({
      {"clockwise outline around the point",
       {{"A", {Rect(-100, -200, 100, 200)}, true}},
       {{"A", kIn}},
       Safezone(10000)},
      {"counter-clockwise outline alone still folds to in zone",
       {{"A", {Rect(-100, -200, 100, 200, false)}, true}},
       {{"A", kIn}},
       Safezone(10000)},
      {"vertex on the shifted test point",
       {{"A", {{kP, At(100, 100), At(-100, 100)}}, true}},
       {{"A", kVertex}},
       0},
      {"vertex on the unshifted point is not on the border: the test point is 3 units west",
       {{"A", {{At(-100, 3), At(0, 3), At(100, 3), At(100, 200), At(-100, 200)}}, true}},
       {},
       Safezone(4 * 3 * 3)},
      {"edge jumping two quadrants through the test point",
       {{"A", {{At(10, 10), At(-10, -10), At(10, -10)}}, true}},
       {{"A", kSegment}},
       0},
      {"outside the outline, inside its box: distance to the diagonal's foot",
       {{"A", {triangleBelowDiagonal}, true}},
       {},
       Safezone(5 * 5 + 4 * 5 * 5)},
  });
}

// Zone names are copied eight bytes at a time into one block behind the
// records, the last word of each reaching past its end: names of every
// length from 1 to 17 (tails of 0 to 7 bytes, one to three words), all found
// at one point, must each come back whole and ended where they end.
TEST(ZoneDbLookup, ZoneNamesOfEveryLengthComeBackWhole) {
  const std::string letters = "Abcdefgh/Ijklmnopq";
  std::vector<Piece> pieces;
  std::vector<std::string> expected;
  for (size_t length = 1; length <= 17; ++length) {
    const int32_t half = static_cast<int32_t>(100 * length);  // nested squares, distinct boxes
    pieces.push_back({letters.substr(0, length), {Rect(-half, -half, half, half)}});
    expected.push_back(letters.substr(0, length));
  }
  DatabasePtr db = Write(pieces);
  ASSERT_NE(db, nullptr);
  std::vector<std::string> names;
  for (const Found& found : LookUpUnits(db.get(), kLatF, kLonF).zones) {
    EXPECT_EQ(found.code, kIn) << found.value;
    names.push_back(found.value);
  }
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

TEST(ZoneDbLookup, HolesAndSeveralZones) {
  const UnitRing outer = Rect(-1000, -1000, 1000, 1000);
  const UnitRing holeAroundPoint = Rect(-100, -100, 100, 100, false);
  const UnitRing holeElsewhere = Rect(500, 500, 600, 600, false);
  const UnitRing diagonal = {At(10, 10), At(-10, -10), At(10, -10)};
  RunCases({
      {"point in a hole of the zone", {{"A", {outer, holeAroundPoint}}}, {}, Safezone(100 * 100)},
      {"point in the zone, its hole elsewhere",
       {{"A", {outer, holeElsewhere}}},
       {{"A", kIn}},
       Safezone(1000 * 1000)},
      {"hole filled by another zone",
       {{"A", {outer, holeAroundPoint}}, {"B", {Rect(-50, -50, 50, 50)}}},
       {{"B", kIn}},
       Safezone(50 * 50)},
      {"two zones in index order, southern box first",
       {{"North", {Rect(-100, -200, 100, 200)}}, {"South", {Rect(-500, -600, 500, 600)}}},
       {{"South", kIn}, {"North", kIn}},
       Safezone(100 * 100)},
      {"two outlines of one zone give one record",
       {{"A", {Rect(-100, -200, 100, 200)}}, {"A", {Rect(-300, -300, 300, 300)}}},
       {{"A", kIn}},
       Safezone(100 * 100)},
      {"border code of one polygon wins over in zone of another",
       {{"A", {Rect(-100, -200, 100, 200)}}, {"A", {diagonal}, true}},
       {{"A", kSegment}},
       0},
      {"border code wins in either order",
       {{"A", {diagonal}, true}, {"A", {Rect(-5, -200, 5, 200)}}},
       {{"A", kSegment}},
       0},
  });
}

// Boxes are closed: a point on a box edge runs the polygon test.
// The fold of the records of one lookup, zone by zone, on the records the
// scan and the index both hand it: a border code wins, a count of outlines
// minus excluded areas that is not 0 (either sign) is in zone, 0 drops the
// zone, the order of first appearance stays.
TEST(ZoneDbLookup, RecordsFoldByZone) {
  using R = ZDLookupResult;
  struct Record {
    ZDLookupResult code;
    uint32_t zoneOffset;
  };
  struct Case {
    const char* name;
    std::vector<Record> records;
    std::vector<Record> folded;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"a lone excluded area", {{R::InExcludedZone, 7}}, {{R::InZone, 7}}},
      {"an outline and its hole", {{R::InZone, 7}, {R::InExcludedZone, 7}}, {}},
      {"two counter-clockwise outlines",
       {{R::InExcludedZone, 7}, {R::InExcludedZone, 7}},
       {{R::InZone, 7}}},
      {"a border code wins",
       {{R::InZone, 7}, {R::OnBorderSegment, 7}, {R::InExcludedZone, 7}},
       {{R::OnBorderSegment, 7}}},
      {"the last border code",
       {{R::OnBorderVertex, 7}, {R::OnBorderSegment, 7}},
       {{R::OnBorderSegment, 7}}},
      {"zones in the order first met",
       {{R::InZone, 9}, {R::InZone, 7}, {R::InExcludedZone, 9}, {R::InZone, 5}, {R::InZone, 7}},
       {{R::InZone, 7}, {R::InZone, 5}}},
  };
  for (const Case& c : cases) {
    std::vector<Record> records = c.records;
    records.resize(records.size() + 1);  // room for a pointer past an empty list
    const size_t kept = zd::FoldRecordsByZone(records.data(), c.records.size());
    ASSERT_EQ(kept, c.folded.size()) << c.name;
    for (size_t i = 0; i < kept; ++i) {
      EXPECT_EQ(records[i].code, c.folded[i].code) << c.name << ", record " << i;
      EXPECT_EQ(records[i].zoneOffset, c.folded[i].zoneOffset) << c.name << ", record " << i;
    }
  }
}

TEST(ZoneDbLookup, BoundingBoxesAreClosed) {
  const UnitPoint q{kLatF, kLonF};  // the unshifted point
  RunCases({
      {"west edge on the point: tested, the test point lies 3 units outside",
       {{"A", {Rect(-100, 0, 100, 400, true, q)}}},
       {},
       Safezone(4 * 3 * 3)},
      {"west edge one unit east of the point: box skipped",
       {{"A", {Rect(-100, 1, 100, 400, true, q)}}},
       {},
       kFarAway},
      {"east edge on the point",
       {{"A", {Rect(-100, -400, 100, 0, true, q)}}},
       {{"A", kIn}},
       Safezone(4 * 3 * 3)},
      {"north edge on the point", {{"A", {Rect(-100, -400, 0, 400, true, q)}}}, {{"A", kIn}}, 0},
      {"south edge on the point: tested, not inside",
       {{"A", {Rect(0, -400, 100, 400, true, q)}}},
       {},
       0},
      {"box wholly north of the point ends the scan",
       {{"A", {Rect(1, -400, 100, 400, true, q)}}},
       {},
       kFarAway},
  });
}

TEST(ZoneDbLookup, EmptyAnswerCarriesTheLargestDistance) {
  struct Case {
    uint8_t precision;
    float safezone;  // 2^32 * 90 / 2^(precision - 1)
  };
  for (const Case& c : {Case{21, 4096.0f * 90}, Case{11, 4194304.0f * 90}, Case{31, 4.0f * 90}}) {
    SCOPED_TRACE(c.precision);
    DatabasePtr db = Write({}, c.precision);
    ASSERT_NE(db, nullptr);
    const Answer answer = LookUp(db.get(), 10.0f, 20.0f);
    EXPECT_TRUE(answer.zones.empty());
    EXPECT_FLOAT_EQ(answer.safezone, c.safezone);
  }
  DatabasePtr north = Write({{"A", {Rect(0, 0, 100, 100, true, UnitPoint{500000, 0})}}});
  const Answer south = LookUp(north.get(), 0.0f, 0.0f);
  EXPECT_TRUE(south.zones.empty());
  EXPECT_FLOAT_EQ(south.safezone, kFarAway);
}

// Non-finite and huge inputs saturate (NaN to 0) instead of being undefined.
TEST(ZoneDbLookup, NonFiniteInputIsDefined) {
  DatabasePtr db = Write({{"Origin", {Rect(-100, -100, 100, 100, true, UnitPoint{0, -3})}}});
  ASSERT_NE(db, nullptr);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();

  const Answer origin = LookUp(db.get(), 0.0f, 0.0f);
  ASSERT_EQ(origin.zones, (std::vector<Found>{{"Origin", kIn}}));
  const Answer notANumber = LookUp(db.get(), nan, nan);
  EXPECT_EQ(notANumber.zones, origin.zones);
  EXPECT_FLOAT_EQ(notANumber.safezone, origin.safezone);

  for (const auto& point :
       {std::pair<float, float>{inf, 0}, {-inf, 0}, {0, inf}, {0, -inf}, {3e38f, -3e38f}}) {
    const Answer answer = LookUp(db.get(), point.first, point.second);
    EXPECT_TRUE(answer.zones.empty()) << point.first << ", " << point.second;
  }
}

// ---------------------------------------------------------------------------
// Hand-made files: the index and polygons written byte by byte.

Bytes Entry(int32_t minLat, int32_t minLon, int32_t maxLat, int32_t maxLon, int32_t zoneStep,
            uint32_t polyStep) {
  return Bytes()
      .Signed(minLat)
      .Signed(minLon)
      .Signed(maxLat)
      .Signed(maxLon)
      .Signed(zoneStep)
      .Unsigned(polyStep);
}

Bytes Polygon(const UnitRing& ring, uint32_t count) {
  Bytes bytes;
  bytes.Unsigned(count);
  UnitPoint previous{0, 0};
  for (const UnitPoint& point : ring) {
    bytes.Signed(point.lat - previous.lat).Signed(point.lon - previous.lon);
    previous = point;
  }
  return bytes;
}
Bytes Polygon(const UnitRing& ring) { return Polygon(ring, static_cast<uint32_t>(ring.size())); }

// Around the test point of the query (0, 0): P = (0, -3).
const UnitPoint kOrigin{0, -3};
const UnitRing kSquare = Rect(-10, -10, 10, 10, true, kOrigin);
Bytes WideEntry(int32_t zoneStep, uint32_t polyStep) {
  return Entry(-100, -100, 100, 100, zoneStep, polyStep);
}

TEST(ZoneDbLookup, VertexCountAboveTheLimitEndsTheScan) {
  for (uint32_t count : {kZDMaxPolygonVertices, kZDMaxPolygonVertices + 1}) {
    SCOPED_TRACE(count);
    FileParts parts;
    parts.metadata.Inline("First").Inline("Big").Inline("Third");  // offsets 0, 6, 10
    const Bytes first = Polygon(kSquare);
    // A degenerate outline far away: one vertex repeated `count` times.
    Bytes big;
    big.Unsigned(count).Signed(1000).Signed(1000);
    for (uint32_t i = 1; i < count; ++i) big.Signed(0).Signed(0);
    parts.data.Append(first).Append(big).Append(Polygon(kSquare));
    parts.index.Append(WideEntry(0, 0))
        .Append(WideEntry(6, static_cast<uint32_t>(first.size())))
        .Append(WideEntry(4, static_cast<uint32_t>(big.size())));
    DatabasePtr db = zdtest::OpenBytes(zdtest::Compose(parts));
    ASSERT_NE(db, nullptr);

    const std::vector<Found> expected = count <= kZDMaxPolygonVertices
                                            ? std::vector<Found>{{"First", kIn}, {"Third", kIn}}
                                            : std::vector<Found>{{"First", kIn}};
    EXPECT_EQ(LookUp(db.get(), 0.0f, 0.0f).zones, expected);
  }
}

TEST(ZoneDbLookup, DamagedFilesGiveShorterAnswers) {
  struct Case {
    const char* name;
    FileParts parts;
    std::vector<Found> zones;
  };
  std::vector<Case> cases;
  const Bytes square = Polygon(kSquare);
  const uint32_t squareSize = static_cast<uint32_t>(square.size());
  {
    Case c{"polygon cut off by the end of the data ends the scan", {}, {{"First", kIn}}};
    c.parts.metadata.Inline("First").Inline("Third");  // 0, 6
    c.parts.data.Append(square).Append(square).Append(Polygon({{1, 1}, {2, 2}}, 4));
    c.parts.index.Append(WideEntry(0, 0))
        .Append(WideEntry(0, 2 * squareSize))  // the cut-off polygon
        .Append(WideEntry(6, 0 - 2 * squareSize));
    cases.push_back(c);
  }
  {
    Case c{"zone record outside its region: entry skipped", {}, {{"Third", kIn}}};
    c.parts.metadata.Inline("First").Inline("Third");
    c.parts.data.Append(square);
    c.parts.index.Append(WideEntry(1000, 0)).Append(WideEntry(6 - 1000, 0));
    cases.push_back(c);
  }
  {
    Case c{"negative zone record offset: entry skipped", {}, {{"First", kIn}}};
    c.parts.metadata.Inline("First");
    c.parts.data.Append(square);
    c.parts.index.Append(WideEntry(-5, 0)).Append(WideEntry(5, 0));
    cases.push_back(c);
  }
  {
    Case c{"polygon outside its region: entry skipped", {}, {{"Third", kIn}}};
    c.parts.metadata.Inline("First").Inline("Third");
    c.parts.data.Append(square);
    c.parts.index.Append(WideEntry(0, 5000)).Append(WideEntry(6, 0u - 5000u));  // wraps back to 0
    cases.push_back(c);
  }
  {
    Case c{"unreadable zone value: record kept, value null", {}, {{"(null)", kIn}}};
    c.parts.metadata.Unsigned(200).Text("cut");  // 200 bytes announced, few left
    c.parts.data.Append(square);
    c.parts.index.Append(WideEntry(0, 0));
    cases.push_back(c);
  }
  {
    // The same of a rectangle answered from its box (reaching 3 units
    // east of its side, as the writer's do).
    Case c{"unreadable zone value of a rectangle: record kept, value null", {}, {{"(null)", kIn}}};
    c.parts.metadata.Unsigned(200).Text("cut");
    c.parts.data.Append(square);
    c.parts.index.Append(Entry(-10, -13, 10, 10, 0, 0));
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabasePtr db = zdtest::OpenBytes(zdtest::Compose(c.parts));
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(LookUp(db.get(), 0.0f, 0.0f).zones, c.zones);
  }
}

// A scan that ends at a polygon cut off by the end of the data has still
// measured the edges it read of it, and no others.
TEST(ZoneDbLookup, EdgesReadBeforeACutCountForTheSafezone) {
  // After the square (sides 10 units from the test point), a ring whose
  // first edge runs east-west 2 units north of the point. Stored whole as a
  // ring of two vertices that holds nothing, or as the start of a ring of
  // five vertices whose data ends after one or two of them.
  const UnitRing edge = {{2, -100}, {2, 100}};
  auto answer = [&](const UnitRing& stored, uint32_t count) {
    FileParts parts;
    parts.metadata.Inline("First");
    const Bytes square = Polygon(kSquare);
    parts.data.Append(square);
    if (count > 0) parts.data.Append(Polygon(stored, count));
    parts.index.Append(WideEntry(0, 0));
    if (count > 0) parts.index.Append(WideEntry(0, static_cast<uint32_t>(square.size())));
    DatabasePtr db = zdtest::OpenBytes(zdtest::Compose(parts));
    EXPECT_NE(db, nullptr);
    return db == nullptr ? Answer{} : LookUp(db.get(), 0.0f, 0.0f);
  };
  const Answer squareOnly = answer({}, 0), whole = answer(edge, 2);
  EXPECT_EQ(whole.zones, (std::vector<Found>{{"First", kIn}}));
  EXPECT_LT(whole.safezone, squareOnly.safezone);
  struct Case {
    const char* name;
    UnitRing stored;
    const Answer& like;
  };
  const Case cases[] = {
      {"cut after the edge: the edge counts", edge, whole},
      {"cut after the first vertex: no edge of it counts", {edge[0]}, squareOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer cut = answer(c.stored, 5);
    EXPECT_EQ(cut.zones, whole.zones);
    EXPECT_FLOAT_EQ(cut.safezone, c.like.safezone);
  }
}

// Signed numbers: magnitude >> 1, bit 0 the sign; a stored 1 reads as 0.
TEST(ZoneDbLookup, SignedNumbersInTheIndex) {
  struct Case {
    uint32_t storedMinLat;
    int32_t latF;
    bool found;
  };
  for (const Case& c : {Case{1, 0, true}, Case{1, -1, false}, Case{3, -1, true}, Case{3, -2, false},
                        Case{2, 0, false}, Case{2, 1, true}}) {
    SCOPED_TRACE(testing::Message() << "stored " << c.storedMinLat << ", latF " << c.latF);
    FileParts parts;
    parts.metadata.Inline("A");
    parts.data.Append(Polygon(kSquare));
    parts.index.Unsigned(c.storedMinLat).Signed(-100).Signed(100).Signed(100).Signed(0).Unsigned(0);
    DatabasePtr db = zdtest::OpenBytes(zdtest::Compose(parts));
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(LookUpUnits(db.get(), c.latF, 0).zones.size(), c.found ? 1u : 0u);
  }
}

// With no field there is no slot for a first value: values stays null.
TEST(ZoneDbLookup, FieldCountZeroKeepsValuesNull) {
  FileParts parts;
  parts.fieldCount = 0;
  parts.fieldNames = Bytes();
  parts.metadata.Inline("A");
  parts.data.Append(Polygon(kSquare));
  parts.index.Append(WideEntry(0, 0));
  DatabasePtr db = zdtest::OpenBytes(zdtest::Compose(parts));
  ASSERT_NE(db, nullptr);
  ZDResult* results = ZDLookup(db.get(), 0.0f, 0.0f, nullptr);
  ASSERT_NE(results, nullptr);
  EXPECT_EQ(results[0].code, kIn);
  EXPECT_EQ(results[0].fieldCount, 0);
  EXPECT_EQ(results[0].values, nullptr);
  EXPECT_EQ(results[1].code, ZDLookupResult::End);
  ZDFreeResults(results);
}

TEST(ZoneDbLookup, ResultRecordsShareTheDatabaseFieldNames) {
  DatabasePtr db = Write({{"A", {Rect(-100, -200, 100, 200)}}});
  ZDResult* results =
      ZDLookup(db.get(), zdtest::LatitudeFor(kLatF), zdtest::LongitudeFor(kLonF), nullptr);
  ASSERT_NE(results, nullptr);
  EXPECT_EQ(results[0].fieldNames, db->fieldNames);
  EXPECT_EQ(results[0].fieldCount, 1);
  const ZDResult& end = results[1];
  EXPECT_EQ(end.code, ZDLookupResult::End);
  EXPECT_EQ(end.fieldCount, 0);
  EXPECT_EQ(end.fieldNames, nullptr);
  EXPECT_EQ(end.values, nullptr);
  ZDFreeResults(results);
  ZDFreeResults(nullptr);
}

TEST(ZoneDbLookup, ResultCodeTexts) {
  const std::vector<std::pair<int32_t, std::string>> texts = {
      {-3, "Ignore"},
      {-2, "End"},
      {-1, "Parsing error"},
      {0, "Not in zone"},
      {1, "In zone"},
      {2, "In excluded zone"},
      {3, "Target point is border vertex"},
      {4, "Target point is on border"},
      {5, "Unknown"},
      {-4, "Unknown"},
      {INT32_MIN, "Unknown"},
  };
  for (const auto& [code, text] : texts) EXPECT_EQ(ZDLookupResultToString(code), text) << code;
}

}  // namespace
