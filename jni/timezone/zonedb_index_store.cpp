// Where a database's index comes from: the process's own index of the same
// file, an index file beside the database, one built once and written there,
// or one built in memory; and the writing of index files.
//
// Nothing here ever writes through a link or into anything that is not a
// regular file: index files are opened without following links, replaced by
// renaming a temporary file of this process's over them, and created 0600
// (the manager's) or 0666 less the umask (the tools' and the library's).
// Every write of an index file holds the index's lock file meanwhile, so
// that whoever holds the lock knows that no temporary beside the index is
// being written.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "timezone/zonedb_index.h"
#include "timezone/zonedb_index_build.h"
#include "timezone/zonedb_index_files.h"
#include "timezone/zonedb_index_memory.h"
#include "timezone/zonedb_index_share.h"

using zd::IndexBuffer;

bool zd::WriteAll(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

void zd::SyncDirectoryOf(const char* path) {
  const char* slash = strrchr(path, '/');
  const std::string dir = slash == nullptr ? std::string(".")
                          : slash == path  ? std::string("/")
                                           : std::string(path, slash);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

namespace {

// Six letters or digits for a temporary's name, from the kernel's random
// source (the clock's nanoseconds and the process id where it has none).
std::string RandomSuffix() {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bytes))) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t mixed = static_cast<uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^
                     static_cast<uint64_t>(getpid()) << 20 ^ static_cast<uint64_t>(now.tv_sec);
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(mixed);
      mixed = mixed >> 8 | mixed << 56;
    }
  }
  std::string suffix;
  for (unsigned char b : bytes) suffix += kLetters[b % (sizeof(kLetters) - 1)];
  return suffix;
}

}  // namespace

int zd::CreateTemporary(const char* path, mode_t mode, std::string* temporary) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temporary = std::string(path) + ".tmp-" + RandomSuffix();
    const int fd =
        open(temporary->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

namespace {

using zd::CreateTemporary;
using zd::ModeOf;
using zd::RemoveNotRegular;
using zd::SyncDirectoryOf;
using zd::WriteAll;

// Writes the bytes at `path` through a temporary file beside it, created
// with `mode`, flushed, renamed over `path`, and the directory flushed.
// Leaves no temporary file behind; errno tells why on WriteFailed. The
// caller holds the index's lock.
ZDIndexStatus WriteFile(const char* path, const uint8_t* bytes, size_t size, mode_t mode) {
  std::string temporary;
  const int fd = CreateTemporary(path, mode, &temporary);
  if (fd < 0) return ZDIndexStatus::WriteFailed;
  bool ok = WriteAll(fd, bytes, size) && fsync(fd) == 0;
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(temporary.c_str(), path) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(temporary.c_str());
    errno = saved;
    return ZDIndexStatus::WriteFailed;
  }
  SyncDirectoryOf(path);
  return ZDIndexStatus::Ok;
}

}  // namespace

void zd::RemoveNotRegular(const char* path) {
  struct stat st;
  if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) unlink(path);
}

mode_t zd::ModeOf(const ZDIndexPolicy& policy) { return policy.followUmask ? 0666 : 0600; }

