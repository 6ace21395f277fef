// The time-zone natives through the Java class, and the manager directly,
// over small databases laid out in a temporary device root.
#include <android/log.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/child_bound.h"
#include "descriptors.h"
#include "jvm_harness.h"
#include "platform/host/host_control.h"
#include "timezone/TimeZoneDB.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_format.h"
#include "timezone/zonedb_index.h"
#include "tz_fixtures.h"
#include "tz_index_build.h"

using namespace zelk::test;
namespace host = zelk::host;

namespace {

constexpr const char* kClass = "com/zelk/services/timezone/TZManagerService";
constexpr const char* kTag = "_Z_TimeZoneDB";
constexpr const char* kNotOpen =
    "error:The timezone db file is not open,may timezone db is invalid!";

class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override { host::clearLog(); }

  jlong init() { return call<jlong>(kClass, "initNativeTimeZoneDB", "()J"); }
  std::string query(jlong handle, double lat, double lon) {
    LocalFrame frame;
    auto s = call<jstring>(kClass, "nativeLocationToTimeZone", "(JDD)Ljava/lang/String;", handle,
                           lat, lon);
    return stringOf(s).value_or("<null>");
  }
  jint update(jlong handle) { return call<jint>(kClass, "nativeUpdateTimeZoneDB", "(J)I", handle); }
  // The lookups build a missing index a slice each: queries until its build
  // has ended, every answer the first's.
  std::string queryUntilIndexed(jlong handle, double lat, double lon) {
    return lookUpUntilIndexed([&] { return query(handle, lat, lon); }, device.installedDir());
  }
  std::vector<std::string> logged() { return host::logMessages(kTag); }
  bool loggedLine(const std::string& line) {
    for (const auto& m : logged()) {
      if (m == line) return true;
    }
    return false;
  }

  DeviceRoot device;
};

std::string hex(const uint8_t* bytes) {
  std::string out;
  char two[4];
  for (int i = 0; i < 20; ++i) {
    snprintf(two, sizeof(two), "%02x ", bytes[i]);
    out += two;
  }
  return out;
}

TEST_F(TimeZoneTest, BothFilesInvalidAnswersTheNotOpenError) {
  writeBytes(device.installed(), {1, 2, 3});
  jlong handle = init();
  ASSERT_NE(handle, 0);
  EXPECT_TRUE(loggedLine("timezone db is invalid!"));
  EXPECT_EQ(query(handle, 45, 5), kNotOpen);
  EXPECT_TRUE(loggedLine("The timezone db file is not open,may timezone db is invalid!"));
  EXPECT_EQ(host::logMessages("_Z_TZService-JNI"),
            (std::vector<std::string>{"initTimeZoneDB", "locationToTimeZone"}));
}

TEST_F(TimeZoneTest, ValidInstalledDatabaseIsChosenOverTheBackup) {
  writeBytes(device.installed(), parisDb());
  writeBytes(device.backup(), backupDb());
  jlong handle = init();
  EXPECT_TRUE(loggedLine("use timezone db file:" + device.installed()));
  EXPECT_TRUE(loggedLine("OpenDB " + device.installed() + "\n"));
  EXPECT_EQ(query(handle, 45, 5), "Europe/Paris");
  EXPECT_TRUE(loggedLine("tzid: Europe/Paris E\n"));
  EXPECT_TRUE(loggedLine("lookup results : Europe/Paris "));
}

// A file shorter than 21 bytes is invalid, even the 20-byte digest of the
// empty message, which is "whole" by its digest alone.
TEST_F(TimeZoneTest, ShortInstalledFileFallsBackToTheBackup) {
  const struct {
    const char* name;
    std::vector<uint8_t> installed;
  } cases[] = {
      {"twenty zero bytes", std::vector<uint8_t>(20, 0)},
      {"the digest of nothing", withDigest({})},
  };
  writeBytes(device.backup(), backupDb());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.installed.size(), 20u);
    host::clearLog();
    writeBytes(device.installed(), c.installed);
    EXPECT_EQ(query(init(), 45, 5), "Backup/Zone");
    EXPECT_TRUE(loggedLine("use timezone db file:" + device.backup()));
  }
}

// The digest check on its own, over files of every kind.
TEST_F(TimeZoneTest, DigestCheckAcceptsOnlyWholeRegularFiles) {
  const std::string dir = device.installedDir();
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir + "/device").c_str()), 0);
  std::vector<uint8_t> altered = withDigest({'x'});
  altered.back() ^= 0x80;
  const struct {
    const char* name;
    std::string path;
    std::vector<uint8_t> content;  // written unless the path is made above
    bool valid;
  } cases[] = {
      {"one byte and its digest", dir + "/one", withDigest({'x'}), true},
      {"a database", dir + "/db", parisDb(), true},
      {"the digest of nothing", dir + "/empty-digest", withDigest({}), false},
      {"one byte, digest altered", dir + "/altered", altered, false},
      {"empty", dir + "/empty", {}, false},
      {"missing", dir + "/missing", {}, false},
      {"a directory", dir, {}, false},
      {"a FIFO with no writer", fifo, {}, false},
      {"a character device", dir + "/device", {}, false},
  };
  android::TimeZoneDB manager;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content.empty() || std::string(c.name) == "empty") writeBytes(c.path, c.content);
    EXPECT_EQ(manager.isDBFileValid(c.path.c_str()), c.valid);
  }
}

// A file that passes the digest check but is no database leaves no database
// open: the backup is not tried in its place.
TEST_F(TimeZoneTest, DigestValidInstalledFileThatFailsToOpenIsNotReplacedByTheBackup) {
  writeBytes(device.installed(), withDigest(std::vector<uint8_t>(64, 'z')));
  writeBytes(device.backup(), backupDb());
  jlong handle = init();
  EXPECT_TRUE(loggedLine("use timezone db file:" + device.installed()));
  EXPECT_FALSE(loggedLine("OpenDB " + device.backup() + "\n"));
  EXPECT_EQ(query(handle, 45, 5), kNotOpen);
}

TEST_F(TimeZoneTest, AlteredLastByteFailsTheDigestAndLogsBothDigests) {
  std::vector<uint8_t> altered = parisDb();
  altered.back() ^= 0x01;
  writeBytes(device.installed(), altered);
  writeBytes(device.backup(), backupDb());
  EXPECT_EQ(query(init(), 45, 5), "Backup/Zone");

  const uint8_t* stored = altered.data() + altered.size() - 20;
  const uint8_t* computed = parisDb().data() + parisDb().size() - 20;
  std::vector<std::string> lines = logged();
  auto at = std::find(lines.begin(), lines.end(), "value read from file : ");
  ASSERT_NE(at, lines.end());
  ASSERT_GE(lines.end() - at, 4);
  EXPECT_EQ(at[1], hex(stored));
  EXPECT_EQ(at[2], "value cal from file content : ");
  EXPECT_EQ(at[3], hex(computed));
}

// Puts `bytes` at `path` as a new file: a file that this process maps must
// not be cut short under it (its next read would raise SIGBUS).
void writeNewFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  unlink(path.c_str());
  writeBytes(path, bytes);
}

// Whether this process maps the file at `path` (its current name).
bool mapped(const std::string& name) {
  const std::string path = std::filesystem::path(name).lexically_normal().string();
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() >= path.size() &&
        line.compare(line.size() - path.size(), path.size(), path) == 0)
      return true;
  }
  return false;
}

