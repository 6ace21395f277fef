// The index of a zone database: a bounding-box grid over the database's
// index entries that takes a lookup straight to the few entries near its
// point. It lives in a file of its own beside the database, mapped read-only
// (its pages are clean, shared by every handle and process that maps it, and
// evictable), or, where no such file can be had, in memory built once. A
// process holds one index per database file (the same file, the same
// digest), shared by every handle of it and released with the last one.
// The database file itself never changes.
//
// An index file is bound to one database by that database's trailing SHA-1
// digest, its data length and its precision, given in its header. Its
// header is all that is checked when it is mapped (read, not mapped: its
// size must be the file's, and at most 2 x the database + 256 KiB; its
// sections where the builder places them): a file that fails is not used,
// and the database then answers through an index built in memory or
// through the plain scan of its own index region, with the same answers
// either way. Everything else the file says of the database (that its
// entries are the database's, that a cell lists every entry over it, the
// boxes of its references, whole cells' entries, rectangles, zones, chains)
// is checked where a lookup first relies on it, a row of cells at a time
// (see zonedb_index_claims.cpp): a file damaged, or made to lie with its
// CRC made anew, answers through the plain scan in the rows where it does,
// and every answer is the plain scan's. A file is besides used only for
// who may have written it (ZDIndexPolicy::ownFilesOnly: its owner and no
// one else may write it).
//
// A mapped file must not change: index files are replaced by renaming a new
// file over them, never rewritten in place. A file changed in place after
// its checks cannot make a lookup read outside it, nor walk more vertices
// than the database's polygon data holds or test more polygons than it has
// entries (the plain scan answers past either bound), but it may change
// answers, and one cut short makes the lookups that reach past its new end
// raise SIGBUS, as with any mapped file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "timezone/zonedb.h"

enum class ZDIndexStatus : int32_t {
  Ok = 0,
  Missing,       // no file at the path
  Unreadable,    // cannot be opened or mapped, or is not a regular file
  Foreign,       // not an index file of this format and version
  Stale,         // the index of another database (digest, length or precision differ)
  Truncated,     // its size is not the size its header gives
  Damaged,       // its header's layout, or (checked with checkClaims) its CRC-32C, is wrong
  NotIndexable,  // the database does not suit a grid (its lookups scan)
  NoMemory,
  WriteFailed,  // the file could not be written (see errno)
  TooLarge,     // larger than its database allows (2 x the database + 256 KiB): lookups scan
  Untrusted,    // another user's file, or writable by its group or others (ownFilesOnly)
  Busy,         // another process kept the index's lock past the wait
  Misleading,   // says of the cells what the database does not (found with checkClaims)
};

// Where the database's lookups find their index.
enum class ZDIndexOrigin : int32_t { None = 0, File, Memory };
ZDIndexOrigin ZDGetIndexOrigin(const ZDDatabase* db);

// How ZDUseIndex, ZDMapIndexFile and ZDWriteIndexFile treat the file at the
// index path.
struct ZDIndexPolicy {
  // Map only a file owned by this process's user and writable by neither
  // its group nor others (the system server's rule); without it, any
  // regular file this user can read.
  bool ownFilesOnly;
  // Write the index file when it is missing or not this database's: a link
  // or anything else that is not a regular file at the path is removed
  // first (never written through), the file is created through a temporary
  // file beside it, flushed and renamed, and the lock file `path`.lock is
  // held meanwhile so that one process of several builds. What is at the
  // lock path and is not a regular file is removed too (see
  // ZDLockIndexPath). For ZDWriteIndexFile, which always writes: without
  // it, a path or a lock path that is not a regular file is refused.
  bool writeFile;
  // The longest wait for another process's hold of the lock, in
  // milliseconds; past it ZDUseIndex builds the index in memory and
  // ZDWriteIndexFile gives up (Busy).
  int32_t lockWaitMs;
  // The files written (the index and its lock file) are created 0666 less
  // the umask, as any new file of the process is, so that other users may
  // share them (the tools' and the library's); without it 0600, whatever
  // the umask (the manager's).
  bool followUmask = false;
  // With ownFilesOnly, a file of root's is trusted too (the tools' and the
  // library's rule: root can write any file of this user's anyway).
  bool rootFilesToo = false;
  // Use a file only once its CRC-32C and every claim the lookup relies on
  // hold for the database (every row checked at open, as lookups would
  // check each on first use; see CheckClaims), and share an index the
  // process holds only when every row of it holds or it was built here.
  // Costs a pass over the cells at open; chain records are checked on
  // their polygon's first use. Without it the same checks are made a row
  // at a time where lookups first need them.
  bool checkClaims = false;
};

