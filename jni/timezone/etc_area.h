// Fallback zones: the tz database's fixed-offset "Etc/GMT" zone whose
// 15-degree longitude band holds a point, for points that no zone holds.
#pragma once

#include "timezone/zonedb.h"

// Returns a static text that includes its double-quote characters, such as
// "\"Etc/GMT-1\"", or "\"error:error input\"" for a latitude beyond the poles
// or a longitude outside every band. Only db->precision is read.
const char* GetEtcAreaTimezone(const ZDDatabase* db, float longitude, float latitude);