// The index file lives in the installed database's folder, named after its
// database. The first open writes it; later opens map it as it is; a file
// that is not this database's (damaged, cut short, another database's) is
// written anew; one that cannot be written leaves the index in memory.
// Every answer is the same all along.
TEST_F(TimeZoneTest, IndexFileIsWrittenOnceMappedAndRewrittenWhenItIsNotTheDatabases) {
  writeBytes(device.installed(), parisDb());
  const std::string index = device.installed() + ".idx";
  EXPECT_EQ(android::TimeZoneDB::indexPathFor(device.installed().c_str()), index);
  const std::vector<uint8_t> good = indexOf(parisDb());
  ASSERT_FALSE(good.empty());

  const jlong first = init();
  EXPECT_EQ(queryUntilIndexed(first, 45, 5), "Europe/Paris");
  EXPECT_TRUE(loggedLine("timezone index " + index + " missing, writing it"));
  EXPECT_EQ(readBytes(index), good);
  EXPECT_TRUE(mapped(index));
  struct stat written;
  ASSERT_EQ(stat(index.c_str(), &written), 0);

  host::clearLog();
  const jlong second = init();
  EXPECT_EQ(query(second, 45, 5), "Europe/Paris");
  for (const std::string& line : logged()) {
    EXPECT_NE(line.rfind("timezone index", 0), 0u) << "nothing written: " << line;
  }
  struct stat again;
  ASSERT_EQ(stat(index.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, written.st_ino);

  // Damage at rest, its CRC left as it was: in the header, found at the
  // open; in the first of the entries, found by the first lookup, which
  // checks the entries as far as its row of cells needs before it answers.
  std::vector<uint8_t> damagedHeader = good, damagedEntry = good;
  damagedHeader[136] ^= 0x20;  // the size of the first section
  damagedEntry[384] ^= 0x20;   // the first entry's polygon offset
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* status;
  } cases[] = {
      {"damaged header", damagedHeader, "damaged"},
      {"damaged entry", damagedEntry, "damaged"},
      {"cut short", std::vector<uint8_t>(good.begin(), good.begin() + 1000), "truncated"},
      {"empty", {}, "truncated"},
      {"another database's", indexOf(updateDb()), "stale (made for another database)"},
      {"not an index", parisDb(), "not an index file of this version"},
  };
  for (const auto& c : cases) {
    // A file of its own: the index that this process holds for the file of
    // the earlier handles would be shared, and the file not looked at.
    ASSERT_EQ(unlink(device.installed().c_str()), 0);
    writeBytes(device.installed(), parisDb());
    writeNewFile(index, c.bytes);
    host::clearLog();
    const jlong handle = init();
    EXPECT_EQ(queryUntilIndexed(handle, 45, 5), "Europe/Paris") << c.name;
    EXPECT_TRUE(loggedLine("timezone index " + index + " " + c.status + ", writing it")) << c.name;
    EXPECT_EQ(readBytes(index), good) << c.name;
    EXPECT_TRUE(mapped(index)) << c.name;
  }

  // A directory in its place: not replaced; the index is kept in memory.
  ASSERT_EQ(unlink(index.c_str()), 0);
  ASSERT_EQ(mkdir(index.c_str(), 0755), 0);
  ASSERT_EQ(unlink(device.installed().c_str()), 0);
  writeBytes(device.installed(), parisDb());
  host::clearLog();
  const jlong inMemory = init();
  EXPECT_EQ(queryUntilIndexed(inMemory, 45, 5), "Europe/Paris");
  EXPECT_TRUE(loggedLine("timezone index " + index + " write failed, kept in memory"));
  EXPECT_TRUE(std::filesystem::is_directory(index));
  rmdir(index.c_str());
}

// Whatever stands at the index path is replaced by the manager's own index
// file (0600), never written through: a link to another file, a link that
// leads nowhere, a FIFO.
TEST_F(TimeZoneTest, IndexPathThatIsNoRegularFileIsReplacedNeverWrittenThrough) {
  const std::string index = device.installed() + ".idx";
  const std::string victim = device.installedDir() + "/../victim";
  const std::string elsewhere = device.installedDir() + "/../nowhere/made.idx";
  const std::vector<uint8_t> victimBytes = {'v', 'i', 'c', 't', 'i', 'm'};
  const struct {
    const char* name;
    std::function<int()> arrange;
  } cases[] = {
      {"link to another file", [&] { return symlink(victim.c_str(), index.c_str()); }},
      {"link that leads nowhere", [&] { return symlink(elsewhere.c_str(), index.c_str()); }},
      {"FIFO", [&] { return mkfifo(index.c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A database file of its own each time: the index this process holds
    // for the file of an earlier case would be shared, the path not looked at.
    std::filesystem::remove(device.installed());
    writeBytes(device.installed(), parisDb());
    writeBytes(victim, victimBytes);
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    ASSERT_EQ(c.arrange(), 0);
    EXPECT_EQ(queryUntilIndexed(init(), 45, 5), "Europe/Paris");
    struct stat st;
    ASSERT_EQ(lstat(index.c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode)) << "a FIFO left in place would hold the reads below";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readBytes(index), indexOf(parisDb()));
    EXPECT_EQ(readBytes(victim), victimBytes);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(elsewhere).parent_path()));
    ASSERT_EQ(unlink(index.c_str()), 0);
  }
}

// The index files of databases that are gone or not valid, and an index
// file made for another database than the backup beside it, are removed when
// a manager is made; those of valid databases stay.
TEST_F(TimeZoneTest, IndexFilesOfDatabasesThatAreGoneOrNotValidAreRemoved) {
  std::vector<uint8_t> damaged = parisDb();
  damaged.back() ^= 0x01;
  const std::string installedIndex = device.installed() + ".idx";
  const std::string backupIndex = device.installedDir() + "/lastcombinedTimezonebackup.bin.idx";
  const std::vector<uint8_t> backupsOwn = indexOf(backupDb());
  const struct {
    const char* name;
    std::optional<std::vector<uint8_t>> installed, backup;
    std::vector<uint8_t> backupIndexBytes;
    bool installedIndexStays, backupIndexStays;
  } cases[] = {
      {"both valid", parisDb(), backupDb(), backupsOwn, true, true},
      {"no backup", parisDb(), std::nullopt, backupsOwn, true, false},
      {"backup's index made for another database", parisDb(), backupDb(), indexOf(updateDb()), true,
       false},
      {"backup's index cut short", parisDb(), backupDb(),
       std::vector<uint8_t>(backupsOwn.begin(), backupsOwn.begin() + 100), true, false},
      {"no installed database", std::nullopt, backupDb(), backupsOwn, false, true},
      {"installed database damaged", damaged, backupDb(), backupsOwn, false, true},
      {"neither", std::nullopt, std::nullopt, backupsOwn, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(device.installed());
    std::filesystem::remove(device.backup());
    if (c.installed) writeBytes(device.installed(), *c.installed);
    if (c.backup) writeBytes(device.backup(), *c.backup);
    writeNewFile(installedIndex, indexOf(parisDb()));
    writeNewFile(backupIndex, c.backupIndexBytes);
    host::clearLog();
    init();
    EXPECT_EQ(std::filesystem::exists(installedIndex), c.installedIndexStays);
    EXPECT_EQ(std::filesystem::exists(backupIndex), c.backupIndexStays);
    for (const auto& [path, stays] : {std::pair{installedIndex, c.installedIndexStays},
                                      std::pair{backupIndex, c.backupIndexStays}}) {
      EXPECT_EQ(
          loggedLine("removed " + path + ", the index of a database that is gone or was replaced"),
          !stays);
    }
  }
}

// A database whose index would be larger than its database allows (400
// nested world rectangles): looked up by the plain scan, with one log line
// at its first lookup; an index file of another database at its path is
// removed, and none is written.
TEST_F(TimeZoneTest, DatabaseWhoseIndexWouldBeTooLargeIsScannedWithOneLogLine) {
  std::vector<ZoneBox> boxes;
  for (int i = 0; i < 400; ++i) {
    const double in = 0.01 * i;
    boxes.push_back({"W" + std::to_string(i), -89 + in, -179 + in, 89 - in, 179 - in});
  }
  const std::vector<uint8_t> nested = zoneDatabase(boxes);
  const std::string index = device.installed() + ".idx";
  // What the plain scan answers: the first values of its records, in order.
  writeBytes(device.installed(), nested);
  std::vector<std::string> scanned;
  const std::pair<float, float> points[] = {{88.955f, 0}, {-88.975f, 178.9f}, {0, 0}};
  {
    ZDDatabase* db = ZDOpenDatabaseUnindexed(device.installed().c_str());
    ASSERT_NE(db, nullptr);
    uint8_t* bytes = nullptr;
    size_t size = 0;
    ASSERT_EQ(ZDMakeIndexBytes(db, &bytes, &size), ZDIndexStatus::TooLarge);
    for (const auto& [lat, lon] : points) {
      ZDResult* results = ZDLookup(db, lat, lon, nullptr);
      ASSERT_NE(results, nullptr);
      std::string text;
      for (ZDResult* r = results; r->code != ZDLookupResult::End; ++r) text += r->values[0];
      scanned.push_back(text.size() + 2 > 100 ? "error:the timezone buf is too small!" : text);
      ZDFreeResults(results);
    }
    ZDCloseDatabase(db);
  }
  EXPECT_EQ(scanned[0], "W0W1W2W3W4");
  const struct {
    const char* name;
    std::optional<std::vector<uint8_t>> atIndexPath;
  } cases[] = {
      {"nothing at the index path", std::nullopt},
      {"another database's index there", indexOf(parisDb())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeNewFile(device.installed(), nested);
    if (c.atIndexPath) writeNewFile(index, *c.atIndexPath);
    host::clearLog();
    const jlong handle = init();
    EXPECT_EQ(queryUntilIndexed(handle, points[0].first, points[0].second), scanned[0]);
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < scanned.size(); ++i) {
        EXPECT_EQ(query(handle, points[i].first, points[i].second), scanned[i]) << i;
      }
    }
    const std::vector<std::string> lines = logged();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("timezone index", 0) == 0; }),
              1);
    EXPECT_TRUE(loggedLine("timezone index for " + index +
                           ": larger than its database allows, lookups scan the database"));
    EXPECT_FALSE(std::filesystem::exists(index));
  }
}

