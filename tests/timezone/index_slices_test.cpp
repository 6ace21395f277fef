// The manager's lookups build a missing index a slice each: no lookup does
// more than one slice (counted in the zone module's work units, not timed),
// every answer meanwhile is the plain scan's, the file is written once and
// then used; the lock file is held from the first slice to the rename, a
// build whose process dies leaves a temporary that the next one removes,
// another process's hold of the lock makes the lookups scan without waiting,
// an update gives up the build under way, and two handles of one file share
// one build. Also the builder on its own: a build in slices of any size
// makes the bytes of one made in one go. No VM: the manager is used directly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../common/child_bound.h"
#include "platform/host/host_control.h"
#include "timezone/TimeZoneDB.h"
#include "timezone/etc_area.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"
#include "timezone/zonedb_index_build.h"
#include "timezone/zonedb_index_memory.h"
#include "timezone/zonedb_internal.h"
#include "tz_fixtures.h"
#include "tz_index_build.h"

using namespace zelk::test;
namespace host = zelk::host;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTag = "_Z_TimeZoneDB";
// A slice small enough that the build of the fixture takes dozens of them.
constexpr uint64_t kSmallSlice = 50000;
// Slices may end early, before a system call that does not fit what is left
// of theirs (the creation of the temporary, each stretch of the writeback
// waited for, the flush, the rename): at most this many more than the
// units call for, on the databases here.
constexpr uint64_t kMostShortSlices = 48;

struct Point {
  float lat, lon;
};

// A grid of 48 zones of two degrees a side over western Europe: an index
// build of several passes with something in each.
std::vector<ZoneBox> gridZones(const std::string& prefix) {
  std::vector<ZoneBox> zones;
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 8; ++c) {
      zones.push_back({prefix + "/" + std::to_string(r) + "-" + std::to_string(c), 40.0 + 2 * r,
                       2.0 * c, 42.0 + 2 * r, 2.0 + 2 * c});
    }
  }
  return zones;
}

const std::vector<uint8_t>& gridDb() {
  static const auto db = zoneDatabase(gridZones("Grid"));
  return db;
}

std::vector<Point> gridPoints() {
  std::vector<Point> points;
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 8; ++c) points.push_back({41.0f + 2 * r, 1.0f + 2 * c});
  }
  return points;
}

// Cities on every continent, for the world database.
std::vector<Point> cityPoints() {
  return {{48.85f, 2.35f},  {40.71f, -74.0f},   {35.68f, 139.7f},  {-33.87f, 151.2f},
          {51.5f, -0.12f},  {-23.55f, -46.63f}, {55.75f, 37.62f},  {28.61f, 77.21f},
          {-1.29f, 36.82f}, {30.04f, 31.24f},   {64.15f, -21.94f}, {19.43f, -99.13f}};
}

// What the manager answers at the point by the plain scan: the first values
// of the zones found, or the band's text where none holds it.
std::string scanAnswer(const ZDDatabase* db, Point p) {
  float safezone = 0;
  ZDResult* results = ZDLookupByScan(db, p.lat, p.lon, &safezone);
  std::string text;
  for (const ZDResult* r = results; r != nullptr && r->code != ZDLookupResult::End; ++r) {
    if (r->values != nullptr && r->values[0] != nullptr) text += r->values[0];
  }
  ZDFreeResults(results);
  return text.empty() ? GetEtcAreaTimezone(db, p.lon, p.lat) : text;
}

std::vector<std::string> scanAnswers(const std::string& path, const std::vector<Point>& points) {
  ZDDatabase* db = ZDOpenDatabaseUnindexed(path.c_str());
  EXPECT_NE(db, nullptr) << path;
  std::vector<std::string> answers;
  for (const Point& p : points) answers.push_back(db != nullptr ? scanAnswer(db, p) : "");
  ZDCloseDatabase(db);
  return answers;
}

std::vector<uint8_t> indexBytesOf(const std::string& path) {
  ZDDatabase* db = ZDOpenDatabaseUnindexed(path.c_str());
  std::vector<uint8_t> bytes;
  uint8_t* made = nullptr;
  size_t size = 0;
  if (db != nullptr && ZDMakeIndexBytes(db, &made, &size) == ZDIndexStatus::Ok) {
    bytes.assign(made, made + size);
  }
  free(made);
  ZDCloseDatabase(db);
  return bytes;
}

