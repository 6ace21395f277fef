// The index of a database built and written a slice at a time, by a caller
// whose lookups go on by the plain scan meanwhile (see ZDStartIndexSlices):
// the process's claim of the build, the lock file, the build (zd::StepIndexBuild),
// the temporary written a stretch at a time with its writeback started as it
// goes, the writeback waited for a stretch at a time so that the flush that
// follows has little left to do, the rename, the mapping of the file through
// the descriptor it was written through, and the build's memory given back
// a stretch at a time.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <string>

#include "timezone/zonedb_index.h"
#include "timezone/zonedb_index_build.h"
#include "timezone/zonedb_index_files.h"
#include "timezone/zonedb_index_memory.h"
#include "timezone/zonedb_index_share.h"
#include "timezone/zonedb_index_store_testing.h"

namespace {

// What the steps that are system calls are charged, in units (see
// zd::StepIndexBuild): their times on the machine where the builder's costs
// were measured, rounded up. A device may take longer; the bytes that one
// step writes or waits for are bounded (the stretches below).
constexpr uint64_t kClaimUnits = 2000;          // the process's table of indexes
constexpr uint64_t kLockUnits = 30000;          // the lock file opened and tried
constexpr uint64_t kHeaderUnits = 20000;        // the header of the file at the path read
constexpr uint64_t kCreateUnits = 40000;        // the temporary created
constexpr uint64_t kWriteUnitsPerKiB = 450;     // bytes written, their writeback started
constexpr uint64_t kWaitUnitsPerKiB = 1200;     // the writeback of bytes written waited for
constexpr uint64_t kFlushUnits = 300000;        // the temporary flushed once written back
constexpr uint64_t kPublishUnits = 400000;      // renamed, the directory flushed, mapped
constexpr uint64_t kMapUnits = 50000;           // a file mapped, its header checked
constexpr uint64_t kReleaseUnitsPerPage = 250;  // a page of memory given back
constexpr size_t kWriteStretch = size_t{256} << 10;
constexpr size_t kWaitStretch = size_t{256} << 10;
static_assert(kFlushUnits <= kZDMostCallUnits && kPublishUnits <= kZDMostCallUnits &&
                  kMapUnits <= kZDMostCallUnits &&
                  kWaitStretch / 1024 * kWaitUnitsPerKiB <= kZDMostCallUnits,
              "the system calls are charged within their bound");

// ZDUseIndex's rules without a policy.
constexpr ZDIndexPolicy kNoPolicy = {false, false, 0, true};

std::atomic<uint64_t> slicesDone{0};
std::atomic<uint64_t> unitsDone{0};
std::atomic<uint64_t> largestSlice{0};

int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The work a slice may still do.
struct Budget {
  uint64_t left;
  uint64_t spent = 0;
  bool Out() const { return spent >= left; }
  uint64_t Room() const { return spent < left ? left - spent : 0; }
  // Whether a step of `units` may start: it fits what is left, or it is
  // the first of the slice.
  bool Fits(uint64_t units) const { return spent == 0 || spent + units <= left; }
  void Spend(uint64_t units) { spent += units; }
  // Bytes at `unitsPerKiB` that fit what is left, at least one KiB and at
  // most `most`.
  size_t FitBytes(uint64_t unitsPerKiB, size_t most) const {
    const uint64_t kib = std::max<uint64_t>(1, Room() / unitsPerKiB);
    return kib >= most / 1024 ? most : static_cast<size_t>(kib * 1024);
  }
};

enum class Stage {
  Claim,    // the process's claim of the build (another thread's build is waited out)
  Lock,     // the lock file (another process's hold is waited out, up to the policy's wait)
  Map,      // a file that another process wrote meanwhile, mapped as the open maps one
  Build,    // the builder's passes
  Create,   // the temporary
  Write,    // its bytes
  Wait,     // their writeback
  Flush,    // fsync
  Publish,  // renamed over the path and mapped
  Keep,     // kept in memory: no file could be had
  Give,     // the build's buffer given back
  Done,
};

uint64_t KiB(size_t bytes) { return (uint64_t{bytes} + 1023) / 1024; }

}  // namespace