// Temporaries of index writes whose process died are removed before the
// next build, whatever their names; not while another process holds the
// index's lock file (it may be writing one of them).
TEST_F(TimeZoneTest, TemporariesOfIndexWritesThatDiedAreRemovedUnlessTheLockIsHeld) {
  const std::string index = device.installed() + ".idx";
  const std::vector<std::string> temporaries = {"lastcombinedTimezone.bin.idx.tmp-Ab12Cd",
                                                "lastcombinedTimezone.bin.idx.tmp-4242-7"};
  const std::string other = "lastcombinedTimezonebackup.bin.idx.tmp-Ab12Cd";
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "lock held by another process" : "lock free");
    // No index file: the first lookup builds.
    std::filesystem::remove(index);
    writeNewFile(device.installed(), parisDb());
    for (const auto& name : temporaries) writeBytes(device.installedDir() + "/" + name, {1, 2});
    writeBytes(device.installedDir() + "/" + other, {1, 2});
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t holder = -1;
    if (held) {
      holder = fork();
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
    }
    close(ready[0]);
    close(ready[1]);
    host::clearLog();
    // While another process holds the lock the lookups scan and leave the
    // build for later; once built, the index's lock is free for the next round.
    const jlong handle = init();
    EXPECT_EQ(held ? query(handle, 45, 5) : queryUntilIndexed(handle, 45, 5), "Europe/Paris");
    if (held) {
      kill(holder, SIGKILL);
      EXPECT_TRUE(childbound::Wait(holder, nullptr, "the lock's holder"));
    }
    for (const auto& name : temporaries) {
      const std::string path = device.installedDir() + "/" + name;
      EXPECT_EQ(std::filesystem::exists(path), held) << name;
      EXPECT_EQ(loggedLine("removed " + path + ", left by an index write that did not finish"),
                !held)
          << name;
    }
    EXPECT_TRUE(std::filesystem::exists(device.installedDir() + "/" + other));
    for (const auto& name : temporaries)
      std::filesystem::remove(device.installedDir() + "/" + name);
  }
}

// The backup lives on a read-only partition: its index file is written in
// the installed database's folder.
TEST_F(TimeZoneTest, BackupIndexFileIsWrittenInTheInstalledFolder) {
  writeBytes(device.backup(), backupDb());
  const jlong handle = init();
  EXPECT_EQ(queryUntilIndexed(handle, 45, 5), "Backup/Zone");
  const std::string index = device.installedDir() + "/lastcombinedTimezonebackup.bin.idx";
  EXPECT_EQ(readBytes(index), indexOf(backupDb()));
  EXPECT_TRUE(mapped(index));
}

// The update installs the new database and opens it without an index: the
// old database's index goes with it, and the new index is written by the
// lookups, after the update has returned.
TEST_F(TimeZoneTest, UpdateInstallsFirstAndTheLookupsAfterItWriteTheNewIndex) {
  writeBytes(device.installed(), parisDb());
  writeBytes(device.download(), updateDb());
  const std::string index = device.installed() + ".idx";
  const jlong handle = init();
  EXPECT_EQ(queryUntilIndexed(handle, 45, 5), "Europe/Paris");
  EXPECT_EQ(readBytes(index), indexOf(parisDb()));
  host::clearLog();

  EXPECT_EQ(update(handle), 0);
  EXPECT_EQ(readBytes(device.installed()), updateDb());
  EXPECT_FALSE(std::filesystem::exists(index)) << "the old index is gone, no new one yet";
  EXPECT_FALSE(mapped(index));
  EXPECT_TRUE(
      loggedLine("removed " + index + ", the index of a database that is gone or was replaced"));
  for (const std::string& line : logged()) {
    EXPECT_NE(line.rfind("timezone index", 0), 0u) << "the update built an index: " << line;
  }

  EXPECT_EQ(queryUntilIndexed(handle, 45, 5), "Update/Zone");
  EXPECT_TRUE(loggedLine("timezone index " + index + " missing, writing it"));
  EXPECT_EQ(readBytes(index), indexOf(updateDb()));
  EXPECT_TRUE(mapped(index));
  struct stat st;
  ASSERT_EQ(stat(index.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(namesWithoutIndexFilesIn(device.installedDir()),
            std::vector<std::string>{"lastcombinedTimezone.bin"});
}

// What a child process made of the manager: the update's result, the answer
// of one query, the manager's log lines ("<priority> <message>", newlines
// shown as \n), and a reason when it could not make its setting.
struct ChildReport {
  int result = 0;
  std::string answer;
  std::vector<std::string> lines;
  std::string skipped;
};

// Runs `body` in a child process, bounded; `body` fills the report in the
// child. The manager is used directly there: the child has no VM.
std::optional<ChildReport> inChild(const std::function<void(ChildReport*)>& body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    childbound::DieWithParent();
    close(fds[0]);
    host::clearLog();
    ChildReport report;
    body(&report);
    std::ostringstream out;
    out << report.result << "\n" << report.answer << "\n" << report.skipped << "\n";
    for (const auto& line : host::logLines()) {
      if (line.tag != kTag) continue;
      std::string message = line.message;
      for (size_t at = message.find('\n'); at != std::string::npos; at = message.find('\n', at)) {
        message.replace(at, 1, "\\n");
      }
      out << line.priority << " " << message << "\n";
    }
    const std::string text = out.str();
    const bool whole = write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    _exit(whole ? 0 : 1);
  }
  close(fds[1]);
  int status = 0;
  // The report is far smaller than a pipe holds: the child never waits on it.
  const bool ended = childbound::Wait(pid, &status, "the manager's child process");
  std::string text;
  char chunk[4096];
  ssize_t got;
  while ((got = read(fds[0], chunk, sizeof(chunk))) > 0)
    text.append(chunk, static_cast<size_t>(got));
  close(fds[0]);
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::istringstream in(text);
  ChildReport report;
  std::string line;
  std::getline(in, line);
  report.result = std::stoi(line);
  std::getline(in, report.answer);
  std::getline(in, report.skipped);
  while (std::getline(in, line)) report.lines.push_back(line);
  return report;
}

// The process takes the identity `uid`, `gid`, `groups`; false with the
// reason in the report when it cannot.
bool becomeUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, ChildReport* report) {
  if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
      setresuid(uid, uid, uid) != 0) {
    report->skipped = std::string("cannot change identity: ") + strerror(errno);
    return false;
  }
  return true;
}

// The manager's answer at 45 N 5 E, into the report: the first of the
// lookups until they have built the index (a slice each), which every later
// one must equal.
void queryUntilIndexedInto(android::TimeZoneDB* manager, ChildReport* report) {
  report->answer = lookUpUntil(
      [manager] {
        char answer[100] = {};
        manager->locationToTimeZone(45, 5, answer, sizeof(answer));
        return std::string(answer);
      },
      [manager] { return manager->indexOrigin() != ZDIndexOrigin::None; }, "index in use");
}

