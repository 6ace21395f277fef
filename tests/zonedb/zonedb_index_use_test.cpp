// How a database comes by its index (ZDUseIndex and its kin): the file at
// the index path is opened without following links and never written
// through, mapped only after its header passes (and, for the system server,
// only when it is the process's own and no one else may write it); the
// index is bounded by its database; the process holds one per database
// file, built once however many threads and processes ask at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../common/child_bound.h"
#include "test_support.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"
#include "timezone/zonedb_index_cleanup.h"
#include "timezone/zonedb_internal.h"
#include "zdtool/database_writer.h"

namespace {

using zdtest::DatabasePtr;
using zdtest::Describe;
using zdtest::IndexBytes;
using zdtest::ReadFile;
using zdtest::TempFile;

constexpr ZDIndexPolicy kManager = {true, true, 10000};
constexpr ZDIndexPolicy kTool = {false, false, 0};

uint8_t gPrecision = 21;  // of the databases the helpers below write

zdtool::UnitPoint Units(double lat, double lon) {
  const double scale = std::ldexp(1.0, gPrecision - 1);
  return {static_cast<int32_t>(std::lround(lat * scale / 90.0)),
          static_cast<int32_t>(std::lround(lon * scale / 180.0))};
}

zdtool::UnitRing Rect(double s, double w, double n, double e) {
  return zdtool::UnitRing{Units(s, w), Units(n, w), Units(n, e), Units(s, e)};
}

// A few zones: squares, a ring of 300 vertices and a framed one.
std::vector<uint8_t> Zones(uint8_t precision = 21) {
  gPrecision = precision;
  zdtool::DatabaseHeader header;
  header.precision = precision;
  header.fieldNames = {"tzid"};
  zdtool::DatabaseWriter writer(header);
  std::string error;
  EXPECT_TRUE(writer.AddPolygon({"Test/A"}, {Rect(0, 0, 2, 2)}, &error)) << error;
  EXPECT_TRUE(
      writer.AddPolygon({"Test/B"}, {Rect(-2, 3, 0, 5), Rect(-1.5, 3.5, -0.5, 4.5)}, &error))
      << error;
  zdtool::UnitRing ring;
  for (int i = 0; i < 300; ++i) {
    const double t = 2 * M_PI * i / 300;
    ring.push_back(
        Units(3 + 1.5 * std::sin(t) * (1 + 0.2 * std::sin(7 * t)), 1 + 1.5 * std::cos(t)));
  }
  EXPECT_TRUE(writer.AddPolygon({"Test/C"}, {ring}, &error)) << error;
  std::vector<uint8_t> file;
  EXPECT_TRUE(writer.Build(&file, &error)) << error;
  gPrecision = 21;
  return file;
}

// `count` rectangles over the whole world, each a little inside the one
// before: every cell of any grid holds every one of them.
std::vector<uint8_t> WorldRectangles(int count) {
  zdtool::DatabaseHeader header;
  header.fieldNames = {"tzid"};
  zdtool::DatabaseWriter writer(header);
  std::string error;
  for (int i = 0; i < count; ++i) {
    const double in = 0.01 * i;
    EXPECT_TRUE(writer.AddPolygon({"Test/W" + std::to_string(i)},
                                  {Rect(-89 + in, -179 + in, 89 - in, 179 - in)}, &error))
        << error;
  }
  std::vector<uint8_t> file;
  EXPECT_TRUE(writer.Build(&file, &error)) << error;
  return file;
}

// Points (within the given box) whose answer differs from the plain scan's.
int Differences(const ZDDatabase* db, float south = -3, float west = -1, float north = 5,
                float east = 6) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> lat(south, north), lon(west, east);
  int differences = 0;
  for (int i = 0; i < 2000; ++i) {
    const float la = lat(rng), lo = lon(rng);
    float a = -1, b = -1;
    ZDResult* index = ZDLookup(db, la, lo, &a);
    ZDResult* scan = ZDLookupByScan(db, la, lo, &b);
    if (Describe(index, a) != Describe(scan, b) && ++differences <= 3) {
      ADD_FAILURE() << "at " << la << ", " << lo << ": " << Describe(index, a) << " vs "
                    << Describe(scan, b);
    }
    ZDFreeResults(index);
    ZDFreeResults(scan);
  }
  return differences;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A fresh directory, removed (with what is left in it) with the object.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/zonedb-use-XXXXXX";
    path_ = mkdtemp(name) != nullptr ? name : "";
  }
  ~TempDir() {
    if (!path_.empty()) system(("rm -rf '" + path_ + "'").c_str());
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// ---------------------------------------------------------------------------
// What lies at the index path.

// A link at the index path is never followed: not to map what it names, not
// to write there. The manager removes a link or anything else that is not a
// regular file and writes its own file, mode 0600; a directory stays, and
// the index is then kept in memory.
TEST(ZoneDbIndexPath, LinksAndOtherFilesAreNeverFollowedNorWrittenThrough) {
  TempFile database(Zones());
  DatabasePtr probe(ZDOpenDatabaseUnindexed(database.path().c_str()));
  ASSERT_NE(probe, nullptr);
  const std::vector<uint8_t> good = IndexBytes(probe.get());
  const std::vector<uint8_t> victimBytes = {'k', 'e', 'e', 'p'};

  struct Case {
    const char* name;
    std::function<void(const TempDir&, const std::string& path)> make;
    ZDIndexOrigin origin;  // after the manager's ZDUseIndex
    bool regularAfter;     // a regular file of the manager's at the path then
  };
  const Case cases[] = {
      {"a link to another file",
       [](const TempDir& dir, const std::string& path) {
         ASSERT_EQ(symlink(dir.File("victim").c_str(), path.c_str()), 0);
       },
       ZDIndexOrigin::File, true},
      {"a link to a good index",
       [&](const TempDir& dir, const std::string& path) {
         WriteFile(dir.File("good.idx"), good);
         ASSERT_EQ(symlink(dir.File("good.idx").c_str(), path.c_str()), 0);
       },
       ZDIndexOrigin::File, true},
      {"a dangling link",
       [](const TempDir& dir, const std::string& path) {
         ASSERT_EQ(symlink(dir.File("nowhere/made.idx").c_str(), path.c_str()), 0);
       },
       ZDIndexOrigin::File, true},
      {"a FIFO",
       [](const TempDir&, const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       ZDIndexOrigin::File, true},
      {"a directory",
       [](const TempDir&, const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
       ZDIndexOrigin::Memory, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.File("victim"), victimBytes);
    ASSERT_EQ(chmod(dir.File("victim").c_str(), 0600), 0);
    const std::string path = dir.File("db.idx");
    c.make(dir, path);
    DatabasePtr db(ZDOpenDatabaseUnindexed(database.path().c_str()));
    ASSERT_NE(db, nullptr);
    // Mapping alone refuses whatever is not a regular file at the path.
    EXPECT_EQ(ZDAttachIndexFile(db.get(), path.c_str()), ZDIndexStatus::Unreadable);
    EXPECT_EQ(ZDMapIndexFile(db.get(), path.c_str(), &kTool), ZDIndexStatus::Unreadable);
    EXPECT_EQ(ZDIndexFileStatus(db.get(), path.c_str()), ZDIndexStatus::Unreadable);
    EXPECT_EQ(ZDGetIndexOrigin(db.get()), ZDIndexOrigin::None);

    ZDIndexReport report;
    EXPECT_EQ(ZDUseIndex(db.get(), path.c_str(), &kManager, &report), c.origin);
    EXPECT_EQ(report.file, ZDIndexStatus::Unreadable);
    EXPECT_EQ(ReadFile(dir.File("victim")), victimBytes);
    struct stat st;
    ASSERT_EQ(stat(dir.File("victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(access(dir.File("nowhere").c_str(), F_OK), 0);
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    if (c.regularAfter) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(ReadFile(path), good);
      EXPECT_EQ(report.write, ZDIndexStatus::Ok);
    } else {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(report.write, ZDIndexStatus::WriteFailed);
    }
    EXPECT_EQ(Differences(db.get()), 0);
  }
}

// What stands at the lock path `path`.lock and is not a regular file: the
// manager's build (ZDUseIndex writing) removes it, never following a link,
// and makes its lock file there (a directory only when it is empty: what it
// holds stays, and the index is kept in memory); the tools' write
// (ZDWriteIndexFile) leaves it alone and fails, as it does for such a file
// at the index path itself.
TEST(ZoneDbIndexPath, WhatIsNoRegularFileAtTheLockPathIsRemovedByTheManagerOnly) {
  TempFile database(Zones());
  DatabasePtr probe(ZDOpenDatabaseUnindexed(database.path().c_str()));
  ASSERT_NE(probe, nullptr);
  const std::vector<uint8_t> good = IndexBytes(probe.get());
  probe.reset();
  const std::vector<uint8_t> victimBytes = {'k', 'e', 'e', 'p'};
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const std::string& lock)> make;
    bool managerWrites;  // else the directory stays and the index is in memory
  };
  const Case cases[] = {
      {"a FIFO",
       [](const TempDir&, const std::string& lock) { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); },
       true},
      {"an empty directory",
       [](const TempDir&, const std::string& lock) { ASSERT_EQ(mkdir(lock.c_str(), 0700), 0); },
       true},
      {"a directory that holds a file",
       [&](const TempDir&, const std::string& lock) {
         ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
         WriteFile(lock + "/inside", victimBytes);
       },
       false},
      {"a link to another file",
       [](const TempDir& dir, const std::string& lock) {
         ASSERT_EQ(symlink(dir.File("victim").c_str(), lock.c_str()), 0);
       },
       true},
      {"a link that leads nowhere",
       [](const TempDir& dir, const std::string& lock) {
         ASSERT_EQ(symlink(dir.File("nowhere/made.lock").c_str(), lock.c_str()), 0);
       },
       true},
      {"a link to a directory",
       [](const TempDir& dir, const std::string& lock) {
         ASSERT_EQ(mkdir(dir.File("elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(symlink(dir.File("elsewhere").c_str(), lock.c_str()), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.File("victim"), victimBytes);
    ASSERT_EQ(chmod(dir.File("victim").c_str(), 0600), 0);
    const std::string path = dir.File("db.idx");
    const std::string lock = path + ".lock";
    c.make(dir, lock);
    struct stat before;
    ASSERT_EQ(lstat(lock.c_str(), &before), 0);

    // The tools': refused, nothing removed, nothing written.
    DatabasePtr tool(ZDOpenDatabaseUnindexed(database.path().c_str()));
    ASSERT_NE(tool, nullptr);
    errno = 0;
    EXPECT_EQ(ZDWriteIndexFile(tool.get(), path.c_str()), ZDIndexStatus::WriteFailed);
    EXPECT_EQ(errno, EEXIST);
    struct stat st;
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, before.st_mode & S_IFMT);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    tool.reset();

    // The manager's: removed and made a lock file, the index written.
    DatabasePtr db(ZDOpenDatabaseUnindexed(database.path().c_str()));
    ASSERT_NE(db, nullptr);
    ZDIndexReport report;
    const ZDIndexOrigin origin = ZDUseIndex(db.get(), path.c_str(), &kManager, &report);
    EXPECT_EQ(ReadFile(dir.File("victim")), victimBytes);
    ASSERT_EQ(stat(dir.File("victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(access(dir.File("nowhere").c_str(), F_OK), 0);
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    if (c.managerWrites) {
      EXPECT_EQ(origin, ZDIndexOrigin::File);
      EXPECT_EQ(report.write, ZDIndexStatus::Ok);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(ReadFile(path), good);
    } else {
      EXPECT_EQ(origin, ZDIndexOrigin::Memory);
      EXPECT_EQ(report.write, ZDIndexStatus::WriteFailed);
      EXPECT_EQ(report.writeErrno, ENOTEMPTY);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(ReadFile(lock + "/inside"), victimBytes);
      EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
    if (access(dir.File("elsewhere").c_str(), F_OK) == 0) {
      EXPECT_EQ(system(("test -z \"$(ls -A '" + dir.File("elsewhere") + "')\"").c_str()), 0)
          << "something was made where the link led";
    }
    EXPECT_EQ(Differences(db.get()), 0);
  }
}

// A write that cannot have the lock within its wait gives up, Busy, and
// leaves nothing; once the lock is free it writes.
TEST(ZoneDbIndexPath, AWriteThatCannotHaveTheLockIsBusyAndWritesNothing) {
  TempFile database(Zones());
  DatabasePtr db(ZDOpenDatabaseUnindexed(database.path().c_str()));
  ASSERT_NE(db, nullptr);
  TempDir dir;
  const std::string path = dir.File("db.idx");
  const int held = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);  // another open file description: excludes this process too
  const ZDIndexPolicy impatient = {false, false, 50, true};
  errno = 0;
  EXPECT_EQ(ZDWriteIndexFile(db.get(), path.c_str(), &impatient), ZDIndexStatus::Busy);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(system(("test \"$(ls -A '" + dir.File("") + "')\" = db.idx.lock").c_str()), 0)
      << "something beside the lock file";
  close(held);
  EXPECT_EQ(ZDWriteIndexFile(db.get(), path.c_str(), &impatient), ZDIndexStatus::Ok);
  EXPECT_EQ(ReadFile(path), IndexBytes(db.get()));
}

// The manager's index files are 0600 whatever the umask; the tools' (and
// the library's) 0666 less it.
TEST(ZoneDbIndexPath, TheManagersFilesArePrivateAndTheToolsFollowTheUmask) {
  TempFile database(Zones());
  const struct {
    mode_t umask;
    mode_t tool, manager;
  } cases[] = {{022, 0644, 0600}, {000, 0666, 0600}, {027, 0640, 0600}, {077, 0600, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.umask));
    TempDir dir;
    const mode_t saved = umask(c.umask);
    DatabasePtr tool(ZDOpenDatabaseUnindexed(database.path().c_str()));
    ASSERT_NE(tool, nullptr);
    const ZDIndexStatus written = ZDWriteIndexFile(tool.get(), dir.File("tool.idx").c_str());
    tool.reset();
    DatabasePtr manager(ZDOpenDatabaseUnindexed(database.path().c_str()));
    ASSERT_NE(manager, nullptr);
    ZDIndexReport report;
    ZDUseIndex(manager.get(), dir.File("manager.idx").c_str(), &kManager, &report);
    manager.reset();
    umask(saved);
    ASSERT_EQ(written, ZDIndexStatus::Ok);
    ASSERT_EQ(report.write, ZDIndexStatus::Ok);
    for (const auto& [name, mode] : {std::pair{"tool.idx", c.tool},
                                     {"tool.idx.lock", c.tool},
                                     {"manager.idx", c.manager},
                                     {"manager.idx.lock", c.manager}}) {
      struct stat st;
      ASSERT_EQ(stat(dir.File(name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 07777, mode) << name;
    }
  }
}

// The manager maps only a regular file of its own user that neither group
// nor others may write; the tools and the library the same, or root's (a
// policy without the rule maps any regular file it can read). A file the
// manager refuses it writes anew, as its own.
TEST(ZoneDbIndexPath, TheManagerMapsOnlyItsOwnFilesThatOnlyItMayWrite) {
  TempFile database(Zones());
  DatabasePtr probe(ZDOpenDatabaseUnindexed(database.path().c_str()));
  ASSERT_NE(probe, nullptr);
  const std::vector<uint8_t> good = IndexBytes(probe.get());
  struct Case {
    mode_t mode;
    bool otherOwner;  // made another user's (possible only as root)
    ZDIndexStatus manager;
  };
  const Case cases[] = {
      {0600, false, ZDIndexStatus::Ok},        {0644, false, ZDIndexStatus::Ok},
      {0400, false, ZDIndexStatus::Ok},        {0620, false, ZDIndexStatus::Untrusted},
      {0602, false, ZDIndexStatus::Untrusted}, {0666, false, ZDIndexStatus::Untrusted},
      {0600, true, ZDIndexStatus::Untrusted},  {0644, true, ZDIndexStatus::Untrusted},
  };
  ZDIndexPolicy toolRule{true, false, 0};
  toolRule.rootFilesToo = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.otherOwner ? " of another user" : ""));
    if (c.otherOwner && geteuid() != 0) continue;  // no file of another user can be made
    TempDir dir;
    const std::string path = dir.File("db.idx");
    WriteFile(path, good);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(chown(path.c_str(), geteuid() + 1000, getegid() + 1000), 0);
    }

    DatabasePtr tool(ZDOpenDatabaseUnindexed(database.path().c_str()));
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(ZDMapIndexFile(tool.get(), path.c_str(), &kTool), ZDIndexStatus::Ok);
    tool.reset();
    // This user's file is root's only when this user is root: the rule is
    // the manager's here (root's files from another user: the trust tests).
    DatabasePtr ruled(ZDOpenDatabaseUnindexed(database.path().c_str()));
    ASSERT_NE(ruled, nullptr);
    EXPECT_EQ(ZDMapIndexFile(ruled.get(), path.c_str(), &toolRule), c.manager);
    ruled.reset();
    DatabasePtr manager(ZDOpenDatabaseUnindexed(database.path().c_str()));
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(ZDMapIndexFile(manager.get(), path.c_str(), &kManager), c.manager);
    manager.reset();  // its index is no longer the process's

    DatabasePtr writer(ZDOpenDatabaseUnindexed(database.path().c_str()));
    ASSERT_NE(writer, nullptr);
    ZDIndexReport report;
    EXPECT_EQ(ZDUseIndex(writer.get(), path.c_str(), &kManager, &report), ZDIndexOrigin::File);
    EXPECT_EQ(report.file, c.manager);
    EXPECT_EQ(report.write,
              c.manager == ZDIndexStatus::Ok ? ZDIndexStatus::Missing : ZDIndexStatus::Ok);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    if (c.manager != ZDIndexStatus::Ok) {
      EXPECT_EQ(st.st_uid, geteuid());
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_EQ(Differences(writer.get()), 0);
  }
}

// The header is read and checked before anything is mapped: a large file at
// the path is refused for its size (no more than twice the database and
// 256 KiB) without a page of it read, whatever its header says.
TEST(ZoneDbIndexPath, TheHeaderAndTheSizeAreCheckedBeforeAnythingIsMapped) {
  TempFile database(Zones());
  DatabasePtr db(ZDOpenDatabaseUnindexed(database.path().c_str()));
  ASSERT_NE(db, nullptr);
  const std::vector<uint8_t> good = IndexBytes(db.get());
  const uint64_t limit = 2 * (static_cast<uint64_t>(ZDGetLength(db.get())) + 20) + (256 << 10);
  ASSERT_LT(good.size(), limit);
  TempDir dir;
  const std::string path = dir.File("db.idx");
  struct Case {
    const char* name;
    uint64_t size;          // the file's size, its bytes after the header zero
    bool headerClaimsSize;  // the header's size made the file's
    ZDIndexStatus status;
  };
  const Case cases[] = {
      {"just within the bound", limit, true, ZDIndexStatus::Damaged},
      {"one byte past the bound", limit + 1, true, ZDIndexStatus::TooLarge},
      {"4 GiB claiming it", uint64_t{4} << 30, true, ZDIndexStatus::TooLarge},
      {"4 GiB claiming the right size", uint64_t{4} << 30, false, ZDIndexStatus::TooLarge},
      {"the right size", good.size(), false, ZDIndexStatus::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> header(good.begin(), good.begin() + 320);
    if (c.headerClaimsSize) memcpy(&header[16], &c.size, 8);
    if (c.size == good.size()) header = good;
    WriteFile(path, header);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.size)), 0);  // sparse
    EXPECT_EQ(ZDIndexFileStatus(db.get(), path.c_str()),
              c.status == ZDIndexStatus::Damaged ? ZDIndexStatus::Ok : c.status);
    EXPECT_EQ(ZDAttachIndexFile(db.get(), path.c_str()), c.status);
  }
  EXPECT_EQ(Differences(db.get()), 0);
}

TEST(ZoneDbIndexPath, TheHeaderTellsWhoseIndexAFileIs) {
  TempFile database(Zones());
  DatabasePtr db(ZDOpenDatabaseUnindexed(database.path().c_str()));
  ASSERT_NE(db, nullptr);
  std::vector<uint8_t> other = Zones();
  other[other.size() - 1] ^= 1;  // another digest: another database
  TempFile otherDatabase(other);
  DatabasePtr otherDb(ZDOpenDatabaseUnindexed(otherDatabase.path().c_str()));
  ASSERT_NE(otherDb, nullptr);
  TempDir dir;
  WriteFile(dir.File("own.idx"), IndexBytes(db.get()));
  WriteFile(dir.File("other.idx"), IndexBytes(otherDb.get()));
  WriteFile(dir.File("text.idx"), {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'n', 'd', 'e', 'x'});
  EXPECT_EQ(ZDIndexFileStatus(db.get(), dir.File("own.idx").c_str()), ZDIndexStatus::Ok);
  EXPECT_EQ(ZDIndexFileStatus(otherDb.get(), dir.File("other.idx").c_str()), ZDIndexStatus::Ok);
  EXPECT_EQ(ZDIndexFileStatus(db.get(), dir.File("other.idx").c_str()), ZDIndexStatus::Stale);
  EXPECT_EQ(ZDIndexFileStatus(db.get(), dir.File("text.idx").c_str()), ZDIndexStatus::Foreign);
  EXPECT_EQ(ZDIndexFileStatus(db.get(), dir.File("absent.idx").c_str()), ZDIndexStatus::Missing);
  EXPECT_EQ(ZDGetIndexOrigin(db.get()), ZDIndexOrigin::None);
}

// ---------------------------------------------------------------------------
// The bound.

// A database's index is at most twice the database and 256 KiB: a small
// database of polygons over wide areas gets a coarser grid, and one whose
// index would exceed the bound even so is looked up by the plain scan.
TEST(ZoneDbIndexSize, AnIndexIsBoundedByItsDatabase) {
  struct Case {
    int rectangles;
    bool indexed;
  };
  for (const Case& c : {Case{15, true}, Case{400, false}}) {
    SCOPED_TRACE(c.rectangles);
    TempFile database(WorldRectangles(c.rectangles));
    DatabasePtr db(ZDOpenDatabaseUnindexed(database.path().c_str()));
    ASSERT_NE(db, nullptr);
    const uint64_t limit = 2 * (static_cast<uint64_t>(ZDGetLength(db.get())) + 20) + (256 << 10);
    uint8_t* bytes = nullptr;
    size_t size = 0;
    const ZDIndexStatus made = ZDMakeIndexBytes(db.get(), &bytes, &size);
    EXPECT_EQ(made, c.indexed ? ZDIndexStatus::Ok : ZDIndexStatus::TooLarge);
    if (made == ZDIndexStatus::Ok) {
      EXPECT_LE(size, limit);
    }
    free(bytes);
    TempDir dir;
    // A link left at the path goes, whether or not an index takes its place.
    ASSERT_EQ(symlink(dir.File("elsewhere").c_str(), dir.File("db.idx").c_str()), 0);
    ZDIndexReport report;
    EXPECT_EQ(ZDUseIndex(db.get(), dir.File("db.idx").c_str(), &kManager, &report),
              c.indexed ? ZDIndexOrigin::File : ZDIndexOrigin::None);
    EXPECT_EQ(report.build, made);
    struct stat st;
    EXPECT_EQ(lstat(dir.File("db.idx").c_str(), &st) == 0, c.indexed);
    EXPECT_NE(access(dir.File("elsewhere").c_str(), F_OK), 0);
    if (c.indexed) {
      EXPECT_LE(static_cast<uint64_t>(st.st_size), limit);
    }
    EXPECT_EQ(Differences(db.get(), -90, -180, 90, 180), 0);
  }
}

// ---------------------------------------------------------------------------
// The work of a lookup.

// Through the index a lookup tests no polygon the plain scan would not:
// never more polygons, never more vertices.
TEST(ZoneDbIndexWork, ALookupThroughTheIndexTestsNoMoreThanThePlainScan) {
  // At precision 27 the boxes of references are in steps of 16 units, wider
  // than their entries'.
  TempFile small(Zones()), fine(Zones(27));
  std::vector<std::string> paths = {small.path(), fine.path()};
  if (const char* world = getenv("ZELK_WORLD_DB")) paths.push_back(world);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    DatabasePtr db(ZDOpenDatabase(path.c_str()));
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(ZDGetIndexOrigin(db.get()), ZDIndexOrigin::Memory);
    std::mt19937 rng(11);
    const bool world = path != small.path() && path != fine.path();
    std::uniform_real_distribution<float> lat(world ? -90 : -3, world ? 90 : 5);
    std::uniform_real_distribution<float> lon(world ? -180 : -1, world ? 180 : 6);
    uint64_t indexVertices = 0, scanVertices = 0;
    int over = 0;
    // The plain scan of the world takes a millisecond or two a point.
    for (int i = 0; i < (world ? 1500 : 20000); ++i) {
      const float la = lat(rng), lo = lon(rng);
      float a, b;
      ZDLookupWork index{}, scan{};
      ZDFreeResults(ZDLookupCounted(db.get(), la, lo, &a, true, &index));
      ZDFreeResults(ZDLookupCounted(db.get(), la, lo, &b, false, &scan));
      EXPECT_FALSE(index.scanned);
      if ((index.polygons > scan.polygons || index.vertices > scan.vertices) && ++over <= 3) {
        ADD_FAILURE() << "at " << la << ", " << lo << ": " << index.polygons << " polygons of "
                      << index.vertices << " vertices against " << scan.polygons << " of "
                      << scan.vertices;
      }
      indexVertices += index.vertices;
      scanVertices += scan.vertices;
    }
    EXPECT_EQ(over, 0);
    EXPECT_GT(scanVertices, 0u);
    EXPECT_LE(indexVertices, scanVertices);
  }
}

// ---------------------------------------------------------------------------
// One index per database file.

TEST(ZoneDbIndexShare, TheHandlesOfOneFileShareOneIndexReleasedWithTheLast) {
  const std::vector<uint8_t> bytes = Zones();
  TempFile database(bytes);
  TempFile copy(bytes, "copy.bin");
  const size_t sharedBefore = ZDSharedIndexCount();
  const uint64_t buildsBefore = ZDIndexBuildCount();
  DatabasePtr first(ZDOpenDatabase(database.path().c_str()));
  DatabasePtr second(ZDOpenDatabase(database.path().c_str()));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ZDGetIndexOrigin(second.get()), ZDIndexOrigin::Memory);
  EXPECT_EQ(ZDIndexBuildCount() - buildsBefore, 1u);
  EXPECT_EQ(ZDSharedIndexCount() - sharedBefore, 1u);
  // A file of the same bytes is another file: an index of its own.
  DatabasePtr other(ZDOpenDatabase(copy.path().c_str()));
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(ZDIndexBuildCount() - buildsBefore, 2u);
  EXPECT_EQ(ZDSharedIndexCount() - sharedBefore, 2u);
  other.reset();
  EXPECT_EQ(ZDSharedIndexCount() - sharedBefore, 1u);

  // A handle that maps the index file gets the index the process holds.
  TempDir dir;
  WriteFile(dir.File("db.idx"), IndexBytes(first.get()));
  DatabasePtr third(ZDOpenDatabaseUnindexed(database.path().c_str()));
  ASSERT_NE(third, nullptr);
  ZDIndexReport report;
  EXPECT_EQ(ZDUseIndex(third.get(), dir.File("db.idx").c_str(), &kManager, &report),
            ZDIndexOrigin::Memory);
  EXPECT_TRUE(report.shared);

  first.reset();
  EXPECT_EQ(Differences(second.get()), 0);
  EXPECT_EQ(ZDSharedIndexCount() - sharedBefore, 1u);
  second.reset();
  third.reset();
  EXPECT_EQ(ZDSharedIndexCount(), sharedBefore);
  // Once released, the next open builds again.
  DatabasePtr again(ZDOpenDatabase(database.path().c_str()));
  EXPECT_EQ(ZDIndexBuildCount() - buildsBefore, 3u);
}

// Threads that open the same database at once build its index once: those
// that come while it is built wait for it.
TEST(ZoneDbIndexShare, ThreadsOpeningAtOnceBuildOnce) {
  const char* world = getenv("ZELK_WORLD_DB");
  const std::vector<uint8_t> bytes = Zones();
  TempFile small(bytes);
  const std::string path = world != nullptr ? world : small.path();
  const uint64_t buildsBefore = ZDIndexBuildCount();
  constexpr int kThreads = 4;
  std::vector<DatabasePtr> handles(kThreads);
  for (auto& handle : handles) {
    handle.reset(ZDOpenDatabaseUnindexed(path.c_str()));
    ASSERT_NE(handle, nullptr);
  }
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::vector<ZDIndexOrigin> origins(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      origins[i] = ZDUseIndex(handles[i].get(), nullptr, &kTool, nullptr);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ZDIndexBuildCount() - buildsBefore, 1u);
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(origins[i], ZDIndexOrigin::Memory) << i;
  ZDIndexStats a{}, b{};
  ASSERT_TRUE(ZDGetIndexStats(handles[0].get(), &a));
  ASSERT_TRUE(ZDGetIndexStats(handles[3].get(), &b));
  EXPECT_EQ(a.bytes, b.bytes);
}

// Processes that make a first open at once: one builds and writes the file
// under the lock beside it, the others wait for it and map what it wrote.
TEST(ZoneDbIndexShare, ProcessesOpeningAtOnceBuildOnceAndMapWhatTheFirstWrote) {
  const char* world = getenv("ZELK_WORLD_DB");
  const std::vector<uint8_t> bytes = Zones();
  TempFile small(bytes);
  const std::string path = world != nullptr ? world : small.path();
  TempDir dir;
  const std::string index = dir.File("db.idx");
  constexpr int kChildren = 4;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      childbound::DieWithParent();
      close(go[1]);
      ZDSetDiagnosticStream(stderr);
      ZDDatabase* db = ZDOpenDatabaseUnindexed(path.c_str());
      char byte;
      const bool started = read(go[0], &byte, 1) == 0;  // all start when the pipe closes
      ZDIndexReport report;
      const ZDIndexOrigin origin = db != nullptr && started
                                       ? ZDUseIndex(db, index.c_str(), &kManager, &report)
                                       : ZDIndexOrigin::None;
      // 10: built and wrote; 20: mapped what another wrote; else what went wrong.
      int code = 30;
      if (origin == ZDIndexOrigin::File && report.build == ZDIndexStatus::Ok &&
          report.write == ZDIndexStatus::Ok) {
        code = 10;
      } else if (origin == ZDIndexOrigin::File && report.build == ZDIndexStatus::Missing) {
        code = 20;
      }
      _exit(code);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  int built = 0, mapped = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_TRUE(childbound::Wait(pid, &status, "a first open"));
    ASSERT_TRUE(WIFEXITED(status));
    built += WEXITSTATUS(status) == 10;
    mapped += WEXITSTATUS(status) == 20;
  }
  EXPECT_EQ(built, 1);
  EXPECT_EQ(mapped, kChildren - 1);
  struct stat st;
  ASSERT_EQ(stat(index.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No temporary file is left: the index and its lock file.
  EXPECT_EQ(system(("test $(ls -A '" + dir.File("") + "' | wc -l) -eq 2").c_str()), 0);
}

// A process that finds the lock beside the index held past its wait builds
// the index in memory and writes nothing.
TEST(ZoneDbIndexShare, ALockHeldPastTheWaitLeavesTheIndexInMemory) {
  TempFile database(Zones());
  DatabasePtr db(ZDOpenDatabaseUnindexed(database.path().c_str()));
  ASSERT_NE(db, nullptr);
  TempDir dir;
  const std::string index = dir.File("db.idx");
  const int lock = open((index + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  // Another open file description: its lock excludes this process's own
  // attempts as it would another process's.
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  const ZDIndexPolicy impatient = {true, true, 50};
  ZDIndexReport report;
  EXPECT_EQ(ZDUseIndex(db.get(), index.c_str(), &impatient, &report), ZDIndexOrigin::Memory);
  EXPECT_EQ(report.write, ZDIndexStatus::Busy);
  EXPECT_EQ(report.build, ZDIndexStatus::Ok);
  EXPECT_NE(access(index.c_str(), F_OK), 0);
  close(lock);
  EXPECT_EQ(Differences(db.get()), 0);
}

// Index bytes in memory are read with aligned loads: bytes handed over at
// an address that is not aligned for them are taken as an aligned copy.
TEST(ZoneDbIndexShare, BytesAdoptedAtAnyAddressAreReadAligned) {
  TempFile database(Zones());
  DatabasePtr db(ZDOpenDatabaseUnindexed(database.path().c_str()));
  ASSERT_NE(db, nullptr);
  const std::vector<uint8_t> bytes = IndexBytes(db.get());
  // An allocation of malloc's that is not 64-byte aligned (most of glibc's
  // are 16-byte aligned only).
  std::vector<void*> tried;
  uint8_t* misaligned = nullptr;
  for (int i = 0; i < 64 && misaligned == nullptr; ++i) {
    void* p = malloc(bytes.size() + 16 * i);
    if (reinterpret_cast<uintptr_t>(p) % 64 != 0) {
      misaligned = static_cast<uint8_t*>(p);
    } else {
      tried.push_back(p);
    }
  }
  for (void* p : tried) free(p);
  if (misaligned == nullptr)
    GTEST_SKIP() << "every allocation is 64-byte aligned here (sanitizers')";
  memcpy(misaligned, bytes.data(), bytes.size());
  ASSERT_EQ(ZDAdoptIndexBytes(db.get(), misaligned, bytes.size()), ZDIndexStatus::Ok);
  EXPECT_EQ(ZDGetIndexOrigin(db.get()), ZDIndexOrigin::Memory);
  EXPECT_EQ(Differences(db.get()), 0);
}

// ---------------------------------------------------------------------------
// The store's clean-up of what no database will map again.

// What the store removed, as it told it.
struct Removed {
  std::vector<std::string> temporaries;  // directory/name
  std::vector<std::string> indexes;
};

ZDIndexRemovals Recording(Removed* removed) {
  return ZDIndexRemovals{
      [](void* context, const char* directory, const char* name) {
        static_cast<Removed*>(context)->temporaries.push_back(std::string(directory) + "/" + name);
      },
      [](void* context, const char* indexPath) {
        static_cast<Removed*>(context)->indexes.push_back(indexPath);
      },
      removed};
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

constexpr ZDIndexPolicy kManagerPolicy = {true, true, 2000, false};

// An index file is stale when its database is gone or its header is not
// that database's; it is not when it is the database's own, or when what is
// at the database's path is not a file that can be looked at.
TEST(ZoneDbIndexCleanup, AnIndexIsStaleWhenNoDatabaseCanUseIt) {
  TempFile database(Zones());
  DatabasePtr db(ZDOpenDatabaseUnindexed(database.path().c_str()));
  ASSERT_NE(db, nullptr);
  std::vector<uint8_t> other = Zones();
  other[other.size() - 1] ^= 1;  // another digest: another database
  TempFile otherDatabase(other);
  DatabasePtr otherDb(ZDOpenDatabaseUnindexed(otherDatabase.path().c_str()));
  ASSERT_NE(otherDb, nullptr);
  const std::vector<uint8_t> own = IndexBytes(db.get());
  ASSERT_FALSE(own.empty());
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("directory").c_str(), 0700), 0);
  struct Case {
    const char* what;
    std::string database;
    std::vector<uint8_t> index;  // empty: no index file
    bool stale;
  };
  const std::vector<Case> cases = {
      {"its own index", database.path(), own, false},
      {"no index file", database.path(), {}, false},
      {"another database's", database.path(), IndexBytes(otherDb.get()), true},
      {"no index at all",
       database.path(),
       {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'd', 'x'},
       true},
      {"cut short", database.path(), std::vector<uint8_t>(own.begin(), own.end() - 64), true},
      {"its database gone", dir.File("gone.bin"), own, true},
      {"a directory for a database", dir.File("directory"), own, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string index = dir.File("db.idx");
    unlink(index.c_str());
    if (!c.index.empty()) WriteFile(index, c.index);
    EXPECT_EQ(ZDIndexFileIsStale(c.database.c_str(), index.c_str()), c.stale);
    EXPECT_EQ(Exists(index), !c.index.empty());  // looked at, never removed
  }
}

// Removing an index takes the temporaries of writes that did not finish
// with it (while its lock is to be had), tells each name, and leaves the
// files of other indexes and a directory at the index path alone.
TEST(ZoneDbIndexCleanup, RemovingAnIndexTakesItsDeadTemporariesAndTellsEachName) {
  TempDir dir;
  const std::string index = dir.File("db.idx");
  WriteFile(index, {1});
  WriteFile(index + ".lock", {});
  WriteFile(index + ".tmp-123-4", {1});
  WriteFile(index + ".tmp-Ab3dEf", {1});
  WriteFile(dir.File("other.idx.tmp-Ab3dEf"), {1});
  WriteFile(dir.File("db.idx.tm"), {1});
  Removed removed;
  const ZDIndexRemovals told = Recording(&removed);
  ZDRemoveIndexFile(index.c_str(), &kManagerPolicy, &told);
  EXPECT_FALSE(Exists(index));
  EXPECT_FALSE(Exists(index + ".tmp-123-4"));
  EXPECT_FALSE(Exists(index + ".tmp-Ab3dEf"));
  EXPECT_TRUE(Exists(index + ".lock"));  // a lock file is never removed
  EXPECT_TRUE(Exists(dir.File("other.idx.tmp-Ab3dEf")));
  EXPECT_TRUE(Exists(dir.File("db.idx.tm")));
  std::sort(removed.temporaries.begin(), removed.temporaries.end());
  EXPECT_EQ(removed.temporaries,
            (std::vector<std::string>{index + ".tmp-123-4", index + ".tmp-Ab3dEf"}));
  EXPECT_EQ(removed.indexes, std::vector<std::string>{index});

  // A directory at the index path stays; nothing is told of it.
  ASSERT_EQ(mkdir(index.c_str(), 0700), 0);
  removed = Removed();
  ZDRemoveIndexFile(index.c_str(), &kManagerPolicy, &told);
  EXPECT_TRUE(Exists(index));
  EXPECT_TRUE(removed.indexes.empty());
}

// The temporaries are removed only under the index's lock: without a lock
// file (not made unless asked) or while another holds the lock, they stay
// (and the call does not wait for it); the index file itself still goes.
TEST(ZoneDbIndexCleanup, TemporariesStayWhileTheLockCannotBeHad) {
  TempDir dir;
  const std::string index = dir.File("db.idx");
  const std::string temporary = index + ".tmp-Ab3dEf";
  WriteFile(index, {1});
  WriteFile(temporary, {1});
  Removed removed;
  const ZDIndexRemovals told = Recording(&removed);
  ZDRemoveIndexFile(index.c_str(), &kManagerPolicy, &told);  // no lock file
  EXPECT_FALSE(Exists(index));
  EXPECT_TRUE(Exists(temporary));
  EXPECT_FALSE(Exists(index + ".lock"));
  EXPECT_TRUE(removed.temporaries.empty());

  const int held = open((index + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  ZDRemoveDeadIndexTemporaries(index.c_str(), &kManagerPolicy, true, &told);
  EXPECT_TRUE(Exists(temporary));
  close(held);
  ZDRemoveDeadIndexTemporaries(index.c_str(), &kManagerPolicy, true, nullptr);  // told of nothing
  EXPECT_FALSE(Exists(temporary));
  EXPECT_TRUE(removed.temporaries.empty());
}

}  // namespace
