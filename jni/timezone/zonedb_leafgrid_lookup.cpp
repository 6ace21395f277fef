// The edge grid's lookup (zonedb_leafgrid.h).
#include "timezone/zonedb_leafgrid.h"