// An installed file of another uid (the process may write it, as the copy
// in place of the contract does, but not give its owner to a new file): the
// install goes on, and one warning names what the new file does not keep.
TEST_F(TimeZoneTest, InstallOverAFileWhoseOwnerCannotBeGivenGoesOnWithOneWarning) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of other uids";
  constexpr uid_t kSystem = 1000;
  constexpr gid_t kNogroup = 65534;
  constexpr gid_t kOther = 3003;
  const struct {
    const char* name;
    uid_t fileUid;
    gid_t fileGid;
    mode_t fileMode;
    std::vector<gid_t> groups;  // the process's (its gid is kSystem)
    const char* notKept;        // empty: everything kept, no warning
    uid_t newUid;
    gid_t newGid;
  } cases[] = {
      {"root:nogroup 0664, process in nogroup",
       0,
       kNogroup,
       0664,
       {kSystem, kNogroup},
       "owner 0",
       kSystem,
       kNogroup},
      {"root:nogroup 0666, process not in nogroup",
       0,
       kNogroup,
       0666,
       {kSystem},
       "owner 0, group 65534",
       kSystem,
       kSystem},
      {"own file, group the process is not in",
       kSystem,
       kOther,
       0646,
       {kSystem},
       "group 3003",
       kSystem,
       kSystem},
      {"own file, own group", kSystem, kNogroup, 0640, {kSystem, kNogroup}, "", kSystem, kNogroup},
  };
  const std::string root =
      std::filesystem::path(device.installedDir()).parent_path().parent_path().string();
  for (const std::string& dir : {root, root + "/data", root + "/data/qelcore"}) {
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  }
  ASSERT_EQ(chown(device.installedDir().c_str(), kSystem, kSystem), 0);
  ASSERT_EQ(chmod(device.installedDir().c_str(), 0771), 0);
  writeBytes(device.download(), updateDb());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(device.installed(), parisDb());
    ASSERT_EQ(chown(device.installed().c_str(), c.fileUid, c.fileGid), 0);
    ASSERT_EQ(chmod(device.installed().c_str(), c.fileMode), 0);
    const auto report = inChild([&](ChildReport* r) {
      if (!becomeUser(kSystem, kSystem, c.groups, r)) return;
      android::TimeZoneDB manager;
      host::clearLog();
      r->result = manager.updateTimeZoneDB();
      queryUntilIndexedInto(&manager, r);
    });
    ASSERT_TRUE(report.has_value());
    if (!report->skipped.empty()) GTEST_SKIP() << report->skipped;
    EXPECT_EQ(report->result, 0);
    EXPECT_EQ(report->answer, "Update/Zone");
    EXPECT_EQ(readBytes(device.installed()), updateDb());
    struct stat st;
    ASSERT_EQ(stat(device.installed().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.newUid);
    EXPECT_EQ(st.st_gid, c.newGid);
    EXPECT_EQ(st.st_mode & 07777, c.fileMode);
    std::vector<std::string> warnings;
    for (const std::string& line : report->lines) {
      if (line.rfind("5 ", 0) == 0) warnings.push_back(line.substr(2));
    }
    if (*c.notKept == '\0') {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      char expected[512];
      snprintf(expected, sizeof(expected),
               "%s: not kept from the file it replaces: %s (Operation not permitted); the new "
               "file is %u:%u %04o",
               device.installed().c_str(), c.notKept, c.newUid, c.newGid, c.fileMode);
      EXPECT_EQ(warnings, std::vector<std::string>{expected});
    }
    EXPECT_EQ(namesWithoutIndexFilesIn(device.installedDir()),
              std::vector<std::string>{"lastcombinedTimezone.bin"});
  }
}

// Pages a file of `bytes` takes on a tmpfs.
size_t pagesOf(size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page;
}

// Mounts a tmpfs of `pages` pages over `dir` in a mount namespace of this
// (child) process's own; false with the reason in the report when it cannot.
bool smallDisk(const std::string& dir, size_t pages, ChildReport* report) {
  const std::string options = "size=" + std::to_string(pages * sysconf(_SC_PAGESIZE));
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    report->skipped = std::string("cannot mount a small tmpfs: ") + strerror(errno);
    return false;
  }
  return true;
}

// Fills the file system of `dir` to the last byte.
void fillUp(const std::string& dir) {
  const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  static const char block[4096] = {};
  while (write(fd, block, sizeof(block)) > 0) {
  }
  while (write(fd, block, 1) > 0) {
  }
  close(fd);
}

std::vector<std::string> namesBut(const std::string& dir, const std::string& leave) {
  std::vector<std::string> names = namesWithoutIndexFilesIn(dir);
  names.erase(std::remove(names.begin(), names.end(), leave), names.end());
  return names;
}

// A disk with room for the new database and, once it is installed, for its
// index, but not for both at once beside the old database: the install comes
// first, the index after. On a full disk the index is kept in memory, for an
// open as for an update, and no temporary is left.
TEST_F(TimeZoneTest, IndexThatDoesNotFitNeverCostsTheInstallOrAnAnswer) {
  const std::vector<uint8_t> newIndex = indexOf(updateDb());
  ASSERT_FALSE(newIndex.empty());
  ASSERT_EQ(pagesOf(parisDb().size()), pagesOf(updateDb().size()));
  const size_t dbPages = pagesOf(updateDb().size());
  const size_t disk = dbPages + std::max(dbPages, pagesOf(newIndex.size()));
  ASSERT_LT(disk, 2 * dbPages + pagesOf(newIndex.size())) << "the three must not fit at once";
  writeBytes(device.download(), updateDb());
  const std::string dir = device.installedDir();
  const std::string index = device.installed() + ".idx";

  const auto updated = inChild([&](ChildReport* r) {
    if (!smallDisk(dir, disk, r)) return;
    writeBytes(device.installed(), parisDb());
    android::TimeZoneDB manager;
    r->result = manager.updateTimeZoneDB();
    const bool installed = readBytes(device.installed()) == updateDb();
    queryUntilIndexedInto(&manager, r);
    if (!installed) r->answer += "; not installed";
    if (readBytes(index) != newIndex) r->answer += "; no index file";
    if (namesWithoutIndexFilesIn(dir) != std::vector<std::string>{"lastcombinedTimezone.bin"}) {
      r->answer += "; other files left";
    }
  });
  ASSERT_TRUE(updated.has_value());
  if (!updated->skipped.empty()) GTEST_SKIP() << updated->skipped;
  EXPECT_EQ(updated->result, 0);
  EXPECT_EQ(updated->answer, "Update/Zone");

  // The disk filled up to its last byte before the first lookup: of an open,
  // and of an update.
  for (const bool update : {false, true}) {
    SCOPED_TRACE(update ? "update" : "open");
    const auto full = inChild([&](ChildReport* r) {
      if (!smallDisk(dir, disk + 4, r)) return;
      writeBytes(device.installed(), parisDb());
      android::TimeZoneDB manager;
      if (update) r->result = manager.updateTimeZoneDB();
      fillUp(dir);
      queryUntilIndexedInto(&manager, r);
      const std::vector<std::string> left = namesBut(dir, "filler");
      for (const std::string& name : left) {
        if (name != "lastcombinedTimezone.bin") r->answer += "; left " + name;
      }
    });
    ASSERT_TRUE(full.has_value());
    if (!full->skipped.empty()) GTEST_SKIP() << full->skipped;
    EXPECT_EQ(full->result, 0);
    EXPECT_EQ(full->answer, update ? "Update/Zone" : "Europe/Paris");
    const std::string kept = "5 timezone index " + index + " write failed, kept in memory";
    EXPECT_EQ(std::count(full->lines.begin(), full->lines.end(), kept), 1);
  }
}

// The installed folder is not this uid's to write: the database opens and
// answers, its index is kept in memory, and nothing is made in the folder.
TEST_F(TimeZoneTest, IndexFolderThisUidCannotWriteKeepsTheIndexInMemory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another uid";
  const std::string root =
      std::filesystem::path(device.installedDir()).parent_path().parent_path().string();
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(chmod(device.installedDir().c_str(), 0755), 0);
  writeBytes(device.installed(), parisDb());
  const std::string index = device.installed() + ".idx";
  const auto report = inChild([&](ChildReport* r) {
    if (!becomeUser(1000, 1000, {1000}, r)) return;
    android::TimeZoneDB manager;
    queryUntilIndexedInto(&manager, r);
  });
  ASSERT_TRUE(report.has_value());
  if (!report->skipped.empty()) GTEST_SKIP() << report->skipped;
  EXPECT_EQ(report->answer, "Europe/Paris");
  const std::string kept = "5 timezone index " + index + " write failed, kept in memory";
  EXPECT_EQ(std::count(report->lines.begin(), report->lines.end(), kept), 1);
  EXPECT_EQ(namesIn(device.installedDir()), std::vector<std::string>{"lastcombinedTimezone.bin"});
}