// A new manager, kept for the process's life as the service keeps each one.
android::TimeZoneDB* newManager() {
  static auto* kept = new std::vector<android::TimeZoneDB*>();
  kept->push_back(android::TimeZoneDB::createTimeZoneDB());
  return kept->back();
}

// One lookup, and the build work it did.
struct Lookup {
  std::string answer;
  uint64_t slices;
  uint64_t units;
};

Lookup lookUp(android::TimeZoneDB* manager, Point p) {
  const ZDSliceWork before = ZDGetSliceWork();
  char answer[100] = {};
  manager->locationToTimeZone(p.lat, p.lon, answer, sizeof(answer));
  const ZDSliceWork after = ZDGetSliceWork();
  return {answer, after.slices - before.slices, after.units - before.units};
}

// Looks up until the lookups do no more build work (the build's memory goes
// back in the slices after the index is in use, and its end is logged):
// the lookups that still did some.
int finishBuild(android::TimeZoneDB* manager, Point p) {
  int slices = 0;
  while (slices < 10 && lookUp(manager, p).slices != 0) ++slices;
  return slices;
}

// The most units one lookup's slice may do with `budget`: its budget and one
// item more, or one system call alone.
uint64_t mostUnits(uint64_t budget) {
  return std::max(budget + kZDMostItemUnits, kZDMostCallUnits);
}

std::vector<std::string> temporariesIn(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& name : namesIn(dir)) {
    if (name.find(".idx.tmp-") != std::string::npos) found.push_back(name);
  }
  return found;
}

// Whether another process may take the lock file at `path` now.
bool lockFreeForAnotherProcess(const std::string& path) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  return childbound::Wait(pid, &status, "a process trying the lock") && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