// How long ZDWriteIndexFile waits for the lock without a policy.
constexpr int32_t kZDToolLockWaitMs = 10000;

// What ZDUseIndex found and did.
struct ZDIndexReport {
  ZDIndexStatus file;   // the file at the path as first found (Missing without a path)
  ZDIndexStatus build;  // Ok: built here; Missing: not built; else why none could be
  ZDIndexStatus write;  // Ok: written here; Missing: not tried; WriteFailed (writeErrno), Busy
  int32_t writeErrno;
  ZDIndexOrigin origin;  // where the database's lookups find their index now
  bool shared;           // the process had this database's index already: nothing else was done
};

// Static text naming a status.
const char* ZDIndexStatusToString(ZDIndexStatus status);

// ZDOpenDatabase without building the in-memory index: lookups scan until an
// index is attached. Prints the same diagnostic line.
ZDDatabase* ZDOpenDatabaseUnindexed(const char* path);
// ZDOpenDatabaseFromDescriptor without building the in-memory index.
ZDDatabase* ZDOpenDatabaseUnindexedFromDescriptor(int fd, const char* path);

// Gives the database its index, in this order: the index this process
// already holds for the same database file; the file at `path` when it
// passes every check; one built once (concurrent calls of the process
// wait for it, other processes are kept out by the lock file when the
// policy writes), written to `path` and mapped from there when the policy
// allows and the write succeeds, else kept in memory once for the process;
// else none, and lookups scan. `path` may be null (no file: memory). Never
// fails the database: whatever it returns, answers are the plain scan's.
// May be called while other threads look up through `db` (see
// ZDAttachIndexFile). `report` may be null.
ZDIndexOrigin ZDUseIndex(ZDDatabase* db, const char* path, const ZDIndexPolicy* policy,
                         ZDIndexReport* report);

// ZDUseIndex for a caller that must not wait for a build: a caller whose
// lookups go on meanwhile by the plain scan calls ZDIndexSlice once per
// lookup, each call doing a bounded slice of the work (the build itself,
// the write of the file and its flush, handing memory back), until the
// database has its index. No call waits: not for another thread's build of
// the same file (it is taken up once that one is done), nor for another
// process's hold of the lock (tried again at each call; held past
// policy->lockWaitMs, the index is built to be kept in memory). The lock is
// held from the call that takes it to the one that has renamed the file, so
// that no other process builds it meanwhile and every temporary beside it,
// but this build's, is a dead write's. The file is mapped through the
// descriptor it was written through and taken as an index built here is:
// its claims are the builder's. `found` is what the caller's open found at
// `path` (ZDMapIndexFile, or what its lookups found false): a file found
// Damaged or Misleading is not taken again when its header still reads
// well; a file whose header reads well now although it did not then
// (another process wrote it meanwhile) is mapped as ZDMapIndexFile maps
// one, instead of built.
struct ZDIndexSlices;
ZDIndexSlices* ZDStartIndexSlices(ZDDatabase* db, const char* path, const ZDIndexPolicy* policy,
                                  ZDIndexStatus found);

enum class ZDSlice : int32_t {
  Working,  // more to do: call again
  Done,     // the report is ZDUseIndex's (file: `found` or what was found since)
};

// Does about `units` of the work (see zd::StepIndexBuild: about a
// nanosecond each on the machine they were measured on, and never more than
// one item past them; a system call the work needs, a write, a flush or a
// rename, counts as its measured units, but takes what the device makes it
// take), and tells whether there is more. `report` may be null.
ZDSlice ZDIndexSlice(ZDIndexSlices* slices, uint64_t units, ZDIndexReport* report);

// Releases the build, done or not: a build left undone takes its temporary
// file away, gives back its memory and releases its lock and its claim.
// The database must still be open. Null is ignored.
void ZDEndIndexSlices(ZDIndexSlices* slices);

// Maps the index file at `path` under the policy's rules (its writeFile is
// ignored: nothing is built, written or removed), or shares the index this
// process already holds for the database file. On Ok the database's
// lookups use it.
ZDIndexStatus ZDMapIndexFile(ZDDatabase* db, const char* path, const ZDIndexPolicy* policy);

// What the header of the index file at `path` says of `db`, read without
// mapping the file or checking its CRC: Ok when it is of this format, whole
// in size and made for this database; else Missing, Unreadable (not a
// regular file, or a link), Foreign, Truncated, TooLarge or Stale.
ZDIndexStatus ZDIndexFileStatus(const ZDDatabase* db, const char* path);

