// What the index's build leaves in the process, on the world database
// (ZELK_WORLD_DB, which scripts/test sets): once the index is mapped from
// its file or every handle is closed, the build has given back its memory
// (the process's private dirty pages stay within 1 MiB of what they were);
// while it runs it takes the index's bytes, the entries it reads from the
// database and little more.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../common/child_bound.h"
#include "../common/emulator.h"
#include "test_support.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"
#include "timezone/zonedb_index_layout.h"
#include "timezone/zonedb_internal.h"

namespace {

using zdtest::DatabasePtr;

constexpr long kMiB = 1 << 20;

// A field of /proc/self/<file> in kB, as bytes; -1 when it is not there.
long ProcBytes(const char* file, const char* field) {
  FILE* in = fopen((std::string("/proc/self/") + file).c_str(), "r");
  if (in == nullptr) return -1;
  char line[256];
  long value = -1;
  const size_t length = strlen(field);
  while (fgets(line, sizeof(line), in) != nullptr) {
    if (strncmp(line, field, length) == 0 && line[length] == ':') {
      value = atol(line + length + 1) * 1024;
      break;
    }
  }
  fclose(in);
  return value;
}

long PrivateDirty() { return ProcBytes("smaps_rollup", "Private_Dirty"); }

const char* WorldDatabase() { return getenv("ZELK_WORLD_DB"); }

// Under the emulator of a cross build the process's private dirty pages are
// the emulator's too, and they grow as it translates code it had not run and
// sets up threads (by 1.3 MiB over a first open, 5.6 MiB over four threads'
// opens under qemu-user): what a build gives back cannot be told from them.
bool UnderEmulator() { return !emulator::Words().empty(); }
constexpr const char* kEmulatedCounts = "private dirty pages under an emulator are its own too";

// Runs `body` in a child process (a fresh heap, nothing of other tests'),
// which exits 0 when it holds; its messages go to standard error.
void InChild(const char* what, const std::function<bool()>& body) {
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    childbound::DieWithParent();
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  ASSERT_TRUE(childbound::Wait(pid, &status, what));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << what << " (see its lines above)";
}

TEST(ZoneDbIndexMemory, AFirstOpenThatWritesTheFileKeepsNothingPrivate) {
  if (UnderEmulator()) GTEST_SKIP() << kEmulatedCounts;
  const char* world = WorldDatabase();
  if (world == nullptr) GTEST_SKIP() << "ZELK_WORLD_DB is not set";
  ASSERT_GE(PrivateDirty(), 0);
  InChild("a first open", [world] {
    ZDSetDiagnosticStream(stderr);
    char dir[] = "/tmp/zonedb-memory-XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    const std::string index = std::string(dir) + "/world.idx";
    ZDDatabase* db = ZDOpenDatabaseUnindexed(world);
    if (db == nullptr) return false;
    const long before = PrivateDirty();
    const ZDIndexPolicy manager = {true, true, 10000};
    ZDIndexReport report;
    const ZDIndexOrigin origin = ZDUseIndex(db, index.c_str(), &manager, &report);
    const long after = PrivateDirty();
    ZDCloseDatabase(db);
    unlink(index.c_str());
    unlink((index + ".lock").c_str());
    rmdir(dir);
    fprintf(stderr, "private dirty: %ld kB before, %ld kB after a first open (origin %d)\n",
            before / 1024, after / 1024, static_cast<int>(origin));
    return origin == ZDIndexOrigin::File && report.build == ZDIndexStatus::Ok &&
           after <= before + kMiB;
  });
}

TEST(ZoneDbIndexMemory, FourThreadsFirstOpensKeepNothingOnceClosed) {
  if (UnderEmulator()) GTEST_SKIP() << kEmulatedCounts;
  const char* world = WorldDatabase();
  if (world == nullptr) GTEST_SKIP() << "ZELK_WORLD_DB is not set";
  InChild("four threads' first opens", [world] {
    ZDSetDiagnosticStream(stderr);
    // The threads' stacks and the allocator's arenas for them, made before.
    for (int i = 0; i < 4; ++i) std::thread([] { free(malloc(64)); }).join();
    const long before = PrivateDirty();
    constexpr int kThreads = 4;
    std::vector<ZDDatabase*> handles(kThreads, nullptr);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    const ZDIndexPolicy tool = {false, false, 0};
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        handles[i] = ZDOpenDatabaseUnindexed(world);
        if (handles[i] != nullptr) ZDUseIndex(handles[i], nullptr, &tool, nullptr);
      });
    }
    for (auto& thread : threads) thread.join();
    const long open = PrivateDirty();
    bool indexed = true;
    for (ZDDatabase* db : handles) {
      indexed = indexed && db != nullptr && ZDGetIndexOrigin(db) == ZDIndexOrigin::Memory;
      ZDCloseDatabase(db);
    }
    const long after = PrivateDirty();
    fprintf(stderr, "private dirty: %ld kB before, %ld kB open, %ld kB after closing\n",
            before / 1024, open / 1024, after / 1024);
    return indexed && after <= before + kMiB;
  });
}

// The build holds the entries it read from the database (ZDIndexEntry each)
// while it lays out the file's bytes; beyond the two it may take 2 MiB (its
// counts, bit maps and chain records). A copy of either fails.
TEST(ZoneDbIndexMemory, TheBuildTakesTheIndexAndItsEntriesAlone) {
  const char* world = WorldDatabase();
  if (world == nullptr) GTEST_SKIP() << "ZELK_WORLD_DB is not set";
  InChild("a build", [world] {
    ZDSetDiagnosticStream(stderr);
    ZDDatabase* db = ZDOpenDatabaseUnindexed(world);
    if (db == nullptr) return false;
    // The database's pages read first, so that the peak counts the build.
    const uint8_t* mapping = ZDGetMapping(db);
    uint64_t sum = 0;
    for (int64_t at = 0; at < ZDGetLength(db); at += 4096) sum += mapping[at];
    FILE* clear = fopen("/proc/self/clear_refs", "w");
    if (clear == nullptr || fputs("5", clear) < 0 || fclose(clear) != 0) return false;
    const long before = ProcBytes("status", "VmHWM");
    const ZDIndexPolicy tool = {false, false, 0};
    const ZDIndexOrigin origin = ZDUseIndex(db, nullptr, &tool, nullptr);
    const long peak = ProcBytes("status", "VmHWM");
    ZDIndexStats stats{};
    const bool indexed = ZDGetIndexStats(db, &stats);
    ZDCloseDatabase(db);
    fprintf(stderr, "peak %ld kB above %ld kB (page sum %llu) for an index of %zu kB\n",
            (peak - before) / 1024, before / 1024, static_cast<unsigned long long>(sum),
            stats.bytes / 1024);
    const size_t bound = stats.bytes + stats.entries * sizeof(zd::ZDIndexEntry) + 2 * kMiB;
    fprintf(stderr, "bound %zu kB\n", bound / 1024);
    return origin == ZDIndexOrigin::Memory && indexed && before > 0 &&
           peak - before <= static_cast<long>(bound);
  });
}

}  // namespace
