/*
 * Turns a ring of integer points into a cleaned copy, a winding sign or an extent, keeping no
 * state between calls.
 */
#include "zdtool/ring_geometry.h"

#include <algorithm>

namespace zdtool {

UnitRing RemoveRepeatedPoints(const UnitRing& ring) {
  UnitRing out;
  out.reserve(ring.size());
  for (const UnitPoint& point : ring) {
    // Compares with the last kept point, so A A B A becomes A B A; the loop below then leaves A B.
    if (out.empty() || out.back() != point) out.push_back(point);
  }
  while (out.size() > 1 && out.back() == out.front()) out.pop_back();
  return out;
}

int RingOrientation(const UnitRing& ring) {
  // Shoelace sum with x = longitude, y = latitude. Products of 31-bit
  // coordinates summed over a million vertices need more than 64 bits.
  __int128 twiceArea = 0;
  for (size_t i = 0; i < ring.size(); ++i) {
    const UnitPoint& a = ring[i];
    // The modulo supplies the closing edge from the last point to the first.
    const UnitPoint& b = ring[(i + 1) % ring.size()];
    twiceArea += static_cast<__int128>(a.lon) * b.lat - static_cast<__int128>(b.lon) * a.lat;
  }
  return twiceArea > 0 ? 1 : (twiceArea < 0 ? -1 : 0);
}

BoundingBox RingBounds(const UnitRing& ring) {
  // Starting from a real point, not zero, keeps the box tight when all coordinates share a sign.
  BoundingBox box{ring[0].lat, ring[0].lon, ring[0].lat, ring[0].lon};
  for (const UnitPoint& point : ring) {
    box.minLat = std::min(box.minLat, point.lat);
    box.maxLat = std::max(box.maxLat, point.lat);
    box.minLon = std::min(box.minLon, point.lon);
    box.maxLon = std::max(box.maxLon, point.lon);
  }
  return box;
}

}  // namespace zdtool