// Lookups on many threads at once on a fresh manager over the world database
// (whose index takes long enough to build), each lookup's slice of the build
// as large as the whole build: one of them builds the index, the others keep
// answering by the plain scan while it does, every answer is the one the
// index gives afterwards. (The build in slices of the manager's own size has
// tests of its own, index_slices_test.cpp.)
TEST_F(TimeZoneTest, FirstLookupsOnManyThreadsBuildOnceAndTheOthersAnswerMeanwhile) {
  const char* world = getenv("ZELK_WORLD_DB");
  if (world == nullptr) GTEST_SKIP() << "set ZELK_WORLD_DB to the world database";
  android::TimeZoneDB::setIndexSliceUnits(UINT64_MAX);
  struct Restore {
    ~Restore() { android::TimeZoneDB::setIndexSliceUnits(0); }
  } restore;
  std::filesystem::copy_file(world, device.installed());
  const std::string index = device.installed() + ".idx";
  const std::pair<float, float> points[] = {{48.85f, 2.35f},    {40.71f, -74.0f}, {35.68f, 139.7f},
                                            {-33.87f, 151.2f},  {51.5f, -0.12f},  {0, -140},
                                            {-23.55f, -46.63f}, {55.75f, 37.62f}};
  android::TimeZoneDB* manager = android::TimeZoneDB::createTimeZoneDB();
  using Clock = std::chrono::steady_clock;
  struct Span {
    Clock::time_point start, end;
  };
  std::atomic<bool> go{false};
  std::vector<std::vector<std::string>> answers(8);
  std::vector<std::vector<Span>> spans(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < 40; ++round) {
        for (const auto& [lat, lon] : points) {
          char answer[100] = {};
          const Clock::time_point start = Clock::now();
          manager->locationToTimeZone(lat, lon, answer, sizeof(answer));
          spans[t].push_back({start, Clock::now()});
          answers[t].push_back(answer);
        }
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  // The lookup that built is the longest by far. Lookups of other threads
  // that began after it and ended before half its time had passed did not
  // wait for the build (one that waits ends when the build does).
  int builder = 0;
  Span build = spans[0][0];
  for (int t = 0; t < 8; ++t) {
    for (const Span& span : spans[t]) {
      if (span.end - span.start > build.end - build.start) {
        build = span;
        builder = t;
      }
    }
  }
  const Clock::time_point half = build.start + (build.end - build.start) / 2;
  int answeredDuringBuild = 0;
  for (int t = 0; t < 8; ++t) {
    for (const Span& span : spans[t]) {
      if (t != builder && span.start > build.start && span.end < half) ++answeredDuringBuild;
    }
  }

  std::vector<std::string> expected;
  for (const auto& [lat, lon] : points) {
    char answer[100] = {};
    manager->locationToTimeZone(lat, lon, answer, sizeof(answer));
    expected.push_back(answer);
  }
  EXPECT_EQ(expected[0], "Europe/Paris");
  for (const auto& a : answers) {
    ASSERT_EQ(a.size(), 320u);
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], expected[i % 8]) << i;
  }
  const std::vector<std::string> lines = logged();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("timezone index", 0) == 0; }),
            1);
  EXPECT_GT(answeredDuringBuild, 0) << "the other lookups waited for the build";
  EXPECT_TRUE(mapped(index));
  EXPECT_EQ(descriptorsOn(device.installed()), 1) << "one open database";
}

TEST_F(TimeZoneTest, ValidUpdateIsInstalledAndAnswers) {
  writeBytes(device.installed(), parisDb());
  writeBytes(device.download(), updateDb());
  jlong handle = init();
  EXPECT_EQ(update(handle), 0);
  EXPECT_EQ(queryUntilIndexed(handle, 45, 5), "Update/Zone");
  EXPECT_EQ(readBytes(device.installed()), updateDb());
  EXPECT_EQ(readBytes(device.download()), updateDb());  // the download stays
  // Nothing but the installed file is left in its folder.
  EXPECT_EQ(namesWithoutIndexFilesIn(device.installedDir()),
            std::vector<std::string>{"lastcombinedTimezone.bin"});
}