struct ZDIndexSlices {
  ZDDatabase* db;
  std::string path;  // empty: none
  bool hasPath;
  ZDIndexPolicy policy;
  ZDIndexStatus found;
  Stage stage = Stage::Claim;
  ZDIndexReport report;
  zd::IndexKey key;
  bool keyed = false;
  bool claimed = false;  // the process's claim of the build is this one's, to be ended
  bool write = false;    // the index is to be written at the path
  int lockFd = -1;
  int64_t busySince = -1;  // when the lock was first found held by another process
  zd::IndexBuild* build = nullptr;
  zd::IndexBuffer buffer{nullptr, 0};
  int fd = -1;  // the temporary
  std::string temporary;
  size_t written = 0;
  size_t waited = 0;
  zd::Releasing giving;  // the buffer, once the file is mapped
};

namespace {

void ReleaseLock(ZDIndexSlices* s) {
  if (s->lockFd >= 0) close(s->lockFd);  // releases the lock
  s->lockFd = -1;
}

// The database's lookups use `index` (null: none could be had), the
// process's claim ends with it, and what is left is to give the buffer back.
void Attach(ZDIndexSlices* s, ZDIndex* index) {
  if (s->claimed) zd::EndBuild(s->key, index);
  s->claimed = false;
  if (index != nullptr) zd::AttachTo(s->db, index);
  s->stage = Stage::Give;
}

// The temporary is given up: the index is kept in memory.
void FailWrite(ZDIndexSlices* s, int error) {
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  unlink(s->temporary.c_str());
  s->report.write = ZDIndexStatus::WriteFailed;
  s->report.writeErrno = error;
  ReleaseLock(s);
  s->stage = Stage::Keep;
}

// Whether the file at the path, which the caller's open did not take, may
// be this database's now (another process wrote it since): its header says
// so, and what the open found was not a file whose header read well but
// whose contents did not hold.
bool MayBeItsIndex(ZDIndexSlices* s, Budget* budget) {
  budget->Spend(kHeaderUnits);
  if (s->found == ZDIndexStatus::Damaged || s->found == ZDIndexStatus::Misleading) return false;
  return ZDIndexFileStatus(s->db, s->path.c_str()) == ZDIndexStatus::Ok;
}

// One step of the work; false when the slice ends here although its budget
// is not spent (something to wait out: the next call tries again).
bool Advance(ZDIndexSlices* s, Budget* budget) {
  switch (s->stage) {
    case Stage::Claim: {
      budget->Spend(kClaimUnits);
      ZDIndex* index = nullptr;
      if (s->keyed) {
        switch (zd::ClaimSliced(s->key, &index)) {
          case zd::Share::Found:
            s->report.shared = true;
            Attach(s, index);
            return true;
          case zd::Share::Busy:
            return false;
          case zd::Share::Claimed:
            s->claimed = true;
            break;
          case zd::Share::Absent:
            break;
        }
      }
      if (!s->hasPath) {
        s->stage = Stage::Build;
      } else if (s->policy.writeFile) {
        s->stage = Stage::Lock;
      } else {
        s->stage = MayBeItsIndex(s, budget) ? Stage::Map : Stage::Build;
      }
      return true;
    }
    case Stage::Lock: {
      budget->Spend(kLockUnits);
      // Removed even when no index can be made or written to take its place.
      zd::RemoveNotRegular(s->path.c_str());
      ZDIndexPolicy noWait = s->policy;
      noWait.lockWaitMs = 0;
      ZDIndexStatus status;
      s->lockFd = ZDLockIndexPath(s->path.c_str(), &noWait, true, &status);
      if (status == ZDIndexStatus::Ok) {
        s->write = true;
        s->stage = MayBeItsIndex(s, budget) ? Stage::Map : Stage::Build;
        return true;
      }
      if (status == ZDIndexStatus::Busy) {
        const int64_t now = NowMs();
        if (s->busySince < 0) s->busySince = now;
        if (now - s->busySince < s->policy.lockWaitMs) return false;
      }
      // Busy past the wait, or no lock file can be made where the index
      // would go: neither can the index.
      s->report.write =
          status == ZDIndexStatus::Busy ? ZDIndexStatus::Busy : ZDIndexStatus::WriteFailed;
      s->report.writeErrno = status == ZDIndexStatus::Busy ? EWOULDBLOCK : errno;
      s->stage = Stage::Build;
      return true;
    }
    case Stage::Map: {
      budget->Spend(kMapUnits);
      ZDIndex* index = nullptr;
      bool notRegular;
      if (zd::MapFile(s->db, s->path.c_str(), s->policy, &index, &notRegular) ==
          ZDIndexStatus::Ok) {
        ReleaseLock(s);
        Attach(s, index);
      } else {
        s->stage = Stage::Build;
      }
      return true;
    }
    case Stage::Build: {
      if (s->build == nullptr) {
        s->build = zd::StartIndexBuild(s->db);
        if (s->build == nullptr) {
          s->report.build = ZDIndexStatus::NoMemory;
          ReleaseLock(s);
          Attach(s, nullptr);
          return true;
        }
      }
      const uint64_t before = zd::IndexBuildUnits(s->build);
      ZDIndexStatus status;
      const zd::BuildStep step =
          zd::StepIndexBuild(s->build, std::max<uint64_t>(budget->Room(), 1), &status, &s->buffer);
      budget->Spend(zd::IndexBuildUnits(s->build) - before);
      if (step == zd::BuildStep::Working) return true;
      zd::EndIndexBuild(s->build);
      s->build = nullptr;
      s->report.build = status;
      if (status != ZDIndexStatus::Ok) {
        ReleaseLock(s);
        Attach(s, nullptr);
      } else {
        s->stage = s->write ? Stage::Create : Stage::Keep;
      }
      return true;
    }
    case Stage::Create:
      if (!budget->Fits(kCreateUnits)) return false;
      budget->Spend(kCreateUnits);
      s->fd = zd::CreateTemporary(s->path.c_str(), zd::ModeOf(s->policy), &s->temporary);
      if (s->fd < 0) {
        FailWrite(s, errno);
      } else {
        s->stage = Stage::Write;
      }
      return true;
    case Stage::Write: {
      const size_t n =
          std::min(s->buffer.size - s->written, budget->FitBytes(kWriteUnitsPerKiB, kWriteStretch));
      budget->Spend(kWriteUnitsPerKiB * KiB(n));
      if (!zd::WriteAll(s->fd, s->buffer.bytes + s->written, n)) {
        FailWrite(s, errno != 0 ? errno : EIO);
        return true;
      }
      // Written back from now on, so that the flush at the end waits for
      // little: the stretches are waited for one at a time (Wait).
      sync_file_range(s->fd, static_cast<off_t>(s->written), static_cast<off_t>(n),
                      SYNC_FILE_RANGE_WRITE);
      s->written += n;
      if (s->written == s->buffer.size) s->stage = Stage::Wait;
      return true;
    }
    case Stage::Wait: {
      const size_t n = std::min(s->buffer.size - s->waited, kWaitStretch);
      if (!budget->Fits(kWaitUnitsPerKiB * KiB(n))) return false;
      budget->Spend(kWaitUnitsPerKiB * KiB(n));
      if (sync_file_range(s->fd, static_cast<off_t>(s->waited), static_cast<off_t>(n),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) != 0 &&
          errno != ENOSYS && errno != EINVAL) {
        FailWrite(s, errno);
        return true;
      }
      s->waited += n;
      if (s->waited == s->buffer.size) s->stage = Stage::Flush;
      return true;
    }
    case Stage::Flush:
      if (!budget->Fits(kFlushUnits)) return false;
      budget->Spend(kFlushUnits);
      if (fsync(s->fd) != 0) {
        FailWrite(s, errno);
      } else {
        s->stage = Stage::Publish;
      }
      return true;
    case Stage::Publish: {
      if (!budget->Fits(kPublishUnits)) return false;
      budget->Spend(kPublishUnits);
      // The rename replaces whatever is at the path but a directory.
      if (rename(s->temporary.c_str(), s->path.c_str()) != 0) {
        FailWrite(s, errno);
        return true;
      }
      zd::SyncDirectoryOf(s->path.c_str());
      // From here on nothing of this build's is beside the index.
      ReleaseLock(s);
      s->report.write = ZDIndexStatus::Ok;
      ZDIndex* index = nullptr;
      const ZDIndexStatus mapped = zd::MapOwnFile(s->db, s->fd, s->buffer.size, &index);
      close(s->fd);
      s->fd = -1;
      if (mapped != ZDIndexStatus::Ok) {
        s->stage = Stage::Keep;
        return true;
      }
      s->giving = zd::Releasing{s->buffer.bytes, s->buffer.size};
      s->buffer = zd::IndexBuffer{nullptr, 0};
      Attach(s, index);
      return true;
    }
    case Stage::Keep: {
      ZDIndex* index = nullptr;
      budget->Spend(kClaimUnits);
      zd::AdoptBuilt(s->db, s->buffer, &index);  // takes the buffer
      s->buffer = zd::IndexBuffer{nullptr, 0};
      Attach(s, index);
      return true;
    }
    case Stage::Give: {
      const uint64_t pages =
          std::min<uint64_t>(std::max<uint64_t>(1, budget->Room() / kReleaseUnitsPerPage),
                             zd::kReleaseStretchBytes / zd::kPageBytes);
      budget->Spend(kReleaseUnitsPerPage * zd::ReleaseStretch(&s->giving, pages * zd::kPageBytes));
      if (s->giving.memory == nullptr) {
        s->report.origin = ZDGetIndexOrigin(s->db);
        s->stage = Stage::Done;
      }
      return true;
    }
    case Stage::Done:
      return false;
  }
  return false;
}

void NoteSlice(uint64_t units) {
  if (units == 0) return;
  slicesDone.fetch_add(1, std::memory_order_relaxed);
  unitsDone.fetch_add(units, std::memory_order_relaxed);
  uint64_t largest = largestSlice.load(std::memory_order_relaxed);
  while (units > largest &&
         !largestSlice.compare_exchange_weak(largest, units, std::memory_order_relaxed)) {
  }
}

}  // namespace

