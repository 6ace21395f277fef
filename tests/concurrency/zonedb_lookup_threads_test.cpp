// Many threads looking up on one open zone database: every thread gets, for
// every point, the answer a single thread got before (zones, codes and
// safezone), and the database is unchanged afterwards. Runs without the VM,
// so it also runs under the thread sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "timezone/crc32c.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"
#include "timezone/zonedb_index_layout.h"
#include "timezone/zonedb_internal.h"
#include "tz_fixtures.h"
#include "zdtool/database_writer.h"

using namespace zelk::test;

namespace {

struct Answer {
  std::vector<std::pair<std::string, int>> zones;
  float safezone = -1;
  bool operator==(const Answer& o) const { return zones == o.zones && safezone == o.safezone; }
};

Answer describe(const ZDResult* results, float safezone) {
  Answer a;
  a.safezone = safezone;
  for (const ZDResult* r = results; r->code != ZDLookupResult::End; ++r) {
    const char* v = r->values && r->values[0] ? r->values[0] : "(null)";
    a.zones.emplace_back(v, static_cast<int>(r->code));
  }
  return a;
}

Answer lookUp(const ZDDatabase* db, float lat, float lon) {
  float safezone = -1;
  ZDResult* results = ZDLookup(db, lat, lon, &safezone);
  if (results == nullptr) return Answer{};
  Answer a = describe(results, safezone);
  ZDFreeResults(results);
  return a;
}

std::string makeDatabaseFile(char* dir) {
  const std::vector<uint8_t> bytes = zoneDatabase({
      {"Test/West", 0, -20, 30, 0},
      {"Test/East", 0, 0, 30, 20},
      {"Test/Overlap", 10, -5, 20, 5},
      {"Test/South", -40, -40, -10, 40},
  });
  if (mkdtemp(dir) == nullptr) return "";
  const std::string path = std::string(dir) + "/db.bin";
  writeBytes(path, bytes);
  return path;
}

TEST(ZoneDbConcurrency, ManyThreadsLookingUpOnOneDatabaseGetTheSingleThreadedAnswers) {
  char dir[] = "/tmp/zonedb_threads.XXXXXX";
  const std::string path = makeDatabaseFile(dir);
  ASSERT_FALSE(path.empty());
  ZDDatabase* db = ZDOpenDatabase(path.c_str());
  ASSERT_NE(db, nullptr);

  struct Point {
    float lat, lon;
  };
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

// An index attached, replaced and attached again while other threads look up
// through the same database: every lookup sees one index or another (or
// none) and answers as before; the replaced ones stay until the database is
// closed (the sanitizer builds check for races and leaks).
TEST(ZoneDbConcurrency, AnIndexAttachedWhileOthersLookUpChangesNoAnswer) {
  char dir[] = "/tmp/zonedb_threads.XXXXXX";
  const std::string path = makeDatabaseFile(dir);
  ASSERT_FALSE(path.empty());
  ZDDatabase* db = ZDOpenDatabaseUnindexed(path.c_str());
  ASSERT_NE(db, nullptr);
  const std::string index = std::string(dir) + "/db.idx";
  ASSERT_EQ(ZDWriteIndexFile(db, index.c_str()), ZDIndexStatus::Ok);

  std::vector<std::pair<float, float>> points;
  for (float lat = -45; lat <= 35; lat += 5) {
    for (float lon = -45; lon <= 45; lon += 5) points.emplace_back(lat, lon);
  }
  std::vector<Answer> expected;
  for (const auto& [lat, lon] : points) expected.push_back(lookUp(db, lat, lon));

  constexpr int kThreads = 4;
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!done.load()) {
        for (size_t k = 0; k < points.size(); ++k) {
          if (!(lookUp(db, points[k].first, points[k].second) == expected[k])) mismatches++;
        }
      }
    });
  }
  const ZDIndexPolicy tool = {false, false, 0};
  for (int round = 0; round < 20; ++round) {
    EXPECT_EQ(ZDAttachIndexFile(db, index.c_str()), ZDIndexStatus::Ok);
    EXPECT_EQ(ZDBuildIndex(db), ZDIndexStatus::Ok);
    EXPECT_NE(ZDUseIndex(db, index.c_str(), &tool, nullptr), ZDIndexOrigin::None);
  }
  done = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  ZDCloseDatabase(db);
  std::string cleanup = std::string("rm -rf '") + dir + "'";
  EXPECT_EQ(system(cleanup.c_str()), 0);
}

