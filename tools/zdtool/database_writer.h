// Builds a zone database file in memory: header, bounding-box index sorted by
// minimum latitude, zone records with shared strings, delta-coded polygons,
// and the trailing SHA-1 digest.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "zdtool/ring_geometry.h"

namespace zdtool {

struct DatabaseHeader {
  uint8_t tableType = 0;
  uint8_t version = 0;
  uint8_t precision = 21;
  std::vector<std::string> fieldNames;
  std::string notice;
};

// Checks what the header can hold: precision 1..31, at most 255 fields, and
// names and notice of at most 255 bytes.
bool CheckHeader(const DatabaseHeader& header, std::string* error);

class DatabaseWriter {
 public:
  explicit DatabaseWriter(DatabaseHeader header);

  const DatabaseHeader& header() const { return header_; }

  // Adds a polygon of the zone whose record holds `values` (one per field):
  // the outer ring first, then its holes. Repeated points are removed,
  // rings that enclose nothing are dropped (with their holes, for an outer
  // ring), the outer ring is stored clockwise and holes counter-clockwise.
  bool AddPolygon(const std::vector<std::string>& values, const std::vector<UnitRing>& rings,
                  std::string* error);

  // Adds one ring as given, without clean-up or reorientation.
  bool AddRing(const std::vector<std::string>& values, const UnitRing& ring, std::string* error);

  // The whole file, digest included.
  bool Build(std::vector<uint8_t>* file, std::string* error) const;

  size_t entryCount() const { return entries_.size(); }
  size_t zoneCount() const { return zones_.size(); }
  uint64_t vertexCount() const { return vertexCount_; }
  uint64_t droppedRingCount() const { return droppedRings_; }

 private:
  struct Entry {
    BoundingBox box;
    uint32_t zone;        // index into zones_
    size_t polygonBegin;  // in polygonBytes_
    size_t polygonSize;
  };

  bool ZoneFor(const std::vector<std::string>& values, uint32_t* zone, std::string* error);
  bool BuildMetadata(std::vector<uint8_t>* metadata, std::vector<uint32_t>* zoneOffsets,
                     std::string* error) const;

  DatabaseHeader header_;
  std::vector<std::vector<std::string>> zones_;
  std::map<std::vector<std::string>, uint32_t> zoneIndex_;
  std::vector<Entry> entries_;
  std::vector<uint8_t> polygonBytes_;  // every polygon, in the order added
  uint64_t vertexCount_ = 0;
  uint64_t droppedRings_ = 0;
};

}  // namespace zdtool