ZDIndexSlices* ZDStartIndexSlices(ZDDatabase* db, const char* path, const ZDIndexPolicy* policy,
                                  ZDIndexStatus found) {
  if (db == nullptr) return nullptr;
  ZDIndexSlices* s = new (std::nothrow) ZDIndexSlices();
  if (s == nullptr) return nullptr;
  s->db = db;
  s->hasPath = path != nullptr;
  if (path != nullptr) s->path = path;
  s->policy = policy != nullptr ? *policy : kNoPolicy;
  s->found = found;
  s->report = ZDIndexReport{found, ZDIndexStatus::Missing, ZDIndexStatus::Missing,
                            0,     ZDIndexOrigin::None,    false};
  s->keyed = zd::KeyOf(db, &s->key);
  return s;
}

ZDSlice ZDIndexSlice(ZDIndexSlices* s, uint64_t units, ZDIndexReport* report) {
  if (s == nullptr) return ZDSlice::Done;
  Budget budget{std::max<uint64_t>(units, 1)};
  while (s->stage != Stage::Done && !budget.Out() && Advance(s, &budget)) {
  }
  NoteSlice(budget.spent);
  if (s->stage != Stage::Done) return ZDSlice::Working;
  if (report != nullptr) *report = s->report;
  return ZDSlice::Done;
}

void ZDEndIndexSlices(ZDIndexSlices* s) {
  if (s == nullptr) return;
  zd::EndIndexBuild(s->build);
  zd::UnmapMemory(s->buffer.bytes, s->buffer.size);
  zd::UnmapMemory(s->giving.memory, s->giving.bytes);
  if (s->fd >= 0) {
    close(s->fd);
    unlink(s->temporary.c_str());
  }
  ReleaseLock(s);
  if (s->claimed) zd::EndBuild(s->key, nullptr);
  delete s;
}

ZDSliceWork ZDGetSliceWork() {
  return ZDSliceWork{slicesDone.load(), unitsDone.load(), largestSlice.load()};
}
