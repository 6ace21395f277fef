// Lookups on many threads through one time-zone manager while one of them
// runs the retry that puts the installed database in service in place of the
// backup: every lookup answers from the backup or from the installed
// database, each thread sees the backup first and the installed database
// from some point on, and the backup, which lookups were reading while it was
// replaced, stays readable. The manager is used directly, without the VM, so
// this also runs under the thread sanitizer.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../faults/io_faults.h"
#include "platform/host/host_control.h"
#include "timezone/TimeZoneDB.h"
#include "tz_fixtures.h"

using namespace zelk::test;
namespace host = zelk::host;

namespace {

constexpr int64_t kStart = 1000000;
constexpr int kThreads = 8;

std::string ask(android::TimeZoneDB& manager) {
  char answer[100] = {};
  manager.locationToTimeZone(45, 5, answer, sizeof(answer));
  return answer;
}

TEST(TimeZoneManagerRetryThreads,
     LookupsOnManyThreadsWhileARetryPutsTheInstalledDatabaseInService) {
  DeviceRoot device;
  // Large enough that the retry's digest check takes a while, lookups on the
  // other threads going on meanwhile.
  writeBytes(device.installed(),
             paddedZoneDatabase({{"Europe/Paris", 40, 0, 50, 10}}, size_t{16} << 20));
  writeBytes(device.backup(), zoneDatabase({{"Backup/Zone", 40, 0, 50, 10}}));
  host::setElapsedRealtime(kStart);
  // The installed file cannot be read at construction: the backup answers.
  iofaults::failReads(device.installed(), EIO);
  android::TimeZoneDB manager;
  iofaults::disarm();
  ASSERT_EQ(ask(manager), "Backup/Zone");
  host::clearLog();

  std::atomic<bool> retryDue{false}, stop{false};
  // Each thread's lookups before the retry was due: the retry waits until
  // every thread has made some (a slow start, under an emulator, would
  // otherwise meet the installed database first).
  std::vector<std::atomic<int>> lookupsBefore(kThreads);
  std::atomic<int> threadsOnInstalled{0};
  std::vector<std::vector<std::string>> seen(kThreads);  // each thread's answers, as they changed
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      bool onInstalled = false;
      int after = 0;
      while (!stop.load() && after < 200) {
        const bool due = retryDue.load();
        const std::string answer = ask(manager);
        if (seen[t].empty() || seen[t].back() != answer) seen[t].push_back(answer);
        if (!due) ++lookupsBefore[t];
        if (answer == "Europe/Paris" && !onInstalled) {
          onInstalled = true;
          ++threadsOnInstalled;
        }
        if (onInstalled) ++after;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto everyThreadLookedUp = [&] {
    return std::all_of(lookupsBefore.begin(), lookupsBefore.end(),
                       [](const std::atomic<int>& n) { return n.load() >= 20; });
  };
  while (!everyThreadLookedUp() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  host::setElapsedRealtime(kStart + 1000);
  retryDue = true;
  while (threadsOnInstalled.load() < kThreads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  host::setElapsedRealtime(std::nullopt);

  EXPECT_EQ(threadsOnInstalled.load(), kThreads);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], (std::vector<std::string>{"Backup/Zone", "Europe/Paris"})) << "thread " << t;
  }
  const auto lines = host::logMessages("_Z_TimeZoneDB");
  EXPECT_EQ(std::count(
                lines.begin(), lines.end(),
                "timezone db file " + device.installed() + " can be used again, answering from it"),
            1);
  // Managers live for the process; this one goes, with every database it kept.
  manager.closeDB();
}

}  // namespace
