// The index of a zone database: a bounding-box grid over the database's
// index entries that takes a lookup straight to the few entries near its
// point. It lives in a file of its own beside the database, mapped read-only
// (its pages are clean, shared by every handle and process that maps it, and
// evictable), or, where no such file can be had, in memory built at open.
// The database file itself never changes.
//
// An index file is bound to one database by that database's trailing SHA-1
// digest, its data length and its precision, and checked when it is mapped
// by a CRC-32C over every byte before the CRC, then by its structure. A file
// that fails any check is not used: the database then answers through an
// index built in memory or through the plain scan of its own index region,
// with the same answers either way.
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
  Damaged,       // its CRC-32C or its structure is wrong
  NotIndexable,  // the database does not suit a grid (its lookups scan)
  NoMemory,
  WriteFailed,  // the file could not be written (see errno)
};

// Static text naming a status.
const char* ZDIndexStatusToString(ZDIndexStatus status);

// ZDOpenDatabase without building the in-memory index: lookups scan until an
// index is attached. Prints the same diagnostic line.
ZDDatabase* ZDOpenDatabaseUnindexed(const char* path);

// Maps the index file at `path` and checks it against the database; on Ok the
// database's lookups use it, in place of any index it had. On any other
// status the database keeps the index it had (or none).
ZDIndexStatus ZDAttachIndexFile(ZDDatabase* db, const char* path);

// Builds the index in memory and attaches it (what ZDOpenDatabase does).
ZDIndexStatus ZDBuildIndex(ZDDatabase* db);

// Attaches index bytes made by ZDMakeIndexBytes for this database, kept in
// memory: on Ok the database owns them (and frees them at close); on any
// other status the caller still does.
ZDIndexStatus ZDAdoptIndexBytes(ZDDatabase* db, uint8_t* bytes, size_t size);

// The bytes of the database's index file, built from the database (not
// taken from any index it has attached): a malloc'd buffer the caller
// releases with free().
ZDIndexStatus ZDMakeIndexBytes(const ZDDatabase* db, uint8_t** bytes, size_t* size);

// Builds the index file and writes it at `path` so that readers see the old
// file or the whole new one: a temporary file in the same directory, written,
// flushed to the disk, renamed over `path`, and the directory flushed. A
// `path` that exists and is not a regular file is left alone (WriteFailed).
ZDIndexStatus ZDWriteIndexFile(const ZDDatabase* db, const char* path);

// Where the database's lookups find their index.
enum class ZDIndexOrigin : int32_t { None = 0, File, Memory };
ZDIndexOrigin ZDGetIndexOrigin(const ZDDatabase* db);
