// The zone index's records as the process holds them (zonedb_index.cpp):
// one index per database file, shared by every handle of it, and the ways
// an index comes to a database, for the calls that choose among them
// (zonedb_index_store.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "timezone/zonedb.h"
#include "timezone/zonedb_format.h"
#include "timezone/zonedb_index.h"
#include "timezone/zonedb_index_build.h"

namespace zd {

// What makes two handles' databases one: the same file and the same bytes.
struct IndexKey {
  uint64_t device;
  uint64_t inode;
  int64_t length;
  uint8_t digest[kZDDigestSize];
  uint8_t zero[4];  // keys are compared byte for byte: no padding
};
static_assert(sizeof(IndexKey) == 48, "no padding");

// False when the database's file cannot be told (its handles then share
// nothing).
bool KeyOf(const ZDDatabase* db, IndexKey* key);

enum class Share {
  Found,    // *index is the process's index of the database, held for the caller
  Claimed,  // the caller builds it and ends with EndBuild
  Absent,   // neither an index nor a claim
  Busy,     // another build of it is under way (ClaimSliced)
};

// The process's index of the database. With `claim`, a caller that finds
// none claims its build, and waits while another thread's build is under
// way (Found or Claimed then), but for a build done in slices (ClaimSliced),
// which may take long: Absent then, and the caller builds one of its own.
Share FindShared(const IndexKey& key, bool claim, ZDIndex** index);

// FindShared for a build done in slices, which waits for nothing: Found,
// Claimed (the caller's build, which no one waits for), Busy (another build
// is under way: ask again later) or Absent (no room for a claim).
Share ClaimSliced(const IndexKey& key, ZDIndex** index);

// Ends a claimed build: `index` (null when none could be had) becomes the
// process's index of the database, held for the caller. Wakes the waiters.
void EndBuild(const IndexKey& key, ZDIndex* index);

// Offers an index had without a claim: the process's index of the
// database when it has one (`index` is then released), else `index`, now
// the process's. Held for the caller either way.
ZDIndex* OfferShared(const IndexKey& key, ZDIndex* index);

// The database's lookups use `index` from now on (the caller's hold passes
// to the database); the index they used before stays until the database is
// closed, for lookups under way. False (and the hold released) when memory
// runs out.
bool AttachTo(ZDDatabase* db, ZDIndex* index);

// Opens, checks and maps the index file at `path` (nothing followed, nothing
// read before its header passes), under the policy's rules of ownership and
// claims. *notRegular tells a link or anything else that is not a regular
// file at the path.
ZDIndexStatus MapFile(const ZDDatabase* db, const char* path, const ZDIndexPolicy& policy,
                      ZDIndex** index, bool* notRegular);

// Ok when the index's claims were checked against the database or it was
// built here, or when they hold now (they are then checked for every
// holder of it); else why not.
ZDIndexStatus EnsureClaimsChecked(const ZDDatabase* db, ZDIndex* index);

// Takes a built buffer into an index record; on any status but Ok the
// buffer is released.
ZDIndexStatus AdoptBuilt(const ZDDatabase* db, IndexBuffer buffer, ZDIndex** index);

// Maps the index file that this process wrote from a built buffer through
// `fd`, the descriptor it wrote the `size` bytes through (not opened again
// by its path: the mapping is of the file written), and takes it as
// AdoptBuilt takes the buffer: its claims are the builder's. The caller
// keeps `fd`.
ZDIndexStatus MapOwnFile(const ZDDatabase* db, int fd, size_t size, ZDIndex** index);

// Releases the caller's hold of an index: the last hold frees it, and takes a
// shared one out of the process's table.
void ReleaseHold(ZDIndex* index);

ZDIndexOrigin OriginOf(const ZDIndex* index);

}  // namespace zd
