// The zone database module: opens a memory-mapped zone database file and
// answers which zones hold a point. Records are created by the ZD* functions
// and released by their own release functions; nothing is global.
#pragma once

#include <cstdint>
#include <cstdio>

// One open database file. Read-only after ZDOpenDatabase returns.
struct ZDDatabase {
  int32_t fd;              // descriptor of the open file, negative when not open
  int64_t length;          // bytes before the trailing digest
  const uint8_t* mapping;  // the whole file, mapped read-only
  uint8_t tableType;
  uint8_t version;
  uint8_t precision;
  uint8_t fieldCount;
  char* notice;             // owned
  char** fieldNames;        // owned, fieldCount entries, an entry may be null
  uint32_t bboxOffset;      // index region
  uint32_t metadataOffset;  // zone records and shared strings
  uint32_t dataOffset;      // polygon outlines
  const uint8_t* checksum;  // mapping + length: the 20 digest bytes
  // Bounding-box grid for well-formed files (null for the others, which are
  // looked up by the plain scan), shared with every handle of the same file
  // in the process. Holds boxes and offsets only; the mapping stays the only
  // copy of the data. Read and replaced atomically (see zonedb_index.h).
  struct ZDIndex* index;
  struct ZDIndexList* retired;  // indexes replaced while open, released at close
};

enum class ZDLookupResult : int32_t {
  Ignore = -3,
  End = -2,
  ParsingError = -1,
  NotInZone = 0,
  InZone = 1,
  InExcludedZone = 2,
  OnBorderVertex = 3,
  OnBorderSegment = 4,
};

// One zone found by ZDLookup. A result array ends with a record whose code is
// End, fieldCount 0 and both arrays null.
struct ZDResult {
  ZDLookupResult code;
  uint32_t zoneOffset;  // offset of the zone record in the metadata region
  uint8_t fieldCount;
  char** fieldNames;  // the database's, not owned
  char** values;      // owned; only values[0] is filled. Null when the
                      // array could not be made or fieldCount is 0.
};

// Opens and checks the file; null when it cannot be opened or is malformed.
// Prints one diagnostic line per call on the diagnostic stream.
ZDDatabase* ZDOpenDatabase(const char* path);
// ZDOpenDatabase over a descriptor already open on the file `path` names (so
// that the file a caller has checked through `fd` is the one mapped): the
// same line, with `path`, and the same checks. The descriptor belongs to the
// database from the call on; a failed open closes it. On null, errno says
// why: the failed call's errno (ENOMEM when no memory could be had), or
// EINVAL when the file is no database (not a regular file, too short, a wrong
// magic or layout).
ZDDatabase* ZDOpenDatabaseFromDescriptor(int fd, const char* path);
// Where ZDOpenDatabase prints its line: standard output unless set (null
// restores standard output). Host tools whose standard output carries answers
// set standard error. Process-wide; may be called from any thread.
void ZDSetDiagnosticStream(FILE* stream);
// Turns that line off (false) or on again (true, the default). Process-wide.
// A library that notes its opens in words of its own turns it off: a stream
// it made to swallow the line would outlive the library when the library is
// unloaded, and be flushed at exit through code no longer mapped.
void ZDSetDiagnosticLine(bool on);
// Releases everything the record owns and the record; null is ignored.
void ZDCloseDatabase(ZDDatabase* db);

uint8_t ZDgetDBVersion(const ZDDatabase* db);
uint8_t ZDGetTableType(const ZDDatabase* db);
const char* ZDGetNotice(const ZDDatabase* db);
const uint8_t* ZDGetChecksum(const ZDDatabase* db);
const uint8_t* ZDGetMapping(const ZDDatabase* db);
int32_t ZDGetLength(const ZDDatabase* db);

// Reads the string at *position and advances *position past it (past the
// reference number only, for a reference). Returns a malloc'd NUL-terminated
// copy with the text mask removed, or null.
char* ZDParseString(const ZDDatabase* db, uint32_t* position);

// Whether the first value of the zone record at `zoneOffset` (a result's
// zoneOffset) can be read from the file: false for a record that is damaged
// (its string, or the string its reference names, does not lie in the data)
// and for a database whose records hold no field. A result whose first value
// is null while this is true lacks it for want of memory. Reads in place,
// allocates nothing.
bool ZDZoneValueReadable(const ZDDatabase* db, uint32_t zoneOffset);

// The zones holding (latitude, longitude), in degrees. When safezone is not
// null it receives the distance in degrees to the nearest edge examined.
// Returns a malloc'd array ended by an End record, or null when out of memory.
ZDResult* ZDLookup(const ZDDatabase* db, float latitude, float longitude, float* safezone);
// Releases a result array; null is ignored. Call before closing the database.
void ZDFreeResults(ZDResult* results);

// Static text naming a result code; "Unknown" outside -3..4.
const char* ZDLookupResultToString(int32_t code);
inline const char* ZDLookupResultToString(ZDLookupResult code) {
  return ZDLookupResultToString(static_cast<int32_t>(code));
}
