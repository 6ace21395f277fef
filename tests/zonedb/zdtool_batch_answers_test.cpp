// zdtool lookup's batches go through the library's batch call: on a fixture
// of overlapping zones (an id with a comma among them), holes, vertices and
// edges, and points at sea in the last units before a band's boundary, every
// point's answer in every form and with every column is the one-point
// lookup's, byte for byte, in-process and from the command line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../tools/tool_run.h"
#include "timezone/etc_area.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"
#include "zdtool/answer_format.h"
#include "zdtool/block_lookup.h"
#include "zdtool/nearest_zone.h"
#include "zdtool_cli_fixture.h"
#include "zelkzone.h"
#include "zelkzone_private.h"

namespace {

using namespace zdtooltest;

// Three zones overlapping pairwise and all three in one corner, and a zone
// whose id holds a comma over one of them.
const char* kOverlapping =
    R"({"type":"Feature","properties":{"tzid":"Over/A"},"geometry":{"type":"Polygon",)"
    R"("coordinates":[[[50,50],[60,50],[60,60],[50,60],[50,50]]]}})"
    "\n"
    R"({"type":"Feature","properties":{"tzid":"Over/B"},"geometry":{"type":"Polygon",)"
    R"("coordinates":[[[55,55],[65,55],[65,65],[55,65],[55,55]]]}})"
    "\n"
    R"({"type":"Feature","properties":{"tzid":"Over/C"},"geometry":{"type":"Polygon",)"
    R"("coordinates":[[[58,52],[70,52],[70,58],[58,58],[58,52]]]}})"
    "\n"
    R"({"type":"Feature","properties":{"tzid":"Odd/Comma,Id"},"geometry":{"type":"Polygon",)"
    R"("coordinates":[[[62,62],[64,62],[64,64],[62,64],[62,62]]]}})"
    "\n";

constexpr double kLonUnit = 180.0 / (1 << 20);  // at precision 21
constexpr double kLatUnit = 90.0 / (1 << 20);

// Points over the zones and the sea around them: a grid with a line on
// every edge and vertex of the fixture, points a few units east and north
// of each vertex (the lookup tests 3 units west of the point), and points at
// sea around every band boundary, on it and in the last units before it.
std::vector<std::pair<double, double>> Points() {
  std::vector<std::pair<double, double>> points;
  for (double lat = -6; lat <= 72; lat += 0.5) {
    for (double lon = -6; lon <= 72; lon += 0.5) points.emplace_back(lat, lon);
  }
  const double vertexLats[] = {0, 4, 4.5, 5, 5.5, 6, 10, 50, 52, 55, 58, 60, 62, 64, 65};
  const double vertexLons[] = {0,  4,  4.5, 5.5, 6,  10, 20, 25, 30,
                               35, 50, 55,  58,  60, 62, 64, 65, 70};
  for (const double lat : vertexLats) {
    for (const double lon : vertexLons) {
      for (int k = 0; k <= 4; ++k) {
        points.emplace_back(lat, lon + k * kLonUnit);
        points.emplace_back(lat + k * kLatUnit, lon + 3.5 * kLonUnit);
      }
    }
  }
  for (int band = 1; band <= 12; ++band) {
    for (const double sign : {1.0, -1.0}) {
      const double boundary = sign * (15.0 * band - 7.5);
      for (const double units : {0.0, 0.25, 0.5, 1.0, 1.5, 2.0, 3.0}) {
        points.emplace_back(-40, boundary - sign * units * kLonUnit);
      }
      points.emplace_back(-40, std::nextafter(boundary, 0.0));
    }
  }
  return points;
}

// The bytes each form writes of an answer.
std::string Written(const zdtool::PointAnswer& answer, const zdtool::AnswerColumns& columns,
                    bool json) {
  std::string out;
  if (json) {
    zdtool::AppendJsonAnswer(answer, columns, &out);
  } else {
    zdtool::AppendTextAnswer("LAT", "LON", answer, columns, &out);
    zdtool::AppendTableAnswer(answer, columns, ',', &out);
    zdtool::AppendTableAnswer(answer, columns, '\t', &out);
  }
  return out;
}

class ZdtoolBatchAnswers : public ZdtoolCli {
 protected:
  void SetUp() override {
    ZdtoolCli::SetUp();
    std::ofstream(Path("zones.ndjson")) << Slurp(kFixtures + "/tiny_zones.ndjson") << kOverlapping;
    path_ = Path("zones.bin");
    const ToolRun built = Tool({"build", Path("zones.ndjson"), path_, "--quiet"});
    ASSERT_EQ(built.status, 0) << built.err;
  }
  std::string path_;
};

TEST_F(ZdtoolBatchAnswers, EveryFormAndColumnIsTheOnePointLookups) {
  ZDSetDiagnosticLine(false);
  ZDDatabase* db = ZDOpenDatabaseUnindexed(path_.c_str());
  ASSERT_NE(db, nullptr);
  ZDBuildIndex(db);
  const std::unique_ptr<zelkzone_db, void (*)(zelkzone_db*)> handle(zelkzone_private::Borrow(db),
                                                                    zelkzone_close);
  ASSERT_NE(handle, nullptr);
  const std::vector<std::pair<double, double>> points = Points();
  const zdtool::NearestZones nearest(db, 300);

  // What the points hold, by the one-point lookups, so that the fixture is
  // known to show each kind.
  size_t overlaps = 0, borders = 0, bandsApart = 0, atSea = 0, comma = 0;
  for (const auto& [lat, lon] : points) {
    zdtool::PointAnswer answer;
    std::string why;
    ASSERT_EQ(answer.LookUp(db, lat, lon, {true, true, nullptr}, &why), zdtool::Answered::kYes);
    overlaps += answer.zones().size() > 1;
    for (const zdtool::PointAnswer::Zone& zone : answer.zones()) {
      borders += zone.code == std::string("vertex") || zone.code == std::string("border");
      comma += zone.id == "Odd/Comma,Id";
    }
    if (answer.fallback()) {
      ++atSea;
      const std::string own(answer.zones()[0].id);
      bandsApart += own != zelkzone_fallback_zone(handle.get(), lat, lon);
    }
  }
  EXPECT_GT(overlaps, 100u);
  EXPECT_GT(borders, 50u);
  EXPECT_GT(comma, 10u);
  EXPECT_GT(atSea, 1000u);
  // The library's band comes from the double, the tool's from the unit:
  // they part in the last unit before some boundaries.
  EXPECT_GT(bandsApart, 5u);

  for (const bool codes : {false, true}) {
    for (const bool safezone : {false, true}) {
      for (const bool near : {false, true}) {
        for (const bool json : {false, true}) {
          const zdtool::AnswerColumns columns{codes, safezone, near ? &nearest : nullptr};
          SCOPED_TRACE(std::string(json ? "JSON" : "text and tables") + (codes ? " --codes" : "") +
                       (safezone ? " --safezone" : "") + (near ? " --nearest 300" : ""));
          zdtool::BlockLookup lookup(handle.get(), db, columns, json || codes);
          // In three calls, as blocks come, on one table.
          size_t mismatches = 0;
          for (size_t begin = 0; begin < points.size();) {
            const size_t end = std::min(points.size(), begin + points.size() / 3 + 1);
            lookup.Clear();
            for (size_t i = begin; i < end; ++i) lookup.Add(points[i].first, points[i].second);
            lookup.LookUp();
            ASSERT_TRUE(lookup.batched());
            for (size_t i = begin; i < end; ++i) {
              const auto& [lat, lon] = points[i];
              zdtool::PointAnswer batch, one;
              std::string batchWhy, oneWhy;
              ASSERT_EQ(lookup.Answer(i - begin, &batch, &batchWhy), zdtool::Answered::kYes);
              ASSERT_EQ(one.LookUp(db, lat, lon, columns, &oneWhy), zdtool::Answered::kYes);
              const std::string batchBytes = Written(batch, columns, json);
              const std::string oneBytes = Written(one, columns, json);
              if (batchBytes != oneBytes && ++mismatches <= 5) {
                ADD_FAILURE() << "(" << lat << ", " << lon << "): the batch writes\n"
                              << batchBytes << "one by one\n"
                              << oneBytes;
              }
            }
            begin = end;
          }
          EXPECT_EQ(mismatches, 0u);
        }
      }
    }
  }
  ZDCloseDatabase(db);
}

// A member of a JSON Lines answer as the text form writes it: an array's
// strings joined by commas, null empty.
std::string JsonMember(const std::string& record, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const size_t begin = record.find(key);
  if (begin == std::string::npos) return "?";
  size_t at = begin + key.size();
  const size_t end = record[at] == '[' ? record.find(']', at) + 1 : record.find_first_of(",}", at);
  std::string value = record.substr(at, end - at);
  if (value == "null") return "";
  if (value.front() != '[') return value;
  value = value.substr(2, value.size() - 4);
  while ((at = value.find("\",\"")) != std::string::npos) value.replace(at, 3, ",");
  return value;
}

// The same from the command line: zdtool lookup over a file of the points,
// on one thread and on four, against zdtool lookup of each point alone; in
// JSON Lines with the codes and the safezone, and as text, where an answer
// of several zones is the batch call's text. (The nearest zone is the
// first test's, and zdtool_nearest_test's in every form.)
TEST_F(ZdtoolBatchAnswers, TheToolsBatchIsItsOnePointAnswers) {
  // Some of each kind: overlaps, the comma, vertices, band boundaries.
  const std::vector<std::pair<double, double>> all = Points();
  std::vector<std::pair<double, double>> points;
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& [lat, lon] = all[i];
    const bool overlap = lat >= 55 && lat <= 60 && lon >= 55 && lon <= 60;
    const bool nearBoundary = lat == -40 && std::fmod(lon, 0.5) != 0;
    if (i % 151 == 0 || (overlap && i % 7 == 0) || (lat == 62 && i % 5 == 0) ||
        (nearBoundary && i % 2 == 0)) {
      points.push_back(all[i]);
    }
  }
  ASSERT_GT(points.size(), 150u);
  std::string file, json, text;
  size_t several = 0;
  for (const auto& [lat, lon] : points) {
    char latText[32], lonText[32];
    snprintf(latText, sizeof latText, "%.17g", lat);
    snprintf(lonText, sizeof lonText, "%.17g", lon);
    file += std::string(latText) + " " + lonText + "\n";
    const ToolRun one =
        Tool({"lookup", path_, latText, lonText, "--json", "--codes", "--safezone"});
    ASSERT_EQ(one.status, 0) << one.err;
    json += one.out;
    const std::string zones = JsonMember(one.out, "zones");
    several += zones.find(',') != std::string::npos;
    text += std::string(latText) + "\t" + lonText + "\t" + zones + "\t" +
            JsonMember(one.out, "safezone") + "\n";
  }
  EXPECT_GT(several, 20u);
  tooltest::Spit(Path("points.txt"), file);
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    const ToolRun asJson =
        Tool({"lookup", path_, Path("points.txt"), "--json", "--codes", "--safezone", "-j", jobs});
    EXPECT_EQ(asJson.status, 0) << asJson.err;
    EXPECT_EQ(asJson.out, json);
    const ToolRun asText = Tool({"lookup", path_, Path("points.txt"), "--safezone", "-j", jobs});
    EXPECT_EQ(asText.status, 0) << asText.err;
    EXPECT_EQ(asText.out, text);
  }
}

}  // namespace
