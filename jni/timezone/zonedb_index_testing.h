// The index lookup's hooks for tests and benchmarks (zonedb_index.cpp):
// an attach that trusts the file, the rows checked and refused, the indexes
// shared, and the grid's cost.
#pragma once

#include <cstddef>

#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"

// ZDAttachIndexFile, but the file's claims taken on trust, as those of an
// index built here: no row of it is checked. For tests that show what a
// forged file would change, were its claims not checked.
ZDIndexStatus ZDAttachIndexFileUnchecked(ZDDatabase* db, const char* path);

// The rows of the database's index whose claims were checked on first use
// and found not to hold (their lookups scan), and those checked so far.
size_t ZDIndexRowsRefused(const ZDDatabase* db);
size_t ZDIndexRowsChecked(const ZDDatabase* db);

// The indexes the process holds for database files, shared by their
// handles.
size_t ZDSharedIndexCount();

struct ZDIndexStats {
  size_t entries;     // index entries held by the grid
  size_t cells;       // grid cells
  size_t references;  // entry references over all cells
  size_t chains;      // chain records of long polygons
  size_t rectangles;  // entries answered without reading their polygon
  size_t bytes;       // heap memory of the grid
};

// False when the database has no grid (not well formed for it).
bool ZDGetIndexStats(const ZDDatabase* db, ZDIndexStats* stats);