// Answers made on some threads, held for a while and released on another,
// by threads that then end: every answer keeps its contents until it is
// released (no memory is handed out twice), and nothing is left behind (the
// sanitizer builds check for leaks and races).
TEST(ZoneDbConcurrency, AnswersReleasedOnOtherThreadsKeepTheirContentsUntilReleased) {
  char dir[] = "/tmp/zonedb_threads.XXXXXX";
  const std::string path = makeDatabaseFile(dir);
  ASSERT_FALSE(path.empty());
  ZDDatabase* db = ZDOpenDatabase(path.c_str());
  ASSERT_NE(db, nullptr);
  const std::vector<std::pair<float, float>> points = {{5, -10}, {5, 10},  {15, 0},
                                                       {-20, 0}, {50, 50}, {15, -3}};
  std::vector<Answer> expected;
  for (const auto& [lat, lon] : points) expected.push_back(lookUp(db, lat, lon));

  struct Held {
    ZDResult* results;
    float safezone;
    size_t point;
  };
  std::mutex mutex;
  std::deque<Held> handedOver;
  std::atomic<int> mismatches{0}, producing{0};
  constexpr int kProducers = 4, kLookups = 3000, kKept = 3;
  std::vector<std::thread> producers;
  producing = kProducers;
  for (int t = 0; t < kProducers; ++t) {
    producers.emplace_back([&, t] {
      std::deque<Held> mine;  // a few answers alive at once on this thread
      for (int i = 0; i < kLookups; ++i) {
        const size_t k = static_cast<size_t>(i * 7 + t) % points.size();
        Held h{nullptr, -1, k};
        h.results = ZDLookup(db, points[k].first, points[k].second, &h.safezone);
        if (h.results == nullptr) {
          mismatches++;
          continue;
        }
        mine.push_back(h);
        if (mine.size() > kKept) {
          const Held old = mine.front();
          mine.pop_front();
          if (!(describe(old.results, old.safezone) == expected[old.point])) mismatches++;
          if (i % 2 == 0) {
            ZDFreeResults(old.results);  // released here
          } else {
            std::lock_guard<std::mutex> lock(mutex);
            handedOver.push_back(old);  // released by the other thread
          }
        }
      }
      for (const Held& h : mine) ZDFreeResults(h.results);
      producing--;
    });
  }
  std::thread releaser([&] {
    for (;;) {
      Held h{};
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (handedOver.empty()) {
          if (producing.load() == 0) return;
        } else {
          h = handedOver.front();
          handedOver.pop_front();
        }
      }
      if (h.results == nullptr) {
        std::this_thread::yield();
        continue;
      }
      if (!(describe(h.results, h.safezone) == expected[h.point])) mismatches++;
      ZDFreeResults(h.results);
    }
  });
  for (std::thread& t : producers) t.join();
  releaser.join();
  EXPECT_EQ(mismatches.load(), 0);
  ZDCloseDatabase(db);
  std::string cleanup = std::string("rm -rf '") + dir + "'";
  EXPECT_EQ(system(cleanup.c_str()), 0);
}

// Stars of 320 vertices (outlines with chain records) side by side.
std::string makeStarsFile(char* dir) {
  zdtool::DatabaseHeader header;
  header.fieldNames = {"tzid"};
  zdtool::DatabaseWriter writer(header);
  std::string error;
  const double scale = (1 << 20) / 180.0;
  for (int s = 0; s < 6; ++s) {
    zdtool::UnitRing star;
    for (int i = 0; i < 320; ++i) {
      const double t = -2 * M_PI * i / 320, r = i % 2 == 0 ? 2.0 : 1.2;
      star.push_back({static_cast<int32_t>(std::lround((r * std::sin(t)) * 2 * scale)),
                      static_cast<int32_t>(std::lround((5.0 * s + r * std::cos(t)) * scale))});
    }
    if (!writer.AddPolygon({"Test/Star" + std::to_string(s)}, {star}, &error)) return "";
  }
  std::vector<uint8_t> bytes;
  if (!writer.Build(&bytes, &error) || mkdtemp(dir) == nullptr) return "";
  const std::string path = std::string(dir) + "/db.bin";
  writeBytes(path, bytes);
  return path;
}

Answer scanAnswer(const ZDDatabase* db, float lat, float lon) {
  float safezone = -1;
  ZDResult* results = ZDLookupByScan(db, lat, lon, &safezone);
  Answer a = describe(results, safezone);
  ZDFreeResults(results);
  return a;
}

