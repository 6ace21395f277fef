#define LOG_TAG "_Z_TimeZoneDB"

#include "timezone/TimeZoneDB.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "platform/clock.h"
#include "platform/device_path.h"
#include "platform/log.h"
#include "platform/unique_fd.h"
#include "timezone/etc_area.h"
#include "timezone/file_replace.h"
#include "timezone/log_text.h"
#include "timezone/sha1.h"
#include "timezone/zonedb_index.h"
#include "timezone/zonedb_index_cleanup.h"

namespace android {

using ::android::base::unique_fd;

namespace {

constexpr size_t kDigestSize = 20;
constexpr size_t kCopyBufferSize = 4096;
// The digest check reads the file in pieces of this size into a buffer of
// its own: large enough that the reads cost little beside the hashing, small
// enough to stay in the cache from the read to the hash.
constexpr size_t kDigestReadSize = 128 * 1024;

constexpr const char* kDigestFormat =
    "%02x %02x %02x %02x %02x %02x %02x %02x %02x %02x "
    "%02x %02x %02x %02x %02x %02x %02x %02x %02x %02x ";

void logDigest(const uint8_t* d) {
  ALOGI(kDigestFormat, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11],
        d[12], d[13], d[14], d[15], d[16], d[17], d[18], d[19]);
}

// Error texts are NUL-terminated; they are cut to the buffer rather than
// written past it.
void writeError(char* buffer, int32_t size, const char* text) {
  if (size <= 0) return;
  size_t n = strnlen(text, static_cast<size_t>(size) - 1);
  memcpy(buffer, text, n);
  buffer[n] = '\0';
}

// Reads `count` bytes at `offset`; false (with errno, or 0 when the file
// ended first) when fewer came. A file cut short while it is read only ends
// the reading early.
bool readAt(int fd, uint8_t* buffer, size_t count, off_t offset) {
  while (count > 0) {
    const ssize_t got = pread(fd, buffer, count, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = 0;
      return false;
    }
    buffer += got;
    count -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

// The errors after which a file cannot be checked or opened now but may be
// later: the process or the system is out of descriptors or memory, the
// device failed a read, a signal came. The file is not taken for invalid.
bool cannotCheckNow(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EAGAIN:
    case EIO:
    case EINTR:
      return true;
    default:
      return false;
  }
}

// What the digest check of one file found.
enum class Check { Valid, Invalid, NotNow };

// The digest check: opens the file once (a regular file only, without
// waiting) into `fd` and proves through that descriptor that it is at least
// 21 bytes long and that its last 20 bytes are the SHA-1 digest of the bytes
// before them; `size` is its size then. NotNow, with the reason in `why`,
// when the check could not be made now. Logs as the manager's contract says
// unless `quiet`.
Check checkFile(const char* path, bool quiet, unique_fd* fd, int64_t* size, std::string* why) {
  const char* openWhy = nullptr;
  fd->reset(openRegularFile(path, &openWhy));
  if (!fd->ok()) {
    const int error = errno;
    if (!quiet) ALOGD("open file failed!");
    *why = openWhy != nullptr ? openWhy : strerror(error);
    return cannotCheckNow(error) ? Check::NotNow : Check::Invalid;
  }
  const off_t end = lseek(fd->get(), 0, SEEK_END);
  if (end < 0 && cannotCheckNow(errno)) {
    *why = strerror(errno);
    return Check::NotNow;
  }
  // The digest is computed over a 32-bit count; larger files are refused.
  if (end < static_cast<off_t>(kDigestSize + 1) || end > static_cast<off_t>(UINT32_MAX)) {
    return Check::Invalid;
  }
  *size = end;
  const uint32_t dataLength = static_cast<uint32_t>(end - kDigestSize);

  // Read, not mapped: a file cut short under a mapping faults its reader.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kDigestReadSize]);
  if (buffer == nullptr) {
    if (!quiet) ALOGD("compute failed");
    *why = strerror(ENOMEM);
    return Check::NotNow;
  }
  SHA1State state;
  memset(&state, 0, sizeof(state));
  uint8_t computed[kDigestSize];
  uint8_t stored[kDigestSize];
  SHA1Reset(&state);
  int32_t status = kSHA1Success;
  bool read = true;
  for (uint32_t at = 0; at < dataLength && read && status == kSHA1Success;) {
    const uint32_t piece = std::min<uint32_t>(dataLength - at, kDigestReadSize);
    read = readAt(fd->get(), buffer.get(), piece, at);
    if (read) status = SHA1Input(&state, buffer.get(), piece);
    at += piece;
  }
  read = read && readAt(fd->get(), stored, kDigestSize, dataLength);
  const int readError = read ? 0 : errno;
  const int32_t result =
      read && status == kSHA1Success ? SHA1Result(&state, computed) : kSHA1Success;
  if (!read || status != kSHA1Success || result != kSHA1Success) {
    if (!quiet) {
      if (!read) {
        ALOGI("read file %s error %s", path,
              readError != 0 ? strerror(readError) : "file shorter than it was");
      } else if (status != kSHA1Success) {
        ALOGI("Input Error %d.\n", status);
      } else {
        ALOGI("Result Error %d, could not compute message digest.\n", result);
      }
      ALOGD("compute failed");
    }
    if (!read && cannotCheckNow(readError)) {
      *why = strerror(readError);
      return Check::NotNow;
    }
    return Check::Invalid;
  }

  if (!quiet) {
    ALOGI("value read from file : ");
    logDigest(stored);
    ALOGI("value cal from file content : ");
    logDigest(computed);
  }
  return memcmp(stored, computed, kDigestSize) == 0 ? Check::Valid : Check::Invalid;
}

// A retry of a file that could not be used waits this long after the
// failure, then twice as long after each retry that fails again, up to the
// longest delay: a fault that lasts costs one check per delay, not one per
// lookup.
constexpr int64_t kRetryFirstMs = 1000;
constexpr int64_t kRetryLongestMs = 64000;

// The manager's rules for index files: it maps only its own (owned by this
// process's uid, writable by neither group nor others), writes them, 0600
// whatever the umask, and lets another process's build go on for 2 s (its
// lookups scan meanwhile) before it builds one to keep in memory.
constexpr ZDIndexPolicy kIndexPolicy = {true, true, 2000, /*followUmask=*/false};

// A lookup's slice of the index's build: about 1.2 ms where it was measured,
// so that no lookup during the build takes more than its plain scan and
// that again (see indexSlice); the world database's build and write take
// about 140 of them (bench/README.md).
constexpr uint64_t kIndexSliceUnits = 1200000;
std::atomic<uint64_t> indexSliceUnits{kIndexSliceUnits};

// The store's removals, logged: the names are escaped, they are anyone's
// who may write the directory.
const ZDIndexRemovals kLoggedRemovals = {
    [](void*, const char* directory, const char* name) {
      ALOGI("removed %s/%s, left by an index write that did not finish",
            printableName(directory).c_str(), printableName(name).c_str());
    },
    [](void*, const char* indexPath) {
      ALOGI("removed %s, the index of a database that is gone or was replaced",
            printableName(indexPath).c_str());
    },
    nullptr};

// Removes the temporaries that writes of the index file at `indexPath` left
// when their process died (see ZDRemoveDeadIndexTemporaries).
void removeDeadIndexTemporaries(const std::string& indexPath, bool create) {
  ZDRemoveDeadIndexTemporaries(indexPath.c_str(), &kIndexPolicy, create, &kLoggedRemovals);
}

// Removes the index file at `indexPath`, the temporaries of this manager's
// installs left beside it, and those of index writes that did not finish:
// its database is gone, not valid, or replaced, so nothing will map it
// again. A directory in its place is left alone.
void removeIndexFile(const std::string& indexPath) {
  removeDeadTemporaries(indexPath);
  ZDRemoveIndexFile(indexPath.c_str(), &kIndexPolicy, &kLoggedRemovals);
}

// Removes the index file of the database at `path` (one this manager does not
// open now) when that database is gone or the file is not its index.
void removeStaleIndexFile(const char* path) {
  const std::string indexPath = TimeZoneDB::indexPathFor(path);
  if (ZDIndexFileIsStale(path, indexPath.c_str())) removeIndexFile(indexPath);
}

// The database module opens by path and would wait on a FIFO; only regular
// files reach it.
ZDDatabase* openDatabaseUnindexed(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return ZDOpenDatabaseUnindexed(path);
}

}  // namespace

TimeZoneDB* TimeZoneDB::createTimeZoneDB() { return new TimeZoneDB(); }

void TimeZoneDB::setIndexSliceUnits(uint64_t units) {
  indexSliceUnits.store(units == 0 ? kIndexSliceUnits : units, std::memory_order_relaxed);
}

std::string TimeZoneDB::indexPathFor(const char* path) {
  const char* slash = strrchr(path, '/');
  const std::string name = slash != nullptr ? slash + 1 : path;
  return devicePath((std::string(kIndexDirectory) + name + ".idx").c_str());
}

TimeZoneDB::TimeZoneDB()
    : db(nullptr),
      retired(nullptr),
      retryWanted(false),
      retrying(false),
      nextRetryMs(0),
      retryDelayMs(kRetryFirstMs),
      retryInstalled(false),
      retryBackup(false) {
  const std::string installed = devicePath(kInstalledPath);
  const std::string backup = devicePath(kBackupPath);
  // The index of a database that is not valid is of no use to any file that
  // takes its place later; the backup's stays while the backup is there. A
  // file that cannot be checked or opened now (see cannotCheckNow) is not
  // invalid: its index stays, the backup answers meanwhile, and a later
  // lookup tries the file again.
  std::string why;
  switch (checkAndOpen(installed, false, &why)) {
    case Attempt::Opened:
      removeStaleIndexFile(backup.c_str());
      return;
    case Attempt::Unopenable:
      return;  // proven whole but no database: the backup is not tried
    case Attempt::Invalid:
      removeIndexFile(indexPathFor(installed.c_str()));
      break;
    case Attempt::NotNow:
      retryInstalled = true;
      break;
  }
  std::string backupWhy;
  switch (checkAndOpen(backup, false, &backupWhy)) {
    case Attempt::Opened:
    case Attempt::Unopenable:
      break;
    case Attempt::Invalid:
      removeIndexFile(indexPathFor(backup.c_str()));
      if (!retryInstalled) ALOGD("timezone db is invalid!");
      break;
    case Attempt::NotNow:
      retryBackup = true;
      break;
  }
  if (retryInstalled) {
    wantRetry(installed, why);
  } else if (retryBackup) {
    wantRetry(backup, backupWhy);
  }
}

TimeZoneDB::Database::Database(ZDDatabase* database, const std::string& file)
    : zd(database),
      path(file),
      indexState(kIndexDone),
      indexFound(0),
      slices(nullptr),
      next(nullptr) {}

TimeZoneDB::Attempt TimeZoneDB::checkAndOpen(const std::string& path, bool quiet,
                                             std::string* why) {
  unique_fd fd;
  int64_t size = -1;
  const Check check = checkFile(path.c_str(), quiet, &fd, &size, why);
  if (check != Check::Valid) return check == Check::NotNow ? Attempt::NotNow : Attempt::Invalid;
  if (!quiet) {
    ALOGD("use timezone db file:%s", path.c_str());
    ALOGI("OpenDB %s\n", path.c_str());
  }
  return openChecked(fd.release(), size, path, why);
}

TimeZoneDB::Attempt TimeZoneDB::openChecked(int fd, int64_t checkedSize, const std::string& path,
                                            std::string* why) {
  ZDDatabase* zd = ZDOpenDatabaseUnindexedFromDescriptor(fd, path.c_str());
  if (zd == nullptr) {
    const int error = errno;
    if (!cannotCheckNow(error)) return Attempt::Unopenable;
    *why = strerror(error);
    return Attempt::NotNow;
  }
  // Written in place between the check and the open: what was proven is
  // not what is mapped.
  if (checkedSize >= 0 && zd->length + static_cast<int64_t>(kDigestSize) != checkedSize) {
    ZDCloseDatabase(zd);
    *why = "it changed while it was checked";
    return Attempt::NotNow;
  }
  if (!putInService(zd, path)) {
    ZDCloseDatabase(zd);
    *why = strerror(ENOMEM);
    return Attempt::NotNow;
  }
  return Attempt::Opened;
}

bool TimeZoneDB::putInService(ZDDatabase* zd, const std::string& path) {
  Database* next = nullptr;
  if (zd != nullptr) {
    next = new (std::nothrow) Database(zd, path);
    if (next == nullptr) return false;
    const ZDIndexStatus status =
        ZDMapIndexFile(zd, indexPathFor(path.c_str()).c_str(), &kIndexPolicy);
    if (status != ZDIndexStatus::Ok) {
      next->indexFound = static_cast<int>(status);
      next->indexState = kIndexWanted;
    }
  }
  // Published whole: a lookup that loads `db` sees the record as made here.
  // (Ordered with a slice's end, see abandonIndexBuild.)
  Database* old = db.exchange(next);
  if (old != nullptr) {
    abandonIndexBuild(old);
    old->next = retired;
    retired = old;
  }
  return true;
}

void TimeZoneDB::openDatabase(const char* path) {
  ZDDatabase* zd = openDatabaseUnindexed(path);
  if (!putInService(zd, path)) {
    ZDCloseDatabase(zd);
    putInService(nullptr, path);
  }
}

void TimeZoneDB::wantRetry(const std::string& path, const std::string& why) {
  const Database* current = db.load(std::memory_order_relaxed);
  if (current != nullptr) {
    ALOGW(
        "timezone db file %s cannot be used now (%s), answering from %s; a later lookup tries "
        "it again",
        path.c_str(), why.c_str(), current->path.c_str());
  } else {
    ALOGW(
        "timezone db file %s cannot be used now (%s), no database open; a later lookup tries it "
        "again",
        path.c_str(), why.c_str());
  }
  retryDelayMs = kRetryFirstMs;
  nextRetryMs.store(elapsedRealtime() + retryDelayMs, std::memory_order_relaxed);
  retryWanted.store(true, std::memory_order_release);
}

// The retry rule, which keeps lookups on other threads safe without a lock:
//  - a lookup loads `db` once and reads that database to its end;
//  - a retry runs in one lookup at a time (`retrying`), and only ever puts a
//    better database in service: none -> backup -> installed file, never
//    back. The database it replaces is kept (`retired`) until closeDB, which
//    by the manager's contract overlaps no lookup, so no database is closed
//    while a lookup may read it, and at most two are ever kept;
//  - it runs at most once per retry delay, which doubles while the file
//    still cannot be used: a fault that lasts costs no work per lookup.
// One line is logged when a file cannot be used now (wantRetry) and one when
// the retry that puts it in service succeeds; retries that fail again are
// quiet.
void TimeZoneDB::retryIfDue() {
  if (!retryWanted.load(std::memory_order_acquire)) return;
  if (elapsedRealtime() < nextRetryMs.load(std::memory_order_relaxed)) return;
  if (retrying.exchange(true, std::memory_order_acquire)) return;  // another lookup is at it
  // A retry may have ended between the checks above and the claim.
  if (retryWanted.load(std::memory_order_relaxed) &&
      elapsedRealtime() >= nextRetryMs.load(std::memory_order_relaxed)) {
    retry();
  }
  retrying.store(false, std::memory_order_release);
}

void TimeZoneDB::retry() {
  const std::string installed = devicePath(kInstalledPath);
  const std::string backup = devicePath(kBackupPath);
  struct {
    bool* wanted;
    const std::string& path;
  } files[] = {{&retryInstalled, installed}, {&retryBackup, backup}};
  for (const auto& file : files) {
    // The backup is wanted only while no database answers.
    if (!*file.wanted || (file.path == backup && db.load(std::memory_order_relaxed) != nullptr)) {
      continue;
    }
    std::string why;
    const Attempt attempt = checkAndOpen(file.path, true, &why);
    if (attempt == Attempt::NotNow) continue;
    *file.wanted = false;
    if (attempt == Attempt::Opened) {
      ALOGI("timezone db file %s can be used again, answering from it", file.path.c_str());
    } else if (attempt == Attempt::Invalid) {
      ALOGD("timezone db file %s is not valid, not trying it again", file.path.c_str());
      removeIndexFile(indexPathFor(file.path.c_str()));
    } else {
      ALOGD("timezone db file %s does not open, not trying it again", file.path.c_str());
    }
  }
  if (db.load(std::memory_order_relaxed) != nullptr) retryBackup = false;
  if (!retryInstalled && !retryBackup) {
    retryWanted.store(false, std::memory_order_relaxed);
    return;
  }
  retryDelayMs = std::min(retryDelayMs * 2, kRetryLongestMs);
  nextRetryMs.store(elapsedRealtime() + retryDelayMs, std::memory_order_relaxed);
}

void TimeZoneDB::clearRetry() {
  retryWanted.store(false, std::memory_order_relaxed);
  retryInstalled = false;
  retryBackup = false;
}

// The index rules, each keeping every answer exactly what the plain scan
// gives:
//  - the open maps the index this process holds for the database file, or
//    an index file that passes its checks (this database's, whole,
//    undamaged, of this process's uid and writable by no one else): no
//    private memory, nothing written;
//  - otherwise (missing, stale, truncated, damaged, another format, another
//    user's) the lookups build the index, write the file and map it, a
//    slice each (indexSlice): a lookup does at most one slice (about 1.2 ms
//    of work) and answers by the plain scan, and so do the lookups on other
//    threads meanwhile, which wait for nothing; the slice that has written
//    the file maps it for every later lookup. Neither the open nor an
//    update waits for the build;
//  - when it cannot be written (the directory is not writable, the disk is
//    full, a directory is in its place) the index just built is kept in
//    this process's memory, and no temporary is left;
//  - a database that suits no index (or whose index would be too large) is
//    looked up by the plain scan, with one log line, and what stood at its
//    index path (no index of it) is removed; with no memory for one, the
//    same but nothing is removed (the file there may be its index).
// The lock file is held from the slice that takes it to the one that has
// renamed the file, not taken again by each: another process that wants
// to build the same file (or remove the temporaries of dead writes) finds
// it held for as long as a temporary is being written, and one that dies
// mid-build leaves a temporary that the next build removes.
void TimeZoneDB::indexSlice(Database* current) {
  int expected = kIndexWanted;
  if (!current->indexState.compare_exchange_strong(expected, kIndexBuilding)) return;
  if (current->slices == nullptr) {
    const std::string indexPath = indexPathFor(current->path.c_str());
    removeDeadIndexTemporaries(indexPath, true);
    current->slices = ZDStartIndexSlices(current->zd, indexPath.c_str(), &kIndexPolicy,
                                         static_cast<ZDIndexStatus>(current->indexFound));
    if (current->slices == nullptr) {
      ALOGW("timezone index for %s: %s, lookups scan the database", indexPath.c_str(),
            ZDIndexStatusToString(ZDIndexStatus::NoMemory));
      current->indexState = kIndexDone;
      return;
    }
  }
  ZDIndexReport report;
  if (ZDIndexSlice(current->slices, indexSliceUnits.load(std::memory_order_relaxed), &report) ==
      ZDSlice::Working) {
    current->indexState = kIndexWanted;
    // Taken out of service meanwhile: the retry that did it may have found
    // the build under way here and left it (see abandonIndexBuild).
    if (db.load() != current) abandonIndexBuild(current);
    return;
  }
  ZDEndIndexSlices(current->slices);
  current->slices = nullptr;
  current->indexState = kIndexDone;
  noteIndexBuilt(current, report);
}

// Either this call or the slice at the build gives it up: the slice sets
// the state back to Wanted before it looks at `db`, and the retry changes
// `db` before it tries the state (both sequentially consistent).
void TimeZoneDB::abandonIndexBuild(Database* retiring) {
  int expected = kIndexWanted;
  if (!retiring->indexState.compare_exchange_strong(expected, kIndexBuilding)) return;
  ZDEndIndexSlices(retiring->slices);
  retiring->slices = nullptr;
  retiring->indexState = kIndexDone;
}

void TimeZoneDB::noteIndexBuilt(const Database* current, const ZDIndexReport& report) {
  if (report.shared) return;
  const std::string indexPath = indexPathFor(current->path.c_str());
  const auto found = static_cast<ZDIndexStatus>(current->indexFound);
  if (report.build != ZDIndexStatus::Ok) {
    if (report.build == ZDIndexStatus::Missing) return;  // the file was fine after all
    ALOGW("timezone index for %s: %s, lookups scan the database", indexPath.c_str(),
          ZDIndexStatusToString(report.build));
    if (found != ZDIndexStatus::Missing && report.build != ZDIndexStatus::NoMemory) {
      removeIndexFile(indexPath);
    }
    return;
  }
  ALOGI("timezone index %s %s, writing it", indexPath.c_str(), ZDIndexStatusToString(found));
  if (report.write != ZDIndexStatus::Ok) {
    ALOGW("timezone index %s %s, kept in memory", indexPath.c_str(),
          ZDIndexStatusToString(report.write));
  }
}

bool TimeZoneDB::isDBFileValid(const char* path) {
  unique_fd fd;
  int64_t size;
  std::string why;
  return checkFile(path, false, &fd, &size, &why) == Check::Valid;
}

// True when every byte was copied and reached the destination's file (not
// necessarily its disk: an install that needs that syncs the file itself, and
// a destination such as /dev/null cannot be synced at all).
bool TimeZoneDB::copyFile(const char* source, const char* destination) {
  const char* why = nullptr;
  int inFd = openRegularFile(source, &why);
  FILE* in = inFd >= 0 ? fdopen(inFd, "rb") : nullptr;
  if (in == nullptr) {
    if (inFd >= 0) {
      why = strerror(errno);
      close(inFd);
    }
    ALOGI("open file %s failed %s", source, why);
    return false;
  }
  // "wb" by hand: created or cut to zero length, opened without waiting for
  // the reader of a FIFO, then blocking again.
  int outFd = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  int flags = outFd >= 0 ? fcntl(outFd, F_GETFL) : -1;
  FILE* out =
      flags >= 0 && fcntl(outFd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(outFd, "wb") : nullptr;
  if (out == nullptr) {
    ALOGI("open file %s failed %s", destination, strerror(errno));
    if (outFd >= 0) close(outFd);
    fclose(in);
    return false;
  }
  char buffer[kCopyBufferSize];
  while (!feof(in)) {
    size_t got = fread(buffer, 1, sizeof(buffer), in);
    if (got < sizeof(buffer)) {
      if (ferror(in)) {
        ALOGI("read file %s error %s", source, strerror(errno));
        fclose(in);
        fclose(out);
        return false;
      }
      if (feof(in)) ALOGI("read file %s last %d", source, static_cast<int>(got));
    }
    if (fwrite(buffer, 1, got, out) < got) {
      ALOGI("read file %s error %s", destination, strerror(errno));
      fclose(in);
      fclose(out);
      return false;
    }
  }
  fclose(in);
  // The last bytes leave the stream's buffer here; a full disk often shows
  // only now.
  const bool flushed = fflush(out) == 0;
  if (!(fclose(out) == 0 && flushed)) {
    ALOGI("read file %s error %s", destination, strerror(errno));
    return false;
  }
  return true;
}

bool TimeZoneDB::installDownload(const char* download, const char* installed, int* proven,
                                 int64_t* provenSize) {
  unique_fd checked;
  int64_t size = -1;
  const bool done = replaceFile(
      installed,
      [this, download](int, const std::string& temporary) {
        return copyFile(download, temporary.c_str());
      },
      // The download was proven, but the copy is what goes in service: it
      // is proven through the descriptor it is then opened from.
      [&checked, &size](const std::string& temporary) {
        std::string why;
        return checkFile(temporary.c_str(), false, &checked, &size, &why) == Check::Valid;
      });
  if (!done) return false;
  *proven = checked.release();
  *provenSize = size;
  return true;
}

int TimeZoneDB::updateTimeZoneDB() {
  std::string download = devicePath(kDownloadPath);
  std::string installed = devicePath(kInstalledPath);
  std::string backup = devicePath(kBackupPath);
  {
    unique_fd fd;
    int64_t size;
    std::string why;
    const Check check = checkFile(download.c_str(), false, &fd, &size, &why);
    if (check == Check::NotNow) {
      ALOGD("the net timezone db cannot be checked now (%s)! ignore it!", why.c_str());
      return -1;
    }
    if (check != Check::Valid) {
      ALOGD("the net timezone db is invalid! ignore it!");
      return -1;
    }
  }
  closeDB();
  clearRetry();
  // The installed file's index is of the file the install replaces: it goes
  // first, since its room may be what the new file needs. The new file's
  // index is built by the lookups that follow, not here.
  removeIndexFile(indexPathFor(installed.c_str()));
  // A failed install leaves the installed file as it was, which may be the
  // damaged file that the backup was chosen over: it is proven again before
  // it is used. Either way the file is opened from the descriptor its digest
  // was proven through.
  int proven = -1;
  int64_t provenSize = -1;
  std::string why;
  Attempt installedAttempt = Attempt::Invalid;
  if (installDownload(download.c_str(), installed.c_str(), &proven, &provenSize)) {
    ALOGI("OpenDB %s\n", installed.c_str());
    installedAttempt = openChecked(proven, provenSize, installed, &why);
  } else {
    unique_fd fd;
    int64_t size = -1;
    const Check check = checkFile(installed.c_str(), false, &fd, &size, &why);
    if (check == Check::Valid) {
      ALOGI("OpenDB %s\n", installed.c_str());
      installedAttempt = openChecked(fd.release(), size, installed, &why);
    } else if (check == Check::NotNow) {
      installedAttempt = Attempt::NotNow;
    }
  }
  if (installedAttempt == Attempt::Opened) return 0;
  retryInstalled = installedAttempt == Attempt::NotNow;
  ALOGD("the net timezone db file update failed! will use the backup db!");
  // The backup, opened without a digest check as openDB opens it, but
  // through one descriptor.
  ALOGI("OpenDB %s\n", backup.c_str());
  std::string backupWhy;
  const char* openWhy = nullptr;
  const int fd = openRegularFile(backup.c_str(), &openWhy);
  Attempt backupAttempt = Attempt::Unopenable;
  if (fd >= 0) {
    backupAttempt = openChecked(fd, -1, backup, &backupWhy);
  } else if (cannotCheckNow(errno)) {
    backupWhy = openWhy;
    backupAttempt = Attempt::NotNow;
  }
  retryBackup = backupAttempt == Attempt::NotNow;
  if (backupAttempt != Attempt::Opened) ALOGD("open backup timezone db failed!");
  if (retryInstalled) {
    wantRetry(installed, why);
  } else if (retryBackup) {
    wantRetry(backup, backupWhy);
  }
  return backupAttempt == Attempt::Opened ? 0 : -1;
}

namespace {

// Whether an info line of this file's tag would be written: the log level of
// the tag on a device; on the host, the lowest priority the host log layer
// lets through (every priority while it captures lines for tests).
bool safezoneIsLogged() {
  return __android_log_is_loggable(ANDROID_LOG_INFO, LOG_TAG, ANDROID_LOG_INFO) != 0;
}

}  // namespace

void TimeZoneDB::locationToTimeZone(float latitude, float longitude, char* buffer, int32_t size) {
  retryIfDue();
  Database* open = db.load(std::memory_order_acquire);
  if (open == nullptr) {
    writeError(buffer, size, "error:The timezone db file is not open,may timezone db is invalid!");
    ALOGD("The timezone db file is not open,may timezone db is invalid!");
    return;
  }
  if (open->indexState.load() == kIndexWanted) indexSlice(open);
  const ZDDatabase* current = open->zd;
  // The safezone is wanted only for its info line: where that line would not
  // be written, the lookup is asked for the answers alone, which spares it
  // the distance to every edge near the point. The answers are the same.
  float safezone = 0;
  float* wanted = safezoneIsLogged() ? &safezone : nullptr;
  ZDResult* results = ZDLookup(current, latitude, longitude, wanted);
  // The index file mapped at the open was found, where this or an earlier
  // lookup first relied on it, to say what the database does not (damage
  // at rest, or a file made to lie): its rows that do answer by the plain
  // scan, and the lookups write it anew, as they do one they found none
  // of, this one with the first slice.
  const ZDIndexStatus foundFalse = ZDIndexFoundFalse(current);
  int done = kIndexDone;
  if (foundFalse != ZDIndexStatus::Ok &&
      open->indexState.compare_exchange_strong(done, kIndexBuilding)) {
    open->indexFound = static_cast<int>(foundFalse);
    open->indexState.store(kIndexWanted);
    indexSlice(open);
  }
  if (results == nullptr) {
    writeError(buffer, size, "error:The timezone db query return null!");
    ALOGD("The timezone db query return null!");
    return;
  }

  auto counts = [](const ZDResult& r) {
    return r.values != nullptr && r.fieldNames[0] != nullptr && r.values[0] != nullptr;
  };
  if (results[0].code != ZDLookupResult::End) {
    size_t total = 0;
    for (const ZDResult* r = results; r->code != ZDLookupResult::End; ++r) {
      if (!counts(*r)) continue;
      ALOGI("%s: %s %c\n", r->fieldNames[0], r->values[0], r->values[0][0]);
      total += strlen(r->values[0]);
    }
    if (size < 0 || total + 2 > static_cast<size_t>(size)) {
      writeError(buffer, size, "error:the timezone buf is too small!");
    } else {
      size_t at = 0;
      for (const ZDResult* r = results; r->code != ZDLookupResult::End; ++r) {
        if (!counts(*r)) continue;
        size_t n = strlen(r->values[0]);
        memcpy(buffer + at, r->values[0], n);
        at += n;
      }
      ALOGI("lookup results : %s ", buffer);
      ALOGI("Safezone: %f\n", safezone);
    }
  } else {
    ALOGI("Try to get time zone from etc area!");
    const char* etc = GetEtcAreaTimezone(current, longitude, latitude);
    ALOGI("Etc time zone : %s ", etc);
    size_t n = strlen(etc);
    if (size < 0 || n + 2 > static_cast<size_t>(size)) {
      writeError(buffer, size, "error:the timezone buf is too small!");
    } else {
      memcpy(buffer, etc, n);
    }
  }
  ZDFreeResults(results);
}

int TimeZoneDB::openDB(const char* path) {
  ALOGI("OpenDB %s\n", path);
  openDatabase(path);
  return db.load() != nullptr ? 0 : -1;
}

// With the databases that retries took out of service: no lookup overlaps
// this call.
void TimeZoneDB::closeDB() {
  Database* open = db.exchange(nullptr);
  if (open != nullptr) {
    open->next = retired;
    retired = open;
  }
  while (retired != nullptr) {
    Database* next = retired->next;
    ZDEndIndexSlices(retired->slices);  // a build under way is given up
    ZDCloseDatabase(retired->zd);
    delete retired;
    retired = next;
  }
}

int TimeZoneDB::getDBVersion() {
  const Database* open = db.load();
  return open == nullptr ? -1 : ZDgetDBVersion(open->zd);
}

ZDIndexOrigin TimeZoneDB::indexOrigin() {
  const Database* open = db.load();
  return open == nullptr ? ZDIndexOrigin::None : ZDGetIndexOrigin(open->zd);
}

int TimeZoneDB::sha1(const uint8_t* data, uint8_t* digest, uint32_t count) {
  SHA1State state;
  memset(&state, 0, sizeof(state));
  SHA1Reset(&state);
  int32_t status = SHA1Input(&state, data, count);
  if (status != kSHA1Success) {
    ALOGI("Input Error %d.\n", status);
    return -1;
  }
  status = SHA1Result(&state, digest);
  if (status != kSHA1Success) {
    ALOGI("Result Error %d, could not compute message digest.\n", status);
    return -1;
  }
  return 0;
}

}  // namespace android