namespace {

int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Opens the lock file `lockPath` (created with `mode` when `create` is set):
// a descriptor of a regular file, or -1 with errno. Whatever else is at the
// path is removed first when `replace` is set (a link itself, never what it
// leads to; a directory only when it is empty, since what a directory holds
// is not this module's to delete), else refused with EEXIST.
int OpenLockFile(const std::string& lockPath, bool create, bool replace, mode_t mode) {
  struct stat st;
  if (lstat(lockPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (!replace) {
      errno = EEXIST;
      return -1;
    }
    const int removed = S_ISDIR(st.st_mode) ? rmdir(lockPath.c_str()) : unlink(lockPath.c_str());
    if (removed != 0 && errno != ENOENT) return -1;
  }
  // Read-only is enough for flock, and lets every user who may read a
  // shared lock file take it. Not waiting: should anything but a regular
  // file come in meanwhile, the open returns and fstat refuses it.
  const int fd =
      open(lockPath.c_str(),
           O_RDONLY | (create ? O_CREAT : 0) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EEXIST;
    return -1;
  }
  return fd;
}

// The build lock of an index path, held by this object while it lives.
class BuildLock {
 public:
  BuildLock(const char* indexPath, const ZDIndexPolicy& policy, bool create)
      : fd_(ZDLockIndexPath(indexPath, &policy, create, &status_)) {}
  ~BuildLock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  BuildLock(const BuildLock&) = delete;
  BuildLock& operator=(const BuildLock&) = delete;

  // Ok when held; else Busy, Missing or WriteFailed (see ZDLockIndexPath).
  ZDIndexStatus status() const { return status_; }

 private:
  ZDIndexStatus status_ = ZDIndexStatus::WriteFailed;
  int fd_;
};

// Builds the index and takes it into a record kept in memory; null when none
// can be had (report->build says why).
ZDIndex* BuildInMemory(const ZDDatabase* db, ZDIndexReport* report) {
  IndexBuffer buffer;
  report->build = zd::BuildIndexBuffer(db, &buffer);
  if (report->build != ZDIndexStatus::Ok) return nullptr;
  ZDIndex* index = nullptr;
  if (zd::AdoptBuilt(db, buffer, &index) != ZDIndexStatus::Ok) return nullptr;
  return index;
}

// Builds the index and writes it at `path` under the lock, then maps what was
// written; kept in memory where the lock or the write fails.
ZDIndex* BuildAndWrite(const ZDDatabase* db, const char* path, const ZDIndexPolicy& policy,
                       bool notRegular, ZDIndexReport* report) {
  // Removed even when no index can be made or written to take its place.
  if (notRegular) RemoveNotRegular(path);
  const BuildLock lock(path, policy, true);
  if (lock.status() != ZDIndexStatus::Ok) {
    // Busy, or no lock file can be made where the index would go: neither
    // can the index.
    report->write =
        lock.status() == ZDIndexStatus::Busy ? ZDIndexStatus::Busy : ZDIndexStatus::WriteFailed;
    report->writeErrno = errno;
    return BuildInMemory(db, report);
  }
  // Another process may have written it while this one waited.
  ZDIndex* index = nullptr;
  bool ignored;
  if (zd::MapFile(db, path, policy, &index, &ignored) == ZDIndexStatus::Ok) {
    return index;
  }
  IndexBuffer buffer;
  report->build = zd::BuildIndexBuffer(db, &buffer);
  if (report->build != ZDIndexStatus::Ok) return nullptr;
  // The rename replaces whatever is at the path but a directory.
  report->write = WriteFile(path, buffer.bytes, buffer.size, ModeOf(policy));
  if (report->write != ZDIndexStatus::Ok) {
    report->writeErrno = errno;
  } else if (zd::MapFile(db, path, policy, &index, &ignored) == ZDIndexStatus::Ok) {
    zd::UnmapMemory(buffer.bytes, buffer.size);
    return index;
  }
  if (zd::AdoptBuilt(db, buffer, &index) != ZDIndexStatus::Ok) return nullptr;
  return index;
}

// The index of the database when the process has none yet.
ZDIndex* Obtain(const ZDDatabase* db, const char* path, const ZDIndexPolicy& policy,
                ZDIndexReport* report) {
  if (path == nullptr) return BuildInMemory(db, report);
  ZDIndex* index = nullptr;
  bool notRegular = false;
  report->file = zd::MapFile(db, path, policy, &index, &notRegular);
  if (report->file == ZDIndexStatus::Ok) return index;
  if (policy.writeFile) return BuildAndWrite(db, path, policy, notRegular, report);
  return BuildInMemory(db, report);
}

constexpr ZDIndexPolicy kToolPolicy = {false, false, 0, true};
// ZDWriteIndexFile without a policy: the tools' and the library's writes.
constexpr ZDIndexPolicy kToolWritePolicy = {false, false, kZDToolLockWaitMs, true};

}  // namespace

ZDIndexOrigin ZDUseIndex(ZDDatabase* db, const char* path, const ZDIndexPolicy* policy,
                         ZDIndexReport* report) {
  ZDIndexReport ignored;
  ZDIndexReport& r = report != nullptr ? *report : ignored;
  r = ZDIndexReport{ZDIndexStatus::Missing, ZDIndexStatus::Missing,
                    ZDIndexStatus::Missing, 0,
                    ZDIndexOrigin::None,    false};
  if (db == nullptr) return ZDIndexOrigin::None;
  const ZDIndexPolicy& rules = policy != nullptr ? *policy : kToolPolicy;
  zd::IndexKey key;
  const bool keyed = zd::KeyOf(db, &key);
  ZDIndex* index = nullptr;
  // Threads that come while another builds wait here for its index.
  const zd::Share share = keyed ? zd::FindShared(key, true, &index) : zd::Share::Absent;
  if (share == zd::Share::Found) {
    r.shared = true;
    if (rules.checkClaims) {
      const ZDIndexStatus claims = zd::EnsureClaimsChecked(db, index);
      if (claims != ZDIndexStatus::Ok) {
        // The process's index was had on trust and says what the database
        // does not: this handle gets one of its own.
        zd::ReleaseHold(index);
        r.shared = false;
        index = Obtain(db, path, rules, &r);
        if (r.file == ZDIndexStatus::Missing) r.file = claims;
      }
    }
  } else {
    index = Obtain(db, path, rules, &r);
    if (share == zd::Share::Claimed) zd::EndBuild(key, index);
  }
  if (index != nullptr) zd::AttachTo(db, index);
  r.origin = ZDGetIndexOrigin(db);
  return r.origin;
}

ZDIndexStatus ZDMapIndexFile(ZDDatabase* db, const char* path, const ZDIndexPolicy* policy) {
  if (db == nullptr || path == nullptr) return ZDIndexStatus::Missing;
  const ZDIndexPolicy& rules = policy != nullptr ? *policy : kToolPolicy;
  zd::IndexKey key;
  const bool keyed = zd::KeyOf(db, &key);
  ZDIndex* index = nullptr;
  bool shared = keyed && zd::FindShared(key, false, &index) == zd::Share::Found;
  if (!shared) {
    bool notRegular;
    const ZDIndexStatus status = zd::MapFile(db, path, rules, &index, &notRegular);
    if (status != ZDIndexStatus::Ok) return status;
    // The process's, when another thread had it meanwhile.
    if (keyed) index = zd::OfferShared(key, index);
    shared = keyed;
  }
  if (shared && rules.checkClaims && zd::EnsureClaimsChecked(db, index) != ZDIndexStatus::Ok) {
    // The process's index was had on trust and says what the database does
    // not: this handle maps its own, if the file at the path holds.
    zd::ReleaseHold(index);
    bool notRegular;
    const ZDIndexStatus status = zd::MapFile(db, path, rules, &index, &notRegular);
    if (status != ZDIndexStatus::Ok) return status;
  }
  return zd::AttachTo(db, index) ? ZDIndexStatus::Ok : ZDIndexStatus::NoMemory;
}

ZDIndexStatus ZDBuildIndex(ZDDatabase* db) {
  ZDIndexReport report;
  if (ZDUseIndex(db, nullptr, nullptr, &report) != ZDIndexOrigin::None) return ZDIndexStatus::Ok;
  return report.build != ZDIndexStatus::Ok ? report.build : ZDIndexStatus::NoMemory;
}

// The opens that give the database its index: the reader opens it, the
// store indexes it. Without an index (a file it does not fit, or no memory)
// lookups scan.
ZDDatabase* ZDOpenDatabase(const char* path) {
  ZDDatabase* db = ZDOpenDatabaseUnindexed(path);
  if (db != nullptr) ZDBuildIndex(db);
  return db;
}

ZDDatabase* ZDOpenDatabaseFromDescriptor(int fd, const char* path) {
  ZDDatabase* db = ZDOpenDatabaseUnindexedFromDescriptor(fd, path);
  if (db != nullptr) ZDBuildIndex(db);
  return db;
}

int ZDLockIndexPath(const char* path, const ZDIndexPolicy* policy, bool create,
                    ZDIndexStatus* status) {
  ZDIndexStatus ignored;
  ZDIndexStatus& result = status != nullptr ? *status : ignored;
  result = ZDIndexStatus::WriteFailed;
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const ZDIndexPolicy& rules = policy != nullptr ? *policy : kToolWritePolicy;
  const int fd = OpenLockFile(std::string(path) + ".lock", create, rules.writeFile, ModeOf(rules));
  if (fd < 0) {
    if (errno == ENOENT && !create) result = ZDIndexStatus::Missing;
    return -1;
  }
  const int64_t deadline = NowMs() + (rules.lockWaitMs > 0 ? rules.lockWaitMs : 0);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      result = ZDIndexStatus::Ok;
      return fd;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (NowMs() >= deadline) {
      result = ZDIndexStatus::Busy;
      errno = EWOULDBLOCK;
      break;
    }
    const struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  const int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

ZDIndexStatus ZDWriteIndexFile(const ZDDatabase* db, const char* path,
                               const ZDIndexPolicy* policy) {
  if (db == nullptr || path == nullptr) return ZDIndexStatus::WriteFailed;
  const ZDIndexPolicy& rules = policy != nullptr ? *policy : kToolWritePolicy;
  struct stat st;
  if (!rules.writeFile && lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    errno = EEXIST;
    return ZDIndexStatus::WriteFailed;
  }
  IndexBuffer buffer;
  const ZDIndexStatus made = zd::BuildIndexBuffer(db, &buffer);
  if (made != ZDIndexStatus::Ok) return made;
  ZDIndexStatus written;
  {
    // From the temporary's creation to its rename: whoever holds the lock
    // may take every temporary beside the index for a dead write's.
    const BuildLock lock(path, rules, true);
    written = lock.status();
    if (written == ZDIndexStatus::Ok) {
      if (rules.writeFile) RemoveNotRegular(path);
      written = WriteFile(path, buffer.bytes, buffer.size, ModeOf(rules));
    }
  }
  const int saved = errno;
  zd::UnmapMemory(buffer.bytes, buffer.size);
  errno = saved;
  return written;
}

ZDIndexStatus ZDWriteIndexFile(const ZDDatabase* db, const char* path) {
  return ZDWriteIndexFile(db, path, nullptr);
}
