#include "zdtool/database_writer.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <utility>

#include "timezone/sha1.h"
#include "timezone/zonedb_format.h"
#include "zdtool/number_encoding.h"

namespace zdtool {

namespace {

constexpr int64_t kMaxMagnitude = INT32_MAX;  // what a signed number can carry
constexpr int64_t kLookupShift = 3;           // units between a lookup's point and its test point

bool Fail(std::string* error, std::string message) {
  *error = std::move(message);
  return false;
}

bool FitsSigned(int64_t value) { return value >= -kMaxMagnitude && value <= kMaxMagnitude; }

// The first 32 bytes of a long text, for a one-line error: control bytes
// are written as \xHH.
std::string LongTextStart(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text.substr(0, 32)) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "...";
}

}  // namespace

bool CheckHeader(const DatabaseHeader& header, std::string* error) {
  if (header.precision < kZDMinPrecision || header.precision > kZDMaxPrecision) {
    return Fail(error, "precision " + std::to_string(header.precision) + " is outside 1..31");
  }
  if (header.fieldNames.size() > 255) return Fail(error, "more than 255 fields");
  for (const std::string& name : header.fieldNames) {
    if (name.size() > kZDMaxInlineLength) {
      return Fail(error, "field name \"" + LongTextStart(name) + "\" is longer than 255 bytes");
    }
  }
  if (header.notice.size() > kZDMaxInlineLength)
    return Fail(error, "notice is longer than 255 bytes");
  return true;
}

DatabaseWriter::DatabaseWriter(DatabaseHeader header) : header_(std::move(header)) {}

bool DatabaseWriter::ZoneFor(const std::vector<std::string>& values, uint32_t* zone,
                             std::string* error) {
  if (values.size() != header_.fieldNames.size()) {
    return Fail(error, "zone has " + std::to_string(values.size()) + " values for " +
                           std::to_string(header_.fieldNames.size()) + " fields");
  }
  auto found = zoneIndex_.find(values);
  if (found != zoneIndex_.end()) {
    *zone = found->second;
    return true;
  }
  for (const std::string& value : values) {
    if (value.size() > kZDMaxInlineLength) {
      return Fail(error, "value \"" + LongTextStart(value) + "\" is longer than 255 bytes");
    }
  }
  *zone = static_cast<uint32_t>(zones_.size());
  zones_.push_back(values);
  zoneIndex_.emplace(values, *zone);
  return true;
}

bool DatabaseWriter::AddRing(const std::vector<std::string>& values, const UnitRing& ring,
                             std::string* error) {
  if (ring.empty()) return Fail(error, "ring without points");
  if (ring.size() > kZDMaxPolygonVertices) {
    return Fail(error, "ring of " + std::to_string(ring.size()) + " points exceeds the limit of " +
                           std::to_string(kZDMaxPolygonVertices));
  }
  uint32_t zone;
  if (!ZoneFor(values, &zone, error)) return false;

  // Each vertex is a step from the previous one, the first from (0, 0).
  std::vector<uint8_t> encoded;
  AppendUnsigned(&encoded, static_cast<uint32_t>(ring.size()));
  UnitPoint previous{0, 0};
  for (const UnitPoint& point : ring) {
    const int64_t stepLat = static_cast<int64_t>(point.lat) - previous.lat;
    const int64_t stepLon = static_cast<int64_t>(point.lon) - previous.lon;
    if (!FitsSigned(stepLat) || !FitsSigned(stepLon)) {
      return Fail(error, "coordinate step too large to encode");
    }
    AppendSigned(&encoded, static_cast<int32_t>(stepLat));
    AppendSigned(&encoded, static_cast<int32_t>(stepLon));
    previous = point;
  }
  BoundingBox box = RingBounds(ring);
  if (!FitsSigned(box.minLat) || !FitsSigned(box.minLon))
    return Fail(error, "coordinate out of range");
  // The lookup tests a point kLookupShift units west of the longitude it
  // compares with the boxes. A box ending at the ring's eastern vertex
  // would hide the ring's last units from it: the points just east of a
  // zone's eastern edge, whose test point lies inside the zone, would find
  // no zone. So each box reaches that far past its ring.
  box.maxLon =
      static_cast<int32_t>(std::min<int64_t>(int64_t{box.maxLon} + kLookupShift, kMaxMagnitude));

  entries_.push_back(Entry{box, zone, polygonBytes_.size(), encoded.size()});
  polygonBytes_.insert(polygonBytes_.end(), encoded.begin(), encoded.end());
  vertexCount_ += ring.size();
  return true;
}

bool DatabaseWriter::AddPolygon(const std::vector<std::string>& values,
                                const std::vector<UnitRing>& rings, std::string* error) {
  for (size_t i = 0; i < rings.size(); ++i) {
    UnitRing ring = RemoveRepeatedPoints(rings[i]);
    const int orientation = ring.size() >= 3 ? RingOrientation(ring) : 0;
    if (orientation == 0) {
      // Collapsed on the grid. Without its outer ring a polygon's holes
      // mean nothing, so they go too.
      if (i == 0) {
        droppedRings_ += rings.size();
        return true;
      }
      ++droppedRings_;
      continue;
    }
    const int wanted = i == 0 ? -1 : 1;  // outer clockwise, holes counter-clockwise
    if (orientation != wanted) std::reverse(ring.begin(), ring.end());
    if (!AddRing(values, ring, error)) return false;
  }
  return true;
}

