// The builder of the edge grid (zonedb_leafgrid.h): reads every polygon of a
// database through the reader's functions, splits the grid while a leaf holds
// more edges than asked, and writes the image with its statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "timezone/zonedb.h"

namespace zd {

struct LeafGridOptions {
  uint32_t topShift = 12;       // top cells of 2^12 units
  uint32_t leafEdges = 16;      // a leaf is split while it holds more edges than this
  uint32_t minLeafShift = 4;    // ... and is larger than 2^4 units
  bool safezone = true;         // the safezone candidates
  uint32_t leafCandidates = 0;  // with the candidates: split also while more than this (0: never)
  // Runs name their vertices in the database (the position of their steps)
  // instead of holding them.
  bool referenced = false;
  // Runs of one polygon closer than this many edges are joined, the edges
  // between stored too.
  uint32_t mergeGap = 0;
};

// A distribution of counts over the leaves.
struct CountSpread {
  uint64_t total = 0;
  uint32_t median = 0, p90 = 0, p99 = 0, max = 0;
};

struct LeafGridStats {
  uint64_t polygons = 0, vertices = 0;
  uint64_t leaves = 0;                  // leaves of the tree
  uint64_t distinctLeaves = 0;          // leaf records after identical ones are merged
  uint64_t slots = 0;                   // slots of the uniform split per top cell
  uint64_t depthBitmapBits = 0;         // the same cells as one bit each
  std::vector<uint64_t> leavesByDepth;  // by depth below the root of the whole range
  CountSpread edgesPerLeaf;             // stored edges (answers)
  CountSpread polygonsPerLeaf;          // polygon entries (answers)
  CountSpread candidatesPerLeaf;        // safezone candidate edges
  uint64_t wideRuns = 0, runs = 0, partialBoxes = 0;
  // Bytes by section.
  uint64_t headerBytes = 0, zoneBytes = 0, directoryBytes = 0, slotBytes = 0;
  uint64_t leafBytes = 0, safezoneBytes = 0;
  uint64_t leafVertexBytes = 0, safezoneVertexBytes = 0;  // of which vertices
  uint64_t totalBytes = 0;
};

struct LeafGridImage {
  std::vector<uint8_t> bytes;
  LeafGridStats stats;
};

// False (with the reason in *error) when the database does not suit the grid:
// an entry or polygon that does not read, a precision above 22, or an image
// past 4 GiB.
bool BuildLeafGrid(const ZDDatabase* db, const LeafGridOptions& options, LeafGridImage* image,
                   std::string* error);

}  // namespace zd
