// Lookups on many threads through one time-zone manager while its lookups
// build the missing index a slice each: one lookup at a time does a slice,
// the others scan meanwhile without waiting for it, every answer is the
// plain scan's, and the index is built once, written and then used. The
// manager is used directly, without the VM, so this also runs under the
// thread sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host_control.h"
#include "timezone/TimeZoneDB.h"
#include "timezone/zonedb_index.h"
#include "timezone/zonedb_internal.h"
#include "tz_fixtures.h"

using namespace zelk::test;

namespace {

constexpr int kThreads = 8;
constexpr int kMostLookups = 5000;  // per thread

struct Point {
  float lat, lon;
};

TEST(TimeZoneManagerSliceThreads, LookupsOnManyThreadsWhileTheIndexIsBuiltInSlices) {
  DeviceRoot device;
  std::vector<ZoneBox> zones;
  std::vector<Point> points;
  std::vector<std::string> expected;
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 8; ++c) {
      const std::string zone = "Grid/" + std::to_string(r) + "-" + std::to_string(c);
      zones.push_back({zone, 40.0 + 2 * r, 2.0 * c, 42.0 + 2 * r, 2.0 + 2 * c});
      points.push_back({41.0f + 2 * r, 1.0f + 2 * c});
      expected.push_back(zone);
    }
  }
  const std::vector<uint8_t> database = zoneDatabase(zones);
  writeBytes(device.installed(), database);
  const std::string index = device.installed() + ".idx";
  // Small slices: the build takes a hundred lookups or so.
  android::TimeZoneDB::setIndexSliceUnits(20000);
  const uint64_t buildsBefore = ZDIndexBuildCount();
  const ZDSliceWork workBefore = ZDGetSliceWork();
  android::TimeZoneDB manager;

  std::atomic<bool> go{false};
  std::atomic<int> wrong{0}, duringBuild{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      int after = 0;
      for (int i = 0; i < kMostLookups && after < 50; ++i) {
        const size_t p = static_cast<size_t>(i * kThreads + t) % points.size();
        const bool building = manager.indexOrigin() == ZDIndexOrigin::None;
        char answer[100] = {};
        manager.locationToTimeZone(points[p].lat, points[p].lon, answer, sizeof(answer));
        if (expected[p] != answer) ++wrong;
        if (building) {
          ++duringBuild;
        } else {
          ++after;
        }
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  android::TimeZoneDB::setIndexSliceUnits(0);

  const ZDSliceWork work = ZDGetSliceWork();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(manager.indexOrigin(), ZDIndexOrigin::File);
  EXPECT_EQ(ZDIndexBuildCount() - buildsBefore, 1u);
  EXPECT_EQ(readBytes(index), indexOf(database));
  EXPECT_GT(work.slices - workBefore.slices, 10u);
  // More lookups went by during the build than it had slices: the others
  // answered while one did a slice, or between slices.
  EXPECT_GT(static_cast<uint64_t>(duringBuild.load()), work.slices - workBefore.slices);
  // Managers live for the process; this one goes, with every database it kept.
  manager.closeDB();
}

}  // namespace
