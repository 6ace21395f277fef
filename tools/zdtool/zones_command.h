// `zdtool zones DB`: the ids of the zones a database holds.
#pragma once

#include "timezone/zonedb.h"

namespace zdtool {

// Writes on standard output the first field of every zone record that the
// database's index names (the id the lookup answers with), one a line,
// sorted by their bytes, each once. A zone whose id cannot be read, and an
// index entry that cannot be (which ends the entries, as it ends a lookup's
// scan), get one error line each on standard error. Returns the exit
// status: 0, or 1 after such an error or when the list cannot be written.
int ListZones(const ZDDatabase* db);

}  // namespace zdtool
