// Turns GeoJSON features into zone database content and builds the file.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zdtool/database_writer.h"

namespace zdtool {

struct BuildOptions {
  // Property holding the zone id, the first field of every zone record.
  std::string idProperty = "tzid";
  // Field names stored in the database. Empty means one field named after
  // idProperty. The first field takes the zone id; each further field takes
  // the property of the same name (absent or null: empty text).
  std::vector<std::string> fieldNames;
  std::string notice;
  uint8_t precision = 21;
  uint8_t version = 0;
  uint8_t tableType = 0;
  // Without it a build that yields no zone fails.
  bool allowEmpty = false;
};

struct BuildStats {
  uint64_t features = 0;
  uint64_t featuresWithoutGeometry = 0;
  uint64_t rings = 0;  // read from the input
  uint64_t droppedRings = 0;
  uint64_t entries = 0;
  uint64_t zones = 0;
  uint64_t vertices = 0;
  uint64_t bytes = 0;
};

// Called after each feature, for progress reports.
using ProgressHandler = std::function<void(const BuildStats&)>;

// The field names a build stores, after defaults.
std::vector<std::string> EffectiveFieldNames(const BuildOptions& options);

// Degrees to the nearest database unit at `precision`; range is 90 for a
// latitude and 180 for a longitude.
int32_t DegreesToUnits(double degrees, double range, uint8_t precision);

// Adds one Feature's Polygon, MultiPolygon or GeometryCollection of those to
// the writer. A feature with a null geometry adds nothing.
bool ImportFeature(const nlohmann::json& feature, uint64_t number, const BuildOptions& options,
                   DatabaseWriter* writer, BuildStats* stats, std::string* error);

// Reads GeoJSON from `inputPath` ("-" for standard input) and writes the
// database to `outputPath` atomically: on failure no output file is left.
bool BuildDatabase(const std::string& inputPath, const std::string& outputPath,
                   const BuildOptions& options, const ProgressHandler& progress, BuildStats* stats,
                   std::string* error);

}  // namespace zdtool
