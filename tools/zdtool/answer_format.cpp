/*
 * Turns the result of a time-zone lookup for one point into a line of text, JSON or delimited
 * table output. A PointAnswer is filled either by LookUp, which queries the database itself, or by
 * TakeBatchAnswer, which takes a result computed elsewhere; both hand a point outside every zone
 * to AnswerAtSea. The Append functions then only read the answer and add to the caller's string.
 * The same AnswerColumns must be used for filling, for the column names and for writing, because
 * it decides which fields are computed and which are printed.
 */
#include "zdtool/answer_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/table_input.h"
#include "timezone/etc_area.h"
#include "zdtool/nearest_zone.h"
#include "zelkzone.h"

namespace zdtool {

namespace {

// The band zone without its quote characters: "\"Etc/GMT+2\"" -> Etc/GMT+2.
std::string_view Unquoted(std::string_view text) {
  // The length test keeps a lone quote from counting as both opening and closing, where size() - 2
  // would wrap around.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  return text;
}

const char* CodeName(ZDLookupResult code) {
  switch (code) {
    case ZDLookupResult::InZone:
      return "in";
    case ZDLookupResult::OnBorderVertex:
      return "vertex";
    case ZDLookupResult::OnBorderSegment:
      return "border";
    // Also takes in any other number that TakeBatchAnswer casts to the enum.
    default:
      return "unknown";
  }
}

// Writes the shortest digits that read back as the same float: 0.1f gives 0.1, where widening to
// double first would give 0.10000000149011612. to_chars adds no terminator, so result.ptr marks
// the end.
void AppendSafezone(float safezone, std::string* out) {
  char digits[32];
  const auto result = std::to_chars(digits, digits + sizeof(digits), safezone);
  out->append(digits, result.ptr);
}

void AppendKm(double km, std::string* out) {
  char digits[32];
  snprintf(digits, sizeof(digits), "%.3f", km);
  *out += digits;
}

// The zones (or their codes) comma-separated, as one field.
template <typename Part>
std::string Joined(const PointAnswer& answer, Part part) {
  std::string joined;
  for (const PointAnswer::Zone& zone : answer.zones()) {
    if (!joined.empty()) joined.push_back(',');
    joined += part(zone);
  }
  return joined;
}

std::string ZonesField(const PointAnswer& answer) {
  return Joined(answer, [](const PointAnswer::Zone& zone) { return zone.id; });
}

std::string CodesField(const PointAnswer& answer) {
  return Joined(answer, [](const PointAnswer::Zone& zone) { return std::string_view(zone.code); });
}

// The fields after the zones, as the text and table forms write them.
std::vector<std::string> OtherFields(const PointAnswer& answer, const AnswerColumns& columns) {
  std::vector<std::string> fields;
  if (columns.codes) fields.push_back(CodesField(answer));
  if (columns.safezone) {
    std::string safezone;
    if (answer.examined()) AppendSafezone(answer.safezone(), &safezone);
    fields.push_back(safezone);
  }
  if (columns.nearest != nullptr) {
    fields.push_back(answer.nearest() ? "true" : "false");
    std::string km;
    // The Etc/GMT band is not a place with a distance, so the field stays empty.
    if (!answer.fallback()) AppendKm(answer.distanceKm(), &km);
    fields.push_back(km);
  }
  return fields;
}

}  // namespace

std::vector<std::string> AnswerColumnNames(const AnswerColumns& columns) {
  std::vector<std::string> names = {"zones"};
  if (columns.codes) names.push_back("codes");
  if (columns.safezone) names.push_back("safezone");
  if (columns.nearest != nullptr) {
    names.push_back("nearest");
    names.push_back("distance_km");
  }
  return names;
}

// Tells damage from lack of memory after a lookup left a record without its id. Records that have
// an id are passed over; null means every remaining value can be read, which LookUp reports as
// kNoMemory. The array must end with an End record.
const ZDResult* FirstUnreadableRecord(const ZDDatabase* db, const ZDResult* results) {
  for (const ZDResult* record = results; record->code != ZDLookupResult::End; ++record) {
    if (record->values != nullptr && record->values[0] != nullptr) continue;
    if (!ZDZoneValueReadable(db, record->zoneOffset)) return record;
  }
  return nullptr;
}

std::string UnreadableRecordText(const ZDResult& record) {
  return "the zone record at offset " + std::to_string(record.zoneOffset) +
         " cannot be read (the database is damaged: see zdtool verify)";
}

// Adds exactly one zone: the nearest one if that column was asked for and the search finds
// something, else the Etc/GMT band. So nearest_ and fallback_ are not both set here.
void PointAnswer::AnswerAtSea(const ZDDatabase* db, double latitude, double longitude,
                              const AnswerColumns& columns) {
  if (columns.nearest != nullptr) {
    const NearestZones::Found found = columns.nearest->Find(latitude, longitude);
    if (found.found) {
      nearest_ = true;
      distanceKm_ = found.km;
      zones_.push_back({found.zone, "nearest"});
      return;
    }
  }
  // The band as the device's service gives it, from the point's unit (not
  // from the double, as the library's fallback does).
  fallback_ = true;
  // This call takes the longitude first, unlike the functions around it.
  zones_.push_back({Unquoted(GetEtcAreaTimezone(db, static_cast<float>(longitude),
                                                static_cast<float>(latitude))),
                    "fallback"});
}

// Sets *why only for kDamagedRecord. Zones gathered before a bad record stay in zones_ after a
// failure, so use the answer only on kYes.
Answered PointAnswer::LookUp(const ZDDatabase* db, double latitude, double longitude,
                             const AnswerColumns& columns, std::string* why) {
  Clear();
  const float lat = static_cast<float>(latitude), lon = static_cast<float>(longitude);
  float safezone = 0;
  results_ = ZDLookup(db, lat, lon, columns.safezone ? &safezone : nullptr);
  if (results_ == nullptr) return Answered::kNoMemory;
  for (const ZDResult* record = results_; record->code != ZDLookupResult::End; ++record) {
    if (record->values == nullptr || record->values[0] == nullptr) {
      // A zone without its id: no answer for the point.
      const ZDResult* unreadable = FirstUnreadableRecord(db, results_);
      if (unreadable == nullptr) return Answered::kNoMemory;
      *why = UnreadableRecordText(*unreadable);
      return Answered::kDamagedRecord;
    }
    zones_.push_back({record->values[0], CodeName(record->code)});
  }
  // An End record in first place means that no zone matched, and the loop above added nothing.
  if (results_[0].code == ZDLookupResult::End) AnswerAtSea(db, latitude, longitude, columns);
  if (columns.safezone) {
    safezone_ = safezone;
    // The comparison is exact, so NoPolygonSafezone must give the very float the lookup leaves
    // when it measured no edge.
    examined_ = safezone != NoPolygonSafezone(db->precision);
  }
  return Answered::kYes;
}

void PointAnswer::TakeBatchAnswer(const ZDDatabase* db, double latitude, double longitude,
                                  const AnswerColumns& columns, std::string_view ids, int32_t code,
                                  float safezone) {
  Clear();
  if (code == ZELKZONE_NOT_IN_ZONE) {
    AnswerAtSea(db, latitude, longitude, columns);
  } else {
    // The whole of ids becomes a single entry with one code, whatever it contains.
    zones_.push_back({ids, CodeName(static_cast<ZDLookupResult>(code))});
  }
  if (columns.safezone) {
    // The library gives ZELKZONE_SAFEZONE_NONE where the lookup measured no
    // edge, and the lookup's own distance otherwise.
    examined_ = safezone != ZELKZONE_SAFEZONE_NONE;
    // Puts back the value LookUp would have stored, so both ways of filling leave the same state.
    safezone_ = examined_ ? safezone : NoPolygonSafezone(db->precision);
  }
}

void AppendTextAnswer(std::string_view latText, std::string_view lonText, const PointAnswer& answer,
                      const AnswerColumns& columns, std::string* out) {
  *out += latText;
  out->push_back('\t');
  *out += lonText;
  out->push_back('\t');
  bool first = true;
  for (const PointAnswer::Zone& zone : answer.zones()) {
    if (!first) out->push_back(',');
    first = false;
    *out += zone.id;
  }
  // Only saves a call: without these columns OtherFields returns nothing.
  if (columns.codes || columns.safezone || columns.nearest != nullptr) {
    for (const std::string& field : OtherFields(answer, columns)) {
      out->push_back('\t');
      *out += field;
    }
  }
  out->push_back('\n');
}

// Starts with a comma and ends with the closing brace: the caller must already have opened the
// object and written at least one member.
void AppendJsonAnswer(const PointAnswer& answer, const AnswerColumns& columns, std::string* out) {
  *out += ",\"zones\":[";
  bool first = true;
  for (const PointAnswer::Zone& zone : answer.zones()) {
    if (!first) out->push_back(',');
    first = false;
    AppendJsonString(zone.id, out);
  }
  *out += answer.fallback() ? "],\"fallback\":true" : "],\"fallback\":false";
  if (columns.codes) {
    *out += ",\"codes\":[";
    first = true;
    for (const PointAnswer::Zone& zone : answer.zones()) {
      if (!first) out->push_back(',');
      first = false;
      AppendJsonString(zone.code, out);
    }
    out->push_back(']');
  }
  if (columns.safezone) {
    *out += ",\"safezone\":";
    if (answer.examined()) {
      AppendSafezone(answer.safezone(), out);
    } else {
      *out += "null";
    }
  }
  if (columns.nearest != nullptr) {
    *out += answer.nearest() ? ",\"nearest\":true" : ",\"nearest\":false";
    *out += ",\"distance_km\":";
    if (answer.fallback()) {
      *out += "null";
    } else {
      AppendKm(answer.distanceKm(), out);
    }
  }
  *out += "}\n";
}

// Continues a row whose earlier cells are already written without a trailing delimiter, hence the
// delimiter first.
void AppendTableAnswer(const PointAnswer& answer, const AnswerColumns& columns, char delimiter,
                       std::string* out) {
  out->push_back(delimiter);
  zelk::tool::AppendTableField(ZonesField(answer), delimiter, out);
  for (const std::string& field : OtherFields(answer, columns)) {
    out->push_back(delimiter);
    zelk::tool::AppendTableField(field, delimiter, out);
  }
  out->push_back(delimiter);  // no error
  out->push_back('\n');
}

void AppendTableError(std::string_view why, const AnswerColumns& columns, char delimiter,
                      std::string* out) {
  // One delimiter per answer column leaves them all empty, and the next one opens the error field.
  // With every column on, that is 5 + 1 = 6 delimiters, as many as AppendTableAnswer writes.
  out->append(AnswerColumnNames(columns).size(), delimiter);
  out->push_back(delimiter);
  zelk::tool::AppendTableField(why, delimiter, out);
  out->push_back('\n');
}

// Unlike AppendJsonAnswer, this writes the complete object, opening brace included.
void AppendJsonError(uint64_t line, std::string_view why, std::string* out) {
  *out += "{\"line\":";
  *out += std::to_string(line);
  *out += ",\"error\":";
  AppendJsonString(why, out);
  *out += "}\n";
}

void AppendJsonString(std::string_view text, std::string* out) {
  out->push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
      ++i;
    } else if (c < 0x20) {
      char escape[8];
      snprintf(escape, sizeof(escape), "\\u%04x", c);
      *out += escape;
      ++i;
    } else if (c < 0x80) {
      out->push_back(static_cast<char>(c));
      ++i;
    } else {
      // A well-formed UTF-8 sequence is kept; any other byte becomes U+FFFD.
      const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      // Lead bytes 0x80 to 0xC1 got length 0 and fail here. The size test comes before the loop,
      // so a sequence cut off by the end of the text is not read past it.
      bool valid = length > 0 && c <= 0xF4 && i + length <= text.size();
      for (size_t k = 1; valid && k < length; ++k)
        valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      if (valid) {
        out->append(text, i, length);
        i += length;
      } else {
        *out += "\xEF\xBF\xBD";
        // Skips one byte only, so that the next is judged on its own: 0xE2 followed by "A" gives
        // U+FFFD and then "A".
        ++i;
      }
    }
  }
  out->push_back('"');
}

void AppendNumber(double value, std::string* out) {
  char digits[32];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out->append(digits, result.ptr);
}

// The float nearest UINT64_MAX is 2^64, so the root is 2^32. With precision 21 the scale is 2^20
// and the result 4096 * 90 = 368640. Precision must be at least 1, or the shift count is negative.
float NoPolygonSafezone(uint8_t precision) {
  const float scale = static_cast<float>(int32_t{1} << (precision - 1));
  return std::sqrt(static_cast<float>(UINT64_MAX)) * 90.0f / scale;
}

}  // namespace zdtool
