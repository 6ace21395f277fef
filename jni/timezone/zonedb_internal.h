// Every hook of the zone database module for tests and benchmarks, by the
// layer that defines it. Not included by the module itself: each of its
// files includes the hooks of its own layer.
#pragma once

#include "timezone/zonedb_index_build_testing.h"
#include "timezone/zonedb_index_store_testing.h"
#include "timezone/zonedb_index_testing.h"
#include "timezone/zonedb_polygon_testing.h"
#include "timezone/zonedb_reader_testing.h"