// An index file has its chain records checked on each polygon's first use,
// by whichever threads come first; records that are not their polygon's
// are found out however the threads meet them, and a check of every claim
// of the index the process holds, made while other handles look up through
// it, changes none of their answers. Every answer is the plain scan's.
TEST(ZoneDbConcurrency, ChainRecordsCheckedOnFirstUseByManyThreadsChangeNoAnswer) {
  char dir[] = "/tmp/zonedb_threads.XXXXXX";
  const std::string path = makeStarsFile(dir);
  ASSERT_FALSE(path.empty());
  ZDDatabase* plain = ZDOpenDatabaseUnindexed(path.c_str());
  ASSERT_NE(plain, nullptr);
  uint8_t* made = nullptr;
  size_t size = 0;
  ASSERT_EQ(ZDMakeIndexBytes(plain, &made, &size), ZDIndexStatus::Ok);
  const std::vector<uint8_t> good(made, made + size);
  free(made);
  // Every chain record's box shrunk to its base: lookups that step over a
  // chain by its box go wrong unless the records are found out.
  std::vector<uint8_t> forged = good;
  zd::IndexFileHeader h;
  memcpy(&h, forged.data(), sizeof(h));
  ASSERT_GT(h.chainCount, 0u);
  auto* chains = reinterpret_cast<zd::Chain*>(forged.data() + h.sections[zd::kChains].offset);
  for (uint32_t j = 0; j < h.chainCount; ++j) {
    chains[j].south = chains[j].west = chains[j].north = chains[j].east = 0;
  }
  const uint32_t crc = ZDCrc32c(0, forged.data(), forged.size() - zd::kCrcSize);
  memcpy(forged.data() + forged.size() - zd::kCrcSize, &crc, zd::kCrcSize);

  std::vector<std::pair<float, float>> points;
  for (float lat = -4.5f; lat <= 4.5f; lat += 0.35f) {
    for (float lon = -2.5f; lon <= 27.5f; lon += 0.35f) points.emplace_back(lat, lon);
  }
  std::vector<Answer> expected;
  for (const auto& [lat, lon] : points) expected.push_back(scanAnswer(plain, lat, lon));

  ZDIndexPolicy trusted{false, false, 0};
  ZDIndexPolicy claims = trusted;
  claims.checkClaims = true;
  const std::string index = std::string(dir) + "/db.idx";
  const std::vector<const std::vector<uint8_t>*> files = {&good, &forged};
  for (const std::vector<uint8_t>* bytes : files) {
    SCOPED_TRACE(bytes == &good ? "the file as written" : "chain records not their polygons'");
    writeBytes(index, *bytes);
    // The records as they stand change answers, taken on trust.
    ZDDatabase* believing = ZDOpenDatabaseUnindexed(path.c_str());
    ASSERT_NE(believing, nullptr);
    ASSERT_EQ(ZDAttachIndexFileUnchecked(believing, index.c_str()), ZDIndexStatus::Ok);
    int believed = 0;
    for (size_t k = 0; k < points.size(); ++k) {
      believed += !(lookUp(believing, points[k].first, points[k].second) == expected[k]);
    }
    EXPECT_EQ(believed > 0, bytes == &forged);
    ZDCloseDatabase(believing);
    // Handles that share the index the process holds, mapped for its owner,
    // and one that checks every claim of it meanwhile.
    ZDDatabase* trusting = ZDOpenDatabaseUnindexed(path.c_str());
    ASSERT_NE(trusting, nullptr);
    ASSERT_EQ(ZDMapIndexFile(trusting, index.c_str(), &trusted), ZDIndexStatus::Ok);
    ZDDatabase* proving = ZDOpenDatabaseUnindexed(path.c_str());
    ASSERT_NE(proving, nullptr);
    std::atomic<int> mismatches{0}, started{0};
    std::atomic<bool> checked{false};
    constexpr int kThreads = 6;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        started++;
        while (!checked.load()) {
          const size_t k = static_cast<size_t>(t) * 7 % points.size();
          if (!(lookUp(trusting, points[k].first, points[k].second) == expected[k])) mismatches++;
        }
        for (int round = 0; round < 3; ++round) {
          for (size_t i = 0; i < points.size(); ++i) {
            const size_t k = (i + static_cast<size_t>(t) * 101) % points.size();
            if (!(lookUp(proving, points[k].first, points[k].second) == expected[k])) mismatches++;
            if (!(lookUp(trusting, points[k].first, points[k].second) == expected[k])) mismatches++;
          }
        }
      });
    }
    while (started.load() < kThreads) std::this_thread::yield();
    EXPECT_EQ(ZDMapIndexFile(proving, index.c_str(), &claims), ZDIndexStatus::Ok);
    EXPECT_EQ(ZDGetIndexOrigin(proving), ZDIndexOrigin::File);
    checked = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    ZDCloseDatabase(proving);
    ZDCloseDatabase(trusting);
  }
  ZDCloseDatabase(plain);
  std::string cleanup = std::string("rm -rf '") + dir + "'";
  EXPECT_EQ(system(cleanup.c_str()), 0);
}

