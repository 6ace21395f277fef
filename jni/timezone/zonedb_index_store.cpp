// Where a database's index comes from: the process's own index of the same
// file, an index file beside the database, one built once and written there,
// or one built in memory; and the writing of index files.
//
// Nothing here ever writes through a link or into anything that is not a
// regular file: index files are opened without following links, replaced by
// renaming a temporary file of this process's over them, and created mode
// 0600.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "timezone/zonedb_index.h"
#include "timezone/zonedb_index_build.h"
#include "timezone/zonedb_index_memory.h"
#include "timezone/zonedb_index_share.h"

using zd::IndexBuffer;

namespace {

bool WriteAll(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Flushes the directory holding `path`, so that a rename into it survives a
// power cut.
void SyncDirectoryOf(const char* path) {
  const char* slash = strrchr(path, '/');
  const std::string dir = slash == nullptr ? std::string(".")
                          : slash == path  ? std::string("/")
                                           : std::string(path, slash);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Writes the bytes at `path` through a temporary file beside it (mode 0600),
// flushed, renamed over `path`, and the directory flushed. Leaves no
// temporary file behind; errno tells why on WriteFailed.
ZDIndexStatus WriteFile(const char* path, const uint8_t* bytes, size_t size) {
  std::string temporary = std::string(path) + ".tmp-XXXXXX";
  const int fd = mkostemp(&temporary[0], O_CLOEXEC);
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

// Removes a link, FIFO, socket or device at the index path (a directory
// stays, and the write then fails).
void RemoveNotRegular(const char* path) {
  struct stat st;
  if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) unlink(path);
}

int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The lock file of an index path, `path`.lock: held by one process at a time
// while it builds and writes the index. Never removed (a lock file removed
// while another process waits on it would let a third one in).
class BuildLock {
 public:
  enum class Outcome { Held, Busy, Failed };

  BuildLock(const std::string& indexPath, int32_t waitMs) {
    const std::string path = indexPath + ".lock";
    for (int attempt = 0; attempt < 2 && fd_ < 0; ++attempt) {
      fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
      if (fd_ < 0 && (errno == ELOOP || errno == ENXIO)) RemoveNotRegular(path.c_str());
    }
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      error_ = EEXIST;
      Close();
      return;
    }
    const int64_t deadline = NowMs() + (waitMs > 0 ? waitMs : 0);
    for (;;) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        outcome_ = Outcome::Held;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        error_ = errno;
        Close();
        return;
      }
      if (NowMs() >= deadline) {
        outcome_ = Outcome::Busy;
        Close();
        return;
      }
      const struct timespec pause = {0, 5 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  ~BuildLock() { Close(); }
  BuildLock(const BuildLock&) = delete;
  BuildLock& operator=(const BuildLock&) = delete;

  Outcome outcome() const { return outcome_; }
  int error() const { return error_; }

 private:
  void Close() {
    if (fd_ >= 0) close(fd_);  // releases the lock
    fd_ = -1;
  }
  int fd_ = -1;
  int error_ = 0;
  Outcome outcome_ = Outcome::Failed;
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
  BuildLock lock(path, policy.lockWaitMs);
  if (lock.outcome() == BuildLock::Outcome::Busy) {
    report->write = ZDIndexStatus::Busy;
    return BuildInMemory(db, report);
  }
  if (lock.outcome() == BuildLock::Outcome::Failed) {
    // No lock file can be made where the index would go: neither can the index.
    report->write = ZDIndexStatus::WriteFailed;
    report->writeErrno = lock.error();
    return BuildInMemory(db, report);
  }
  // Another process may have written it while this one waited.
  ZDIndex* index = nullptr;
  bool ignored;
  if (zd::MapFile(db, path, policy.ownFilesOnly, &index, &ignored) == ZDIndexStatus::Ok) {
    return index;
  }
  IndexBuffer buffer;
  report->build = zd::BuildIndexBuffer(db, &buffer);
  if (report->build != ZDIndexStatus::Ok) return nullptr;
  // The rename replaces whatever is at the path but a directory.
  report->write = WriteFile(path, buffer.bytes, buffer.size);
  if (report->write != ZDIndexStatus::Ok) {
    report->writeErrno = errno;
  } else if (zd::MapFile(db, path, policy.ownFilesOnly, &index, &ignored) == ZDIndexStatus::Ok) {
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
  report->file = zd::MapFile(db, path, policy.ownFilesOnly, &index, &notRegular);
  if (report->file == ZDIndexStatus::Ok) return index;
  if (policy.writeFile) return BuildAndWrite(db, path, policy, notRegular, report);
  return BuildInMemory(db, report);
}

constexpr ZDIndexPolicy kToolPolicy = {false, false, 0};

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
  if (!keyed || zd::FindShared(key, false, &index) != zd::Share::Found) {
    bool notRegular;
    const ZDIndexStatus status = zd::MapFile(db, path, rules.ownFilesOnly, &index, &notRegular);
    if (status != ZDIndexStatus::Ok) return status;
    if (keyed) index = zd::OfferShared(key, index);
  }
  return zd::AttachTo(db, index) ? ZDIndexStatus::Ok : ZDIndexStatus::NoMemory;
}

ZDIndexStatus ZDBuildIndex(ZDDatabase* db) {
  ZDIndexReport report;
  if (ZDUseIndex(db, nullptr, nullptr, &report) != ZDIndexOrigin::None) return ZDIndexStatus::Ok;
  return report.build != ZDIndexStatus::Ok ? report.build : ZDIndexStatus::NoMemory;
}

ZDIndexStatus ZDWriteIndexFile(const ZDDatabase* db, const char* path) {
  if (db == nullptr || path == nullptr) return ZDIndexStatus::WriteFailed;
  struct stat st;
  if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    errno = EEXIST;
    return ZDIndexStatus::WriteFailed;
  }
  IndexBuffer buffer;
  const ZDIndexStatus made = zd::BuildIndexBuffer(db, &buffer);
  if (made != ZDIndexStatus::Ok) return made;
  const ZDIndexStatus written = WriteFile(path, buffer.bytes, buffer.size);
  const int saved = errno;
  zd::UnmapMemory(buffer.bytes, buffer.size);
  errno = saved;
  return written;
}
