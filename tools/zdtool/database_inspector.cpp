/*
 * Walks the whole file image once and fills a DatabaseReport for it. InspectDatabase compares the
 * SHA-1 digest first, then runs CheckHeader and, only if that succeeds, CheckIndex, which relies
 * on the region sizes the header check has proved to add up. Both decode through Reader, whose
 * limit keeps each read inside the region it belongs to. The first structural fault ends the walk
 * with its text in the report, and whatever was filled in before it stays.
 */
#include "zdtool/database_inspector.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "timezone/sha1.h"
#include "timezone/zonedb_format.h"

namespace zdtool {

namespace {

// Decodes numbers and strings from [0, limit) of the file.
class Reader {
 public:
  // Reads are checked against the limit alone, so it must not exceed the size of the vector, which
  // is held by reference and must outlive the reader.
  Reader(const std::vector<uint8_t>& bytes, uint64_t limit) : bytes_(bytes), limit_(limit) {}

  // Seven bits per byte, lowest group first, with the high bit set on every byte but the last: AC
  // 02 gives 0x2C + (2 << 7) = 300. The position moves only on success.
  bool Unsigned(uint64_t* position, uint32_t* value) const {
    uint32_t result = 0;
    for (uint32_t i = 0; i < kZDMaxNumberBytes; ++i) {
      if (*position + i >= limit_) return false;
      const uint8_t byte = bytes_[*position + i];
      result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) {
        *position += i + 1;
        *value = result;
        return true;
      }
    }
    return false;
  }

  // The lowest bit is the sign and the rest the magnitude: 6 decodes to 3 and 7 to -3. The shift
  // leaves at most 31 bits, so neither the cast nor the negation can overflow.
  bool Signed(uint64_t* position, int32_t* value) const {
    uint32_t raw;
    if (!Unsigned(position, &raw)) return false;
    const int32_t magnitude = static_cast<int32_t>(raw >> 1);
    *value = (raw & 1) ? -magnitude : magnitude;
    return true;
  }

  // References resolve from `base`: the metadata region, or the start of
  // the file for header strings.
  bool String(uint64_t* position, uint64_t base, std::string* text) const {
    uint32_t number;
    if (!Unsigned(position, &number)) return false;
    uint64_t start = *position;
    uint32_t length = number;
    // Small numbers are the length of text that follows inline; larger ones point to a length and
    // text stored elsewhere. The position then stays just behind the reference, and the number
    // found at the target is taken as a length, so references cannot chain.
    if (number >= kZDFirstReference) {
      start = base + (number - kZDFirstReference);
      if (!Unsigned(&start, &length) || length > kZDMaxReferencedLength) return false;
    } else {
      *position += length;
    }
    // Checked before the resize, so a damaged length fails here instead of allocating memory for
    // text that is not there.
    if (start + length > limit_) return false;
    text->resize(length);
    for (uint32_t i = 0; i < length; ++i)
      (*text)[i] = static_cast<char>(bytes_[start + i] ^ kZDTextMask);
    return true;
  }

