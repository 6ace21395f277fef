// zdtool lookup --nearest KM: for points at sea near a coast (across the
// antimeridian and the pole too), the zone and the distance a brute-force
// reference finds, within KM and not beyond; the forms that show them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "zdtool_cli_fixture.h"

namespace {

using namespace zdtooltest;

constexpr double kRadius = 6371.0088;

// Zones whose vertices are whole units of the database (precision 21), so
// that the reference below sees the outlines the database holds. The
// coast's south-east edge is long and slanted: its straight drawing in
// latitude and longitude lies kilometres from the great circle through its
// ends, so a distance to that great circle would be found out.
struct Zone {
  const char* id;
  std::vector<std::pair<double, double>> ring;  // (lon, lat), closed
};
const std::vector<Zone> kZones = {
    {"Sea/Coast", {{11.25, 56.25}, {22.5, 61.875}, {22.5, 67.5}, {11.25, 67.5}, {11.25, 56.25}}},
    {"Sea/Isle",
     {{28.125, 56.25}, {30.9375, 56.25}, {30.9375, 59.0625}, {28.125, 59.0625}, {28.125, 56.25}}},
    {"Sea/East",
     {{174.375, -16.875}, {180, -16.875}, {180, -11.25}, {174.375, -11.25}, {174.375, -16.875}}},
    {"Sea/Pole", {{0, 87.1875}, {45, 87.1875}, {45, 88.59375}, {0, 88.59375}, {0, 87.1875}}},
};

std::string GeoJson(const std::vector<Zone>& zones) {
  std::string text;
  for (const Zone& zone : zones) {
    text += R"({"type":"Feature","properties":{"tzid":")" + std::string(zone.id) +
            R"("},"geometry":{"type":"Polygon","coordinates":[[)";
    for (size_t i = 0; i < zone.ring.size(); ++i) {
      text += (i ? "," : "") + std::string("[") + std::to_string(zone.ring[i].first) + "," +
              std::to_string(zone.ring[i].second) + "]";
    }
    text += "]]}}\n";
  }
  return text;
}

double Haversine(double lat1, double lon1, double lat2, double lon2) {
  const double r = M_PI / 180;
  const double a =
      std::pow(std::sin((lat2 - lat1) * r / 2), 2) +
      std::cos(lat1 * r) * std::cos(lat2 * r) * std::pow(std::sin((lon2 - lon1) * r / 2), 2);
  return 2 * kRadius * std::asin(std::min(1.0, std::sqrt(a)));
}

// The reference: each edge sampled every 0.0001 degrees along its straight
// drawing (about 11 m; the nearest sample then lies within a millimetre of
// the nearest distance for points a kilometre away or more).
struct Nearest {
  std::string zone;
  double km;
};
Nearest BruteForce(double lat, double lon, const std::vector<Zone>& zones = kZones) {
  Nearest best{"", INFINITY};
  for (const Zone& zone : zones) {
    for (size_t i = 0; i + 1 < zone.ring.size(); ++i) {
      const auto [lon0, lat0] = zone.ring[i];
      const auto [lon1, lat1] = zone.ring[i + 1];
      const int samples = static_cast<int>(
          std::ceil(std::max(std::fabs(lat1 - lat0), std::fabs(lon1 - lon0)) / 1e-4));
      for (int k = 0; k <= samples; ++k) {
        const double t = static_cast<double>(k) / samples;
        const double d = Haversine(lat, lon, lat0 + (lat1 - lat0) * t, lon0 + (lon1 - lon0) * t);
        if (d < best.km) best = {zone.id, d};
      }
    }
  }
  return best;
}

class ZdtoolNearest : public ZdtoolCli {
 protected:
  void SetUp() override {
    ZdtoolCli::SetUp();
    tooltest::Spit(Path("sea.ndjson"), GeoJson(kZones));
    db_ = Path("sea.bin");
    const ToolRun built = Tool({"build", Path("sea.ndjson"), db_, "--quiet"});
    ASSERT_EQ(built.status, 0) << built.err;
  }
  std::string db_;
};

double DistanceIn(const std::string& json) {
  const size_t at = json.find("\"distance_km\":");
  return at == std::string::npos ? NAN : strtod(json.c_str() + at + 14, nullptr);
}

TEST_F(ZdtoolNearest, TheZoneAndDistanceOfABruteForceSearch) {
  struct Point {
    const char* what;
    double lat, lon;
  };
  const std::vector<Point> points = {
      {"off the slanted edge", 59.1, 17.2},
      {"off the coast's corner", 55.9, 10.9},
      {"between the coast and the isle", 60.0, 24.5},
      {"across the antimeridian", -14.0, -179.9},
      {"across the pole", 89.9, -135},
      {"farther than a quarter of the way round", -50, -60},
  };
  for (const Point& p : points) {
    SCOPED_TRACE(p.what);
    const Nearest reference = BruteForce(p.lat, p.lon);
    ASSERT_GT(reference.km, 2);
    const std::string line = std::to_string(p.lat) + " " + std::to_string(p.lon) + "\n";
    // Within reach: the zone, marked nearest, at the reference's distance
    // (to within the 0.5 m the search promises and the metre it prints).
    const ToolRun within = Tool(
        {"lookup", db_, "--json", "--codes", "--nearest", std::to_string(reference.km + 1)}, line);
    EXPECT_EQ(within.status, 0) << within.err;
    EXPECT_NE(within.out.find(",\"zones\":[\"" + reference.zone +
                              "\"],\"fallback\":false,\"codes\":[\"nearest\"],\"nearest\":true,"),
              std::string::npos)
        << within.out;
    EXPECT_NEAR(DistanceIn(within.out), reference.km, 0.0011) << within.out;
    // Out of reach: the band, as without --nearest.
    const ToolRun beyond = Tool(
        {"lookup", db_, "--json", "--codes", "--nearest", std::to_string(reference.km - 1)}, line);
    EXPECT_EQ(beyond.status, 0) << beyond.err;
    EXPECT_NE(beyond.out.find("],\"fallback\":true,\"codes\":[\"fallback\"],\"nearest\":false,"
                              "\"distance_km\":null}\n"),
              std::string::npos)
        << beyond.out;
    const ToolRun plain = Tool({"lookup", db_, "--json"}, line);
    EXPECT_EQ(beyond.out.substr(0, beyond.out.find(",\"codes\"")),
              plain.out.substr(0, plain.out.find('}')));
  }

  // Most of the way round the earth, where the cap of the search holds a
  // pole and more than a hemisphere.
  const std::vector<Zone> east = {kZones[2]};
  tooltest::Spit(Path("east.ndjson"), GeoJson(east));
  ASSERT_EQ(Tool({"build", Path("east.ndjson"), Path("east.bin"), "--quiet"}).status, 0);
  const Nearest opposite = BruteForce(0, 0, east);
  ASSERT_GT(opposite.km, 15000);
  const ToolRun round = Tool({"lookup", Path("east.bin"), "0", "0", "--nearest", "20015.1"});
  EXPECT_EQ(round.out.rfind("Sea/East\tnearest, ", 0), 0u) << round.out;
  EXPECT_NEAR(strtod(round.out.c_str() + 18, nullptr), opposite.km, 0.0011) << round.out;
}

// The nearest zone in the one-point form, the text lines and a table; a
// point that a zone holds keeps it, at distance 0.
TEST_F(ZdtoolNearest, EveryFormMarksTheNearestZone) {
  const Nearest reference = BruteForce(59.1, 17.2);
  ASSERT_EQ(reference.zone, "Sea/Coast");
  const ToolRun one = Tool({"lookup", db_, "59.1", "17.2", "--nearest", "50"});
  EXPECT_EQ(one.status, 0) << one.err;
  const std::string head = "Sea/Coast\tnearest, ";
  ASSERT_EQ(one.out.rfind(head, 0), 0u) << one.out;
  // The distance to the metre, as every form below prints it.
  const std::string km = one.out.substr(head.size(), one.out.find(' ', head.size()) - head.size());
  EXPECT_EQ(km.size() - km.find('.'), 4u) << km;
  EXPECT_NEAR(strtod(km.c_str(), nullptr), reference.km, 0.0011);
  EXPECT_EQ(one.out.rfind(head + km + " km\nsafezone\t", 0), 0u) << one.out;
  const ToolRun far = Tool({"lookup", db_, "0", "-30", "--nearest", "50"});
  EXPECT_EQ(far.out, "\"Etc/GMT+2\"\tfallback\nsafezone\tnone (no polygon examined)\n");

  const std::string lines = "59.1 17.2\n60 15\n0 -30\n";
  const ToolRun text = Tool({"lookup", db_, "--nearest", "50"}, lines);
  EXPECT_EQ(text.out, "59.1\t17.2\tSea/Coast\ttrue\t" + km +
                          "\n60\t15\tSea/Coast\tfalse\t0.000\n0\t-30\tEtc/GMT+2\tfalse\t\n");
  const ToolRun table = Tool({"lookup", db_, "--csv", "--nearest", "50", "--codes"},
                             "lat,lon\n59.1,17.2\n60,15\n0,-30\n");
  EXPECT_EQ(table.out,
            "lat,lon,zones,codes,nearest,distance_km,error\n59.1,17.2,Sea/Coast,nearest,"
            "true," +
                km + ",\n60,15,Sea/Coast,in,false,0.000,\n0,-30,Etc/GMT+2,fallback,false,,\n");
  // The same on several threads.
  const ToolRun threads = Tool({"lookup", db_, "--nearest", "50", "-j", "3"}, lines);
  EXPECT_EQ(threads.out, text.out);
}

}  // namespace