// The update replaces the installed file and keeps its access mode; a first
// install gets the mode a plain create would give.
TEST_F(TimeZoneTest, UpdateKeepsTheInstalledFilesAccessMode) {
  writeBytes(device.download(), updateDb());
  for (mode_t mode : {0644, 0600, 0640}) {
    writeBytes(device.installed(), parisDb());
    ASSERT_EQ(chmod(device.installed().c_str(), mode), 0);
    jlong handle = init();
    EXPECT_EQ(update(handle), 0);
    struct stat st;
    ASSERT_EQ(stat(device.installed().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(readBytes(device.installed()), updateDb());
  }
  ASSERT_EQ(unlink(device.installed().c_str()), 0);
  const mode_t mask = umask(022);
  jlong handle = init();
  EXPECT_EQ(update(handle), 0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(device.installed().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The owner and group go with the mode (as root the test can give the file
// any owner; otherwise only its own uid and groups).
TEST_F(TimeZoneTest, UpdateKeepsTheInstalledFilesOwnerAndGroup) {
  writeBytes(device.download(), updateDb());
  std::vector<std::pair<uid_t, gid_t>> owners;
  if (geteuid() == 0) {
    owners = {{1000, 1000}, {1234, 5678}, {0, 3003}};
  } else {
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
    groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    for (gid_t g : groups) {
      if (g != getegid()) owners.push_back({geteuid(), g});
    }
    if (owners.empty()) GTEST_SKIP() << "needs root or a second group to hand the file to";
  }
  for (const auto& [uid, gid] : owners) {
    SCOPED_TRACE(std::to_string(uid) + ":" + std::to_string(gid));
    writeBytes(device.installed(), parisDb());
    ASSERT_EQ(chown(device.installed().c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(device.installed().c_str(), 0640), 0);
    EXPECT_EQ(update(init()), 0);
    struct stat st;
    ASSERT_EQ(stat(device.installed().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(readBytes(device.installed()), updateDb());
  }
}

// A symbolic link at the installed path stays a link (with the same text);
// the file it leads to is replaced, and its temporary lives beside that file.
TEST_F(TimeZoneTest, UpdateThroughASymbolicLinkReplacesTheFileItLeadsTo) {
  namespace fs = std::filesystem;
  const std::string store = fs::path(device.installedDir()).parent_path() / "store";
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link path, its text
    std::string file;                                        // where the links end
    bool fileExists;
  } cases[] = {
      {"relative link", {{device.installed(), "../store/tz.bin"}}, store + "/tz.bin", true},
      {"absolute link", {{device.installed(), store + "/tz.bin"}}, store + "/tz.bin", true},
      {"link to a link",
       {{device.installed(), "../store/hop"}, {store + "/hop", "tz.bin"}},
       store + "/tz.bin",
       true},
      {"link to a file not made yet",
       {{device.installed(), "../store/new.bin"}},
       store + "/new.bin",
       false},
  };
  writeBytes(device.download(), updateDb());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(device.installedDir());
    fs::remove_all(store);
    fs::create_directories(device.installedDir());
    fs::create_directories(store);
    if (c.fileExists) {
      writeBytes(c.file, parisDb());
      ASSERT_EQ(chmod(c.file.c_str(), 0604), 0);
    }
    for (const auto& [link, text] : c.links) ASSERT_EQ(symlink(text.c_str(), link.c_str()), 0);

    jlong handle = init();
    EXPECT_EQ(update(handle), 0);
    EXPECT_EQ(queryUntilIndexed(handle, 45, 5), "Update/Zone");
    for (const auto& [link, text] : c.links) {
      ASSERT_TRUE(fs::is_symlink(link)) << link;
      EXPECT_EQ(fs::read_symlink(link).string(), text);
    }
    EXPECT_EQ(readBytes(c.file), updateDb());
    struct stat st;
    ASSERT_EQ(stat(c.file.c_str(), &st), 0);
    if (c.fileExists) {
      EXPECT_EQ(st.st_mode & 07777, 0604u);
    }
    EXPECT_EQ(namesWithoutIndexFilesIn(device.installedDir()),
              std::vector<std::string>{"lastcombinedTimezone.bin"});
    std::vector<std::string> inStore = {fs::path(c.file).filename()};
    if (c.links.size() > 1) inStore.insert(inStore.begin(), "hop");
    EXPECT_EQ(namesIn(store), inStore);
  }
  fs::remove_all(store);
}

// Temporaries that an install left when its process died are removed by the
// next install; those of a live process, and other files, are not.
TEST_F(TimeZoneTest, UpdateRemovesTheTemporariesOfInstallsThatDied) {
  pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  ASSERT_TRUE(childbound::Wait(dead, nullptr, "a child that exits at once"));
  pid_t alive = fork();
  ASSERT_GE(alive, 0);
  if (alive == 0) {
    childbound::DieWithParent();
    pause();
    _exit(0);
  }
  const std::string prefix = "lastcombinedTimezone.bin.tmp-";
  const std::string deadTemp = prefix + std::to_string(dead) + "-0";
  const std::string ownOld = prefix + std::to_string(getpid()) + "-99999";
  const std::string liveTemp = prefix + std::to_string(alive) + "-3";
  const std::string other = "lastcombinedTimezone.bin.old";
  const std::string otherPrefix = "otherfile.bin.tmp-" + std::to_string(dead) + "-0";
  writeBytes(device.installed(), parisDb());
  writeBytes(device.download(), updateDb());
  for (const auto& name : {deadTemp, ownOld, liveTemp, other, otherPrefix}) {
    writeBytes(device.installedDir() + "/" + name, {1, 2, 3});
  }
  EXPECT_EQ(update(init()), 0);
  kill(alive, SIGKILL);
  waitpid(alive, nullptr, 0);
  EXPECT_EQ(namesWithoutIndexFilesIn(device.installedDir()),
            (std::vector<std::string>{"lastcombinedTimezone.bin", other, liveTemp, otherPrefix}));
  EXPECT_TRUE(loggedLine("removed " + device.installedDir() + "/" + deadTemp +
                         ", left by an install that did not finish"));
  EXPECT_EQ(readBytes(device.installed()), updateDb());
}

TEST_F(TimeZoneTest, InvalidUpdateIsIgnoredAndTheOldDatabaseKeepsAnswering) {
  writeBytes(device.installed(), parisDb());
  std::vector<uint8_t> broken = updateDb();
  broken[broken.size() / 2] ^= 0x40;
  writeBytes(device.download(), broken);
  jlong handle = init();
  EXPECT_EQ(update(handle), -1);
  EXPECT_TRUE(loggedLine("the net timezone db is invalid! ignore it!"));
  EXPECT_EQ(query(handle, 45, 5), "Europe/Paris");
  EXPECT_EQ(readBytes(device.installed()), parisDb());
}

TEST_F(TimeZoneTest, UpdateWhileNoDatabaseWasOpenMakesQueriesAnswer) {
  jlong handle = init();
  EXPECT_EQ(query(handle, 45, 5), kNotOpen);
  writeBytes(device.download(), updateDb());
  EXPECT_EQ(update(handle), 0);
  EXPECT_EQ(query(handle, 45, 5), "Update/Zone");
}

TEST_F(TimeZoneTest, UpdateThatCannotOpenTheInstalledFileUsesTheBackup) {
  writeBytes(device.backup(), backupDb());
  writeBytes(device.download(), updateDb());
  jlong handle = init();
  // The installed file's folder is gone: the copy cannot be made.
  std::filesystem::remove_all(device.installedDir());
  EXPECT_EQ(update(handle), 0);
  EXPECT_TRUE(loggedLine("the net timezone db file update failed! will use the backup db!"));
  EXPECT_EQ(query(handle, 45, 5), "Backup/Zone");
}

TEST_F(TimeZoneTest, CopyFailingHalfWayKeepsTheInstalledDatabase) {
  writeBytes(device.installed(), parisDb());
  writeBytes(device.backup(), backupDb());
  writeBytes(device.download(), updateDb());
  jlong handle = init();

  // A file-size limit below the download's size stops the copy part-way:
  // the write fails with EFBIG (the VM already ignores SIGXFSZ).
  struct sigaction current {};
  sigaction(SIGXFSZ, nullptr, &current);
  ASSERT_NE(current.sa_handler, SIG_DFL);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = updateDb().size() / 2;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  jint result = update(handle);
  setrlimit(RLIMIT_FSIZE, &old);

  EXPECT_EQ(result, 0);
  bool copyFailed = false;
  for (const auto& line : logged()) {
    copyFailed |= line.rfind("read file " + device.installed(), 0) == 0 &&
                  line.find(" error File too large") != std::string::npos;
  }
  EXPECT_TRUE(copyFailed);
  EXPECT_EQ(queryUntilIndexed(handle, 45, 5), "Europe/Paris");
  EXPECT_EQ(readBytes(device.installed()), parisDb());
  EXPECT_EQ(namesWithoutIndexFilesIn(device.installedDir()),
            std::vector<std::string>{"lastcombinedTimezone.bin"});
}

// Sets or clears the immutable flag of a file (which makes a rename over it
// fail); false where the file system or the process's rights do not allow it.
bool setImmutable(const std::string& path, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

// The installed file is damaged (its digest is wrong, so the backup answers),
// a valid download arrives and its install fails: the damaged file must not
// be put in service, whichever step failed.
TEST_F(TimeZoneTest, FailedInstallOverADamagedInstalledFileUsesTheBackup) {
  std::vector<uint8_t> damaged = parisDb();
  damaged.back() ^= 0x01;
  struct sigaction current {};
  sigaction(SIGXFSZ, nullptr, &current);
  ASSERT_NE(current.sa_handler, SIG_DFL);
  // The file the installed path leads to, and what each case does around the
  // update; a case returns false when this machine cannot make its fault.
  const std::string longName = device.installedDir() + "/" + std::string(250, 'n');
  const struct {
    const char* name;
    std::string file;
    std::function<bool()> arrange;
    std::function<jint(jlong)> runUpdate;
    std::function<void()> undo;
  } cases[] = {
      {"copy cut short", device.installed(), [] { return true; },
       [this](jlong handle) {
         rlimit old{};
         getrlimit(RLIMIT_FSIZE, &old);
         rlimit small = old;
         small.rlim_cur = updateDb().size() / 2;
         EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
         jint result = update(handle);
         setrlimit(RLIMIT_FSIZE, &old);
         return result;
       },
       [] {}},
      {"temporary cannot be made (name too long)", longName,
       [&] { return symlink(std::string(250, 'n').c_str(), device.installed().c_str()) == 0; },
       [this](jlong handle) { return update(handle); }, [] {}},
      {"rename refused", device.installed(), [&] { return setImmutable(device.installed(), true); },
       [this](jlong handle) { return update(handle); },
       [&] { setImmutable(device.installed(), false); }},
  };
  writeBytes(device.backup(), backupDb());
  writeBytes(device.download(), updateDb());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(device.installedDir());
    std::filesystem::create_directories(device.installedDir());
    writeBytes(c.file, damaged);
    if (!c.arrange()) {
      std::cerr << "skipped case \"" << c.name << "\": this machine cannot make its fault\n";
      continue;
    }
    jlong handle = init();
    ASSERT_EQ(query(handle, 45, 5), "Backup/Zone");
    host::clearLog();
    EXPECT_EQ(c.runUpdate(handle), 0);
    c.undo();
    EXPECT_TRUE(loggedLine("the net timezone db file update failed! will use the backup db!"));
    EXPECT_EQ(queryUntilIndexed(handle, 45, 5), "Backup/Zone");
    EXPECT_EQ(readBytes(c.file), damaged);
    std::vector<std::string> names = {"lastcombinedTimezone.bin"};
    if (c.file != device.installed()) names.push_back(std::string(250, 'n'));
    EXPECT_EQ(namesWithoutIndexFilesIn(device.installedDir()), names) << "no temporary is left";
  }
}

// A download that passes its digest check but is no database is installed,
// fails to open, and so does the backup: -1 and no database.
TEST_F(TimeZoneTest, ValidDownloadThatNoFileCanOpenLeavesNoDatabase) {
  const std::vector<uint8_t> notADatabase = withDigest(std::vector<uint8_t>(64, 'z'));
  const struct {
    const char* name;
    std::optional<std::vector<uint8_t>> backup;
  } cases[] = {
      {"no backup", std::nullopt},
      {"backup no database either", notADatabase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(device.installed(), parisDb());
    std::filesystem::remove(device.backup());
    if (c.backup) writeBytes(device.backup(), *c.backup);
    writeBytes(device.download(), notADatabase);
    jlong handle = init();
    ASSERT_EQ(query(handle, 45, 5), "Europe/Paris");
    host::clearLog();
    EXPECT_EQ(update(handle), -1);
    EXPECT_TRUE(loggedLine("OpenDB " + device.installed() + "\n"));
    EXPECT_TRUE(loggedLine("the net timezone db file update failed! will use the backup db!"));
    EXPECT_TRUE(loggedLine("OpenDB " + device.backup() + "\n"));
    EXPECT_TRUE(loggedLine("open backup timezone db failed!"));
    EXPECT_EQ(query(handle, 45, 5), kNotOpen);
  }
}

// copyFile reports whether every byte was copied; a destination that cannot
// be synced (such as /dev/null) does not make it fail.
TEST_F(TimeZoneTest, CopyFileIsTrueWhenEveryByteWasCopied) {
  android::TimeZoneDB manager;
  std::vector<uint8_t> big(3 * 4096 + 17);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  const std::string source = device.installedDir() + "/source";
  const std::string copy = device.installedDir() + "/copy";
  writeBytes(source, big);
  EXPECT_TRUE(manager.copyFile(source.c_str(), "/dev/null"));
  EXPECT_TRUE(manager.copyFile(source.c_str(), copy.c_str()));
  EXPECT_EQ(readBytes(copy), big);
  EXPECT_FALSE(manager.copyFile((source + ".missing").c_str(), copy.c_str()));
  EXPECT_TRUE(loggedLine("open file " + source + ".missing failed No such file or directory"));
  EXPECT_FALSE(manager.copyFile(source.c_str(), "/dev/full"));
}

TEST_F(TimeZoneTest, UpdateThroughOneHandleLeavesTheOtherAnswering) {
  writeBytes(device.installed(), parisDb());
  jlong first = init();
  jlong second = init();
  EXPECT_NE(first, second);
  EXPECT_EQ(query(first, 45, 5), "Europe/Paris");
  EXPECT_EQ(query(second, 45, 5), "Europe/Paris");
  writeBytes(device.download(), updateDb());
  EXPECT_EQ(update(first), 0);
  // The second handle still maps the file it opened, untouched by the install.
  EXPECT_EQ(query(second, 45, 5), "Europe/Paris");
  EXPECT_EQ(query(first, 45, 5), "Update/Zone");
}

TEST_F(TimeZoneTest, TwoZonesComeBackToBackInScanOrder) {
  writeBytes(device.installed(),
             zoneDatabase({{"Zone/B", 45, 5, 55, 15}, {"Zone/A", 40, 0, 50, 10}}));
  EXPECT_EQ(query(init(), 47, 7), "Zone/AZone/B");
}

// A zone record that cannot be read does not count: the manager answers with
// the zones it can name, nothing when it can name none, and the band only
// where no zone holds the point. The database passes the digest check: its
// digest is that of the damaged bytes.
TEST_F(TimeZoneTest, ZoneRecordsThatCannotBeReadAreLeftOutOfTheAnswer) {
  std::vector<uint8_t> bytes = zoneDatabase({{"Zone/B", 45, 5, 55, 15}, {"Zone/A", 40, 0, 50, 10}});
  bytes.resize(bytes.size() - kZDDigestSize);
  // Zone/B's record, its length and its text, overwritten: its number never
  // ends.
  std::vector<uint8_t> stored = {6};
  for (char c : std::string("Zone/B")) stored.push_back(static_cast<uint8_t>(c ^ kZDTextMask));
  const auto at = std::search(bytes.begin(), bytes.end(), stored.begin(), stored.end());
  ASSERT_NE(at, bytes.end());
  std::fill(at, at + static_cast<std::ptrdiff_t>(stored.size()), 0xFF);
  writeBytes(device.installed(), withDigest(bytes));
  jlong handle = init();
  EXPECT_TRUE(loggedLine("use timezone db file:" + device.installed()));
  EXPECT_EQ(query(handle, 47, 7), "Zone/A");  // in both zones
  EXPECT_EQ(query(handle, 52, 12), "");       // in Zone/B alone
  EXPECT_EQ(query(handle, 42, 2), "Zone/A");
  EXPECT_EQ(query(handle, 0, -30), "\"Etc/GMT+2\"");
}

TEST_F(TimeZoneTest, NoZoneGivesTheQuotedBandTextAndNoSafezone) {
  writeBytes(device.installed(), parisDb());
  jlong handle = init();
  host::clearLog();
  EXPECT_EQ(query(handle, 0, 7.5), "\"Etc/GMT-1\"");
  EXPECT_EQ(query(handle, 0, -179.9), "\"Etc/GMT+12\"");
  EXPECT_EQ(query(handle, 0, 0), "\"Etc/GMT\"");
  EXPECT_EQ(query(handle, 91, 0), "\"error:error input\"");
  EXPECT_TRUE(loggedLine("Try to get time zone from etc area!"));
  EXPECT_TRUE(loggedLine("Etc time zone : \"Etc/GMT-1\" "));
  for (const auto& line : logged()) EXPECT_EQ(line.rfind("Safezone", 0), std::string::npos) << line;
}

// The manager's queries with info lines of its tag written, and with them
// filtered out as ANDROID_LOG_TAGS=*:e leaves them when no capture is kept
// (the host log layer then sets liblog's lowest priority to errors).
class LoggedSafezoneTest : public TimeZoneTest {
 protected:
  // Sets liblog's lowest priority for the object's life.
  struct LowestPriority {
    explicit LowestPriority(int prio) : before(__android_log_set_minimum_priority(prio)) {}
    ~LowestPriority() { __android_log_set_minimum_priority(before); }
    int before;
  };

  // The whole 100-byte buffer the manager fills.
  static std::string answer(android::TimeZoneDB* manager, float lat, float lon) {
    char buffer[100] = {};
    manager->locationToTimeZone(lat, lon, buffer, sizeof buffer);
    return std::string(buffer, sizeof buffer);
  }
};

// The line carries the lookup's own distance to the nearest edge, as the zone
// module gives it for the point (two overlapping boxes: points near an edge
// of one, of the other, in both, in one only, at several distances).
TEST_F(LoggedSafezoneTest, SafezoneLineCarriesTheLookupsDistanceWhileInfoIsWritten) {
  const std::vector<uint8_t> bytes =
      zoneDatabase({{"Zone/B", 45, 5, 55, 15}, {"Zone/A", 40, 0, 50, 10}});
  writeBytes(device.installed(), bytes);
  const std::string copy = device.installedDir() + "/copy.bin";
  writeBytes(copy, bytes);
  ZDDatabase* zd = ZDOpenDatabase(copy.c_str());
  ASSERT_NE(zd, nullptr);
  android::TimeZoneDB* manager = android::TimeZoneDB::createTimeZoneDB();
  ASSERT_TRUE(__android_log_is_loggable(ANDROID_LOG_INFO, kTag, ANDROID_LOG_INFO));
  const std::pair<float, float> points[] = {{47, 7},     {45.5f, 5.5f}, {41, 1},  {49.9f, 9.9f},
                                            {54, 14.5f}, {42.25f, 3},   {52, 12}, {47.5f, 9.99f}};
  std::set<std::string> distinct;
  for (const auto& [lat, lon] : points) {
    SCOPED_TRACE(std::to_string(lat) + " " + std::to_string(lon));
    float safezone = -1;
    ZDResult* results = ZDLookup(zd, lat, lon, &safezone);
    ASSERT_NE(results, nullptr);
    ASSERT_NE(results[0].code, ZDLookupResult::End);
    ZDFreeResults(results);
    char line[64];
    snprintf(line, sizeof line, "Safezone: %f\n", safezone);
    distinct.insert(line);
    host::clearLog();
    answer(manager, lat, lon);
    std::vector<std::string> safezoneLines;
    for (const std::string& m : logged()) {
      if (m.rfind("Safezone", 0) == 0) safezoneLines.push_back(m);
    }
    EXPECT_EQ(safezoneLines, std::vector<std::string>{line});
  }
  // Distances that differ from point to point, none of them the 0 the
  // manager starts from.
  EXPECT_EQ(distinct.size(), std::size(points));
  EXPECT_EQ(distinct.count("Safezone: 0.000000\n"), 0u);
  ZDCloseDatabase(zd);
}

// With info filtered the lookup is not asked for the safezone, and every
// answer is byte for byte the one given while info is written: on a small
// database, and on the world database when ZELK_WORLD_DB names it (borders,
// a cut between pieces of one zone, overlapping zones, the sea, the poles,
// the meridian, out of range).
TEST_F(LoggedSafezoneTest, AnswersWithInfoFilteredAreThoseGivenWhileInfoIsWritten) {
  struct Case {
    const char* database;
    std::vector<std::pair<float, float>> points;
  };
  const std::vector<std::pair<float, float>> small = {
      {47, 7}, {52, 12}, {42, 2}, {45, 5}, {50, 10}, {55, 15}, {40, 0}, {0, -30}, {91, 0}};
  std::vector<Case> cases = {{nullptr, small}};
  if (const char* world = getenv("ZELK_WORLD_DB")) {
    cases.push_back({world,
                     {{48.8566f, 2.3522f},  // Paris
                      {47.2f, 9.52f},       // Vaduz, a few km from two borders
                      {47.24f, 9.53f},      // by the Rhine, Vaduz and Zurich
                      {43.8f, 87.6f},       // Urumqi and Shanghai, overlapping
                      {31.5f, 34.47f},      // Gaza
                      {60, 90},             // a cut edge between pieces of a zone
                      {44.95f, 34.1f},      // Simferopol
                      {0, -140},            // the sea
                      {-90, 0},             // the south pole
                      {90, 0},              // the north pole, at sea
                      {-16.8f, 180},        // the meridian, Fiji
                      {-16.8f, -180},
                      {51.4416f, 5.4697f},  // Baarle, enclaves
                      {27.7f, 85.3f},       // Kathmandu
                      {0, 181}}});          // out of range
  } else {
    std::cerr << "world points skipped: set ZELK_WORLD_DB to the world database\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.database ? c.database : "two boxes");
    if (c.database != nullptr) {
      std::filesystem::remove(device.installed());
      std::filesystem::copy_file(c.database, device.installed());
    } else {
      writeBytes(device.installed(),
                 zoneDatabase({{"Zone/B", 45, 5, 55, 15}, {"Zone/A", 40, 0, 50, 10}}));
    }
    android::TimeZoneDB* manager = android::TimeZoneDB::createTimeZoneDB();
    // The table while info is written, then with it filtered: first while
    // the index is still wanted (the lookups answer by the plain scan), then
    // through the index the lookups have built.
    std::vector<std::string> written;
    for (const auto& [lat, lon] : c.points) written.push_back(answer(manager, lat, lon));
    int zones = 0, bands = 0;
    for (const char* phase : {"plain scan", "index"}) {
      SCOPED_TRACE(phase);
      if (std::string(phase) == "index") {
        lookUpUntilIndexed([&] { return answer(manager, c.points[0].first, c.points[0].second); },
                           device.installedDir());
        ASSERT_NE(manager->indexOrigin(), ZDIndexOrigin::None);
        for (size_t i = 0; i < c.points.size(); ++i) {
          EXPECT_EQ(answer(manager, c.points[i].first, c.points[i].second), written[i]);
        }
      }
      LowestPriority errorsOnly(ANDROID_LOG_ERROR);
      ASSERT_FALSE(__android_log_is_loggable(ANDROID_LOG_INFO, kTag, ANDROID_LOG_INFO));
      for (size_t i = 0; i < c.points.size(); ++i) {
        const auto& [lat, lon] = c.points[i];
        SCOPED_TRACE(std::to_string(lat) + " " + std::to_string(lon));
        EXPECT_EQ(answer(manager, lat, lon), written[i]);
        const std::string text = written[i].c_str();
        EXPECT_NE(text, kNotOpen);
        zones += !text.empty() && text[0] != '"';
        bands += text.rfind("\"Etc/GMT", 0) == 0;
      }
    }
    // The table reaches zones and the sea's bands alike.
    EXPECT_GE(zones, 2);
    EXPECT_GE(bands, 1);
  }
}

// -180 and +180 are one meridian, and the south pole belongs to the zones
// that reach it: a zone split at the meridian answers on both sides of it and
// just east of -180, a zone reaching -90 answers there. At sea the band still
// follows the longitude's sign: -180 is Etc/GMT+12, +180 Etc/GMT-12.
TEST_F(TimeZoneTest, MeridianAndSouthPoleAnswerAsTheZonesThatReachThem) {
  writeBytes(device.installed(), zoneDatabase({{"Pacific/Fiji", -20, 177, -12, 180},
                                               {"Pacific/Fiji", -20, -180, -12, -178},
                                               {"Antarctica/McMurdo", -90, -180, -80, 180}}));
  const jlong handle = init();
  for (double lon : {-180.0, 180.0, -179.9999, -179.9997, 179.9997, -179.0}) {
    EXPECT_EQ(query(handle, -16.8, lon), "Pacific/Fiji") << lon;
  }
  for (double lon : {-180.0, -90.0, 0.0, 100.0, 180.0}) {
    EXPECT_EQ(query(handle, -90, lon), "Antarctica/McMurdo") << lon;
  }
  EXPECT_EQ(query(handle, 0, -180), "\"Etc/GMT+12\"");
  EXPECT_EQ(query(handle, 0, 180), "\"Etc/GMT-12\"");
}

TEST_F(TimeZoneTest, AnswersOf98BytesPassAnd99BytesAreTooLong) {
  std::string fits = "Long/" + std::string(93, 'a');
  std::string over = "Long/" + std::string(94, 'b');
  ASSERT_EQ(fits.size(), 98u);
  writeBytes(device.installed(), zoneDatabase({{fits, 40, 0, 50, 10}, {over, -50, 0, -40, 10}}));
  jlong handle = init();
  EXPECT_EQ(query(handle, 45, 5), fits);
  EXPECT_EQ(query(handle, -45, 5), "error:the timezone buf is too small!");
}

// Buffer sizes other than the bridge's 100 are reached through the manager.
TEST_F(TimeZoneTest, ThirteenCharacterZoneFitsFifteenBytesNotFourteen) {
  writeBytes(device.installed(), zoneDatabase({{"America/Bahia", 40, 0, 50, 10}}));
  android::TimeZoneDB manager;
  char buffer[32];
  memset(buffer, 0, sizeof(buffer));
  manager.locationToTimeZone(45, 5, buffer, 15);
  EXPECT_STREQ(buffer, "America/Bahia");
  // Too small: the error text, cut to the 14 bytes the caller has.
  memset(buffer, 0, sizeof(buffer));
  manager.locationToTimeZone(45, 5, buffer, 14);
  EXPECT_STREQ(buffer, "error:the tim");
}

// The longitude zone text fits when its length plus 2 is at most the size.
TEST_F(TimeZoneTest, LongitudeZoneTextFitsTwoBytesMoreThanItsLength) {
  writeBytes(device.installed(), parisDb());
  android::TimeZoneDB manager;
  const struct {
    float latitude, longitude;
    std::string text;
  } cases[] = {
      {0, 7.5f, "\"Etc/GMT-1\""},
      {0, 0, "\"Etc/GMT\""},
      {0, -179.9f, "\"Etc/GMT+12\""},
      {91, 0, "\"error:error input\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const int32_t fits = static_cast<int32_t>(c.text.size()) + 2;
    char buffer[64];
    memset(buffer, 0, sizeof(buffer));
    manager.locationToTimeZone(c.latitude, c.longitude, buffer, fits);
    EXPECT_STREQ(buffer, c.text.c_str());
    memset(buffer, 0, sizeof(buffer));
    manager.locationToTimeZone(c.latitude, c.longitude, buffer, fits - 1);
    EXPECT_EQ(std::string(buffer),
              std::string("error:the timezone buf is too small!").substr(0, fits - 2));
  }
}

// Zone ids reach the VM as modified UTF-8 whatever bytes the database holds:
// well-formed text as it is, anything else repaired.
TEST_F(TimeZoneTest, ZoneIdsThatAreNotModifiedUtf8ComeBackRepaired) {
  const struct {
    const char* name;
    std::string zone;
    std::u16string answer;
  } cases[] = {
      {"stray bytes", "Bad/\xFF\xFEZone", u"Bad/\uFFFD\uFFFDZone"},
      {"four bytes", "Emoji/\xF0\x9F\x98\x80", u"Emoji/\xD83D\xDE00"},
      {"cut sequence", "Cut/\xE2\x82", u"Cut/\uFFFD\uFFFD"},
      {"overlong", "Over/\xC0\xAF", u"Over/\uFFFD\uFFFD"},
      {"well-formed", "Am\xC3\xA9rique/S\xC3\xA3o_\xE2\x82\xAC", u"Am\u00E9rique/S\u00E3o_\u20AC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(device.installed(), zoneDatabase({{c.zone, 40, 0, 50, 10}}));
    jlong handle = init();
    LocalFrame frame;
    auto s = call<jstring>(kClass, "nativeLocationToTimeZone", "(JDD)Ljava/lang/String;", handle,
                           45.0, 5.0);
    ASSERT_NE(s, nullptr);
    std::u16string units(static_cast<size_t>(env()->GetStringLength(s)), u'\0');
    env()->GetStringRegion(s, 0, static_cast<jsize>(units.size()),
                           reinterpret_cast<jchar*>(units.data()));
    EXPECT_TRUE(units == c.answer);
  }
}

TEST_F(TimeZoneTest, ErrorTextsAreCutToASmallBuffer) {
  android::TimeZoneDB manager;  // no database
  char buffer[16];
  memset(buffer, 'x', sizeof(buffer));
  manager.locationToTimeZone(45, 5, buffer, 10);
  EXPECT_STREQ(buffer, "error:The");
  EXPECT_EQ(buffer[10], 'x');
}

TEST_F(TimeZoneTest, HandleZeroIsAnsweredAsNoDatabase) {
  EXPECT_EQ(query(0, 45, 5), kNotOpen);
  EXPECT_EQ(update(0), -1);
}

TEST_F(TimeZoneTest, ManagerHelpersReportVersionAndDigest) {
  writeBytes(device.installed(), parisDb());
  android::TimeZoneDB manager;
  EXPECT_EQ(manager.getDBVersion(), 7);
  uint8_t digest[20];
  const auto& db = parisDb();
  EXPECT_EQ(manager.sha1(db.data(), digest, static_cast<uint32_t>(db.size() - 20)), 0);
  EXPECT_EQ(0, memcmp(digest, db.data() + db.size() - 20, 20));
  manager.closeDB();
  EXPECT_EQ(manager.getDBVersion(), -1);
}

}  // namespace