// Maps the index file at `path` itself, with the checks of ZDMapIndexFile
// but no rule of ownership, for this handle alone (not the index the process
// holds for the file). On Ok the database's lookups use it, in place of any
// index it had; on any other status the database keeps the index it had (or
// none). Attaching, by this or any call here, is safe
// while other threads look up through the same database: they see the old
// index or the new, and a replaced index is released at ZDCloseDatabase.
ZDIndexStatus ZDAttachIndexFile(ZDDatabase* db, const char* path);

// ZDAttachIndexFile under the policy's rules of ownership and claims (its
// writeFile and lockWaitMs are ignored). A null policy: no rule.
ZDIndexStatus ZDAttachIndexFileWith(ZDDatabase* db, const char* path, const ZDIndexPolicy* policy);

// Ok while the index the database's lookups use has told the truth as far
// as they have checked it; once the checks of a row of it failed (its
// lookups then scan), Damaged when its CRC-32C fails too (damage at rest),
// else Misleading. Such a file is mapped again by this process only once it
// passes every check at once (as with ZDIndexPolicy::checkClaims), and its
// index is no longer shared: a caller that can write the index writes it
// anew (ZDUseIndex, as for a file it did not find).
ZDIndexStatus ZDIndexFoundFalse(const ZDDatabase* db);

// Why the policy does not trust the file at `path` (Untrusted): static text
// ("owned by another user", "writable by its group", ...), or "" when it
// does or there is no such file.
const char* ZDUntrustedReason(const char* path, const ZDIndexPolicy* policy);

// Gives the database the index the process holds for its file, or builds
// one in memory, held once for the process (what ZDOpenDatabase does).
ZDIndexStatus ZDBuildIndex(ZDDatabase* db);

// Attaches index bytes made by ZDMakeIndexBytes for this database, kept in
// memory: on Ok the database owns them (and frees them at close; bytes not
// aligned to 64 bytes are copied and freed at once); on any other status
// the caller still does.
ZDIndexStatus ZDAdoptIndexBytes(ZDDatabase* db, uint8_t* bytes, size_t size);

// The bytes of the database's index file, built from the database (not
// taken from any index it has attached): a buffer aligned to 64 bytes that
// the caller releases with free(). TooLarge when they would exceed the
// bound above.
ZDIndexStatus ZDMakeIndexBytes(const ZDDatabase* db, uint8_t** bytes, size_t* size);

// The build lock of the index path `path`: the lock file `path`.lock, held
// with flock by one process at a time while it writes the index file
// (ZDUseIndex under a policy that writes, ZDWriteIndexFile) or removes what
// such writes left beside it: while one holds the lock, every temporary
// beside the index is a dead write's. Waits up to policy->lockWaitMs for
// another holder. Returns the descriptor that holds the lock (closing it
// releases it), or -1 with *status Busy (another process held it past the
// wait, errno EWOULDBLOCK), Missing (no lock file, and `create` is not set)
// or WriteFailed (errno). What is at the lock path and is not a regular
// file is removed first when policy->writeFile is set: a link (never
// followed), a FIFO, a socket, a device, an empty directory; a directory
// that holds anything stays (ENOTEMPTY: its entries are not this module's
// to delete). Without writeFile it is refused (EEXIST). The lock file is
// made with the policy's mode and never removed (a lock file removed while
// another process waits on it would let a third one in). A null policy is
// ZDWriteIndexFile's.
int ZDLockIndexPath(const char* path, const ZDIndexPolicy* policy, bool create,
                    ZDIndexStatus* status);

// Builds the index file and writes it at `path` so that readers see the old
// file or the whole new one: a temporary file in the same directory, written,
// flushed to the disk, renamed over `path`, and the directory flushed, all
// of it under the index's build lock (ZDLockIndexPath; Busy when another
// process holds it past the policy's wait). The file is created 0666 less
// the umask under policy->followUmask, else 0600. Without
// policy->writeFile, a `path` that exists and is not a regular file is left
// alone (WriteFailed, EEXIST), and so is such a lock path. A null policy:
// the tools' rules (no writeFile, a wait of kZDToolLockWaitMs, followUmask).
ZDIndexStatus ZDWriteIndexFile(const ZDDatabase* db, const char* path, const ZDIndexPolicy* policy);
ZDIndexStatus ZDWriteIndexFile(const ZDDatabase* db, const char* path);
