// The store's clean-up of index files: dead writes' temporaries and the
// indexes of databases that are gone (see zonedb_index_cleanup.h).

#include "timezone/zonedb_index_cleanup.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"

// Deletes leftover index files and decides when one has become useless. Clearing temporaries
// happens only under the index path's lock, and is given up at once if the lock cannot be had.
// Removing an index runs that clearing first, then unlinks the file itself. The staleness test
// deletes nothing: its answer is for the caller to act on.
void ZDRemoveDeadIndexTemporaries(const char* indexPath, const ZDIndexPolicy* policy, bool create,
                                  const ZDIndexRemovals* told) {
  // A null policy: the tools' (see ZDWriteIndexFile).
  ZDIndexPolicy noWait = policy != nullptr ? *policy : ZDIndexPolicy{false, false, 0, true};
  noWait.lockWaitMs = 0;
  const int lock = ZDLockIndexPath(indexPath, &noWait, create, nullptr);
  if (lock < 0) return;
  const std::string path = indexPath;
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name. "a/b.idx" gives directory
  // "a" and prefix "b.idx.tmp-".
  const std::string prefix = path.substr(slash + 1) + ".tmp-";
  if (DIR* dir = opendir(directory.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
      if (unlinkat(dirfd(dir), entry->d_name, 0) == 0 && told != nullptr &&
          told->temporary != nullptr) {
        told->temporary(told->context, directory.c_str(), entry->d_name);
      }
    }
    closedir(dir);
  }
  close(lock);  // the lock goes with its descriptor
}

void ZDRemoveIndexFile(const char* indexPath, const ZDIndexPolicy* policy,
                       const ZDIndexRemovals* told) {
  ZDRemoveDeadIndexTemporaries(indexPath, policy, false, told);
  struct stat st;
  // lstat judges a symbolic link itself, so a link to a directory is unlinked, not kept.
  if (lstat(indexPath, &st) != 0 || S_ISDIR(st.st_mode)) return;
  if (unlink(indexPath) == 0 && told != nullptr && told->index != nullptr) {
    told->index(told->context, indexPath);
  }
}

bool ZDIndexFileIsStale(const char* databasePath, const char* indexPath) {
  struct stat index;
  if (lstat(indexPath, &index) != 0) return false;
  struct stat database;
  // Only ENOENT shows the database gone; after another error, such as a denied search, the index
  // is kept.
  if (stat(databasePath, &database) != 0) return errno == ENOENT;
  if (!S_ISREG(database.st_mode)) return false;
  ZDDatabase* other = ZDOpenDatabaseUnindexed(databasePath);
  // A database that does not open gives no verdict, so its index stays.
  if (other == nullptr) return false;
  const ZDIndexStatus status = ZDIndexFileStatus(other, indexPath);
  ZDCloseDatabase(other);
  return status == ZDIndexStatus::Stale || status == ZDIndexStatus::Foreign ||
         status == ZDIndexStatus::Truncated || status == ZDIndexStatus::TooLarge;
}