class IndexSlices : public ::testing::Test {
 protected:
  void SetUp() override { host::clearLog(); }
  void TearDown() override { android::TimeZoneDB::setIndexSliceUnits(0); }
  bool loggedLine(const std::string& line) {
    const auto lines = host::logMessages(kTag);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// ---------------------------------------------------------------------------
// The build, lookup by lookup.

// On the fixture with small slices, and on the world database with the
// manager's own: until the index is in use every lookup does one slice at
// most, of its budget and one item more at most (or one system call alone),
// and answers as the plain scan; the index path holds nothing until the
// file is whole; the file is then the index's bytes, built once, mapped and
// used, and the lookups after it do no build work. The build takes more than
// one lookup, and no more than its units call for, give or take the slices
// that end before a system call.
TEST_F(IndexSlices, EachLookupDoesOneSliceAtMostAndTheFileIsWrittenOnceThenUsed) {
  const char* world = getenv("ZELK_WORLD_DB");
  const struct {
    const char* name;
    std::string database;  // a file to copy, or empty: the fixture
    std::vector<Point> points;
    uint64_t budget;  // 0: the manager's own
  } cases[] = {
      {"fixture, small slices", "", gridPoints(), kSmallSlice},
      {"world database, the manager's slices", world != nullptr ? world : "", cityPoints(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.budget == 0 && world == nullptr) {
      std::cerr << "skipped \"" << c.name << "\": set ZELK_WORLD_DB to the world database\n";
      continue;
    }
    DeviceRoot device;
    if (c.database.empty()) {
      writeBytes(device.installed(), gridDb());
    } else {
      fs::copy_file(c.database, device.installed());
    }
    const std::string index = device.installed() + ".idx";
    const std::vector<std::string> expected = scanAnswers(device.installed(), c.points);
    const std::vector<uint8_t> bytes = indexBytesOf(device.installed());
    ASSERT_FALSE(bytes.empty());
    android::TimeZoneDB::setIndexSliceUnits(c.budget);
    const uint64_t budget = c.budget != 0 ? c.budget : 1200000;
    const uint64_t buildsBefore = ZDIndexBuildCount();
    android::TimeZoneDB* manager = newManager();

    uint64_t lookups = 0, units = 0;
    while (manager->indexOrigin() == ZDIndexOrigin::None && lookups < kMostBuildLookups) {
      ASSERT_FALSE(fs::exists(index)) << "lookup " << lookups << ": a file before it is whole";
      const size_t i = lookups % c.points.size();
      const Lookup l = lookUp(manager, c.points[i]);
      ASSERT_EQ(l.answer, expected[i]) << "lookup " << lookups;
      ASSERT_LE(l.slices, 1u) << "lookup " << lookups;
      ASSERT_LE(l.units, mostUnits(budget)) << "lookup " << lookups;
      units += l.units;
      ++lookups;
    }
    EXPECT_EQ(manager->indexOrigin(), ZDIndexOrigin::File);
    EXPECT_GT(lookups, 1u);
    EXPECT_LE(lookups, units / budget + kMostShortSlices) << units << " units";
    EXPECT_EQ(ZDIndexBuildCount() - buildsBefore, 1u);
    EXPECT_EQ(readBytes(index), bytes);
    EXPECT_TRUE(isMapped(index));
    EXPECT_LT(finishBuild(manager, c.points[0]), 10) << "slices after the index was in use";
    EXPECT_TRUE(loggedLine("timezone index " + index + " missing, writing it"));
    for (size_t i = 0; i < c.points.size(); ++i) {
      const Lookup l = lookUp(manager, c.points[i]);
      EXPECT_EQ(l.answer, expected[i]);
      EXPECT_EQ(l.slices, 0u);
    }
    EXPECT_EQ(ZDIndexBuildCount() - buildsBefore, 1u);
    EXPECT_EQ(temporariesIn(device.installedDir()), std::vector<std::string>{});
    manager->closeDB();
  }
}

// ---------------------------------------------------------------------------
// The lock and the temporary across slices.

// From the build's first slice to its rename another process finds the
// index's lock file held, and the temporary is there once the write has
// begun; after the rename the lock is free and no temporary is left.
TEST_F(IndexSlices, TheLockIsHeldFromTheFirstSliceToTheRename) {
  DeviceRoot device;
  writeBytes(device.installed(), gridDb());
  const std::string index = device.installed() + ".idx";
  android::TimeZoneDB::setIndexSliceUnits(kSmallSlice);
  android::TimeZoneDB* manager = newManager();
  bool sawTemporary = false;
  int lookups = 0;
  for (; manager->indexOrigin() == ZDIndexOrigin::None && lookups < kMostBuildLookups; ++lookups) {
    EXPECT_EQ(lookUp(manager, {45, 5}).answer, "Grid/2-2");
    if (manager->indexOrigin() == ZDIndexOrigin::None) {
      ASSERT_FALSE(lockFreeForAnotherProcess(index + ".lock")) << "after lookup " << lookups + 1;
    }
    sawTemporary = sawTemporary || !temporariesIn(device.installedDir()).empty();
  }
  EXPECT_GT(lookups, 1);
  EXPECT_TRUE(sawTemporary);
  EXPECT_EQ(manager->indexOrigin(), ZDIndexOrigin::File);
  EXPECT_TRUE(lockFreeForAnotherProcess(index + ".lock"));
  EXPECT_EQ(temporariesIn(device.installedDir()), std::vector<std::string>{});
  manager->closeDB();
}

// A process that dies in the middle of its build leaves its temporary
// behind; the lock goes with the process, and the next manager's build
// removes the temporary and writes the index.
TEST_F(IndexSlices, ATemporaryLeftByAProcessThatDiedMidBuildIsRemovedByTheNextBuild) {
  DeviceRoot device;
  writeBytes(device.installed(), gridDb());
  const std::string index = device.installed() + ".idx";
  android::TimeZoneDB::setIndexSliceUnits(kSmallSlice);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    childbound::DieWithParent();
    android::TimeZoneDB* manager = android::TimeZoneDB::createTimeZoneDB();
    for (int i = 0; i < kMostBuildLookups; ++i) {
      char answer[100] = {};
      manager->locationToTimeZone(45, 5, answer, sizeof(answer));
      if (!temporariesIn(device.installedDir()).empty()) raise(SIGKILL);
    }
    _exit(1);
  }
  int status = 0;
  ASSERT_TRUE(childbound::Wait(child, &status, "a manager that dies mid-build"));
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "no temporary was made";
  const std::vector<std::string> left = temporariesIn(device.installedDir());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(fs::exists(index));
  EXPECT_TRUE(lockFreeForAnotherProcess(index + ".lock"));

  host::clearLog();
  android::TimeZoneDB* manager = newManager();
  EXPECT_EQ(lookUpUntilIndexed(
                [&] {
                  return lookUp(manager, {45, 5}).answer;
                },
                device.installedDir()),
            "Grid/2-2");
  EXPECT_TRUE(loggedLine("removed " + device.installedDir() + "/" + left[0] +
                         ", left by an index write that did not finish"));
  EXPECT_EQ(temporariesIn(device.installedDir()), std::vector<std::string>{});
  EXPECT_EQ(readBytes(index), indexOf(gridDb()));
  manager->closeDB();
}

// While another process holds the lock the lookups scan: each tries the
// lock (one system call's units at most), none waits, nothing is written;
// once it is released the build goes on to the file. Held past the
// manager's wait (2 s), the index is built to be kept in memory.
TEST_F(IndexSlices, AnotherProcessHoldingTheLockMakesTheLookupsScanAndWaitForNothing) {
  for (const bool pastTheWait : {false, true}) {
    SCOPED_TRACE(pastTheWait ? "held past the wait" : "released");
    DeviceRoot device;
    writeBytes(device.installed(), gridDb());
    const std::string index = device.installed() + ".idx";
    android::TimeZoneDB::setIndexSliceUnits(kSmallSlice);
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      childbound::DieWithParent();
      const int fd = open((index + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      const char ok = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    close(ready[0]);
    close(ready[1]);
    host::clearLog();
    android::TimeZoneDB* manager = newManager();
    const auto start = std::chrono::steady_clock::now();
    const auto wait = std::chrono::milliseconds(pastTheWait ? 2200 : 200);
    int lookups = 0;
    while (std::chrono::steady_clock::now() - start < wait) {
      const Lookup l = lookUp(manager, {45, 5});
      EXPECT_EQ(l.answer, "Grid/2-2");
      EXPECT_LE(l.units, kZDMostCallUnits);
      ++lookups;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(lookups, 5);
    if (!pastTheWait) {
      EXPECT_EQ(manager->indexOrigin(), ZDIndexOrigin::None);
      EXPECT_EQ(temporariesIn(device.installedDir()), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(index));
    }
    kill(holder, SIGKILL);
    EXPECT_TRUE(childbound::Wait(holder, nullptr, "the lock's holder"));
    EXPECT_EQ(lookUpUntil(
                  [&] {
                    return lookUp(manager, {45, 5}).answer;
                  },
                  [&] { return manager->indexOrigin() != ZDIndexOrigin::None; }, "index in use"),
              "Grid/2-2");
    EXPECT_LT(finishBuild(manager, {45, 5}), 10);
    if (pastTheWait) {
      EXPECT_EQ(manager->indexOrigin(), ZDIndexOrigin::Memory);
      EXPECT_TRUE(loggedLine("timezone index " + index +
                             " another process is building it, kept in memory"));
      EXPECT_FALSE(fs::exists(index));
    } else {
      EXPECT_EQ(manager->indexOrigin(), ZDIndexOrigin::File);
      EXPECT_EQ(readBytes(index), indexOf(gridDb()));
    }
    EXPECT_EQ(temporariesIn(device.installedDir()), std::vector<std::string>{});
    manager->closeDB();
  }
}

// ---------------------------------------------------------------------------
// Updates and handles.

// After an update the old index is gone and the new database's is built in
// slices by the lookups that follow, every one answering from the new
// database; an update in the middle of a build gives it up: its temporary
// goes, its lock is free, and the next database's build is the only one.
TEST_F(IndexSlices, AnUpdateGivesUpTheBuildUnderWayAndTheNewIndexIsBuiltInSlices) {
  DeviceRoot device;
  const std::vector<uint8_t> updateDb = zoneDatabase(gridZones("Update"));
  const std::vector<uint8_t> laterDb = zoneDatabase(gridZones("Later"));
  writeBytes(device.installed(), gridDb());
  const std::string index = device.installed() + ".idx";
  android::TimeZoneDB* manager = newManager();
  EXPECT_EQ(lookUpUntilIndexed(
                [&] {
                  return lookUp(manager, {45, 5}).answer;
                },
                device.installedDir()),
            "Grid/2-2");
  ASSERT_EQ(readBytes(index), indexOf(gridDb()));

  android::TimeZoneDB::setIndexSliceUnits(kSmallSlice);
  writeBytes(device.download(), updateDb);
  ASSERT_EQ(manager->updateTimeZoneDB(), 0);
  EXPECT_FALSE(fs::exists(index));
  // Into the update's build, up to its temporary.
  int lookups = 0;
  for (; temporariesIn(device.installedDir()).empty() && lookups < kMostBuildLookups; ++lookups) {
    const Lookup l = lookUp(manager, {45, 5});
    EXPECT_EQ(l.answer, "Update/2-2");
    EXPECT_LE(l.slices, 1u);
  }
  EXPECT_GT(lookups, 1);
  EXPECT_EQ(manager->indexOrigin(), ZDIndexOrigin::None);
  EXPECT_FALSE(lockFreeForAnotherProcess(index + ".lock"));

  const uint64_t buildsBefore = ZDIndexBuildCount();
  writeBytes(device.download(), laterDb);
  ASSERT_EQ(manager->updateTimeZoneDB(), 0);
  EXPECT_EQ(temporariesIn(device.installedDir()), std::vector<std::string>{});
  EXPECT_TRUE(lockFreeForAnotherProcess(index + ".lock"));
  host::clearLog();
  lookups = 0;
  for (; manager->indexOrigin() == ZDIndexOrigin::None && lookups < kMostBuildLookups; ++lookups) {
    const Lookup l = lookUp(manager, {45, 5});
    EXPECT_EQ(l.answer, "Later/2-2");
    EXPECT_LE(l.slices, 1u);
  }
  EXPECT_GT(lookups, 1);
  EXPECT_EQ(manager->indexOrigin(), ZDIndexOrigin::File);
  EXPECT_EQ(ZDIndexBuildCount() - buildsBefore, 1u);
  EXPECT_EQ(readBytes(index), indexOf(laterDb));
  EXPECT_LT(finishBuild(manager, {45, 5}), 10);
  EXPECT_TRUE(loggedLine("timezone index " + index + " missing, writing it"));
  manager->closeDB();
}

// Two handles of one file: the first lookups' build is the first handle's;
// the second handle's lookups meanwhile do none of it and scan; once the
// first has its index, the second's next lookup takes it, quietly, and the
// file was built once.
TEST_F(IndexSlices, TwoHandlesOfOneFileShareOneBuild) {
  DeviceRoot device;
  writeBytes(device.installed(), gridDb());
  const std::string index = device.installed() + ".idx";
  android::TimeZoneDB::setIndexSliceUnits(kSmallSlice);
  const uint64_t buildsBefore = ZDIndexBuildCount();
  android::TimeZoneDB* first = newManager();
  android::TimeZoneDB* second = newManager();
  EXPECT_EQ(lookUp(first, {45, 5}).answer, "Grid/2-2");
  int lookups = 0;
  for (; first->indexOrigin() == ZDIndexOrigin::None && lookups < kMostBuildLookups; ++lookups) {
    const Lookup other = lookUp(second, {43, 9});
    EXPECT_EQ(other.answer, "Grid/1-4");
    EXPECT_LT(other.units, kZDMostItemUnits) << "the second handle did build work";
    EXPECT_EQ(second->indexOrigin(), ZDIndexOrigin::None);
    EXPECT_EQ(lookUp(first, {45, 5}).answer, "Grid/2-2");
  }
  EXPECT_GT(lookups, 1);
  ASSERT_EQ(first->indexOrigin(), ZDIndexOrigin::File);
  host::clearLog();
  EXPECT_EQ(lookUp(second, {43, 9}).answer, "Grid/1-4");
  EXPECT_EQ(second->indexOrigin(), ZDIndexOrigin::File);
  EXPECT_EQ(ZDIndexBuildCount() - buildsBefore, 1u);
  for (const std::string& line : host::logMessages(kTag)) {
    EXPECT_NE(line.rfind("timezone index", 0), 0u) << line;
  }
  first->closeDB();
  second->closeDB();
}

// ---------------------------------------------------------------------------
// The builder in slices.

// However small its slices, a build makes the bytes (or the status) of the
// build in one go, and each slice does its units and one item more at most:
// the fixture, three wide boxes over each other (the finest grid too large
// for the bound, a coarser one taken), 400 nested world boxes (too large at
// every size), the world database with larger slices only.
TEST_F(IndexSlices, ABuildInSlicesOfAnySizeMakesTheBytesOfTheBuildInOneGo) {
  std::vector<ZoneBox> nested;
  for (int i = 0; i < 400; ++i) {
    const double in = 0.01 * i;
    nested.push_back({"W" + std::to_string(i), -89 + in, -179 + in, 89 - in, 179 - in});
  }
  const char* world = getenv("ZELK_WORLD_DB");
  const struct {
    const char* name;
    std::vector<uint8_t> database;  // or empty: the world database
    std::vector<uint64_t> budgets;
  } cases[] = {
      {"fixture", gridDb(), {1, 977, 65536, UINT64_MAX}},
      {"three wide boxes",
       zoneDatabase(
           {{"A", -60, -120, 60, 120}, {"B", -50, -100, 70, 140}, {"C", -70, -140, 50, 100}}),
       {1, 977, 65536, UINT64_MAX}},
      {"400 nested world boxes", zoneDatabase(nested), {977, 65536}},
      {"world database", {}, {1200000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.database.empty() && world == nullptr) {
      std::cerr << "skipped \"" << c.name << "\": set ZELK_WORLD_DB to the world database\n";
      continue;
    }
    DeviceRoot device;
    if (c.database.empty()) {
      fs::copy_file(world, device.installed());
    } else {
      writeBytes(device.installed(), c.database);
    }
    ZDDatabase* db = ZDOpenDatabaseUnindexed(device.installed().c_str());
    ASSERT_NE(db, nullptr);
    uint8_t* made = nullptr;
    size_t size = 0;
    const ZDIndexStatus whole = ZDMakeIndexBytes(db, &made, &size);
    const std::vector<uint8_t> expected =
        made != nullptr ? std::vector<uint8_t>(made, made + size) : std::vector<uint8_t>{};
    free(made);
    for (const uint64_t budget : c.budgets) {
      SCOPED_TRACE("slices of " + std::to_string(budget) + " units");
      zd::IndexBuild* build = zd::StartIndexBuild(db);
      ASSERT_NE(build, nullptr);
      ZDIndexStatus status = ZDIndexStatus::Ok;
      zd::IndexBuffer buffer{nullptr, 0};
      uint64_t steps = 0, largest = 0;
      for (;;) {
        const uint64_t before = zd::IndexBuildUnits(build);
        const zd::BuildStep step = zd::StepIndexBuild(build, budget, &status, &buffer);
        largest = std::max(largest, zd::IndexBuildUnits(build) - before);
        ++steps;
        if (step == zd::BuildStep::Done) break;
      }
      EXPECT_LE(largest, budget == UINT64_MAX ? UINT64_MAX : budget + zd::kMaxItemUnits);
      EXPECT_EQ(status, whole);
      if (budget < UINT64_MAX) {
        EXPECT_GT(steps, 1u);
      }
      if (status == ZDIndexStatus::Ok) {
        EXPECT_TRUE(buffer.size == expected.size() &&
                    memcmp(buffer.bytes, expected.data(), expected.size()) == 0);
      }
      zd::UnmapMemory(buffer.bytes, buffer.size);
      zd::EndIndexBuild(build);
    }
    ZDCloseDatabase(db);
  }
}

}  // namespace
