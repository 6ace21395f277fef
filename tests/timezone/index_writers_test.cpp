// The writers of one index file side by side: the manager's clean-up and
// build, the tools' and the library's writes (ZDWriteIndexFile), and what
// stands at the index's lock path; the modes of the files each writes; the
// names the manager logs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../common/child_bound.h"
#include "platform/host/host_control.h"
#include "timezone/TimeZoneDB.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"
#include "tz_fixtures.h"

using namespace zelk::test;
namespace host = zelk::host;

namespace {

constexpr const char* kTag = "_Z_TimeZoneDB";

const std::vector<uint8_t>& parisDb() {
  static const auto db = zoneDatabase({{"Europe/Paris", 40, 0, 50, 10}});
  return db;
}

[[maybe_unused]] bool loggedLine(const std::string& line) {
  for (const auto& m : host::logMessages(kTag)) {
    if (m == line) return true;
  }
  return false;
}

// The names in `directory` that begin with `prefix`.
std::vector<std::string> namesStartingWith(const std::string& directory,
                                           const std::string& prefix) {
  std::vector<std::string> names;
  for (const std::string& name : namesIn(directory)) {
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  return names;
}

// Reads what a child wrote to `fd` until it closes its end.
std::string readAll(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof(chunk))) > 0) text.append(chunk, static_cast<size_t>(got));
  return text;
}

class IndexWriters : public ::testing::Test {
 protected:
  void SetUp() override { host::clearLog(); }
  DeviceRoot device;
};

// ---------------------------------------------------------------------------
// The lock the writers share.

// Writers of the installed database's index file (ZDWriteIndexFile, as
// zdtool index and zelkzone_write_index call it) in child processes, while
// another child makes manager after manager with no database there, each of
// which removes what index writes left beside the installed database under
// the index's lock: every write ends with its file in place, in each of ten
// rounds. (A write that took no lock lost its temporary to the clean-up.)
TEST_F(IndexWriters, WritesOfTheToolsNeverLoseTheirTemporaryToTheManagersCleanUp) {
  constexpr int kRounds = 10;
  constexpr int kWriters = 4;
  constexpr int kWritesEach = 25;
  const std::string index = device.installed() + ".idx";
  const std::string source = device.installedDir() + "/../source.bin";
  writeBytes(source, parisDb());
  // The lock file an earlier build left: without one the clean-up that
  // comes with a manager's removal of the index finds nothing to lock.
  writeBytes(index + ".lock", {});
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A temporary of a write that died: the cleaner's first removal tells
    // that it runs.
    const std::string dead = index + ".tmp-dead" + std::to_string(round);
    writeBytes(dead, {1, 2, 3});
    int started[2], stop[2], cleaned[2];
    ASSERT_EQ(pipe2(started, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(cleaned, O_CLOEXEC), 0);
    const pid_t cleaner = fork();
    ASSERT_GE(cleaner, 0);
    if (cleaner == 0) {
      childbound::DieWithParent();
      close(started[0]);
      close(stop[1]);
      close(cleaned[0]);
      fcntl(stop[0], F_SETFL, O_NONBLOCK);
      long managers = 0;
      bool told = false;
      for (;;) {
        // Neither database is there: the manager removes the index files
        // of both, and what writes of them left.
        android::TimeZoneDB::createTimeZoneDB();
        host::clearLog();
        ++managers;
        if (!told && access(dead.c_str(), F_OK) != 0) {
          told = write(started[1], "s", 1) == 1;
        }
        char byte;
        if (read(stop[0], &byte, 1) == 0) break;  // the parent closed its end
      }
      const std::string count = std::to_string(managers);
      _exit(write(cleaned[1], count.data(), count.size()) == static_cast<ssize_t>(count.size())
                ? 0
                : 1);
    }
    close(started[1]);
    close(stop[0]);
    close(cleaned[1]);
    char byte = 0;
    ASSERT_EQ(read(started[0], &byte, 1), 1) << "the cleaner never removed a dead temporary";
    close(started[0]);

    int reports[2];
    ASSERT_EQ(pipe2(reports, O_CLOEXEC), 0);
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        childbound::DieWithParent();
        close(reports[0]);
        ZDDatabase* db = ZDOpenDatabaseUnindexed(source.c_str());
        std::string failures;
        for (int i = 0; i < kWritesEach && db != nullptr; ++i) {
          const ZDIndexStatus status = ZDWriteIndexFile(db, index.c_str());
          const int error = errno;
          if (status != ZDIndexStatus::Ok) {
            failures += std::string(ZDIndexStatusToString(status)) + ": " + strerror(error) + "\n";
          }
        }
        if (db == nullptr) failures = "cannot open the database\n";
        const bool sent = write(reports[1], failures.data(), failures.size()) ==
                          static_cast<ssize_t>(failures.size());
        _exit(sent ? 0 : 1);
      }
      writers.push_back(pid);
    }
    close(reports[1]);
    const std::string failures = readAll(reports[0]);
    close(reports[0]);
    for (pid_t pid : writers) {
      int status = 0;
      ASSERT_TRUE(childbound::Wait(pid, &status, "an index writer"));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    close(stop[1]);
    const std::string managers = readAll(cleaned[0]);
    close(cleaned[0]);
    int status = 0;
    ASSERT_TRUE(childbound::Wait(cleaner, &status, "the cleaner"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failures, "") << "writes that failed while managers cleaned up beside them";
    EXPECT_GT(std::stol("0" + managers), 1) << "no manager ran beside the writes";
    EXPECT_EQ(namesStartingWith(device.installedDir(), "lastcombinedTimezone.bin.idx.tmp-"),
              std::vector<std::string>{});
  }
}

}  // namespace