bool DatabaseWriter::BuildMetadata(std::vector<uint8_t>* metadata,
                                   std::vector<uint32_t>* zoneOffsets, std::string* error) const {
  // A string met again is stored as a reference to its first copy when the
  // reference is shorter than the text.
  std::unordered_map<std::string, uint32_t> firstCopy;
  zoneOffsets->resize(zones_.size());
  for (size_t zone = 0; zone < zones_.size(); ++zone) {
    if (metadata->size() > static_cast<size_t>(kMaxMagnitude))
      return Fail(error, "zone records too large");
    (*zoneOffsets)[zone] = static_cast<uint32_t>(metadata->size());
    for (const std::string& value : zones_[zone]) {
      auto found = firstCopy.find(value);
      if (found != firstCopy.end()) {
        const uint64_t reference = static_cast<uint64_t>(found->second) + kZDFirstReference;
        if (reference <= UINT32_MAX &&
            EncodedSize(static_cast<uint32_t>(reference)) < 1 + value.size()) {
          AppendUnsigned(metadata, static_cast<uint32_t>(reference));
          continue;
        }
      } else if (metadata->size() <= UINT32_MAX) {
        firstCopy.emplace(value, static_cast<uint32_t>(metadata->size()));
      }
      AppendInlineString(metadata, value);
    }
  }
  return true;
}

bool DatabaseWriter::Build(std::vector<uint8_t>* file, std::string* error) const {
  if (!CheckHeader(header_, error)) return false;

  std::vector<uint8_t> metadata;
  std::vector<uint32_t> zoneOffsets;
  if (!BuildMetadata(&metadata, &zoneOffsets, error)) return false;

  // The lookup stops at the first entry lying north of the point, so the
  // index is ordered by minimum latitude; polygons follow the index order
  // because polygon steps are unsigned.
  std::vector<size_t> order(entries_.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) {
    return entries_[a].box.minLat < entries_[b].box.minLat;
  });

  std::vector<uint8_t> index, data;
  data.reserve(polygonBytes_.size());
  int64_t previousZone = 0;
  uint64_t previousPolygon = 0;
  for (size_t i : order) {
    const Entry& entry = entries_[i];
    const uint64_t polygonOffset = data.size();
    const int64_t zoneOffset = zoneOffsets[entry.zone];
    if (polygonOffset - previousPolygon > UINT32_MAX) return Fail(error, "polygon data too large");
    AppendSigned(&index, entry.box.minLat);
    AppendSigned(&index, entry.box.minLon);
    AppendSigned(&index, entry.box.maxLat);
    AppendSigned(&index, entry.box.maxLon);
    AppendSigned(&index, static_cast<int32_t>(zoneOffset - previousZone));
    AppendUnsigned(&index, static_cast<uint32_t>(polygonOffset - previousPolygon));
    data.insert(data.end(), polygonBytes_.begin() + entry.polygonBegin,
                polygonBytes_.begin() + entry.polygonBegin + entry.polygonSize);
    previousZone = zoneOffset;
    previousPolygon = polygonOffset;
  }

  std::vector<uint8_t> header(kZDMagic, kZDMagic + kZDMagicSize);
  header.push_back(header_.tableType);
  header.push_back(header_.version);
  header.push_back(header_.precision);
  header.push_back(static_cast<uint8_t>(header_.fieldNames.size()));
  for (const std::string& name : header_.fieldNames) AppendInlineString(&header, name);
  AppendInlineString(&header, header_.notice);
  const uint64_t total = header.size() + 15 + index.size() + metadata.size() + data.size();
  if (total > UINT32_MAX) return Fail(error, "database larger than 4 GiB");
  AppendUnsigned(&header, static_cast<uint32_t>(index.size()));
  AppendUnsigned(&header, static_cast<uint32_t>(metadata.size()));
  AppendUnsigned(&header, static_cast<uint32_t>(data.size()));

  file->clear();
  file->reserve(header.size() + index.size() + metadata.size() + data.size() + kZDDigestSize);
  file->insert(file->end(), header.begin(), header.end());
  file->insert(file->end(), index.begin(), index.end());
  file->insert(file->end(), metadata.begin(), metadata.end());
  file->insert(file->end(), data.begin(), data.end());

  SHA1State sha;
  uint8_t digest[kSHA1HashSize];
  if (SHA1Reset(&sha) != kSHA1Success ||
      SHA1Input(&sha, file->data(), static_cast<uint32_t>(file->size())) != kSHA1Success ||
      SHA1Result(&sha, digest) != kSHA1Success) {
    return Fail(error, "digest could not be computed");
  }
  file->insert(file->end(), digest, digest + kZDDigestSize);
  return true;
}

}  // namespace zdtool