 private:
  const std::vector<uint8_t>& bytes_;
  uint64_t limit_;
};

// Returns false so that a check can record its fault and stop in one statement.
bool Problem(DatabaseReport* report, std::string text) {
  report->problem = std::move(text);
  return false;
}

bool CheckHeader(const std::vector<uint8_t>& bytes, DatabaseReport* report, uint64_t* headerEnd) {
  const uint64_t length = bytes.size() - kZDDigestSize;
  if (length < kZDFixedHeaderSize) return Problem(report, "the header is cut short");
  if (memcmp(bytes.data(), kZDMagic, kZDMagicSize) != 0)
    return Problem(report, "the file does not start with PLB");
  report->tableType = bytes[3];
  report->version = bytes[4];
  report->precision = bytes[5];
  const uint8_t fieldCount = bytes[6];

  const Reader reader(bytes, length);
  uint64_t position = kZDFixedHeaderSize;
  // A bad name is only noted here, so that the notice and region sizes can still be read and
  // shown.
  bool namesRead = true;
  for (uint32_t i = 0; i < fieldCount; ++i) {
    std::string name;
    if (reader.String(&position, 0, &name)) {
      report->fieldNames.push_back(name);
    } else {
      report->fieldNames.push_back("(unreadable)");
      namesRead = false;
    }
  }
  if (!reader.String(&position, 0, &report->notice))
    return Problem(report, "the notice cannot be read");
  if (!reader.Unsigned(&position, &report->indexSize) ||
      !reader.Unsigned(&position, &report->metadataSize) ||
      !reader.Unsigned(&position, &report->dataSize)) {
    return Problem(report, "the region sizes cannot be read");
  }
  report->indexOffset = static_cast<uint32_t>(position);
  report->headerRead = true;
  *headerEnd = position;

  if (report->precision < kZDMinPrecision || report->precision > kZDMaxPrecision) {
    return Problem(report, "precision " + std::to_string(report->precision) + " is outside 1..31");
  }
  if (!namesRead) return Problem(report, "a field name cannot be read");
  // The sum is 64-bit because position is, so three large sizes cannot wrap around to a matching
  // end.
  const uint64_t end = position + report->indexSize + report->metadataSize + report->dataSize;
  if (end != length) {
    return Problem(report, "the regions end at byte " + std::to_string(end) +
                               " but the digest starts at " + std::to_string(length));
  }
  return true;
}

bool CheckIndex(const std::vector<uint8_t>& bytes, uint64_t indexStart, DatabaseReport* report) {
  const uint64_t metadataStart = indexStart + report->indexSize;
  const uint64_t dataStart = metadataStart + report->metadataSize;
  const uint64_t dataEnd = dataStart + report->dataSize;
  const Reader index(bytes, metadataStart);
  const Reader metadata(bytes, dataStart);
  const Reader data(bytes, dataEnd);

  std::set<uint32_t> zones;
  uint64_t position = indexStart;
  uint32_t zoneRun = 0, polyRun = 0;
  // Lower than any 32-bit latitude, so the first entry always passes the order check; equal
  // latitudes pass too.
  int64_t previousMinLat = INT64_MIN;
  while (position < metadataStart) {
    const std::string entry = "index entry " + std::to_string(report->entries + 1) + ": ";
    int32_t minLat, minLon, maxLat, maxLon, zoneStep;
    uint32_t polyStep;
    if (!index.Signed(&position, &minLat) || !index.Signed(&position, &minLon) ||
        !index.Signed(&position, &maxLat) || !index.Signed(&position, &maxLon) ||
        !index.Signed(&position, &zoneStep) || !index.Unsigned(&position, &polyStep)) {
      return Problem(report, entry + "runs past the end of the index");
    }
    ++report->entries;
    // Steps may be negative and the sum wraps modulo 2^32: from 40, a step of -15 gives 25. A sum
    // below zero becomes a huge offset and fails the region check.
    zoneRun += static_cast<uint32_t>(zoneStep);
    polyRun += polyStep;
    if (minLat > maxLat || minLon > maxLon)
      return Problem(report, entry + "bounding box is inverted");
    if (minLat < previousMinLat)
      return Problem(report, entry + "is out of order by minimum latitude");
    previousMinLat = minLat;

    if (zoneRun >= report->metadataSize)
      return Problem(report, entry + "zone record lies outside its region");
    // Many entries can share a zone record, so its strings are decoded only the first time its
    // offset appears.
    if (zones.insert(zoneRun).second) {
      uint64_t field = metadataStart + zoneRun;
      for (size_t i = 0; i < report->fieldNames.size(); ++i) {
        std::string value;
        if (!metadata.String(&field, metadataStart, &value)) {
          return Problem(report, entry + "zone record cannot be read");
        }
      }
    }

    if (polyRun >= report->dataSize)
      return Problem(report, entry + "polygon lies outside its region");
    uint64_t vertex = dataStart + polyRun;
    uint32_t count;
    if (!data.Unsigned(&vertex, &count)) return Problem(report, entry + "polygon cannot be read");
    if (count > kZDMaxPolygonVertices) {
      return Problem(report,
                     entry + "polygon has " + std::to_string(count) + " vertices, above the limit");
    }
    // Vertices are running sums of steps from (0, 0): steps (10, 20) and (5, -3) give (10, 20) and
    // (15, 17). Each sum must lie in the box before the next step is added, which keeps it in
    // 32-bit range. The box may be wider than the ring, as the writer extends it eastward.
    int64_t lat = 0, lon = 0;
    for (uint32_t i = 0; i < count; ++i) {
      int32_t stepLat, stepLon;
      if (!data.Signed(&vertex, &stepLat) || !data.Signed(&vertex, &stepLon)) {
        return Problem(report, entry + "polygon runs past the end of the data");
      }
      lat += stepLat;
      lon += stepLon;
      if (lat < minLat || lat > maxLat || lon < minLon || lon > maxLon) {
        return Problem(
            report, entry + "vertex " + std::to_string(i + 1) + " lies outside the bounding box");
      }
    }
    report->vertices += count;
  }
  report->zones = zones.size();
  return true;
}

}  // namespace

DatabaseReport InspectDatabase(const std::vector<uint8_t>& bytes) {
  DatabaseReport report;
  report.fileSize = bytes.size();
  if (bytes.size() < static_cast<uint64_t>(kZDMinFileSize)) {
    report.problem = "the file is shorter than " + std::to_string(kZDMinFileSize) + " bytes";
    return report;
  }

  const size_t length = bytes.size() - kZDDigestSize;
  memcpy(report.storedDigest, bytes.data() + length, kZDDigestSize);
  SHA1State sha;
  SHA1Reset(&sha);
  // The digest covers everything before it. A length beyond 32 bits is never hashed and counts as
  // invalid.
  report.digestValid =
      length <= UINT32_MAX &&
      SHA1Input(&sha, bytes.data(), static_cast<uint32_t>(length)) == kSHA1Success &&
      SHA1Result(&sha, report.computedDigest) == kSHA1Success &&
      memcmp(report.storedDigest, report.computedDigest, kZDDigestSize) == 0;

  uint64_t indexStart = 0;
  report.structureValid =
      CheckHeader(bytes, &report, &indexStart) && CheckIndex(bytes, indexStart, &report);
  return report;
}

std::string Hex(const uint8_t* bytes, size_t count) {
  std::string text;
  // Two digits and the terminator that snprintf adds.
  char digits[3];
  for (size_t i = 0; i < count; ++i) {
    snprintf(digits, sizeof(digits), "%02x", bytes[i]);
    text += digits;
  }
  return text;
}

}  // namespace zdtool
