// `zdtool lookup --nearest KM`: for a point that no zone holds, the zone one
// of whose polygons comes nearest to it, within KM kilometres.
//
// The distance is the great-circle distance on a sphere of radius
// kEarthRadiusKm from the point to the polygon's edges drawn as the lookup
// draws them: straight in latitude and longitude between the stored
// vertices. Each edge is cut into pieces at most kPieceDegrees long in
// latitude and in longitude, and the distance to a piece is taken to the
// great-circle arc between its ends, exactly (in double precision); such an
// arc lies within kPieceBulgeKm of the straight piece, so the distance is
// the exact one to within that. A polygon is looked at only when its
// bounding box, widened by the current best distance, holds the point (the
// nearest boxes first), and an edge only when its own box does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "timezone/zonedb.h"

namespace zdtool {

// The mean radius of the earth (IUGG), in kilometres.
constexpr double kEarthRadiusKm = 6371.0088;
// Half the earth's circumference: no two points are farther apart.
constexpr double kMaxDistanceKm = 20015.1;

// How long a piece of an edge may be, in latitude and in longitude, and how
// far from the straight piece the great-circle arc between its ends may
// stray: sin(2 phi) d^2 / 16 radians for a piece spanning d radians of
// longitude at latitude phi, and at most 0.31 m for pieces of 0.025 degrees
// in every direction and at every latitude (measured over a grid of them, up
// to 89.97 degrees). Boxes are widened by this much, so that no arc within
// reach is left out.
constexpr double kPieceDegrees = 0.025;
constexpr double kPieceBulgeKm = 0.0005;

class NearestZones {
 public:
  // Reads the index entries of `db`, which must outlive this, and the ids of
  // their zones. Entries are read as the lookup reads them: one that cannot
  // be read ends them; one whose zone id cannot be read is left out.
  NearestZones(const ZDDatabase* db, double limitKm);

  struct Found {
    bool found = false;
    std::string_view zone;  // held by this
    double km = 0;
  };

  // The zone nearest to (latitude, longitude), in degrees, when one is
  // within the limit. Of zones equally near, the one whose polygon comes
  // first in the database's index.
  Found Find(double latitude, double longitude) const;

  double limitKm() const { return limitKm_; }

 private:
  struct Entry {
    int32_t minLat, minLon, maxLat, maxLon;  // the bounding box, in units
    uint32_t polygon;                        // where its first vertex lies
    uint32_t vertices;
    uint32_t zone;  // in zones_
  };
  struct Cap;

  // Whether the box (degrees) may hold a point within the cap.
  static bool BoxMeets(const Cap& cap, double minLat, double minLon, double maxLat, double maxLon);
  // The least angle (radians) the cap's centre may lie from a point of the
  // box, or less.
  static double BoxBound(const Cap& cap, double minLat, double minLon, double maxLat,
                         double maxLon);
  // The least distance (radians) from the cap's centre to the polygon's
  // edges that lie within the cap, or more than the cap's radius when none
  // does, the cap narrowed to it; false, the cap as it was, when the polygon
  // cannot be read.
  bool PolygonDistance(const Entry& entry, Cap* reach, double* distance) const;
  void Gather(const Cap& cap, std::vector<uint32_t>* candidates) const;

  const ZDDatabase* db_;
  double limitKm_;
  double latUnit_, lonUnit_;  // degrees per unit
  std::vector<std::string> zones_;
  std::vector<Entry> entries_;
  // Entries by one-degree cell of their boxes (cellStart_ has a slot per
  // cell and one more); boxes over many cells are in wide_.
  std::vector<uint32_t> cellStart_, cellEntries_, wide_;
};

}  // namespace zdtool
