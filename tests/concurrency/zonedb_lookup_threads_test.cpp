// Many threads looking up on one open zone database: every thread gets, for
// every point, the answer a single thread got before (zones, codes and
// safezone), and the database is unchanged afterwards. Runs without the VM,
// so it also runs under the thread sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "timezone/zonedb.h"
#include "tz_fixtures.h"

using namespace zelk::test;

namespace {

struct Answer {
  std::vector<std::pair<std::string, int>> zones;
  float safezone = -1;
  bool operator==(const Answer& o) const { return zones == o.zones && safezone == o.safezone; }
};

Answer lookUp(const ZDDatabase* db, float lat, float lon) {
  Answer a;
  ZDResult* results = ZDLookup(db, lat, lon, &a.safezone);
  if (results == nullptr) return a;
  for (const ZDResult* r = results; r->code != ZDLookupResult::End; ++r) {
    const char* v = r->values && r->values[0] ? r->values[0] : "(null)";
    a.zones.emplace_back(v, static_cast<int>(r->code));
  }
  ZDFreeResults(results);
  return a;
}

TEST(ZoneDbConcurrency, ManyThreadsLookingUpOnOneDatabaseGetTheSingleThreadedAnswers) {
  const std::vector<uint8_t> bytes = zoneDatabase({
      {"Test/West", 0, -20, 30, 0},
      {"Test/East", 0, 0, 30, 20},
      {"Test/Overlap", 10, -5, 20, 5},
      {"Test/South", -40, -40, -10, 40},
  });
  char dir[] = "/tmp/zonedb_threads.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/db.bin";
  writeBytes(path, bytes);
  ZDDatabase* db = ZDOpenDatabase(path.c_str());
  ASSERT_NE(db, nullptr);

  struct Point { float lat, lon; };
  std::vector<Point> points;
  for (float lat = -45; lat <= 35; lat += 2.5f) {
    for (float lon = -45; lon <= 45; lon += 2.5f) points.push_back({lat, lon});
  }
  std::vector<Answer> expected;
  int inSomeZone = 0;
  for (const Point& p : points) {
    expected.push_back(lookUp(db, p.lat, p.lon));
    if (!expected.back().zones.empty()) ++inSomeZone;
  }
  ASSERT_GT(inSomeZone, 50) << "the grid must cross the zones";

  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<int> mismatches{0}, lookups{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready++;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        // Each thread walks the grid from its own starting point.
        for (size_t i = 0; i < points.size(); ++i) {
          const size_t k = (i + static_cast<size_t>(t) * 37) % points.size();
          if (!(lookUp(db, points[k].lat, points[k].lon) == expected[k])) mismatches++;
          lookups++;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(lookups.load(), kThreads * kRounds * static_cast<int>(points.size()));

  for (size_t k = 0; k < points.size(); ++k) {
    EXPECT_EQ(lookUp(db, points[k].lat, points[k].lon), expected[k]) << k;
  }
  ZDCloseDatabase(db);
  std::string cleanup = std::string("rm -rf '") + dir + "'";
  EXPECT_EQ(system(cleanup.c_str()), 0);
}

}  // namespace
