// Rings in database units and the clean-up the writer applies to them.
#pragma once

#include <cstdint>
#include <vector>

namespace zdtool {

struct UnitPoint {
  int32_t lat;
  int32_t lon;
  bool operator==(const UnitPoint& other) const { return lat == other.lat && lon == other.lon; }
  bool operator!=(const UnitPoint& other) const { return !(*this == other); }
};

// A closed ring, the closing point not repeated.
using UnitRing = std::vector<UnitPoint>;

// Removes consecutive duplicate points, including a last point equal to the
// first (GeoJSON repeats the first point to close a ring).
UnitRing RemoveRepeatedPoints(const UnitRing& ring);

// Sign of the ring's area with longitude east and latitude north: +1 for a
// counter-clockwise ring, -1 for a clockwise one, 0 when it encloses nothing.
int RingOrientation(const UnitRing& ring);

struct BoundingBox {
  int32_t minLat, minLon, maxLat, maxLon;
};
BoundingBox RingBounds(const UnitRing& ring);  // ring must not be empty

}  // namespace zdtool
