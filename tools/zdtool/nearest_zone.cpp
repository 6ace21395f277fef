#include "zdtool/nearest_zone.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "timezone/zonedb_index_entries.h"
#include "timezone/zonedb_reader.h"

namespace zdtool {

namespace {

constexpr double kRadiansPerDegree = M_PI / 180;
constexpr int kCellRows = 180, kCellColumns = 360;
// An entry whose box spans more cells than this is looked at for every point.
constexpr int kMostCellsPerEntry = 64;

struct Vector {
  double x, y, z;
};

Vector UnitVector(double latitude, double longitude) {
  const double lat = latitude * kRadiansPerDegree, lon = longitude * kRadiansPerDegree;
  return {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
}

double Dot(const Vector& a, const Vector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

Vector Cross(const Vector& a, const Vector& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

double Length(const Vector& a) { return std::sqrt(Dot(a, a)); }

// The angle between two unit vectors, accurate at small angles too.
double Angle(const Vector& a, const Vector& b) {
  return std::atan2(Length(Cross(a, b)), Dot(a, b));
}

// The angle from p to the shorter great-circle arc from a to b.
double ArcDistance(const Vector& p, const Vector& a, const Vector& b) {
  const Vector normal = Cross(a, b);
  const double squared = Dot(normal, normal);
  if (squared > 1e-30) {
    // The point of the arc's great circle nearest to p lies where p's
    // projection onto the circle's plane points; when that is between a
    // and b, the distance is the angle to the plane.
    const double across = Dot(p, normal);
    const Vector inPlane = {p.x - normal.x * across / squared, p.y - normal.y * across / squared,
                            p.z - normal.z * across / squared};
    if (Dot(Cross(a, inPlane), normal) >= 0 && Dot(Cross(inPlane, b), normal) >= 0) {
      return std::atan2(std::fabs(across) / std::sqrt(squared), Length(inPlane));
    }
  }
  return std::min(Angle(p, a), Angle(p, b));
}

int CellRow(double latitude) {
  return std::clamp(static_cast<int>(std::floor(latitude + 90)), 0, kCellRows - 1);
}

int CellColumn(double longitude) {
  return std::clamp(static_cast<int>(std::floor(longitude + 180)), 0, kCellColumns - 1);
}

int32_t Add(int32_t value, int32_t step) {
  return static_cast<int32_t>(static_cast<uint32_t>(value) + static_cast<uint32_t>(step));
}

}  // namespace

// The points within `radius` of the centre lie in a box of latitudes and
// longitudes: the latitudes within the radius, and, unless the cap holds a
// pole, the longitudes within asin(sin radius / cos latitude).
struct NearestZones::Cap {
  double lat, lon;  // the centre, in degrees
  Vector centre;
  double radius;                     // radians
  double minLat, maxLat, halfWidth;  // the box, in degrees, widened by the bulge

  void Set(double angle) {
    radius = angle;
    const double reach = angle + kPieceBulgeKm / kEarthRadiusKm;
    const double reachDegrees = reach / kRadiansPerDegree;
    minLat = lat - reachDegrees;
    maxLat = lat + reachDegrees;
    halfWidth = 360;
    if (maxLat < 90 && minLat > -90) {
      const double sine = std::sin(reach) / std::cos(lat * kRadiansPerDegree);
      if (sine < 1) halfWidth = std::asin(sine) / kRadiansPerDegree;
    }
  }
};

NearestZones::NearestZones(const ZDDatabase* db, double limitKm) : db_(db), limitKm_(limitKm) {
  const double scale = std::ldexp(1.0, db->precision - 1);
  latUnit_ = 90 / scale;
  lonUnit_ = 180 / scale;

  std::map<uint32_t, uint32_t> zoneOf;  // zone record offset -> zones_, or UINT32_MAX
  zd::EntryReader reader = zd::StartEntries(db);
  while (true) {
    zd::ZDIndexEntry entry;
    uint32_t polygon = 0, vertices = 0;
    const zd::EntryRead read = zd::ReadEntry(&reader, &entry, &polygon, &vertices);
    if (read == zd::EntryRead::End || read == zd::EntryRead::Bad) break;
    if (read == zd::EntryRead::Skipped) continue;
    const auto [known, added] = zoneOf.try_emplace(entry.zoneRun, UINT32_MAX);
    if (added) {
      uint32_t position = db->metadataOffset + entry.zoneRun;
      if (char* id = ZDParseString(db, &position)) {
        known->second = static_cast<uint32_t>(zones_.size());
        zones_.emplace_back(id);
        free(id);
      }
    }
    if (known->second == UINT32_MAX) continue;
    entries_.push_back(
        {entry.minLat, entry.minLon, entry.maxLat, entry.maxLon, polygon, vertices, known->second});
  }

  // Each entry into the cells its box covers: counted, then placed.
  struct Span {
    int row0, row1, column0, column1;
  };
  auto spanOf = [this](const Entry& e) {
    return Span{CellRow(e.minLat * latUnit_), CellRow(e.maxLat * latUnit_),
                CellColumn(e.minLon * lonUnit_), CellColumn(e.maxLon * lonUnit_)};
  };
  auto wide = [](const Span& s) {
    return (s.row1 - s.row0 + 1) * (s.column1 - s.column0 + 1) > kMostCellsPerEntry;
  };
  cellStart_.assign(kCellRows * kCellColumns + 1, 0);
  for (const Entry& e : entries_) {
    const Span s = spanOf(e);
    if (wide(s)) continue;
    for (int row = s.row0; row <= s.row1; ++row) {
      for (int column = s.column0; column <= s.column1; ++column)
        ++cellStart_[row * kCellColumns + column + 1];
    }
  }
  for (size_t i = 1; i < cellStart_.size(); ++i) cellStart_[i] += cellStart_[i - 1];
  cellEntries_.resize(cellStart_.back());
  std::vector<uint32_t> filled(cellStart_.begin(), cellStart_.end() - 1);
  for (uint32_t index = 0; index < entries_.size(); ++index) {
    const Span s = spanOf(entries_[index]);
    if (wide(s)) {
      wide_.push_back(index);
      continue;
    }
    for (int row = s.row0; row <= s.row1; ++row) {
      for (int column = s.column0; column <= s.column1; ++column)
        cellEntries_[filled[row * kCellColumns + column]++] = index;
    }
  }
}

bool NearestZones::BoxMeets(const Cap& cap, double minLat, double minLon, double maxLat,
                            double maxLon) {
  if (maxLat < cap.minLat || minLat > cap.maxLat) return false;
  if (cap.halfWidth >= 180) return true;
  // The box's longitudes as seen from the centre, once round the earth
  // either way as well.
  for (const double turn : {0.0, -360.0, 360.0}) {
    if (minLon + turn - cap.lon <= cap.halfWidth && maxLon + turn - cap.lon >= -cap.halfWidth)
      return true;
  }
  return false;
}

void NearestZones::Gather(const Cap& cap, std::vector<uint32_t>* candidates) const {
  candidates->assign(wide_.begin(), wide_.end());
  const int row0 = CellRow(cap.minLat), row1 = CellRow(cap.maxLat);
  int column0 = 0, columns = kCellColumns;
  if (cap.halfWidth < 180) {
    column0 = static_cast<int>(std::floor(cap.lon - cap.halfWidth + 180));
    columns = std::min(kCellColumns,
                       static_cast<int>(std::floor(cap.lon + cap.halfWidth + 180)) - column0 + 1);
  }
  for (int row = row0; row <= row1; ++row) {
    for (int k = 0; k < columns; ++k) {
      const int column = ((column0 + k) % kCellColumns + kCellColumns) % kCellColumns;
      const uint32_t cell = static_cast<uint32_t>(row * kCellColumns + column);
      candidates->insert(candidates->end(), cellEntries_.begin() + cellStart_[cell],
                         cellEntries_.begin() + cellStart_[cell + 1]);
    }
  }
  std::sort(candidates->begin(), candidates->end());
  candidates->erase(std::unique(candidates->begin(), candidates->end()), candidates->end());
}

bool NearestZones::PolygonDistance(const Entry& entry, Cap* reach, double* distance) const {
  // The cap narrows as nearer edges are found, for the caller too, once the
  // whole polygon could be read.
  Cap narrowed = *reach;
  Cap* cap = &narrowed;
  double best = INFINITY;
  uint32_t position = entry.polygon;
  int32_t lat = 0, lon = 0, firstLat = 0, firstLon = 0, prevLat = 0, prevLon = 0;
  for (uint32_t i = 0; i <= entry.vertices; ++i) {
    if (i < entry.vertices) {
      int32_t stepLat, stepLon;
      if (!zd::ReadVertexStep(db_, &position, &stepLat, &stepLon)) return false;
      lat = Add(lat, stepLat);
      lon = Add(lon, stepLon);
      if (i == 0) {
        firstLat = lat;
        firstLon = lon;
      }
    } else {
      lat = firstLat;  // the closing edge
      lon = firstLon;
    }
    if (i > 0) {
      const double aLat = prevLat * latUnit_, aLon = prevLon * lonUnit_;
      const double bLat = lat * latUnit_, bLon = lon * lonUnit_;
      if (BoxMeets(*cap, std::min(aLat, bLat), std::min(aLon, bLon), std::max(aLat, bLat),
                   std::max(aLon, bLon))) {
        const double span = std::max(std::fabs(bLat - aLat), std::fabs(bLon - aLon));
        const int pieces = std::max(1, static_cast<int>(std::ceil(span / kPieceDegrees)));
        for (int k = 0; k < pieces; ++k) {
          const double t0 = static_cast<double>(k) / pieces;
          const double t1 = static_cast<double>(k + 1) / pieces;
          const double lat0 = aLat + (bLat - aLat) * t0, lon0 = aLon + (bLon - aLon) * t0;
          const double lat1 = k + 1 == pieces ? bLat : aLat + (bLat - aLat) * t1;
          const double lon1 = k + 1 == pieces ? bLon : aLon + (bLon - aLon) * t1;
          if (pieces > 1 && !BoxMeets(*cap, std::min(lat0, lat1), std::min(lon0, lon1),
                                      std::max(lat0, lat1), std::max(lon0, lon1))) {
            continue;
          }
          const double d = ArcDistance(cap->centre, UnitVector(lat0, lon0), UnitVector(lat1, lon1));
          best = std::min(best, d);
          if (d < cap->radius) cap->Set(d);
        }
      }
    }
    prevLat = lat;
    prevLon = lon;
  }
  *reach = narrowed;
  *distance = best;
  return true;
}

// A bound the angle from the centre to any point of the box is not below:
// the box's latitudes lie the latitude gap away at least, and two points
// whose longitudes lie d apart at latitudes of cosines c1 and c2 have a
// chord of 2 sqrt(c1 c2) sin(d / 2) at least.
double NearestZones::BoxBound(const Cap& cap, double minLat, double minLon, double maxLat,
                              double maxLon) {
  const double latGap = std::max({0.0, minLat - cap.lat, cap.lat - maxLat});
  double lonGap = 180;
  for (const double turn : {0.0, -360.0, 360.0}) {
    const double west = minLon + turn - cap.lon, east = maxLon + turn - cap.lon;
    lonGap = std::min(lonGap, west > 0 ? west : east < 0 ? -east : 0.0);
  }
  const double farthest = std::max(std::fabs(minLat), std::fabs(maxLat));
  const double cosines =
      std::max(0.0, std::cos(cap.lat * kRadiansPerDegree) * std::cos(farthest * kRadiansPerDegree));
  const double chord = std::sqrt(cosines) * std::sin(lonGap * kRadiansPerDegree / 2);
  return std::max(latGap * kRadiansPerDegree, 2 * std::asin(std::min(1.0, chord)));
}

NearestZones::Found NearestZones::Find(double latitude, double longitude) const {
  Cap cap;
  cap.lat = latitude;
  cap.lon = longitude;
  cap.centre = UnitVector(latitude, longitude);
  const double limit = limitKm_ / kEarthRadiusKm;
  const double bulge = kPieceBulgeKm / kEarthRadiusKm;
  cap.Set(limit);
  thread_local std::vector<uint32_t> candidates;
  thread_local std::vector<std::pair<double, uint32_t>> nearestFirst;
  Gather(cap, &candidates);
  // The nearest boxes first, so that the cap narrows early and the farther
  // polygons are not read at all.
  nearestFirst.clear();
  for (const uint32_t index : candidates) {
    const Entry& e = entries_[index];
    const double minLat = e.minLat * latUnit_, minLon = e.minLon * lonUnit_;
    const double maxLat = e.maxLat * latUnit_, maxLon = e.maxLon * lonUnit_;
    if (BoxMeets(cap, minLat, minLon, maxLat, maxLon))
      nearestFirst.emplace_back(BoxBound(cap, minLat, minLon, maxLat, maxLon), index);
  }
  std::sort(nearestFirst.begin(), nearestFirst.end());
  Found found;
  double best = limit;
  uint32_t nearest = 0;
  for (const auto& [bound, index] : nearestFirst) {
    if (bound > cap.radius + bulge) break;  // and every box after it
    const Entry& e = entries_[index];
    if (!BoxMeets(cap, e.minLat * latUnit_, e.minLon * lonUnit_, e.maxLat * latUnit_,
                  e.maxLon * lonUnit_)) {
      continue;
    }
    double d;
    if (!PolygonDistance(e, &cap, &d)) continue;
    // Of polygons equally near, the one first in the index.
    if (d <= limit && (!found.found || d < best || (d == best && index < nearest))) {
      found.found = true;
      best = d;
      nearest = index;
    }
  }
  if (found.found) {
    found.zone = zones_[entries_[nearest].zone];
    found.km = best * kEarthRadiusKm;
  }
  return found;
}

}  // namespace zdtool
