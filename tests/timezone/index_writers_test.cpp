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
#include "tz_index_build.h"

using namespace zelk::test;
namespace host = zelk::host;

namespace {

constexpr const char* kTag = "_Z_TimeZoneDB";

bool loggedLine(const std::string& line) {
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

// Puts `bytes` at `path` as a new file (a new inode: the index the process
// holds for the file an earlier manager opened is not this one's).
void writeNewFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  unlink(path.c_str());
  writeBytes(path, bytes);
}

// A new manager, kept for the process's life as the service keeps every one
// it makes (none is ever destroyed).
android::TimeZoneDB* newManager() {
  static std::vector<android::TimeZoneDB*>* kept = new std::vector<android::TimeZoneDB*>();
  kept->push_back(android::TimeZoneDB::createTimeZoneDB());
  return kept->back();
}

std::string answerOf(android::TimeZoneDB* manager, float lat, float lon) {
  char answer[100] = {};
  manager->locationToTimeZone(lat, lon, answer, sizeof(answer));
  return answer;
}

// The answers of the manager's lookups until they have built the index of
// the database in `directory` (a slice each).
std::string answerUntilIndexed(android::TimeZoneDB* manager, float lat, float lon,
                               const std::string& directory) {
  return lookUpUntilIndexed([&] { return answerOf(manager, lat, lon); }, directory);
}

// Whether this process maps the file at `path`.
bool mapped(const std::string& name) {
  const std::string path = std::filesystem::path(name).lexically_normal().string();
  FILE* maps = fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  char line[4096];
  bool found = false;
  while (!found && fgets(line, sizeof(line), maps) != nullptr) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    found = text.size() >= path.size() &&
            text.compare(text.size() - path.size(), path.size(), path) == 0;
  }
  fclose(maps);
  return found;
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
        android::TimeZoneDB::createTimeZoneDB();  // the child ends with _exit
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

// ---------------------------------------------------------------------------
// What stands at the lock path.

// A FIFO, an empty directory or a link at the index's lock path: the
// lookups' build removes it (never what a link leads to), makes its lock file there,
// writes the index and maps it; the next manager maps the file and builds
// nothing. (Left in place, each kept the index from ever being written: a
// build in memory at every start.)
TEST_F(IndexWriters, WhatIsNoRegularFileAtTheLockPathIsReplacedByTheLockFile) {
  const std::string index = device.installed() + ".idx";
  const std::string lock = index + ".lock";
  const std::string victim = device.installedDir() + "/../victim";
  const std::vector<uint8_t> victimBytes = {'v', 'i', 'c', 't', 'i', 'm'};
  const struct {
    const char* name;
    std::function<int()> arrange;
  } cases[] = {
      {"FIFO", [&] { return mkfifo(lock.c_str(), 0600); }},
      {"empty directory", [&] { return mkdir(lock.c_str(), 0700); }},
      {"link to another file", [&] { return symlink(victim.c_str(), lock.c_str()); }},
      {"link that leads nowhere",
       [&] { return symlink((victim + "-dir/made.lock").c_str(), lock.c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeNewFile(device.installed(), parisDb());
    writeBytes(victim, victimBytes);
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    ASSERT_EQ(c.arrange(), 0);
    host::clearLog();
    EXPECT_EQ(answerUntilIndexed(newManager(), 45, 5, device.installedDir()), "Europe/Paris");
    struct stat st;
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(lstat(index.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(mapped(index));
    EXPECT_TRUE(loggedLine("timezone index " + index + " missing, writing it"));
    EXPECT_FALSE(loggedLine("timezone index " + index + " write failed, kept in memory"));
    EXPECT_EQ(readBytes(victim), victimBytes);
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(victim + "-dir"));

    // The next start (a database file of its own: not the index this
    // process holds) maps what the first wrote, and builds nothing.
    writeNewFile(device.installed(), parisDb());
    host::clearLog();
    EXPECT_EQ(answerOf(newManager(), 45, 5), "Europe/Paris");
    EXPECT_FALSE(loggedLine("timezone index " + index + " missing, writing it"));
    ASSERT_EQ(unlink(lock.c_str()), 0);
    ASSERT_EQ(unlink(index.c_str()), 0);
  }
}

// The manager's index file and lock file are 0600 whatever the umask.
TEST_F(IndexWriters, TheManagersIndexFilesArePrivateWhateverTheUmask) {
  const std::string index = device.installed() + ".idx";
  for (const mode_t mask : {000, 022, 077}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    writeNewFile(device.installed(), parisDb());
    unlink(index.c_str());
    unlink((index + ".lock").c_str());
    const mode_t saved = umask(mask);
    const std::string answer = answerUntilIndexed(newManager(), 45, 5, device.installedDir());
    umask(saved);
    EXPECT_EQ(answer, "Europe/Paris");
    for (const std::string& path : {index, index + ".lock"}) {
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
  }
}

// ---------------------------------------------------------------------------
// Names in the log.

// The names of what the manager removes come from whoever wrote the
// directory: each is logged on one line with its control bytes, its
// backslashes and its bytes past ASCII escaped, so that no name can add a
// line of its own to the log.
TEST_F(IndexWriters, NamesOfRemovedTemporariesAreLoggedEscaped) {
  const std::string dir = device.installedDir();
  const std::string index = "lastcombinedTimezone.bin.idx.tmp-";
  // A process that has died: its pid names the install's temporaries.
  const pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  ASSERT_TRUE(childbound::Wait(dead, nullptr, "a child that ends at once"));
  const std::string install = "lastcombinedTimezone.bin.tmp-" + std::to_string(dead) + "-";
  const struct {
    std::string name;
    std::string logged;  // the name as the log line shows it
  } cases[] = {
      {index + "a\n_Z_TimeZoneDB I forged line", index + "a\\n_Z_TimeZoneDB I forged line"},
      {index + "b\r\t\x1b[2K", index + "b\\r\\t\\x1b[2K"},
      {index + "c\\n", index + "c\\\\n"},
      {index + "d\xc3\xa9\x7f", index + "d\\xc3\\xa9\\x7f"},
      {install + "e\nforged", install + "e\\nforged"},
  };
  for (const auto& c : cases) writeBytes(dir + "/" + c.name, {1, 2});
  writeNewFile(device.installed(), parisDb());
  writeBytes(device.download(), parisDb());
  host::clearLog();
  // The first lookup's build removes the index's dead temporaries, the
  // update's install those of the install.
  android::TimeZoneDB* manager = newManager();
  EXPECT_EQ(answerOf(manager, 45, 5), "Europe/Paris");
  EXPECT_EQ(manager->updateTimeZoneDB(), 0);
  const std::vector<std::string> lines = host::logMessages(kTag);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + c.name));
    const std::string why = c.name.rfind(install, 0) == 0 ? "an install" : "an index write";
    EXPECT_TRUE(loggedLine("removed " + dir + "/" + c.logged + ", left by " + why +
                           " that did not finish"));
  }
  for (const std::string& line : lines) {
    if (line.rfind("removed ", 0) != 0) continue;
    EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
  }
}

}  // namespace
