// One lookup as the time-zone manager makes it: ZDLookup with the safezone
// wanted, then the first value of every record read. Shared by the
// benchmarks so that they all time the same work.
#pragma once

#include <cstddef>
#include <cstring>

#include "timezone/zonedb.h"

namespace zelk::bench {

// Returns the total length of the zone ids found, so that the work is used.
// Without `wantSafezone` it is the lookup of a caller that asks for answers
// only (the library's and zdtool's default).
inline size_t LookupAsTheManagerDoes(const ZDDatabase* db, float latitude, float longitude,
                                     bool wantSafezone = true) {
  float safezone = 0;
  ZDResult* results = ZDLookup(db, latitude, longitude, wantSafezone ? &safezone : nullptr);
  size_t total = 0;
  if (results != nullptr) {
    for (const ZDResult* r = results; r->code != ZDLookupResult::End; ++r) {
      if (r->values != nullptr && r->fieldNames[0] != nullptr && r->values[0] != nullptr)
        total += strlen(r->values[0]);
    }
    ZDFreeResults(results);
  }
  return total + (safezone > 0 ? 1 : 0);
}

}  // namespace zelk::bench
