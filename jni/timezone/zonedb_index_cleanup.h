// What the store removes of the index files it no longer needs: the
// temporaries of writes whose process died, and the index of a database
// that is gone or was replaced. The caller is told each name removed (the
// manager logs it in words of its own).
#pragma once

#include "timezone/zonedb_index.h"

// Told of each removal; either function may be null.
struct ZDIndexRemovals {
  // The temporary `name` in `directory`, left by an index write that did not
  // finish.
  void (*temporary)(void* context, const char* directory, const char* name);
  // The index file itself.
  void (*index)(void* context, const char* indexPath);
  void* context;
};

// Removes the temporaries that writes of the index file at `indexPath` left
// when their process died: every write of an index file (the manager's
// build, zdtool index, the library's) holds the lock file `indexPath`.lock
// from its temporary's creation to its rename, so while the caller holds
// it, every temporary beside the index is dead. Nothing is removed when
// another process holds the lock (never waited for, whatever the policy's
// wait) or no lock can be had; the lock file is made with the policy's mode
// only when `create` is set, and whatever is at its path that is not a
// regular file is removed as the policy's build would. A null policy is
// ZDWriteIndexFile's; `told` may be null.
void ZDRemoveDeadIndexTemporaries(const char* indexPath, const ZDIndexPolicy* policy, bool create,
                                  const ZDIndexRemovals* told);

// Removes the dead temporaries beside `indexPath` (as above, without making
// the lock file) and then the index file itself: its database is gone, not
// valid, or replaced, so nothing will map it again. A directory in its place
// is left alone.
void ZDRemoveIndexFile(const char* indexPath, const ZDIndexPolicy* policy,
                       const ZDIndexRemovals* told);

// Whether the index file at `indexPath` is there and of no use to the
// database at `databasePath` (one the caller does not hold open): the
// database is gone, or the index file's header says it is not its index
// (Stale, Foreign, Truncated, TooLarge; read without mapping the file).
// Only a regular file is opened as the database (a FIFO would hold the
// open); its digest is not checked here, the index's binding to it is.
bool ZDIndexFileIsStale(const char* databasePath, const char* indexPath);
