// Forgeries of a zone database's index file that aim at the cells a lookup
// reads, for the index fuzzer: random edits of a file rarely touch a cell
// that is then looked up, and a forgery that changes no looked-up answer
// proves nothing.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "timezone/zonedb.h"

namespace zelk::fuzz {

enum class Forgery : uint8_t {
  None = 0,
  WholeCellEntry,    // a whole cell's record made another entry's
  OutlineRectangle,  // an outline's whole record marked as a rectangle
  EmptiedBox,        // a reference's box made to hold no point
  DroppedReference,  // a cell's last reference made an unused slot
  ChainRecord,       // a field of a chain record changed
  kCount
};

struct AimedPoint {
  float latitude;
  float longitude;
};

// Makes the forgery in `index` (the index file the builder wrote for `db`),
// choosing what it changes from `control`, and seals it with a new CRC.
// Returns the points in degrees that the changed records answer (none when
// the file has no record of that kind).
std::vector<AimedPoint> Forge(Forgery forgery, FuzzedDataProvider& control, const ZDDatabase* db,
                              std::vector<uint8_t>* index);

}  // namespace zelk::fuzz