// The checks of an index file's rows made on their first use, by many
// threads that meet the same rows at the same time on fresh handles: each
// row checked by whichever threads come first, a row that lies refused
// however they meet it, and every answer the plain scan's, from the first
// lookup on. Under the thread sanitizer this is the test of the checks'
// sharing.
TEST(ZoneDbConcurrency, RowsCheckedOnFirstUseByManyThreadsAtOnceChangeNoAnswer) {
  char dir[] = "/tmp/zonedb_threads.XXXXXX";
  const std::string path = makeStarsFile(dir);
  ASSERT_FALSE(path.empty());
  ZDDatabase* plain = ZDOpenDatabaseUnindexed(path.c_str());
  ASSERT_NE(plain, nullptr);
  uint8_t* made = nullptr;
  size_t size = 0;
  ASSERT_EQ(ZDMakeIndexBytes(plain, &made, &size), ZDIndexStatus::Ok);
  const std::vector<uint8_t> good(made, made + size);
  free(made);
  // Every first block's first reference dropped: each row with a block lies
  // about the cells it lists.
  std::vector<uint8_t> forged = good;
  zd::IndexFileHeader h;
  memcpy(&h, forged.data(), sizeof(h));
  ASSERT_GT(h.occupiedCells, 0u);
  auto* blocks =
      reinterpret_cast<zd::ZDRefBlock*>(forged.data() + h.sections[zd::kFirstBlocks].offset);
  for (uint32_t b = 0; b < h.occupiedCells; ++b) {
    blocks[b].minLat[0] = blocks[b].minLon[0] = zd::kRelativeMax;
    blocks[b].maxLat[0] = blocks[b].maxLon[0] = zd::kRelativeMin;
  }
  const uint32_t crc = ZDCrc32c(0, forged.data(), forged.size() - zd::kCrcSize);
  memcpy(forged.data() + forged.size() - zd::kCrcSize, &crc, zd::kCrcSize);

  std::vector<std::pair<float, float>> points;
  for (float lat = -4.5f; lat <= 4.5f; lat += 0.3f) {
    for (float lon = -2.5f; lon <= 27.5f; lon += 0.3f) points.emplace_back(lat, lon);
  }
  std::vector<Answer> expected;
  for (const auto& [lat, lon] : points) expected.push_back(scanAnswer(plain, lat, lon));

  const std::vector<const std::vector<uint8_t>*> files = {&good, &forged};
  for (const std::vector<uint8_t>* bytes : files) {
    SCOPED_TRACE(bytes == &good ? "the file as written" : "every row's cells lying");
    for (int round = 0; round < 4; ++round) {
      // A file of its own each round: one found out is not mapped again.
      const std::string index = std::string(dir) + "/db" + std::to_string(round) + ".idx";
      writeBytes(index, *bytes);
      ZDDatabase* db = ZDOpenDatabaseUnindexed(path.c_str());
      ASSERT_NE(db, nullptr);
      ASSERT_EQ(ZDAttachIndexFile(db, index.c_str()), ZDIndexStatus::Ok);
      ASSERT_EQ(ZDIndexRowsChecked(db), 0u);
      constexpr int kThreads = 8;
      std::atomic<int> mismatches{0}, ready{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          ready++;
          while (ready.load() < kThreads) std::this_thread::yield();
          // Half the threads walk the points in the same order, so that they
          // meet each row together; the others from points of their own.
          const size_t start = t % 2 == 0 ? 0 : static_cast<size_t>(t) * 53;
          for (size_t i = 0; i < points.size(); ++i) {
            const size_t k = (start + i) % points.size();
            if (!(lookUp(db, points[k].first, points[k].second) == expected[k])) mismatches++;
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
      EXPECT_EQ(mismatches.load(), 0);
      EXPECT_GT(ZDIndexRowsChecked(db), 1u);
      if (bytes == &good) {
        EXPECT_EQ(ZDIndexRowsRefused(db), 0u);
      } else {
        EXPECT_GT(ZDIndexRowsRefused(db), 0u);
      }
      ZDCloseDatabase(db);
    }
  }
  ZDCloseDatabase(plain);
  std::string cleanup = std::string("rm -rf '") + dir + "'";
  EXPECT_EQ(system(cleanup.c_str()), 0);
}

}  // namespace
