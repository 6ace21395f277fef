/*
 * Drives a whole build: features come in one at a time, their rings become integer units for a
 * DatabaseWriter, and the finished bytes are written at the end. BuildDatabase checks the header
 * first, then gives ReadGeoJsonFeatures a callback that runs ImportFeature, which gathers the
 * field values and walks the geometry down to single rings. The writer collects zones and polygons
 * across features while BuildStats carries the running counts. The first error stops the run, and
 * as the output is written last, a failed import does not reach the output path.
 */
#include "zdtool/geojson_import.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <utility>

#include "zdtool/atomic_file.h"
#include "zdtool/geojson_reader.h"

namespace zdtool {

namespace {

using nlohmann::json;

// Stores the message and returns false, so a caller can report and leave in one return statement.
// `error` must not be null.
bool Fail(std::string* error, std::string message) {
  *error = std::move(message);
  return false;
}

// Looks a member up without throwing or inserting. Null means `object` is not an object or has no
// such name; a member holding JSON null gives a pointer to that null value instead. The pointer
// reaches into `object` and must not outlive it.
const json* Member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// A property as field text: strings as they are, other values as JSON.
std::string PropertyText(const json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  // The number 3 becomes "3" and true becomes "true"; arrays and objects become their compact JSON
  // text.
  return value.dump();
}

// A ring whose neighbouring positions lie more than 180 degrees of longitude
// apart crosses the antimeridian; taken as written it would span the other
// way round the earth. Such rings are refused: RFC 7946 (3.1.9) asks writers
// to split them at 180 degrees.
bool ReadRing(const json& positions, uint8_t precision, UnitRing* ring, std::string* error) {
  if (!positions.is_array()) return Fail(error, "a ring is not an array of positions");
  ring->clear();
  ring->reserve(positions.size());
  double firstLon = 0, previousLon = 0;
  size_t index = 0;
  for (const json& position : positions) {
    // Only the first two elements are read, so an altitude after them is ignored.
    if (!position.is_array() || position.size() < 2 || !position[0].is_number() ||
        !position[1].is_number()) {
      return Fail(error, "a position is not [longitude, latitude]");
    }
    const double lon = position[0].get<double>();
    const double lat = position[1].get<double>();
    // Written as a negated range test so that a NaN, which fails every such comparison, would be
    // refused too. The limits themselves are accepted.
    if (!(lat >= -90.0 && lat <= 90.0) || !(lon >= -180.0 && lon <= 180.0)) {
      return Fail(error, "position [" + position[0].dump() + ", " + position[1].dump() +
                             "] is outside the range of longitude and latitude");
    }
    if (index == 0) firstLon = lon;
    // A step from 179 to -179 measures 358 and is refused; one from 0 to 180 measures exactly 180
    // and passes. At this point index is the 1-based number of the previous position, hence index
    // and index + 1 in the message.
    if (index > 0 && std::fabs(lon - previousLon) > 180.0) {
      return Fail(error, "crosses the antimeridian between positions " + std::to_string(index) +
                             " and " + std::to_string(index + 1) + " (longitude " +
                             positions[index - 1][0].dump() + " to " + position[0].dump() +
                             "); split it at 180 degrees (RFC 7946 section 3.1.9)");
    }
    previousLon = lon;
    ++index;
    ring->push_back(
        UnitPoint{DegreesToUnits(lat, 90.0, precision), DegreesToUnits(lon, 180.0, precision)});
  }
  // The ring closes from its last position back to its first.
  if (index > 1 && std::fabs(firstLon - previousLon) > 180.0) {
    return Fail(error, "crosses the antimeridian between its last and first positions (longitude " +
                           positions[index - 1][0].dump() + " to " + positions[0][0].dump() +
                           "); split it at 180 degrees (RFC 7946 section 3.1.9)");
  }
  return true;
}

// `polygon` numbers the polygon within its feature (1-based, across
// MultiPolygons and GeometryCollections), so that an error can name it.
bool ImportPolygon(const json& coordinates, const std::vector<std::string>& values,
                   const BuildOptions& options, DatabaseWriter* writer, BuildStats* stats,
                   uint64_t* polygon, std::string* error) {
  if (!coordinates.is_array()) return Fail(error, "polygon coordinates are not an array of rings");
  ++*polygon;
  // All rings are read before the writer sees any, because AddPolygon needs the outer ring
  // together with its holes. A bad ring therefore adds nothing of its polygon.
  std::vector<UnitRing> rings(coordinates.size());
  for (size_t i = 0; i < coordinates.size(); ++i) {
    std::string message;
    if (!ReadRing(coordinates[i], options.precision, &rings[i], &message)) {
      return Fail(error, "polygon " + std::to_string(*polygon) + " ring " + std::to_string(i + 1) +
                             (i == 0 ? " (outer)" : " (hole)") + ": " + message);
    }
  }
  // Counts rings as read, including those the writer goes on to drop.
  stats->rings += rings.size();
  return writer->AddPolygon(values, rings, error);
}

// Adds every polygon of one geometry under the same field values. A GeometryCollection recurses
// with the shared `polygon` counter, so the numbers run on: a Polygon followed by a MultiPolygon
// of two gives polygons 1, 2 and 3. An empty collection or MultiPolygon succeeds and adds nothing.
bool ImportGeometry(const json& geometry, const std::vector<std::string>& values,
                    const BuildOptions& options, DatabaseWriter* writer, BuildStats* stats,
                    uint64_t* polygon, std::string* error) {
  const json* type = Member(geometry, "type");
  if (type == nullptr || !type->is_string()) return Fail(error, "geometry has no type");
  const std::string name = type->get<std::string>();
  if (name == "GeometryCollection") {
    const json* members = Member(geometry, "geometries");
    if (members == nullptr || !members->is_array())
      return Fail(error, "GeometryCollection has no geometries");
    for (const json& member : *members) {
      if (!ImportGeometry(member, values, options, writer, stats, polygon, error)) return false;
    }
    return true;
  }
  const json* coordinates = Member(geometry, "coordinates");
  if (name == "Polygon") {
    if (coordinates == nullptr) return Fail(error, "Polygon has no coordinates");
    return ImportPolygon(*coordinates, values, options, writer, stats, polygon, error);
  }
  if (name == "MultiPolygon") {
    if (coordinates == nullptr || !coordinates->is_array()) {
      return Fail(error, "MultiPolygon coordinates are not an array of polygons");
    }
    for (const json& member : *coordinates) {
      if (!ImportPolygon(member, values, options, writer, stats, polygon, error)) return false;
    }
    return true;
  }
  // Written as JSON: the error stays one line whatever the name holds.
  return Fail(error, "geometry type " + type->dump() + " is not a Polygon or MultiPolygon");
}

}  // namespace

// The result is never empty, so the zone id always has a field to go into.
std::vector<std::string> EffectiveFieldNames(const BuildOptions& options) {
  if (options.fieldNames.empty()) return {options.idProperty};
  return options.fieldNames;
}

int32_t DegreesToUnits(double degrees, double range, uint8_t precision) {
  // The end of the range maps to 2^(precision - 1). At precision 21 the scale is 1048576, so
  // latitude 45 becomes 524288 and longitude -180 becomes -1048576. At precision 31 the largest
  // magnitude is 2^30, which still fits int32_t.
  const double scale = std::ldexp(1.0, precision - 1);
  return static_cast<int32_t>(std::llround(degrees / range * scale));
}

bool ImportFeature(const json& feature, uint64_t number, const BuildOptions& options,
                   DatabaseWriter* writer, BuildStats* stats, std::string* error) {
  const std::string where = "feature " + std::to_string(number) + ": ";
  ++stats->features;

  const json* properties = Member(feature, "properties");
  const json* id = properties ? Member(*properties, options.idProperty.c_str()) : nullptr;
  // Tested before the geometry, so a feature without geometry still needs a non-empty text id.
  if (id == nullptr || !id->is_string() || id->get<std::string>().empty()) {
    return Fail(error, where + "property \"" + options.idProperty + "\" is missing or not a text");
  }
  const std::vector<std::string> names = EffectiveFieldNames(options);
  std::vector<std::string> values;
  values.push_back(id->get<std::string>());
  // Starts at 1 because the id fills the first field whatever that field is called: with
  // idProperty "tzid" and fields "zone" and "country", only "country" is looked up. A missing
  // property still adds an empty text, which keeps one value per field.
  for (size_t i = 1; i < names.size(); ++i) {
    const json* value = Member(*properties, names[i].c_str());
    values.push_back(value ? PropertyText(*value) : "");
  }

  const json* geometry = Member(feature, "geometry");
  if (geometry == nullptr || geometry->is_null()) {
    ++stats->featuresWithoutGeometry;
    return true;
  }
  std::string message;
  uint64_t polygon = 0;
  if (!ImportGeometry(*geometry, values, options, writer, stats, &polygon, &message)) {
    return Fail(error, where + message);
  }
  return true;
}

bool BuildDatabase(const std::string& inputPath, const std::string& outputPath,
                   const BuildOptions& options, const ProgressHandler& progress, BuildStats* stats,
                   std::string* error) {
  DatabaseHeader header;
  header.tableType = options.tableType;
  header.version = options.version;
  header.precision = options.precision;
  header.fieldNames = EffectiveFieldNames(options);
  header.notice = options.notice;
  // Checked before the input is opened, so a header that cannot be stored fails at once and not
  // after a long read.
  if (!CheckHeader(header, error)) return false;
  DatabaseWriter writer(header);

  std::ifstream file;
  std::istream* in = &std::cin;
  if (inputPath != "-") {
    struct stat st;
    // On Linux a directory can be opened for reading and only the reads fail, so it is caught here
    // with a clear message.
    if (stat(inputPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return Fail(error, "cannot read " + inputPath + ": it is a directory");
    file.open(inputPath, std::ios::binary);
    if (!file) return Fail(error, "cannot open " + inputPath + ": " + strerror(errno));
    in = &file;
  }

  *stats = BuildStats{};
  // The writer's counts already cover all features so far, so they are copied over and not added
  // up.
  auto onFeature = [&](const json& feature, uint64_t number, std::string* message) {
    if (!ImportFeature(feature, number, options, &writer, stats, message)) return false;
    stats->droppedRings = writer.droppedRingCount();
    stats->entries = writer.entryCount();
    stats->zones = writer.zoneCount();
    stats->vertices = writer.vertexCount();
    if (progress) progress(*stats);
    return true;
  };
  std::string message;
  // An input without any JSON value fails here even when allowEmpty is set; that option only
  // concerns input that was read but gave no zone.
  if (!ReadGeoJsonFeatures(*in, onFeature, &message))
    return Fail(error, inputPath + ": " + message);

  if (writer.zoneCount() == 0 && !options.allowEmpty) {
    return Fail(error, inputPath + ": no zone was built (" + std::to_string(stats->features) +
                           " features, " + std::to_string(stats->featuresWithoutGeometry) +
                           " without geometry, " + std::to_string(writer.droppedRingCount()) +
                           " rings dropped); --allow-empty writes an empty database");
  }
  std::vector<uint8_t> bytes;
  if (!writer.Build(&bytes, error)) return false;
  stats->bytes = bytes.size();
  return WriteFileAtomically(outputPath, bytes, error);
}

}  // namespace zdtool
