// What the library's own files share and its callers do not see.
#pragma once

#include <stddef.h>

struct ZDDatabase;
struct ZDResult;
typedef struct zelkzone_db zelkzone_db;

namespace zelkzone_private {

// Sets the calling thread's last error (zelkzone_last_error); returns it.
int SetLastError(int error);

// zelkzone_lookup of a point on a database, without an answer object to
// allocate (the batch call's points): ZELKZONE_OK and in *results the
// module's records of the zones found, every one with its id, *count of
// them (ZDFreeResults releases them), or the error
// (ZELKZONE_ERROR_OUT_OF_RANGE, ZELKZONE_ERROR_DAMAGED_RECORD,
// ZELKZONE_ERROR_NO_MEMORY) with *results null. Sets no last error.
int LookUp(const zelkzone_db* db, double latitude, double longitude, float* safezone,
           ZDResult** results, size_t* count);

// The longitude bands of zelkzone_fallback_zone, numbered 0..12 east of
// Greenwich (Etc/GMT to Etc/GMT-12) and 13..25 west (Etc/GMT to
// Etc/GMT+12): the band of a longitude in range, and its zone (static text).
constexpr int kBandCount = 26;
int BandOf(double longitude);
const char* BandZone(int band);

// A handle on a database that a program built with the zone module's own
// objects (zdtool) opened itself, so that the library's calls answer from
// the same mapping and index as the rest of the program, with nothing
// opened, mapped or built twice. zelkzone_close releases the handle alone;
// the database stays the caller's, and must outlive the handle. Not for
// zelkzone_write_index. NULL when memory runs out.
zelkzone_db* Borrow(const ZDDatabase* db);

}  // namespace zelkzone_private
